// Helpers of the configuration tests: a private directory, files in it, captured messages.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/read_file_test_util.h"

namespace gtwtest {

inline const bool kUtf8Locale = (std::setlocale(LC_ALL, "C.UTF-8") != nullptr);

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/gtwcfg-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

inline std::string sourcePath(const std::string& rel) {
    const char* root = std::getenv("KS_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

// Runs the rest of the calling process without root's rights (as "nobody"), so that file
// permissions bind; used inside death-test children only. False when that is impossible.
inline bool dropPrivileges() {
    if (geteuid() != 0) {
        return true;
    }
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

struct Message {
    int handle;
    int subcomp;
    int severity;
    uint32_t id;
    std::string text;
};

// Captures every configuration message while it lives.
struct CapturedLog {
    static std::vector<Message>& messages() {
        static std::vector<Message> m;
        return m;
    }
    static void sink(int handle, int subcomp, int severity, uint32_t id, const char* text) {
        messages().push_back({handle, subcomp, severity, id, text});
    }
    gtwcfg_log_sink previous;
    CapturedLog() : previous(gtwcfg_set_log_sink(sink)) { messages().clear(); }
    ~CapturedLog() { gtwcfg_set_log_sink(previous); }
    bool has(uint32_t id) const {
        for (const auto& m : messages()) {
            if (m.id == id) {
                return true;
            }
        }
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& m : messages()) {
            s += m.text + "\n";
        }
        return s;
    }
};

}  // namespace gtwtest
