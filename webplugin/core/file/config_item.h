/* Configuration item tables loaded from a stanza file in one call, and the classic
 * single-letter option scanner. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gtwconfig_item {
    int32_t type;
    const char* stanza;
    const char* key;
    void* destination;
    int32_t optional;
} gtwconfig_item;

typedef struct gtwconfig_stanza_entry {
    char* key;
    char* value;
    int32_t keyLen;
    int32_t valueLen;
} gtwconfig_stanza_entry;

typedef struct gtwconfig_stanza_table {
    int32_t count;
    gtwconfig_stanza_entry* entries;
    gtwconfig_stanza_entry* fill; /* one past the last entry filled */
} gtwconfig_stanza_table;

/* Item types. */
enum {
    GTWCONFIG_STRING = 0,
    GTWCONFIG_STRING2 = 1,
    GTWCONFIG_SHORT = 2,
    GTWCONFIG_SHORT_KEEP = 3,
    GTWCONFIG_INT = 4,
    GTWCONFIG_LONG = 5,
    GTWCONFIG_BOOL = 6,
    GTWCONFIG_STRING_LIST = 7,
    GTWCONFIG_STANZA = 8,
};

int gtwconfig_item_load(const char* fileName, gtwconfig_item* items, int count);

extern int32_t gtw_optind;
extern char* gtw_optarg;
extern int32_t gtw_optopt;

int gtw_getopt(int argc, char* const* argv, const char* optstring);
void gtw_getopt_reset(void);

#ifdef __cplusplus
}
#endif
