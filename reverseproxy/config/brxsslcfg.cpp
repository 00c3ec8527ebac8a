// brxsslcfg -ping -h <host> -p <port>: answers 0 when the policy administration layer answers
// (its registry can be reached), 1 when it does not, 2 for a usage error; -help prints the
// usage on standard output and answers 0. The policy server
// of this system is the administration layer itself, so host and port are checked for form
// only.
#include <cstdio>
#include <cstring>
#include <string>

#include "webruntime/ksadminapi/ksadminapi.h"

int main(int argc, char** argv) {
    const char usage[] = "Usage: brxsslcfg -ping -h <host> -p <port>\n       brxsslcfg -help\n";
    if (argc == 2 && (std::strcmp(argv[1], "-help") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    bool ping = false;
    std::string host, port;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-ping") == 0) {
            ping = true;
        } else if (std::strcmp(argv[i], "-h") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            port = argv[++i];
        } else {
            ping = false;
            break;
        }
    }
    if (!ping || host.empty() || port.empty() ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        std::fputs(usage, stderr);
        return 2;
    }
    // A login that no registry accepts: the answer tells a refused login from a registry that
    // cannot be reached.
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    int made = kqadmin_context_createdefault2("", "", "Default", &ctx, &resp);
    bool reached = made == KQADMIN_SUCCESS ||
                   (resp != nullptr && kqadmin_response_getcode(resp, 0) != KQADMIN_E_NO_SERVER);
    if (ctx != nullptr) {
        kqadmin_context_delete(ctx, nullptr);
        kqadmin_free(ctx);
    }
    kqadmin_free(resp);
    if (!reached) {
        std::fprintf(stderr, "brxsslcfg: the policy server at %s:%s does not answer\n",
                     host.c_str(), port.c_str());
        return 1;
    }
    return 0;
}
