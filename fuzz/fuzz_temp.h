// Temporary files and directories of a fuzz target, removed when the run ends: libFuzzer ends
// a run with exit(), which runs the handlers registered here (a crash keeps them beside its
// report).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

inline std::vector<std::string>& fuzz_temp_paths() {
    static auto* paths = new std::vector<std::string>;  // still read at exit
    return *paths;
}

// Removes path, a file or a whole directory, when the process exits.
inline void fuzz_remove_at_exit(const std::string& path) {
    static const bool registered = [] {
        atexit([] {
            std::error_code ignored;
            for (const std::string& p : fuzz_temp_paths()) {
                std::filesystem::remove_all(p, ignored);
            }
        });
        return true;
    }();
    (void)registered;
    fuzz_temp_paths().push_back(path);
}

// A new private directory /tmp/<prefix>XXXXXX, removed at exit; the run stops when none can
// be made.
inline std::string fuzz_temp_dir(const char* prefix) {
    std::string path = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        perror(path.c_str());
        abort();
    }
    fuzz_remove_at_exit(path);
    return path;
}

// A new owner-only file /tmp/<prefix>XXXXXX holding text, removed at exit; the run stops when
// it cannot be written.
inline std::string fuzz_temp_file(const char* prefix, const std::string& text) {
    std::string path = std::string("/tmp/") + prefix + "XXXXXX";
    int fd = mkstemp(path.data());
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
    }
    if (!ok) {
        perror(path.c_str());
        abort();
    }
    fuzz_remove_at_exit(path);
    return path;
}
