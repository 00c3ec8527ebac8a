// "sso-consume": configured through a ksw_cdas_config request read from a stanza file, a
// vouch-for token for alice logs alice in once; a token of another e-community, another key,
// too old, from the future or replayed is refused; a vouched failure comes back as its
// status; cross-domain tokens open with the key of the referring peer's host or domain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksira/registry.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/config_iface.h"

namespace {

void add_key(const char* name, const std::string& bytes) {
    if (cdsso_keytab_search(name) != 0) {
        auto* k = static_cast<unsigned char*>(malloc(bytes.size()));
        std::memcpy(k, bytes.data(), bytes.size());
        cdsso_keytab_add_buffer(name, k, static_cast<uint32_t>(bytes.size()));
    }
}

// Configures "sso-consume" as ksw_configure_cdas does: KQ-CONFIG-INFO in, KQ-CONFIG-DATA out.
void* configure(const std::string& file, uint32_t type, const char* stanza, uint32_t* st) {
    const ksw_cdas_token_kind kind{type, nullptr};
    ksw_cdas_config request{&ksw_stanza_config_interface, file.c_str(), stanza, nullptr, &kind};
    ks_pam_handle_t* h = nullptr;
    EXPECT_EQ(ks_pam_start(nullptr, nullptr, nullptr, &h), KS_PAM_SUCCESS);
    ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-consume");
    ks_pam_set_data(h, KQ_CONFIG_INFO, &request, nullptr);
    ks_pam_authenticate(h, 0);
    const void* out = nullptr;
    const void* status = nullptr;
    ks_pam_get_data(h, KQ_CONFIG_DATA, &out);
    ks_pam_get_data(h, KQ_STATUS, &status);
    *st = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status));
    ks_pam_end(h, 0);
    return const_cast<void*>(out);
}

std::string principal(azn_creds_h_t creds) {
    auto a = ksazn::creds_attrs(creds);
    const std::string* n = a ? a->first_text(azn_cred_principal_name) : nullptr;
    return n != nullptr ? *n : std::string();
}

std::string encoded(uint32_t type, const char* key, uint32_t flags, void* token) {
    char* text = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(cdsso_token_encode(type, key, flags, token, 0, &text, &len), 0u);
    std::string out(text != nullptr ? text : "", len);
    cdsso_free(text);
    return out;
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
        file = dir + "/sso.conf";
        std::ofstream(file) << "[e-community-sso]\ne-community-name = corp-ec\nvf-token-lifetime = 60\n"
                               "vf-token-integrity = yes\n\n[cdsso]\nauthtoken-lifetime = 60\n\n"
                               "[bare]\nvf-token-privacy = no\n";
        add_key("test.corp", std::string(24, 'k'));
        add_key("other.corp", std::string(24, 'o'));
        uint32_t st = 1;
        member = configure(file, 1, nullptr, &st);
        ASSERT_EQ(st, 0u);
        ASSERT_NE(member, nullptr);
        peer = configure(file, 0, nullptr, &st);
        ASSERT_EQ(st, 0u);
    }
    void TearDown() override {
        ksauthn::sso_reset();
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // This server is www.test.corp: its vouch-for tokens open with the key "test.corp".
    uint32_t consume(void* handle, uint32_t kind, const std::string& token, const char* from,
                     std::string* user) {
        kqauthn_sso_data_t d{kind, 0, token.c_str(), from};
        kqauthn_info_t info{};
        info.data = &d;
        info.domain = "www.test.corp";
        info.config = handle;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t st = kqauthn_authenticate3("sso-consume", &info, &creds, nullptr, nullptr,
                                            nullptr);
        *user = principal(creds);
        azn_creds_delete(&creds);
        return st;
    }
    // A vouch-for token text made as the master does, with a chosen age, e-community name and
    // vouched code.
    static std::string vft(const char* key, const char* name, int64_t age, int32_t code = 0,
                           uint32_t flags = CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT,
                           const std::string& master = "mas.test.corp") {
        cdsso_vft_t* t = nullptr;
        if (code != 0) {
            cdsso_vft_create_with_status(code, master.c_str(), name, &t);
        } else {
            cdsso_vft_create("alice", master.c_str(), name, nullptr, &t);
        }
        t->created -= age;
        std::string out = encoded(CDSSO_TOKEN_VFT, key, flags, t);
        cdsso_vft_free(&t);
        return out;
    }
    static std::string authtok(const char* key) {
        cdsso_authtok_t* t = nullptr;
        cdsso_authtok_create("alice", "mas.test.corp", nullptr, &t);
        std::string out = encoded(CDSSO_TOKEN_AUTHTOK, key, CDSSO_PROTECT_ENCRYPT, t);
        cdsso_authtok_free(&t);
        return out;
    }
    std::string dir;
    std::string file;
    void* member = nullptr;
    void* peer = nullptr;
};

TEST_F(SsoMech, VouchForTokenLogsInOnceOnly) {
    const std::string token = vft("test.corp", "corp-ec", 0);
    std::string user;
    EXPECT_EQ(consume(member, 2, token, "mas.test.corp", &user), 0u);
    EXPECT_EQ(user, "alice");
    // The same token again, also with its padding dropped or without its name: refused.
    std::string unpadded = token;
    while (!unpadded.empty() && unpadded.back() == '=') {
        unpadded.pop_back();
    }
    for (const std::string& again : {token, unpadded, token.substr(6)}) {
        EXPECT_EQ(consume(member, 2, again, "mas.test.corp", &user), KQAUTHN_E_FAILED) << again;
        EXPECT_EQ(user, "") << again;
    }
}

// Tokens passed without their argument name, as the daemon takes them out of the query: two
// tokens whose base64 text ends in padding are two tokens, not one replayed.
TEST_F(SsoMech, PaddedTokensWithoutTheirNameAreEachTheirOwn) {
    std::vector<std::string> padded;
    for (std::string master = "m.test.corp"; padded.size() < 2 && master.size() < 40; master.insert(0, "m")) {
        std::string t = vft("test.corp", "corp-ec", 0, 0, CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT, master);
        t = t.substr(t.find('=') + 1);
        if (t.back() == '=') {
            padded.push_back(t);
        }
    }
    ASSERT_EQ(padded.size(), 2u);
    std::string user;
    for (const std::string& t : padded) {
        EXPECT_EQ(consume(member, 2, t, "mas.test.corp", &user), 0u) << t;
        EXPECT_EQ(user, "alice");
    }
    EXPECT_EQ(consume(member, 2, padded[0], "mas.test.corp", &user), KQAUTHN_E_FAILED);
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
        {"other protection than configured", vft("test.corp", "corp-ec", 0, 0, CDSSO_PROTECT_ENCRYPT),
         KQAUTHN_E_FAILED},
        // The master's codes for what it vouches: 3 a failed login, 2 a locked account.
        {"a vouched failed login", vft("test.corp", "corp-ec", 0, 3), KQAUTHN_E_FAILED},
        {"a vouched locked account", vft("test.corp", "corp-ec", 0, 2), KQAUTHN_E_LOCKOUT},
        {"another vouched failure", vft("test.corp", "corp-ec", 0, 1), KQAUTHN_E_GENERAL},
        {"not a token", "KS-VF=bm90IGEgdG9rZW4=", KQAUTHN_E_FAILED},
    };
    for (const Case& c : cases) {
        std::string user;
        EXPECT_EQ(consume(member, 2, c.token, "mas.test.corp", &user), c.want) << c.what;
        EXPECT_EQ(user, c.want == 0 ? "alice" : "") << c.what;
    }
}

TEST_F(SsoMech, CrossDomainTokensOpenWithThePeersKey) {
    // A pair key known to this server under A's domain name.
    add_key("test.corp", std::string(24, 'k'));
    const std::string token = authtok("test.corp");
    struct Case {
        const char* from;
        uint32_t want;
    } const cases[] = {
        {"other.corp", KQAUTHN_E_FAILED},       // another peer's key
        {"unknown.example", KQAUTHN_E_FAILED},  // a peer without a key
        {"https://mas.test.corp/x", 0},         // a Referer header, the key of its domain
        {"mas.test.corp", KQAUTHN_E_FAILED},    // consumed already
    };
    for (const Case& c : cases) {
        std::string user;
        EXPECT_EQ(consume(peer, 3, token, c.from, &user), c.want) << c.from;
    }
    // A handle of the other kind reads neither.
    std::string user;
    EXPECT_EQ(consume(member, 3, authtok("test.corp"), "mas.test.corp", &user), KQAUTHN_E_BAD_ARGUMENT);
    EXPECT_EQ(consume(peer, 2, vft("test.corp", "corp-ec", 0), "mas.test.corp", &user),
              KQAUTHN_E_BAD_ARGUMENT);
}

TEST_F(SsoMech, HandlesItNeverHandedOutAndUnprotectedOnes) {
    uint32_t st = 0;
    void* unprotected = configure(file, 1, "bare", &st);
    ASSERT_EQ(st, 0u);
    int not_a_handle = 0;
    std::string user;
    for (void* handle : {unprotected, static_cast<void*>(&not_a_handle), static_cast<void*>(nullptr)}) {
        EXPECT_EQ(consume(handle, 2, vft("test.corp", "bare", 0), "mas.test.corp", &user),
                  KQAUTHN_E_BAD_ARGUMENT);
    }
    // A bad lifetime, a type of no token kind.
    std::ofstream(file, std::ios::app) << "\n[bad]\nvf-token-lifetime = x3\n";
    EXPECT_EQ(configure(file, 1, "bad", &st), nullptr);
    EXPECT_EQ(st, KQAUTHN_E_GENERAL);
    EXPECT_EQ(configure(file, 7, nullptr, &st), nullptr);
    EXPECT_EQ(st, KQAUTHN_E_BAD_ARGUMENT);
}

}  // namespace
