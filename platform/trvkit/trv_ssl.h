/* The SSL half of the toolkit layer over OpenSSL 3: environments (an SSL_CTX each), secure
 * connections (an SSL each, over a BIO that calls the caller's read and write call-backs),
 * the attribute setters and getters, the key database (a PKCS#12 file whose friendlyNames are
 * the labels, opened by password or stash file) and the toolkit's error texts.
 * An environment is opened, given its attributes, then initialised; attributes that change
 * how connections are made are fixed after that. A connection is opened on an initialised
 * environment, given its socket and attributes, handshaken with trv_secure_soc_init, read,
 * written and closed. Every handle belongs to the caller, who closes it; texts and records
 * that a getter hands out belong to the handle and live until it is closed or the attribute
 * is read again. Settings the library cannot honour (SSL v2 and v3, PKCS#11 tokens,
 * accelerators, the LDAP revocation-list server) are accepted and logged as ignored through
 * the layer's log function. The header serves C callers too. */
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
    TRV_ERR_KEYRING_OPEN = 10,        /* the key database cannot be read or decrypted */
    TRV_ERR_NO_PASSWORD = 11,         /* neither password nor stash file */
    TRV_ERR_STASH_FILE = 12,          /* the stash file cannot be read or is malformed */
    TRV_ERR_NO_PRIVATE_KEY = 13,      /* the label names a certificate without a key */
    TRV_ERR_HANDSHAKE = 14,           /* the handshake failed for another reason */
    TRV_ERR_IO = 15,                  /* the read or write call-back failed */
    TRV_ERR_FIPS_NOT_AVAILABLE = 207, /* FIPS mode asked for; the library has no provider */
    TRV_ERR_NO_CERTIFICATE = 407,     /* no certificate has the label */
    TRV_ERR_BAD_CERT = 414,
    TRV_ERR_SOCKET_CLOSED = 420,
    TRV_ATTRIBUTE_INVALID_OPTION = 701, /* a warning: the option is not available */
} TRV_RC;

/* The I/O call-back record (TRV_IO_CALLBACK 800). Read and write get the socket, a buffer, a
 * length and the connection's user data (TRV_USER_DATA); they return the bytes moved, 0 at
 * the end of input, a negative value on failure. The socket-options call-back gets the socket
 * and a phase (TRV_SOCKOPT_PHASE) and returns 0. Null members fall back to plain recv/send
 * and no option change. */
typedef struct trv_io_callback {
    int (*read)(int fd, void* buffer, int length, void* user_data);
    int (*write)(int fd, void* buffer, int length, void* user_data);
    void* reserved1;
    int (*sockopt)(int fd, int phase);
    void* reserved2;
    void* reserved3;
} trv_io_callback;

/* A session's data as the session-id cache keeps it. */
typedef struct trv_sid_data {
    int length;
    unsigned char* data;
} trv_sid_data;

/* The session-id cache record (TRV_SID_CACHE_CALLBACK 801) of a server environment; the
 * library's own cache is then off. Records returned by get and put are given back with
 * release. */
typedef struct trv_sid_cache_callback {
    trv_sid_data* (*get)(const unsigned char* id, int idLength);
    trv_sid_data* (*put)(trv_sid_data* data, const unsigned char* id, int idLength);
    void (*remove)(const unsigned char* id, int idLength);
    void (*release)(trv_sid_data* data);
} trv_sid_cache_callback;

/* The reset-session-type call-back (806): may change *session_type (508/509) for the session
 * whose id text is given before its next handshake. */
typedef void (*trv_reset_session_type_callback)(int* session_type, const char* sid_text);

/* One element of a certificate's information: kind (TRV_CERT_DATA_ID), value and length,
 * packed without gaps (16 bytes), the layout the authentication method "ssl" reads. */
#pragma pack(push, 1)
typedef struct trv_cert_data_elem {
    int cert_data_id;
    const char* cert_data;
    int cert_data_l;
} trv_cert_data_elem;
#pragma pack(pop)

int trv_environment_open(trv_handle* env);
/* Opens the key database, loads the trusted certificates and applies every attribute. */
int trv_environment_init(trv_handle env);
/* Frees the environment and sets *env to null; a null handle is accepted. Connections still
 * open keep what they need. */
int trv_environment_close(trv_handle* env);

int trv_attribute_set_enum(trv_handle h, int attribute, int value);
/* A length of 0 takes the text up to its terminating zero. */
int trv_attribute_set_buffer(trv_handle h, int attribute, const char* buffer, int length);
int trv_attribute_set_numeric_value(trv_handle h, int attribute, int value);
int trv_attribute_set_callback(trv_handle h, int attribute, const void* callback);

int trv_attribute_get_enum(trv_handle h, int attribute, int* value);
/* Read-back buffers: the negotiated cipher (207) and protocol (208), the session id (212,
 * bytes), the resumption value (217, 16 bytes), the subject whose revocation status was
 * undetermined (224, empty when none), the key database file and label (201, 203). */
int trv_attribute_get_buffer(trv_handle h, int attribute, char** buffer, int* length);
int trv_attribute_get_numeric_value(trv_handle h, int attribute, int* value);
/* The peer certificate's elements (TRV_CERT_DATA_ID 600-682: the DER bytes and their Base64
 * text, the serial number, the subject's and issuer's DNs in RFC 2253 text and DER and their
 * components, version, algorithms, validity, key, fingerprint, key usage, alternative names,
 * basic constraints, policies and revocation-list points; a name or component that occurs
 * several times gives one element each). */
int trv_attribute_get_cert_info(trv_handle conn, int attribute, trv_cert_data_elem** elements,
                                int* count);
/* The same elements for DER bytes without a connection: 0 and a record freed with
 * trv_free_cert_info, TRV_ERR_BAD_CERT for bytes that are not one certificate. */
typedef struct trv_cert_info {
    trv_cert_data_elem* elements;
    int count;
} trv_cert_info;
int trv_cert_info_from_der(const unsigned char* der, int length, trv_cert_info** info);
void trv_free_cert_info(trv_cert_info* info);
/* After the handshake: 0 when the peer's certificate names host (RFC 6125: a DNS name of the
 * subject alternative names, a "*" only as the whole left-most label, the subject's common
 * name only without DNS names; an IP address text against the IP address names),
 * TRV_ERR_BAD_CERT when it does not, TRV_ERR_INVALID_STATE without a peer certificate. */
int trv_check_partner_host(trv_handle conn, const char* host);

int trv_secure_soc_open(trv_handle env, trv_handle* conn);
/* The handshake over the socket set as TRV_FD: 414 when the peer's certificate is refused
 * (chain, revocation). */
int trv_secure_soc_init(trv_handle conn);
/* 420 when the peer closed the connection. */
int trv_secure_soc_read(trv_handle conn, char* buffer, int size, int* count);
int trv_secure_soc_write(trv_handle conn, const char* data, int length, int* count);
/* Sends the closing alert when the connection is up, frees it and sets *conn to null. The
 * socket is the caller's. */
int trv_secure_soc_close(trv_handle* conn);
/* 101: start a renegotiation (TLS 1.3: a post-handshake certificate request). */
int trv_secure_soc_misc(trv_handle conn, int request);

/* 0 when the key database of the initialised environment holds a certificate with the
 * label, TRV_ERR_NO_CERTIFICATE when not. The two outputs may be null. */
int trv_get_cert_by_label(trv_handle env, const char* label, void** cert, int* length);

/* The text of a toolkit result; unknown results give "Unknown error". Static text. */
const char* trv_strerror(int rc);
/* What the environment's last failed trv_environment_init found wrong, in words that name the
 * file concerned (the key database, its stash file or the stash's key file, a label missing
 * from the database): "" after a success or for a failure without a file. Owned by the
 * environment until its next initialisation. */
const char* trv_environment_error_detail(trv_handle env);

/* Where the layer writes its notes (settings ignored, suites dropped); standard error when
 * none is set. */
void trv_set_log_function(void (*log)(const char* text));

/* The OpenSSL context behind an environment handle, for the layer's own tests (null for a null
 * handle or a connection). */
struct ssl_ctx_st* trv_environment_ssl_ctx(trv_handle env);

#ifdef __cplusplus
}
#endif
