/*
 * Reduces a typed session id to the bare key: optional percent-decoding, a split at the first
 * underscore, then a comparison of the base64-decoded prefix with this server's name. The caller's
 * key is written only when 0 is returned.
 */
#include "webplugin/proxy/admin/tasks/session_id.h"

#include <cstring>

#include "webplugin/core/buffers/base64_converter.h"
#include "webplugin/core/http/http_parser.h"

namespace {
constexpr uint32_t kBadPercent = 0x35F02101;
}

uint32_t gtw_admin_session_key(const GTWStringRef& typed, bool uriEncoded, const char* ownServer,
                               std::string* key) {
    std::string id(typed.getData(), static_cast<size_t>(typed.getLen()));
    if (uriEncoded) {
        GTWNCPString decoded;
        int st = GTWHTTPParser::decodeURI(typed, &decoded);
        if (static_cast<uint32_t>(st) == kBadPercent) {
            return GTW_S_BAD_SESSION_ID;
        }
        if (st != 0) {
            return static_cast<uint32_t>(st);
        }
        id.assign(decoded.getData(), static_cast<size_t>(decoded.getLen()));
    }
    // The first underscore is the separator, so later ones stay in the key: "abcd_x_y" gives the
    // key "x_y".
    const size_t underscore = id.find('_');
    if (underscore == std::string::npos) {
        *key = id;
        return 0;
    }
    GTWString server;
    GTWStringRef encoded(id.data(), static_cast<int32_t>(underscore), false);
    if (int st = gtw_from_base64_conv.convertString(server, encoded)) {
        return static_cast<uint32_t>(st);
    }
    // The lengths are compared first, so memcmp cannot read past a decoded name shorter than
    // ownServer.
    if (ownServer != nullptr && (static_cast<size_t>(server.getLen()) != strlen(ownServer) ||
                                 memcmp(server.getData(), ownServer, strlen(ownServer)) != 0)) {
        return GTW_S_OTHER_SERVER_SESSION_ID;
    }
    *key = id.substr(underscore + 1);
    return 0;
}
