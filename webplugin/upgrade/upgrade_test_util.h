// Helpers of the upgrade's tests: one install root per process (the plug-in's and the
// runtime's directories, the response pages and the runtime's ks.conf), and a sandbox
// directory per case that holds kswebgtw.conf beside the current template.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "webplugin/core/file/stanza.h"
#include "webplugin/core/system/install_dirs.h"

namespace gtwupg_test {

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
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::abort();
    }
}

inline std::string sourceDir() {
    const char* s = std::getenv("KS_SOURCE_DIR");
    return s != nullptr ? s : ".";
}
inline std::string testdata() { return sourceDir() + "/webplugin/upgrade/testdata/"; }

// Removes the directory when the process ends (its own copy of the name outlives the statics).
inline void removeAtExit(const std::string& dir) {
    static const std::string* kept = new std::string(dir);
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*kept, ignored);
    });
}

// The process's install root, made before the first directory lookup; removed at exit.
inline const std::string& root() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/gtwupg.XXXXXX";
        std::string d = mkdtemp(tmpl);
        removeAtExit(d);
        setenv("KS_SETTINGS_FILE", (d + "/none.conf").c_str(), 1);
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH",
               (d + "/plugin").c_str(), 1);
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_WEB_SECURITY_RUNTIME_PATH",
               (d + "/runtime").c_str(), 1);
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH",
               (d + "/runtime").c_str(), 1);
        run("mkdir -p " + d + "/plugin/etc " + d + "/plugin/db " + d + "/plugin/bin " + d +
            "/plugin/log " + d + "/plugin/nls/html " + d + "/runtime/etc " + d + "/runtime/bin");
        return d;
    }();
    return dir;
}
inline std::string pluginRoot() { return root() + "/plugin"; }
inline std::string runtimeRoot() { return root() + "/runtime"; }
inline std::string policyDatabase() {
    root();
    return std::string(gtw_get_path(GTW_DB_DIR)) + "kswebgtw.db";
}
inline std::string pageDir() {
    root();
    return gtw_get_path(GTW_HTML_DIR);
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The value of [stanza] key, "(none)" when absent.
inline std::string value(const std::string& file, const char* stanza, const char* key) {
    uint32_t st = 0;
    gtwStanzaFile* f = gtwStzFileOpen(file.c_str(), GTW_STZ_READ_ONLY, &st);
    if (f == nullptr) {
        return "(unreadable)";
    }
    std::string v = "(none)";
    if (gtwStzMoveEntry(f, stanza, key)) {
        v = f->stzValue != nullptr ? f->stzValue : "";
    }
    gtwStzFileClose(f);
    return v;
}

class Sandbox {
  public:
    Sandbox() {
        std::string tmpl = root() + "/case.XXXXXX";
        m_dir = mkdtemp(tmpl.data());
        std::string pages = pageDir();
        run("rm -rf " + pages + "* && mkdir -p " + pages + "C " + pages + "en");
        writeFile(pages + "C/login.html", "<html>login</html>\n");
        writeFile(pages + "en/login.html", "<html>login (en) \xc3\xa9</html>\n");
        writeFile(pages + "en/errorpage.html", "<html>error</html>\n");
        writeFile(pages + "readme.txt", "not a language\n");
        writeFile(runtimeRoot() + "/etc/ks.conf", readFile(testdata() + "ks.conf"));
    }
    ~Sandbox() { run("rm -rf " + m_dir); }
    const std::string& dir() const { return m_dir; }

    // kswebgtw.conf with the text, beside the current template.
    std::string conf(const std::string& text) const {
        std::string path = m_dir + "/kswebgtw.conf";
        writeFile(path, text);
        writeFile(path + ".template",
                  readFile(sourceDir() + "/data/kswebgtw/kswebgtw.conf.template"));
        return path;
    }
    // A sample of testdata with the install roots put in.
    std::string sample(const char* name) const {
        return replaceAll(replaceAll(readFile(testdata() + name), "@PLUGIN@", pluginRoot()),
                          "@RUNTIME@", runtimeRoot());
    }
    // A file's text with the install roots taken out again.
    std::string normalised(const std::string& text) const {
        return replaceAll(replaceAll(text, pluginRoot(), "@PLUGIN@"), runtimeRoot(), "@RUNTIME@");
    }

  private:
    std::string m_dir;
};

}  // namespace gtwupg_test
