// Global sign-on management calls (Vyq_*): a user's resource credentials over the process's
// registry (platform/ksira/registry.h). Results are freed with Vyq_memfree.
#pragma once

#include <cstdint>

extern "C" {

// Status codes: 0 success, 2 stale handle (open again: the registry cannot be reached, or its
// connection was made anew since the handle was opened, as after a directory restart), 19 no
// data for the user (no such user, or no credential at all), 24 no credential for the
// resource, 12 another registry failure, 1012 no memory.
inline constexpr int VYQ_S_OK = 0;
inline constexpr int VYQ_E_STALE = 2;
inline constexpr int VYQ_E_BAD_ARGUMENT = 4;
inline constexpr int VYQ_E_REGISTRY = 12;
inline constexpr int VYQ_E_NO_USER_DATA = 19;
inline constexpr int VYQ_E_NO_CREDENTIAL = 24;
inline constexpr int VYQ_E_NO_MEMORY = 1012;

typedef struct vyq_handle_s* Vyq_handle;

typedef struct Vyq_cred_request {
    const char* resource;
    const void* reserved[4];
} Vyq_cred_request_t;

typedef struct Vyq_cred_result {
    char* id;
    char* password;
} Vyq_cred_result_t;

// The eight texts after the binding context are accepted and not used.
int Vyq_open_sec_domain(void* context, const char* a1, const char* a2, const char* a3,
                        const char* a4, const char* a5, const char* a6, const char* a7,
                        const char* a8, const char* domain, Vyq_handle* handle, int flags);
// user_key is "cn=<user>,<user DN>", the user escaped as an RFC 4514 attribute value. Looks up "r:<resource>", then "g:<resource>".
int Vyq_getCredential(Vyq_handle handle, const char* user_key, const Vyq_cred_request_t* request,
                      Vyq_cred_result_t* result);
void Vyq_memfree(void* p);
int Vyq_close(Vyq_handle handle, int flags);
}
