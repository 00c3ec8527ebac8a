// The value of a P3P response header, built once from the readable words of a configuration
// stanza: optional policy-reference elements followed by a compact policy CP="...".
#pragma once

#include <cstdint>

#include "webruntime/webcore/config_iface.h"

extern "C" {

enum : uint32_t {
    KSW_P3P_INVALID = 0x38cfc5eb,  // "NTXWM1515E ... P3P HTTP header insertion is invalid."
    KSW_P3P_NO_MEMORY = 0x38cf0096,
};

// *value: a new text (malloc; the caller frees it), or null when the stanza gives nothing.
uint32_t ksw_p3p_header_config(const ksw_config_interface_s* config, const char* source,
                               const char* stanza, const char* qualifier, char** value);
}
