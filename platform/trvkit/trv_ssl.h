/* The SSL half of the toolkit layer: environment handles over an OpenSSL SSL_CTX, the
 * attribute setters and the toolkit's error texts. An environment is opened, given its
 * attributes, then initialised; protocol switches become the context's minimum and maximum
 * version (SSL v2 and v3 do not exist here and are ignored) and the cipher-list buffers its
 * cipher lists. The handle belongs to the caller, who closes it with trv_environment_close.
 * Connections (trv_secure_soc_*) join this header later. The header serves C callers too. */
#pragma once

#include "platform/trvkit/trv_attributes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trv_handle_s* trv_handle;

/* Toolkit results: 0 success. */
typedef enum TRV_RC {
    TRV_OK = 0,
    TRV_INVALID_HANDLE = 1,
    TRV_ERR_ATTRIBUTE_INVALID_ID = 2,
    TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION = 3,
    TRV_ERR_ATTRIBUTE_INVALID_LENGTH = 4,
    TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE = 5,
    TRV_ERR_ATTRIBUTE_INVALID_BUFFER = 6,
    TRV_ERR_INVALID_STATE = 7,
    TRV_INSUFFICIENT_STORAGE = 8,
    TRV_ERR_INIT_FAILED = 9,
    TRV_ERR_BAD_CERT = 414,
    TRV_ERR_SOCKET_CLOSED = 420,
    TRV_ATTRIBUTE_INVALID_OPTION = 701, /* a warning: the option is not available */
} TRV_RC;

int trv_environment_open(trv_handle* env);
/* Applies the protocol range and cipher lists to the context; attributes are fixed after. */
int trv_environment_init(trv_handle env);
/* Frees the environment and sets *env to null; a null handle is accepted. */
int trv_environment_close(trv_handle* env);

int trv_attribute_set_enum(trv_handle h, int attribute, int value);
int trv_attribute_set_buffer(trv_handle h, int attribute, const char* buffer, int length);
int trv_attribute_set_numeric_value(trv_handle h, int attribute, int value);

/* The text of a toolkit result; unknown results give "Unknown error". Static text. */
const char* trv_strerror(int rc);

/* The OpenSSL context behind an environment handle, for the layer's own connection code and
 * its tests (null for a null handle). */
struct ssl_ctx_st* trv_environment_ssl_ctx(trv_handle env);

#ifdef __cplusplus
}
#endif
