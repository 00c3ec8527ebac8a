/* Attribute identifiers and enumeration values of the SSL toolkit's environment and
 * connection handles: one table for every caller. Buffers are 2xx, numbers 3xx, enumerations
 * 4xx, enumeration values 5xx; 439 (TLS 1.3) and the cipher-list buffers 205, 206 and 218 are
 * this layer's own additions for protocols and cipher settings the older table has no entry
 * for. The header serves C callers too. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TRV_BUF_ID {
    TRV_USER_DATA = 200,
    TRV_KEYRING_FILE = 201,
    TRV_KEYRING_PW = 202,
    TRV_KEYRING_LABEL = 203,
    TRV_KEYRING_STASH_FILE = 204,
    TRV_V2_CIPHER_SPECS = 205,     /* SSL version 2: accepted and ignored */
    TRV_V3_CIPHER_SPECS = 206,     /* cipher-spec codes or an OpenSSL list, TLS 1.0 */
    TRV_CONNECT_CIPHER_SPEC = 207, /* read back: the negotiated cipher */
    TRV_CONNECT_SEC_TYPE = 208,    /* read back: the negotiated protocol */
    TRV_LDAP_SERVER = 209,
    TRV_LDAP_USER = 210,
    TRV_LDAP_USER_PW = 211,
    TRV_SID_VALUE = 212,
    TRV_PKCS11_DRIVER_PATH = 213,
    TRV_PKCS11_TOKEN_LABEL = 214,
    TRV_PKCS11_TOKEN_PWD = 215,
    TRV_RESUMPTION_VALUE = 217,
    TRV_TLSV13_CIPHER_SPECS = 218, /* OpenSSL cipher-suite list for TLS 1.3 */
    TRV_TLSV11_CIPHER_SPECS = 237, /* cipher-spec codes or an OpenSSL list, TLS 1.1 */
    TRV_TLSV12_CIPHER_SPECS = 238, /* cipher-spec codes or an OpenSSL list, TLS 1.2 */
    TRV_OCSP_URL = 221,
    TRV_OCSP_REQUEST_SIGKEYLABEL = 222,
    TRV_OCSP_PROXY_SERVER_NAME = 223,
    TRV_UNKNOWN_REVOCATION_SUBJECT = 224,
    TRV_SSL_EXTN_SERVERNAME = 232, /* "name\0label\0": the certificate for one SNI name */
} TRV_BUF_ID;

typedef enum TRV_NUM_ID {
    TRV_FD = 300,
    TRV_V2_SESSION_TIMEOUT = 301,
    TRV_V3_SESSION_TIMEOUT = 302,
    TRV_LDAP_SERVER_PORT = 303,
    TRV_V2_SIDCACHE_SIZE = 304,
    TRV_V3_SIDCACHE_SIZE = 305,
    TRV_CRL_CACHE_ENTRY_LIFETIME = 308,
    TRV_CRL_CACHE_SIZE = 309,
    TRV_CERT_VALIDATION_REASON = 311,
    TRV_OCSP_PROXY_SERVER_PORT = 312,
    TRV_OCSP_REQUEST_SIGALG = 313,
    TRV_OCSP_MAX_RESPONSE_SIZE = 315,
} TRV_NUM_ID;

/* Certificate information (trv_attribute_get_cert_info) and call-back records
 * (trv_attribute_set_callback). */
typedef enum TRV_CERT_INFO_ID {
    TRV_PARTNER_CERT_INFO = 700,
} TRV_CERT_INFO_ID;

typedef enum TRV_CERT_DATA_ID {
    TRV_CERT_BODY_DER = 600,
    TRV_CERT_BODY_BASE64 = 601,
    TRV_CERT_SERIAL_NUMBER = 602,
    TRV_CERT_COMMON_NAME = 610, /* subject components 610-615, 618, 619 */
    TRV_CERT_SUBJECT_DN = 616,  /* RFC 2253 text */
    TRV_CERT_DN_DER = 617,
    TRV_CERT_ISSUER_COMMON_NAME = 650, /* issuer components 650-655, 658, 659 */
    TRV_CERT_ISSUER_DN = 656,   /* RFC 2253 text */
    TRV_CERT_ISSUER_DN_DER = 657,
    TRV_CERT_VERSION = 660,     /* 660-670: version, algorithms, validity, key, fingerprint */
    TRV_CERT_KEY_USAGE = 671,
    TRV_CERT_ALT_EMAIL = 672,   /* 672-676: alternative names, one element each */
    TRV_CERT_POLICY_ID = 677,
    TRV_CERT_BASIC_CONSTRAINTS_CA = 678,
    TRV_CERT_BASIC_CONSTRAINTS_PATH = 679,
    TRV_CERT_CRL_DIST_POINT = 680,
    TRV_CERT_VALID_FROM_EX = 681, /* "YYYYMMDDHHMMSSZ" */
    TRV_CERT_VALID_TO_EX = 682,
} TRV_CERT_DATA_ID;

typedef enum TRV_CALLBACK_ID {
    TRV_IO_CALLBACK = 800,
    TRV_SID_CACHE_CALLBACK = 801,
    TRV_RESET_SESSION_TYPE_CALLBACK = 806,
} TRV_CALLBACK_ID;

/* Phases passed to the socket-options call-back around a handshake. */
typedef enum TRV_SOCKOPT_PHASE {
    TRV_SOCKOPT_BEFORE_HANDSHAKE = 900, /* TCP_NODELAY off while the handshake runs */
    TRV_SOCKOPT_AFTER_HANDSHAKE = 901,
} TRV_SOCKOPT_PHASE;

typedef enum TRV_ENUM_ID {
    TRV_CLIENT_AUTH_TYPE = 401,
    TRV_SESSION_TYPE = 402,
    TRV_PROTOCOL_SSLV2 = 403,
    TRV_PROTOCOL_SSLV3 = 404,
    TRV_PROTOCOL_TLSV1 = 407,
    TRV_ACCELERATOR_RAINBOW_CS = 408,
    TRV_ACCELERATOR_NCIPHER_NF = 409,
    TRV_AES_SUPPORT = 413,
    TRV_FIPS_MODE_PROCESSING = 415,
    TRV_BASE_CRYPTO_LIBRARY = 416,
    TRV_PKCS11_ACCELERATOR_MODE = 417,
    TRV_OCSP_ENABLE = 426,
    TRV_OCSP_NONCE_CHECK_ENABLE = 427,
    TRV_OCSP_NONCE_GENERATION_ENABLE = 428,
    TRV_SSL_FIPS_MODE_PROCESSING = 420,
    TRV_OCSP_RETRIEVE_VIA_GET = 435,
    TRV_PROTOCOL_TLSV11 = 437,
    TRV_PROTOCOL_TLSV12 = 438,
    TRV_PROTOCOL_TLSV13 = 439,
    TRV_RENEGOTIATION_TYPE = 442,
    TRV_ALLOW_UNSAFE_RENEGOTIATION = 443, /* also TRV_ALLOW_ABBREVIATED_RENEGOTIATION */
    TRV_OMIT_ROOT_CERT = 462,
} TRV_ENUM_ID;

#define TRV_NO_RENEGOTIATION TRV_RENEGOTIATION_TYPE
#define TRV_ALLOW_ABBREVIATED_RENEGOTIATION TRV_ALLOW_UNSAFE_RENEGOTIATION
#define TRV_UNKNOWNREVOCATIONSTATUS_SUBJECT TRV_UNKNOWN_REVOCATION_SUBJECT
#define TRV_SSL_EXTN_SERVERNAME_LIST TRV_SSL_EXTN_SERVERNAME

typedef enum TRV_ENUM_VALUE {
    TRV_CLIENT_AUTH_STRONG = 503, /* a certificate the client sends is checked */
    TRV_CLIENT_AUTH_NONE = 505,
    TRV_CLIENT_SESSION = 507,
    TRV_SERVER_SESSION = 508,
    TRV_SERVER_SESSION_WITH_CL_AUTH = 509,
    TRV_PROTOCOL_SSLV2_ON = 510,
    TRV_PROTOCOL_SSLV2_OFF = 511,
    TRV_PROTOCOL_SSLV3_ON = 512,
    TRV_PROTOCOL_SSLV3_OFF = 513,
    TRV_PROTOCOL_TLSV1_ON = 518,
    TRV_PROTOCOL_TLSV1_OFF = 519,
    TRV_ACCELERATOR_RAINBOW_CS_OFF = 531,
    TRV_ACCELERATOR_NCIPHER_NF_OFF = 533,
    TRV_AES_ON = 540,
    TRV_AES_OFF = 541,
    TRV_FIPS_MODE_ON = 544,
    TRV_CRYPTO_RSA = 546,
    TRV_CRYPTO_ICC = 547,
    TRV_CRYPTO_DEFAULT = 548,
    TRV_PKCS11_SYMMETRIC_ON = 549,
    TRV_SSL_FIPS_MODE_ON = 573,
    TRV_PROTOCOL_TLSV11_ON = 1, /* TLS 1.1, 1.2 and 1.3 take 1 and 0 */
    TRV_PROTOCOL_TLSV11_OFF = 0,
} TRV_ENUM_VALUE;

#ifdef __cplusplus
}
#endif
