// Helpers for texts in the local multi-byte code page (the C library's current locale).
#pragma once

#include <cstdint>

extern "C" {
char* ksw_mb_stristr(const char* text, const char* pattern);
char* ksw_mb_strchr(const char* text, int byte);
char* ksw_mb_strrchr(const char* text, int byte);
uint32_t ksw_mbs_strlen(const char* text);
int ksw_mbs_isdigit(const char* text);
int ksw_mbs_checkascii(const char* text, const char* allowed);
}
