// Base64 coders over two alphabets: "standard" (RFC 4648 section 4) and "mime64",
// which uses '-' instead of '/' so that the text carries no slash.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Encoders: the buffer must hold 4 * ceil(len / 3) + 1 bytes; it is zero-terminated and
// *outlen excludes the terminator.
char* base64_std_encode2(const unsigned char* in, uint32_t len, char* out, uint32_t* outlen);
char* mime64_encode2(const unsigned char* in, uint32_t len, char* out, uint32_t* outlen);
// New zero-terminated text (xmalloc); the caller frees it.
char* base64_std_encode(const unsigned char* in, uint32_t len);
char* mime64_encode(const unsigned char* in, uint32_t len);
// Decoders: the buffer must hold at least len bytes; the output is not terminated.
void base64_std_decode2(const char* in, uint32_t len, unsigned char* out, uint32_t* outlen);
void mime64_decode2(const char* in, uint32_t len, unsigned char* out, uint32_t* outlen);
// New buffer of len + 1 bytes; the caller frees it. base64_std_decode reports a null buffer
// (length untouched) when malloc fails.
void base64_std_decode(const char* in, uint32_t len, unsigned char** out, uint32_t* outlen);
void mime64_decode(const char* in, uint32_t len, unsigned char** out, uint32_t* outlen);
// Decodes text that is exactly base64 of the standard alphabet: whole groups of four, padded
// (one or two "=") at the end alone. The buffer must hold len / 4 * 3 bytes. false, with
// *outlen 0 and the buffer's contents undefined, for any other text.
bool base64_std_decode_exact(const char* in, size_t len, unsigned char* out, size_t* outlen);
}
