// The daemon object in process: the process layer's life cycle and service reports, the
// authentication-level check, the single sign-on set-up, and a running daemon on a laid-out
// instance (its start-up steps and internal calls).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/settings.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/recording_junction.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "tests/fixtures/process_util.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

class Counting : public KSWKQServer {
  public:
    explicit Counting(uint32_t flags = 0) : KSWKQServer("vexgardd", flags) {}
    ~Counting() override {
        uint32_t status = 0;
        cleanup(&status);
    }
    void doInit(uint32_t* status) override {
        ++inits;
        *status = fail;
    }
    void doCleanup(uint32_t* status) override {
        ++cleanups;
        *status = 0;
    }
    int inits = 0;
    int cleanups = 0;
    uint32_t fail = 0;
};

TEST(KSWKQServer, LifeCycle) {
    Counting never;
    uint32_t status = 7;
    never.cleanup(&status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(never.cleanups, 0);

    Counting d;
    char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
    d.init(1, argv, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(KSWKQServer::active(), &d);
    d.init(1, argv, &status);
    EXPECT_EQ(d.inits, 1);
    // A stop asked for before run is latched: run returns at once.
    d.signal();
    d.run(&status);
    EXPECT_TRUE(d.isTerminating());
    d.cleanup(&status);
    EXPECT_EQ(d.cleanups, 1);
    EXPECT_EQ(KSWKQServer::active(), nullptr);

    // A failed start-up still cleans up what it began.
    Counting failing;
    failing.fail = 0x38b9a096;
    failing.init(1, argv, &status);
    EXPECT_EQ(status, 0x38b9a096u);
    failing.cleanup(&status);
    EXPECT_EQ(failing.cleanups, 1);
}

// A service manager's notification socket: the state lines the daemon sends it.
class NotifySocket {
  public:
    NotifySocket() {
        char tmpl[] = "/tmp/vexgard_notify_XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Every line received so far, separated by "|".
    std::string received() {
        std::string all;
        char buffer[512];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            all += (all.empty() ? "" : "|") + std::string(buffer, static_cast<size_t>(n));
        }
        return all;
    }

  private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

TEST(KSWKQServer, ServiceReports) {
    NotifySocket manager;
    char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
    uint32_t status = 0;
    {
        // Without the service flag the manager hears nothing.
        KSWKQServer::startAsService("vexgardd", KSWKQ_EARLY_RUNNING);
        Counting quiet;
        quiet.init(1, argv, &status);
        quiet.signal();
        quiet.run(&status);
        quiet.cleanup(&status);
        EXPECT_EQ(manager.received(), "");
    }
    {
        // The early report asks for time; only run says the daemon is ready.
        KSWKQServer::startAsService("vexgardd", KSWKQ_SERVICE | KSWKQ_EARLY_RUNNING);
        Counting d(KSWKQ_SERVICE);
        d.init(1, argv, &status);
        EXPECT_EQ(manager.received(), "STATUS=starting|EXTEND_TIMEOUT_USEC=60000000");
        d.signal();
        d.run(&status);
        d.cleanup(&status);
        EXPECT_EQ(manager.received(), "READY=1|STOPPING=1|STATUS=stopped");
    }
    {
        Counting failing(KSWKQ_SERVICE);
        failing.fail = 0x38b9a096;
        failing.init(1, argv, &status);
        EXPECT_EQ(manager.received(), "STATUS=start-up failed (0x38b9a096)");
        failing.cleanup(&status);
    }
}

TEST(VexgardMgr, AuthenticationLevels) {
    struct Case {
        std::vector<const char*> levels;
        uint32_t status;
        int32_t in_force;
    };
    const Case cases[] = {
        {{"unauthenticated", "password"}, 0, 1},
        {{"unauthenticated", "password", "certificate", "zorb"}, 0, 1},
        {{"unauthenticated"}, VX_TOO_FEW_LEVELS, 0},
        {{}, VX_TOO_FEW_LEVELS, 0},
        {{"password", "unauthenticated"}, 0, 0},
        {{"unauthenticated", "Password"}, VX_INVALID_LEVEL_METHOD, 0},
        {{"unauthenticated", "password", "telepathy"}, VX_INVALID_LEVEL_METHOD, 0},
    };
    VexgardMgr mgr(0, "/nonexistent.conf");
    for (const Case& c : cases) {
        std::vector<config_stanza_entry> entries;
        for (const char* v : c.levels) {
            entries.push_back({const_cast<char*>("level"), const_cast<char*>(v), 5,
                               static_cast<uint32_t>(strlen(v))});
        }
        vx_cfg.authentication_levels = {nullptr, static_cast<uint32_t>(entries.size()),
                                        entries.empty() ? nullptr : entries.data(),
                                        entries.empty() ? nullptr : entries.data() + entries.size()};
        uint32_t status = 1;
        mgr.doInitial(&status);
        EXPECT_EQ(status, c.status) << c.levels.size();
        EXPECT_EQ(vx_authn_levels_in_force, c.in_force) << c.levels.size();
    }
    vx_cfg.authentication_levels = {};
}

std::string text_of(const char* text) { return text != nullptr ? text : "(null)"; }

TEST(VexgardMgr, SingleSignOnSetUp) {
    struct Case {
        const char* name;
        const char* host;           // [server] web-host-name
        const char* cookie_domain;  // [e-community-sso] ec-cookie-domain
        bool is_master;
        const char* master;  // [e-community-sso] master-authn-server
        // The default interface: 0 none, 1 HTTP on 8080, 2 HTTPS on 8443; clients use 9080
        // for HTTP and 9443 for HTTPS (the HTTP interface has no HTTPS partner).
        int interface;
        const char* domain;  // the cookie domain handed on, "(null)" for none
        int32_t ecsso_on;
        const char* messages;  // identifiers the set-up logs, in order
        uint16_t master_http_port;
        uint16_t master_https_port;
    };
    const Case cases[] = {
        {"domain without dot", "www.site.org", "example.com", false, "mas.example.com", 0,
         ".example.com", 1, "", 80, 443},
        {"domain with dot", "www.site.org", ".example.com", false, "mas.example.com", 0,
         ".example.com", 1, "", 80, 443},
        {"host's domain", "www.example.net", nullptr, false, "mas.example.com", 0,
         ".example.net", 1, "", 80, 443},
        {"dotless host", "localhost", nullptr, false, "mas.example.com", 0, "(null)", 0,
         "NTXWA1993E", 80, 443},
        {"this server is master over HTTP", "mas.example.com", nullptr, true, nullptr, 1,
         ".example.com", 1, "", 9080, 0},
        {"this server is master over HTTPS", "mas.example.com", nullptr, true, nullptr, 2,
         ".example.com", 1, "", 9080, 9443},
        {"master named elsewhere", "www.example.com", nullptr, true, "mas.example.com", 1,
         ".example.com", 1, "", 80, 443},
        {"no master", "www.example.com", nullptr, false, nullptr, 0, "(null)", 0,
         "NTXAD0452E NTXWA1995E", 80, 443},
    };
    // The keys of both e-community domains; cookies with integrity.
    char tmpl[] = "/tmp/vexgard_mgr_sso_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string key = dir + "/domain.key";
    std::ofstream(key) << "MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4\n";
    chmod(key.c_str(), 0600);
    const std::string conf = dir + "/vexgardd.conf";
    std::ofstream(conf) << "[e-community-domain-keys]\nexample.com = " << key
                        << "\nexample.net = " << key
                        << "\n[ecsso-token-attributes]\n[ecsso-incoming-attributes]\n";
    // A master makes vouch-for tokens with the token add-on.
    const std::string authn = dir + "/authn.conf";
    std::ofstream(authn) << "[authentication-mechanisms]\nsso-create = " KS_SSOMINT "\n";
    uint32_t loaded = 1;
    ASSERT_EQ(kqauthn_init(authn.c_str(), &loaded), 0u);
    vx_cfg.e_community_sso_ec_cookie_token_integrity = 1;
    vx_install_ssl_interfaces();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.interface != 0) {
            bool http = c.interface == 1;
            VxInterfaceFactory::setupPrimaryFactory();
            VxInterfaceFactory::getPrimaryFactory()->createInterface(
                "8080", http ? 1 : 0, "8443", http ? 0 : 1, "9080", "9443", nullptr, nullptr,
                "127.0.0.1", 1, nullptr, "server");
        }
        vx_cfg.server_web_host_name = const_cast<char*>(c.host);
        vx_cfg.e_community_sso_ec_cookie_domain = const_cast<char*>(c.cookie_domain);
        vx_cfg.e_community_sso_is_master_authn_server = c.is_master ? 1 : 0;
        vx_cfg.e_community_sso_master_authn_server = const_cast<char*>(c.master);
        vx_derived.auth_ecsso[0] = 1;
        vx_derived.auth_ecsso[1] = 1;
        vx_derived.ecsso_master_http_port = 80;
        vx_derived.ecsso_master_https_port = 443;
        cdsso_set_ec_cookie_domain(nullptr);
        testing::internal::CaptureStderr();
        uint32_t status = 1;
        sso_setup(conf.c_str(), &status);
        std::string err = testing::internal::GetCapturedStderr();
        VxInterfaceFactory::deletePrimaryFactory();
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(text_of(cdsso_get_ec_cookie_domain()), c.domain);
        EXPECT_EQ(vx_derived.auth_ecsso[0], c.ecsso_on);
        EXPECT_EQ(vx_derived.auth_ecsso[1], c.ecsso_on);
        EXPECT_EQ(vx_derived.ecsso_master_http_port, c.master_http_port);
        EXPECT_EQ(vx_derived.ecsso_master_https_port, c.master_https_port);
        EXPECT_EQ(text_of(vx_host_name), c.host);
        std::string logged;
        for (size_t at = err.find("NTX"); at != std::string::npos; at = err.find("NTX", at + 1)) {
            logged += (logged.empty() ? "" : " ") + err.substr(at, 10);
        }
        EXPECT_EQ(logged, c.messages) << err;
        if (c.is_master && c.master == nullptr) {
            // The master is this server, reached on the default interface's web ports.
            EXPECT_EQ(text_of(vx_cfg.e_community_sso_master_authn_server), c.host);
            free(vx_cfg.e_community_sso_master_authn_server);
        }
    }
    vx_cfg.server_web_host_name = nullptr;
    vx_cfg.e_community_sso_ec_cookie_domain = nullptr;
    vx_cfg.e_community_sso_master_authn_server = nullptr;
    vx_cfg.e_community_sso_is_master_authn_server = 0;
    vx_cfg.e_community_sso_ec_cookie_token_integrity = 0;
    vx_derived.auth_ecsso[0] = vx_derived.auth_ecsso[1] = 0;
    kstest::remove_dir(dir);
}

TEST(VexgardMgr, SingleSignOnHandles) {
    vx_cfg.server_web_host_name = const_cast<char*>("www.example.com");
    vx_cfg.e_community_sso_master_authn_server = const_cast<char*>("mas.example.com");
    vx_cfg.e_community_sso_vf_url = nullptr;
    char* empty_argument = const_cast<char*>("");
    vx_cfg.e_community_sso_vf_argument = empty_argument;
    vx_cfg.e_community_sso_e_community_name = const_cast<char*>("partners");
    vx_cfg.e_community_sso_default_tokens_use_argument = 0;
    cdsso_set_vf_argument(nullptr);
    cdsso_set_ecommunity_name(nullptr);
    // The domain's key comes from [e-community-domain-keys]: without the stanza the key table
    // fails the set-up; with keys of other domains only, e-community single sign-on is off
    // and the defaults stay unfilled.
    char tmpl[] = "/tmp/vexgard_mgr_sso_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string key = dir + "/domain.key";
    std::ofstream(key) << "MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4\n";
    chmod(key.c_str(), 0600);
    const std::string conf = dir + "/vexgardd.conf";
    const struct {
        const char* keys;
        uint32_t result;
        const char* vf_argument;
    } cases[] = {{"", 0x13212064, "(null)"},
                 {"[e-community-domain-keys]\nother.org = ", 0, "(null)"},
                 {"[e-community-domain-keys]\nexample.com = ", 0, "KS-VF"}};
    for (const auto& c : cases) {
        cdsso_keytab_remove("example.com");  // the key table is the process's
        std::ofstream(conf) << c.keys << (*c.keys != '\0' ? key + "\n" : "");
        vx_derived.auth_ecsso[0] = 1;
        uint32_t status = 1;
        sso_setup(conf.c_str(), &status);
        EXPECT_EQ(status, c.result) << c.keys;
        EXPECT_EQ(VxAuthnEcsso::configFile(), conf);
        EXPECT_EQ(text_of(cdsso_get_vf_argument()), c.vf_argument) << c.keys;
    }
    kstest::remove_dir(dir);
    EXPECT_EQ(text_of(vx_cfg.e_community_sso_vf_url), "/qvmsvouchfor");
    EXPECT_EQ(text_of(cdsso_get_ecommunity_name()), "partners");
    EXPECT_EQ(cdsso_get_ecsso_default_tokens_use_argument(), 0u);
    vx_cfg.server_web_host_name = nullptr;
    vx_cfg.e_community_sso_master_authn_server = nullptr;
    free(vx_cfg.e_community_sso_vf_url);
    vx_cfg.e_community_sso_vf_url = nullptr;
    if (vx_cfg.e_community_sso_vf_argument != empty_argument) {
        free(vx_cfg.e_community_sso_vf_argument);
    }
    vx_cfg.e_community_sso_vf_argument = nullptr;
    vx_cfg.e_community_sso_e_community_name = nullptr;
    vx_cfg.e_community_sso_default_tokens_use_argument = 1;
    vx_derived.auth_ecsso[0] = 0;
}

// "GET <uri> as <user>/<principal> on <junction>" for each internal call the junction saw.
std::vector<std::string> junction_calls() {
    std::vector<std::string> seen;
    for (const RecordedCall& c : RecordingJunction::calls()) {
        seen.push_back(c.method + " " + c.uri + " as " + c.user + "/" + c.principal + " on " +
                       c.junction + (c.internal ? "" : " (not internal)"));
    }
    return seen;
}

std::vector<std::string> wait_calls(size_t n) {
    for (int i = 0; i < 200 && RecordingJunction::calls().size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return junction_calls();
}

// Sets the keys of one stanza of a configuration file: lines for the keys already there go,
// the new lines follow the stanza's header.
void set_entries(const std::string& file, const std::string& stanza,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::istringstream in(kstest::slurp(file));
    std::string out;
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[') {
            current = line;
        } else if (current == "[" + stanza + "]") {
            std::string key = line.substr(0, line.find('='));
            key.erase(key.find_last_not_of(" \t") + 1);
            bool replaced = false;
            for (const auto& e : entries) {
                replaced = replaced || key == e.first;
            }
            if (replaced) {
                continue;
            }
        }
        out += line + "\n";
        if (line == "[" + stanza + "]") {
            for (const auto& e : entries) {
                out += e.first + " = " + e.second + "\n";
            }
        }
    }
    std::ofstream(file) << out;
}

// A private install root laid out for one instance on a free port (removed by the destructor).
struct Instance {
    Instance() {
        char tmpl[] = "/tmp/vexgard_mgr_test_XXXXXX";
        root = mkdtemp(tmpl);
        port = kstest::free_port();
        // The daemon starts in this process, which stays the user that runs the test.
        std::string cmd = "KS_UNIX_USER=$(id -un) " + std::string(KS_SOURCE_DIR) +
                          "/scripts/vexgard_layout.sh '" + root +
                          "' " + std::to_string(port) + " 0 '" + KS_BUILD_DIR + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        conf = root + "/etc/vexgardd-default.conf";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
        // The settings are read once per process: this root's file (its obfuscation key) now.
        ks_settings_reload();
        char* cwd = getcwd(nullptr, 0);
        start_dir = cwd != nullptr ? cwd : "/";
        free(cwd);
    }
    ~Instance() {
        // The daemon works in the instance's document root: leave it before it goes.
        EXPECT_EQ(chdir(start_dir.c_str()), 0);
        kstest::remove_dir(root);
    }
    std::string start_dir;
    std::string root;
    std::string conf;
    int port = 0;
};

TEST(VexgardMgr, StartsWithSingleSignOnAndJunctionSnoop) {
    Instance instance;
    const char* addon = getenv("KS_CDAS_ADDON");
    ASSERT_NE(addon, nullptr);
    set_entries(instance.conf, "server", {{"web-host-name", "proxy.example.com"}});
    set_entries(instance.conf, "e-community-sso",
                {{"e-community-sso-auth", "both"}, {"is-master-authn-server", "yes"}});
    set_entries(instance.conf, "cdsso", {{"cdsso-auth", "both"}, {"cdsso-create", "both"}});
    // The e-community's key for example.com.
    const std::string key = instance.root + "/etc/example.com.key";
    std::ofstream(key) << "MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4\n";
    chmod(key.c_str(), 0600);
    std::ofstream(instance.conf, std::ios::app) << "\n[e-community-domain-keys]\nexample.com = "
                                                << key << "\n";
    set_entries(instance.conf, "authentication-mechanisms",
                {{"sso-consume", addon}, {"sso-create", std::string(addon) + " & data"}});
    // The statistics components that the file names start on (the list is the process's
    // from the first set-up on).
    set_entries(instance.conf, "aznapi-configuration", {{"stats", "ksweb.http"}});
    char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
    {
        // The document cache's trouble (here: set up a second time) does not stop the
        // start-up.
        uint32_t cacheStatus = 0;
        objcache_init(nullptr, &cacheStatus);
        VexgardMgr daemon(0, instance.conf.c_str());
        uint32_t status = 1;
        daemon.init(1, argv, &status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(text_of(vx_host_name), "proxy.example.com");
        EXPECT_EQ(text_of(cdsso_get_ec_cookie_domain()), ".example.com");
        EXPECT_EQ(text_of(vx_cfg.e_community_sso_master_authn_server), "proxy.example.com");
        EXPECT_EQ(vx_derived.ecsso_master_http_port, instance.port);
        EXPECT_EQ(text_of(cdsso_get_vf_argument()), "KS-VF");
        EXPECT_EQ(text_of(cdsso_get_ecommunity_name()), "e-community-sso");
        EXPECT_EQ(text_of(cdsso_get_cdsso_argument()), "KS-ID");
        EXPECT_EQ(text_of(cdsso_get_network_interfaces()), "127.0.0.1");
        // The consuming module answered its configuration request; the creating one built data.
        EXPECT_EQ(vx_sso_consume_modules, nullptr);
        EXPECT_NE(vx_sso_create_modules, nullptr);
        EXPECT_EQ(text_of(vx_p3p_header_value), "CP=\"NON CUR OUR NOR UNI\"");
        EXPECT_EQ(vx_registry_adapter.in_use, 0);
        EXPECT_EQ(_vx_stats_http_enabled.load(), 1);
        EXPECT_EQ(_vx_stats_authn_enabled.load(), 0);

        ks_trace_component_public* jct = nullptr;
        ASSERT_EQ(ks_trace_get_handle("ksweb.snoop.jct", &jct), 0u);
        EXPECT_EQ(TCPConnection::snoopComp(), jct);
        EXPECT_EQ(SSLConnection::snoop_, jct);
        ks_trace_component_public* transformation = nullptr;
        EXPECT_EQ(ks_trace_get_handle("ksweb.http.transformation", &transformation), 0u);
        daemon.signal();
        daemon.run(&status);
        daemon.cleanup(&status);
        EXPECT_EQ(status, 0u);
    }
    {
        // A registry library of another type than "Stub": the adapter serves, with a handle.
        setenv("KS_KOBR_REGISTRY_TYPE", "Directory", 1);
        VexgardMgr daemon(0, instance.conf.c_str());
        uint32_t status = 1;
        daemon.init(1, argv, &status);
        unsetenv("KS_KOBR_REGISTRY_TYPE");
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(vx_registry_adapter.in_use, 1);
        EXPECT_NE(vx_registry_adapter.handle, nullptr);
        daemon.signal();
        daemon.run(&status);
        daemon.cleanup(&status);
        EXPECT_EQ(vx_registry_adapter.handle, nullptr);
    }
    {
        // A failing e-community handle set-up stops the start-up before the PID file.
        // (The domain's keys are gone.)
        std::string text = kstest::slurp(instance.conf);
        text.replace(text.find("[e-community-domain-keys]"), 25, "[no-domain-keys]");
        std::ofstream(instance.conf) << text;
        VexgardMgr daemon(0, instance.conf.c_str());
        testing::internal::CaptureStderr();
        uint32_t status = 0;
        daemon.init(1, argv, &status);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0x13212064u);
        std::string log = err + kstest::slurp(instance.root + "/log/msg__vexgardd-default.log");
        EXPECT_NE(log.find("NTXWA2079E   Configuration of the SSO create and/or consume "
                           "authentication module(s) failed: "),
                  std::string::npos)
            << log;
        daemon.cleanup(&status);
        struct stat st{};
        EXPECT_NE(stat((instance.root + "/log/vexgardd-default.pid").c_str(), &st), 0);
    }
}

TEST(VexgardMgr, EndedSessionCallsEachSingleSignOffUriAsItsUser) {
    char tmpl[] = "/tmp/vexgard_mgr_test_XXXXXX";
    std::string root = mkdtemp(tmpl);
    // The daemon starts in this process, which stays the user that runs the test.
    std::string cmd = "KS_UNIX_USER=$(id -un) " + std::string(KS_SOURCE_DIR) +
                      "/scripts/vexgard_layout.sh '" + root +
                      "' " + std::to_string(kstest::free_port()) + " 0 '" + KS_BUILD_DIR + "' && sed -i 's|^\\[acnt-mgt\\]$|&\\n" +
                      "single-signoff-uri = /page-1k.html\\nsingle-signoff-uri = /app/logout|' '" +
                      root + "/etc/vexgardd-default.conf'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    ks_settings_reload();
    // The junctions "/" and /app in the junction database (without a root file the default
    // root would be the only junction), of the recording kind, answering from the document
    // root as the local junction does.
    for (const char* point : {"/", "/app"}) {
        JunctionDefinition d;
        test_definition(&d, point, JCT_TYPE_TCP);
        JunctionDB db((root + "/www-default/jct").c_str());
        int32_t written = -1;
        db.writeJunction(&d, point, &written);
        ASSERT_EQ(written, 0);
        RecordingJunction::setAnswer(point, RecordingJunction::kDocRoot);
    }
    jct_add_junction_factory(new RecordingJunctionFactory({JCT_TYPE_TCP}));
    RecordingJunction::clearCalls();
    {
        VexgardMgr daemon(0, (root + "/etc/vexgardd-default.conf").c_str());
        char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
        uint32_t status = 1;
        daemon.init(1, argv, &status);
        ASSERT_EQ(status, 0u);
        VxHTTPCallMgr* calls = VexgardMgr::active()->HTTPCallMgr();

        azn_creds_h_t creds = 0;
        azn_creds_create(&creds);
        azn_creds_set_attr_value_string(creds, 0, azn_cred_principal_name, "alice");
        unsigned long est = 0;
        VXCredsCacheEntry::setup(&est);
        ASSERT_EQ(est, 0u);
        auto new_entry = [&](bool withUser) {
            VXCredsCacheEntry* e = VXCredsCacheEntry::getNewEntry(&est);
            if (withUser) {
                e->setCreds(creds);
            }
            return e;
        };
        VXCredsCacheEntry& alice = *new_entry(true);
        VXCredsCacheEntry& nobody = *new_entry(false);
        // The server's messages go to standard error here.
        std::string err_file = root + "/stderr.txt";
        int saved = dup(2);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        auto wait_message = [&](const char* id) {
            for (int i = 0; i < 200 && kstest::slurp(err_file).find(id) == std::string::npos;
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return kstest::slurp(err_file);
        };
        // Two configured URIs: two GETs as alice, in order, each to its junction; the one the
        // back end does not have is logged with its status.
        calls->makeCall(&alice, nullptr, internal_call_start);
        EXPECT_EQ(wait_calls(2), (std::vector<std::string>{
                                     "GET /page-1k.html as alice/alice on /",
                                     "GET /app/logout as alice/alice on /app"}));
        EXPECT_NE(wait_message("NTXNS1076E").find(
                      "attempt to /app/logout for user 'alice' failed because the configured "
                      "single sign-off resource returned a response with the HTTP status code "
                      "404."),
                  std::string::npos)
            << kstest::slurp(err_file);
        // A session without a user name makes no call; a given URI is the only one called.
        RecordingJunction::clearCalls();
        calls->makeCall(&nobody, nullptr, internal_call_start);
        calls->makeCall(&alice, "/index.html", internal_call_start);
        EXPECT_EQ(wait_calls(1),
                  (std::vector<std::string>{"GET /index.html as alice/alice on /"}));
        // A URI that reaches no junction ends the call with NTXNS1074E.
        RecordingJunction::clearCalls();
        calls->makeCall(&alice, "/../outside", internal_call_start);
        EXPECT_NE(wait_message("NTXNS1074E").find("for the user 'alice' failed"),
                  std::string::npos)
            << kstest::slurp(err_file);
        // An ended session signs off once per URI; a discarded copy of a living one does not.
        RecordingJunction::clearCalls();
        delete new_entry(true);
        EXPECT_EQ(wait_calls(2), (std::vector<std::string>{
                                     "GET /page-1k.html as alice/alice on /",
                                     "GET /app/logout as alice/alice on /app"}));
        RecordingJunction::clearCalls();
        VXCredsCacheEntry::deleteCopy(new_entry(true));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(junction_calls().empty()) << junction_calls()[0];
        dup2(saved, 2);
        close(saved);
        close(err);
        EXPECT_TRUE(junction_calls().empty()) << junction_calls()[0];
        // After shutdown no call is made.
        calls->shutdown();
        calls->makeCall(&alice, nullptr, internal_call_start);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(junction_calls().empty()) << junction_calls()[0];
        azn_creds_delete(&creds);
        VXCredsCacheEntry::deleteCopy(&alice);
        VXCredsCacheEntry::deleteCopy(&nobody);
        daemon.signal();
        daemon.run(&status);
        daemon.cleanup(&status);
        EXPECT_EQ(status, 0u);
    }
    struct stat st{};
    EXPECT_NE(stat((root + "/log/vexgardd-default.pid").c_str(), &st), 0);
    kstest::remove_dir(root);
}

}  // namespace
