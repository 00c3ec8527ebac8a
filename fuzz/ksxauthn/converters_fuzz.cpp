// The glue's "http-request" and external-interface converters with arbitrary pairs: the input
// is NUL-separated texts taken two by two as name and value. No pair may reach the list under
// a name of the glue's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"

namespace {

void check(const xnvlist* l) {
    void* v = nullptr;
    int32_t size = 0;
    // The request carries no configuration: any such entry came from the input.
    if (xnvlist_caselookup(l, "xauthn_config", &v, &size) == 0) {
        abort();
    }
    if (xnvlist_caselookup(l, "xauthn_existing_cred", &v, &size) != 0 || strcmp(static_cast<char*>(v), "0x0") != 0) {
        abort();
    }
    free(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    texts.push_back(cur);
    std::vector<kqauthn_name_value_t> pairs;
    for (size_t i = 0; i + 1 < texts.size() && pairs.size() < 64; i += 2) {
        pairs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    }
    kqauthn_http_request_data_t req{static_cast<uint32_t>(pairs.size()), 0, pairs.data()};
    const kqauthn_name_value_t* cell = pairs.data();
    kqauthn_eai_data_t eai{texts[0].c_str(), pairs.size(), &cell};
    struct Run {
        const char* method;
        const void* record;
    } runs[] = {{"http-request", &req}, {"ext-auth-interface", &eai}};
    for (const Run& r : runs) {
        kqauthn_info_t info{};
        info.data = r.record;
        info.family = 23;
        info.address = texts[0].c_str();
        ks_pam_handle_t* h = nullptr;
        ks_pam_start("fuzz", nullptr, nullptr, &h);
        ks_pam_set_item(h, KS_PAM_KQ_METHOD, r.method);
        ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr);
        xnvlist* l = nullptr;
        if (ksxglue_make_auth_info(h, nullptr, &l) == 0) {
            check(l);
        }
        ksxglue_destroy_auth_info(&l);
        if (ksxglue_convert_utf82lcp(h) == 0) {
            ksxglue_convert_lcp2utf8(h);
        }
        ksxglue_conv_freeall(h);
        ks_pam_end(h, 0);
    }
    return 0;
}
