// Trace and catalogue messages of the directory adapter: the trace component "ks.rgy.adldap",
// messages written to standard error as "rgy 0x<number>: <inserts>".
#pragma once

#include <cstdint>

void adldap_trace_at(const char* file, int line, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define ADLDAP_TRACE(level, ...) adldap_trace_at(__FILE__, __LINE__, (level), __VA_ARGS__)

void adldap_message(uint32_t number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A warning for the operator, also traced: "rgy warning: <text>" on standard error.
void adldap_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
