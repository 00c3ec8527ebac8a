// The single-sign-on sections of the built-in mechanisms' fuzz target (selectors 16-19):
//   16 a "KS-ECC" cookie value ("token!domain"), read as a member server would;
//   17 a vouch-for request URL, read as the master would (and the return host checked);
//   18 a ZORB token, opened with a fixed key set;
//   19 a URL whose host is taken and checked against the e-community domain;
//   20 a vouch-for and a cross-domain token text, consumed by the layer's "sso-consume".
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/zorbtoken/zorb_internal.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"

extern const char* vx_host_name;

namespace {

void setup_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    cdsso_set_ec_cookie_domain(".example.com");
    vx_cfg.e_community_sso_e_community_name = const_cast<char*>("Company");
    vx_cfg.e_community_sso_master_authn_server = const_cast<char*>("master.example.com");
    vx_cfg.e_community_sso_ec_cookie_lifetime = 300;
    vx_cfg.e_community_sso_ec_cookie_token_privacy = 1;
    vx_cfg.e_community_sso_ec_cookie_token_integrity = 1;
    vx_host_name = "member.example.com";
    if (cdsso_keytab_search("example.com") != 0) {
        auto* k = static_cast<unsigned char*>(malloc(24));
        std::memcpy(k, "0123456789abcdefFEDCBA98", 24);
        cdsso_keytab_add_buffer("example.com", k, 24);
    }
}

zorb_keys_t* keys() {
    static zorb_keys_t k = [] {
        zorb_keys_t v{};
        v.magic = ZORB_KEYS_MAGIC;
        std::memset(v.key, 0x5a, sizeof(v.key));
        v.realmLength = 11;
        std::memcpy(v.realm, "example.com", 11);
        return v;
    }();
    return &k;
}

}  // namespace

void fuzz_sso_section(int selector, const std::string& text) {
    setup_once();
    h_s_t context;
    std::memset(&context, 0, sizeof(context));
    switch (selector) {
        case 16: {
            free(consume_ec_cookie(&context, text.c_str(), true, "/qvmsvf", "/app"));
            char* url = nullptr;
            unsigned long st = 0;
            consume_ec_cookie(&context, false, text.c_str(), "/app", &url, &st);
            free(url);
            break;
        }
        case 17: {
            unsigned long st = 0;
            free(parse_vf_url(text.c_str(), &st));
            break;
        }
        case 18: {
            char* user = nullptr;
            char* realm = nullptr;
            int64_t expiry = 0;
            if (zorb_token_decode2(keys(), text.data(), text.size(), &user, &realm, &expiry) ==
                    ZORB_OK &&
                (user == nullptr || realm == nullptr)) {
                __builtin_trap();  // an opened token always names its user and realm
            }
            zorb_free(user);
            zorb_free(realm);
            break;
        }
        case 19: {
            char host[256];
            if (sso_url_host(text.c_str(), host, sizeof(host))) {
                if (std::strlen(host) == 0) {
                    __builtin_trap();
                }
                sso_host_in_domain(host, ".example.com");
            }
            free(build_vf_redirect_url(&context, true, text.c_str(), "443", "/qvmsvf", "/a"));
            break;
        }
        case 20: {
            static const kqauthn_sso_config_t config{1, nullptr, "example.com", "Company",
                                                     CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT,
                                                     180, 0, 0};
            for (uint32_t kind : {2u, 3u}) {
                kqauthn_sso_data_t d{kind, 0, text.c_str(), "example.com"};
                kqauthn_info_t info{};
                info.data = &d;
                info.config = const_cast<kqauthn_sso_config_t*>(&config);
                azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
                kqauthn_authenticate3("sso-consume", &info, &creds, nullptr, nullptr, nullptr);
                azn_creds_delete(&creds);
            }
            break;
        }
        default:
            break;
    }
}
