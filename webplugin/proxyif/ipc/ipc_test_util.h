// Test helpers of the channel: a channel name of its own per test process, and the removal of
// every object that carries it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
