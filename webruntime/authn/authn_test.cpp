// Credential refresh rules, SPNEGO decoding of hand-built tokens and the mechanism utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webruntime/authn/authmech.h"
#include "webruntime/authn/credential_refresh.h"
#include "webruntime/authn/spnego.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

// The first matching rule decides, so "group*" must be added before "*", which would otherwise
// catch every name and make the group rule unreachable.
TEST(CredentialRefresh, RulesInOrderIgnoringCase) {
    kswcr_config c = kswcr_config_new(KSWCR_PRESERVE);
    uint32_t st = 1;
    kswcr_config_add_rule_string(c, "group*", "PRESERVE", &st);
    EXPECT_EQ(st, 0u);
    kswcr_config_add_rule_string(c, "*", "refresh", &st);
    EXPECT_EQ(st, 0u);
    // "keep" is neither of the two accepted words, so no rule for "x" is stored. That is why "x"
    // falls through to "*" in the table below and comes out as refresh.
    kswcr_config_add_rule_string(c, "x", "keep", &st);
    EXPECT_EQ(st, 0x38CF07F5u);
    kswcr_config_check_rules(c, &st);
    EXPECT_EQ(st, 0u);
    kswcr_engine e = kswcr_engine_new();
    kswcr_engine_init(e, c);
    // Deleting the configuration before the engine is used shows that the engine holds its own
    // copies of the rules. The delete also nulls the handle.
    kswcr_config_delete(&c);
    EXPECT_EQ(c, nullptr);
    struct {
        const char* name;
        uint32_t disposition;
    } cases[] = {{"GroupList", KSWCR_PRESERVE}, {"groups", KSWCR_PRESERVE},
                 {"AUTHENTICATION_LEVEL", KSWCR_REFRESH}, {"x", KSWCR_REFRESH}};
    // "GroupList" is lower-cased to "grouplist" and matches "group*". "AUTHENTICATION_LEVEL"
    // matches nothing before "*", so it is refreshed.
    for (const auto& k : cases) {
        EXPECT_EQ(kswcr_engine_evaluate_attr(e, k.name), k.disposition) << k.name;
    }
    kswcr_engine_delete(&e);

    // Without a matching rule the engine refreshes, whatever the configuration's default.
    kswcr_config p = kswcr_config_new(KSWCR_PRESERVE);
    // The pattern is lower-cased when it is added and the name when it is evaluated, so
    // "Tagvalue_*" and "TAGVALUE_mail" meet as "tagvalue_*" and "tagvalue_mail".
    kswcr_config_add_rule(p, "Tagvalue_*", KSWCR_PRESERVE);
    kswcr_engine e2 = kswcr_engine_new();
    kswcr_engine_init(e2, p);
    // The same unmatched name gives two answers, because kswcr_engine_init copies the rules but
    // not the default disposition.
    EXPECT_EQ(kswcr_config_evaluate_attr(p, "other"), KSWCR_PRESERVE);
    EXPECT_EQ(kswcr_engine_evaluate_attr(e2, "other"), KSWCR_REFRESH);
    EXPECT_EQ(kswcr_engine_evaluate_attr(e2, "TAGVALUE_mail"), KSWCR_PRESERVE);
    kswcr_config_delete(&p);
    kswcr_engine_delete(&e2);
}

TEST(CredentialRefresh, RefusesAnUninitialisedEngineOrAFilledOut) {
    // A new engine counts as uninitialised until kswcr_engine_init has run on it, so the first
    // refresh is refused although both credential handles are in order.
    kswcr_engine e = kswcr_engine_new();
    azn_creds_h_t old = AZN_C_INVALID_HANDLE;
    azn_creds_create(&old);
    azn_creds_h_t out = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    testing::internal::CaptureStderr();
    kswcr_engine_refresh_cred(e, old, &out, &st);
    EXPECT_EQ(st, 0x38CF07F6u);
    kswcr_config c = kswcr_config_new(KSWCR_REFRESH);
    kswcr_engine_init(e, c);
    // Now the engine is ready and only the occupied output handle is wrong. It must come back
    // untouched, since overwriting it would lose the credential it names. As out is just a second
    // name for old, only old is deleted at the end.
    out = old;
    kswcr_engine_refresh_cred(e, old, &out, &st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0x38CF07F6u);
    EXPECT_EQ(out, old);
    kswcr_config_delete(&c);
    kswcr_engine_delete(&e);
    azn_creds_delete(&old);
}

// DER helpers for hand-built tokens.
using Bytes = std::vector<unsigned char>;
// Builds one tag, length and body element. Bodies under 128 bytes get a single length byte; longer
// ones get 0x82 and two bytes, high byte first, so 300 becomes 82 01 2C. Bodies must stay below
// 65536 bytes.
Bytes tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    if (body.size() < 128) {
        out.push_back(static_cast<unsigned char>(body.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(body.size() >> 8));
        out.push_back(static_cast<unsigned char>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Joins elements without adding a header, so the result serves as the body of an enclosing tlv.
// Bytes{0} as a part is one zero byte, not an empty vector.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Both identifiers already carry their tag 0x06 and their length byte, so they go into a body as
// they are and must not be wrapped in tlv again.
const Bytes kSpnegoOid{0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
const Bytes kKrbOid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
const Bytes kMech{'m', 'e', 'c', 'h'};

// Nests from the inside out: the fields go into a sequence (0x30), that into context tag 0xA0, and
// that follows the identifier inside the outer 0x60. Changing 0xA0 to 0xA1 makes the negTokenTarg
// case, which is expected to be refused.
Bytes init_token(const Bytes& fields) {
    return tlv(0x60, cat({kSpnegoOid, tlv(0xA0, tlv(0x30, fields))}));
}

// The length is passed explicitly because tokens may contain zero bytes, as the ntlm one does.
uint32_t decode(const Bytes& b, spnego_token** t) {
    return spnegoDecode(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()),
                        t, 0);
}

TEST(Spnego, HandBuiltTokens) {
    // Inside the sequence a field is known by its context tag: 0xA0 for the mechanism list, 0xA2
    // for the mechanism token. The first may be absent, as the second case shows.
    const Bytes mechTypes = tlv(0xA0, tlv(0x30, kKrbOid));
    const Bytes mechToken = tlv(0xA2, tlv(0x04, kMech));
    const Bytes ntlm{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    // In the refused cases the damage is small and local. "field past its end" has a correct outer
    // length of 5, but the octet string inside claims 4 bytes where only 3 follow. "indefinite"
    // uses length byte 0x80, a form that DER does not permit. "trailing byte" is a valid token
    // plus one byte, so the outer length must account for the whole input.
    struct {
        const char* what;
        Bytes token;
        uint32_t result;
        uint32_t type;
    } cases[] = {
        {"init", init_token(cat({mechTypes, mechToken})), 0, SPNEGO_NEG_TOKEN_INIT},
        {"init without mechTypes", init_token(mechToken), 0, SPNEGO_NEG_TOKEN_INIT},
        {"bare kerberos", tlv(0x60, cat({kKrbOid, Bytes{1, 0, 'x'}})), 0, SPNEGO_KERBEROS_V5},
        {"ntlmssp", ntlm, 0, SPNEGO_NTLMSSP},
        {"ntlmssp signature only", Bytes(ntlm.begin(), ntlm.begin() + 8), 1, 0},
        {"trailing byte", cat({init_token(mechToken), Bytes{0}}), 1, 0},
        {"two mechTokens", init_token(cat({mechToken, mechToken})), 1, 0},
        {"negTokenTarg", tlv(0x60, cat({kSpnegoOid, tlv(0xA1, tlv(0x30, mechToken))})), 1, 0},
        {"other oid", tlv(0x60, Bytes{0x06, 0x01, 0x2A}), 1, 0},
        {"indefinite", Bytes{0x60, 0x80, 0, 0}, 1, 0},
        {"field past its end", init_token(Bytes{0xA2, 0x05, 0x04, 0x04, 'm', 'e', 'c'}), 1, 0},
    };
    for (const auto& c : cases) {
        // An impossible pointer goes in, so the null expected after a failure must have been
        // written by the decoder. It must never be dereferenced or freed.
        spnego_token* t = reinterpret_cast<spnego_token*>(1);
        EXPECT_EQ(decode(c.token, &t), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(t, nullptr) << c.what;
            continue;
        }
        // The assertion leaves the test at once, which keeps the reads of t below from touching a
        // null pointer.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, c.type) << c.what;
        // The type tells which member of the body may be read. Only a NegTokenInit is taken apart;
        // for the Kerberos and NTLM types the raw member must equal the complete input, header
        // bytes included.
        if (t->type == SPNEGO_NEG_TOKEN_INIT) {
            ASSERT_NE(t->body.init.mechToken, nullptr);
            EXPECT_EQ(Bytes(t->body.init.mechToken->data,
                            t->body.init.mechToken->data + t->body.init.mechToken->length),
                      kMech);
        } else {
            EXPECT_EQ(Bytes(t->body.raw.data, t->body.raw.data + t->body.raw.length), c.token);
        }
        // Freeing also nulls the caller's pointer, and a null argument is accepted, as the call
        // after the loop checks.
        spnegoFree(&t);
        EXPECT_EQ(t, nullptr);
    }
    spnegoFree(nullptr);
}

TEST(Spnego, MechTokenFromBase64) {
    // "YBMGBisGAQUFAqAJMAeiBQQDYWJj": NegTokenInit holding the mechToken "abc".
    const char* b64 = "YBMGBisGAQUFAqAJMAeiBQQDYWJj";
    unsigned char* mt = nullptr;
    uint32_t len = 0;
    spnego_token* t = nullptr;
    ASSERT_EQ(spnegoGetMechToken(b64, static_cast<uint32_t>(strlen(b64)), &mt, &len, &t), 0u);
    // The bytes are compared before the token is freed, and mt is not released on its own. The
    // length is needed because mt is not claimed to be null-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mt), len), "abc");
    spnegoFree(&t);
    // Leaving out the length pointer is not an error, but then nothing is handed out. mt still
    // holds the earlier pointer on entry, so the null seen afterwards proves that it is reset.
    EXPECT_EQ(spnegoGetMechToken(b64, static_cast<uint32_t>(strlen(b64)), &mt, nullptr, &t), 0u);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(mt, nullptr);
    const char* nomech = "YBIGBisGAQUFAqAIMAagBDACBgA=";  // mechTypes only
    // A well-formed token without a mechanism token is a failure here, and t must be null so that
    // the caller has nothing to free.
    EXPECT_EQ(spnegoGetMechToken(nomech, static_cast<uint32_t>(strlen(nomech)), &mt, &len, &t), 1u);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(spnegoDecode("", 0, &t, 1), 1u);
}

TEST(AuthMech, LevelArguments) {
    // Covers repeated and mixed options. With "-l 1 -l 3" the last level wins. A bad option after
    // a good level drops the level, while "-q 1 -l 4" still returns "4" but keeps the error
    // status, so a level that is not null does not by itself mean success.
    struct {
        std::vector<const char*> args;
        const char* level;
        uint32_t status;
    } cases[] = {
        {{}, nullptr, 0},
        {{"-l", "2"}, "2", 0},
        {{"-l", "1", "-l", "3"}, "3", 0},
        {{"-l", "x2"}, nullptr, 0x1321206E},
        {{"-x", "2"}, nullptr, 0x1321206E},
        {{"-l", "2", "-q", "1"}, nullptr, 0x1321206E},
        {{"-q", "1", "-l", "4"}, "4", 0x1321206E},
        {{"-l"}, nullptr, 0x1321206E},
    };
    for (const auto& c : cases) {
        // Starts at 7, a value no case expects, so the function has to set the status even for an
        // empty argument list.
        uint32_t st = 7;
        testing::internal::CaptureStderr();
        char* level = authmech_parse_level(static_cast<int>(c.args.size()), c.args.data(), &st);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, c.status) << c.args.size();
        if (c.level == nullptr) {
            EXPECT_EQ(level, nullptr);
        } else {
            ASSERT_NE(level, nullptr);
            EXPECT_STREQ(level, c.level);
        }
    }
}

TEST(AuthMech, StatusesAndRecords) {
    struct {
        uint32_t in;
        uint32_t out;
    } cases[] = {{0, 0}, {49, 0x132120C8}, {81, 0x13212077}, {90, 0x1321206F},
                 {232, 0x13212132}, {1, 0x13212064}};
    for (const auto& c : cases) {
        EXPECT_EQ(authmech_convert_ira_status(c.in), c.out) << c.in;
    }
    // Zeroed memory gives the record a count of 0 and a null attribute array, the state from which
    // the first add has to grow it.
    auto* rec = static_cast<kqauthn_ident_info_t*>(calloc(1, sizeof(kqauthn_ident_info_t)));
    rec->identity = strdup("alice");
    uint32_t st = 1;
    add_extended_attribute(rec, "tagvalue_a", "1", &st);
    // A null value adds nothing and is not an error, so "tagvalue_c" lands at index 1 and the
    // count is 2 after three calls.
    add_extended_attribute(rec, "tagvalue_b", nullptr, &st);
    add_extended_attribute(rec, "tagvalue_c", "3", &st);
    EXPECT_EQ(st, 0u);
    // Asserted rather than expected, because the next line indexes the array.
    ASSERT_EQ(rec->count, 2);
    EXPECT_STREQ(rec->attrs[1].name, "tagvalue_c");
    authmech_ident_cleanup(nullptr, rec, 0);
    // A null record must be tolerated too.
    authmech_ident_cleanup(nullptr, nullptr, 0);
    struct {
        uint32_t token;
        uint32_t status;
    } tokens[] = {{1, 0x38CF07BD}, {5, 0x38CF07B8}, {8, 0x38CF07B7}, {12, 0x38CF07C5},
                  {13, 0x38CF07BD}};
    // Different token statuses may share one result, as 1 and 13 do. The description has to reach
    // the log, as it tells the reader which kind of token failed.
    for (const auto& t : tokens) {
        testing::internal::CaptureStderr();
        translate_token_error(t.token, "Test Token", &st);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, t.status);
        EXPECT_NE(log.find("Test Token"), std::string::npos) << log;
    }
}

TEST(AuthMech, DomainSearchFindsTheFirstKeyedSuffix) {
    unsigned char* k1 = static_cast<unsigned char*>(calloc(24, 1));
    unsigned char* k2 = static_cast<unsigned char*>(calloc(24, 1));
    cdsso_keytab_add_buffer("example.com", k1, 24);
    cdsso_keytab_add_buffer("com", k2, 24);
    struct {
        const char* host;
        const char* found;
    } cases[] = {{"www.sales.example.com", "example.com"}, {"www.example.com", "example.com"},
                 {"host.com", "com"}, {"host.example.org", nullptr}, {"localhost", nullptr}};
    for (const auto& c : cases) {
        // A non-null start value makes sure that the null for hosts without a match is really
        // written.
        const char* found = "unset";
        domain_search(c.host, &found);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr) << c.host;
        } else {
            ASSERT_NE(found, nullptr) << c.host;
            EXPECT_STREQ(found, c.found);
            // The result points into the host text itself, past its first character. It must not
            // be freed and is valid only as long as the host text is.
            EXPECT_TRUE(found > c.host && found < c.host + strlen(c.host));
        }
    }
    // The keytab calls take no handle, so the entries are shared by the process and would
    // otherwise be visible to later tests.
    cdsso_keytab_remove("example.com");
    cdsso_keytab_remove("com");
}

}  // namespace

#include <unistd.h>

#include <fstream>

#include "platform/ksira/registry.h"
#include "webruntime/ropq/ropq.h"

namespace {

// Collects an attribute's values in order. An absent attribute gives an empty vector, and a value
// that cannot be read as a string leaves a placeholder, so the number of values still shows.
std::vector<std::string> values(azn_creds_h_t c, const char* name) {
    azn_attrlist_h_t l = AZN_C_INVALID_HANDLE;
    azn_creds_get_attrlist_for_subject(c, 0, &l);
    uint32_t n = 0;
    std::vector<std::string> out;
    if (azn_attrlist_name_get_num(l, name, &n) == 0) {
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(l, name, i, &v) == 0) {
                out.emplace_back(v);
                azn_release_string(&v);
            } else {
                out.emplace_back("<other type>");
            }
        }
    }
    azn_attrlist_delete(&l);
    return out;
}

// The registry file is made once for the suite, while each test gets a fresh engine.
class CredentialRefreshWithRegistry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/refresh_testXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/registry.conf") << "[user:alice]\ngroup = staff\n[group:staff]\n";
        // The path is set before the reset, so that a registry opened afterwards finds the new
        // file.
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        ksreg::reset_registry();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    void SetUp() override {
        kswcr_config c = kswcr_config_new(KSWCR_REFRESH);
        kswcr_config_add_rule(c, "group*", KSWCR_PRESERVE);
        kswcr_config_add_rule(c, "tagvalue_*", KSWCR_PRESERVE);
        // The catch-all has to come last, because evaluation stops at the first match.
        kswcr_config_add_rule(c, "*", KSWCR_REFRESH);
        engine_ = kswcr_engine_new();
        kswcr_engine_init(engine_, c);
        kswcr_config_delete(&c);
    }
    void TearDown() override { kswcr_engine_delete(&engine_); }
    static std::string dir_;
    kswcr_engine engine_ = nullptr;
};
std::string CredentialRefreshWithRegistry::dir_;

TEST_F(CredentialRefreshWithRegistry, PreservedAttributesCarryOverAndOthersAreRebuilt) {
    azn_creds_h_t old = AZN_C_INVALID_HANDLE;
    azn_creds_create(&old);
    azn_attrlist_h_t l = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&l);
    // The refresh reads this name to rebuild the identity, which is how the new credential comes
    // to hold alice's group from the registry.
    azn_attrlist_add_entry(l, azn_cred_principal_name, "alice");
    azn_attrlist_add_entry(l, "GroupList", "old1");
    azn_attrlist_add_entry(l, "GroupList", "old2");
    azn_attrlist_add_entry(l, "mail", "stale@example.com");
    // The next two values test the type handling: a number is copied as a number, while a code-set
    // string is a type the copy does not support.
    azn_attrlist_add_entry_ulong(l, "tagvalue_n", 7);
    azn_attrlist_add_entry_using_code_sets(l, 1, "tagvalue_cs", 1, 1, "coded");
    azn_creds_h_t filled = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_modify(old, 0, l, &filled), 0u);
    azn_attrlist_delete(&l);
    azn_creds_delete(&old);

    azn_creds_h_t fresh = AZN_C_INVALID_HANDLE;
    uint32_t st = 1;
    testing::internal::CaptureStderr();
    kswcr_engine_refresh_cred(engine_, filled, &fresh, &st);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, 0u) << log;
    // "GroupList" matches "group*", so both old values survive in order. "mail" falls to "*", and
    // as the rebuilt credential has none, the stale address disappears.
    EXPECT_EQ(values(fresh, "GroupList"), (std::vector<std::string>{"old1", "old2"}));
    EXPECT_TRUE(values(fresh, "mail").empty());
    EXPECT_EQ(values(fresh, azn_cred_groups), (std::vector<std::string>{"staff"}));
    // The placeholder shows that the value was not turned into a string on the way.
    EXPECT_EQ(values(fresh, "tagvalue_n"), (std::vector<std::string>{"<other type>"}));
    // A value of a kind that refresh does not copy is dropped with a warning.
    EXPECT_NE(log.find("NTXWA2039W"), std::string::npos) << log;
    azn_creds_delete(&fresh);
    azn_creds_delete(&filled);
}

TEST_F(CredentialRefreshWithRegistry, FailoverAttributesReplaceTheCredentials) {
    azn_creds_h_t c = AZN_C_INVALID_HANDLE;
    azn_creds_create(&c);
    azn_creds_set_attr_value_string(c, 0, "tagvalue_roles", "none");
    azn_creds_set_attr_value_string(c, 0, "mail", "kept@example.com");
    cdsso_attrlist_t* list = ropq_create_usr_attr_list();
    // Both names get the same three cookie values, so any difference in the result comes from the
    // rules alone. "tagvalue_roles" is preserved and its "none" is replaced; "mail" is refreshed,
    // which here means that the cookie is ignored and the credential's own value stays.
    for (const char* name : {"tagvalue_roles", "mail"}) {
        cdsso_usr_attr_t* a = ropq_create_usr_attr(name);
        for (const char* v : {"r1", "r2", "r3"}) {
            ropq_add_value_to_attr(v, a);
        }
        ropq_add_attr_to_list(a, list);
    }
    azn_creds_h_t out = AZN_C_INVALID_HANDLE;
    uint32_t st = 1;
    kswcr_engine_refresh_failover_cred(engine_, c, list, &out, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(values(out, "tagvalue_roles"), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(values(out, "mail"), (std::vector<std::string>{"kept@example.com"}));
    ropq_destroy_usr_attr_list(list);
    azn_creds_delete(&out);
    // The input credential is not consumed by the call, so it needs its own delete.
    azn_creds_delete(&c);
}

// A registry file that cannot be used refuses the time-of-day check, as an unreachable
// directory does, rather than let everyone in.
TEST(AuthMech, TimeOfDayCheckFailsClosedWhenTheRegistryFileCannotBeUsed) {
    char tmpl[] = "/tmp/authmech_tod_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The window of "night" starts and ends at the same minute and is expected to admit nobody, so
    // the result does not depend on the hour at which the test runs.
    std::ofstream(dir + "/ok.conf") << "[user:alice]\n[user:night]\ntod-access = any 0000-0000 utc\n";
    // One line that cannot be parsed spoils the whole file: alice is refused although her section
    // stands before it. missing.conf is deliberately never written.
    std::ofstream(dir + "/bad.conf") << "[user:alice]\nno equals sign\n";
    const struct {
        const char* file;
        const char* user;
        uint32_t status;
    } cases[] = {
        {"ok.conf", "alice", 0}, {"ok.conf", "night", 0x132120CEu},
        {"bad.conf", "alice", 0x132120CEu}, {"missing.conf", "alice", 0x132120CEu},
    };
    for (const auto& c : cases) {
        // Each case needs both steps, the new path and then the reset, or it could be answered
        // from the registry of the case before.
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/" + c.file).c_str(), 1);
        ksreg::reset_registry();
        testing::internal::CaptureStderr();
        EXPECT_EQ(authmech_check_tod_access(c.user), c.status) << c.file << " " << c.user;
        testing::internal::GetCapturedStderr();
    }
    // Removes the override and resets once more, so that later tests do not look for a file in the
    // deleted directory.
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    ksreg::reset_registry();
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
