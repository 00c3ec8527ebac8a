// The runtime's logging seam. Until the components are registered with the serviceability
// library, messages are written to standard error from the built-in tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webmsg/msg_tables.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

struct Table {
    const ks_msg_table_entry* rows;
    const uint32_t* size;
};

const Table kTables[] = {
    {webcore_svc_g_table, &webcore_svc_g_table_size}, {wand_svc_g_table, &wand_svc_g_table_size},
    {webmisc_svc_g_table, &webmisc_svc_g_table_size}, {cdas_svc_g_table, &cdas_svc_g_table_size},
    {vrdsess_svc_g_table, &vrdsess_svc_g_table_size},
};

void run_actions(uint32_t attr) {
    // A test hook of the serviceability library takes the place of ending the process.
    ks_svc_exit_hook_t hook = ks_svc_get_exit_hook();
    if (hook != nullptr && (attr & (VRW_SVC_ACTION_ABORT | VRW_SVC_ACTION_EXIT_ERROR |
                                    VRW_SVC_ACTION_EXIT_OK)) != 0) {
        hook((attr & VRW_SVC_ACTION_ABORT) != 0           ? 0
             : (attr & VRW_SVC_ACTION_EXIT_ERROR) != 0 ? ks_svc_exit_status()
                                                       : 0);
        return;
    }
    if ((attr & VRW_SVC_ACTION_ABORT) != 0) {
        abort();
    }
    if ((attr & VRW_SVC_ACTION_EXIT_ERROR) != 0) {
        exit(ks_svc_exit_status());
    }
    if ((attr & VRW_SVC_ACTION_EXIT_OK) != 0) {
        exit(0);
    }
}

}  // namespace

extern "C" void vrw_svc_actions(uint32_t attr) {
    run_actions(attr);
}

extern "C" const char* vrw_builtin_msg_text(uint32_t msgid) {
    for (const Table& t : kTables) {
        const ks_msg_table_entry* end = t.rows + *t.size;
        const ks_msg_table_entry* it = std::lower_bound(
            t.rows, end, msgid,
            [](const ks_msg_table_entry& r, uint32_t id) { return r.message < id; });
        if (it != end && it->message == msgid) {
            return it->text;
        }
    }
    return nullptr;
}

extern "C" void vrw_svc_vlog(int comp, const char* file, int line, const char* argtypes, int sub,
                             uint32_t attr, uint32_t msgid, va_list ap) {
    if (!webmsg_svc_vlog(comp, file, line, argtypes, sub, attr, msgid, ap)) {
        const char* text = vrw_builtin_msg_text(msgid);
        if (text != nullptr) {
            vfprintf(stderr, text, ap);
            fputc('\n', stderr);
        } else {
            fprintf(stderr, "Unknown message 0x%8.8x\n", msgid);
        }
        fflush(stderr);
    }
    // The actions never depend on whether a route or filter let the record through: a fatal
    // configuration error must stop the process.
    run_actions(attr);
}

extern "C" void vrw_svc_log(int comp, const char* file, int line, const char* argtypes, int sub,
                            uint32_t attr, uint32_t msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    vrw_svc_vlog(comp, file, line, argtypes, sub, attr, msgid, ap);
    va_end(ap);
}
