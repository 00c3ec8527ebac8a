// Stands in for the directory adapter of the certificate-mapping add-on (rspi_lib_init,
// rspi_initialize, rspi_search_for_user, rspi_terminate) and for the user records of the
// registry-adapter utilities, until the adapter is built into this library. The stand-in
// adapter is not configured: rspi_lib_init answers RSPI_NOT_CONFIGURED.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr uint32_t RSPI_SUCCESS = 0;
inline constexpr uint32_t RSPI_REGISTRY_NOUSER = 10;
inline constexpr uint32_t RSPI_REGISTRY_NOKSUSER = 11;
inline constexpr uint32_t RSPI_MULTIPLE_USERS = 46;
inline constexpr uint32_t RSPI_NOT_CONFIGURED = 99;

typedef struct rspi_handle_s* rspi_handle;

typedef struct rspi_authndata {
    uint32_t kind;  // 1: password
    uint32_t length;
    char* data;
} rspi_authndata;

typedef struct rspi_user {
    char* name;
    rspi_authndata* authn;
    char* dn;
} rspi_user;

rspi_user* rspi_alloc_user(void);
rspi_authndata* rspi_alloc_authndata(void);
char* rspi_strdup(const char* text);
// Frees the record, its texts and its authentication data (the password bytes cleared first).
void rspi_free_user(rspi_user* user);

uint32_t rspi_lib_init(void);
uint32_t rspi_initialize(rspi_handle* handle, const char* config_path, rspi_user* bind_user,
                         const char* domain);
uint32_t rspi_search_for_user(rspi_handle handle, rspi_user* user, const char* base,
                              const char* attribute, const char* filter);
uint32_t rspi_terminate(rspi_handle handle);
}
