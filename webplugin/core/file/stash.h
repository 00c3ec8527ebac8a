/* Stash files: a password stored masked in the first 129 bytes of a file. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GTW_STASH_LEN 129
#define GTW_STASH_S_OPEN 0x35F02004u
/* The mask used when no setting names one. */
#define GTW_STASH_DEFAULT_MASK 0xF5u
/* The setting that names the mask (decimal, or hexadecimal with "0x", 1 to 255): key
 * "stash-mask" of stanza [ksgtw] in the settings file, or the environment variable
 * KS_KSGTW_STASH_MASK. */
#define GTW_STASH_MASK_STANZA "ksgtw"
#define GTW_STASH_MASK_KEY "stash-mask"

/* Reads the password of a stash file into buffer (at least 130 bytes) as a zero-terminated
 * text; 0 or 0x35F02004. */
uint32_t gtw_load_stash_file(const char* fileName, char* buffer);

/* Writes a stash file holding password (at most 129 bytes, no zero byte), created readable
 * and writable by its owner only and renamed into place; 0 or 0x35F02004. */
uint32_t gtw_write_stash_file(const char* fileName, const char* password);

/* The mask in force: the one set by gtw_set_stash_mask, else the setting, else the
 * default. */
uint8_t gtw_stash_mask(void);
/* Sets the mask for this process; 0 returns to the setting or the default. */
void gtw_set_stash_mask(uint8_t mask);

#ifdef __cplusplus
}
#endif
