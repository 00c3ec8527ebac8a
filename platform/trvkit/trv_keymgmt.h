/* Key management of the toolkit layer: making a key database (a PKCS#12 file whose
 * friendlyNames are the labels, as trv_ssl.h reads it) with a self-signed certificate, and
 * stashing its password. A database is made new (never over an existing file), written
 * readable and writable by its owner only, and rewritten through a new file renamed over it
 * on each change; the handle is the caller's until TRVKM_CloseKeyDb. Keys are RSA of at least
 * 2048 bits whatever smaller size is asked for. The header serves C callers too. */
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct trvkm_keydb_s* trvkm_keydb;

/* Results: 0 success. */
enum {
    TRVKM_OK = 0,
    TRVKM_ERR_ARGUMENT = 1,   /* a missing or unusable argument */
    TRVKM_ERR_EXISTS = 2,     /* the file exists already */
    TRVKM_ERR_IO = 3,         /* the file cannot be written */
    TRVKM_ERR_CRYPTO = 4,     /* the key or certificate cannot be made */
    TRVKM_ERR_LABEL = 5       /* the database has a certificate of that label */
};

/* Prepares the library (nothing is needed; kept for callers that call it first). */
int TRVKM_Init(void);
/* A new, empty key database at path under password (1 or more bytes), good until expiry
 * (recorded only). FIPS mode is asked for and, without a FIPS provider, not used. */
int TRVKM_CreateNewKeyDbFIPS(const char* path, const char* password, time_t expiry,
                             trvkm_keydb* db);
/* A key pair and a certificate for it, signed by itself, stored under label. type and
 * signature are the caller's kinds (1 RSA, 2 SHA-256; others are refused); dn is
 * "CN=<name>" or a name alone; days from now on; serial 0 chooses one; default_cert makes
 * it the database's default (the first certificate is). */
int TRVKM_CreateSelfSignedCert(trvkm_keydb db, const char* label, int type, int signature,
                               int bits, const char* dn, int days, long serial,
                               int default_cert);
/* Writes the database's password as the stash file beside it (its path with ".sth" for the
 * last suffix), sealed under the key of key_file through trv_stash_write_file. */
int TRVKM_StaskKeyDbPwd(trvkm_keydb db, const char* key_file);
int TRVKM_CloseKeyDb(trvkm_keydb* db);

#ifdef __cplusplus
}
#endif
