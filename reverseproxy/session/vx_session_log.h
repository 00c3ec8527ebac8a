// Status codes, messages and the trace handle of the session cache classes. Trace lines of
// these classes carry no session key, cookie text or session-data value.
#pragma once

#include <cstdint>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwtrace.h"

inline constexpr unsigned long VXSES_CREATE_FAILED = 0x38b9a41a;  // NTXNS1050E Session cache creation failed.
inline constexpr unsigned long VXSES_NOT_ADDED = 0x38b9a41b;  // NTXNS1051E Addition or update ... failed.
inline constexpr unsigned long VXSES_NOT_FOUND = 0x38b9a41c;  // NTXNS1052W A session cache entry was not found.
inline constexpr unsigned long VXSES_NO_TRACKING = 0x38b9a41d;  // NTXNS1053E Session owner tracking is not supported
inline constexpr unsigned long VXSES_INVALID_ID = 0x38b9a41e;  // NTXNS1054E Invalid session ID.
inline constexpr unsigned long VXSES_LOGGED_IN = 0x38b9a41f;  // NTXNS1055E You are already logged in ...
inline constexpr unsigned long VXSES_NO_INSTANCE_PART = 0x38b9a431;  // NTXNS1073I no part for this instance in the cookie
inline constexpr unsigned long VXSES_NO_MEMORY = 0x38cf0096;  // NTXWA0150E Cannot allocate memory
inline constexpr unsigned long VXSES_CONFIG_ERROR = 0x38cf0132;  // NTXWA0306E Error in configuration file: %s
inline constexpr unsigned long VXSES_LOAD_CONFIG = 0x38ad50a6;  // NTXKQ0166E Could not load configuration
inline constexpr unsigned long VXSES_OPEN_FILE = 0x38ad52f0;  // NTXKQ0752E Could not open file (%s, %d)
inline constexpr unsigned long VXSES_NOT_CONFIGURED = 0x38cf038d;  // NTXWA0909I The Web servers caching system ...
inline constexpr unsigned long VXSES_THREAD_CREATE = 0x38ad51c2;  // NTXKQ0450E Could not create new thread (%d)
inline constexpr unsigned long VXSES_MUTEX_CREATE = 0x38ad51c6;  // NTXKQ0454E Could not create mutex (%d)
inline constexpr unsigned long VXSES_MUTEX_LOCK = 0x38ad51c8;  // NTXKQ0456E Could not lock mutex (%d)
inline constexpr unsigned long VXSES_MUTEX_UNLOCK = 0x38ad51c9;  // NTXKQ0457E Could not unlock mutex (%d)
inline constexpr unsigned long VXSES_COND_CREATE = 0x38ad51ca;  // NTXKQ0458E Could not create condition variable (%d)

// The "session" sub-component of the "wns" catalogue.
inline constexpr int kWnsSession = 7;

#define VXSES_LOG_WNS(id) VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, (id), "")
#define VXSES_LOG_NO_MEMORY() \
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VXSES_NO_MEMORY, "")
#define VXSES_LOG_NOT_CONFIGURED() \
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_NOTICE, VXSES_NOT_CONFIGURED, "")
#define VXSES_LOG_THREAD(id, rc) VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, (id), "%d", (rc))

// The session-cache trace handle ("ksweb.wns.session"); null until VXCache::setup.
vrwtrace_s_t* vx_session_trace();
void vx_session_trace_setup();

#define VXSES_TRACE(level, ...) VRWTRACE(vx_session_trace(), (level), __VA_ARGS__)
