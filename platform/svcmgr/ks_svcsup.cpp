// ks-svcsup: the supervisor of one service (ks-svcsup <services-directory> <name> <ready-fd>),
// started by the service manager's start. It detaches, runs the service's program and keeps its
// state until the service is stopped or fails for good.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/svcmgr/svcmgr.h"

int main(int argc, char** argv) {
    // Asked for, the usage goes to standard output and the command succeeds.
    const bool asked = argc == 2 && (std::strcmp(argv[1], "-help") == 0 ||
                                     std::strcmp(argv[1], "--help") == 0);
    if (argc != 4) {
        std::fprintf(asked ? stdout : stderr,
                     "usage: ks-svcsup <services-directory> <name> <ready-fd>\n");
        return asked ? 0 : 2;
    }
    char* end = nullptr;
    long fd = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || fd < 0 || fd > 1023) {
        return 2;
    }
    return svcmgr::supervise(argv[1], argv[2], static_cast<int>(fd));
}
