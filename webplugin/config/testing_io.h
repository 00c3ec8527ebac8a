// Helpers of the configuration programs' tests: a private install root for the process, an
// interaction object that records what is shown and answers from a script, and stub
// configurators whose results and calls a test sets and reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/svcmgr/svcmgr.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/config/config.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/web_config.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_init.h"

namespace gtwcfg_test {

// The install root of the test process, made once, before the first directory lookup.
inline const std::string& root() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/gtwcfg.XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (d + "/none.conf").c_str(), 1);
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH", d.c_str(), 1);
        for (const char* sub : {"/etc", "/log", "/plugin", "/plugin/lib"}) {
            mkdir((d + sub).c_str(), 0700);
        }
        // The IIS stand-in host's metabase (resetRoot writes it) and its appcmd, which the
        // engine's tests need only to succeed.
        setenv("KS_IIS_SITE_FILE", (d + "/etc/sites.xml").c_str(), 1);
        setenv("KS_IIS_APPCMD", "/bin/true", 1);
        gtwmsg_init("ksgtwcfg-cl", 0);
        return d;
    }();
    // The root goes with the test process.
    static const bool removed = [] {
        std::atexit([] { std::system(("rm -rf '" + root() + "'").c_str()); });
        return true;
    }();
    (void)removed;
    return dir;
}

inline std::string etc() { return root() + "/etc/"; }
inline std::string logDir() { return root() + "/log/"; }
inline std::string confPath() { return etc() + "kswebgtw.conf"; }

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Empties etc/ and log/ and sets whether the IIS module is installed.
inline void resetRoot(bool iisInstalled) {
    std::string cmd = "rm -rf '" + root() + "/etc/'* '" + root() + "/log/'*";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string module = root() + "/plugin/lib/ksgtw-iis7.so";
    if (iisInstalled) {
        writeFile(module, "");
        // One site, its workers running as nobody.
        writeFile(root() + "/etc/sites.xml",
                  "<metabase><node class=\"IIsComputer\" name=\"LocalHost\">"
                  "<node class=\"IIsWebService\" name=\"W3SVC\">"
                  "<node class=\"IIsApplicationPools\" name=\"AppPools\">"
                  "<node class=\"IIsApplicationPool\" name=\"DefaultAppPool\">"
                  "<property name=\"WAMUserName\" type=\"string\" value=\"nobody\"/></node></node>"
                  "<node class=\"IIsWebServer\" name=\"1\">"
                  "<property name=\"ServerComment\" type=\"string\" value=\"Default Web Site\"/>"
                  "</node></node></node></metabase>\n");
    } else {
        std::remove(module.c_str());
    }
}

// The authorization server's service, stopped until it is started.
inline svcmgr::FakeManager::Script stoppedThenRunning() {
    svcmgr::FakeManager::Script s;
    s.states = {svcmgr::kStopped};
    s.afterStart = {svcmgr::kRunning};
    return s;
}

inline constexpr uint32_t kNewLine = 0;  // a new line in the recorded ids

class RecordingIO : public GTWConfigIO {
  public:
    std::vector<uint32_t> ids;  // messages shown, kNewLine for each new line
    std::vector<std::string> texts;
    std::vector<std::string> errors;
    int questions = 0;
    // Answers in turn; a question with none left is cancelled. For the choices a number
    // ("2": the second item) or "x"; for chooseSeveral the index text ("0 2 ").
    std::deque<std::string> answers;

    uint32_t error(const char* text) override {
        errors.emplace_back(text);
        log("%s", text);
        return 0;
    }
    uint32_t message(uint32_t id, ...) override {
        va_list ap;
        va_start(ap, id);
        va_list again;
        va_copy(again, ap);
        char* text = ks_vsprintf_utf8(id, ap);
        vlogMessage(id, again);
        va_end(again);
        va_end(ap);
        ids.push_back(id);
        texts.emplace_back(text != nullptr ? text : "");
        ks_free(text);
        return 0;
    }
    uint32_t newLine() override {
        ids.push_back(kNewLine);
        return 0;
    }
    uint32_t askYesNo(uint32_t, bool* answer) override {
        std::string a;
        if (!next(&a)) {
            return GTWCFG_S_CANCELLED;
        }
        *answer = a == "y";
        return 0;
    }
    uint32_t chooseOne(uint32_t, const char* const*, uint32_t* index) override {
        return choose(index);
    }
    uint32_t chooseOneById(uint32_t, const uint32_t*, uint32_t* index) override {
        return choose(index);
    }
    uint32_t chooseSeveral(uint32_t, const char* const* items, std::string& indexes) override {
        offered.clear();
        for (; *items != nullptr; ++items) {
            offered.emplace_back(*items);
        }
        return next(&indexes) ? 0 : GTWCFG_S_CANCELLED;
    }
    uint32_t chooseSeveralById(uint32_t, const uint32_t*, std::string& indexes) override {
        return next(&indexes) ? 0 : GTWCFG_S_CANCELLED;
    }
    uint32_t promptString(uint32_t, std::string& value, bool) override {
        return next(&value) ? 0 : GTWCFG_S_CANCELLED;
    }
    uint32_t promptNumber(uint32_t, uint32_t* value) override {
        std::string a;
        if (!next(&a)) {
            return GTWCFG_S_CANCELLED;
        }
        *value = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
        return 0;
    }

    bool shown(uint32_t id) const {
        for (uint32_t i : ids) {
            if (i == id) {
                return true;
            }
        }
        return false;
    }
    size_t count(uint32_t id) const {
        size_t n = 0;
        for (uint32_t i : ids) {
            n += i == id ? 1 : 0;
        }
        return n;
    }
    // The ids appear in this order (others may come between).
    bool shownInOrder(const std::vector<uint32_t>& want) const {
        size_t at = 0;
        for (uint32_t i : ids) {
            if (at < want.size() && i == want[at]) {
                ++at;
            }
        }
        return at == want.size();
    }
    std::string allText() const {
        std::string all;
        for (const std::string& t : texts) {
            all += t;
        }
        return all;
    }

    std::vector<std::string> offered;  // the items of the last chooseSeveral

  private:
    bool next(std::string* a) {
        ++questions;
        if (answers.empty()) {
            return false;
        }
        *a = answers.front();
        answers.pop_front();
        return true;
    }
    uint32_t choose(uint32_t* index) {
        std::string a;
        if (!next(&a) || a == "x") {
            return GTWCFG_S_CANCELLED;
        }
        *index = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10) - 1);
        return 0;
    }
};

// What the stub configurators do and what was asked of them.
struct StubScript {
    std::vector<std::string> servers{"a", "b"};
    uint32_t webConfigure = 0;
    uint32_t webUnconfigure = 0;
    uint32_t proxyConfigure = 0;
    int webBacks = 0;        // how often the web server's page answers Back first
    int proxyBacks = 0;      // the same for the proxy configuration's page
    bool proxyNeeds = true;  // the proxy configuration has a page
    bool webServerNeeds = true;
    int webRequests = 0, proxyRequests = 0;
    int webConfigures = 0, webUnconfigures = 0, proxyConfigures = 0, proxyUnconfigures = 0;
    bool lastCompletely = false;
};

class StubWebServer : public GTWWebServerConfig {
  public:
    StubWebServer(StubScript& script, GTWWebServerKind kind) : m_script(script), m_kind(kind) {}
    uint32_t configure(bool) override {
        ++m_script.webConfigures;
        return m_script.webConfigure;
    }
    uint32_t unconfigure(bool completely) override {
        ++m_script.webUnconfigures;
        m_script.lastCompletely = completely;
        return m_script.webUnconfigure;
    }
    uint32_t requestInformation(bool configuring, bool first) override {
        ++m_script.webRequests;
        if (m_script.webBacks > 0) {
            --m_script.webBacks;
            return GTWCFG_S_BACK;
        }
        return GTWWebServerConfig::requestInformation(configuring, first);
    }
    bool needsInformation(bool, bool) override { return m_script.webServerNeeds; }
    uint32_t getServerUser(const std::string&, std::string& user) override {
        user.clear();
        return 0;
    }
    uint32_t getDocumentRoot(const std::string&, std::string& root) override {
        root.clear();
        return 0;
    }
    const std::string& getTypeName() const override { return gtwcfg_web_server_type_name(m_kind); }
    uint32_t discoverServers() override {
        m_servers = m_script.servers;
        return 0;
    }

  private:
    StubScript& m_script;
    GTWWebServerKind m_kind;
};

class StubFactory : public GTWWebServerFactory {
  public:
    explicit StubFactory(StubScript& script) : m_script(script) {}
    bool available[4] = {true, false, false, false};
    bool isAvailable(GTWWebServerKind kind) override { return available[kind]; }
    GTWWebServerConfig* create(GTWWebServerKind kind) override {
        return new StubWebServer(m_script, kind);
    }

  private:
    StubScript& m_script;
};

// Reads the proxy configuration's options and records the kind and the protected hosts in
// kswebgtw.conf, as the registration will.
class StubProxy : public GTWConfig {
  public:
    StubProxy(StubScript& script, GTWWebConfig& web) : m_script(script), m_web(web) {}
    uint32_t processOptions(bool, bool, GTWCmdLine& cmdLine) override {
        for (const char* name : {"admin_id", "admin_pwd", "host", "auth_port", "remove"}) {
            if (gtwcfg_find_option(cmdLine, name, nullptr)) {
                gtwcfg_validated(cmdLine, name);
            }
        }
        return 0;
    }
    bool needsInformation(bool, bool) override { return m_script.proxyNeeds; }
    uint32_t requestInformation(bool, bool) override {
        ++m_script.proxyRequests;
        if (m_script.proxyBacks > 0) {
            --m_script.proxyBacks;
            return GTWCFG_S_BACK;
        }
        return 0;
    }
    uint32_t configure(bool) override {
        ++m_script.proxyConfigures;
        if (m_script.proxyConfigure != 0) {
            return m_script.proxyConfigure;
        }
        std::string selected;
        m_web.getVirtualHosts(selected, nullptr);
        uint32_t st = 0;
        gtwStanzaFile* h = gtwStzFileOpen(gtwcfg_conf_path().c_str(), GTW_STZ_UPDATE, &st);
        if (h == nullptr) {
            return st;
        }
        gtwStzAddStanza(h, "ksweb-plugins");
        gtwStzAddEntry(h, "web-server", "iis");
        for (const std::string& host : gtwcfg_split_list(selected)) {
            gtwStzInsertEntry(h, "virtual-host", host.c_str());
        }
        gtwStzFileClose(h);
        return 0;
    }
    uint32_t unconfigure(bool) override {
        ++m_script.proxyUnconfigures;
        return 0;
    }

  private:
    StubScript& m_script;
    GTWWebConfig& m_web;
};

// argv from words; argv[0] is the program.
struct Args {
    std::vector<std::string> words;
    std::vector<const char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "/opt/kswebgtw/bin/ksgtwcfg-cl");
        for (const std::string& s : words) {
            argv.push_back(s.c_str());
        }
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

}  // namespace gtwcfg_test
