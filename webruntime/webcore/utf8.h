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

// A code-set handle of the text-internationalisation library (nqs_cs_t).
typedef struct nqs_cs_s* vrw_cs_handle;

extern "C" {
// The calling thread's local code-set handle (made on first use) and the process UTF-8 handle.
vrw_cs_handle vrw_utf8_get_local_cs();
vrw_cs_handle vrw_utf8_get_utf8_cs();
// Case-insensitive comparison of UTF-8 texts; -1 when either is null.
int vrw_utf8_stricmp(const char* a, const char* b);
// New lower-cased copy (free), or null for null.
char* vrw_utf8_strtolower(const char* text);
// Conversions between UTF-8 and the local code page into new texts (free). Unmappable
// characters are substituted; the _check_valid form gives null instead.
char* vrw_utf8_to_local(const char* text, uint32_t length);
char* vrw_utf8_to_local_check_valid(const char* text, uint32_t length);
char* vrw_local_to_utf8(const char* text, uint32_t length);
}
