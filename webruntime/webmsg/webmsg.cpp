#include "webruntime/webmsg/webmsg.h"

#include "webruntime/webcore/rte_log.h"

extern "C" bool webmsg_svc_vlog(int, const char*, int, const char*, int, uint32_t, uint32_t,
                                va_list) {
    return false;
}

extern "C" void vrw_svc_debug(int, const char*, int, int, int, const char*) {}

extern "C" int vrw_svc_debug_level(int, int) {
    return 0;
}

extern "C" const char* ksw_i18n_msg(uint32_t msgid) {
    return vrw_builtin_msg_text(msgid);
}
