// Trace of the certificate-mapping add-on: the component "ks.cas.certmap" once the first
// authentication has registered it, standard output before that, both up to the module's
// log level. Catalogue messages of the outside components go through certmap_message.
#pragma once

#include <cstdint>

// The level lines are written up to: the component's live level once registered, else the
// module's log level.
uint32_t certmap_trace_level();
void certmap_set_log_level(uint32_t level);
uint32_t certmap_log_level();
// Registers "ks.cas.certmap" at the module's log level; the registration's status.
uint32_t certmap_trace_register();
void certmap_trace_at(const char* file, int line, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define CERTMAP_TRACE(level, ...) certmap_trace_at(__FILE__, __LINE__, (level), __VA_ARGS__)

// Severities of catalogue messages.
inline constexpr uint32_t CERTMAP_SEV_FATAL = 0x10;
inline constexpr uint32_t CERTMAP_SEV_ERROR = 0x20;
inline constexpr uint32_t CERTMAP_SEV_WARNING = 0x30;
// A catalogue message of an outside component (authentication, authorization, registry,
// management) by number, with its inserts already formatted; written to standard error as
// "<component> 0x<number>: <inserts>". Messages of the runtime's own catalogue go through
// VRW_LOG.
void certmap_message(const char* component, uint32_t severity, uint32_t number,
                     const char* format, ...) __attribute__((format(printf, 4, 5)));
