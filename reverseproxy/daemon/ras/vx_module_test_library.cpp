// A request-module library for the tests: counts requests and responses and records its
// initialise and shut-down calls in the file named by VXMODULE_TEST_LOG. Built without
// vxmodule_dorequest when VXMODULE_NO_DOREQUEST is defined; VXMODULE_REFUSE makes every
// request answer with that status.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reverseproxy/daemon/ras/vx_module_mgr.h"

namespace {
std::atomic<uint32_t> g_requests{0};
std::atomic<uint32_t> g_responses{0};

void note(const char* what) {
    const char* path = getenv("VXMODULE_TEST_LOG");
    if (path == nullptr) {
        return;
    }
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}
}  // namespace

extern "C" {
uint32_t vxmodule_initialize(uint32_t*, const char* config_file) {
    note(config_file != nullptr ? config_file : "initialize");
    return getenv("VXMODULE_FAIL_INIT") != nullptr ? 0x38cf0001 : 0;
}
void vxmodule_shutdown() {
    note("shutdown");
}
#ifndef VXMODULE_NO_DOREQUEST
uint32_t vxmodule_dorequest(h_s_t*, HTTPRequest*, HTTPResponse*, ClientConnection*) {
    ++g_requests;
    const char* refuse = getenv("VXMODULE_REFUSE");
    return refuse != nullptr ? static_cast<uint32_t>(strtoul(refuse, nullptr, 0)) : 0;
}
#endif
uint32_t vxmodule_doresponse(h_s_t*, HTTPRequest*, HTTPResponse*, ClientConnection*) {
    ++g_responses;
    return 0;
}
uint32_t vxmodule_test_requests() {
    return g_requests.load();
}
uint32_t vxmodule_test_responses() {
    return g_responses.load();
}
}
