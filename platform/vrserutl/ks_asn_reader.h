/* Reader primitives of the BER layer: each reads one item at a cursor, advances the cursor
 * and lowers the remaining-byte count, and checks every length against the bytes that
 * remain. Data handed out is a new malloc block that the caller frees. Results are 0 or one
 * of the KS_ASN_* statuses below. The header serves C callers too. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KS_ASN_OK = 0,
    KS_ASN_NO_MEMORY = 0x10652065,
    KS_ASN_TRUNCATED = 0x10652190,     /* an item runs past the bytes that remain */
    KS_ASN_BAD_TAG = 0x10652191,       /* not the type expected here */
    KS_ASN_BAD_LENGTH = 0x10652192,    /* a length form that is not allowed here */
    KS_ASN_TOO_DEEP = 0x10652193,      /* nesting beyond KS_ASN_MAX_DEPTH */
    KS_ASN_TRAILING_DATA = 0x10652194, /* bytes left inside or after an item */
    KS_ASN_VALUE_MISSING = 0x10652195, /* a value or a field that must be present is not */
    KS_ASN_VERSION_ERROR = 0x10652196,
    KS_ASN_UNSUPPORTED = 0x10652197,
    KS_ASN_BAD_VALUE = 0x10652198, /* a value that does not fit its type */
    KS_ASN_NO_CHILD = 0x1065219c,
};

enum { KS_ASN_MAX_DEPTH = 32 };

/* Tag classes. */
enum { KS_ASN_UNIVERSAL = 0, KS_ASN_APPLICATION = 1, KS_ASN_CONTEXT = 2, KS_ASN_PRIVATE = 3 };

/* The identifier octets: tag number (also the high-tag-number form, up to 28 bits), the
 * constructed flag and the class. */
uint32_t ksAsnGetType(const unsigned char** cursor, uint32_t* remaining, uint32_t* tag,
                      int* constructed, int* tagClass);
/* The length octets: *definite 0 for the indefinite form (length 0); a definite length must
 * not exceed the bytes that remain after the length octets (at most 4 length bytes). */
uint32_t ksAsnGetLength(const unsigned char** cursor, uint32_t* remaining, int* definite,
                        uint32_t* length);
/* Contents of a primitive OCTET STRING of the given length, copied. */
uint32_t ksAsnGetOctetstringValue(const unsigned char** cursor, uint32_t* remaining,
                                  uint32_t length, unsigned char** data, uint32_t* dataLen);
/* Contents of a primitive BIT STRING: the bytes after the unused-bits octet (which must be 0
 * to 7, and 0 for an empty string), copied. */
uint32_t ksAsnGetBitstringValue(const unsigned char** cursor, uint32_t* remaining,
                                uint32_t length, unsigned char** data, uint32_t* dataLen);
/* Contents of an OBJECT IDENTIFIER, copied unparsed (at least one byte, the last subidentifier
 * complete). */
uint32_t ksAsnGetOIDValue(const unsigned char** cursor, uint32_t* remaining, uint32_t length,
                          unsigned char** data, uint32_t* dataLen);

#ifdef __cplusplus
}
#endif
