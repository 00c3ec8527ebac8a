// The token add-on as the daemons run it: loaded by the authentication layer from
// [authentication-mechanisms] for "sso-create", configured through ksw_configure_cdas, asked
// for tokens through the layer's handles; the tokens are read back with the runtime's decoder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/authn/modules/ssoauthn/ssomint.h"
#include "webruntime/azn/ksw_shlib.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/ropq/ropq.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;
std::string g_conf;

ksw_cdas_config request(const char* stanza, const ksw_cdas_token_kind* kind, const char* qualifier = nullptr) {
    return ksw_cdas_config{&ksw_stanza_config_interface, g_conf.c_str(), stanza, qualifier, kind};
}

struct Result {
    uint32_t status = 0;
    int pam = 0;
    std::map<std::string, std::string> ident;
};

Result create(void* config, const char* url, uint32_t token_type, uint32_t vft_status, azn_creds_h_t creds,
              const char* hostname = "me.example") {
    Result r;
    kqauthn_sso_create_data_t d{url, vft_status, token_type, hostname};
    kqauthn_info_t info{};
    info.data = &d;
    info.existing_creds = creds;
    info.config = config;
    ks_pam_handle_t* h = nullptr;
    EXPECT_EQ(ks_pam_start("sso-create", nullptr, nullptr, &h), KS_PAM_SUCCESS);
    ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-create");
    ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr);
    r.pam = ks_pam_authenticate(h, 0);
    const void* st = nullptr;
    if (ks_pam_get_data(h, KQ_STATUS, &st) == KS_PAM_SUCCESS) {
        r.status = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st));
    }
    const void* data = nullptr;
    if (ks_pam_get_data(h, KQ_IDENT_INFO, &data) == KS_PAM_SUCCESS && data != nullptr) {
        const auto* id = static_cast<const kqauthn_ident_info_t*>(data);
        for (int32_t i = 0; i < id->count; ++i) {
            if (id->attrs[i].name != nullptr) {
                r.ident[id->attrs[i].name] = id->attrs[i].value != nullptr ? id->attrs[i].value : "";
            }
        }
    }
    ks_pam_end(h, 0);
    return r;
}

// A credential of alice with attributes of each kind.
azn_creds_h_t alice() {
    azn_attrlist_h_t l = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&l);
    azn_attrlist_add_entry(l, azn_cred_principal_name, "alice");
    azn_attrlist_add_entry(l, azn_cred_principal_domain, "Default");
    azn_attrlist_add_entry(l, "tagvalue_role", "admin");
    azn_attrlist_add_entry(l, "tagvalue_role", "ops");
    azn_attrlist_add_entry_ulong(l, "num", 5);
    azn_attrlist_add_entry(l, "other", "x");
    azn_attrlist_add_entry(l, "unselected", "y");
    azn_creds_h_t base = AZN_C_INVALID_HANDLE;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_creds_create(&base);
    azn_creds_modify(base, 0, l, &creds);
    azn_creds_delete(&base);
    azn_attrlist_delete(&l);
    return creds;
}

class Ssomint : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        kswrte_msg_init("ssomint_test", nullptr);
        char tmpl[] = "/tmp/ssomint_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        const std::string key1 = g_dir + "/one.key";
        const std::string key2 = g_dir + "/two.key";
        std::ofstream(key1) << "MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4\n";
        std::ofstream(key2) << "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\n";
        chmod(key1.c_str(), 0600);
        chmod(key2.c_str(), 0600);
        const char* addon = getenv("KS_SSOMINT");
        ASSERT_NE(addon, nullptr);
        g_conf = g_dir + "/test.conf";
        std::ofstream(g_conf) << "[authentication-mechanisms]\nsso-create = " << addon << "\n"
                              << "[cdsso]\n"
                              << "[cdsso-peers]\nb.c = " << key1 << "\nc = " << key2 << "\n"
                              << "[cdsso-token-attributes]\nb.c = tagvalue_*\nb.c = num\n<default> = other\n"
                              << "[e-community-sso]\ne-community-name = Company\n"
                              << "[e-community-domain-keys]\nb.c = " << key1 << "\n"
                              << "[bad]\nauthtoken-lifetime = x3\n"
                              << "[bad-domain-keys]\nb.c = " << key1 << "\n"
                              << "[minutes]\nauthtoken-lifetime = 3m\nuse-utf8 = no\n"
                              << "[minutes-domain-keys]\nb.c = " << key1 << "\n"
                              << "[prop]\npropagate-ropq-errors = yes\n"
                              << "[prop-domain-keys]\nb.c = " << key1 << "\n"
                              << "[rules]\n"
                              << "[rules-domain-keys]\nb.c = " << key1 << "\n"
                              << "[rules-incoming-attributes]\na = preserve\nb = bogus\nc = refresh\nd = nonsense\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init(g_conf.c_str(), &st), 0u);
    }
    static void TearDownTestSuite() {
        kqauthn_shutdown();
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
};

const ksw_cdas_token_kind kCdsso{0, "p"};
const ksw_cdas_token_kind kEcsso{1, nullptr};

TEST_F(Ssomint, ConfigurationHandleAndDefaults) {
    void* handle = nullptr;
    ksw_cdas_config req = request(nullptr, &kCdsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    const auto* c = static_cast<const SSOTokenConfig*>(handle);
    EXPECT_EQ(c->type, 0u);
    EXPECT_EQ(c->authtoken_lifetime, 180u);
    EXPECT_STREQ(c->cdsso_argument, "KS-ID");
    EXPECT_EQ(c->cdsso_default_argument, 1u);
    EXPECT_STREQ(c->key_prefix, "p");
    EXPECT_EQ(c->local_code_page, 0);

    void* vf = nullptr;
    ksw_cdas_config ereq = request(nullptr, &kEcsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &ereq, &vf), 0u);
    const auto* e = static_cast<const SSOTokenConfig*>(vf);
    EXPECT_STREQ(e->vf_argument, "KS-VF");
    EXPECT_EQ(e->vf_lifetime, 180u);
    EXPECT_EQ(e->protection, 2u);
    EXPECT_STREQ(e->ecommunity_name, "Company");

    // "3m" reads as 3; "use-utf8 = no" asks for the local code page.
    void* minutes = nullptr;
    ksw_cdas_config mq = request("minutes", &kCdsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &mq, &minutes), 0u);
    EXPECT_EQ(static_cast<const SSOTokenConfig*>(minutes)->authtoken_lifetime, 3u);
    EXPECT_EQ(static_cast<const SSOTokenConfig*>(minutes)->local_code_page, 1);
}

TEST_F(Ssomint, ConfigurationFailures) {
    const ksw_cdas_token_kind bad_kind{2, nullptr};
    struct Case {
        const char* stanza;
        const ksw_cdas_token_kind* kind;
        const char* message;
        size_t times;
    } cases[] = {
        {"bad", &kCdsso, "NTXWA2058E", 1},
        // One bad incoming-attribute entry logs and the next entries are still read.
        {"rules", &kCdsso, "NTXWA2075E", 2},
        {nullptr, &bad_kind, "NTXWA2057E", 1},
    };
    for (const Case& c : cases) {
        void* handle = reinterpret_cast<void*>(1);
        ksw_cdas_config req = request(c.stanza, c.kind);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0x13212064u) << c.message;
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(handle, nullptr);
        size_t n = 0;
        for (size_t at = out.find(c.message); at != std::string::npos; at = out.find(c.message, at + 1)) {
            ++n;
        }
        EXPECT_EQ(n, c.times) << out;
    }
}

TEST_F(Ssomint, CrossDomainTokenForTheTargetsDomain) {
    void* handle = nullptr;
    ksw_cdas_config req = request(nullptr, &kCdsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0u);
    azn_creds_h_t creds = alice();
    testing::internal::CaptureStderr();
    Result r = create(handle, "HTTPS://A.b.c:8443/x", 0, 0, creds);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, 0u) << out;
    EXPECT_EQ(r.pam, 0);
    EXPECT_EQ(r.ident["cdsso-redirect-url"], "HTTPS://A.b.c:8443/x");
    EXPECT_EQ(r.ident["cdsso-referer"], "KS-REFERER=me.example");
    EXPECT_NE(out.find("NTXWA2065W"), std::string::npos) << out;
    EXPECT_NE(out.find("AZN_VALUE_TYPE_ULONG"), std::string::npos) << out;
    const std::string& text = r.ident["cdsso-token"];
    ASSERT_FALSE(text.empty());
    // p:A.b.c is not held, p:b.c is: the token opens with b.c's key and not with c's.
    void* rec = nullptr;
    EXPECT_NE(cdsso_token_decode(CDSSO_TOKEN_AUTHTOK, "p:c", CDSSO_PROTECT_ENCRYPT, text.c_str(),
                                 static_cast<uint32_t>(text.size()), 0, &rec),
              0u);
    ASSERT_EQ(cdsso_token_decode(CDSSO_TOKEN_AUTHTOK, "p:b.c", CDSSO_PROTECT_ENCRYPT, text.c_str(),
                                 static_cast<uint32_t>(text.size()), 0, &rec),
              0u);
    auto* t = static_cast<cdsso_authtok_t*>(rec);
    EXPECT_STREQ(t->user, "alice");
    EXPECT_STREQ(t->domain, "me.example");
    std::map<std::string, std::vector<std::string>> attrs;
    for (uint64_t i = 0; t->attributes != nullptr && i < t->attributes->count; ++i) {
        const cdsso_usr_attr_t* a = t->attributes->attrs[i];
        auto& values = attrs[a->name];
        for (uint64_t j = 0; j < a->valueCount; ++j) {
            values.push_back(a->values[j]);
        }
    }
    std::map<std::string, std::vector<std::string>> want{
        {"vr-domain", {"Default"}}, {"tagvalue_role", {"admin", "ops"}}, {"num", {}}};
    EXPECT_EQ(attrs, want);
    cdsso_authtok_free(&t);

    // c's own hosts get c's key; another domain has none.
    r = create(handle, "http://x.c/", 3, 0, creds);
    EXPECT_EQ(r.status, 0u);
    testing::internal::CaptureStderr();
    r = create(handle, "http://other.org/", 0, 0, creds);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 0x13212064u);
    EXPECT_NE(out.find("NTXWA1982W"), std::string::npos) << out;
    azn_creds_delete(&creds);
}

TEST_F(Ssomint, VouchForStatusOnlyToken) {
    void* handle = nullptr;
    ksw_cdas_config req = request(nullptr, &kEcsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0u);
    Result r = create(handle, "https://www.b.c/return", 2, 0x13212132, AZN_C_INVALID_HANDLE);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.ident["cdsso-referer"], "KS-VFHOST=me.example");
    const std::string& text = r.ident["cdsso-token"];
    void* rec = nullptr;
    ASSERT_EQ(cdsso_token_decode(CDSSO_TOKEN_VFT, "b.c", CDSSO_PROTECT_ENCRYPT, text.c_str(),
                                 static_cast<uint32_t>(text.size()), 0, &rec),
              0u);
    auto* t = static_cast<cdsso_vft_t*>(rec);
    EXPECT_EQ(t->status, 2);
    EXPECT_STREQ(t->ecommunityName, "Company");
    cdsso_vft_free(&t);
    // The key follows the return host: a host of no keyed domain gets no token, so a crafted
    // return URL cannot carry one out of the e-community.
    azn_creds_h_t user = alice();
    testing::internal::CaptureStderr();
    Result foreign = create(handle, "https://evil.example/b.c", 2, 0, user);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(foreign.status, 0x13212064u);
    EXPECT_TRUE(foreign.ident.empty());
    EXPECT_NE(out.find("NTXWA1982W"), std::string::npos) << out;
    azn_creds_delete(&user);
    // Without a credential a vouch-for of the user itself cannot be made.
    EXPECT_EQ(create(handle, "https://www.b.c/return", 2, 0, AZN_C_INVALID_HANDLE).status, 0x132120C9u);
    // Token types that do not suit the configuration.
    azn_creds_h_t creds = alice();
    EXPECT_EQ(create(handle, "https://www.b.c/return", 3, 0, creds).status, 0x132120C9u);
    EXPECT_EQ(create(handle, "https://www.b.c/return", 1, 0, creds).status, 0x132120C9u);
    azn_creds_delete(&creds);
}

// The mended faults: a configuration the add-on did not hand out, a password change, a URL
// whose host a browser reads otherwise, and a level-9 trace.
TEST_F(Ssomint, MendedFaults) {
    void* handle = nullptr;
    ksw_cdas_config req = request(nullptr, &kCdsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0u);
    azn_creds_h_t creds = alice();
    SSOTokenConfig forged = *static_cast<const SSOTokenConfig*>(handle);
    forged.key_prefix = nullptr;

    struct Case {
        const char* name;
        void* config;
        const char* url;
        azn_creds_h_t creds;
        uint32_t status;
        const char* message;
    } cases[] = {
        {"forged configuration", &forged, "https://a.b.c/", creds, 0x132120C9, nullptr},
        {"userinfo URL", handle, "https://a.b.c:x@evil.example/", creds, 0x132120C9, "NTXWA1978W"},
        {"backslash URL", handle, "https://evil.example\\.b.c/", creds, 0x132120C9, "NTXWA1978W"},
        {"unknown credential", handle, "https://a.b.c/", creds + 0x10000, 0x132120C9, nullptr},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Result r = create(c.config, c.url, 0, 0, c.creds);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.pam, 9) << c.name;
        EXPECT_TRUE(r.ident.empty()) << c.name;
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
        }
    }

    // A password change is not supported by a token module.
    ks_pam_handle_t* h = nullptr;
    ks_pam_start("sso-create", nullptr, nullptr, &h);
    ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-create");
    ks_pam_set_item(h, KS_PAM_USER, "alice");
    ks_pam_set_item(h, KS_PAM_OLDAUTHTOK, "old");
    ks_pam_set_item(h, KS_PAM_AUTHTOK, "new");
    EXPECT_EQ(ks_pam_chauthtok(h, 0), 3);
    const void* st = nullptr;
    ASSERT_EQ(ks_pam_get_data(h, KQ_STATUS, &st), KS_PAM_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(st), 0x13212076u);
    ks_pam_end(h, 0);

    // The level-9 trace of a token request shows the identity without its token.
    error_status_t est = 0;
    ks_svc_debug_routing("wca:general.9:STDERR:-", &est);
    ASSERT_EQ(est, 0u);
    testing::internal::CaptureStderr();
    Result r = create(handle, "https://www.b.c/", 0, 0, creds);
    std::string out = testing::internal::GetCapturedStderr();
    ks_svc_debug_routing("wca:general.0:STDERR:-", &est);
    ASSERT_EQ(r.status, 0u);
    std::string token = r.ident["cdsso-token"];
    std::string body = token.substr(token.find('=') + 1);
    ASSERT_GT(body.size(), 16u);
    EXPECT_NE(out.find("cdsso-token"), std::string::npos) << out;
    EXPECT_EQ(out.find(body.substr(0, 16)), std::string::npos) << out;
    azn_creds_delete(&creds);
}

// One configuration serves concurrent requests: each its own list, identity and token.
TEST_F(Ssomint, ConcurrentRequestsShareOneConfiguration) {
    void* handle = nullptr;
    ksw_cdas_config req = request(nullptr, &kCdsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &req, &handle), 0u);
    azn_creds_h_t creds = alice();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string url = "https://h" + std::to_string(t) + ".b.c/" + std::to_string(i);
                Result r = create(handle, url.c_str(), 3, 0, creds);
                const std::string& text = r.ident["cdsso-token"];
                void* rec = nullptr;
                if (r.status == 0 && r.ident["cdsso-redirect-url"] == url &&
                    cdsso_token_decode(CDSSO_TOKEN_AUTHTOK_NEW, "p:b.c", CDSSO_PROTECT_ENCRYPT, text.c_str(),
                                       static_cast<uint32_t>(text.size()), 0, &rec) == 0) {
                    auto* tok = static_cast<cdsso_authtok_t*>(rec);
                    if (tok->user != nullptr && strcmp(tok->user, "alice") == 0) {
                        ++good;
                    }
                    cdsso_authtok_free(&tok);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(good.load(), 8 * 25);
    azn_creds_delete(&creds);
}

// A mapping-framework failure fails the token only with propagate-ropq-errors, for both kinds.
TEST_F(Ssomint, MappingFrameworkFailure) {
    void* plain = nullptr;
    void* prop = nullptr;
    void* prop_vf = nullptr;
    ksw_cdas_config r1 = request(nullptr, &kCdsso);
    ksw_cdas_config r2 = request("prop", &kCdsso);
    ksw_cdas_config r3 = request("prop", &kEcsso);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &r1, &plain), 0u);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &r2, &prop), 0u);
    ASSERT_EQ(ksw_configure_cdas("sso-create", &r3, &prop_vf), 0u);
    azn_creds_h_t creds = alice();
    ropq_set_usr_attr_source([](const char*, cdsso_attrlist_t** list) {
        *list = ropq_create_usr_attr_list();  // a partial list, freed by the add-on
        return 1;
    });
    EXPECT_EQ(create(plain, "https://www.b.c/", 0, 0, creds).status, 0u);
    EXPECT_EQ(create(prop, "https://www.b.c/", 0, 0, creds).status, 0x132120D2u);
    EXPECT_EQ(create(prop_vf, "https://www.b.c/", 2, 0, creds).status, 0x132120D2u);
    ropq_set_usr_attr_source(nullptr);
    EXPECT_EQ(create(prop, "https://www.b.c/", 0, 0, creds).status, 0u);
    azn_creds_delete(&creds);
}

}  // namespace
