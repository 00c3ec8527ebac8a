// The console program on IIS 7 with the stand-in host: a first non-interactive configuration
// installs the module through appcmd, the host started afterwards loads it and the module
// answers a protected site's request; a reconfiguration runs no appcmd; the complete
// unconfiguration leaves the metabase byte for byte as before; an appcmd that fails fails the
// run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/svcmgr/svcmgr.h"
#include "plugin_peer_process.h"
#include "webplugin/config/console_road.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

using namespace gtwcfg_test;

// The protected site serves a page of its own; the scripted server challenges every request.
const char kScript[] = "req * cmd 24 int 401 cmd 21 nv WWW-Authenticate Negotiate code 3\n";

std::string metabaseText(const std::string& www) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<metabase>\n"
           "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
           "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
           "      <node class=\"IIsApplicationPools\" name=\"AppPools\">\n"
           "        <node class=\"IIsApplicationPool\" name=\"DefaultAppPool\">\n"
           "          <property name=\"WAMUserName\" type=\"string\" value=\"nobody\"/>\n"
           "        </node>\n"
           "      </node>\n"
           "      <node class=\"IIsWebServer\" name=\"1\">\n"
           "        <property name=\"ServerComment\" type=\"string\" value=\"Default Web Site\"/>\n"
           "        <property name=\"ServerBindings\" type=\"list\"><item "
           "value=\":80:\"/></property>\n"
           "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
           "          <property name=\"Path\" type=\"string\" value=\"" +
           www +
           "\"/>\n"
           "        </node>\n"
           "      </node>\n"
           "      <node class=\"IIsWebServer\" name=\"2\">\n"
           "        <property name=\"ServerComment\" type=\"string\" value=\"shop.example\"/>\n"
           "      </node>\n"
           "    </node>\n"
           "    <node class=\"IIsGlobalModules\" name=\"GlobalModules\"/>\n"
           "  </node>\n"
           "</metabase>\n";
}

// The stand-in host on the metabase, on a free port it reports; get() is the reply to / with
// its status line and headers.
class Host {
  public:
    explicit Host(const std::string& metabase) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(IIS_STANDIN), const_cast<char*>(metabase.c_str()),
                        nullptr};
        int rc = posix_spawn(&m_pid, IIS_STANDIN, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        char line[64] = {};
        ssize_t n = rc == 0 ? read(out[0], line, sizeof line - 1) : -1;
        close(out[0]);
        if (rc != 0) {
            m_pid = -1;
        } else if (n <= 5 || sscanf(line, "PORT %d", &m_port) != 1) {
            m_port = 0;
        }
    }
    ~Host() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            get();  // the listener wakes at the next connection
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_pid > 0 && m_port != 0; }
    std::string get() const {
        std::string cmd =
            "curl -s -i --max-time 10 'http://127.0.0.1:" + std::to_string(m_port) + "/'";
        std::string all;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
                all.append(buf, n);
            }
            pclose(p);
        }
        return all;
    }

  private:
    pid_t m_pid = -1;
    int m_port = 0;
};

TEST(ConsoleProgramIIS, ModuleInstalledLoadedAndRemovedByTheProgram) {
    resetRoot(true);
    ConsoleRoad road(SVCMGR_TEST_SERVICE);
    writeFile(confPath() + ".template",
              "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[gtwconfig]\nversion = 7.0.0.2\n");
    const std::string module = root() + "/plugin/lib/ksgtw-iis7.so";
    ASSERT_EQ(std::system(("cp '" KSGTW_IIS7 "' '" + module + "'").c_str()), 0);
    const std::string www = root() + "/www";
    ASSERT_EQ(std::system(("mkdir -p '" + www + "'").c_str()), 0);
    writeFile(www + "/index.html", "site page");
    const std::string metabase = etc() + "sites.xml";
    const std::string before = root() + "/sites.before";
    writeFile(metabase, metabaseText(www));
    writeFile(before, metabaseText(www));
    // appcmd as the program runs it: each argument on a line of its own, then the host's tool.
    const std::string calls = root() + "/appcmd.calls";
    const std::string wrapper = root() + "/appcmd.sh";
    auto useAppcmd = [&](const std::string& body) {
        writeFile(wrapper, "#!/bin/sh\n" + body);
        chmod(wrapper.c_str(), 0700);
    };
    useAppcmd("printf '%s\\n' \"$@\" >>'" + calls + "'\necho >>'" + calls +
              "'\nexec '" APPCMD "' \"$@\"\n");
    setenv("KS_IIS_APPCMD", wrapper.c_str(), 1);
    setenv("KS_WINDOWS_VERSION", "6.1", 1);
    svcmgr::ServiceManager services(gtwcfg_services_dir(), road.bin + "/ks-svcsup");
    const std::string credentials = road.credentials();
    const std::string config =
        "-action config -interactive no -web_server iis -vhosts 'Default Web Site'" + credentials;
    // Byte for byte; a difference is shown.
    auto sameMetabase = [&] {
        const std::string files = " '" + before + "' '" + metabase + "'";
        return std::system(("cmp -s" + files + " || diff" + files).c_str()) == 0;
    };

    {
        Host host(metabase);
        ASSERT_TRUE(host.started());
        EXPECT_NE(host.get().find("site page"), std::string::npos);  // no module yet
    }
    ProgramRun configured = road.run(config, "");
    ASSERT_EQ(configured.exitCode, 0)
        << configured.out << readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    EXPECT_EQ(readFile(calls),
              "install\nmodule\n/name:KSX_IIS\n/image:" + module + "\n/add:true\n\n");

    // The configured plug-in on a channel of this test's own, where the scripted server answers.
    std::string conf = readFile(confPath());
    const std::string proxyIf = "[proxy-if]\nid = proxy.sm\n";
    ASSERT_NE(conf.find(proxyIf), std::string::npos) << conf;
    const std::string channel = gtw_test_channel_name("cfgiis");
    conf.replace(conf.find(proxyIf), proxyIf.size(), "[proxy-if]\nid = " + channel + "\n");
    writeFile(confPath(), conf);
    {
        GTWPluginPeerProcess peer;
        ASSERT_TRUE(peer.start(channel, 2, kScript));
        {
            Host host(metabase);
            ASSERT_TRUE(host.started());
            std::string reply = host.get();
            EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 401"), 0) << reply;
            EXPECT_NE(reply.find("WWW-Authenticate: Negotiate"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("site page"), std::string::npos) << reply;
        }
        peer.stop();
        gtw_test_remove_channel(channel);
    }

    // A reconfiguration that adds the other site leaves the module as it is.
    std::remove(calls.c_str());
    ProgramRun again =
        road.run("-action config -interactive no -vhosts shop.example" + credentials, "");
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_FALSE(exists(calls));

    ProgramRun unconfigured = road.run("-action unconfig -interactive no" + credentials, "");
    EXPECT_EQ(unconfigured.exitCode, 0) << unconfigured.out;
    EXPECT_EQ(readFile(calls), "delete\nmodule\nKSX_IIS\n\nuninstall\nmodule\nKSX_IIS\n\n");
    EXPECT_TRUE(sameMetabase());
    EXPECT_FALSE(exists(confPath()));

    // An appcmd that exits 1 fails the first configuration, its output shown.
    useAppcmd("echo 'ERROR ( message:cannot add module )'\nexit 1\n");
    ProgramRun failed = road.run(config, "");
    EXPECT_EQ(failed.exitCode, 1) << failed.out;
    EXPECT_NE(failed.out.find("QLBIC0095E"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("ERROR ( message:cannot add module )"), std::string::npos)
        << failed.out;
    EXPECT_TRUE(sameMetabase());
    unsetenv("KS_IIS_APPCMD");
    unsetenv("KS_WINDOWS_VERSION");
}

}  // namespace
