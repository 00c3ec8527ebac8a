// Test helpers of the channel: a channel name of its own per test process, the removal of
// every object that carries it, and the start of the test program again as another process.
#pragma once

#include <dirent.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernelobj/kernelobj.h"

inline std::string gtw_test_channel_name(const char* what) {
    return std::string("ipctest.") + what + "." + std::to_string(getpid());
}

// Unlinks every object whose name holds the channel name (tests leave nothing behind).
inline void gtw_test_remove_channel(const std::string& channel) {
    std::string encoded;
    if (ko_encode_name(channel.c_str(), &encoded) != 0)
        return;
    std::string part = encoded.substr(7);  // without "/ksgtw."
    DIR* d = opendir("/dev/shm");
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("ksgtw.", 0) == 0 && n.find(part) != std::string::npos)
            unlink(("/dev/shm/" + n).c_str());
    }
    closedir(d);
}

// Starts this test program again (a fresh process) running only ChildProcess.Run, with the
// environment and the extra variables ("NAME=value"); posix_spawn's result.
inline int gtw_test_spawn_self(const std::vector<std::string>& extra, pid_t* pid) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=ChildProcess.Run";
    char* argv[] = {self, filter, nullptr};
    return posix_spawn(pid, self, nullptr, nullptr, argv, envp.data());
}
