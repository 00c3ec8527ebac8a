// Base64 coders of the plug-in core: the standard alphabet ("+/") and the
// URI-safe alphabet ("+-"), both with "=" padding and no line breaks.
#pragma once

#include <cstddef>

// Encodes `len` bytes of `src` into `dst`, zero-terminated. `dstsize` must be at
// least 4 * ((len + 2) / 3) + 1. When it is smaller the text is not written:
// `dst` receives an empty text (when `dstsize` is at least 1) and the result is
// false, so that a caller never takes a stale buffer for an encoding.
bool gtw_base64_std_encode(const unsigned char* src, size_t len, char* dst, size_t dstsize);
bool gtw_base64_uri_encode(const unsigned char* src, size_t len, char* dst, size_t dstsize);

// Decodes `len` characters of `src` into `dst`, writing at most `dstsize`
// bytes. Characters outside the alphabet are skipped; "=" ends the input.
// `*outlen` receives the number of bytes written. The result is false when the
// decoded data would not fit; `dst` then holds the first `*outlen` bytes.
bool gtw_base64_std_decode(const char* src, size_t len, unsigned char* dst, size_t dstsize,
                           size_t* outlen);
bool gtw_base64_uri_decode(const char* src, size_t len, unsigned char* dst, size_t dstsize,
                           size_t* outlen);

// The customary form, for callers that size `dst` to at least `len` bytes
// (base64 never decodes to more bytes than it has characters); the bound
// checked is `len`.
bool gtw_base64_std_decode(const char* src, size_t len, unsigned char* dst, size_t* outlen);
bool gtw_base64_uri_decode(const char* src, size_t len, unsigned char* dst, size_t* outlen);

// The size of the buffer that encoding `len` bytes needs, terminator included.
constexpr size_t gtw_base64_encoded_size(size_t len) {
    return 4 * ((len + 2) / 3) + 1;
}
