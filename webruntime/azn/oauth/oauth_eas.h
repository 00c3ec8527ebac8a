// Shared pieces of the OAuth external authorization service vrwoautheas: its statuses, its
// name, its trace object and the log of its general error message.
#pragma once

#include <cstdint>

#include "webruntime/soap/vrwsoap_trace.h"

inline constexpr char VRWOAUTH_SERVICE_NAME[] =
    "Kelvani Sentrix OAuth External Authorization Server v1.0";

inline constexpr uint32_t VRWOAUTH_S_ATTR_MISSING = 0x1005b606;  // required attribute, short body
inline constexpr uint32_t VRWOAUTH_S_INVALID_DATA = 0x1005b38a;  // OAuth data refused
inline constexpr uint32_t VRWOAUTH_S_DECODE = 0x38cf0096;        // a text that does not decode

inline constexpr uint32_t VRWOAUTH_MSG_ATTR_MISSING = 0x38cf080b;
inline constexpr uint32_t VRWOAUTH_MSG_GENERAL = 0x35e51033;

VRWSOAPTrace& vrwoauth_trace();
#define VRWOAUTH_TRACE(level, ...) VRWSOAP_TRACE(&vrwoauth_trace(), level, __VA_ARGS__)
inline bool vrwoauth_trace_on(int level) { return vrwoauth_trace().enabled(level); }

// Logs the service's general error message with the service name and the text.
void vrwoauth_log_error(const char* text);
