// Instances configured and removed by the engine in a private installation: the installed
// templates and pages, the administration API over a registry and policy file of the
// installation, the services directory with the real supervisor, and vexgardd started by it.
// What a run leaves in the files, the key database (opened by openssl with the stashed
// password), the policy store and the registry, and what a TLS client is served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/mfc/scripted.h"
#include "platform/trvkit/trv_stash.h"
#include "reverseproxy/config/instance_register.h"
#include "reverseproxy/config/instance_remove.h"
#include "reverseproxy/config/instance_run.h"
#include "reverseproxy/config/instance_service.h"
#include "reverseproxy/config/instance_values.h"
#include "tests/fixtures/process_util.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/ksadminapi/seam.h"

namespace {

using namespace vrwebcfg;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int sh(const std::string& command) {
    return std::system(command.c_str());
}

// The output of a shell command.
std::string output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string value(const std::string& file, const char* stanza, const char* key) {
    try {
        ZStanzaFileProperties p(file.c_str());
        const char* v = p.getProperty(stanza, key);
        return v != nullptr ? v : "";
    } catch (const ZException&) {
        return "(unreadable)";
    }
}

// Every file under the directory with its contents, for comparing a tree before and after.
std::string snapshot(const std::string& dir) {
    return output("cd '" + dir +
                  "' && find . -path ./log -prune -o -type f -print0 | sort -z | "
                  "xargs -0 sha256sum | sha256sum");
}

const char kHost[] = "vexhost.test";

class InstanceEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrwebcfg_engine_XXXXXX";
        m_root = mkdtemp(tmpl);
        m_install = m_root + "/install";
        m_rte = m_root + "/rte";
        const std::string src = KS_SOURCE_DIR;
        const std::string build = KS_BUILD_DIR;
        for (const char* d : {"", "/etc", "/log", "/db", "/bin", "/lib", "/nls", "/html.kelvani",
                              "/html.kelvani/docs", "/html.kelvani/docs/icons",
                              "/html.kelvani/docs/pics", "/html.kelvani/lib"}) {
            mkdir((m_install + d).c_str(), 0755);
        }
        mkdir(m_rte.c_str(), 0755);
        mkdir((m_rte + "/etc").c_str(), 0755);
        writeFile(m_rte + "/etc/ks.conf", "[ksrte]\nuser-reg-type = ldap\n");
        writeFile(m_rte + "/etc/ldap.conf", "[ldap]\nhost = 127.0.0.1\n");

        // What the installation brings, as vrwebcfgwin_layout.sh lays it out: the templates
        // (the instance file's with the server's account: this user, or nobody for root), the
        // pages, the server program and its libraries.
        std::string templ = readFile(src + "/data/vexgardd/vexgardd.conf.template");
        for (auto [key, command] : {std::pair<std::string, std::string>{"unix-user", "id -un"},
                                    {"unix-group", "id -gn"}}) {
            std::string name =
                m_asRoot ? (key == "unix-user" ? "nobody" : "nogroup") : output(command);
            name.erase(name.find_last_not_of('\n') + 1);
            const std::string line = key + " = ksweb";
            templ.replace(templ.find(line), line.size(), key + " = " + name);
        }
        writeFile(m_install + "/etc/vexgardd.conf.template", templ);
        writeFile(m_install + "/etc/routing.template",
                  readFile(src + "/data/vexgardd/routing") +
                      "# logs under %KSWEBLOGDIR% and %KSWEBLOGDIR%\n");
        writeFile(m_install + "/etc/ksinfo-ksweb.lst.template",
                  "etc/vexgardd-<instance>.conf www-<instance>\nlog/\n");
        writeFile(m_install + "/etc/vrwebbackup.lst.template", "www-<instance>/jct\n");
        sh("cp '" + src + "/data/vexgardd/docs/index.html' '" + m_install + "/html.kelvani/docs/'");
        writeFile(m_install + "/html.kelvani/docs/icons/logo.gif", "GIF89a");
        writeFile(m_install + "/html.kelvani/docs/pics/back.gif", "GIF89a");
        sh("cp -r '" + src + "/data/html' '" + m_install + "/html.kelvani/lib/html' && cp -r '" +
           src + "/data/vexgardd/mgt-pages/.' '" + m_install + "/html.kelvani/lib/html/'");
        symlink((build + "/programs/vexgardd/vexgardd").c_str(),
                (m_install + "/bin/vexgardd").c_str());
        symlink((build + "/webruntime/vxadmin/libvxadmin.so").c_str(),
                (m_install + "/lib/libvxadmin.so").c_str());
        symlink((build + "/root/nls/NQS").c_str(), (m_install + "/nls/NQS").c_str());

        // The registry (the administrator, the servers' groups, the group that places new
        // groups) and the policy store of the installation, and its obfuscation key.
        writeFile(m_install + "/etc/ks-registry.conf",
                  "[user:sec_master]\npassword = " + ksreg::hash_password("adm-pw", 1000) +
                      "\ngroup = kq-admin\n[group:kq-admin]\ndn = cn=kq-admin,o=example\n"
                      "[group:securitygroup]\n[group:vexgard-servers]\n[group:divarud-servers]\n"
                      "[group:kqacld-servers]\ndn = cn=kqacld-servers,ou=groups,o=example\n");
        writeFile(m_install + "/etc/ks-policy.conf",
                  "[action-groups]\nprimary = TrmxldcsbvagWBRNMp\n[acl:default-root]\n"
                  "any-other = T\nunauthenticated = T\n[acl:default-management]\n"
                  "group:kq-admin = Tmdbsv\nany-other = T\n[object:/]\nacl = default-root\n"
                  "[object:/Management]\nacl = default-management\n");
        writeFile(m_install + "/etc/obfuscation.key", std::string(64, 'b') + "\n");
        chmod((m_install + "/etc/obfuscation.key").c_str(), 0600);
        writeFile(m_install + "/etc/ks-settings.conf",
                  "[ksz]\nobfuscation-key-file = " + m_install + "/etc/obfuscation.key\n");
        // Laid out by root: the server's account passes through the root and has the
        // registry and the key, owner-only.
        if (m_asRoot) {
            chmod(m_root.c_str(), 0711);
            for (const char* file : {"/etc/ks-registry.conf", "/etc/obfuscation.key"}) {
                const std::string path = m_install + file;
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            }
        }
        setenv("KS_INSTALL_ROOT", m_install.c_str(), 1);
        unsetenv("KS_SETTINGS_FILE");
        ks_settings_reload();
        ksreg::reset_registry();
        m_services = std::make_unique<svcmgr::ServiceManager>(servicesDir(m_install), KS_SVCSUP);
    }

    void TearDown() override {
        // Every instance service this test started ends with it.
        for (const char* inst : {"web1", "web2"}) {
            const std::string name = instanceServiceName(inst);
            if (m_services->openService(name) == 0)
                m_services->stop(name);
        }
        for (int i = 0; i < 200; ++i) {
            svcmgr::State a = svcmgr::kStopped, b = svcmgr::kStopped;
            m_services->queryState(instanceServiceName("web1"), &a);
            m_services->queryState(instanceServiceName("web2"), &b);
            if (a == svcmgr::kStopped && b == svcmgr::kStopped)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const char* name : {"KS_KSIRA_TYPE", "KS_KSIRA_LDAP_URI", "KS_KSIRA_LDAP_SUFFIX",
                                 "KS_KSIRA_LDAP_BIND_DN", "KS_KSIRA_LDAP_BIND_PWD_FILE"}) {
            unsetenv(name);
        }
        ksreg::reset_registry();
        kstest::remove_dir(m_root);
    }

    CfgValues values(const std::string& instance) {
        CfgValues v;
        v.runtimeDir = m_rte;
        v.installDir = m_install;
        v.registryType = "ldap";
        v.domain = "Default";
        v.hostName = kHost;
        v.listenPort = std::to_string(kstest::free_port());
        v.adminId = "sec_master";
        v.adminPwd = "adm-pw";
        v.instance = instance;
        v.useLogicalInterface = true;
        v.ipAddress = "127.0.0.1";
        v.httpAllowed = true;
        // Two ports that are free and not the same.
        int http = kstest::free_port(), https = kstest::free_port();
        while (https == http)
            https = kstest::free_port();
        v.httpPort = std::to_string(http);
        v.httpsAllowed = true;
        v.httpsPort = std::to_string(https);
        v.docRoot = m_install + "/www-" + instance + "/docs";
        return v;
    }

    // One configuration or removal run with its own interaction object and scripted boxes.
    bool configure(const CfgValues& v, unsigned waitS = 60) {
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io(m_install + "/log/msg__vrweb_config.log", ui);
        RunEnv env{io, ui, *m_services, "", waitS};
        bool ok = configInstance(env, v);
        m_boxes = ui.shown().size();
        return ok;
    }
    bool unconfigure(const CfgValues& v) {
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io(m_install + "/log/msg__vrweb_config.log", ui);
        RunEnv env{io, ui, *m_services, "", 60};
        bool ok = unconfigInstance(env, v);
        m_lastBox = ui.shown().empty() ? "" : ui.shown().back().dialog.text;
        return ok;
    }

    std::string conf(const std::string& instance) const {
        return m_install + "/etc/vexgardd-" + instance + ".conf";
    }
    std::string policy() const { return readFile(m_install + "/etc/ks-policy.conf"); }
    std::string registry() const { return readFile(m_install + "/etc/ks-registry.conf"); }
    bool running(const std::string& instance) {
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io("/dev/null", ui);
        return InstanceService(io, ui, *m_services).isServiceRunning(instance);
    }
    // The clear password of the instance's key database, from its stash.
    std::string stashedPassword(const std::string& instance) {
        char buf[TRV_STASH_MAX_PASSWORD + 1] = {};
        if (trv_stash_read_file((m_install + "/www-" + instance + "/certs/kssrv.sth").c_str(),
                                buf) != 0) {
            return "";
        }
        return buf;
    }

    // The account the process of the instance's server runs as.
    std::string serverAccount(const std::string& instance) {
        svcmgr::Status s;
        if (m_services->queryStatus(instanceServiceName(instance), &s) != 0 || s.pid <= 0)
            return "(not running)";
        std::string user = output("ps -o user= -p " + std::to_string(s.pid));
        user.erase(user.find_last_not_of(" \n") + 1);
        return user;
    }

    const bool m_asRoot = geteuid() == 0;
    std::string m_root, m_install, m_rte;
    std::unique_ptr<svcmgr::ServiceManager> m_services;
    std::size_t m_boxes = 0;
    std::string m_lastBox;
};

// The main road: an instance made, serving its own certificate through the service layer, a
// second one beside it, and both removed again.
TEST_F(InstanceEngine, InstancesAreConfiguredServedAndRemoved) {
    CfgValues web1 = values("web1");
    ASSERT_TRUE(configure(web1)) << readFile(m_install + "/log/msg__vrweb_config.log");
    EXPECT_EQ(value(conf("web1"), "vexgard-config", "status"), "config");
    struct stat st {};
    ASSERT_EQ(stat(conf("web1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the instance file is readable by others";

    // The instance's files where the layout puts them.
    for (const char* rel :
         {"/etc/ksinfo-ksweb-web1.lst", "/etc/vrwebbackup-web1.lst", "/etc/routing",
          "/www-web1/jct", "/www-web1/log", "/www-web1/lib/html", "/www-web1/docs/index.html",
          "/www-web1/docs/icons/logo.gif", "/www-web1/docs/pics/back.gif",
          "/www-web1/certs/kssrv.kdb", "/www-web1/certs/kssrv.sth",
          "/keytab-web1/web1-vexgardd.kdb", "/keytab-web1/web1-vexgardd.sth"}) {
        EXPECT_TRUE(exists(m_install + rel)) << rel;
    }
    // Only the first "<instance>" of a line is replaced; the routing template's first
    // placeholder gets the log directory.
    EXPECT_EQ(readFile(m_install + "/etc/ksinfo-ksweb-web1.lst"),
              "etc/vexgardd-web1.conf www-<instance>\nlog/\n");
    EXPECT_NE(readFile(m_install + "/etc/routing")
                  .find("# logs under " + m_install + "/log and %KSWEBLOGDIR%\n"),
              std::string::npos);
    EXPECT_EQ(value(conf("web1"), "ssl", "vexgard-cert-keyfile"),
              m_install + "/www-web1/certs/kssrv.kdb");
    EXPECT_EQ(value(conf("web1"), "aznapi-configuration", "ks-user-name"),
              std::string("web1-vexgardd/") + kHost);

    // The key database opens with the stashed password: the self-signed certificate of the
    // host under its label, with a 2048-bit key.
    std::string kdbPassword = stashedPassword("web1");
    ASSERT_FALSE(kdbPassword.empty());
    setenv("KDB_PW", kdbPassword.c_str(), 1);
    const std::string kdb = m_install + "/www-web1/certs/kssrv.kdb";
    std::string info =
        output("openssl pkcs12 -info -in '" + kdb + "' -nodes -passin env:KDB_PW 2>&1");
    EXPECT_NE(info.find("friendlyName: Vexgard-Test-Only"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("subject=CN = ") + kHost), std::string::npos) << info;
    EXPECT_NE(output("openssl pkcs12 -in '" + kdb +
                     "' -nocerts -nodes -passin env:KDB_PW 2>/dev/null | openssl pkey -noout "
                     "-text 2>&1")
                  .find("Private-Key: (2048 bit"),
              std::string::npos);
    unsetenv("KDB_PW");

    // The service layer started vexgardd, which serves that certificate; made by root, the
    // server runs as the account of its file once it has bound its ports, which has its files.
    EXPECT_TRUE(running("web1"));
    std::string me = output("id -un");
    me.erase(me.find_last_not_of('\n') + 1);
    EXPECT_EQ(serverAccount("web1"), m_asRoot ? "nobody" : me);
    if (m_asRoot) {
        for (const char* rel : {"/etc/vexgardd-web1.conf", "/www-web1/certs/kssrv.sth",
                                "/www-web1/jct", "/keytab-web1/web1-vexgardd.kdb"}) {
            ASSERT_EQ(stat((m_install + rel).c_str(), &st), 0) << rel;
            EXPECT_EQ(st.st_uid, 65534u) << rel;
        }
        ASSERT_EQ(stat((m_install + "/etc/ks-registry.conf").c_str(), &st), 0);
        EXPECT_EQ(std::make_pair(st.st_uid, st.st_mode & 0777),
                  std::make_pair(uid_t{65534}, mode_t{0600}))
            << "the registry root changed is no longer the server's";
    }
    std::string served = output("openssl s_client -connect 127.0.0.1:" + web1.httpsPort +
                                " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>&1");
    EXPECT_NE(served.find(std::string("CN = ") + kHost), std::string::npos) << served;

    // The policy objects and the groups.
    const std::string policy1 = policy(), registry1 = registry();
    for (const std::string& part :
         {std::string("[object:/Vexgard]"), std::string("[acl:default-vexgard]"),
          std::string("[object:/Vexgard/") + kHost + "-web1]"}) {
        EXPECT_NE(policy1.find(part), std::string::npos) << part << "\n" << policy1;
    }
    EXPECT_NE(registry1.find("[group:su-admins]"), std::string::npos) << registry1;
    EXPECT_NE(registry1.find("[group:su-excluded]"), std::string::npos) << registry1;
    ksreg::User identity;
    ASSERT_EQ(ksreg::registry()->find_user(std::string("web1-vexgardd/") + kHost, &identity), 0u);
    std::sort(identity.groups.begin(), identity.groups.end());
    EXPECT_EQ(identity.groups,
              (std::vector<std::string>{"divarud-servers", "securitygroup", "vexgard-servers"}));

    // A second instance finds the object space, the ACL and the groups and adds its server
    // object; the routing file of the first stays.
    const std::string routing = readFile(m_install + "/etc/routing");
    CfgValues web2 = values("web2");
    ASSERT_TRUE(configure(web2)) << readFile(m_install + "/log/msg__vrweb_config.log");
    const std::string policy2 = policy();
    EXPECT_NE(policy2.find(std::string("[object:/Vexgard/") + kHost + "-web2]"), std::string::npos);
    auto stanza = [](const std::string& text, const std::string& head) {
        std::size_t at = text.find(head);
        return at == std::string::npos ? std::string()
                                       : text.substr(at, text.find("\n[", at + 1) - at);
    };
    EXPECT_EQ(stanza(policy2, "[acl:default-vexgard]"), stanza(policy1, "[acl:default-vexgard]"));
    EXPECT_EQ(stanza(registry(), "[group:su-admins]"), stanza(registry1, "[group:su-admins]"));
    EXPECT_EQ(readFile(m_install + "/etc/routing"), routing);

    // No file of the installation holds a password in the clear.
    std::vector<std::string> secrets = {kdbPassword, stashedPassword("web2"), "adm-pw"};
    for (const char* inst : {"web1", "web2"}) {
        std::string clear;
        ASSERT_TRUE(
            ks_deobfuscate_value(value(conf(inst), "aznapi-configuration", "ks-user-pwd"), &clear))
            << inst;
        secrets.push_back(clear);
    }
    for (const std::string& s : secrets) {
        ASSERT_GE(s.size(), 6u);
        EXPECT_EQ(output("grep -rlsF -- '" + s + "' '" + m_install + "/'"), "");
    }

    // Removing one of two keeps the routing file; removing the last one deletes it.
    ASSERT_TRUE(unconfigure(web2)) << readFile(m_install + "/log/msg__vrweb_config.log");
    EXPECT_TRUE(exists(m_install + "/etc/routing"));
    EXPECT_FALSE(exists(conf("web2")));
    EXPECT_EQ(value(conf("web2") + ".bak", "vexgard-config", "status"), "unconfig");
    EXPECT_FALSE(exists(m_install + "/keytab-web2"));
    EXPECT_EQ(m_services->openService(instanceServiceName("web2")), ENOENT);
    EXPECT_EQ(policy().find(std::string("[object:/Vexgard/") + kHost + "-web2]"),
              std::string::npos);
    EXPECT_EQ(ksreg::registry()->find_user(std::string("web2-vexgardd/") + kHost, &identity),
              ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_TRUE(running("web1"));
    ASSERT_TRUE(unconfigure(web1));
    EXPECT_FALSE(exists(m_install + "/etc/routing"));
    EXPECT_FALSE(running("web1"));
    // What stays: the server root with its key database.
    EXPECT_TRUE(exists(m_install + "/www-web1/certs/kssrv.kdb"));
}

// A removal whose administrator login fails changes nothing: the service runs on, and the
// files, the policy store and the registry stay as they were.
TEST_F(InstanceEngine, RemovalWithWrongPasswordChangesNothing) {
    CfgValues web1 = values("web1");
    ASSERT_TRUE(configure(web1)) << readFile(m_install + "/log/msg__vrweb_config.log");
    const std::string before = snapshot(m_install);
    CfgValues wrong = web1;
    wrong.adminPwd = "not-the-password";
    EXPECT_FALSE(unconfigure(wrong));
    EXPECT_FALSE(m_lastBox.empty()) << "the refused login is not shown";
    EXPECT_EQ(snapshot(m_install), before);
    EXPECT_EQ(value(conf("web1"), "vexgard-config", "status"), "config");
    EXPECT_TRUE(running("web1"));
}

// A service that cannot start (its HTTPS port is taken) leaves the instance "partial", with
// what the run made in place.
TEST_F(InstanceEngine, ServiceThatCannotStartLeavesInstancePartial) {
    CfgValues web1 = values("web1");
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(web1.httpsPort)));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_FALSE(configure(web1));
    close(holder);
    EXPECT_EQ(value(conf("web1"), "vexgard-config", "status"), "partial");
    EXPECT_FALSE(running("web1"));
    EXPECT_EQ(m_services->openService(instanceServiceName("web1")), 0);
    EXPECT_TRUE(exists(m_install + "/www-web1/certs/kssrv.kdb"));
    EXPECT_NE(readFile(m_install + "/log/msg__vrweb_config.log")
                  .find("NTXCF0473E   The Vexgard instance 'web1' failed to configure."),
              std::string::npos);
}

// A server that never reports that it is ready is waited for only as long as the limit: the
// start fails, and the service stops again.
TEST_F(InstanceEngine, StartWaitIsBounded) {
    unlink((m_install + "/bin/vexgardd").c_str());
    writeFile(m_install + "/bin/vexgardd", "#!/bin/sh\nexec sleep 600\n");
    chmod((m_install + "/bin/vexgardd").c_str(), 0755);
    CfgValues web1 = values("web1");
    mfc::ScriptedBackend ui;
    WebConfigWindowsIO io(m_install + "/log/msg__vrweb_config.log", ui);
    InstanceService service(io, ui, *m_services);
    service.setWaitLimit(2);
    ASSERT_TRUE(service.registerService(web1));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.startVexgard(web1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    svcmgr::State state = svcmgr::kStopped;
    ASSERT_EQ(m_services->queryState(instanceServiceName("web1"), &state), 0);
    EXPECT_EQ(state, svcmgr::kStartPending);
    service.setWaitLimit(60);
    EXPECT_TRUE(service.stopVexgard(web1));
    EXPECT_TRUE(service.removeService(web1));
    EXPECT_FALSE(service.findServiceName("web1"));
}

}  // namespace

namespace {

// A policy server that stops answering at any call of a removal fails the removal, which then
// leaves the instance configured with its files and keys, to be removed by a later run once
// the server answers again.
TEST_F(InstanceEngine, RemovalThatThePolicyServerRefusesKeepsTheInstance) {
    CfgValues web1 = values("web1");
    ASSERT_TRUE(configure(web1)) << readFile(m_install + "/log/msg__vrweb_config.log");
    int failures = 0;
    bool removed = false;
    for (int calls = 0; calls < 40 && !removed; ++calls) {
        ksadmin::set_unreachable_after(calls);
        removed = unconfigure(web1);
        ksadmin::set_unreachable_after(-1);
        if (removed)
            break;
        ++failures;
        SCOPED_TRACE(calls);
        EXPECT_EQ(value(conf("web1"), "vexgard-config", "status"), "config");
        EXPECT_TRUE(exists(m_install + "/keytab-web1/web1-vexgardd.kdb"));
        EXPECT_TRUE(exists(m_install + "/www-web1/jct"));
        EXPECT_EQ(m_services->openService(instanceServiceName("web1")), 0);
        EXPECT_FALSE(m_lastBox.empty()) << "the failure is not shown";
    }
    EXPECT_GE(failures, 2);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(exists(m_install + "/keytab-web1"));
    EXPECT_EQ(value(conf("web1") + ".bak", "vexgard-config", "status"), "unconfig");
    EXPECT_NE(readFile(m_install + "/log/msg__vrweb_config.log")
                  .find("NTXCF0474E   The Vexgard instance 'web1' failed to unconfigure."),
              std::string::npos);
}

// The policy objects by registry type, and an ACL that exists already: its entries stay as
// they are, and it is attached to the object space all the same.
TEST_F(InstanceEngine, PolicyObjectsFollowTheRegistryType) {
    struct Case {
        const char* registryType;
        bool managementEntry;
    } cases[] = {{"ldap", false}, {"active_directory", true}, {"active_directory_ldap", true}};
    const std::string original = readFile(m_install + "/etc/ks-policy.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registryType);
        writeFile(m_install + "/etc/ks-policy.conf", original);
        CfgValues v = values("web1");
        v.registryType = c.registryType;
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io("/dev/null", ui);
        std::string message;
        kqadmin_context ctx = adminLogin(v, &message);
        ASSERT_NE(ctx, nullptr) << message;
        EXPECT_EQ(vxazn_config(ctx, io, v), 1);
        adminLogout(ctx);
        const std::string text = policy();
        std::size_t at = text.find("[acl:default-management]");
        const std::string management = text.substr(at, text.find("\n[", at + 1) - at);
        EXPECT_EQ(management.find("group:vexgard-servers = TW") != std::string::npos,
                  c.managementEntry)
            << management;
        EXPECT_NE(text.find("any-other = rTx"), std::string::npos) << text;
    }
    writeFile(m_install + "/etc/ks-policy.conf",
              original + "[acl:default-vexgard]\nany-other = T\n");
    CfgValues v = values("web1");
    mfc::ScriptedBackend ui;
    WebConfigWindowsIO io("/dev/null", ui);
    std::string message;
    kqadmin_context ctx = adminLogin(v, &message);
    ASSERT_NE(ctx, nullptr) << message;
    EXPECT_EQ(vxazn_config(ctx, io, v), 1);
    adminLogout(ctx);
    const std::string text = policy();
    EXPECT_EQ(text.find("rTx"), std::string::npos) << text;
    std::size_t at = text.find("[object:/Vexgard]");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.substr(at, text.find("\n[", at + 1) - at).find("acl = default-vexgard"),
              std::string::npos)
        << text;
}

// The key database's password: the setting's, given clear or obfuscated, else one drawn for
// it; the stash holds it and nothing else does. An existing database is kept as it is.
TEST_F(InstanceEngine, KeyDatabasePasswordComesFromTheSettingOrIsDrawn) {
    std::string sealed;
    ASSERT_TRUE(ks_obfuscate_value("Sealed-Setting-7", &sealed));
    struct Case {
        const char* name;
        std::string setting;
        std::string expected;  // empty: drawn
    } cases[] = {{"clear setting", "Clear-Setting-5", "Clear-Setting-5"},
                 {"obfuscated setting", sealed, "Sealed-Setting-7"},
                 {"no setting", "", ""}};
    const std::string settings = readFile(m_install + "/etc/ks-settings.conf");
    mkdir((m_install + "/certs").c_str(), 0700);
    std::vector<std::string> drawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(
            m_install + "/etc/ks-settings.conf",
            settings +
                (c.setting.empty() ? "" : "[vrwebcfg]\nkey-db-password = " + c.setting + "\n"));
        ks_settings_reload();
        const std::string kdb = m_install + "/certs/kssrv.kdb";
        unlink(kdb.c_str());
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io("/dev/null", ui);
        RunEnv env{io, ui, *m_services, "", 10};
        ASSERT_TRUE(createKeyDatabase(env, values("web1"), kdb));
        char buf[TRV_STASH_MAX_PASSWORD + 1] = {};
        ASSERT_EQ(trv_stash_read_file((m_install + "/certs/kssrv.sth").c_str(), buf), 0);
        if (!c.expected.empty())
            EXPECT_EQ(std::string(buf), c.expected);
        else
            EXPECT_GE(std::string(buf).size(), 8u);
        EXPECT_EQ(readFile(m_install + "/certs/kssrv.sth").find(buf), std::string::npos);
        const std::string kept = readFile(kdb);
        ASSERT_TRUE(createKeyDatabase(env, values("web1"), kdb));
        EXPECT_TRUE(readFile(kdb) == kept) << "an existing key database was replaced";
    }
}

// An instance whose service an earlier release installed under its old name ("KSWeb" for
// "default", the bare name for any other) is found, stopped and deleted under that name.
TEST_F(InstanceEngine, ServicesOfEarlierReleasesAreFoundAndRemoved) {
    for (auto [instance, oldName] :
         {std::pair<const char*, const char*>{"default", "KSWeb"}, {"web9", "web9"}}) {
        SCOPED_TRACE(instance);
        svcmgr::ServiceConfig old;
        old.name = oldName;
        old.argv = {"/bin/sleep", "600"};
        ASSERT_EQ(m_services->create(old), 0);
        ASSERT_EQ(m_services->start(oldName), 0);
        mfc::ScriptedBackend ui;
        WebConfigWindowsIO io("/dev/null", ui);
        InstanceService service(io, ui, *m_services);
        EXPECT_EQ(service.findServiceName(instance).value_or(""), oldName);
        CfgValues v = values(instance);
        EXPECT_TRUE(service.removeService(v));
        EXPECT_EQ(m_services->openService(oldName), ENOENT);
        EXPECT_FALSE(service.findServiceName(instance));
    }
}

}  // namespace

namespace {

// With the registry in a directory the registration puts the server's identity beside its
// first group, and the switch-user groups are entries beside "kqacld-servers".
TEST_F(InstanceEngine, DirectoryRegistryPlacesTheNewGroups) {
    kstest::Slapd server;
    std::string why;
    if (!server.start(&why))
        GTEST_SKIP() << why;
    std::string out;
    std::string ldif =
        "dn: ou=groups,o=example\nobjectClass: organizationalUnit\nou: groups\n\n"
        "dn: uid=sec_master,o=example\nobjectClass: inetOrgPerson\nuid: sec_master\n"
        "cn: sec_master\nsn: S\nuserPassword: adm-pw\n\n";
    for (const char* g :
         {"kq-admin", "securitygroup", "vexgard-servers", "divarud-servers", "kqacld-servers"}) {
        ldif += std::string("dn: cn=") + g + ",ou=groups,o=example\nobjectClass: groupOfNames\n" +
                "cn: " + g + "\nmember: uid=sec_master,o=example\n\n";
    }
    ASSERT_TRUE(server.add(ldif, &out)) << out;
    server.use_as_registry();
    ksreg::reset_registry();

    CfgValues v = values("web1");
    mfc::ScriptedBackend ui;
    WebConfigWindowsIO io(m_install + "/log/msg__vrweb_config.log", ui);
    RunEnv env{io, ui, *m_services, "", 10};
    ASSERT_TRUE(createConfigInstance(env, v));
    ASSERT_TRUE(setCfgValues(io, v, ""));
    ASSERT_TRUE(cfgWebServer(io, v)) << readFile(m_install + "/log/msg__vrweb_config.log");
    for (const char* group : {"su-admins", "su-excluded"}) {
        ksreg::Group g;
        ASSERT_EQ(ksreg::registry()->find_group(group, &g), 0u) << group;
        EXPECT_EQ(g.dn, std::string("cn=") + group + ",ou=groups,o=example");
    }
    ksreg::User identity;
    ASSERT_EQ(ksreg::registry()->find_user(std::string("web1-vexgardd/") + kHost, &identity), 0u);
    EXPECT_EQ(identity.dn, std::string("cn=web1-vexgardd/") + kHost + ",ou=groups,o=example");
    std::sort(identity.groups.begin(), identity.groups.end());
    EXPECT_EQ(identity.groups,
              (std::vector<std::string>{"divarud-servers", "securitygroup", "vexgard-servers"}));
    // The removal takes the identity out of the directory again.
    ASSERT_TRUE(uncfgWebServer(env, v));
    EXPECT_EQ(ksreg::registry()->find_user(std::string("web1-vexgardd/") + kHost, &identity),
              ksreg::REG_NO_SUCH_OBJECT);
}

}  // namespace

namespace {

// A run that fails before the instance file exists (an installed list template is missing)
// reports it and leaves no instance file behind that the main window would list.
TEST_F(InstanceEngine, RunWithoutItsTemplatesLeavesNoInstanceFile) {
    unlink((m_install + "/etc/vrwebbackup.lst.template").c_str());
    EXPECT_FALSE(configure(values("web1")));
    EXPECT_GE(m_boxes, 1u) << "the missing template is not shown";
    EXPECT_FALSE(exists(conf("web1")));
    EXPECT_TRUE(listConfiguredInstances(m_install).names.empty());
    EXPECT_NE(readFile(m_install + "/log/msg__vrweb_config.log")
                  .find("NTXCF0473E   The Vexgard instance 'web1' failed to configure."),
              std::string::npos);
}

}  // namespace

namespace {

// An instance's service that cannot be replaced (it does not stop within the limit) fails the
// service step with the box of the failing deletion, rather than counting as registered with
// its old command line.
TEST_F(InstanceEngine, ServiceThatCannotBeReplacedFailsTheStep) {
    svcmgr::ServiceConfig old;
    old.name = instanceServiceName("web1");
    // The shell says when it ignores SIGTERM: a stop sent before would end it in time.
    const std::string ignoring = m_root + "/ignoring-term";
    old.argv = {"/bin/sh", "-c", "trap '' TERM; : >'" + ignoring + "'; exec sleep 600"};
    old.stopTimeoutS = 8;
    ASSERT_EQ(m_services->create(old), 0);
    ASSERT_EQ(m_services->start(old.name), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exists(ignoring) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(ignoring)) << "the service's shell did not start";
    mfc::ScriptedBackend ui;
    WebConfigWindowsIO io("/dev/null", ui);
    InstanceService service(io, ui, *m_services);
    service.setWaitLimit(2);
    EXPECT_FALSE(service.registerService(values("web1")));
    ASSERT_FALSE(ui.shown().empty());
    EXPECT_EQ(ui.shown().back().dialog.title, "DeleteService():");
    svcmgr::ServiceConfig kept;
    ASSERT_EQ(m_services->readConfig(old.name, &kept), 0);
    EXPECT_EQ(kept.argv, old.argv);
}

}  // namespace
