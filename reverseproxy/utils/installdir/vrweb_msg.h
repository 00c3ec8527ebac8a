// Messages of the reverse-proxy library: its three catalogues ("wns", "wad", "wcf") with their
// serviceability handles, sub-component tables and built-in message tables (generated from
// data/msg), the process-wide message set-up webmsg_init, and the logging seam the library's
// rooms use. The handles and tables belong to the library; they are set once by webmsg_init.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwtrace.h"

extern "C" {

extern dce_svc_handle_t nsupper_svc_handle;    // "wns"
extern dce_svc_handle_t adm_svc_handle;        // "wad"
extern dce_svc_handle_t vrweb_cfg_svc_handle;  // "wcf"
extern ks_svc_subcomponent nsupper_svc_table[];
extern ks_svc_subcomponent adm_svc_table[];
extern ks_svc_subcomponent vrweb_cfg_svc_table[];
extern const ks_msg_table_entry nsupper_svc_g_table[];
extern const uint32_t nsupper_svc_g_table_size;
extern const ks_msg_table_entry adm_svc_g_table[];
extern const uint32_t adm_svc_g_table_size;
extern const ks_msg_table_entry vrweb_cfg_svc_g_table[];
extern const uint32_t vrweb_cfg_svc_g_table_size;

// Sets up messages for the whole process (environment, search path, routing, the runtime's
// and the session client's catalogues, then the three above) and returns 1. Only the first
// call does the work; a failed registration ends the process.
int webmsg_init(const char* program_name);

// The built-in text of a code of the three catalogues or of the runtime's, or null.
const char* vrweb_builtin_msg_text(uint32_t msgid);

// Logs msgid through a handle of the three catalogues (printf-style arguments described by
// argtypes, "%s%d"); before webmsg_init registered the handle, the built-in text is written to
// standard error instead.
void vrweb_svc_log(dce_svc_handle_t* handle, const char* file, int line, const char* argtypes,
                   int sub, uint32_t attr, uint32_t msgid, ...);

// Writes the message's text in the process locale, formatted, as one line on standard error
// (the upgrade's progress lines).
void vrweb_print_msg_line(uint32_t msgid, ...);
}

// Sub-components of the three catalogues, by index in their tables.
enum : int {
    WNS_S_GENERAL = 0,
    WNS_S_IO = 1,
    WNS_S_MIMETYPE = 2,
    WNS_S_HTTP = 4,
    WNS_S_ARM = 9,
    WAD_S_GENERAL = 0,
    WAD_S_CONFIG = 1,
    WAD_S_UPGRADE = 2,
    WCF_S_COMMON = 0,
};

#define VRWEB_LOG(handle, sub, attr, id, types, ...) \
    vrweb_svc_log(&(handle), __FILE__, __LINE__, (types), (sub), (attr), (id), ##__VA_ARGS__)

// The trace handle of sub-component Sub of the "wns" catalogue, made at the first call after
// webmsg_init registered the catalogue (null before), one per sub-component for the process.
template <uint32_t Sub>
vrwtrace_s_t* vrweb_wns_trace() {
    static std::atomic<vrwtrace_s_t*> handle{nullptr};
    vrwtrace_s_t* t = handle.load(std::memory_order_acquire);
    if (t == nullptr && nsupper_svc_handle != nullptr) {
        t = vrwtrace_init(nsupper_svc_handle, Sub);
        vrwtrace_s_t* expected = nullptr;
        if (!handle.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) {
            t = expected;
        }
    }
    return t;
}
