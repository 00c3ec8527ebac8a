// "kerberosv5" against a test realm (two acceptors on two keytabs in one process, neither
// through KRB5_KTNAME) and the "su-*" mechanisms against a registry file.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/creds_test_util.h"
#include "platform/ksira/registry.h"
#include "tests/fixtures/krb5_kdc_fixture.h"
#include "tests/fixtures/process_util.h"

namespace {

// The length 9 counts the literal's bytes without its closing zero. Both the client's credential
// and its context use this one mechanism, so the tokens made below are Kerberos ones.
gss_OID_desc kKrb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

// The registry is written once for the suite and shared by its tests. The path is static because
// SetUpTestSuite() runs before any test object exists.
class KerberosSuTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the final name over the X's, so the template has to be a writable
        // array, not a pointer to a literal.
        char tmpl[] = "/tmp/ksauthnv2_krb_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string hash = ksreg::hash_password("secret", 1000);
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the variable points to it and the registry is reset. The groups and the locked and
        // enabled flags are what the switch-user table below turns on.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\npassword = " << hash << "\ngroup = su-admins\n"
            << "[user:alice@KS.TEST]\npassword = " << hash << "\n"
            << "[user:bob]\npassword = " << hash << "\ngroup = staff\n"
            << "[user:carol]\npassword = " << hash << "\ngroup = su-excluded\n"
            << "[user:dave]\npassword = " << hash << "\ngroup = SecurityGroup\n"
            << "[user:erin]\npassword = " << hash << "\ngroup = su-admins\n"
            << "[user:held]\npassword = " << hash << "\nlocked = yes\n"
            << "[user:gone]\npassword = " << hash << "\nenabled = no\n"
            << "[group:staff]\n[group:su-admins]\n[group:su-excluded]\n[group:SecurityGroup]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() { kstest::remove_dir(dir); }
    static std::string dir;
};
std::string KerberosSuTest::dir;

bool run(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = kstest::spawn(args, log);
    int st = 0;
    // The pid is tested first because waitpid(-1) would wait for any child of the process. A child
    // killed by a signal fails WIFEXITED and counts as a failure, like one that exits with 1.
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A Kerberos token of alice for the host-based service target; empty (and why) on failure.
std::string client_token(const kstest::Krb5Kdc& kdc, const char* target, std::string* why) {
    OM_uint32 minor = 0;
    std::string user = std::string(kstest::Krb5Kdc::kUser) + "@" + kstest::Krb5Kdc::kRealm;
    gss_buffer_desc nb{user.size(), user.data()};
    gss_name_t name = GSS_C_NO_NAME;
    gss_import_name(&minor, &nb, GSS_C_NT_USER_NAME, &name);
    gss_OID_set_desc mechs{1, &kKrb5};
    std::string password = kdc.user_password();
    gss_buffer_desc pw{password.size(), password.data()};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    // The initiator's credential comes straight from the password, so the test needs no earlier
    // kinit.
    OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs,
                                                     GSS_C_INITIATE, &cred, nullptr, nullptr);
    // The name is released before the status is looked at, so the early return does not leak it.
    gss_release_name(&minor, &name);
    if (GSS_ERROR(major)) {
        *why = "acquire_cred_with_password failed";
        return "";
    }
    gss_buffer_desc tb{std::strlen(target), const_cast<char*>(target)};
    gss_name_t tname = GSS_C_NO_NAME;
    gss_import_name(&minor, &tb, GSS_C_NT_HOSTBASED_SERVICE, &tname);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    // Asking for mutual authentication makes the acceptor send an answer, which is why a
    // successful accept() must give a non-empty output. It also means this first call ends with
    // "continue needed", not "complete", so the result is tested with GSS_ERROR.
    major = gss_init_sec_context(&minor, cred, &ctx, tname, &kKrb5, GSS_C_MUTUAL_FLAG, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out,
                                 nullptr, nullptr);
    std::string token = GSS_ERROR(major) ? "" : std::string(static_cast<char*>(out.value),
                                                            out.length);
    if (token.empty()) {
        *why = "init_sec_context failed for " + std::string(target);
    }
    // The token was copied out of the buffer above, and the acceptor needs only those bytes, so
    // the client's context can go although its exchange is not finished.
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &tname);
    gss_release_cred(&minor, &cred);
    return token;
}

// Owns the handle bytes of one acquired acceptor and frees them with the function the layer
// supplied; an object never filled frees nothing. Pass it by reference or pointer, since a copy
// would free the same bytes twice. Freeing the bytes does not release the GSSAPI credentials,
// which stay in the mechanism's slot until a reset.
struct Acceptor {
    unsigned char* bytes = nullptr;
    uint32_t length = 0;
    void (*release)(void*) = nullptr;
    ~Acceptor() {
        if (release != nullptr) {
            release(bytes);
        }
    }
};

// Mode 1 through the public entry point. The token field carries the keytab's path as a C string
// here. A principal of " " or null selects the configured service, and a null keytab the
// configured keytab.
uint32_t acquire(const char* principal, const char* keytab, Acceptor* a) {
    kqauthn_kerberos_data_t k{};
    k.principal = principal;
    k.token = keytab;
    k.mode = 1;
    kqauthn_info_t info{};
    info.data = &k;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // Starting from 1 keeps a status that was never written from passing as success.
    uint32_t st = 1;
    kqauthn_authenticate3("kerberosv5", &info, &creds, nullptr, &st, nullptr);
    // Acquiring an acceptor logs nobody in, so no credentials may appear.
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    // The mechanism fills these fields only on success; after its refusal they are still zero from
    // k{} and the destructor does nothing.
    a->bytes = k.credential;
    a->length = k.credential_length;
    a->release = k.release_credential;
    return st;
}

// Accepts the token with a copy of the acceptor's bytes, as the daemon does per request.
uint32_t accept(const Acceptor& a, const std::string& token, uint32_t multiDomain,
                azn_creds_h_t* creds, std::string* user, uint32_t* outLength) {
    kqauthn_kerberos_data_t k{};
    // A handle is only a magic and a slot index, so a byte copy names the same acceptor. The extra
    // byte keeps the allocation non-zero for an empty handle.
    auto* copy = static_cast<unsigned char*>(std::malloc(a.length + 1));
    std::memcpy(copy, a.bytes, a.length);
    k.principal = " ";
    k.credential = copy;
    k.credential_length = a.length;
    // A token is binary and may contain zeros, so its length travels with it.
    k.token = token.data();
    k.token_length = static_cast<uint32_t>(token.size());
    k.multi_domain = multiDomain;
    kqauthn_info_t info{};
    info.data = &k;
    char* name = nullptr;
    uint32_t st = 1;
    kqauthn_authenticate3("kerberosv5", &info, creds, &name, &st, nullptr);
    *user = name != nullptr ? name : "";
    std::free(name);
    *outLength = k.output_length;
    // Expected on refusals too: the mechanism sets std::free before it checks the handle, and only
    // an NTLM exchange that needs another leg puts a different releaser here.
    EXPECT_EQ(k.release_output, std::free);
    if (k.release_output != nullptr) {
        k.release_output(k.output);
    }
    // Freed by hand; calling k.release_credential as well would free the copy twice.
    std::free(copy);
    return st;
}

TEST_F(KerberosSuTest, TwoAcceptorsOnTwoKeytabsTakeOnlyTheirOwnTickets) {
    kstest::Krb5Kdc kdc;
    std::string why;
    if (!kdc.start(&why)) {
        GTEST_SKIP() << why;
    }
    // A second service with its key in a keytab of its own.
    const std::string other = kdc.dir() + "/other.keytab";
    const std::string realm = kstest::Krb5Kdc::kRealm;
    ASSERT_TRUE(run({"/usr/sbin/kadmin.local", "-r", realm, "-q",
                     "addprinc -randkey HTTP/other.localhost@" + realm},
                    kdc.dir() + "/other.log"));
    // ktadd gives the principal a new random key as it exports it, so this has to come before any
    // ticket for the service is requested. A ticket issued under the earlier key would not match
    // this keytab.
    ASSERT_TRUE(run({"/usr/sbin/kadmin.local", "-r", realm, "-q",
                     "ktadd -k " + other + " HTTP/other.localhost@" + realm},
                    kdc.dir() + "/other.log"));
    // The environment's keytab names neither: the layer must not look at it.
    setenv("KRB5_KTNAME", ("FILE:" + kdc.dir() + "/missing.keytab").c_str(), 1);
    // The second acceptor comes from the layer's settings (principal " ").
    const std::string conf = kdc.dir() + "/authn.conf";
    std::ofstream(conf) << "[spnego]\nspnego-krb-service-name = HTTP/other.localhost@" << realm
                        << "\nspnego-krb-keytab-file = " << other
                        << "\n[authentication-mechanisms]\nsu-password = built-in\n";
    uint32_t st = 1;
    // Has to precede the acquisition with principal " ", which takes its service and keytab from
    // these settings.
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);

    Acceptor first;
    Acceptor second;
    // Without a "/" the name is imported as a host-based service, while the configured
    // HTTP/other.localhost@... is imported as a principal. The two handles thus cover both forms.
    ASSERT_EQ(acquire("HTTP@localhost", kdc.keytab().c_str(), &first), 0u);
    ASSERT_EQ(acquire(" ", nullptr, &second), 0u);
    ASSERT_EQ(first.release, std::free);
    ASSERT_GT(first.length, 0u);
    // A principal the keytab lacks gives no acceptor.
    Acceptor none;
    // The name itself imports well; it is the credential lookup that finds no key, hence "not
    // configured" and not "bad argument".
    EXPECT_EQ(acquire("HTTP/nowhere@KS.TEST", kdc.keytab().c_str(), &none),
              KQAUTHN_E_NOT_CONFIGURED);

    // In the table below these two tokens only mark which service a case is aimed at. The loop
    // never sends them, so toFirst is still unspent for the replay check after it.
    const std::string toFirst = client_token(kdc, "HTTP@localhost", &why);
    ASSERT_FALSE(toFirst.empty()) << why;
    const std::string toSecond = client_token(kdc, "HTTP@other.localhost", &why);
    ASSERT_FALSE(toSecond.empty()) << why;

    struct Case {
        const Acceptor* acceptor;
        const std::string* token;
        uint32_t multiDomain;
        uint32_t status;
        const char* user;
    } cases[] = {
        {&first, &toFirst, 0, 0, "alice"},
        {&second, &toSecond, 0, 0, "alice"},
        {&second, &toFirst, 0, KQAUTHN_E_FAILED, ""},
        {&first, &toSecond, 0, KQAUTHN_E_FAILED, ""},
        // A domain-qualified name keeps the realm (a user of its own in the registry).
        {&first, &toFirst, 1, 0, "alice@KS.TEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.status));
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        std::string user;
        uint32_t outLength = 0;
        // A fresh ticket for each try: the acceptor's replay cache refuses a repeated one.
        std::string token = client_token(
            kdc, c.token == &toFirst ? "HTTP@localhost" : "HTTP@other.localhost", &why);
        ASSERT_FALSE(token.empty()) << why;
        EXPECT_EQ(accept(*c.acceptor, token, c.multiDomain, &creds, &user, &outLength), c.status);
        EXPECT_EQ(user, c.user);
        if (c.status == 0) {
            // An assertion, not an expectation, so that the attributes are not read from an
            // invalid handle.
            ASSERT_NE(creds, AZN_C_INVALID_HANDLE);
            EXPECT_EQ(azntest::attr(creds, azn_cred_principal_name), c.user);
            EXPECT_EQ(azntest::attr(creds, azn_cred_auth_method), "kerberosv5");
            EXPECT_GT(outLength, 0u);  // the acceptor's answer for mutual authentication
            azn_creds_delete(&creds);
        } else {
            EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
            // A refused acceptance clears its output, so no answer token goes with the failure.
            EXPECT_EQ(outLength, 0u);
        }
    }

    // A replayed ticket, a token that is no ticket, and a handle that names no acceptor.
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    std::string user;
    uint32_t outLength = 0;
    // The first use must succeed, or the refusal of the same bytes on the next call would not
    // prove that the replay cache caused it.
    EXPECT_EQ(accept(first, toFirst, 0, &creds, &user, &outLength), 0u);
    azn_creds_delete(&creds);
    EXPECT_EQ(accept(first, toFirst, 0, &creds, &user, &outLength), KQAUTHN_E_FAILED);
    // The explicit length keeps the final zero byte, which a plain C string would lose. At 5 bytes
    // the token is too short to be taken for NTLMSSP, so it goes to the Kerberos credential and
    // fails there.
    EXPECT_EQ(accept(first, std::string("\x60\x03\x06\x01\x00", 5), 0, &creds, &user,
                     &outLength),
              KQAUTHN_E_FAILED);
    Acceptor forged;
    // The length of 16 is right and index 0 would name a real slot, so only the magic check can
    // refuse this handle. It does so before GSSAPI sees the token, so the spent ticket does not
    // matter.
    forged.bytes = static_cast<unsigned char*>(std::calloc(1, 16));
    forged.length = 16;
    forged.release = std::free;
    EXPECT_EQ(accept(forged, toFirst, 0, &creds, &user, &outLength), KQAUTHN_E_BAD_ARGUMENT);
    unsetenv("KRB5_KTNAME");
    kqauthn_shutdown();
}

// Acceptances at once on one handle each take a credential of their own; every credential of
// the principal shares its replay cache, so a ticket is taken once whichever sees it, through
// the same handle or another handle of the same principal.
TEST_F(KerberosSuTest, ConcurrentAcceptancesTakeEachTicketOnce) {
    kstest::Krb5Kdc kdc;
    std::string why;
    if (!kdc.start(&why)) {
        GTEST_SKIP() << why;
    }
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
    Acceptor one;
    Acceptor two;
    ASSERT_EQ(acquire("HTTP@localhost", kdc.keytab().c_str(), &one), 0u);
    // The same principal and keytab still make a second slot with its own pool; the two handles
    // have only the replay cache in common.
    ASSERT_EQ(acquire("HTTP@localhost", kdc.keytab().c_str(), &two), 0u);
    constexpr size_t kThreads = 6;
    constexpr size_t kEach = 4;
    std::vector<std::string> tokens;
    // All 24 tickets (6 threads of 4) are fetched before any thread starts, so the threads do
    // nothing but accept and their calls overlap.
    for (size_t i = 0; i < kThreads * kEach; ++i) {
        tokens.push_back(client_token(kdc, "HTTP@localhost", &why));
        ASSERT_FALSE(tokens.back().empty()) << why;
    }
    // First uses, all at once through one handle, then every ticket again: the replays go
    // through both handles, the first use of one more ticket through the second.
    struct Round {
        // The handle for odd-numbered tickets; even ones go through `one`. In the second round
        // ticket 3 goes to `two` after `one` has taken it, so its refusal shows that the cache
        // reaches across pools.
        const Acceptor* odd;
        uint32_t status;
        const char* user;
    } rounds[] = {{&one, 0, "alice"}, {&two, KQAUTHN_E_FAILED, ""}};
    for (const Round& r : rounds) {
        // Both vectors have their full size before the threads start, and each thread writes only
        // its own elements, so no lock is needed.
        std::vector<uint32_t> got(tokens.size(), 1);
        std::vector<std::string> users(tokens.size());
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Thread t owns four consecutive tickets: thread 1 takes 4 to 7, thread 5 takes 20
                // to 23.
                for (size_t i = t * kEach; i < (t + 1) * kEach; ++i) {
                    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
                    uint32_t outLength = 0;
                    got[i] = accept(i % 2 == 0 ? one : *r.odd, tokens[i], 0, &creds, &users[i],
                                    &outLength);
                    if (creds != AZN_C_INVALID_HANDLE)
                        azn_creds_delete(&creds);
                }
            });
        // Joining here finishes every first use before the replay round begins, and makes the
        // results readable without a lock.
        for (auto& th : threads)
            th.join();
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(got[i], r.status) << "ticket " << i;
            EXPECT_EQ(users[i], r.user) << "ticket " << i;
        }
    }
    // The opposite direction: first use through `two`, replay through `one`.
    const std::string fresh = client_token(kdc, "HTTP@localhost", &why);
    ASSERT_FALSE(fresh.empty()) << why;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    std::string user;
    uint32_t outLength = 0;
    EXPECT_EQ(accept(two, fresh, 0, &creds, &user, &outLength), 0u);
    azn_creds_delete(&creds);
    EXPECT_EQ(accept(one, fresh, 0, &creds, &user, &outLength), KQAUTHN_E_FAILED);
    // After a reset no handle names an acceptor any more.
    kqauthn_shutdown();
    // A new ticket, so the refusal cannot come from the replay cache. The slot is still in the
    // table but marked released, which gives "bad argument" where a replay gives "failed".
    const std::string late = client_token(kdc, "HTTP@localhost", &why);
    EXPECT_EQ(accept(one, late, 0, &creds, &user, &outLength), KQAUTHN_E_BAD_ARGUMENT);
}

TEST_F(KerberosSuTest, SwitchUserNeedsAnAdministratorAndAnUnprotectedTarget) {
    // Some rows fix which reason wins. bob asking for the locked account gets the general failure,
    // not "locked", so someone who is no administrator learns nothing of the target's state.
    struct Case {
        const char* admin;
        const char* target;
        uint32_t status;
    } cases[] = {
        {"alice", "bob", 0},
        {"alice", "BOB", 0},
        {"alice", "carol", KQAUTHN_E_SU_PROTECTED},  // su-excluded
        {"alice", "dave", KQAUTHN_E_SU_PROTECTED},   // SecurityGroup
        {"alice", "erin", KQAUTHN_E_SU_PROTECTED},   // su-admins
        {"alice", "nobody", KQAUTHN_E_FAILED},
        {"alice", "held", KQAUTHN_E_ACCOUNT_LOCKED},
        {"alice", "gone", KQAUTHN_E_ACCOUNT_DISABLED},
        {"bob", "held", KQAUTHN_E_FAILED},  // not an administrator
        {"bob", "alice", KQAUTHN_E_FAILED},
        {"alice", "", KQAUTHN_E_BAD_ARGUMENT},
        {nullptr, "bob", KQAUTHN_E_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.admin != nullptr ? c.admin : "(null)") + " -> " + c.target);
        // Both mechanisms must decide each row alike; only the recorded authentication method
        // differs.
        for (const char* mech : {"su-password", "su-kerberosv5"}) {
            kqauthn_su_data_t su{c.target, mech, c.admin, nullptr};
            kqauthn_info_t info{};
            info.data = &su;
            azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
            char* user = nullptr;
            uint32_t st = 1;
            kqauthn_authenticate3(mech, &info, &creds, &user, &st, nullptr);
            EXPECT_EQ(st, c.status);
            if (c.status == 0) {
                // The literal holds because each successful row targets bob. "BOB" also has to
                // come back as bob, the registry's spelling. A successful row for another user
                // would need its own expected name.
                EXPECT_STREQ(user, "bob");
                EXPECT_EQ(azntest::attr(creds, azn_cred_principal_name), "bob");
                EXPECT_EQ(azntest::attr(creds, azn_cred_auth_method), mech);
                azn_creds_delete(&creds);
            } else {
                EXPECT_EQ(user, nullptr);
                EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
            }
            std::free(user);
        }
    }
}

}  // namespace
