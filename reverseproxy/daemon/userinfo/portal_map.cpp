/*
 * Parses [portal-map] lines into hashed entries and, for each forwarded request, turns a matching
 * entry into an entitlement query whose answers become header values. An entry and a lookup key
 * must be built alike: both paths lose one trailing "/", and host, port and scheme count only for
 * absolute URLs. The map hangs on one global pointer that loading and cleanup replace without a
 * lock, so both must run while no request is being served.
 */
#include "reverseproxy/daemon/userinfo/portal_map.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksz/zhash_map.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/stanza.h"

namespace {

constexpr char kPortalHeader[] = "KS_PORTAL";

struct PortalMap {
    uint32_t count = 0;
    ZHashMap entries{25, true};
};
PortalMap* g_map = nullptr;

// Cuts blanks and tabs at both ends; a text of nothing else comes back empty, which
// portal_parse_entry reports as a missing object or action.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "/portal/" becomes "/portal", "/" stays, and "/a//" loses only its last character.
void strip_trailing_slash(std::string& path) {
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
}

}  // namespace

// Hashes the path alone. Entries equal under compare have equal paths and so equal hashes, even
// when their hosts differ in case; the same path on two hosts collides and is told apart by
// compare.
uint32_t PortalHashEntry::hash() const { return ksz_text_hash(path.c_str(), path.length()); }

int PortalHashEntry::compare(const ZObject& other) const {
    const auto* o = dynamic_cast<const PortalHashEntry*>(&other);
    if (o == nullptr) {
        return ZObject::compare(other);
    }
    if (full != o->full) {
        return full != 0 ? 1 : -1;
    }
    // Path-only entries skip these fields. The host compares without case, the path below with
    // case.
    if (full != 0) {
        if (http != o->http) {
            return http != 0 ? 1 : -1;
        }
        if (port != o->port) {
            return static_cast<int>(port) - static_cast<int>(o->port);
        }
        int h = strcasecmp(host.c_str(), o->host.c_str());
        if (h != 0) {
            return h;
        }
    }
    return std::strcmp(path.c_str(), o->path.c_str());
}

// Writes to the entry only after every check has passed, so a failure leaves it untouched. "/V : r
// : more" gives object "/V" and action "r".
uint32_t portal_parse_entry(const char* url, const char* value, PortalHashEntry* entry) {
    std::string v = value != nullptr ? value : "";
    size_t colon = v.find(':');
    // Without a colon the count is npos and the whole value becomes the object; the action then
    // stays empty and the line fails with VX_PORTAL_NO_ACTION.
    std::string object = trimmed(v.substr(0, colon));
    if (object.empty()) {
        return VX_PORTAL_NO_OBJECT;
    }
    std::string action;
    if (colon != std::string::npos) {
        std::string rest = v.substr(colon + 1);
        action = trimmed(rest.substr(0, rest.find(':')));
    }
    if (action.empty()) {
        return VX_PORTAL_NO_ACTION;
    }
    if (!VXObjName(object.c_str()).isValid()) {
        return VX_PORTAL_BAD_OBJECT;
    }
    int is_full = 0;
    int is_http = 0;
    char* host = nullptr;
    char* path = nullptr;
    uint16_t port = 0;
    if (url == nullptr || uri_explode(url, &is_full, &is_http, &host, &port, &path) == 0) {
        std::free(host);
        std::free(path);
        return VX_PORTAL_INVALID_ENTRY;
    }
    std::string p = path != nullptr ? path : "";
    strip_trailing_slash(p);
    entry->path = p.c_str();
    entry->object = object.c_str();
    entry->action = action.c_str();
    entry->full = is_full != 0 ? 1 : 0;
    entry->http = is_full != 0 && is_http != 0 ? 1 : 0;
    entry->host = is_full != 0 && host != nullptr ? host : "";
    entry->port = is_full != 0 ? port : 0;
    std::free(host);
    std::free(path);
    return 0;
}

// The old map goes first and an empty one takes its place, so after a missing file or stanza the
// count is 0 and portal_add_header returns at once.
uint32_t portal_map_load(const char* config_path) {
    portal_map_cleanup();
    g_map = new PortalMap;
    int err = 0;
    stzFile* h = stzFileOpen(config_path, STZ_READ, &err);
    if (h == nullptr) {
        return VX_PORTAL_NO_FILE;
    }
    if (stzMoveStanza(h, "portal-map") != 1) {
        stzFileClose(h);
        return VX_PORTAL_NO_STANZA;
    }
    uint32_t status = 0;
    if (stzMoveFirstEntry(h) == 1) {
        while (h->entryName != nullptr) {
            auto* e = new PortalHashEntry;
            status = portal_parse_entry(h->entryName, h->value, e);
            if (status == VX_PORTAL_INVALID_ENTRY) {
                VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, VX_PORTAL_ENTRY_LOG, "%s%s",
                        h->entryName, h->value != nullptr ? h->value : "");
            }
            if (status != 0) {
                delete e;
                break;
            }
            // A refused entry, such as a second "/portal" after "/portal/", still belongs to this
            // loop and is neither counted nor an error.
            if (g_map->entries.add(e)) {
                ++g_map->count;
            } else {
                delete e;
            }
            if (stzMoveNextEntry(h) == 0) {
                break;
            }
        }
    }
    stzFileClose(h);
    return status;
}

uint32_t portal_map_count() { return g_map != nullptr ? g_map->count : 0; }

void portal_map_cleanup() {
    delete g_map;
    g_map = nullptr;
}

uint32_t portal_add_header(Junction* junction, azn_creds_h_t* creds, const char* path,
                           HTTPHeaderSet* headers) {
    if (g_map == nullptr || g_map->count == 0 || headers == nullptr) {
        return 0;
    }
    // The back end trusts this header: a client's copy never goes through.
    headers->remove(kPortalHeader);
    PortalHashEntry key;
    std::string p = path != nullptr ? path : "";
    strip_trailing_slash(p);
    key.path = p.c_str();
    // A virtual host's key is always absolute, so path-only entries never match it, nor absolute
    // entries a standard junction. With the HTTP bit set, the key is an http one whatever other
    // protocols the junction has.
    if (junction != nullptr && junction->isVirtualHost()) {
        key.full = 1;
        key.http = (junction->getProtocols() & JCT_PROTO_HTTP) != 0 ? 1 : 0;
        key.host = junction->getVirtualHost().c_str();
        key.port = junction->getVirtualHostPort();
    }
    auto* entry = static_cast<PortalHashEntry*>(g_map->entries.get(key));
    if (entry == nullptr) {
        return 0;
    }
    azn_attrlist_h_t query = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t answer = AZN_C_INVALID_HANDLE;
    // The first failing step skips the rest. The deletes below run on either path, which is why
    // both handles start invalid.
    if (azn_attrlist_create(&query) == 0 &&
        azn_attrlist_add_entry(query, azn_ent_svc_ks_pobj_path, entry->object.c_str()) == 0 &&
        azn_attrlist_add_entry(query, azn_ent_svc_ks_pobj_reqd_ops, entry->action.c_str()) == 0 &&
        vrw_azn_entitlement_get_entitlements(creds != nullptr ? *creds : AZN_C_INVALID_HANDLE,
                                             nullptr, query, &answer) == 0) {
        uint32_t n = 0;
        if (azn_attrlist_name_get_num(answer, azn_ent_svc_ks_pobj_matches, &n) != 0) {
            n = 0;
        }
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(answer, azn_ent_svc_ks_pobj_matches, i, &v) ==
                    0 &&
                v != nullptr) {
                // One append per match: two objects read back as one value joined by ", ".
                headers->append(kPortalHeader, v, 0);
            }
            azn_release_string(&v);
        }
    }
    azn_attrlist_delete(&answer);
    azn_attrlist_delete(&query);
    return 0;
}
