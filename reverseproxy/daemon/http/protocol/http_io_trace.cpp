/*
 * Formats a printf-style detail line into a fixed buffer on the stack, cut at 511 characters, and
 * logs it when level 9 is on.
 */
#include "reverseproxy/daemon/http/protocol/http_io_trace.h"

#include <cstdarg>
#include <cstdio>

#include "webruntime/webcore/rte_log.h"

void http_trace_detail(const char* format, ...) {
    if (!http_trace_on(9)) {
        return;
    }
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, vxurl::kHttpTraceSub, 9, line);
}
