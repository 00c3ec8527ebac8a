// Logging of the runtime's catalogue messages. Every runtime component logs through its
// serviceability component (handles registered by kswrte_msg_init); this seam picks the
// component by number so that the lower code does not depend on the handle type.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// The runtime's five components, in registration order.
enum vrw_svc_component {
    VRW_SVC_WKQ = 0,  // webcore_svc_handle
    VRW_SVC_WWA = 1,  // wnd_svc_handle
    VRW_SVC_WWM = 2,  // webmisc_svc_handle
    VRW_SVC_WCA = 3,  // cdas_svc_handle
    VRW_SVC_WDS = 4,  // vrdsess_svc_handle
};

// Attribute words: severity in bits 4-8, debug level in bits 0-3, actions above.
enum : uint32_t {
    VRW_SVC_FATAL = 0x10,
    VRW_SVC_ERROR = 0x20,
    VRW_SVC_WARNING = 0x30,
    VRW_SVC_NOTICE = 0x40,
    VRW_SVC_NOTICE_VERBOSE = 0x50,
    VRW_SVC_ACTION_ABORT = 0x1000,
    VRW_SVC_ACTION_EXIT_ERROR = 0x2000,
    VRW_SVC_ACTION_EXIT_OK = 0x4000,
    VRW_SVC_ACTIONS = VRW_SVC_ACTION_ABORT | VRW_SVC_ACTION_EXIT_ERROR | VRW_SVC_ACTION_EXIT_OK,
    VRW_SVC_SEVERITY = 0x1F0,
};

// Sub-components of "wkq" and "wwa" used by the runtime.
enum {
    WKQ_S_GENERAL = 0,
    WKQ_S_LOGIN = 1,
    WKQ_S_PTHREAD = 2,
    WKQ_S_RPC = 3,
    WKQ_S_FILE = 4,
    WKQ_S_STREAM = 5,
    WKQ_S_SOCKET = 6,
    WKQ_S_SSL = 7,
    WKQ_S_AZN = 8,
    WKQ_S_SHLIB = 9,
    WWA_S_GENERAL = 0,
    WWA_S_SERVER = 1,
    WWA_S_ISV = 8,
    WWM_S_KQCORE = 0,
    WWM_S_WAND = 2,
};

// Logs message msgid of component comp with printf-style arguments described by argtypes
// ("%s%d"). Actions in the attributes (abort, exit) always take effect, even when the
// serviceability library drops the record.
void vrw_svc_log(int comp, const char* file, int line, const char* argtypes, int sub, uint32_t attr,
                 uint32_t msgid, ...);
void vrw_svc_vlog(int comp, const char* file, int line, const char* argtypes, int sub,
                  uint32_t attr, uint32_t msgid, va_list ap);

// Takes the actions of the attribute word (abort, exit; a test hook of the serviceability
// library in their place) without logging anything.
void vrw_svc_actions(uint32_t attr);

// Writes one debug line (UTF-8 text, no arguments) for a sub-component at a level.
void vrw_svc_debug(int comp, const char* file, int line, int sub, int level, const char* text);
// Current debug level of a sub-component (0 when the components are not registered).
int vrw_svc_debug_level(int comp, int sub);

// The built-in text of a runtime message, or null when the runtime has none.
const char* vrw_builtin_msg_text(uint32_t msgid);
}

#define VRW_LOG(comp, sub, attr, id, types, ...) \
    vrw_svc_log((comp), __FILE__, __LINE__, (types), (sub), (attr), (id), ##__VA_ARGS__)
