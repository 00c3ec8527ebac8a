// Records and memory of the directory adapter's interface (rspi_*): the user record a caller
// hands to the adapter (a bind identity, or the target of a search) and the allocation calls
// both sides use. rspi_alloc returns zero-filled memory; every record and text is freed with
// the matching rspi_free* (null accepted).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr uint32_t RSPI_AUTHN_PASSWORD = 1;

typedef struct rspi_authndata {
    uint32_t kind;  // RSPI_AUTHN_PASSWORD
    uint32_t length;
    char* data;
} rspi_authndata;

typedef struct rspi_user {
    char* name;
    rspi_authndata* authn;
    char* dn;
} rspi_user;

void* rspi_alloc(size_t size);
char* rspi_strdup(const char* text);
void rspi_free(void* p);

rspi_user* rspi_alloc_user(void);
rspi_authndata* rspi_alloc_authndata(void);
// Frees the record, its texts and its authentication data (the password bytes cleared first).
void rspi_free_user(rspi_user* user);
}
