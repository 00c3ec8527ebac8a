// The "token-card" and "http-request" mechanisms, and the passcode functions under them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "webruntime/ksauthnv2/otp.h"
#include "platform/ksauthzn/creds_test_util.h"
#include "platform/ksira/registry.h"

namespace {

using azntest::attr;
using ksauthn::hotp;
using ksauthn::OtpHash;
using ksauthn::otp_text;

const std::string kSeed20 = "12345678901234567890";

TEST(Otp, HotpMatchesTheRfc4226Vectors) {
    const uint32_t want[] = {755224, 287082, 359152, 969429, 338314,
                             254676, 287922, 162583, 399871, 520489};
    for (uint64_t c = 0; c < 10; ++c) {
        EXPECT_EQ(hotp(kSeed20, c, 6), want[c]) << c;
    }
    EXPECT_EQ(otp_text(hotp(kSeed20, 0, 6), 6), "755224");
    EXPECT_EQ(otp_text(42, 6), "000042");
}

TEST(Otp, TotpMatchesTheRfc6238Vectors) {
    const std::string seed32 = "12345678901234567890123456789012";
    const std::string seed64 =
        "1234567890123456789012345678901234567890123456789012345678901234";
    struct Case {
        int64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    } cases[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const Case& c : cases) {
        uint64_t step = ksauthn::totp_step(c.time, 30);
        EXPECT_EQ(otp_text(hotp(kSeed20, step, 8, OtpHash::sha1), 8), c.sha1) << c.time;
        EXPECT_EQ(otp_text(hotp(seed32, step, 8, OtpHash::sha256), 8), c.sha256) << c.time;
        EXPECT_EQ(otp_text(hotp(seed64, step, 8, OtpHash::sha512), 8), c.sha512) << c.time;
    }
    EXPECT_EQ(ksauthn::totp_step(1111111109, 30), 0x23523ECu);
}

class MechTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ksauthnv2_mech_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, 'b') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        std::string sealed;
        ASSERT_TRUE(ksreg::encrypt_secret(kSeed20, &sealed));
        std::string hotp_sealed;
        ASSERT_TRUE(ksreg::encrypt_secret("another seed for hank", &hotp_sealed));
        std::string totp = "token-card = totp sha1 6 30 " + sealed + "\n";
        std::ofstream reg(dir + "/registry.conf");
        for (const char* u : {"alice", "carol", "lou", "again", "tess"}) {
            reg << "[user:" << u << "]\n" << totp;
        }
        reg << "[user:hank]\ntoken-card = hotp sha1 6 0 " << hotp_sealed << "\n"
            << "[user:gone]\nenabled = no\n" << totp
            << "[user:held]\nlocked = yes\n" << totp
            << "[user:bob]\n"
            << "[user:nets]\n[user:six]\n[user:dave]\n[user:erin]\n"
            << "[user:off]\nenabled = no\n";
        reg.close();
        hank_seed = "another seed for hank";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();

        std::ofstream(dir + "/http-request.table")
            << "# first matching row wins\n"
            << "address alice 127.0.0.2\n"
            << "address nets  10.1.0.0/16\n"
            << "address six   2001:db8::/32\n"
            << "address off   192.0.2.99\n"
            << "address ghost 192.0.2.98\n"
            << "header  dave  X-Client-Id  abc*  def\n"
            << "uri     erin  /reports/*\n";
        conf = dir + "/authn.conf";
        std::ofstream(conf) << "[token-card]\nstate-file = " << dir << "/token.state\n"
                            << "max-failures = 5\nlockout-seconds = 600\n"
                            << "[http-request]\ntable-file = " << dir << "/http-request.table\n";
        init();
    }
    static void init() {
        uint32_t st = 1;
        ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    }
    static std::string code(int64_t steps_from_now) {
        uint64_t step = ksauthn::totp_step(time(nullptr), 30);
        return otp_text(hotp(kSeed20, step + steps_from_now, 6), 6);
    }
    // A token-card login; the credential, when one is made, is checked and deleted.
    static uint32_t token(const char* user, const std::string& passcode,
                          const char* next_user = nullptr) {
        kqauthn_token_data_t data{user, next_user, passcode.c_str()};
        kqauthn_info_t info{};
        info.data = &data;
        info.address = "10.9.8.7";
        info.family = 2;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        char* name = nullptr;
        uint32_t st = 1;
        uint32_t rc = kqauthn_authenticate3("token-card", &info, &creds, &name, &st, nullptr);
        EXPECT_EQ(rc, st);
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, rc == 0);
        if (rc == 0) {
            EXPECT_EQ(attr(creds, azn_cred_auth_method), "token-card");
            EXPECT_EQ(attr(creds, azn_cred_principal_name), name);
        }
        std::free(name);
        azn_creds_delete(&creds);
        return rc;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::string dir;
    static std::string conf;
    static std::string hank_seed;
};
std::string MechTest::dir;
std::string MechTest::conf;
std::string MechTest::hank_seed;

TEST_F(MechTest, TotpTakesTheCurrentPasscodeOnce) {
    std::string now = code(0);
    EXPECT_EQ(token("alice", now), 0u);
    EXPECT_EQ(token("alice", now), KQAUTHN_E_FAILED);        // reused
    EXPECT_EQ(token("alice", code(-50)), KQAUTHN_E_FAILED);  // outside every window
    EXPECT_EQ(token("alice", code(-1)), KQAUTHN_E_FAILED);   // older than the one taken
    EXPECT_EQ(token("alice", now.substr(1)), KQAUTHN_E_FAILED);
    // The use is kept in the state file: a new configuration (or process) still refuses it.
    init();
    EXPECT_EQ(token("alice", now), KQAUTHN_E_FAILED);
    EXPECT_EQ(token("alice", code(1)), 0u);  // the next step, within the window
    std::ifstream state(dir + "/token.state");
    std::stringstream text;
    text << state.rdbuf();
    EXPECT_NE(text.str().find(" alice\n"), std::string::npos);
    EXPECT_EQ(text.str().find("enc:"), std::string::npos);
}

TEST_F(MechTest, APasscodeBeyondTheWindowAsksForTheNextOne) {
    EXPECT_EQ(token("carol", code(5)), KQAUTHN_E_NEXT_TOKEN);  // the card runs ahead
    // The next-token page posts the next passcode; the user comes as the next-token name.
    EXPECT_EQ(token("", code(6), "carol"), 0u);
    // The card's drift is kept: its passcodes around that step are now in the window.
    EXPECT_EQ(token("carol", code(7)), 0u);
    EXPECT_EQ(token("carol", code(7)), KQAUTHN_E_FAILED);  // taken
    // A wrong next passcode does not log in, and the request for it is dropped: the
    // passcode that would have followed asks again.
    EXPECT_EQ(token("carol", code(12)), KQAUTHN_E_NEXT_TOKEN);
    EXPECT_EQ(token("carol", code(30)), KQAUTHN_E_FAILED);
    EXPECT_EQ(token("carol", code(13)), KQAUTHN_E_NEXT_TOKEN);
    EXPECT_EQ(token("carol", code(14)), 0u);
}

TEST_F(MechTest, HotpCountersMoveForwardOnly) {
    auto at = [&](uint64_t c) { return otp_text(hotp(hank_seed, c, 6), 6); };
    EXPECT_EQ(token("hank", at(0)), 0u);
    EXPECT_EQ(token("hank", at(0)), KQAUTHN_E_FAILED);
    EXPECT_EQ(token("hank", at(4)), 0u);  // presses in between are skipped
    EXPECT_EQ(token("hank", at(3)), KQAUTHN_E_FAILED);
    EXPECT_EQ(token("hank", at(60)), KQAUTHN_E_NEXT_TOKEN);
    EXPECT_EQ(token("hank", at(61)), 0u);
    EXPECT_EQ(token("hank", at(5)), KQAUTHN_E_FAILED);
    EXPECT_EQ(token("hank", at(62)), 0u);
}

TEST_F(MechTest, TokenLoginOutcomes) {
    struct Case {
        const char* user;
        std::string passcode;
        uint32_t status;
    } cases[] = {
        {"gone", code(0), KQAUTHN_E_ACCOUNT_DISABLED},
        {"held", code(0), KQAUTHN_E_LOCKOUT},
        {"bob", code(0), KQAUTHN_E_FAILED},      // no card
        {"nobody", code(0), KQAUTHN_E_FAILED},   // no user: the same answer
        {"again", "", KQAUTHN_E_EMPTY_PASSWORD},
        {"again", "12a456", KQAUTHN_E_FAILED},
        {"", code(0), KQAUTHN_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(token(c.user, c.passcode), c.status) << c.user << " " << c.passcode;
    }
    // Repeated wrong passcodes lock the card's user out, the right one included.
    std::string good = code(0);
    std::string bad = good == "000000" ? "111111" : "000000";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(token("lou", bad), KQAUTHN_E_FAILED) << i;
    }
    EXPECT_EQ(token("lou", bad), KQAUTHN_E_LOCKOUT);
    EXPECT_EQ(token("lou", good), KQAUTHN_E_LOCKOUT);
}

// A name without a card (no such user, or a user without one) is checked against a stand-in
// card as a card user is, so that the failure takes as long: the same passcodes are computed.
TEST_F(MechTest, ANameWithoutACardIsCheckedLikeACardUser) {
    // Well formed, and no passcode of the card within the resync window.
    std::string bad;
    for (char d = '0'; bad.empty(); ++d) {
        bad = std::string(6, d);
        for (int64_t i = -12; i <= 12; ++i) {
            if (code(i) == bad) {
                bad.clear();
            }
        }
    }
    auto computed = [&](const char* user, const std::string& passcode, uint32_t status) {
        uint64_t before = ksauthn::token_passcodes_computed();
        EXPECT_EQ(token(user, passcode), status) << user << " " << passcode;
        return ksauthn::token_passcodes_computed() - before;
    };
    const uint64_t cardUser = computed("tess", bad, KQAUTHN_E_FAILED);
    EXPECT_EQ(cardUser, 21u);  // the window and the resync window of a TOTP card
    for (const char* user : {"nobody", "bob"}) {
        EXPECT_EQ(computed(user, bad, KQAUTHN_E_FAILED), cardUser) << user;
        // The stand-in takes no passcode, also one of a real card.
        EXPECT_EQ(computed(user, code(0), KQAUTHN_E_FAILED), cardUser) << user;
        // A malformed passcode is refused before any is computed, for every name alike.
        EXPECT_EQ(computed(user, "12a456", KQAUTHN_E_FAILED), computed("tess", "12a456", KQAUTHN_E_FAILED))
            << user;
    }
    // The stand-in follows the kind of card in use: after an HOTP card's failure, its check
    // computes the HOTP windows too.
    std::string hankBad;
    for (char d = '0'; hankBad.empty(); ++d) {
        hankBad = std::string(6, d);
        for (uint64_t c = 0; c < 300; ++c) {
            if (otp_text(hotp(hank_seed, c, 6), 6) == hankBad) {
                hankBad.clear();
            }
        }
    }
    const uint64_t hotpUser = computed("hank", hankBad, KQAUTHN_E_FAILED);
    EXPECT_EQ(hotpUser, 101u);
    EXPECT_EQ(computed("nobody", hankBad, KQAUTHN_E_FAILED), hotpUser);
}

struct Request {
    const char* address = nullptr;   // text
    const char* uri = "/index.html";
    const char* header = nullptr;    // name
    const char* value = nullptr;
};

uint32_t http(const Request& r, std::string* user, uint32_t ipv4 = 0) {
    kqauthn_name_value_t pairs[2] = {{"Request-URI", r.uri}, {r.header, r.value}};
    kqauthn_http_request_data_t data{r.header != nullptr ? 2u : 1u, 0, pairs};
    kqauthn_info_t info{};
    info.data = &data;
    info.address = r.address;
    info.family = r.address != nullptr && std::string(r.address).find(':') != std::string::npos
                      ? 23
                      : 2;
    info.ipv4 = ipv4;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    char* name = nullptr;
    uint32_t st = 1;
    kqauthn_authenticate3("http-request", &info, &creds, &name, &st, nullptr);
    *user = name != nullptr ? name : "";
    if (creds != AZN_C_INVALID_HANDLE) {
        EXPECT_EQ(attr(creds, azn_cred_auth_method), "http-request");
        EXPECT_EQ(attr(creds, azn_cred_principal_name), *user);
    }
    std::free(name);
    azn_creds_delete(&creds);
    return st;
}

TEST_F(MechTest, HttpRequestTakesTheFirstMatchingRow) {
    struct Case {
        Request request;
        uint32_t status;
        const char* user;
    } cases[] = {
        {{"127.0.0.2"}, 0, "alice"},
        {{"127.0.0.2", "/reports/q1"}, 0, "alice"},  // the address row comes first
        {{"::ffff:127.0.0.2"}, 0, "alice"},
        {{"10.1.200.3"}, 0, "nets"},
        {{"10.2.0.1"}, KQAUTHN_E_ADDRESS_REFUSED, ""},
        {{"2001:db8:1::5"}, 0, "six"},
        {{"2001:db9::5"}, KQAUTHN_E_ADDRESS_REFUSED, ""},
        {{"192.0.2.1", "/x", "x-client-id", "abc123  def"}, 0, "dave"},
        {{"192.0.2.1", "/x", "X-Client-Id", "zzz"}, KQAUTHN_E_FAILED, ""},
        {{"192.0.2.1", "/x", "X-Other", "abc  def"}, KQAUTHN_E_FAILED, ""},
        {{"192.0.2.1", "/reports/2026/q1"}, 0, "erin"},
        {{"192.0.2.1", "/report"}, KQAUTHN_E_ADDRESS_REFUSED, ""},
        {{nullptr, "/other"}, KQAUTHN_E_ADDRESS_REFUSED, ""},
        {{"192.0.2.99"}, KQAUTHN_E_ACCOUNT_DISABLED, ""},
        {{"192.0.2.98"}, KQAUTHN_E_FAILED, ""},  // a row whose user is not registered
    };
    for (const Case& c : cases) {
        std::string user;
        EXPECT_EQ(http(c.request, &user), c.status)
            << (c.request.address != nullptr ? c.request.address : "-") << " " << c.request.uri;
        EXPECT_EQ(user, c.user);
    }
    // Only the IPv4 field (host byte order), as the displaced-only support level sends it.
    std::string user;
    EXPECT_EQ(http({nullptr}, &user, 0x7f000002), 0u);
    EXPECT_EQ(user, "alice");
}

TEST_F(MechTest, BadTablesAndSettingsAreRefused) {
    const char* bad[] = {
        "address alice 10.0.0.0/33\n",
        "address alice 10.0.0.300\n",
        "address alice 10.0.0.1/\n",
        "header dave X-Only-A-Name\n",
        "frob alice x\n",
    };
    for (const char* row : bad) {
        std::ofstream(dir + "/bad.table") << row;
        std::string c = dir + "/bad.conf";
        std::ofstream(c) << "[http-request]\ntable-file = " << dir << "/bad.table\n";
        uint32_t st = 0;
        EXPECT_EQ(kqauthn_init(c.c_str(), &st), KQAUTHN_E_BAD_ARGUMENT) << row;
    }
    // A table that is not there may be by a later start.
    std::string missing = dir + "/missing.conf";
    std::ofstream(missing) << "[http-request]\ntable-file = " << dir << "/no.table\n";
    uint32_t unread = 0;
    EXPECT_EQ(kqauthn_init(missing.c_str(), &unread), KQAUTHN_E_NOT_CONFIGURED);
    for (const char* entry : {"window = many", "state-file = relative/path", "colour = red"}) {
        std::string c = dir + "/bad.conf";
        std::ofstream(c) << "[token-card]\n" << entry << "\n";
        uint32_t st = 0;
        EXPECT_EQ(kqauthn_init(c.c_str(), &st), KQAUTHN_E_BAD_ARGUMENT) << entry;
    }
    // The configuration in use stays.
    std::string user;
    EXPECT_EQ(http({"127.0.0.2"}, &user), 0u);
}

TEST_F(MechTest, SslIsAnAddOnThatIsNotConfigured) {
    kqauthn_info_t info{};
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    EXPECT_EQ(kqauthn_authenticate("ssl", &info, &creds, &st), KQAUTHN_E_NOT_CONFIGURED);
    EXPECT_EQ(kqauthn_authenticate("no-such-mech", &info, &creds, &st), KQAUTHN_E_UNKNOWN_METHOD);
    kqpam_mech_t m = nullptr;
    EXPECT_EQ(kqpam_mech_select("ssl", &m, &st), KQAUTHN_E_NOT_CONFIGURED);
    EXPECT_EQ(kqpam_mech_select("token-card", &m, &st), 0u);
    EXPECT_EQ(kqpam_mech_select("http-request", &m, &st), 0u);
}

}  // namespace
