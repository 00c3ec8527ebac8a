// Credential acquisition, credential helpers and start-up, login prompts: logins through the
// authentication library against a registry file and a test directory server, the delegated
// credential, privileged groups, the URL kept for after a login, Locations, the pages of a
// failed login and the start-up's failures.
#include "reverseproxy/daemon/authn/framework/authn_creds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "tests/fixtures/slapd_suite.h"
#include "webruntime/azn/azn_trace.h"

namespace {

// A request context on a connection of type 1 (HTTP) or 2 (HTTPS).
struct Context {
    explicit Context(int type = 1) : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
        context.client_ident.protocol = type == 2 ? CLIENT_IDENT_HTTPS : CLIENT_IDENT_HTTP;
        context.client_ident.creds = AZN_C_INVALID_HANDLE;
        context.client_ident.session_creds = AZN_C_INVALID_HANDLE;
    }
    ~Context() {
        client_ident_cleanup(&context.client_ident);
        halloc_free_all(&context);
    }
    VxNullConnector connector;
    h_s_t context;
};

std::string attr(azn_creds_h_t creds, const char* name) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, name, &v) != 0 || v == nullptr) {
        return "";
    }
    std::string out = v;
    azn_release_string(&v);
    return out;
}

std::string body(HTTPResponse& response) {
    std::string out;
    char buffer[512];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

// Settings kept and restored around every test; a temporary directory for files.
class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
        char tmpl[] = "/tmp/authn_road_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        vx_cfg = saved;
        vx_derived = savedDerived;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    vx_config_settings saved;
    vx_derived_settings savedDerived;
    std::string dir;
};

// Users of a registry file: alice may delegate, old's password expired, held is locked;
// mallory lists a group "su-admins" that the registry does not know.
class RegistryFileTest : public RoadTest {
  protected:
    void SetUp() override {
        RoadTest::SetUp();
        std::string hash = ksreg::hash_password("secret", 1000);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\npassword = " << hash
            << "\ngroup = quorvd-servers\n"
            << "[user:bob]\ndn = cn=bob,o=example\npassword = " << hash << "\n"
            << "[user:old]\npassword = " << hash << "\npassword-expires = 1000\n"
            << "[user:held]\npassword = " << hash << "\nlocked = yes\n"
            << "[user:mallory]\npassword = " << hash << "\ngroup = su-admins\n"
            << "[user:mux]\npassword = " << hash << "\ngroup = vexgard-mpa-servers\n"
            << "[group:quorvd-servers]\ndn = cn=quorvd-servers,o=example\n"
            << "[group:vexgard-mpa-servers]\ndn = cn=vexgard-mpa-servers,o=example\n";
        std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'a') << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
        ksreg::reset_registry();
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
        auth_checkperms_init();
    }
    void TearDown() override {
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
        ksreg::reset_registry();
        auth_checkperms_init();
        RoadTest::TearDown();
    }
    azn_creds_h_t login(const char* user) {
        Context ctx;
        unsigned long st = 1;
        azn_creds_h_t creds = get_user_pwd_cred(&ctx.context, user, nullptr, "secret", VX_AM_FORMS,
                                                AZN_C_INVALID_HANDLE, &st);
        EXPECT_EQ(st, 0u) << user;
        return creds;
    }
};

struct LoginCase {
    const char* user;
    const char* password;
    unsigned long status;
    bool creds;
};
// What a forms login gives, the same for a registry file and a directory.
const LoginCase kLoginCases[] = {
    {"alice", "secret", 0, true},
    {"alice", "wrong", AUTHN_LOGIN_FAILED, false},
    {"old", "secret", AUTHN_PASSWORD_EXPIRED, true},  // the credential comes with the status
    {"held", "secret", KQAUTHN_E_LOCKOUT, false},
    {"nobody", "secret", AUTHN_LOGIN_FAILED, false},
    {"alice", "", AUTHN_LOGIN_FAILED, false},  // empty password, no call
};

void runLoginCases() {
    for (const LoginCase& c : kLoginCases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Context ctx;
        unsigned long st = 1;
        azn_creds_h_t creds = get_user_pwd_cred(&ctx.context, c.user, nullptr, c.password,
                                                VX_AM_FORMS, AZN_C_INVALID_HANDLE, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, c.creds);
        if (creds != AZN_C_INVALID_HANDLE) {
            EXPECT_EQ(attr(creds, azn_cred_principal_name), c.user);
        }
        azn_creds_delete(&creds);
    }
}

TEST_F(RegistryFileTest, PasswordLoginOutcomes) {
    runLoginCases();
}

TEST_F(RegistryFileTest, TrailingSpaceAndEmptyPasswordSettings) {
    struct Case {
        int disallowTrailing;
        int allowEmpty;
        const char* user;
        const char* password;
        unsigned long status;
    } cases[] = {
        {0, 0, "alice ", "secret", AUTHN_LOGIN_FAILED},  // the registry is asked, and refuses
        {1, 0, "alice ", "secret", AUTHN_INVALID_USER},
        {1, 0, "alice\t", "secret", AUTHN_INVALID_USER},
        {1, 0, "alice", "secret", 0},
        // An empty password reaches the library as the random placeholder, which no user has.
        {0, 1, "alice", "", AUTHN_LOGIN_FAILED},
        {0, 1, "alice", nullptr, AUTHN_LOGIN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.user + "]");
        vx_cfg.server_disallow_trailing_spaced_usernames = c.disallowTrailing;
        vx_cfg.forms_allow_empty_form_fields = c.allowEmpty;
        Context ctx;
        unsigned long st = 1;
        azn_creds_h_t creds = get_user_pwd_cred(&ctx.context, c.user, nullptr, c.password,
                                                VX_AM_FORMS, AZN_C_INVALID_HANDLE, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, c.status == 0);
        azn_creds_delete(&creds);
    }
}

// A login's credential carries the level of its mechanism in the level table, for decisions
// that ask for a level; without a table it carries none.
TEST_F(RegistryFileTest, LoginsCarryTheirLevel) {
    char n[] = "level", v0[] = "unauthenticated", v1[] = "password", v2[] = "token-card";
    config_stanza_entry entries[] = {{n, v0, 5, 15}, {n, v2, 5, 10}, {n, v1, 5, 8}};
    for (uint32_t count : {3u, 0u}) {
        vx_cfg.authentication_levels.entries = count != 0 ? entries : nullptr;
        vx_cfg.authentication_levels.count = count;
        map_auth_levels();
        azn_creds_h_t alice = login("alice");
        EXPECT_EQ(attr(alice, "AUTHENTICATION_LEVEL"), count != 0 ? "2" : "");
        azn_creds_delete(&alice);
    }
}

// The delegated credential of "kq-creds" counts only for a session whose user may delegate,
// and only with a PAC whose MAC verifies.
TEST_F(RegistryFileTest, DelegatedCredential) {
    azn_creds_h_t alice = login("alice");
    azn_creds_h_t mallory = login("mallory");
    azn_creds_h_t bob = login("bob");
    ASSERT_NE(alice, AZN_C_INVALID_HANDLE);
    ASSERT_NE(mallory, AZN_C_INVALID_HANDLE);
    ASSERT_NE(bob, AZN_C_INVALID_HANDLE);
    azn_buffer_t pac = nullptr;
    ASSERT_EQ(azn_creds_get_pac(bob, nullptr, &pac), 0u);
    const std::string good(static_cast<const char*>(pac->value), pac->length);
    azn_release_buffer(&pac);
    std::string altered = good;
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';

    unsigned long st = 0;
    VXCredsCacheEntry* delegating = VXCredsCacheEntry::getNewEntry(&st);
    VXCredsCacheEntry* plain = VXCredsCacheEntry::getNewEntry(&st);
    delegating->setCredsNoCopy(alice);
    plain->setCredsNoCopy(mallory);
    EXPECT_TRUE(client_can_delegate(delegating));
    EXPECT_FALSE(client_can_delegate(plain));

    struct Case {
        VXCredsCacheEntry* entry;
        bool sslJunction;
        std::string header;     // "" for none
        std::string principal;  // "" for no credential
    } cases[] = {
        {delegating, true, "pfx," + good, "bob"},
        {plain, true, "pfx," + good, ""},          // the session may not delegate
        {delegating, true, "pfx," + altered, ""},  // the MAC does not verify
        {delegating, true, good, ""},              // no comma
        {delegating, true, "", ""},
        {delegating, false, "pfx," + good, "alice"},  // no kq-ssl-jct: the session's own
        {plain, false, "", "mallory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        Context ctx;
        ctx.context.flags = c.sslJunction ? static_cast<uint32_t>(HST_SSL_JUNCTION) : 0u;
        HTTPRequest request;
        if (!c.header.empty()) {
            request.getHeaders().put("kq-creds", c.header.c_str());
        }
        azn_creds_h_t got = get_creds_checking_for_delegate(&ctx.context, &request, c.entry);
        EXPECT_EQ(got != AZN_C_INVALID_HANDLE ? attr(got, azn_cred_principal_name) : "",
                  c.principal);
        azn_creds_delete(&got);
    }
    VXCredsCacheEntry::deleteCopy(delegating);
    VXCredsCacheEntry::deleteCopy(plain);
    azn_creds_delete(&bob);
}

// EAI data: a PAC counts only when its MAC verifies; a claimed level must be one of the table;
// without a user identity nothing is made.
TEST_F(RegistryFileTest, EaiData) {
    char n[] = "level", v0[] = "unauthenticated", v1[] = "password";
    config_stanza_entry entries[] = {{n, v0, 5, 15}, {n, v1, 5, 8}};
    vx_cfg.authentication_levels.entries = entries;
    vx_cfg.authentication_levels.count = 2;
    map_auth_levels();
    azn_creds_h_t bob = login("bob");
    azn_buffer_t pac = nullptr;
    ASSERT_EQ(azn_creds_get_pac(bob, nullptr, &pac), 0u);
    const std::string good(static_cast<const char*>(pac->value), pac->length);
    azn_release_buffer(&pac);
    std::string altered = good;
    altered[altered.size() / 3] = altered[altered.size() / 3] == 'x' ? 'y' : 'x';
    struct Case {
        std::vector<std::pair<const char*, std::string>> data;
        unsigned long status;
        const char* principal;  // null: no credential
    } cases[] = {
        {{{"eai_pac", good}}, 0, "bob"},
        {{{"eai_pac", altered}}, AUTHN_EAI_PAC_REJECTED, nullptr},
        {{{"eai_user_id", "alice"}, {"eai_auth_level", "2"}}, AUTHN_BAD_AUTHN_LEVEL, nullptr},
        {{{"eai_user_id", "alice"}, {"eai_auth_level", "-1"}}, AUTHN_BAD_AUTHN_LEVEL, nullptr},
        {{{"eai_auth_level", "1"}}, 0, nullptr},  // no user identity
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k++);
        NameValueList list("eai", "test");
        for (const auto& [name, value] : c.data) {
            list.add(name, value.c_str());
        }
        Context ctx;
        unsigned long st = 1;
        azn_creds_h_t creds = get_EAI_cred(&ctx.context, AZN_C_INVALID_HANDLE, &list, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE ? attr(creds, azn_cred_principal_name) : "",
                  c.principal != nullptr ? c.principal : "");
        azn_creds_delete(&creds);
    }
    azn_creds_delete(&bob);
    vx_cfg.authentication_levels.entries = nullptr;
    vx_cfg.authentication_levels.count = 0;
    map_auth_levels();
}

// A group the registry cannot resolve grants nothing, even to a credential that lists a group
// of that short name; a resolved one matches its members only; other names are not privileged.
TEST_F(RegistryFileTest, PrivilegedGroups) {
    azn_creds_h_t alice = login("alice");
    azn_creds_h_t mallory = login("mallory");
    ASSERT_EQ(attr(mallory, azn_cred_groups), "su-admins");
    char* full = get_group_full_name("su-admins");
    EXPECT_EQ(full, nullptr);
    full = get_group_full_name("QUORVD-SERVERS");
    ASSERT_NE(full, nullptr);
    EXPECT_STREQ(full, "quorvd-servers");
    free(full);
    EXPECT_TRUE(is_group_member("quorvd-servers", alice));
    EXPECT_FALSE(is_group_member("quorvd-servers", mallory));
    EXPECT_FALSE(is_group_member("su-admins", mallory));
    EXPECT_FALSE(is_group_member("staff", alice));
    EXPECT_FALSE(is_group_member("quorvd-servers", AZN_C_INVALID_HANDLE));
    azn_creds_delete(&alice);
    azn_creds_delete(&mallory);
}

// A session of a multiplexing proxy (group vexgard-mpa-servers) is marked on its first
// request; others are not, and a marked one stays as it is.
TEST_F(RegistryFileTest, FirstMpaRequest) {
    struct Case {
        const char* user;
        int32_t before;
        int32_t after;
        uint32_t flag;
    } cases[] = {{"mux", 0, AUTHN_MPA_TYPE, 1}, {"alice", 0, 0, 0}, {"mux", 2, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        unsigned long st = 0;
        VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(&st);
        entry->setCredsNoCopy(login(c.user));
        entry->setMpaType(c.before);
        Context ctx;
        handle_first_mpa_request(&ctx.context, entry);
        EXPECT_EQ(entry->getMpaType(), c.after);
        EXPECT_EQ(ctx.context.multiplexing_handled, c.flag);
        VXCredsCacheEntry::deleteCopy(entry);
    }
}

// Whether a completed login needs a session under a new key.
TEST_F(RoadTest, NewSessionAtLogin) {
    struct Case {
        int32_t kind;
        bool entry;
        bool creds;
        uint32_t authType;
        int createUnauth;
        int16_t stepUp;
        int verify, retain;
        bool want;
    } cases[] = {
        {VX_KEY_TCP_COOKIE, true, false, 0, 0, 0, 0, 0, true},  // no credential yet
        {VX_KEY_SSL_COOKIE, true, true, 0x10, 0, 0, 0, 0, false},
        {VX_KEY_TCP_COOKIE, true, true, 0, 1, 0, 0, 0, true},     // an unauthenticated session
        {VX_KEY_TCP_COOKIE, true, true, 0x10, 0, 1, 0, 0, true},  // a step-up
        {VX_KEY_TCP_COOKIE, true, true, 0x10, 0, 1, 1, 1, false},
        {VX_KEY_BA_HEADER + 1, true, false, 0, 0, 0, 0, 0, false},  // not a cookie key
        {VX_KEY_TCP_COOKIE, false, false, 0, 0, 0, 0, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.session_login_update_session_cookie = 1;
        vx_cfg.session_create_unauth_sessions = c.createUnauth;
        vx_cfg.step_up_verify_step_up_user = c.verify;
        vx_cfg.step_up_retain_stepup_session = c.retain;
        VXLocalCacheKey key("default");
        unsigned long st = 0;
        const unsigned char bytes[] = "0123456789abcdef";
        key.initKey(c.kind, bytes, 16, &st);
        VXCredsCacheEntry* entry = c.entry ? VXCredsCacheEntry::getNewEntry(&st) : nullptr;
        if (c.creds) {
            azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
            azn_creds_create(&creds);
            entry->setCredsNoCopy(creds);
            entry->setAuthTypeUsed(c.authType);
        }
        Context ctx;
        ctx.context.step_up = c.stepUp;
        EXPECT_EQ(needsNewSessionAtLogin(&ctx.context, entry, &key), c.want);
        vx_cfg.session_login_update_session_cookie = 0;
        EXPECT_FALSE(needsNewSessionAtLogin(&ctx.context, entry, &key));
        if (entry != nullptr) {
            VXCredsCacheEntry::deleteCopy(entry);
        }
    }
}

// The same logins against a directory server with the password-policy overlay.
class DirectoryLoginTest : public kstest::SlapdSuite<DirectoryLoginTest> {
  protected:
    static void SetUpTestSuite() {
        if (!start_server()) {
            return;
        }
        std::string out;
        ok = server->add(kstest::kPolicyUsersLdif, &out);
        why = out;
        point_registry_at_server();
    }
};

TEST_F(DirectoryLoginTest, PasswordLoginOutcomes) {
    runLoginCases();
}

// Runs body on a thread of its own with its own unauthenticated credential, as the daemon
// gives each worker one credential for its life.
void on_worker_thread(const std::function<void(azn_creds_h_t own)>& body) {
    thread_data_setup();
    std::thread worker([&body] {
        ASSERT_EQ(thread_data_setup_me(), 0);
        azn_creds_h_t own = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_create(&own), 0u);
        azn_buffer_desc info{0, nullptr};
        ASSERT_EQ(vrw_azn_id_get_creds2(nullptr, KQ_UNAUTH, &info, &own), 0u);
        thread_data_set_mydata(0, reinterpret_cast<void*>(static_cast<uintptr_t>(own)), nullptr);
        body(own);
        thread_data_set_mydata(0, nullptr, nullptr);
        azn_creds_delete(&own);
    });
    worker.join();
}

// The thread's unauthenticated credential takes each request's browser: the copies carry their
// own request's, in turn.
TEST_F(RoadTest, UnauthenticatedCredentialOfEachRequest) {
    on_worker_thread([](azn_creds_h_t own) {
        // A request without a User-Agent (or "None") gets the starting value back, never the
        // browser of the thread's previous request.
        char one[] = "browser one", two[] = "browser two", none[] = "None";
        for (char* agent : {one, two, two, static_cast<char*>(nullptr), one, none, one}) {
            Context c;
            c.context.user_agent = agent;
            unsigned long st = 1;
            azn_creds_h_t copy = get_unauth_cred(&c.context, &st);
            EXPECT_EQ(st, 0u);
            ASSERT_NE(copy, AZN_C_INVALID_HANDLE);
            const char* expected = agent == one || agent == two ? agent : "unauth_browser_info";
            EXPECT_EQ(attr(copy, azn_cred_browser_info), expected);
            EXPECT_EQ(attr(own, azn_cred_browser_info), expected);
            azn_creds_delete(&copy);
        }
    });
}

// A request refused before authentication holds a copy of the thread's credential made for it:
// another request that the thread serves meanwhile (one waits on its fiber while the other runs)
// changes the thread's credential, not the first request's record.
TEST_F(RoadTest, ARefusedRequestsCredentialStaysItsOwn) {
    on_worker_thread([](azn_creds_h_t own) {
        char one[] = "browser one", two[] = "browser two";
        Context first;
        first.context.user_agent = one;
        ASSERT_TRUE(use_unauth_cred(&first.context));
        Context second;
        second.context.user_agent = two;
        ASSERT_TRUE(use_unauth_cred(&second.context));
        EXPECT_NE(first.context.client_ident.creds, own);
        EXPECT_EQ(attr(first.context.client_ident.creds, azn_cred_browser_info), one);
        EXPECT_EQ(attr(second.context.client_ident.creds, azn_cred_browser_info), two);
        EXPECT_EQ(attr(first.context.client_ident.creds, azn_cred_principal_name),
                  "unauthenticated");
    });
}

// A connector whose peer is the given address.
struct PeerConnector : VxNullConnector {
    explicit PeerConnector(const char* address)
        : VxNullConnector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        sockaddr_in6 six{};
        sockaddr_in four{};
        if (inet_pton(AF_INET, address, &four.sin_addr) == 1) {
            four.sin_family = AF_INET;
            m_peer = VxSockInfo(reinterpret_cast<sockaddr*>(&four), sizeof four, false);
        } else if (inet_pton(AF_INET6, address, &six.sin6_addr) == 1) {
            six.sin6_family = AF_INET6;
            m_peer = VxSockInfo(reinterpret_cast<sockaddr*>(&six), sizeof six, false);
        }
    }
};

// An IPv6 client on a thread that served an IPv4 one never carries that client's address.
TEST_F(RoadTest, UnauthenticatedCredentialOfAnIpv6ClientAfterAnIpv4One) {
    const int32_t level = vx_derived.ip_support_level;
    vx_derived.ip_support_level = 3;
    on_worker_thread([](azn_creds_h_t) {
        for (const char* address : {"192.0.2.7", "2001:db8::1", "192.0.2.8", "2001:db8::2"}) {
            SCOPED_TRACE(address);
            Context c;
            PeerConnector peer(address);
            c.context.connector = &peer;
            unsigned long st = 1;
            azn_creds_h_t copy = get_unauth_cred(&c.context, &st);
            EXPECT_EQ(st, 0u);
            ASSERT_NE(copy, AZN_C_INVALID_HANDLE);
            const bool v4 = strchr(address, ':') == nullptr;
            EXPECT_EQ(attr(copy, azn_cred_ip_family), v4 ? azn_cred_af_inet : azn_cred_af_inet6);
            EXPECT_EQ(attr(copy, azn_cred_network_address_str), address);
            if (!v4) {
                EXPECT_EQ(attr(copy, azn_cred_ip_address), "");
                EXPECT_EQ(attr(copy, azn_cred_network_address_bin), "");
            }
            azn_creds_delete(&copy);
        }
    });
    vx_derived.ip_support_level = level;
}

// A thread that is not a worker (no per-thread table) has no credential of its own: the calls
// make one or report none, they do not crash.
TEST_F(RoadTest, UnauthenticatedCredentialOnAThreadWithoutItsTable) {
    thread_data_setup();
    std::thread other([] {
        EXPECT_EQ(vx_thread_unauth_cred(), AZN_C_INVALID_HANDLE);
        Context c;
        EXPECT_FALSE(use_unauth_cred(&c.context));
        unsigned long st = 1;
        azn_creds_h_t made = get_unauth_cred(&c.context, &st);
        EXPECT_EQ(st, 0u);
        ASSERT_NE(made, AZN_C_INVALID_HANDLE);
        EXPECT_EQ(attr(made, azn_cred_principal_name), "unauthenticated");
        azn_creds_delete(&made);
    });
    other.join();
}

// The URL kept for after a login: a URL naming another server keeps only its path.
TEST_F(RoadTest, LastUrlKeepsThisServer) {
    struct Case {
        int cacheHost;
        const char* host;  // null: no Host header
        const char* url;
        const char* kept;
    } cases[] = {
        {1, "www.example.com", "/app/page?x=1", "http://www.example.com/app/page?x=1"},
        {1, "www.example.com", "http://evil.example/steal?x=1", "http://www.example.com/steal?x=1"},
        {1, "www.example.com", "https://evil.example", "http://www.example.com/"},
        {1, "www.example.com", "//evil.example/x", "http://www.example.com/x"},
        {1, "www.example.com", "/\\evil.example/x", "http://www.example.com/x"},
        {1, "www.example.com", "http://evil.example//other.example/x",
         "http://www.example.com/other.example/x"},
        {1, "www.example.com", "HTTP://WWW.EXAMPLE.COM/own", "HTTP://WWW.EXAMPLE.COM/own"},
        {1, "www.example.com", "javascript:alert(1)", "http://www.example.com/"},
        {1, "www.example.com", "/\t/evil.example/x", "http://www.example.com/"},  // "//evil..."
        {1, "www.example.com", "://\\evil.example/x", "http://www.example.com/evil.example/x"},
        {0, "www.example.com", "/\r\n/evil.example/x", "/"},
        {1, "evil.example/<x>", "/app", "/app"},  // a Host that fails the check is not used
        {1, nullptr, "/app", "/app"},
        {0, "www.example.com", "http://evil.example/x", "/x"},
        {0, "www.example.com", "/app", "/app"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.server_cache_host_header = c.cacheHost;
        Context ctx;
        HTTPRequest request;
        if (c.host != nullptr) {
            request.getHeaders().put("host", c.host);
        }
        unsigned long st = 0;
        VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(&st);
        EXPECT_TRUE(set_last_url(&ctx.context, &request, entry, c.url, false));
        ZUTF8String kept;
        EXPECT_TRUE(get_last_url(entry, true, kept));
        EXPECT_STREQ(kept.c_str(), c.kept);
        EXPECT_FALSE(get_last_url(entry, false, kept));  // consumed
        VXCredsCacheEntry::deleteCopy(entry);
    }
}

TEST_F(RoadTest, LastUrlOfALoginFormDoesNotReplaceOne) {
    vx_cfg.server_cache_host_header = 0;
    Context ctx;
    HTTPRequest request;
    unsigned long st = 0;
    VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(&st);
    ASSERT_TRUE(set_last_url(&ctx.context, &request, entry, "/private/", false));
    EXPECT_FALSE(set_last_url(&ctx.context, &request, entry, "/qvmslogin.form", false));
    ZUTF8String kept;
    get_last_url(entry, false, kept);
    EXPECT_STREQ(kept.c_str(), "/private/");
    EXPECT_TRUE(set_last_url(&ctx.context, &request, entry, "/qvmslogin.form", true));
    get_last_url(entry, false, kept);
    EXPECT_STREQ(kept.c_str(), "/qvmslogin.form");
    // cached_request_matches_uri consumes the URL: a second call answers false.
    ASSERT_EQ(request.getUrl().set("/qvmslogin.form"), 0u);
    EXPECT_TRUE(cached_request_matches_uri(&ctx.context, &request, entry));
    EXPECT_FALSE(cached_request_matches_uri(&ctx.context, &request, entry));
    VXCredsCacheEntry::deleteCopy(entry);
}

// A Location takes the Host header only when it passes the Host check.
TEST_F(RoadTest, RedirectLocationHost) {
    static char webHost[] = "proxy.example";
    vx_cfg.server_web_host_name = webHost;
    vx_cfg.acnt_mgt_enable_html_redirect = 0;
    struct Case {
        int type;
        const char* host;
        int relative;
        int fixHttp10;
        const char* url;
        const char* location;
    } cases[] = {
        {1, "www.example.com", 0, 1, "/next", "http://www.example.com/next"},
        {2, "www.example.com:8443", 0, 1, "/next", "https://www.example.com:8443/next"},
        {2, "[::1]:443", 0, 1, "/next", "https://[::1]:443/next"},
        {1, "evil.example/x?", 0, 1, "/next", "http://proxy.example/next"},
        {1, "evil.example\r\nSet-Cookie: a=b", 0, 0, "/next", "http://proxy.example/next"},
        {1, nullptr, 0, 1, "/next", "http://proxy.example/next"},
        {1, nullptr, 0, 0, "/next", "/next"},
        {1, "www.example.com", 1, 1, "/next", "/next"},
        {1, "www.example.com", 0, 1, "https://other.example/", "https://other.example/"},
        {1, "www.example.com", 1, 1, "/a\r\nSet-Cookie: x=1", "/a%0D%0ASet-Cookie: x=1"},
        {1, "www.example.com", 1, 1, "//evil.example/x", "/evil.example/x"},
        {1, "www.example.com", 1, 1, "/\\evil.example/x", "/evil.example/x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.server_redirect_using_relative = c.relative;
        vx_cfg.server_fix_location_header_for_http10 = c.fixHttp10;
        Context ctx(c.type);
        HTTPRequest request;
        if (c.host != nullptr) {
            request.getHeaders().put("host", c.host);
        }
        HTTPResponse response;
        redirect_to_url(&ctx.context, &request, &response, nullptr, c.url);
        EXPECT_EQ(response.getStatusCode(), 302u);
        const char* location = response.getHeaders().get("location");
        EXPECT_STREQ(location != nullptr ? location : "", c.location);
    }
}

// authn_init stops the start when a set-up fails, with that set-up's status; the session
// cache does not stay up behind a failed start.
TEST_F(RoadTest, StartStopsOnAFailedSetUp) {
    vx_cfg.session_timeout = 3600;
    vx_cfg.session_inactive_timeout = 600;
    vx_cfg.session_max_entries = 100;
    vx_cfg.session_dsess_enabled = 0;
    vx_cfg.session_temp_session_max_lifetime = 0;
    struct Case {
        const char* what;
        int remoteCache;          // a remote session cache whose replica set cannot be joined
        const char* zorbKeyFile;  // ZORB on with this key file
        unsigned long failure;
        bool failed;
    } cases[] = {
        {"all set-ups succeed", 0, nullptr, 0, false},
        {"the session cache", 1, nullptr, 0, true},
        {"ZORB keys", 0, "/nonexistent/zorb.key", 0x38cf07ce, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_cfg.session_dsess_enabled = c.remoteCache;
        // No session server is configured, so joining the standard replica set fails.
        char replicaSet[] = "default";
        vx_cfg.session_standard_junction_replica_set = c.remoteCache != 0 ? replicaSet : nullptr;
        vx_derived.auth_zorb[0] = c.zorbKeyFile != nullptr ? 1 : 0;
        vx_cfg.zorb_keyfile = const_cast<char*>(c.zorbKeyFile);
        vx_cfg.zorb_keyfile_password = const_cast<char*>("key-pw");
        vx_cfg.zorb_cookie_name = const_cast<char*>("ZORB-TOKEN");
        unsigned long st = 0;
        authn_init(&st);
        vx_derived.auth_zorb[0] = 0;
        if (c.zorbKeyFile != nullptr) {
            EXPECT_EQ(st, c.failure);
        }
        EXPECT_EQ(st != 0, c.failed);
        // Without a cache a session cannot be made.
        VXCacheKey* key = nullptr;
        VXCredsCacheEntry* entry = nullptr;
        Context ctx;
        unsigned long made = create_session_entry(&ctx.context, VX_SKT_COOKIE, &key, &entry);
        EXPECT_EQ(made == 0, !c.failed);
        if (entry != nullptr) {
            unsigned long rst = 0;
            authn_cache_remove_entry(entry, static_cast<creds_cache_destroy_reason_t>(4), &rst);
        }
        delete key;
        authn_cleanup();
        VXCredsCacheEntry::resetRegistry();
    }
}

TEST_F(RoadTest, LevelsFromTheLevelTable) {
    char n0[] = "level", v0[] = "unauthenticated", v1[] = "password", v2[] = "ssl";
    config_stanza_entry entries[] = {{n0, v0, 5, 15}, {n0, v1, 5, 8}, {n0, v2, 5, 3}};
    vx_cfg.authentication_levels.entries = entries;
    vx_cfg.authentication_levels.count = 3;
    map_auth_levels();
    EXPECT_EQ(authn_levels().password, 1);
    EXPECT_EQ(authn_levels().cert, 2);
    EXPECT_EQ(authn_levels().token, 0);
    EXPECT_EQ(authn_levels().eai, 0);
    EXPECT_EQ(authn_levels().count, 3);
    EXPECT_TRUE(authn_levels().stepup_configured);
    EXPECT_STREQ(authn_level_name(2), "ssl");
    EXPECT_EQ(authn_level_name(3), nullptr);
    vx_cfg.authentication_levels.entries = nullptr;
    vx_cfg.authentication_levels.count = 0;
    map_auth_levels();
    EXPECT_FALSE(authn_levels().stepup_configured);
}

// Session times an EAI application asks for: decimal numbers only.
TEST_F(RoadTest, EaiSessionTimes) {
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&creds), 0u);
    struct Case {
        const char* lifetime;  // null: absent
        bool lifetimeOk;
        int64_t seconds;
        const char* idle;
        bool idleOk;
        int32_t idleSeconds;
    } cases[] = {
        {"3600", true, 3600, "600", true, 600},
        {"36x0", false, 0, "-5", false, 0},
        {"", true, 0, "", false, 0},
        {nullptr, false, 0, "+60", true, 60},
        {"99999999999999999999", false, 0, "60s", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        azn_creds_h_t one = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_copy(creds, &one), 0u);
        if (c.lifetime != nullptr) {
            azn_creds_set_attr_value_string(one, 0, "vr_eai_xattr_session_lifetime", c.lifetime);
        }
        azn_creds_set_attr_value_string(one, 0, "vr_eai_xattr_session_inactive_timeout", c.idle);
        int64_t seconds = -1;
        EXPECT_EQ(getEAISessionCacheLifetime(one, &seconds), c.lifetimeOk);
        if (c.lifetimeOk) {
            EXPECT_EQ(seconds, c.seconds);
        }
        int32_t idle = -1;
        EXPECT_EQ(getEAISessionInactivityTimeout(one, &idle), c.idleOk);
        if (c.idleOk) {
            EXPECT_EQ(idle, c.idleSeconds);
        }
        azn_creds_delete(&one);
    }
    azn_creds_delete(&creds);
}

// USERNAME holds what the user typed: it is HTML-escaped for the page.
TEST(LoginPages, UserNameMacroIsEscaped) {
    MacroList macros;
    set_username_macro(&macros, "<script>alert('x')</script>&\"");
    EXPECT_STREQ(macros.get(MACRO_USERNAME),
                 "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;");
    set_username_macro(&macros, "alice");
    EXPECT_STREQ(macros.get(MACRO_USERNAME), "alice");
}

// The pages of a failed login, chosen by the library's status.
class FailedLoginPages : public RoadTest {
  protected:
    void SetUp() override {
        RoadTest::SetUp();
        std::string c = dir + "/C";
        ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
        for (const char* page :
             {"login", "passwd-expired", "account-locked", "account-inactivated", "token-login",
              "next-token", "too-many-sessions", "stepup-login"}) {
            std::ofstream(c + "/" + page + ".html") << page;
        }
        root = dir;
        vx_cfg.acnt_mgt_mgt_pages_root = root.data();
        vx_cfg.acnt_mgt_login = strdup("login.html");
        vx_cfg.acnt_mgt_passwd_expired = strdup("passwd-expired.html");
        vx_cfg.acnt_mgt_account_locked = strdup("account-locked.html");
        vx_cfg.acnt_mgt_account_inactivated = strdup("account-inactivated.html");
        vx_cfg.acnt_mgt_token_login = strdup("token-login.html");
        vx_cfg.acnt_mgt_next_token = strdup("next-token.html");
    }
    void TearDown() override {
        for (char* p : {vx_cfg.acnt_mgt_login, vx_cfg.acnt_mgt_passwd_expired,
                        vx_cfg.acnt_mgt_account_locked, vx_cfg.acnt_mgt_account_inactivated,
                        vx_cfg.acnt_mgt_token_login, vx_cfg.acnt_mgt_next_token}) {
            free(p);
        }
        RoadTest::TearDown();
    }
    std::string root;
};

TEST_F(FailedLoginPages, PageByStatus) {
    struct Case {
        unsigned long status;
        uint32_t mask;
        int lateLockout;
        const char* page;  // "" for nothing sent
    } cases[] = {
        {AUTHN_LOGIN_FAILED, VX_AM_FORMS, 0, "login"},
        {AUTHN_INVALID_USER, VX_AM_FORMS, 0, "login"},
        {AUTHN_PASSWORD_EXPIRED, VX_AM_FORMS, 0, "passwd-expired"},
        {0x13212132, VX_AM_FORMS, 0, "account-locked"},
        {0x132120f1, VX_AM_FORMS, 0, "account-inactivated"},
        {0x132120e9, VX_AM_FORMS, 0, "account-locked"},
        {0x132120e9, VX_AM_FORMS, 1, "login"},  // late lock-out: an ordinary failure
        {0x132120d1, VX_AM_TOKEN, 0, "next-token"},
        {AUTHN_LOGIN_FAILED, VX_AM_TOKEN | VX_AM_FORMS, 0, "token-login"},
        {AUTHN_LOGIN_FAILED, VX_AM_BA, 0, ""},  // no login page: the caller answers
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.server_late_lockout_notification = c.lateLockout;
        Context ctx;
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set("/qvmslogin.form"), 0u);
        HTTPResponse response;
        unsigned long st = 0;
        VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(&st);
        VXCacheKey* key = nullptr;
        handle_auth_errors(&ctx.context, &request, &response, nullptr, &key, &entry, VX_AM_FORMS,
                           c.mask, "alice", c.status);
        EXPECT_EQ(body(response), c.page);
        if (*c.page != '\0') {
            EXPECT_EQ(response.getStatusCode(), 200u);
        }
        VXCredsCacheEntry::deleteCopy(entry);
    }
}

// A key made from the Authorization header never goes to the browser as a session cookie.
TEST(SessionCookie, OnlyCookieKeysBecomeCookies) {
    struct Case {
        int32_t kind;
        bool cookie;
    } cases[] = {
        {VX_KEY_TCP_COOKIE, true},     {VX_KEY_SSL_COOKIE, true},       {VX_KEY_SSL_ID, false},
        {VX_KEY_BA_HEADER + 1, false}, {VX_KEY_BA_HEADER + 2, false},  // basic, "ldappwd"
        {VX_KEY_CLIENT_ADDR, false},   {VX_KEY_HTTP_HEADER + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        unsigned long st = 0;
        VXCacheKey* key = new VXLocalCacheKey("default");
        const unsigned char bytes[] = "dXNlcjpwYXNzd29yZA==";
        key->initKey(c.kind, bytes, static_cast<int32_t>(sizeof bytes - 1), &st);
        Context ctx;
        set_session_cookie_from_key(&ctx.context, key);
        EXPECT_EQ(ctx.context.session_cookie != nullptr, c.cookie);
        delete key;
    }
}

}  // namespace
