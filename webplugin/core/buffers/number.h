// Number parsing of counted strings, after the C library's strtol and strtoul: the end is an
// index into the text and the text need not be terminated. errno is set to EINVAL or ERANGE
// as the C functions do and never cleared.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

int32_t gtw_strtol(const GTWStringRefT<char>& text, int32_t* end, int base);
int32_t gtw_strtol(const GTWStringT<char>& text, int32_t* end, int base);
int32_t gtw_strtol(const GTWStringRefT<gtw_syswchar_t>& text, int32_t* end, int base);
int32_t gtw_strtol(const GTWStringT<gtw_syswchar_t>& text, int32_t* end, int base);
uint32_t gtw_strtoul(const GTWStringRefT<char>& text, int32_t* end, int base);
uint32_t gtw_strtoul(const GTWStringT<char>& text, int32_t* end, int base);
uint32_t gtw_strtoul(const GTWStringRefT<gtw_syswchar_t>& text, int32_t* end, int base);
uint32_t gtw_strtoul(const GTWStringT<gtw_syswchar_t>& text, int32_t* end, int base);
