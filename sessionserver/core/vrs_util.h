// Core utilities of vrdsess-core: the installation directory tables, path clean-up, number
// conversion, random bytes, the assertion routine, and this library's builds of the printf
// engine, the Base64 coders, the per-thread local code page and the reader/writer lock.
// The directory tables and the crypto context are made once, on first use, and live to the end
// of the process; reading them needs no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "serviceability/nqs/nqs.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "webruntime/webcore/vrwthread.h"

extern "C" {

// General statuses of the library (component "wsc").
#define VRS_S_NO_MEMORY 0x38C52097u
#define VRS_S_NOT_AVAILABLE 0x38C52099u
#define VRS_S_BAD_INPUT 0x38C5209Bu
#define VRS_S_SYSTEM_CALL 0x38C5209Cu
#define VRS_S_OPEN_FAILED 0x38C520A2u
#define VRS_S_INVALID_NUMBER 0x38C520B0u
#define VRS_S_NUMBER_TOO_LARGE 0x38C520B1u
#define VRS_S_ICC_FAILURE 0x38C520B2u
#define VRS_S_ICC_ERROR 0x38C520B3u
#define VRS_S_ICC_NO_DETAILS 0x38C520B4u

// Slot 0 the install root, 1/4/5 bin, 2 etc, 3/8 log, 6 the message catalogues, 7 the text
// library's data directory, 9 the security runtime's root; every text but slot 7's ends with a
// separator. Null for a slot that could not be filled or an index outside 0-9.
const char* vrs_get_path(int slot);
const char* vrs_get_long_path(int slot);

// Cleans a path in place: leading blanks and tabs removed, "\" made "/", runs of separators
// collapsed, trailing blanks and tabs cut, a final separator removed (a lone "/" stays).
void vrs_canonicalize_path(char* path);

// strtol over the whole text; *value gets the converted value also when a status is returned:
// 0x38C520B0 when text follows the number, 0x38C520B1 when it overflows.
uint32_t vrs_strtol(const char* text, int base, int32_t* value);

// Fills buf with len random bytes from the crypto core.
uint32_t vrs_get_random_bytes(unsigned char* buf, uint32_t len);

// Reports a failed assertion (through h when given, and the one assertion writer) and ends the
// process.
[[noreturn]] void vrs___assert(vrs_svc_handle_t h, const char* expression, const char* file,
                               int line);

// The printf engine: at most size - 1 characters and a NUL; the length of the whole text.
int32_t vrs_snprintf(char* buf, uint32_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Base64 with "=" padding and a closing NUL; nothing is written when dst is too small.
void vrs_base64_std_encode(const unsigned char* src, uint32_t len, char* dst, uint32_t dstsize);
void vrs_base64_uri_encode(const unsigned char* src, uint32_t len, char* dst, uint32_t dstsize);
// Characters outside the alphabet are skipped; "=" or the end ends the input. dst must hold
// len * 3 / 4 bytes.
void vrs_base64_std_decode(const char* src, uint32_t len, unsigned char* dst, uint32_t* outlen);
void vrs_base64_uri_decode(const char* src, uint32_t len, unsigned char* dst, uint32_t* outlen);

// The calling thread's handle of the local code page, made on first use; null when it cannot be
// made.
nqs_cs_t vrssvc_get_local_code_page(void);

// The text of a message in UTF-8: from the locale's catalogue (*must_free set; free it with
// vrsmsg_free) or from the built-in tables (*must_free cleared); null with a status when none.
char* vrsmsg_get_utf8_locale_msg(uint32_t id, const char* locale, int* must_free, uint32_t* status);
void vrsmsg_free(char* text);

// The reader/writer lock: writers may nest; results 0, 16 held, 22 not initialised, 36 nesting
// overflow.
typedef vrwthread_rwlock vrsthread_rwlock_t;
int vrsthread_rwlock_init(vrsthread_rwlock_t* lock, const void* attributes);
int vrsthread_rwlock_destroy(vrsthread_rwlock_t* lock);
int vrsthread_rwlock_rdlock(vrsthread_rwlock_t* lock);
int vrsthread_rwlock_wrlock(vrsthread_rwlock_t* lock);
int vrsthread_rwlock_unlock(vrsthread_rwlock_t* lock);

}  // extern "C"
