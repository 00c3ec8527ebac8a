// The web runtime's half of the shared-library test.
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webmsg/webmsg.h"

bool runtime_start_messages() {
    kswrte_msg_init("kswebgtw", nullptr);
    return webcore_svc_handle != nullptr;
}

void runtime_log_error(const char* text, unsigned long code) {
    // NTXKQ0152E, a message of the runtime's own table.
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, 0x38AD5098u, "%s%lx", text, code);
}
