// SSL toolkit attribute overrides: configuration values "type:attribute:value" (type
// "enum", "string" or "number") parsed once into an override set, applied to toolkit
// environment or connection handles as often as needed, then freed. The set belongs to the
// caller, who frees it with VRWTRVAttr_shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksz/ksz.h"
#include "platform/trvkit/trv_ssl.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/vrw_list.h"

inline constexpr uint32_t VRWTRVATTR_INVALID_VALUE = 0x38ad50a6;  // NTXKQ0166E
inline constexpr uint32_t VRWTRVATTR_NO_MEMORY = 0x38cf0096;
inline constexpr uint32_t VRWTRVATTR_TOOLKIT_FAILURE = 0x38ad54c3;  // NTXKQ1219E (call, text)
inline constexpr uint32_t VRWTRVATTR_RESERVED_END = 0xFFFFFFFFu;  // ends a reserved list

class VRWTRVAttr {
  public:
    enum Type : uint32_t { ENUM = 0, STRING = 1, NUMBER = 2 };
    struct Data {
        uint32_t type;
        uint32_t attribute;
        int32_t number;  // types 0 and 2
        ZUTF8String text;  // type 1
    };
};

using VRWTRVAttrList = VRWList<VRWTRVAttr::Data>;

// Where the overrides are configured, for example stanza "ssl", entry "trv-attr-name".
struct VRWTRVAttr_ConfigSource {
    const ksw_config_interface_s* config;
    const char* source;  // the configuration file path
    const char* stanza;
    const char* entry;
    const char* qualifier;  // null for a plain stanza name
};

extern "C" {
// 0 and a new set (empty when the entry is not configured); VRWTRVATTR_INVALID_VALUE
// (logged) for the first invalid value or a reserved attribute, with no set; ..._NO_MEMORY.
uint32_t VRWTRVAttr_initialize(const VRWTRVAttr_ConfigSource* source, const uint32_t* reserved,
                               VRWTRVAttrList** set);
// Applies every override in order; the first refusal stops and gives
// VRWTRVATTR_TOOLKIT_FAILURE (logged); overrides applied before it stay.
uint32_t VRWTRVAttr_apply(const VRWTRVAttrList* set, trv_handle handle);
// Frees the set (if any) and nulls the pointer; 0.
uint32_t VRWTRVAttr_shutdown(VRWTRVAttrList** set);
}

// The text of VRWTRVATTR_TOOLKIT_FAILURE for a failed environment call: the toolkit's text for
// the code, the code (8 hexadecimal digits) and, after ": ", what the environment (may be
// null) found wrong when it failed to initialise (which file: the key database, its stash, a
// label), when it found anything.
std::string VRWTRVAttr_failure_text(int code, trv_handle environment);
