/* A plain C user of the configuration callback tables, as the web runtime libraries use them.
 * Exits 0 when every answer is the expected one. */
#include <stdio.h>
#include <string.h>

#include "webplugin/config_mgr/config_interface.h"

/* Drives both callback tables from plain C over a configuration file named on the command line.
   main creates one manager, passes it as the source of each load and destroys it at the end; the
   two count helpers load, count and release within one call. check adds mismatches to a shared
   counter instead of stopping, and that counter decides the exit status. */
static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

/* Returns the number of values, -1 when the load delivers nothing and -2 when the first value
   differs, so an absent key stays distinct from a present key with no values, which gives 0. */
static int count_values(const ksw_config_interface_s* t, void* mgr, const char* stanza,
                        const char* qualifier, const char* key, const char* first) {
    char** values = NULL;
    int n = 0;
    if (!t->load_entry((const char*)mgr, stanza, qualifier, key, &values, 0)) {
        return -1;
    }
    for (char** v = values; *v != NULL; ++v) {
        ++n;
    }
    if (first != NULL && (n == 0 || strcmp(values[0], first) != 0)) {
        n = -2;
    }
    t->release_entry_data(values);
    return n;
}

static int count_pairs(const ksw_config_interface_s* t, void* mgr, const char* stanza,
                       const char* qualifier) {
    ksw_config_entry_s* pairs = NULL;
    int n = 0;
    if (!t->load_stanza((const char*)mgr, stanza, qualifier, &pairs)) {
        return -1;
    }
    /* A pair with a name and a null value is a key without a value, so only a pair with both null
       ends the array. */
    for (ksw_config_entry_s* p = pairs; p->name != NULL || p->value != NULL; ++p) {
        ++n;
    }
    t->release_stanza_data(pairs);
    return n;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s kswebgtw.conf\n", argv[0]);
        return 2;
    }
    uint32_t status = 1;
    void* mgr = gtw_config_mgr_create(argv[1], &status);
    check(mgr != NULL && status == 0, "manager over the sample file");
    if (mgr == NULL) {
        return 1;
    }
    const ksw_config_interface_s* observe = &gtw_common_interface;
    const ksw_config_interface_s* ignore = &gtw_common_interface_ignore_commas;
    check(count_values(observe, mgr, "forms-module", "www.example.com", "allowed-methods", "GET") ==
              2,
          "host values");
    /* The file holds two values for this key. The first is alloc under both tables, so the second
       holds the one comma that makes three. */
    check(count_values(observe, mgr, "debug", NULL, "memory-on", "alloc") == 3,
          "values split at commas");
    check(count_values(ignore, mgr, "debug", NULL, "memory-on", "alloc") == 2, "values kept whole");
    check(count_values(observe, mgr, "debug", NULL, "absent", NULL) == -1, "absent key");
    check(count_pairs(observe, mgr, "error-pages", NULL) == 3, "general stanza");
    check(count_pairs(ignore, mgr, "error-pages", "www.example.com") == 1,
          "host stanza replaces the general one");
    check(count_pairs(observe, mgr, "modules", NULL) == 2, "modules");
    FILE* devnull = fopen("/dev/null", "w");
    check(devnull != NULL && gtw_config_mgr_dump(mgr, devnull) == 0, "dump");
    if (devnull != NULL) {
        fclose(devnull);
    }
    gtw_config_mgr_destroy(mgr);
    return failures == 0 ? 0 : 1;
}
