/* SPNEGO negotiation token decoder: the token that follows "Negotiate" in an Authorization
 * header is an SPNEGO NegTokenInit in the GSS-API initial-context framing, a bare Kerberos V5
 * token or a raw NTLMSSP message. The decoder reads it with a strict BER reader (every length
 * definite and exact) far enough to find the mechanism token. A decoded token and all its
 * elements belong to the caller, who releases them with spnegoFree. The header serves C
 * callers too. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Token types. */
enum {
    SPNEGO_NEG_TOKEN_INIT = 0,
    SPNEGO_NEG_TOKEN_TARG = 1, /* never produced by the decoder */
    SPNEGO_NTLMSSP = 2,
    SPNEGO_KERBEROS_V5 = 3,
};

/* Results of every decoding step. */
enum { SPNEGO_OK = 0, SPNEGO_FAILED = 1, SPNEGO_NO_MEMORY = 2 };

typedef struct spnego_element {
    uint32_t length;
    unsigned char* data;
} spnego_element;

typedef struct spnego_token {
    uint32_t type;
    union {
        struct {
            spnego_element* mechTypes; /* raw contents of the SEQUENCE OF OIDs */
            spnego_element* reqFlags;  /* the BIT STRING's bytes */
            spnego_element* mechToken;
            spnego_element* mechListMIC;
        } init;
        struct {
            spnego_element* result;
            spnego_element* supportedMech;
            spnego_element* responseToken;
            spnego_element* mechListMIC;
        } targ;
        struct {
            uint32_t length;
            unsigned char* data;
        } raw; /* NTLMSSP message or Kerberos V5 token */
    } body;
} spnego_token;

/* Decodes the token (base64 text when base64 is non-zero, else bytes); 0 and a new token, or
 * 1 (malformed) or 2 (out of memory) and no token. */
uint32_t spnegoDecode(const char* token, uint32_t length, spnego_token** out, int base64);
/* Decodes a base64 token and points *mechToken at the mechanism token inside *out (owned by
 * *out). With any out pointer missing: 0 and nothing decoded. */
uint32_t spnegoGetMechToken(const char* token, uint32_t length, unsigned char** mechToken,
                            uint32_t* mechTokenLength, spnego_token** out);
/* Releases the token with its elements and nulls the pointer; null is ignored. */
void spnegoFree(spnego_token** token);

#ifdef __cplusplus
}
#endif
