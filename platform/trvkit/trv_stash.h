/* The key database's stash file: its password in a file that opens the database unattended.
 * Stashes are written sealed: the 8 bytes "TRVSTH2\n", the absolute path of the key file
 * (64 hexadecimal digits, see sealed_secret.h) and "\n", then the password sealed under that
 * key with the prefix "{trvsth}" and "\n". The reader takes that form and the masked one of
 * stashes that operators bring: the 8 bytes "TRVSTH1\n", one byte n (1 to 255), then the n
 * password bytes, each combined by exclusive or with the mask 0xA7; that file is exactly
 * 9 + n bytes long. No password byte is zero. The writer creates the file readable and
 * writable by its owner only and renames it into place. The header serves C callers too. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRV_STASH_MAX_PASSWORD 255

/* Decodes the bytes of a masked stash into buffer (at least TRV_STASH_MAX_PASSWORD + 1 bytes)
 * as a zero-terminated text; 0, or TRV_ERR_STASH_FILE for anything but a well-formed one. */
int trv_stash_decode(const unsigned char* data, size_t length, char* buffer);
/* Opens the bytes of a sealed stash under key (32 bytes), or, when key is NULL, under the key
 * of the key file it names; 0 or TRV_ERR_STASH_FILE (also for a wrong key). */
int trv_stash_unseal(const unsigned char* data, size_t length, const unsigned char* key,
                     char* buffer);
/* Reads a stash of either form; 0 or TRV_ERR_STASH_FILE. */
int trv_stash_read_file(const char* file, char* buffer);
/* As trv_stash_read_file; on failure why (why_size bytes, may be NULL) says what is wrong,
 * naming the stash file and, for a sealed one, its key file. */
int trv_stash_read_file_why(const char* file, char* buffer, char* why, size_t why_size);
/* Writes password (1 to 255 bytes) as a stash sealed under the key of key_file; 0, or
 * TRV_ERR_STASH_FILE, with nothing written, also when the key file is not usable. */
int trv_stash_write_file(const char* file, const char* password, const char* key_file);

#ifdef __cplusplus
}
#endif
