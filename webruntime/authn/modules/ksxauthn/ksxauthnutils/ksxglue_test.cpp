// The external-authentication glue on handles of the authentication layer: status maps,
// converter choice, the common entries, code-page conversion and the names and secrets a
// request cannot forge or leak.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/ksxglue_mech.h"
#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

// Owns one PAM handle for the length of a scope. It cannot be copied, because two owners would end
// the same handle twice. The record passed as info stays the test's own and has to outlive this
// object, so tests declare it first.
struct Handle {
    ks_pam_handle_t* h = nullptr;
    explicit Handle(const char* method, const void* info = nullptr, const char* method2 = nullptr) {
        ks_pam_start("test", nullptr, nullptr, &h);
        // A null method leaves the item unset, while "" sets an empty one. GlueSelect tries both
        // and expects 0x132120C9 for each.
        if (method != nullptr) {
            ks_pam_set_item(h, KS_PAM_KQ_METHOD, method);
        }
        if (method2 != nullptr) {
            ks_pam_set_item(h, KS_PAM_KQ_METHOD2, method2);
        }
        if (info != nullptr) {
            // The null cleanup argument means that ending the handle does not free the record,
            // which lives on the test's stack.
            ks_pam_set_data(h, KQ_AUTH_INFO, const_cast<void*>(info), nullptr);
        }
    }
    ~Handle() {
        // The list of conversion blocks is itself data of the handle, so it has to be released
        // while the handle still exists.
        ksxglue_conv_freeall(h);
        ks_pam_end(h, 0);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The list's entries by name (the first of each name); "<missing>" for none.
std::map<std::string, std::string> entries(const xnvlist* l) {
    std::map<std::string, std::string> m;
    // A null list gives an empty map, so a lookup then reports "<missing>" instead of crashing.
    for (int32_t i = 0; l != nullptr && i < l->count; ++i) {
        if (l->items[i].name != nullptr) {
            // emplace keeps the value already there, so a later duplicate is ignored. The text
            // ends at the entry's size or at the first zero byte, whichever comes first, and a
            // size of zero or less gives "" without reading the value. The bytes 30 00 7f
            // therefore come out as "0", so binary entries need a memcmp on the list itself.
            m.emplace(l->items[i].name,
                      std::string(static_cast<const char*>(l->items[i].value),
                                  l->items[i].size > 0 ? strnlen(static_cast<const char*>(l->items[i].value),
                                                                 static_cast<size_t>(l->items[i].size))
                                                       : 0));
        }
    }
    return m;
}

// Keeps an absent entry apart from one with an empty value: the Kerberos test expects "", the
// forged-name test "<missing>".
std::string get(const std::map<std::string, std::string>& m, const char* name) {
    auto it = m.find(name);
    return it != m.end() ? it->second : "<missing>";
}

// Several module statuses share one library status: 1 and 13 both give 0x132120C8. The values 38
// and 0xFFFF give the general 0x13212065, which for 38 holds only while the propagate flag is
// clear in this process.
TEST(GlueStatus, ModuleToLibrary) {
    struct Case {
        uint32_t module;
        uint32_t library;
    } cases[] = {{0, 0},           {1, 0x132120C8}, {13, 0x132120C8}, {2, 0x13212064}, {5, 0x1321206F},
                 {12, 0x13212079}, {14, 0x132120C9}, {25, 0x132120D4}, {26, 0x132120D6}, {28, 0x132120D8},
                 {29, 0x1321212C}, {36, 0x13212133}, {37, 0x132120DC}, {38, 0x13212065}, {0xFFFF, 0x13212065}};
    for (const Case& c : cases) {
        EXPECT_EQ(ksxglue_xauthn_to_kqauthn_st(c.module), c.library) << c.module;
    }
}

// Together with the table above, this covers the whole path of a status. Registry status 49
// becomes module status 13, which becomes library status 0x132120C8; module status 14 becomes
// 0x132120C9, which becomes PAM status 9. Registry values without a mapping of their own, such as
// 1 and 300, become 2.
TEST(GlueStatus, LibraryToPamAndRegistryToModule) {
    struct Case {
        uint32_t in;
        uint32_t out;
    };
    for (const Case& c : std::initializer_list<Case>{{0, 0}, {32, 32}, {33, 3}, {0x1321206F, 5},
                                                       {0x132120C9, 9}, {0x132120CC, 27}, {0x13212133, 32},
                                                       {0x13212076, 3}, {0x13212064, 3}}) {
        EXPECT_EQ(ksxglue_kqauthn_to_pam_st(c.in), static_cast<int>(c.out)) << std::hex << c.in;
    }
    for (const Case& c : std::initializer_list<Case>{{0, 0}, {4, 3}, {49, 13}, {81, 11}, {211, 14}, {88, 6},
                                                       {99, 5}, {224, 10}, {241, 15}, {222, 18}, {223, 17},
                                                       {225, 30}, {231, 32}, {250, 35}, {235, 29}, {251, 21},
                                                       {1, 2}, {300, 2}}) {
        EXPECT_EQ(ksxglue_ira_to_xauthn_st(c.in), c.out) << c.in;
    }
}

// Runs in its own process: the propagate flag is never cleared.
TEST(GlueStatusDeathTest, PropagateFlagPassesUnknownStatusesThrough) {
    // The option's name stands in the middle of a longer argument, so it has to be found as a
    // substring. With the flag set, 38 passes through unchanged, while 37 keeps its mapped status.
    // The result leaves the child as its exit code.
    auto child = [] {
        const char* argv[] = {"debug=1", "x-propagate_custom_cdas_errors-y"};
        checkPropagateCustomCdasErrors(2, argv);
        bool ok = ksxglue_xauthn_to_kqauthn_st(38) == 38 && ksxglue_xauthn_to_kqauthn_st(37) == 0x132120DC;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // The parent's flag is still clear, so 38 maps to the general status again and the other tests
    // do not depend on their order.
    EXPECT_EQ(ksxglue_xauthn_to_kqauthn_st(38), 0x13212065u);
}

TEST(GlueSelect, MethodChoosesTheConverter) {
    // One record that reads as the data of each method tried: a user, a text, no more.
    kqauthn_su_data_t any{"alice", "pw", nullptr, nullptr};
    kqauthn_info_t info{};
    info.data = &any;
    // A missing or empty method, also behind "cred-ext-attr", gives 0x132120C9; a method that is
    // present but has no converter gives 0x13212075. "SU-Admin" and "PASSWORD" show that letter
    // case does not matter.
    struct Case {
        const char* method;
        const char* method2;
        uint32_t status;
        const char* first;  // the first entry's name on success
    } cases[] = {
        {"cred-ext-attr", "password", 0, "xauthn_username"},
        {"cred-ext-attr", nullptr, 0x132120C9, nullptr},
        {nullptr, nullptr, 0x132120C9, nullptr},
        {"", nullptr, 0x132120C9, nullptr},
        {"SU-Admin", nullptr, 0, "xauthn_username"},
        {"failover-password", nullptr, 0, "xauthn_username"},
        {"basic", nullptr, 0x13212075, nullptr},
        {"PASSWORD", nullptr, 0, "xauthn_username"},
    };
    for (const Case& c : cases) {
        Handle h(c.method, &info, c.method2);
        xnvlist* l = nullptr;
        EXPECT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), c.status) << (c.method ? c.method : "none");
        if (c.status == 0) {
            ASSERT_NE(l, nullptr);
            EXPECT_STREQ(l->items[0].name, c.first);
        } else {
            // A failed call leaves the caller's list pointer null, so the destroy call below has
            // to accept a null list as well.
            EXPECT_EQ(l, nullptr);
        }
        ksxglue_destroy_auth_info(&l);
    }
}

TEST(GlueSelect, CredExtAttrAddsTheSecondMethodOnlyWhenItIsAnother) {
    kqauthn_password_data_t pw{"alice", "pw"};
    kqauthn_info_t info{};
    info.data = &pw;
    Handle h("password", &info, "password");
    xnvlist* l = nullptr;
    ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
    EXPECT_EQ(get(entries(l), "xauthn_method"), "password");
    ksxglue_destroy_auth_info(&l);
    Handle h2("cred-ext-attr", &info, "password");
    ASSERT_EQ(ksxglue_make_auth_info(h2.h, nullptr, &l), 0u);
    // The entry names the method that chose the converter, not the "cred-ext-attr" marker in front
    // of it.
    EXPECT_EQ(get(entries(l), "xauthn_method"), "password");
    ksxglue_destroy_auth_info(&l);
}

TEST(GlueCommon, ClientAddressQopBrowserCredentialConfig) {
    unsigned char mapped[16] = {};
    inet_pton(AF_INET6, "::ffff:10.0.0.1", mapped);
    unsigned char loop[16] = {};
    inet_pton(AF_INET6, "::1", loop);
    const uint32_t ten = 0x0A000001;  // 10.0.0.1 in the layer's host order
    struct Case {
        int32_t family;
        const char* text;
        const void* bin;
        uint32_t ipv4;
        const char* v4;
        const char* v6;
    } cases[] = {
        {2, "10.0.0.1", nullptr, ten, "10.0.0.1", "::"},
        {23, "::ffff:10.0.0.1", mapped, ten, "10.0.0.1", "::ffff:10.0.0.1"},
        {23, "::1", loop, 1, "0.0.0.0", "::1"},
        {23, "::ffff:10.0.0.1", mapped, 0, "0.0.0.0", "::ffff:10.0.0.1"},
        {0, nullptr, nullptr, ten, "10.0.0.1", "::"},
        {0, nullptr, nullptr, 0, "<missing>", "<missing>"},
    };
    for (const Case& c : cases) {
        kqauthn_info_t info{};
        info.family = c.family;
        info.address = c.text;
        info.address_bin = c.bin;
        info.ipv4 = c.ipv4;
        // Started with 2 here and with 0 further down; both lists end up with more entries than
        // that, so adding has to make room.
        xnvlist* l = xnvlist_malloc(2);
        ASSERT_EQ(ksxglue_add_common_data(l, &info), 0u);
        auto m = entries(l);
        EXPECT_EQ(get(m, "xauthn_ipaddr"), c.v4) << (c.text ? c.text : "none");
        EXPECT_EQ(get(m, "xauthn_ipaddr_ipv6"), c.v6) << (c.text ? c.text : "none");
        EXPECT_EQ(get(m, "xauthn_qop"), "unknown");
        EXPECT_EQ(get(m, "xauthn_browser_info"), "unknown");
        // A record without credentials still gets an entry, "0x0", whereas a null configuration
        // gets none.
        EXPECT_EQ(get(m, "xauthn_existing_cred"), "0x0");
        EXPECT_EQ(get(m, "xauthn_config"), "<missing>");
        xnvlist_free(l);
    }
    kqauthn_info_t info{};
    info.qop = "high";
    // Wider than 32 bits on purpose: a conversion cut to 32 bits would give "0x34abcd99".
    info.existing_creds = 0x1234abcd99ULL;
    // An invented address is enough, because only the pointer's value is written as text and
    // nothing reads through it.
    info.config = reinterpret_cast<void*>(uintptr_t{0xabc0});
    xnvlist* l = xnvlist_malloc(0);
    ASSERT_EQ(ksxglue_add_common_data(l, &info), 0u);
    auto m = entries(l);
    EXPECT_EQ(get(m, "xauthn_qop"), "high");
    EXPECT_EQ(get(m, "xauthn_existing_cred"), "0x1234abcd99");
    EXPECT_EQ(get(m, "xauthn_config"), "0xabc0");
    xnvlist_free(l);
}

TEST(GlueConverters, MethodRecordsBecomeEntries) {
    // "ssl": the certificate bytes, subject, issuer and serial; other types are skipped.
    const unsigned char der[3] = {0x30, 0x00, 0x7f};
    // The expected entries show how types are matched: 600 gives the certificate bytes, 616 the
    // subject, 656 the issuer and 602 the serial. Type 617 has to leave no entry.
    kqauthn_cert_item_t items[] = {{600, der, 3}, {616, "CN=a", 4}, {617, "skip", 4}, {656, "CN=ca", 5},
                                   {602, "0a", 2}};
    kqauthn_cert_data_t cert{5, 0, items};
    kqauthn_info_t info{};
    info.data = &cert;
    {
        Handle h("ssl", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        auto m = entries(l);
        // The size has to come from the record, because the second byte is zero and a string
        // length would stop at 1.
        EXPECT_EQ(l->items[0].size, 3);
        EXPECT_EQ(memcmp(l->items[0].value, der, 3), 0);
        EXPECT_EQ(get(m, "xauthn_cert_dn"), "CN=a");
        EXPECT_EQ(get(m, "xauthn_cert_issuer_dn"), "CN=ca");
        EXPECT_EQ(get(m, "xauthn_cert_serial_number"), "0a");
        // The exact count also proves that type 617 added nothing. No address or configuration
        // entry appears, since those fields of the record are zero.
        EXPECT_EQ(m.size(), 4u + 3u);  // four certificate entries, qop, browser and credential
        ksxglue_destroy_auth_info(&l);
    }
    // "failover-": per attribute its value count and its values by index.
    char v0[] = "g1";
    char v1[] = "g2";
    // The values sit in writable arrays because the record holds plain char pointers, which cannot
    // point to string literals in C++.
    char* values[] = {v0, v1};
    char an[] = "groups";
    cdsso_usr_attr_t attr{an, 2, values};
    cdsso_usr_attr_t* attrs[] = {&attr};
    cdsso_attrlist_t list{1, attrs};
    kqauthn_failover_data_t fo{"bob", "password", &list};
    // The same info record is pointed at new method data. The handle that used the earlier data
    // has already ended with its block.
    info.data = &fo;
    {
        Handle h("failover-password", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        auto m = entries(l);
        EXPECT_EQ(get(m, "xauthn_failover_method"), "password");
        // A reader takes the count first and then asks for the indexes 0 to count - 1, here _0 and
        // _1.
        EXPECT_EQ(get(m, "xauthn_num_attrs_groups"), "2");
        EXPECT_EQ(get(m, "xauthn_attr_groups_0"), "g1");
        EXPECT_EQ(get(m, "xauthn_attr_groups_1"), "g2");
        ksxglue_destroy_auth_info(&l);
    }
    // "sso-create": the four values of the record.
    kqauthn_sso_create_data_t sso{"https://a.b.c/x", 0x13212132, 2, nullptr};
    info.data = &sso;
    {
        Handle h("sso-create", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        auto m = entries(l);
        EXPECT_EQ(get(m, "xauthn_sso_type"), "SSO_CREATE");
        EXPECT_EQ(get(m, "xauthn_input_url"), "https://a.b.c/x");
        EXPECT_EQ(get(m, "xauthn_token_type"), "2");
        // The status is written in decimal, "320938290", unlike the credential and configuration
        // values, which are hexadecimal.
        EXPECT_EQ(get(m, "xauthn_vft_status"), std::to_string(0x13212132));
        // The record's null last field leaves the entry out instead of adding an empty one.
        EXPECT_EQ(get(m, "xauthn_hostname"), "<missing>");
        ksxglue_destroy_auth_info(&l);
    }
}

// This converter also writes back into the caller's record: a call without a token still leaves a
// 4-byte answer there, together with the function that releases it.
TEST(GlueConverters, KerberosEmptyAnswerIsTheCallersBlock) {
    kqauthn_kerberos_data_t k{};
    k.mode = 1;
    kqauthn_info_t info{};
    info.data = &k;
    Handle h("kerberosv5", &info);
    xnvlist* l = nullptr;
    ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
    EXPECT_EQ(get(entries(l), "xauthn_kerberos_token"), "");
    ASSERT_NE(k.credential, nullptr);
    EXPECT_EQ(k.credential_length, 4u);
    const unsigned char want[4] = {1, 0, 0, 0};
    EXPECT_EQ(memcmp(k.credential, want, 4), 0);
    ASSERT_NE(k.release_credential, nullptr);
    // The block belongs to neither the list nor the handle. Both are still alive here, and
    // destroying them afterwards must not free it a second time.
    k.release_credential(k.credential);  // a heap block: freeing it is sound
    ksxglue_destroy_auth_info(&l);
}

// Faults a request could otherwise use: its own names posing as the glue's entries, and
// secrets in the level-9 trace.
TEST(GlueFaults, RequestNamesCannotPoseAsTheGlues) {
    // The second name differs in case from the glue's own prefix, so the comparison has to ignore
    // case, as the lookup below does.
    kqauthn_name_value_t pairs[] = {{"xauthn_config", "0xdeadbeef"},
                                    {"XAUTHN_existing_cred", "0x41414141"},
                                    {"Request-URI", "/x"}};
    kqauthn_http_request_data_t req{3, 0, pairs};
    kqauthn_info_t info{};
    info.data = &req;
    {
        Handle h("http-request", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        void* v = nullptr;
        int32_t size = 0;
        // The lookup returns 1 when the name is absent and 0 when it is found. A found value is a
        // copy that the caller frees.
        EXPECT_EQ(xnvlist_caselookup(l, "xauthn_config", &v, &size), 1) << "a forged configuration";
        ASSERT_EQ(xnvlist_caselookup(l, "xauthn_existing_cred", &v, &size), 0);
        // The glue's own value for a record without credentials, not the 0x41414141 sent under the
        // same name.
        EXPECT_STREQ(static_cast<char*>(v), "0x0");
        free(v);
        EXPECT_EQ(get(entries(l), "Request-URI"), "/x");
        ksxglue_destroy_auth_info(&l);
    }
    const kqauthn_name_value_t eai_pairs[] = {{"xauthn_config", "0x1"}, {"role", "admin"}};
    // The record holds a pointer to the pointer to the pairs, hence this extra variable.
    const kqauthn_name_value_t* cell = eai_pairs;
    kqauthn_eai_data_t eai{"carol", 2, &cell};
    info.data = &eai;
    {
        Handle h("ext-auth-interface", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        auto m = entries(l);
        EXPECT_EQ(get(m, "xauthn_attr_role"), "admin");
        // An ordinary name gets the "xauthn_attr_" prefix, as "role" does. A name that already
        // starts like the glue's own is dropped altogether, not merely prefixed.
        EXPECT_EQ(get(m, "xauthn_attr_xauthn_config"), "<missing>");
        EXPECT_EQ(get(m, "xauthn_config"), "<missing>");
        ksxglue_destroy_auth_info(&l);
    }
}

TEST(GlueFaults, LevelNineTraceHoldsNoSecret) {
    kswrte_msg_init("ksxglue_test", nullptr);
    error_status_t st = 0;
    ks_svc_debug_routing("wca:general.9:STDERR:-", &st);
    ASSERT_EQ(st, 0u);
    void* glue = nullptr;
    ASSERT_EQ(ksxglue_init(nullptr, 0, 0, nullptr, &glue), 0u);
    free(glue);
    // Both checks give the test its meaning: without a trace handle at level 9, the search for
    // secrets would pass on empty output.
    ASSERT_NE(ksxglue::trace(), nullptr);
    ASSERT_GE(vrwtrace_level(ksxglue::trace()), 9u);

    kqauthn_token_data_t tok{"dave", "S3cretPass", "987654"};
    kqauthn_info_t info{};
    info.data = &tok;
    testing::internal::CaptureStderr();
    {
        // One handle is taken through the three routes that trace values: the authentication list,
        // the change-password list and the identity check. Each secret has its own text, so a
        // failure shows which route printed it.
        Handle h("token-card", &info);
        xnvlist* l = nullptr;
        ASSERT_EQ(ksxglue_make_auth_info(h.h, nullptr, &l), 0u);
        ksxglue_destroy_auth_info(&l);
        ks_pam_set_item(h.h, KS_PAM_USER, "dave");
        ks_pam_set_item(h.h, KS_PAM_OLDAUTHTOK, "OldS3cret");
        ks_pam_set_item(h.h, KS_PAM_AUTHTOK, "NewS3cret");
        ASSERT_EQ(ksxglue_make_chpass_info(h.h, nullptr, &l), 0u);
        ksxglue_destroy_auth_info(&l);
        kqauthn_ident_t* id = nullptr;
        ASSERT_EQ(ksxglue_make_identity(h.h, &id), 0u);
        id->name = strdup("dave");
        // Both strings are heap copies that the test never frees, because the attribute list takes
        // them over.
        xattr_set(&id->attrs, strdup("cdsso-token"), strdup("KS-ID=TokenBytes"));
        ksxglue_check_identity(h.h, nullptr, id, 0);
    }
    // Read after the handle's block has closed, so anything traced while it was torn down is
    // searched too.
    std::string out = testing::internal::GetCapturedStderr();
    // Trace routing is process-wide, so the level goes back to 0 before later tests run.
    ks_svc_debug_routing("wca:general.0:STDERR:-", &st);
    // Names and ordinary values have to stay visible; only the secret's value is masked, so
    // "cdsso-token" appears without its bytes.
    EXPECT_NE(out.find("xauthn_username, value: dave"), std::string::npos) << out;
    EXPECT_NE(out.find("cdsso-token"), std::string::npos) << out;
    for (const char* secret : {"S3cretPass", "987654", "OldS3cret", "NewS3cret", "TokenBytes"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
    }
}

TEST(GlueChangePassword, ItemsMakeTheList) {
    Handle none(nullptr);
    xnvlist* l = nullptr;
    // The items are added step by step to separate the failures: no user at all gives 0x13212064,
    // while a user and an old password without a new one give 0x132120C9.
    EXPECT_EQ(ksxglue_make_chpass_info(none.h, nullptr, &l), 0x13212064u);
    Handle h("password");
    ks_pam_set_item(h.h, KS_PAM_USER, "erin");
    ks_pam_set_item(h.h, KS_PAM_OLDAUTHTOK, "a");
    EXPECT_EQ(ksxglue_make_chpass_info(h.h, nullptr, &l), 0x132120C9u);
    ks_pam_set_item(h.h, KS_PAM_AUTHTOK, "b");
    ASSERT_EQ(ksxglue_make_chpass_info(h.h, nullptr, &l), 0u);
    auto m = entries(l);
    EXPECT_EQ(get(m, "xauthn_username"), "erin");
    // The old password goes under the usual password name, and the new one gets an entry of its
    // own.
    EXPECT_EQ(get(m, "xauthn_password"), "a");
    EXPECT_EQ(get(m, "xauthn_new_password"), "b");
    EXPECT_EQ(get(m, "xauthn_method"), "password");
    ksxglue_destroy_auth_info(&l);
}

// A Latin-1 locale made for the test with localedef.
class Latin1 : public testing::Test {
  protected:
    // The order matters: localedef has to write the locale before LOCPATH points to it, and
    // LOCPATH has to be set before setlocale searches for it. The directory carries the process
    // id, so parallel runs do not collide. On a skip GoogleTest still calls TearDown, which
    // removes the directory.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("ksxglue-loc-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::string cmd = "localedef -i en_US -f ISO-8859-1 " + (dir_ / "en_US.ISO-8859-1").string() +
                          " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            GTEST_SKIP() << "localedef cannot make a Latin-1 locale";
        }
        setenv("LOCPATH", dir_.c_str(), 1);
        if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr) {
            GTEST_SKIP() << "the Latin-1 locale cannot be set";
        }
    }
    void TearDown() override {
        // The locale belongs to the whole process; left at Latin-1, it would change the
        // conversions in later tests.
        setlocale(LC_CTYPE, "C.UTF-8");
        unsetenv("LOCPATH");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

TEST_F(Latin1, ToTheLocalCodePageAndBackRestoresTheRecord) {
    kqauthn_password_data_t pw{"J\xc3\xbcrgen", "p\xc3\xa4ss"};  // "Jürgen", "päss"
    kqauthn_info_t info{};
    info.data = &pw;
    info.user = "audit-J\xc3\xbcrgen";
    Handle h("password", &info);
    ASSERT_EQ(ksxglue_convert_utf82lcp(h.h), 0);
    // The conversion points the info record at a converted copy and leaves the caller's UTF-8 data
    // untouched. The letter ü shrinks from the two bytes c3 bc to the single byte fc.
    ASSERT_NE(info.data, &pw);
    const auto* local = static_cast<const kqauthn_password_data_t*>(info.data);
    EXPECT_STREQ(local->user, "J\xfcrgen");
    EXPECT_STREQ(local->password, "p\xe4ss");
    EXPECT_STREQ(info.user, "audit-J\xfcrgen");
    // The module answers in the local code page; the identity comes back in UTF-8.
    kqauthn_ident_t* id = nullptr;
    // The identity has to exist before the conversion back, because that call converts it along
    // with restoring the record.
    ASSERT_EQ(ksxglue_make_identity(h.h, &id), 0u);
    id->name = strdup("J\xfcrgen");
    xattr_set(&id->attrs, strdup("ort"), strdup("M\xfcnchen"));
    ASSERT_EQ(ksxglue_convert_lcp2utf8(h.h), 0);
    // The original pointer is put back rather than the copy converted again, so a character that
    // was replaced on the way out is not lost from the record.
    EXPECT_EQ(info.data, &pw);
    EXPECT_STREQ(info.user, "audit-J\xc3\xbcrgen");
    EXPECT_STREQ(pw.user, "J\xc3\xbcrgen");
    const void* data = nullptr;
    // The identity is fetched from the handle again instead of through id, which the conversion
    // may have replaced.
    ASSERT_EQ(ks_pam_get_data(h.h, KQ_IDENT_INFO, &data), KS_PAM_SUCCESS);
    const auto* back = static_cast<const kqauthn_ident_t*>(data);
    EXPECT_STREQ(back->name, "J\xc3\xbcrgen");
    ASSERT_EQ(back->attrs.count, 1u);
    EXPECT_STREQ(back->attrs.items[0].value, "M\xc3\xbcnchen");
    // A character Latin-1 cannot hold is replaced, not lost with the rest.
    char* euro = utf82lcp(nullptr, "5\xe2\x82\xac!");
    // The three bytes e2 82 ac are one character and become one question mark, not three.
    EXPECT_STREQ(euro, "5?!");
    free(euro);
}

TEST(GlueMemory, HandleBlocksLiveUntilFreeAll) {
    Handle h("password");
    for (int i = 0; i < 40; ++i) {  // past the first two doublings
        ASSERT_NE(ksxglue_conv_strdup(h.h, "block"), nullptr);
    }
    const void* data = nullptr;
    ASSERT_EQ(ks_pam_get_data(h.h, KSXGLUE_CONV_MEMORY, &data), KS_PAM_SUCCESS);
    ASSERT_NE(data, nullptr);
    ksxglue_conv_freeall(h.h);
    ASSERT_EQ(ks_pam_get_data(h.h, KSXGLUE_CONV_MEMORY, &data), KS_PAM_SUCCESS);
    // The key can still be read after the release but holds null. That is what lets a further call
    // find nothing to free, including the one in Handle's destructor.
    EXPECT_EQ(data, nullptr);
    ksxglue_conv_freeall(h.h);  // nothing left: no effect
    // The leak check of the sanitizer build sees anything freeall left behind.
}

}  // namespace
