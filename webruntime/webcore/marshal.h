// Text forms of booleans, 32-bit numbers and byte strings. Writers take the buffer and its
// size and report the size needed; with no buffer they only report the size.
#pragma once

#include <cstdint>

extern "C" {

enum : uint32_t {
    VRW_UTIL_SHORT_BUFFER = 0x38CF0097,  // "An insufficient amount of memory was supplied."
    VRW_UTIL_INVALID_ARG = 0x38CFC19C,   // "Invalid argument"
};

uint32_t vrw_util_marshal_bool(int value, uint32_t* size, char* buffer);
uint32_t vrw_util_unmarshal_bool(const char* text, int* value);
uint32_t vrw_util_marshal_ulong(uint32_t value, uint32_t* size, char* buffer);
uint32_t vrw_util_unmarshal_ulong(const char* text, uint32_t* value);
uint32_t vrw_util_marshal_long(int32_t value, uint32_t* size, char* buffer);
uint32_t vrw_util_unmarshal_long(const char* text, int32_t* value);
uint32_t vrw_util_marshal_base64(const unsigned char* bytes, uint32_t count, uint32_t* size,
                                 char* buffer);
uint32_t vrw_util_unmarshal_base64(const char* text, uint32_t* size, unsigned char* buffer);
}
