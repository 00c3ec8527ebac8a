// The OAuth request-data loader: the input after its first byte is split at NUL bytes into the
// Authorization header, the request URI and the form body (the first byte chooses the default
// mode, whether the request is a form post and whether the parameter names are configured).
// Beside the loader, the decoder must agree with itself: entities first, then percent escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webruntime/azn/oauth/oauth_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size && parts.size() <= 3; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    parts.resize(3);
    const uint8_t flags = data[0];

    std::string joined, single;
    bool a = vrw_oauth_decode(parts[2], true, &joined);
    bool b = vrw_oauth_decode(vrw_oauth_decode_entities(parts[2]), false, &single);
    if (a != b || (a && joined != single)) {
        __builtin_trap();
    }

    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&list);
    azn_attrlist_add_entry(list, "HTTP_REQUEST_METHOD", (flags & 2) ? "POST" : "GET");
    azn_attrlist_add_entry(list, "HTTP_REQUEST_SCHEME", "https");
    azn_attrlist_add_entry(list, "HTTP_HOST_HDR", "app.example.com");
    azn_attrlist_add_entry(list, "HTTP_REQUEST_URI", ("/" + parts[1]).c_str());
    if (!parts[0].empty()) {
        azn_attrlist_add_entry(list, "HTTP_AZN_HDR", parts[0].c_str());
    }
    if (flags & 2) {
        azn_attrlist_add_entry(list, "HTTP_CONTENT_TYPE_HDR", "application/x-www-form-urlencoded");
        if (flags & 4) {
            azn_attrlist_add_entry(list, "VRVX_pb_*",
                                   ("<VRVX_pb_*>" + parts[2] + "</VRVX_pb_*>").c_str());
        }
    }
    const bool named = (flags & 8) != 0;
    VRWOAuthData d(named ? "fedid" : "", named ? "mode" : "", "https://sp.example.com",
                   (flags & 1) ? "oauth10" : "oauth20bearer");
    uint32_t st = d.loadData(list);
    azn_attrlist_delete(&list);
    // Valid data in bearer mode always has its token; a valid request has its path without
    // the query.
    if (st == 0 && d.valid()) {
        if (d.mode().rfind("oauth20bearer", 0) == 0 && d.value(VRWOAuthData::kAccessToken).empty()) {
            __builtin_trap();
        }
        if (d.value(VRWOAuthData::kPath).find('?') != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
