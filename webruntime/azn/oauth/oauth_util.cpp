// The service's trace object and its general error log.
#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/webcore/rte_log.h"

VRWSOAPTrace& vrwoauth_trace() {
    static VRWSOAPTrace trace;
    return trace;
}

void vrwoauth_log_error(const char* text) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL, VRWOAUTH_MSG_GENERAL, "%s%d%s",
            VRWOAUTH_SERVICE_NAME, 0, text);
}
