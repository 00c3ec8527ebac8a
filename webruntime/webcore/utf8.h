// UTF-8 text utilities of the runtime: formatting into a new UTF-8 buffer, comparison and
// lower-casing of UTF-8 text, and conversion between UTF-8 and the local code page.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {
// Formats into a new buffer (*out, freed with free); the length, or -1 (then *out is null).
int vrw_utf8_vsprintf(char** out, const char* format, va_list ap);
int vrw_utf8_sprintf(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
