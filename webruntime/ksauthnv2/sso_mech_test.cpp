// "sso-create" and "sso-consume": configured through a handle, a vouch-for token made for
// alice logs alice in once; a token of another e-community, another key, too old, from the
// future or replayed is refused; a vouched failure comes back as its status; cross-domain
// tokens go with the peer's key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksira/registry.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

void add_key(const char* name, const std::string& bytes) {
    if (cdsso_keytab_search(name) != 0) {
        auto* k = static_cast<unsigned char*>(malloc(bytes.size()));
        std::memcpy(k, bytes.data(), bytes.size());
        cdsso_keytab_add_buffer(name, k, static_cast<uint32_t>(bytes.size()));
    }
}

// Runs a mechanism through a handle as the daemon does: KQ-CONFIG-INFO in, KQ-CONFIG-DATA
// out.
void* configure(const char* mech, const kqauthn_sso_config_t& in, uint32_t* st) {
    ks_pam_handle_t* h = nullptr;
    EXPECT_EQ(ks_pam_start(nullptr, nullptr, nullptr, &h), KS_PAM_SUCCESS);
    ks_pam_set_item(h, KS_PAM_KQ_METHOD, mech);
    ks_pam_set_data(h, KQ_CONFIG_INFO, const_cast<kqauthn_sso_config_t*>(&in), nullptr);
    ks_pam_authenticate(h, 0);
    const void* out = nullptr;
    const void* status = nullptr;
    ks_pam_get_data(h, KQ_CONFIG_DATA, &out);
    ks_pam_get_data(h, KQ_STATUS, &status);
    *st = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status));
    ks_pam_end(h, 0);
    return const_cast<void*>(out);
}

std::string item(const kqauthn_ident_info_t* id, const char* name) {
    for (int32_t i = 0; id != nullptr && i < id->count; ++i) {
        if (std::strcmp(id->attrs[i].name, name) == 0) {
            return id->attrs[i].value;
        }
    }
    return std::string();
}

std::string principal(azn_creds_h_t creds) {
    auto a = ksazn::creds_attrs(creds);
    const std::string* n = a ? a->first_text(azn_cred_principal_name) : nullptr;
    return n != nullptr ? *n : std::string();
}

class SsoMech : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksauthnv2_sso_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/registry.conf") << "[user:alice]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
        ksauthn::sso_reset();
        add_key("test.corp", std::string(24, 'k'));
        add_key("other.corp", std::string(24, 'o'));
        uint32_t st = 1;
        master = configure("sso-create", config("test.corp", 60), &st);
        ASSERT_EQ(st, 0u);
        ASSERT_NE(master, nullptr);
        member = configure("sso-consume", config("test.corp", 60), &st);
        ASSERT_EQ(st, 0u);
        kqauthn_info_t info{};
        kqauthn_failover_data_t fo{"alice", "password", nullptr};
        info.data = &fo;
        ASSERT_EQ(kqauthn_authenticate3("failover-password", &info, &alice, nullptr, nullptr,
                                        nullptr),
                  0u);
    }
    void TearDown() override {
        azn_creds_delete(&alice);
        ksauthn::sso_reset();
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    static kqauthn_sso_config_t config(const char* key, uint32_t lifetime) {
        return {1, nullptr, key, "corp-ec", CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT,
                lifetime, 0, 0};
    }
    // sso-create through a handle on service "sso-create": the status and the identity's
    // redirect URL (kind 1) or its three items joined.
    uint32_t create(void* handle, uint32_t kind, int32_t vouch, const char* text,
                    std::string* url, std::string* token = nullptr) {
        kqauthn_sso_data_t d{kind, vouch, text, nullptr};
        kqauthn_info_t info{};
        info.data = &d;
        info.domain = "mas.test.corp";
        info.existing_creds = alice;
        info.config = handle;
        ks_pam_handle_t* h = nullptr;
        ks_pam_start("sso-create", nullptr, nullptr, &h);
        ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-create");
        ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr);
        ks_pam_authenticate(h, 0);
        const void* st = nullptr;
        const void* ident = nullptr;
        ks_pam_get_data(h, KQ_STATUS, &st);
        ks_pam_get_data(h, KQ_IDENT_INFO, &ident);
        const auto* id = static_cast<const kqauthn_ident_info_t*>(ident);
        *url = item(id, "cdsso-redirect-url");
        if (id != nullptr && token == nullptr && kind == 2 && !item(id, "cdsso-token").empty()) {
            // Joined as the redirect carries them.
            *url += (url->find('?') != std::string::npos ? "&" : "?") +
                    item(id, "cdsso-referer") + "&" + item(id, "cdsso-token");
        }
        if (token != nullptr) {
            *token = item(id, "cdsso-token") + "|" + item(id, "cdsso-referer");
        }
        ks_pam_end(h, 0);
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st));
    }
    uint32_t consume(void* handle, uint32_t kind, const std::string& token, const char* peer,
                     std::string* user) {
        kqauthn_sso_data_t d{kind, 0, token.c_str(), peer};
        kqauthn_info_t info{};
        info.data = &d;
        info.config = handle;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t st = kqauthn_authenticate3("sso-consume", &info, &creds, nullptr, nullptr,
                                            nullptr);
        *user = principal(creds);
        azn_creds_delete(&creds);
        return st;
    }
    // A vouch-for token text made directly, with a chosen age and e-community name.
    static std::string vft(const char* key, const char* name, int64_t age, int32_t status = 0) {
        cdsso_vft_t* t = nullptr;
        if (status != 0) {
            cdsso_vft_create_with_status(status, "mas.test.corp", name, &t);
        } else {
            cdsso_vft_create("alice", "mas.test.corp", name, nullptr, &t);
        }
        t->created -= age;
        char* text = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(cdsso_token_encode(CDSSO_TOKEN_VFT, key, 3, t, 0, &text, &len), 0u);
        cdsso_vft_free(&t);
        std::string out(text, len);
        cdsso_free(text);
        return out;
    }
    std::string dir;
    void* master = nullptr;
    void* member = nullptr;
    azn_creds_h_t alice = AZN_C_INVALID_HANDLE;
};

TEST_F(SsoMech, VouchForRoundTripLogsInOnceOnly) {
    std::string url;
    ASSERT_EQ(create(master, 2, 0, "https://www.test.corp:8443/app?x=1", &url), 0u);
    const std::string prefix = "https://www.test.corp:8443/app?x=1&KS-VFHOST=mas.test.corp&";
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    std::string token = url.substr(prefix.size());
    ASSERT_EQ(token.rfind("KS-VF=", 0), 0u) << token;

    std::string user;
    EXPECT_EQ(consume(member, 2, token, "mas.test.corp", &user), 0u);
    EXPECT_EQ(user, "alice");
    // The same token again, also with its padding dropped: refused.
    std::string unpadded = token;
    while (!unpadded.empty() && unpadded.back() == '=') {
        unpadded.pop_back();
    }
    for (const std::string& again : {token, unpadded, token.substr(6)}) {
        EXPECT_EQ(consume(member, 2, again, "mas.test.corp", &user), KQAUTHN_E_FAILED) << again;
        EXPECT_EQ(user, "");
    }
}

TEST_F(SsoMech, VouchForTokensThatAreRefused) {
    struct Case {
        const char* what;
        std::string token;
        uint32_t want;
    } const cases[] = {
        {"fresh", vft("test.corp", "corp-ec", 0), 0},
        {"near the lifetime", vft("test.corp", "corp-ec", 55), 0},
        {"older than the lifetime", vft("test.corp", "corp-ec", 61), KQAUTHN_E_FAILED},
        {"from beyond the lifetime ahead", vft("test.corp", "corp-ec", -120), KQAUTHN_E_FAILED},
        {"another e-community", vft("test.corp", "other-ec", 0), KQAUTHN_E_FAILED},
        {"e-community name in other case", vft("test.corp", "CORP-EC", 0), KQAUTHN_E_FAILED},
        {"another domain key", vft("other.corp", "corp-ec", 0), KQAUTHN_E_FAILED},
        {"a vouched failure", vft("test.corp", "corp-ec", 0, 0x38cf07ba), 0x38cf07bau},
        {"not a token", "KS-VF=bm90IGEgdG9rZW4=", KQAUTHN_E_FAILED},
    };
    for (const Case& c : cases) {
        std::string user;
        EXPECT_EQ(consume(member, 2, c.token, "mas.test.corp", &user), c.want) << c.what;
        EXPECT_EQ(user, c.want == 0 ? "alice" : "") << c.what;
    }
}

TEST_F(SsoMech, VouchedStatusAndCrossDomainTokens) {
    std::string url;
    ASSERT_EQ(create(master, 2, 0x132120c8, "https://www.test.corp/", &url), 0u);
    std::string token = url.substr(url.find("KS-VF="));
    std::string user;
    EXPECT_EQ(consume(member, 2, token, "mas.test.corp", &user), 0x132120c8u);

    // A pair key known to A under B's name and to B under A's.
    add_key("b.example", std::string(24, 'p'));
    add_key("mas.test.corp", std::string(24, 'p'));
    std::string items;
    ASSERT_EQ(create(master, 3, 0, "https://b.example:9443/page", &url, &items), 0u);
    EXPECT_EQ(url, "https://b.example:9443/page");
    std::string cdsso = items.substr(0, items.find('|'));
    EXPECT_EQ(items.substr(items.find('|') + 1), "KS-REFERER=mas.test.corp");
    struct Case {
        const char* peer;
        uint32_t want;
    } const cases[] = {
        {"other.corp", KQAUTHN_E_FAILED},        // another peer's key
        {"https://mas.test.corp/x", 0},          // a Referer header
        {"mas.test.corp", KQAUTHN_E_FAILED},     // consumed already
    };
    for (const Case& c : cases) {
        EXPECT_EQ(consume(member, 3, cdsso, c.peer, &user), c.want) << c.peer;
    }
    EXPECT_EQ(create(master, 3, 0, "https://no-key.example/", &url), KQAUTHN_E_GENERAL);
    // No handle, or one without protection: nothing is made or read.
    EXPECT_EQ(create(nullptr, 2, 0, "https://www.test.corp/", &url), KQAUTHN_E_BAD_ARGUMENT);
    uint32_t st = 0;
    kqauthn_sso_config_t bare = config("test.corp", 60);
    bare.flags = 0;
    void* unprotected = configure("sso-consume", bare, &st);
    EXPECT_EQ(consume(unprotected, 2, vft("test.corp", "corp-ec", 0), "mas", &user),
              KQAUTHN_E_BAD_ARGUMENT);
}

}  // namespace

namespace {

// A handle configured for one e-community domain vouches only to hosts of that domain.
TEST_F(SsoMech, VouchForOnlyToHostsOfTheHandlesDomain) {
    kqauthn_sso_config_t scoped = config("test.corp", 60);
    scoped.domain = "test.corp";
    uint32_t st = 1;
    void* handle = configure("sso-create", scoped, &st);
    ASSERT_EQ(st, 0u);
    struct Case {
        const char* target;
        uint32_t want;
    } const cases[] = {
        {"https://www.test.corp:8443/app?x=1", 0},
        {"http://TEST.CORP/app", 0},
        {"https://evil.example/app", KQAUTHN_E_BAD_ARGUMENT},
        {"https://test.corp.evil.example/app", KQAUTHN_E_BAD_ARGUMENT},
        {"https://eviltest.corp/app", KQAUTHN_E_BAD_ARGUMENT},
        {"https://www.test.corp@evil.example/app", KQAUTHN_E_BAD_ARGUMENT},
        {"/relative/app", KQAUTHN_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        std::string url;
        EXPECT_EQ(create(handle, 2, 0, c.target, &url), c.want) << c.target;
        if (c.want == 0) {
            EXPECT_NE(url.find("KS-VFHOST=mas.test.corp&KS-VF="), std::string::npos) << url;
        } else {
            EXPECT_EQ(url, "") << c.target;
        }
    }
}

}  // namespace
