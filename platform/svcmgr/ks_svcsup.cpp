// ks-svcsup: the supervisor of one service (ks-svcsup <services-directory> <name> <ready-fd>),
// started by the service manager's start. It detaches, runs the service's program and keeps its
// state until the service is stopped or fails for good.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/svcmgr/svcmgr.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ks-svcsup <services-directory> <name> <ready-fd>\n");
        return 2;
    }
    char* end = nullptr;
    long fd = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || fd < 0 || fd > 1023) {
        return 2;
    }
    return svcmgr::supervise(argv[1], argv[2], static_cast<int>(fd));
}
