// Status maps, credential attribute utilities and authentication utilities against the
// security runtime of platform/ (a small registry file, real credentials).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/creds_test_util.h"
#include "platform/ksira/registry.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/azn_creds_util.h"

namespace {

using azntest::attr;

// ---- status maps ------------------------------------------------------------------------

TEST(AuthnStatusMap, TablesAndUnmappedCodes) {
    struct Case {
        unsigned long major, minor;
        bool passThru;
        uint32_t result;
        uint32_t logged;  // 0: nothing logged
    } cases[] = {
        {0, 0, false, 0, 0},
        {0x132120C8, 0x1005B54A, false, 0x35F02187, 0},  // the minor decides
        {0, 0x1005B54A, false, 0x35F02187, 0},
        {0x132120CC, 0, false, 0x35F02187, 0},
        {0, 0x132120CC, false, 0x35F02016, 0x35F02017},  // listed only for the major
        {0x132120D1, 0, false, 0x35F02002, 0},
        {0x132120DC, 0, false, 0x35F02385, 0},
        {0x13212132, 0, false, 0x35F021BE, 0},
        {0, 0x1005B30A, false, 0x35F02188, 0},
        {0x35F02183, 0, false, 0x35F02183, 0},
        {0, 0x35F021BE, false, 0x35F021BE, 0},
        {0, 0x12345678, true, 0x12345678, 0},
        {0, 0x12345678, false, 0x35F02016, 0x35F02017},
        {0x13212064, 0, false, 0x35F02016, 0x35F02017},
    };
    for (const auto& c : cases) {
        GTWMsgCapture log;
        GTWAuthnStatusMap map;
        EXPECT_EQ(map.initialize(c.passThru), 0);
        EXPECT_EQ(static_cast<uint32_t>(map.mapStatus(c.major, c.minor)), c.result)
            << std::hex << c.major << " " << c.minor;
        EXPECT_EQ(log.messages().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            const GTWCapturedMsg* m = log.find(c.logged);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->subcomponent, 0u);
            EXPECT_EQ(m->attributes, 0x20u);
            char code[32];
            std::snprintf(code, sizeof code, "%#lx", c.minor != 0 ? c.minor : c.major);
            EXPECT_NE(m->text.find(code), std::string::npos) << m->text;
        }
    }
}

TEST(AuthnStatusMap, AznStatusBits) {
    struct Case {
        uint32_t major, minor;
        uint32_t result;
        uint32_t loggedWithoutText;
    } cases[] = {
        {0, 0, 0, 0},           {1, 0x13279201, 0x13279201, 0},  {1, 0, 0x35F02013, 0x35F02014},
        {36, 0, 0x35F02010, 0}, {21, 0, 0x35F02013, 0x35F02014},
    };
    for (const auto& c : cases) {
        azn_status_t st = azn_util_errcode(c.major, c.minor);
        {
            GTWMsgCapture log;
            unsigned int major = 99, minor = 99;
            char* text = nullptr;
            EXPECT_EQ(static_cast<uint32_t>(gtw_map_azn_status_bits(st, &major, &minor, &text)),
                      c.result);
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(minor, c.minor);
            EXPECT_TRUE(log.messages().empty());
            azn_release_string(&text);
        }
        GTWMsgCapture log;
        EXPECT_EQ(static_cast<uint32_t>(gtw_map_azn_status(st)), c.result);
        if (c.loggedWithoutText) {
            EXPECT_EQ(log.count(0x35F02014) + log.count(0x35F02015), 1u);
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST(AuthnStatusMap, TokenAndCrossDomainErrors) {
    struct Case {
        int (*fn)(int);
        int in;
        uint32_t result;
        uint32_t logged;
        uint32_t sub;
    } cases[] = {
        {gtw_map_zorb_status, 0, 0, 0, 0},
        {gtw_map_zorb_status, 1, 0x35F0219E, 0, 0},
        {gtw_map_zorb_status, 5, 0x35F021A2, 0, 0},
        {gtw_map_zorb_status, 10, 0x35F0200C, 0, 0},
        {gtw_map_zorb_status, 12, 0x35F021A8, 0, 0},
        {gtw_map_zorb_status, 13, 0x35F021A2, 0x35F021A9, 6},
        {gtw_map_zorb_status, -1, 0x35F021A2, 0x35F021A9, 6},
        {gtw_map_cdsso_error, 0, 0, 0, 0},
        {gtw_map_cdsso_error, 1, 0x35F022C8, 0, 0},
        {gtw_map_cdsso_error, 6, 0x35F022C3, 0, 0},
        {gtw_map_cdsso_error, 7, 0x35F022C2, 0, 0},
        {gtw_map_cdsso_error, 12, 0x35F022CE, 0, 0},
        {gtw_map_cdsso_error, 13, 0x35F022EF, 0, 0},
        {gtw_map_cdsso_error, 2, 0x35F022C0, 0x35F022C1, 11},
        {gtw_map_cdsso_error, 10, 0x35F022C0, 0x35F022C1, 11},
    };
    for (const auto& c : cases) {
        GTWMsgCapture log;
        EXPECT_EQ(static_cast<uint32_t>(c.fn(c.in)), c.result) << c.in;
        if (c.logged) {
            const GTWCapturedMsg* m = log.find(c.logged);
            ASSERT_NE(m, nullptr) << c.in;
            EXPECT_EQ(m->subcomponent, c.sub);
            char value[32];
            std::snprintf(value, sizeof value, c.logged == 0x35F021A9 ? ": %d" : ": %#x", c.in);
            EXPECT_NE(m->text.find(value), std::string::npos) << m->text;
        } else {
            EXPECT_TRUE(log.messages().empty()) << c.in;
        }
    }
}

// ---- credentials ------------------------------------------------------------------------

class CredsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_security_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string hash = ksreg::hash_password("secret", 1000);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\npassword = " << hash << "\ngroup = staff\n"
            << "[user:bob]\npassword = " << hash << "\n"
            << "[group:staff]\ndn = cn=staff,o=example\nuuid = "
               "0a0b0c0d-2222-4333-8444-555555555555\n"
            << "[group:other]\ndn = cn=other,o=example\nuuid = "
               "0a0b0c0d-2222-4333-8444-666666666666\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static azn_creds_h_t login(const char* user) {
        kqauthn_password_data_t pw{user, "secret"};
        kqauthn_info_t info{};
        info.data = &pw;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t major = 1, minor = 1;
        kqauthn_authenticate2("password", &info, &creds, &major, &minor);
        EXPECT_EQ(major, 0u);
        return creds;
    }
    static std::string dir;
};
std::string CredsTest::dir;

TEST_F(CredsTest, PrincipalsAndGroups) {
    azn_creds_h_t alice = login("alice");
    azn_creds_h_t bob = login("bob");
    azn_creds_h_t alice2 = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_copy(alice, &alice2), 0u);
    azn_creds_set_attr_value_string(alice2, 0, azn_cred_principal_name, "ALICE");
    azn_creds_h_t none = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&none), 0u);

    EXPECT_EQ(gtw_azn_creds_id_equal(alice, alice2), 1);
    EXPECT_EQ(gtw_azn_creds_id_equal(alice, bob), 0);
    EXPECT_EQ(gtw_azn_creds_id_equal(alice, none), 0);
    EXPECT_EQ(gtw_azn_creds_id_equal(none, none), 0);
    EXPECT_EQ(gtw_azn_creds_id_equal(alice, AZN_C_INVALID_HANDLE), 0);

    EXPECT_EQ(gtw_is_group_member("staff", alice), 1);
    EXPECT_EQ(gtw_is_group_member("staff", bob), 0);
    EXPECT_EQ(gtw_is_group_member("other", alice), 0);
    EXPECT_EQ(gtw_is_group_member("nosuchgroup", alice), 0);

    // The UUID of the group, in upper case, is still a match.
    std::string uuid = attr(alice, azn_cred_group_uuids);
    ASSERT_NE(uuid, "<none>");
    for (auto& ch : uuid) {
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(gtw_is_uuid_group_member(uuid.c_str(), alice), 1);
    EXPECT_EQ(gtw_is_uuid_group_member(uuid.c_str(), bob), 0);
    EXPECT_EQ(gtw_is_uuid_group_member("00000000-0000-0000-0000-000000000000", alice), 0);

    for (auto* c : {&alice, &bob, &alice2, &none}) {
        azn_creds_delete(c);
    }
}

TEST_F(CredsTest, AddressAttributes) {
    const char* kAttrs[] = {azn_cred_network_address_str, azn_cred_ip_family,
                            azn_cred_network_address_bin, azn_cred_ip_address};
    struct Case {
        const char* address;
        bool ipv6, compat;
        uint32_t result;
        const char* expect[4];  // null: not set
        bool logged;
    } cases[] = {
        {"::FFFF:10.1.2.3",
         true,
         true,
         0,
         {"10.1.2.3", "AF_INET", "0x0A010203", "0x0302010A"},
         false},
        {"10.1.2.3", false, true, 0, {nullptr, nullptr, nullptr, "0x0302010A"}, false},
        {"10.1.2.3", true, false, 0, {"10.1.2.3", "AF_INET", "0x0A010203", nullptr}, false},
        {"10.1.2.3", false, false, 0, {nullptr, nullptr, nullptr, nullptr}, false},
        {"fe80::1", true, true, 0, {"fe80::1", "AF_INET6", nullptr, nullptr}, false},
        {"fe80::1", false, true, 0, {nullptr, nullptr, nullptr, nullptr}, false},
        {"", true, true, 0, {nullptr, nullptr, nullptr, nullptr}, false},
        {"10.1.2.300", true, true, 0x35F02002, {"10.1.2.300", "AF_INET", nullptr, nullptr}, true},
    };
    for (const auto& c : cases) {
        GTWMsgCapture log;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_create(&creds), 0u);
        EXPECT_EQ(static_cast<uint32_t>(gtw_azn_clean_cred_ipaddr_attrs(GTWStringRef(c.address),
                                                                        creds, c.ipv6, c.compat)),
                  c.result)
            << c.address;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(attr(creds, kAttrs[i]), c.expect[i] ? c.expect[i] : "<none>")
                << c.address << " " << kAttrs[i];
        }
        const GTWCapturedMsg* m = log.find(0x35F0242C);
        EXPECT_EQ(m != nullptr, c.logged) << c.address;
        if (m != nullptr) {
            EXPECT_EQ(m->subcomponent, 3u);
            EXPECT_NE(m->text.find("10.1.2.300 (unknown)"), std::string::npos) << m->text;
        }
        azn_creds_delete(&creds);
    }

    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&creds), 0u);
    EXPECT_EQ(gtw_azn_update_cred_attrs(creds, "privacy", "curl/8", "10.0.0.1", true, true), 0);
    EXPECT_EQ(attr(creds, azn_cred_qop_info), "privacy");
    EXPECT_EQ(attr(creds, azn_cred_browser_info), "curl/8");
    EXPECT_EQ(attr(creds, azn_cred_ip_address), "0x0100000A");
    EXPECT_EQ(gtw_azn_update_cred_attrs(creds, "none", "other", "1.2.3.999", true, true),
              0x35F02002);
    EXPECT_EQ(attr(creds, azn_cred_qop_info), "privacy");
    azn_creds_delete(&creds);
}

TEST(CredsIdentity, SetIdAttrsFillsOnlyEmptyFields) {
    azn_authdefault2_t record{};
    uint32_t buffer = 0xFFFFFFFF;
    GTWStringRef address("10.1.2.3");
    GTWStringRef family("AF_INET");
    gtw_azn_set_id_attrs(record, &buffer, address, family, 2, true, true);
    EXPECT_EQ(record.ipaddr, 0x0A010203u);
    EXPECT_EQ(record.network_address_bin, &buffer);
    EXPECT_STREQ(record.ip_family, "AF_INET");
    EXPECT_STREQ(record.network_address, "10.1.2.3");

    azn_authdefault2_t kept{};
    kept.ipaddr = 7;
    kept.ip_family = "AF_INET6";
    gtw_azn_set_id_attrs(kept, &buffer, address, family, 2, false, true);
    EXPECT_EQ(kept.ipaddr, 7u);
    EXPECT_EQ(kept.network_address, nullptr);
    EXPECT_STREQ(kept.ip_family, "AF_INET6");
}

TEST(CredsDump, Lines) {
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_attrlist_create(&list), 0u);
    ASSERT_EQ(azn_attrlist_add_entry(list, "a", "b"), 0u);
    GTWString out;
    gtw_azn_attrs_dump(list, GTWStringRef("  "), out);
    EXPECT_EQ(std::string(out.getData(), out.getLen()), "  a = b\n");

    ASSERT_EQ(azn_attrlist_add_entry(list, "a", "c"), 0u);
    ASSERT_EQ(azn_attrlist_add_entry_ulong(list, "n", 42), 0u);
    char data[4] = {};
    azn_buffer_desc buf{sizeof data, data};
    ASSERT_EQ(azn_attrlist_add_entry_buffer(list, "buf", &buf), 0u);
    GTWString all;
    all.append("x:");
    gtw_azn_attrs_dump(list, GTWStringRef("- "), all);
    std::string text(all.getData(), all.getLen());
    EXPECT_EQ(text.rfind("x:- a = b\n- a = c\n- n = 42\n- buf = buffer 0x", 0), 0u) << text;
    EXPECT_NE(text.find(" [length: 4]\n"), std::string::npos) << text;
    azn_attrlist_delete(&list);

    GTWString null;
    gtw_azn_attrs_dump(AZN_C_INVALID_HANDLE, GTWStringRef("p "), null);
    EXPECT_EQ(std::string(null.getData(), null.getLen()), "p <null>");
}

// ---- authentication utilities -----------------------------------------------------------

TEST(AuthnUtil, TypeNames) {
    struct Case {
        uint32_t type;
        const char* name;
    } names[] = {
        {0x4241, "basicAuthRFC2617"}, {0x5753, "oksxWebServerAuthentication"},
        {0x4B5120, "oksxKQUser"},     {0x535550, "passwordOther"},
        {0x53504E, "ntlm"},           {0x554E, "unauth"},
    };
    for (const auto& c : names) {
        EXPECT_STREQ(gtw_authn_map_authn_type(static_cast<GTWAuthnType>(c.type), false), c.name);
    }
    EXPECT_EQ(gtw_authn_map_authn_type(static_cast<GTWAuthnType>(0x1234), false), nullptr);
    EXPECT_STREQ(gtw_authn_map_authn_type(static_cast<GTWAuthnType>(0x1234), true),
                 "identityAssertion");
    EXPECT_EQ(GTW_AUTHN_BA, ('B' << 8 | 'A'));
    EXPECT_EQ(GTW_AUTHN_KQ, ('K' << 16 | 'Q' << 8 | ' '));

    struct Back {
        const char* name;
        uint32_t type;
    } back[] = {
        {"passwordOther", 0x464D},
        {"ntlm", 0x53504E},
        {"oksxKQUser", 0x4B5155},
        {"oksxCDSSO", 0x4344},
        {"unauth", 0x554E},
        {"Unauth", 0},
        {"", 0},
        {"certificatex", 0},
    };
    for (const auto& c : back) {
        EXPECT_EQ(static_cast<uint32_t>(gtw_authn_map_authn_type(GTWStringRef(c.name))), c.type)
            << c.name;
    }
    // A reference that is not terminated compares by its length.
    EXPECT_EQ(gtw_authn_map_authn_type(GTWStringRef("ntlmxyz", 4)), GTW_AUTHN_SPN);
}

TEST(AuthnUtil, AddressFields) {
    struct Case {
        const char* address;
        bool ipv6, compat;
        uint32_t result;
        uint32_t ipv4;
        int family;
        const char* text;
        bool bin;
    } cases[] = {
        {"::ffff:10.1.2.3", false, true, 0, 0x0A010203, 0, nullptr, false},
        {"10.1.2.3", true, true, 0, 0x0A010203, 2, "10.1.2.3", true},
        {"fe80::1", true, false, 0, 0, 23, "fe80::1", false},
        {"fe80::1", false, true, 0, 0, 0, nullptr, false},
        {"10.1.2.3", false, false, 0x35F02002, 0, 0, nullptr, false},
        {"", true, true, 0x35F02002, 0, 0, nullptr, false},
        {"10.1.2", true, true, 0x35F02002, 0, 0, nullptr, false},
    };
    for (const auto& c : cases) {
        kqauthn_authn_info info{};
        uint32_t buffer = 0;
        EXPECT_EQ(static_cast<uint32_t>(gtw_authn_add_ipaddr_fields(GTWStringRef(c.address), &info,
                                                                    &buffer, c.ipv6, c.compat)),
                  c.result)
            << c.address;
        EXPECT_EQ(info.ipv4, c.ipv4) << c.address;
        EXPECT_EQ(info.family, c.family) << c.address;
        if (c.text != nullptr) {
            EXPECT_STREQ(info.address, c.text);
        } else {
            EXPECT_EQ(info.address, nullptr) << c.address;
        }
        EXPECT_EQ(info.address_bin == &buffer, c.bin) << c.address;
    }
    uint32_t buffer = 0;
    EXPECT_EQ(gtw_authn_add_ipaddr_fields(GTWStringRef("10.1.2.3"), nullptr, &buffer, true, true),
              0x35F02002);
    kqauthn_authn_info info{};
    EXPECT_EQ(gtw_authn_add_ipaddr_fields(GTWStringRef("10.1.2.3"), &info, nullptr, true, true),
              0x35F02002);
}

TEST(AuthnUtil, UnauthenticatedCredential) {
    GTWAuthnStatusMap map;
    map.initialize(false);
    azn_creds_h_t creds = 12345;
    ASSERT_EQ(
        gtw_authn_create_unauth_cred(&creds, "none", "curl/8", "::ffff:10.1.2.3", true, true, &map),
        0);
    ASSERT_NE(creds, AZN_C_INVALID_HANDLE);
    EXPECT_EQ(attr(creds, "AUTHENTICATION_LEVEL"), "0");
    EXPECT_EQ(attr(creds, azn_cred_principal_name), "unauthenticated");
    EXPECT_EQ(attr(creds, azn_cred_mech_id), KQ_UNAUTH);
    EXPECT_EQ(attr(creds, azn_cred_network_address_str), "10.1.2.3");
    EXPECT_EQ(attr(creds, azn_cred_browser_info), "curl/8");
    azn_creds_delete(&creds);

    // An empty address fails before the library is asked: no credential, nothing logged.
    GTWMsgCapture log;
    creds = 12345;
    EXPECT_EQ(gtw_authn_create_unauth_cred(&creds, "none", "curl/8", "", true, true, &map),
              0x35F02002);
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
