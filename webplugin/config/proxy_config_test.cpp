// The authorization server's configurator driven by the engine, against the policy
// administration API over a registry and a policy file of the test's install root: what a
// configuration leaves in the policy store, the registry, kswebgtw.conf, the key files and the
// services directory, and how its options and failures are handled.
#include "webplugin/config/proxy_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>

#include "platform/ksauthzn/policy_store.h"
#include "platform/ksira/registry.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/ksutil/settings.h"
#include "platform/svcmgr/svcmgr.h"
#include "platform/trvkit/trv_stash.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"
#include "webruntime/ksadminapi/seam.h"

namespace {

using namespace gtwcfg_test;

constexpr uint32_t kConfigFailed = 0x35E1E0F3;
constexpr uint32_t kServerFailed = 0x35E1E0F6;
constexpr uint32_t kAclsFailed = 0x35E1E0F9;
constexpr uint32_t kNotResponding = 0x35E1E0D8;
constexpr uint32_t kPasswordFile = 0x35E1E1BC;

const char kTemplate[] = "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[aznapi-configuration]\n"
                         "azn-app-host =\n[gtwconfig]\nversion = 7.0.0.2\n";

std::string registryText(const char* adminDn) {
    return "[user:sec]\npassword = " + ksreg::hash_password("adm-pw", 1000) +
           "\ngroup = kq-admin\n[group:kq-admin]\ndn = " + adminDn + "\n[group:SecurityGroup]\n";
}

// The groups of the server's registry identity, sorted; none when there is no such user.
std::vector<std::string> identityGroups() {
    ksreg::User user;
    if (ksreg::registry()->find_user("KSWebGTW/web1.example", &user) != 0) {
        return {"(no user)"};
    }
    std::sort(user.groups.begin(), user.groups.end());
    return user.groups;
}

const char kPolicy[] =
    "[action-groups]\nprimary = TrmxldcsbvagWBRNMp\n[acl:default-root]\nany-other = T\n"
    "unauthenticated = T\n[acl:default-management]\ngroup:kq-admin = Tmdbsv\nany-other = T\n"
    "[object:/]\nacl = default-root\n[object:/Management]\nacl = default-management\n";

class ProxyConfig : public ::testing::Test {
  protected:
    // The runtime's ks.conf names the local policy domain of the login; the runtime's root
    // is set before the install root's directories are first looked up.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtwcfg_runtime.XXXXXX";
        s_runtime = mkdtemp(tmpl);
        mkdir((s_runtime + "/etc").c_str(), 0700);
        writeFile(s_runtime + "/etc/ks.conf", "[ssl]\nssl-local-domain = Default\n");
        // Two of the authentication libraries that kswebgtw.conf may name.
        mkdir((s_runtime + "/bin").c_str(), 0700);
        for (const char* library : {"/bin/hdrgate.so", "/bin/ssomint.so"}) {
            writeFile(s_runtime + library, "");
        }
        setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               s_runtime.c_str(), 1);
        ks_settings_reload();
        gtwcfg_test::root();
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf '" + s_runtime + "'").c_str());
    }
    static inline std::string s_runtime;
    void SetUp() override {
        resetRoot(true);
        std::system(("rm -rf '" + root() + "/keytab' '" + root() + "/servers'").c_str());
        mkdir((root() + "/keytab").c_str(), 0700);
        writeFile(confPath() + ".template", kTemplate);
        writeFile(registry(), registryText("cn=kq-admin,ou=groups,o=example"));
        writeFile(policy(), kPolicy);
        writeFile(pwFile(), "adm-pw\r\n");
        chmod(pwFile().c_str(), 0600);
        setenv("KS_KSIRA_REGISTRY_FILE", registry().c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", policy().c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (root() + "/servers").c_str(), 1);
        // The obfuscation key that the key password and the stash are sealed under (a test
        // may have put its own there).
        std::string key = root() + "/obf.key";
        if (readFile(key).empty()) {
            writeFile(key, std::string(64, 'a') + "\n");
            chmod(key.c_str(), 0600);
        }
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
        ks_settings_reload();
        ksreg::reset_registry();
        GTWConfig::resetStatics();
    }
    void TearDown() override {
        ksadmin::set_unreachable_after(-1);
        GTWWebConfig::setFactory(nullptr);
        ksreg::reset_registry();
    }
    static std::string registry() { return root() + "/registry.conf"; }
    static std::string policy() { return root() + "/policy.conf"; }
    static std::string pwFile() { return root() + "/admin.pw"; }
    static std::string keyDir() {
        const char* d = gtw_get_path(GTW_KEYTAB_DIR);
        return d != nullptr ? d : "";
    }

    // One run of the engine with the real proxy configuration; the web server has the
    // virtual hosts a and b.
    uint32_t run(std::vector<std::string> words, RecordingIO& io,
                 std::function<void()> beforeConfigure = {}) {
        StubScript script;
        script.servers = m_servers;
        StubFactory factory(script);
        GTWWebConfig::setFactory(&factory);
        svcmgr::FakeManager::Script s;
        s.states = {svcmgr::kStopped};
        s.afterStart = {svcmgr::kRunning};
        svcmgr::FakeManager services(s);
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        engine.setServiceWait(500, 5);
        engine.setProxyFactory([&](GTWWebConfig& web) -> std::unique_ptr<GTWConfig> {
            if (beforeConfigure) {
                beforeConfigure();
            }
            auto proxy = std::make_unique<GTWProxyConfig>(&web);
            proxy->setServiceStopWait(m_stopWaitMs);
            return proxy;
        });
        words.insert(words.begin(), "/opt/kswebgtw/bin/ksgtwcfg-cl");
        std::vector<const char*> argv;
        for (const std::string& w : words) {
            argv.push_back(w.c_str());
        }
        argv.push_back(nullptr);
        uint32_t st = engine.run(io, static_cast<int>(words.size()), argv.data());
        GTWWebConfig::setFactory(nullptr);
        return st;
    }
    std::vector<std::string> unconfigArgs(const std::string& hosts, const char* remove) const {
        return {"-action", "unconfig", "-interactive", "no", "-admin_id", "sec", "-admin_pwd",
                pwFile(), "-vhosts", hosts, "-remove", remove};
    }
    std::vector<std::string> configArgs(const std::string& pw) const {
        return {"-action", "config", "-interactive", "no", "-admin_id", "sec", "-admin_pwd", pw,
                "-host", "web1.example", "-auth_port", "7237", "-vhosts", "b"};
    }
    // Waits (30 s at most) until the service KSWebGTW is in the state.
    static bool waitForState(svcmgr::ServiceManager& services, svcmgr::State want,
                             svcmgr::Status* status) {
        for (int i = 0; i < 600; ++i) {
            if (services.queryStatus("KSWebGTW", status) == 0 && status->state == want) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }
    // An old KSWebGTW, the test service in the mode given, made and started by the service
    // layer; its status once it runs.
    static bool startOldService(svcmgr::ServiceManager& services, const char* mode,
                                int stopTimeoutS, svcmgr::Status* status) {
        svcmgr::ServiceConfig old;
        old.name = "KSWebGTW";
        old.displayName = "old";
        old.argv = {SVCMGR_TEST_SERVICE, mode};
        old.stopTimeoutS = stopTimeoutS;
        return services.create(old) == 0 && services.start("KSWebGTW") == 0 &&
               waitForState(services, svcmgr::kRunning, status);
    }
    std::vector<std::string> m_servers{"a", "b"};  // the web server's virtual hosts
    int m_stopWaitMs = 1000;
    static std::shared_ptr<const ksazn::Snapshot> snapshot() {
        std::string error;
        auto snap = ksazn::read_policy_file(policy(), &error);
        EXPECT_NE(snap, nullptr) << error;
        return snap;
    }
};

// A first configuration registers the server with its key files, makes the groups, the
// action group with its seven actions, the ACL and the object spaces, writes the server's
// entries and its service; decisions then follow the ACL. A second run adds nothing and
// succeeds.
TEST_F(ProxyConfig, FirstConfigurationSetsUpPolicyServerFilesAndService) {
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();

    auto snap = snapshot();
    ASSERT_NE(snap, nullptr);
    int g = snap->group_index("KSWebGTW");
    ASSERT_GE(g, 0);
    uint64_t letters = 0;
    for (char c : std::string("rmdNRMp")) {
        letters |= uint64_t{1} << ksazn::action_bit(c);
    }
    EXPECT_EQ(snap->group_letters[g], letters);
    bool exact = false;
    const ksazn::Object& root = snap->nearest("/KSWebGTW", &exact);
    EXPECT_TRUE(exact && root.object_space);
    ASSERT_GE(root.acl, 0);
    EXPECT_EQ(snap->acls[root.acl].name, "default-kswebgtw");
    snap->nearest("/KSWebGTW/b", &exact);
    EXPECT_TRUE(exact);
    struct Decision {
        const char* user;
        std::vector<std::string> groups;
        const char* actions;
        int permitted;
    } decisions[] = {
        {"sec", {"kq-admin"}, "T[KSWebGTW]R", 1},
        {"anyone", {}, "T[KSWebGTW]r", 1},
        {"anyone", {}, "[KSWebGTW]m", 0},
        {"mpa", {"kswebgtw-mpa-servers"}, "[KSWebGTW]p", 1},
    };
    for (const Decision& d : decisions) {
        EXPECT_EQ(ksazn::principal_acl_permits(*snap, d.user, d.groups, "/KSWebGTW/b/x.html",
                                               d.actions),
                  d.permitted)
            << d.user << " " << d.actions;
    }
    for (const char* group :
         {"kswebgtw-servers", "su-admins", "su-excluded", "kswebgtw-mpa-servers"}) {
        ksreg::Group found;
        EXPECT_EQ(ksreg::registry()->find_group(group, &found), 0u) << group;
    }
    ksreg::Group servers;
    ASSERT_EQ(ksreg::registry()->find_group("kswebgtw-servers", &servers), 0u);
    EXPECT_EQ(servers.description, "Container group for all WebGTW servers.");
    EXPECT_EQ(identityGroups(), (std::vector<std::string>{"SecurityGroup", "kswebgtw-servers"}));

    std::string conf = readFile(confPath());
    for (const char* line :
         {"ks-user-name = KSWebGTW/web1.example", "logcfg = audit:file path=", "db-file = ",
          "http-request = ", "hdrgate.so", "[proxy-if]\nid = proxy.sm", "web-server = iis",
          "virtual-host = b"}) {
        EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
    }
    EXPECT_EQ(conf.find("auditlog"), std::string::npos);
    char password[256];
    ASSERT_EQ(trv_stash_read_file((keyDir() + "KSWebGTW.sth").c_str(), password), 0);
    std::string out = readFile(keyDir() + "KSWebGTW.kdb");
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(conf.find(password), std::string::npos);
    EXPECT_EQ(readFile(keyDir() + "KSWebGTW.sth").find(password), std::string::npos);
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    svcmgr::ServiceConfig service;
    ASSERT_EQ(services.readConfig("KSWebGTW", &service), 0);
    EXPECT_EQ(service.argv.size(), 1u);
    EXPECT_EQ(service.argv[0], gtwcfg_test::root() + "/bin/kswebgtw");
    EXPECT_EQ(service.restartDelaysMs, std::vector<int>{500});
    EXPECT_EQ(service.resetAfterS, 20);
    EXPECT_EQ(service.startType, svcmgr::kAutoStart);
    EXPECT_EQ(service.displayName, "Security Sentrix Plug-in for Web Servers");
    // The control file holds the service's description text.
    EXPECT_NE(readFile(gtwcfg_services_dir() + "/KSWebGTW.service")
                  .find("\ndescription=This service provides the authorization and authentication "
                        "capabilities of Orvane Security Sentrix Plug-in for Web Servers.\n"),
              std::string::npos)
        << readFile(gtwcfg_services_dir() + "/KSWebGTW.service");

    // A reconfiguration that protects a too adds its object space and nothing else.
    std::string before = readFile(policy());
    std::vector<std::string> args = configArgs(pwFile());
    args.back() = "a";
    RecordingIO again;
    ASSERT_EQ(run(args, again), 0u) << again.allText();
    std::string after = readFile(policy());
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    std::string added = after.substr(before.size());
    EXPECT_NE(added.find("[object:/KSWebGTW/a]"), std::string::npos) << added;
    EXPECT_EQ(added.find("acl"), std::string::npos) << added;
    EXPECT_NE(readFile(confPath()).find("virtual-host = a"), std::string::npos);
}

// The same road with the registry in a directory: the groups are entries beside the
// administrator group, and "all" on the last host deletes them again.
TEST_F(ProxyConfig, DirectoryRegistryHoldsThePluginGroups) {
    kstest::Slapd server;
    std::string why;
    if (!server.start(&why)) {
        GTEST_SKIP() << why;
    }
    std::string out;
    ASSERT_TRUE(server.add(
        "dn: ou=groups,o=example\nobjectClass: organizationalUnit\nou: groups\n\n"
        "dn: uid=sec,o=example\nobjectClass: inetOrgPerson\nuid: sec\ncn: sec\nsn: S\n"
        "userPassword: adm-pw\n\n"
        "dn: cn=kq-admin,ou=groups,o=example\nobjectClass: groupOfNames\ncn: kq-admin\n"
        "member: uid=sec,o=example\n\n"
        "dn: cn=SecurityGroup,ou=groups,o=example\nobjectClass: groupOfNames\n"
        "cn: SecurityGroup\nmember: uid=sec,o=example\n",
        &out))
        << out;
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    server.use_as_registry();
    ksreg::reset_registry();

    RecordingIO io;
    EXPECT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    for (const char* group :
         {"kswebgtw-servers", "su-admins", "su-excluded", "kswebgtw-mpa-servers"}) {
        ksreg::Group g;
        EXPECT_EQ(ksreg::registry()->find_group(group, &g), 0u) << group;
        EXPECT_EQ(g.dn, std::string("cn=") + group + ",ou=groups,o=example");
    }
    // The server's identity is a person beside its groups, a member of both, with no
    // password.
    ksreg::User identity;
    ASSERT_EQ(ksreg::registry()->find_user("KSWebGTW/web1.example", &identity), 0u);
    EXPECT_EQ(identity.dn, "cn=KSWebGTW/web1.example,ou=groups,o=example");
    EXPECT_EQ(identityGroups(), (std::vector<std::string>{"SecurityGroup", "kswebgtw-servers"}));
    std::vector<ksreg::Registry::Entry> entries;
    ASSERT_EQ(ksreg::registry()->search(identity.dn, 0, "(objectClass=*)", {"userPassword"}, 0,
                                        &entries),
              0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].attrs.empty());
    // While the directory is down the server stays registered, so that a later run can take
    // its identity out.
    kqadmin_context ctx = nullptr;
    ASSERT_EQ(kqadmin_context_create3("sec", "adm-pw", "Default", "UTF8", 0, 0, 0, 0, 0, &ctx,
                                      nullptr),
              1);
    server.stop();
    kqadmin_response resp = nullptr;
    EXPECT_EQ(kqadmin_cfg_unconfigureserver(ctx, confPath().c_str(), "KSWebGTW", "web1.example",
                                            &resp),
              KQADMIN_FAILURE);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_NO_SERVER);
    kqadmin_free(resp);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    EXPECT_TRUE(exists(gtwcfg_test::root() + "/servers/KSWebGTW@web1.example.registration"));
    ASSERT_TRUE(server.restart(&why)) << why;
    RecordingIO u;
    EXPECT_EQ(run({"-action", "unconfig", "-interactive", "no", "-admin_id", "sec", "-admin_pwd",
                   pwFile(), "-vhosts", "b", "-remove", "all"},
                  u),
              0u)
        << u.allText();
    for (const char* group : {"kswebgtw-servers", "kswebgtw-mpa-servers"}) {
        ksreg::Group g;
        EXPECT_EQ(ksreg::registry()->find_group(group, &g), ksreg::REG_NO_SUCH_OBJECT) << group;
    }
    EXPECT_EQ(identityGroups(), std::vector<std::string>{"(no user)"});
    std::vector<ksreg::Registry::Entry> members;
    ASSERT_EQ(ksreg::registry()->search("cn=SecurityGroup,ou=groups,o=example", 0,
                                        "(objectClass=*)", {"member"}, 0, &members),
              0u);
    ASSERT_EQ(members.size(), 1u);
    for (const auto& [name, values] : members[0].attrs) {
        EXPECT_EQ(values, std::vector<std::string>{"uid=sec,o=example"}) << name;
    }
    for (const char* name : {"KS_KSIRA_TYPE", "KS_KSIRA_LDAP_URI", "KS_KSIRA_LDAP_SUFFIX",
                             "KS_KSIRA_LDAP_BIND_DN", "KS_KSIRA_LDAP_BIND_PWD_FILE"}) {
        unsetenv(name);
    }
    ksreg::reset_registry();
}

// Failures of the policy server's steps end the run with the step's message; what the
// options name as a password must be an owner-only file.
TEST_F(ProxyConfig, FailedStepsAndRefusedPasswords) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::vector<uint32_t> shown;
        bool changesPolicy;
        long notResponding;
        const char* logged;  // in the configuration log
    };
    const std::string literal = "adm-pw";
    const std::string open = root() + "/open.pw";
    writeFile(open, "adm-pw\n");
    chmod(open.c_str(), 0644);
    const Case cases[] = {
        {"an administrator group DN without kq-admin",
         [] { writeFile(registry(), registryText("cn=admins,o=example")); },
         {kServerFailed, kConfigFailed}, false, 0,
         "QLBCO0413E   An invalid DN was retrieved for the admin group cn=admins,o=example"},
        {"the policy server stops answering after the login",
         [] { ksadmin::set_unreachable_after(1); }, {kNotResponding, kServerFailed, kConfigFailed},
         false, 1, "QLBCO0216E"},
        {"an ACL entry that the policy refuses",
         [] {
             // The primary group lacks 'v': the administrator's entry cannot be stored.
             std::string p = kPolicy;
             p.replace(p.find("TrmxldcsbvagWBRNMp"), 18, "TrmxldcsbagWBRNMp");
             p.replace(p.find("Tmdbsv"), 6, "Tmdbs");
             writeFile(policy(), p);
         },
         {kAclsFailed, kConfigFailed}, true, 0, "kqadmin_acl_setuser failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setUp();
        ksreg::reset_registry();
        std::string before = readFile(policy());
        RecordingIO io;
        EXPECT_NE(run(configArgs(pwFile()), io, [] {}), 0u);
        EXPECT_TRUE(io.shownInOrder(c.shown)) << io.allText();
        // The configuration's part: "not responding" once for the one call that failed.
        auto end = std::find(io.ids.begin(), io.ids.end(), kConfigFailed);
        EXPECT_EQ(std::count(io.ids.begin(), end, kNotResponding), c.notResponding);
        EXPECT_NE(readFile(logDir() + "msg__ksgtwcfg_utf8.log").find(c.logged), std::string::npos)
            << c.logged;
        if (!c.changesPolicy) {
            EXPECT_EQ(readFile(policy()), before);
        }
        ksadmin::set_unreachable_after(-1);
    }
    for (const std::string& pw : {literal, open}) {
        SCOPED_TRACE(pw);
        SetUp();
        std::string before = readFile(policy());
        RecordingIO io;
        EXPECT_NE(run(configArgs(pw), io), 0u);
        EXPECT_TRUE(io.shown(kPasswordFile)) << io.allText();
        EXPECT_EQ(io.allText().find("adm-pw"), std::string::npos);
        EXPECT_EQ(readFile(policy()), before);
    }
}

// The LDAP client's SSL settings come from the options; the key password is stored sealed
// and reads back through the administration API, and the file keeps its owner-only mode.
// Without a sealing key the run stops before the policy server or any key file changes.
TEST_F(ProxyConfig, SslKeyPasswordIsStoredSealedOrTheRunStops) {
    std::string keyPw = gtwcfg_test::root() + "/key.pw";
    writeFile(keyPw, "k3y-secret\n");
    chmod(keyPw.c_str(), 0600);
    chmod((confPath() + ".template").c_str(), 0600);
    std::vector<std::string> args = configArgs(pwFile());
    for (const char* w : {"-ssl_enable", "yes", "-keyfile", "/keys/ldap.kdb", "-key_label", "LDAP",
                          "-ssl_port", "636"}) {
        args.push_back(w);
    }
    *(std::find(args.begin(), args.end(), "-auth_port") + 1) = "none";
    args.push_back("-key_pwd");
    args.push_back(keyPw);

    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    std::string before = readFile(policy());
    RecordingIO refused;
    EXPECT_NE(run(args, refused), 0u);
    EXPECT_TRUE(refused.shown(kConfigFailed)) << refused.allText();
    // The engine took the failed first configuration back: the next run is a first one.
    EXPECT_FALSE(exists(confPath())) << refused.allText();
    EXPECT_EQ(readFile(policy()), before);
    EXPECT_FALSE(exists(keyDir() + "KSWebGTW.kdb"));
    ksreg::Group g;
    EXPECT_NE(ksreg::registry()->find_group("kswebgtw-servers", &g), 0u);

    std::string key = gtwcfg_test::root() + "/obf.key";
    writeFile(key, std::string(64, 'a') + "\n");
    chmod(key.c_str(), 0600);
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    ks_settings_reload();
    RecordingIO io;
    ASSERT_EQ(run(args, io), 0u) << io.allText();
    std::string conf = readFile(confPath());
    EXPECT_EQ(conf.find("k3y-secret"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ssl-keyfile-pwd = {ksobf}"), std::string::npos) << conf;
    EXPECT_NE(conf.find("ssl-keyfile-dn = LDAP"), std::string::npos) << conf;
    kqadmin_context local = nullptr;
    ASSERT_EQ(kqadmin_context_createlocal("", "", "", "local", &local, nullptr), 1);
    uint32_t n = 0;
    char** values = nullptr;
    ASSERT_EQ(kqadmin_cfg_getvalue(local, confPath().c_str(), "ldap", "ssl-keyfile-pwd", &n,
                                   &values, nullptr),
              1);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(values[0], "k3y-secret");
    kqadmin_free(values[0]);
    kqadmin_free(values);
    kqadmin_context_delete(local, nullptr);
    kqadmin_free(local);
    struct stat st {};
    ASSERT_EQ(stat(confPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // "-auth_port none" is no number: the registration takes the default port.
    std::string record =
        readFile(gtwcfg_test::root() + "/servers/KSWebGTW@web1.example.registration");
    EXPECT_NE(record.find("admin-port = 7237"), std::string::npos) << record;
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    ks_settings_reload();
}

// The LDAP client's SSL settings come from the runtime's ldap.conf unless an option names
// them; "SSL" in capitals is no SSL.
TEST_F(ProxyConfig, LdapClientSettingsGiveWayToOptions) {
    std::string key = gtwcfg_test::root() + "/obf.key";
    writeFile(key, std::string(64, 'b') + "\n");
    chmod(key.c_str(), 0600);
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    ks_settings_reload();
    std::string sealed;
    ASSERT_TRUE(ks_obfuscate_value("pw-a", &sealed));
    struct Case {
        const char* name;
        const char* ssl;
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"ldap.conf alone", "ssl", {},
         {"ssl-keyfile = /ldap/a.kdb", "ssl-keyfile-dn = A", "ssl-port = 636", "ssl-enabled = yes"},
         {}},
        {"an option wins", "ssl", {"-key_label", "B", "-ssl_port", "1636"},
         {"ssl-keyfile = /ldap/a.kdb", "ssl-keyfile-dn = B", "ssl-port = 1636"},
         {"ssl-keyfile-dn = A"}},
        {"-ssl_enable no wins", "ssl", {"-ssl_enable", "no"}, {},
         {"ssl-enabled = yes", "ssl-keyfile = /ldap"}},
        {"capitals are no SSL", "SSL", {}, {}, {"ssl-enabled = yes", "ssl-keyfile = /ldap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeFile(s_runtime + "/etc/ldap.conf",
                  std::string("[ksconfig]\nLdapSSL = ") + c.ssl +
                      "\nLdapSSLKeyFile = /ldap/a.kdb\nLdapSSLKeyFileDn = A\n"
                      "LdapSSLKeyFilePwd = " + sealed + "\n[ldap]\nssl-port = 636\n");
        std::vector<std::string> args = configArgs(pwFile());
        args.insert(args.end(), c.options.begin(), c.options.end());
        RecordingIO io;
        ASSERT_EQ(run(args, io), 0u) << io.allText();
        std::string conf = readFile(confPath());
        for (const std::string& line : c.present) {
            EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
        }
        for (const std::string& line : c.absent) {
            EXPECT_EQ(conf.find(line), std::string::npos) << line << "\n" << conf;
        }
        EXPECT_EQ(conf.find("pw-a"), std::string::npos);
    }
    unlink((s_runtime + "/etc/ldap.conf").c_str());
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    ks_settings_reload();
}

// Questions: a fully optioned run asks nothing, also when interactive; without the
// options the host, the administrator (again after a wrong password) and the port are asked.
TEST_F(ProxyConfig, QuestionsAskForWhatTheOptionsLeaveOpen) {
    std::vector<std::string> args = configArgs(pwFile());
    *(std::find(args.begin(), args.end(), "-interactive") + 1) = "yes";
    RecordingIO optioned;
    ASSERT_EQ(run(args, optioned), 0u) << optioned.allText();
    EXPECT_EQ(optioned.questions, 0);

    SetUp();
    RecordingIO io;
    io.answers = {"web2.example", "sec", "wrong", "sec", "adm-pw", "7300"};
    ASSERT_EQ(run({"-action", "config", "-vhosts", "b"}, io), 0u) << io.allText();
    EXPECT_EQ(io.questions, 6);
    EXPECT_EQ(io.count(0x35E1E196), 1u) << io.allText();
    std::string record =
        readFile(gtwcfg_test::root() + "/servers/KSWebGTW@web2.example.registration");
    EXPECT_NE(record.find("admin-port = 7300"), std::string::npos) << record;
    EXPECT_EQ(io.allText().find("wrong"), std::string::npos);
}

// Back at the password goes back to the host name, which keeps the name typed before.
TEST_F(ProxyConfig, BackAtThePasswordReturnsToTheHostName) {
    struct BackOnceIO : RecordingIO {
        bool backed = false;
        std::vector<std::string> hostDefaults;
        uint32_t promptString(uint32_t id, std::string& value, bool hidden) override {
            if (id == 0x35E1E0B2) {
                hostDefaults.push_back(value);
            }
            if (id == 0x35E1E084 && !backed) {
                backed = true;
                return GTWCFG_S_BACK;
            }
            return RecordingIO::promptString(id, value, hidden);
        }
    } io;
    io.answers = {"web3.example", "sec", "web3.example", "sec", "adm-pw", "7237"};
    ASSERT_EQ(run({"-action", "config", "-vhosts", "b"}, io), 0u) << io.allText();
    ASSERT_EQ(io.hostDefaults.size(), 2u);
    EXPECT_EQ(io.hostDefaults[1], "web3.example");
    // The name first proposed is the host's canonical name, as `hostname -f` gives it.
    std::string fqdn;
    if (FILE* f = popen("hostname -f 2>/dev/null", "r")) {
        char buf[256] = {};
        if (fgets(buf, sizeof buf, f) != nullptr) {
            fqdn = buf;
        }
        pclose(f);
    }
    while (!fqdn.empty() && (fqdn.back() == '\n' || fqdn.back() == ' ')) {
        fqdn.pop_back();
    }
    if (!fqdn.empty()) {
        EXPECT_EQ(io.hostDefaults[0], fqdn);
    }
    EXPECT_TRUE(exists(gtwcfg_test::root() + "/servers/KSWebGTW@web3.example.registration"));
}

// The root object space is known by its exact name: a longer name that begins with it is
// another space, and the root is made with its ACL beside it.
TEST_F(ProxyConfig, RootIsFoundByItsExactName) {
    writeFile(policy(), std::string(kPolicy) + "[object:/KSWebGTWx]\nobject-space = yes\n");
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    auto snap = snapshot();
    ASSERT_NE(snap, nullptr);
    bool exact = false;
    const ksazn::Object& root = snap->nearest("/KSWebGTW", &exact);
    EXPECT_TRUE(exact);
    ASSERT_GE(root.acl, 0);
    EXPECT_EQ(snap->acls[root.acl].name, "default-kswebgtw");
}

// Unconfiguration host by host: a partial one takes the host's object space and entries
// (policy data only as chosen) and leaves the service, the ACL and the registration; the last
// host with "all" takes everything the configuration made.
TEST_F(ProxyConfig, UnconfigurationTakesBackWhatWasChosen) {
    RecordingIO io;
    std::vector<std::string> args = configArgs(pwFile());
    args.back() = "a,b";
    ASSERT_EQ(run(args, io), 0u) << io.allText();
    const std::string keys = keyDir();
    auto unconfig = [&](const char* host, const char* remove) {
        RecordingIO u;
        uint32_t st = run({"-action", "unconfig", "-interactive", "no", "-admin_id", "sec",
                           "-admin_pwd", pwFile(), "-vhosts", host, "-remove", remove},
                          u);
        EXPECT_EQ(st, 0u) << u.allText();
    };
    auto spaces = [] {
        std::vector<std::string> names;
        auto snap = snapshot();
        for (const auto& [name, o] : snap->objects) {
            if (o.object_space) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    svcmgr::ServiceConfig service;

    unconfig("a", "acls");  // object spaces remain: no policy data goes
    EXPECT_EQ(spaces(), (std::vector<std::string>{"/KSWebGTW", "/KSWebGTW/a", "/KSWebGTW/b"}));
    std::string conf = readFile(confPath());
    EXPECT_NE(conf.find("unprotected-virtual-host = a"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("virtual-host = a\n"), conf.find("unprotected-virtual-host = a\n") + 12);
    EXPECT_EQ(services.readConfig("KSWebGTW", &service), 0);
    EXPECT_TRUE(exists(keys + "KSWebGTW.kdb"));

    // The last host with "all" while a's object space stays: the local part goes, the
    // policy data stays for a.
    unconfig("b", "all");
    EXPECT_EQ(spaces(), (std::vector<std::string>{"/KSWebGTW", "/KSWebGTW/a"}));
    EXPECT_GE(snapshot()->group_index("KSWebGTW"), 0);
    EXPECT_FALSE(exists(keys + "KSWebGTW.kdb"));
    EXPECT_FALSE(exists(gtwcfg_test::root() + "/servers/KSWebGTW@web1.example.registration"));
    EXPECT_NE(services.readConfig("KSWebGTW", &service), 0);
    EXPECT_EQ(identityGroups(), std::vector<std::string>{"(no user)"});
    EXPECT_EQ(readFile(registry()).find("KSWebGTW/"), std::string::npos) << readFile(registry());

    // One host configured and unconfigured with "all": nothing of the plug-in stays.
    SetUp();
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    // The server's database, as the authorization server makes it where db-file names it.
    const std::string db = gtwcfg_test::root() + "/db/kswebgtw.db";
    ASSERT_NE(readFile(confPath()).find("db-file = " + db), std::string::npos);
    mkdir((gtwcfg_test::root() + "/db").c_str(), 0700);
    writeFile(db, "db");
    unconfig("b", "all");
    EXPECT_FALSE(exists(db));
    EXPECT_TRUE(spaces().empty());
    auto snap = snapshot();
    EXPECT_LT(snap->group_index("KSWebGTW"), 0);
    for (const auto& acl : snap->acls) {
        EXPECT_NE(acl.name, "default-kswebgtw");
    }
    for (const char* group : {"kswebgtw-servers", "kswebgtw-mpa-servers"}) {
        ksreg::Group g;
        EXPECT_NE(ksreg::registry()->find_group(group, &g), 0u) << group;
    }
    for (const char* file : {"KSWebGTW.kdb", "KSWebGTW.sth"}) {
        EXPECT_FALSE(exists(keys + file)) << file;
    }
    EXPECT_FALSE(exists(gtwcfg_test::root() + "/servers/KSWebGTW@web1.example.registration"));
    EXPECT_NE(services.readConfig("KSWebGTW", &service), 0);
}

// A first configuration replaces a running old service: stopped, deleted and made again.
TEST_F(ProxyConfig, RunningOldServiceIsStoppedAndMadeAgain) {
    svcmgr::ServiceManager services(gtwcfg_services_dir(), KS_SVCSUP);
    svcmgr::Status before;
    ASSERT_TRUE(startOldService(services, "ready", 30, &before));

    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    EXPECT_NE(kill(before.pid, 0), 0) << "the old server still runs";
    svcmgr::ServiceConfig made;
    ASSERT_EQ(services.readConfig("KSWebGTW", &made), 0);
    EXPECT_EQ(made.argv, std::vector<std::string>{gtwcfg_test::root() + "/bin/kswebgtw"});
}

// With the policy server not answering, a forced unconfiguration still takes the local part
// back: the service and the key files go, and the failed unregistration is reported.
TEST_F(ProxyConfig, ForcedUnconfigurationCleansUpLocally) {
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    ksadmin::set_unreachable_after(0);
    RecordingIO u;
    EXPECT_NE(run({"-action", "unconfig", "-interactive", "no", "-force", "yes", "-admin_id", "sec",
                   "-admin_pwd", pwFile(), "-vhosts", "b", "-remove", "none"},
                  u),
              0u);
    ksadmin::set_unreachable_after(-1);
    EXPECT_TRUE(u.shownInOrder({0x35E1E196, 0x35E1E0EE})) << u.allText();
    EXPECT_FALSE(exists(keyDir() + "KSWebGTW.kdb"));
    EXPECT_FALSE(exists(keyDir() + "KSWebGTW.sth"));
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    svcmgr::ServiceConfig service;
    EXPECT_NE(services.readConfig("KSWebGTW", &service), 0);
}

// kswebgtw.conf as configurations leave it, against golden files in which the install roots
// and the sealed key password stand as @ROOT@, @RUNTIME@ and @SEALED@; the file keeps its
// owner-only mode. Of the authentication libraries the runtime holds hdrgate and ssomint, the
// only mechanisms named. GTWCFG_WRITE_GOLDEN=1 writes the golden files instead.
TEST_F(ProxyConfig, ConfigurationFileMatchesItsGoldenForm) {
    // The hosts are chosen on the page (0-based indexes of the hosts offered), so that the
    // hosts not chosen are known.
    struct Run {
        const char* action;
        const char* chosen;
    };
    struct Case {
        const char* golden;
        std::string tmpl;
        const char* ldapSsl;  // LdapSSL of the runtime's ldap.conf; null: no such file
        std::vector<std::string> servers;
        std::vector<Run> runs;
    };
    const std::string withLogaudit =
        "[aznapi-configuration]\nlogaudit = yes\nazn-app-host =\n[gtwconfig]\nversion = "
        "7.0.0.2\n";
    const Case cases[] = {
        // No logaudit: logcfg. LdapSSL in capitals is no SSL: no [ldap] entries. b is
        // protected, a is not.
        {"logcfg", kTemplate, "SSL", {"a", "b"}, {{"config", "1 "}}},
        // logaudit: auditlog. The missing [ksweb-plugins] is added at the end; the LDAP
        // client's SSL settings with the key password sealed.
        {"logaudit", withLogaudit, "ssl", {"a", "b"}, {{"config", "1 "}}},
        // b protected, then the unprotected a: its entry goes, and it comes before b.
        {"reprotected", kTemplate, nullptr, {"a", "b", "c"}, {{"config", "1 "}, {"config", "0 "}}},
        // Two of three hosts unconfigured: b stays protected, a and c become unprotected.
        {"two-of-three-unconfigured", kTemplate, nullptr, {"a", "b", "c"},
         {{"config", "0 1 2 "}, {"unconfig", "0 2 "}}},
    };
    std::string sealed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        SetUp();
        ASSERT_TRUE(ks_obfuscate_value("ldap-key-pw", &sealed));
        writeFile(confPath() + ".template", c.tmpl);
        chmod((confPath() + ".template").c_str(), 0600);
        if (c.ldapSsl != nullptr) {
            writeFile(s_runtime + "/etc/ldap.conf",
                      std::string("[ksconfig]\nLdapSSL = ") + c.ldapSsl +
                          "\nLdapSSLKeyFile = /ldap/client.kdb\nLdapSSLKeyFileDn = LDAP client\n"
                          "LdapSSLKeyFilePwd = " + sealed + "\n[ldap]\nssl-port = 636\n");
        }
        m_servers = c.servers;
        for (const Run& r : c.runs) {
            std::vector<std::string> args = {"-action", r.action, "-admin_id", "sec",
                                             "-admin_pwd", pwFile()};
            for (const char* w : std::string(r.action) == "config"
                                     ? std::vector<const char*>{"-host", "web1.example",
                                                                "-auth_port", "7237"}
                                     : std::vector<const char*>{"-remove", "none"}) {
                args.emplace_back(w);
            }
            RecordingIO io;
            io.answers = {r.chosen};
            ASSERT_EQ(run(args, io), 0u) << r.action << " " << r.chosen << "\n" << io.allText();
            EXPECT_EQ(io.questions, 1);
        }
        unlink((s_runtime + "/etc/ldap.conf").c_str());
        std::string text = readFile(confPath());
        for (auto [from, to] : {std::pair{s_runtime, std::string("@RUNTIME@")},
                                std::pair{root(), std::string("@ROOT@")}}) {
            for (size_t at; (at = text.find(from)) != std::string::npos;) {
                text.replace(at, from.size(), to);
            }
        }
        text = std::regex_replace(text, std::regex("\\{ksobf\\}[^\n]*"), "{ksobf}@SEALED@");
        std::string golden = std::string(GTWCFG_TESTDATA) + "/" + c.golden + ".golden.conf";
        if (getenv("GTWCFG_WRITE_GOLDEN") != nullptr) {
            writeFile(golden, text);
        }
        EXPECT_EQ(text, readFile(golden));
        struct stat st {};
        ASSERT_EQ(stat(confPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    m_servers = {"a", "b"};

    // Unconfiguration of a file without [ksweb-plugins] names the stanza it cannot find.
    SetUp();
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    ZStanzaFileProperties p(confPath().c_str());
    p.deleteStanza("ksweb-plugins");
    p.store(confPath().c_str());
    RecordingIO u;
    EXPECT_NE(run(unconfigArgs("b", "none"), u), 0u);
    EXPECT_TRUE(u.shownInOrder({0x35E1E0EA, 0x35E1E0CD})) << u.allText();
}

// The server's key database opens with the password that its stash gives, and a masked
// stash of that password, as an operator brings one, opens as well.
TEST_F(ProxyConfig, KeyDatabaseOpensWithTheStashedPassword) {
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    const std::string stash = keyDir() + "KSWebGTW.sth";
    char password[TRV_STASH_MAX_PASSWORD + 1] = {};
    ASSERT_EQ(trv_stash_read_file(stash.c_str(), password), 0);
    const std::string passFile = root() + "/kdb.pw";
    writeFile(passFile, std::string(password) + "\n");
    chmod(passFile.c_str(), 0600);
    auto opens = [&](const std::string& pass) {
        std::string cmd = "openssl pkcs12 -in '" + keyDir() + "KSWebGTW.kdb' -noout -passin 'file:" +
                          pass + "' >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    EXPECT_TRUE(opens(passFile));
    writeFile(passFile, "not-the-password\n");
    EXPECT_FALSE(opens(passFile));

    std::string masked = "TRVSTH1\n" + std::string(1, static_cast<char>(strlen(password)));
    for (const char* c = password; *c != '\0'; ++c) {
        masked.push_back(static_cast<char>(*c ^ 0xA7));
    }
    writeFile(stash, masked);
    char again[TRV_STASH_MAX_PASSWORD + 1] = {};
    ASSERT_EQ(trv_stash_read_file(stash.c_str(), again), 0);
    EXPECT_STREQ(again, password);
    unlink(passFile.c_str());
}

// Groups that exist already (a creation refused with reason 1) are imported, and the run
// goes on and gives them their descriptions.
TEST_F(ProxyConfig, ExistingGroupsAreImported) {
    writeFile(registry(), registryText("cn=kq-admin,ou=groups,o=example") +
                              "[group:kswebgtw-servers]\ndescription = old\n"
                              "[group:su-admins]\n");
    ksreg::reset_registry();
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    EXPECT_FALSE(io.shown(0x35E1E197)) << io.allText();
    ksreg::Group g;
    ASSERT_EQ(ksreg::registry()->find_group("kswebgtw-servers", &g), 0u);
    EXPECT_EQ(g.description, "Container group for all WebGTW servers.");
    EXPECT_EQ(identityGroups(), (std::vector<std::string>{"SecurityGroup", "kswebgtw-servers"}));
}

// "all" on the last host when the ACL and the action group are gone already: those answers
// pass without a report.
TEST_F(ProxyConfig, MissingAclAndActionGroupPassOnRemoval) {
    RecordingIO io;
    ASSERT_EQ(run(configArgs(pwFile()), io), 0u) << io.allText();
    // Taken out of the policy behind the configuration's back.
    ZStanzaFileProperties p(policy().c_str());
    ASSERT_TRUE(p.hasStanza("acl:default-kswebgtw")) << p.toText();
    p.deleteStanza("acl:default-kswebgtw");
    p.removeEntry("object:/KSWebGTW", "acl");
    ASSERT_TRUE(p.hasEntry("action-groups", "KSWebGTW")) << p.toText();
    p.removeEntry("action-groups", "KSWebGTW");
    p.deleteStanza("action-info:KSWebGTW");
    p.store(policy().c_str());
    RecordingIO u;
    EXPECT_EQ(run(unconfigArgs("b", "all"), u), 0u) << u.allText();
    EXPECT_FALSE(u.shown(0x35E1E197)) << u.allText();
    EXPECT_FALSE(u.shown(0x35E1E0FA)) << u.allText();
    ksreg::Group g;
    EXPECT_NE(ksreg::registry()->find_group("kswebgtw-servers", &g), 0u);
}

// An old service that stays stop pending beyond the 30 waits fails the first configuration
// with "The service could not be stopped." and stays as it was.
TEST_F(ProxyConfig, OldServiceThatDoesNotStopFailsTheConfiguration) {
    svcmgr::ServiceManager services(gtwcfg_services_dir(), KS_SVCSUP);
    svcmgr::Status status;
    // Stop pending for longer than the configuration waits.
    ASSERT_TRUE(startOldService(services, "stubborn", 600, &status));
    m_stopWaitMs = 20;
    RecordingIO io;
    EXPECT_NE(run(configArgs(pwFile()), io), 0u);
    m_stopWaitMs = 1000;
    EXPECT_TRUE(io.shownInOrder({0x35E1E187, 0x35E1E0D3, kConfigFailed})) << io.allText();
    svcmgr::ServiceConfig kept;
    ASSERT_EQ(services.readConfig("KSWebGTW", &kept), 0);
    EXPECT_EQ(kept.argv, (std::vector<std::string>{SVCMGR_TEST_SERVICE, "stubborn"}));
    svcmgr::State state = svcmgr::kStopped;
    EXPECT_EQ(services.queryState("KSWebGTW", &state), 0);
    EXPECT_EQ(state, svcmgr::kStopPending);
    // The stubborn program is this test's: it ends, and the service with it.
    ASSERT_EQ(services.queryStatus("KSWebGTW", &status), 0);
    ASSERT_GT(status.pid, 0);
    kill(status.pid, SIGKILL);
    EXPECT_TRUE(waitForState(services, svcmgr::kStopped, &status));
    EXPECT_EQ(services.remove("KSWebGTW"), 0);
}

// A site whose name holds a run of blanks: its object space is named with one blank, and
// unconfiguration deletes that space, and the root with it.
TEST_F(ProxyConfig, HostWithBlanksIsDeletedUnderTheNameItWasMadeWith) {
    m_servers = {"a", "my  site"};
    std::vector<std::string> args = configArgs(pwFile());
    args.back() = "my  site";
    RecordingIO io;
    ASSERT_EQ(run(args, io), 0u) << io.allText();
    bool exact = false;
    snapshot()->nearest("/KSWebGTW/my site", &exact);
    EXPECT_TRUE(exact);
    RecordingIO u;
    EXPECT_EQ(run(unconfigArgs("my  site", "objspace"), u), 0u) << u.allText();
    m_servers = {"a", "b"};
    const auto after = snapshot();
    for (const auto& [name, o] : after->objects) {
        EXPECT_FALSE(o.object_space) << name;
    }
}

TEST(ProxyConfigNames, ObjectSpaceHostsAreTrimmedAlike) {
    const std::pair<const char*, const char*> cases[] = {
        {"www", "www"}, {"  www", "www"}, {"www  ", "www"}, {"my \t  host", "my host"}, {"", ""},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(gtwcfg_objspace_host(in), want) << "'" << in << "'";
    }
}

}  // namespace
