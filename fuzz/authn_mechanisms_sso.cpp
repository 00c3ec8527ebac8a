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
#include "webruntime/webcore/config_iface.h"

extern const char* vx_host_name;

namespace {

// A handle of "sso-consume" for the token kind, configured once from defaults ([cdsso] and
// [e-community-sso] of a file that does not exist) with e-community name "Company".
void* consume_handle(uint32_t type) {
    static void* handles[2] = {};
    if (handles[type] == nullptr) {
        static const ksw_config_interface_s ops = [] {
            ksw_config_interface_s o = ksw_stanza_config_interface;
            o.load_entry = [](const char*, const char*, const char*, const char* entry, char*** values, int) {
                if (std::strcmp(entry, "e-community-name") != 0) {
                    return false;
                }
                *values = static_cast<char**>(calloc(2, sizeof(char*)));
                (*values)[0] = strdup("Company");
                return true;
            };
            return o;
        }();
        const ksw_cdas_token_kind kind{type, nullptr};
        ksw_cdas_config request{&ops, "", nullptr, nullptr, &kind};
        ks_pam_handle_t* h = nullptr;
        ks_pam_start(nullptr, nullptr, nullptr, &h);
        ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-consume");
        ks_pam_set_data(h, KQ_CONFIG_INFO, &request, nullptr);
        ks_pam_authenticate(h, 0);
        const void* out = nullptr;
        ks_pam_get_data(h, KQ_CONFIG_DATA, &out);
        ks_pam_end(h, 0);
        handles[type] = const_cast<void*>(out);
    }
    return handles[type];
}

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
            for (uint32_t kind : {2u, 3u}) {
                kqauthn_sso_data_t d{kind, 0, text.c_str(), "example.com"};
                kqauthn_info_t info{};
                info.data = &d;
                info.config = consume_handle(kind == 2 ? 1 : 0);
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
