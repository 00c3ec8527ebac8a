/* The key database's stash file: its password, masked, in a file that opens the database
 * unattended. Layout: the 8 bytes "TRVSTH1\n", one byte n (1 to 255), then the n password
 * bytes, each combined by exclusive or with the mask 0xA7; the file is exactly 9 + n bytes
 * long and no password byte is zero. The writer creates the file readable and writable by its
 * owner only and renames it into place. The header serves C callers too. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRV_STASH_MAX_PASSWORD 255

/* Decodes a stash file's bytes into buffer (at least TRV_STASH_MAX_PASSWORD + 1 bytes) as a
 * zero-terminated text; 0, or TRV_ERR_STASH_FILE for anything but a well-formed stash. */
int trv_stash_decode(const unsigned char* data, size_t length, char* buffer);
/* Reads and decodes a stash file; 0 or TRV_ERR_STASH_FILE. */
int trv_stash_read_file(const char* file, char* buffer);
/* Writes password (1 to 255 bytes) as a stash file; 0 or TRV_ERR_STASH_FILE. */
int trv_stash_write_file(const char* file, const char* password);

#ifdef __cplusplus
}
#endif
