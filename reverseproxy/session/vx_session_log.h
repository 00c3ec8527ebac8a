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
inline constexpr unsigned long VXSES_DSESS_INIT = 0x38b9a421;  // NTXNS1057E Unable to intialize ...
inline constexpr unsigned long VXSES_DSESS_JOIN = 0x38b9a422;  // NTXNS1058E Unable to join the replica set
inline constexpr unsigned long VXSES_DSESS_SHUTDOWN = 0x38b9a423;  // NTXNS1059E Unable to shut down ...
inline constexpr unsigned long VXSES_DSESS_LEAVE = 0x38b9a424;  // NTXNS1060E Unable to leave the replica set
inline constexpr unsigned long VXSES_CREATE_SESS = 0x38b9a425;  // NTXNS1061E create a session failed
inline constexpr unsigned long VXSES_UPDATE_SESS = 0x38b9a426;  // NTXNS1062E update a session failed
inline constexpr unsigned long VXSES_DELETE_SESS = 0x38b9a427;  // NTXNS1063E delete a session failed
inline constexpr unsigned long VXSES_UNKNOWN_RS_NAMED = 0x38b9a428;  // NTXNS1064E Unknown replica set '%s'
inline constexpr unsigned long VXSES_UNKNOWN_RS = 0x38b9a429;  // NTXNS1065E Unknown replica set.
inline constexpr unsigned long VXSES_DECODE_FAILED = 0x38b9a42a;  // NTXNS1066E decoding a session from the KSV
inline constexpr unsigned long VXSES_NEW_ID_FAILED = 0x38b9a42b;  // NTXNS1067E new external session ID failed
inline constexpr unsigned long VXSES_AUTH_FAILURE = 0x38b9a42c;  // NTXNS1068E register an authentication failure
inline constexpr unsigned long VXSES_FROM_SSO = 0x38b9a42d;  // NTXNS1069I Session generated from single-sign-on.
inline constexpr unsigned long VXSES_KSV_CLEARED = 0x38b9a430;  // NTXNS1072W the KSV session cache ... was cleared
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

// The room's messages are logged at ERROR; the logger puts a W or I message out at its letter's
// severity (NTXNS1052W as a warning).
#define VXSES_LOG_WNS(id) VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, (id), "")
#define VXSES_LOG_WNS_CODE(id, code) \
    VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, (id), "%lx", \
              static_cast<unsigned long>(code))
#define VXSES_LOG_WNS_NAME_CODE(id, name, code) \
    VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, (id), "%s%lx", (name), \
              static_cast<unsigned long>(code))
#define VXSES_LOG_NO_MEMORY() \
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VXSES_NO_MEMORY, "")
#define VXSES_LOG_NOT_CONFIGURED() \
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_NOTICE, VXSES_NOT_CONFIGURED, "")
#define VXSES_LOG_THREAD(id, rc) VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, (id), "%d", (rc))

// The session-cache trace handle ("ksweb.wns.session"); null until VXCache::setup.
vrwtrace_s_t* vx_session_trace();
void vx_session_trace_setup();

#define VXSES_TRACE(level, ...) VRWTRACE(vx_session_trace(), (level), __VA_ARGS__)
