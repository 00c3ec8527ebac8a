// The global sign-on store's credentials for single sign-on to back ends: a user's user name
// and password at a named resource, from the directory store through a pool of six handles
// (the seventh concurrent look-up waits for a free one), or else from the user registry's
// resource credentials, with an optional cache in front ([vyq-cache]).
#pragma once

#include <cstdint>

#include "platform/vyqmgmt/vyqmgmt.h"

enum : uint32_t {
    SSO_S_UNSUPPORTED = 0x38cf0258,      // NTXWA0600E
    SSO_S_FETCH_FAILED = 0x38cf0259,     // NTXWA0601E (user, code)
    SSO_S_NO_USER_DATA = 0x38cf025a,     // NTXWA0602E (user)
    SSO_S_NO_TARGET = 0x38cf025b,        // NTXWA0603E (user)
    SSO_S_NO_LDAP_BINDING = 0x38cf0260,  // NTXWA0608E
    SSO_S_NO_VYQ_BINDING = 0x38cf0261,   // NTXWA0609E (code)
    SSO_S_MUTEX = 0x38ad51c6,            // NTXKQ0454E (errno)
};

inline constexpr int SSO_POOL_SLOTS = 6;

// Start-up, after the daemon's KSWLDAPClient was initialised: opens slot 0 of the pool when
// the directory store is enabled, creates the cache when [vyq-cache] enables it.
uint32_t sso_service_init();
// Clean-up, once no look-up runs: closes the handles, clears and frees the cache. 0.
uint32_t sso_service_shutdown();

// Kind 1: the user and [junction] basicauth-dummy-passwd. Kind 2: the user's stored
// credential for the resource. Other kinds: 0, outputs unchanged. The outputs are new heap
// texts; wipe the password before freeing it (sso_service_free_secret).
uint32_t sso_service_get_resource_cred(const char* user, const char* resource, int kind,
                                       char** userName, char** password);
// True for the kinds 0, 1 and 2.
bool sso_service_kind_supported(int kind);
// The user registry adapter's handle (a kobr_handle_t), when the adapter is in use.
void sso_service_set_registry_handle(void* handle);
void sso_service_free_secret(char* secret);

// The outside calls of the directory store, replaceable by tests (null: the platform's).
struct sso_store_ops {
    uint32_t (*get_dn)(const char* user, char** dn);  // freed with free()
    uint32_t (*handle_get)(void** context, void** handle);
    // True (status 0) when the handle works again; false with the status otherwise.
    bool (*handle_retry)(void* context, void* handle, uint32_t* status);
    void (*handle_release)(void* context, void* handle);
    int (*open_domain)(void* handle, const char* domain, Vyq_handle* vyq);
    int (*get_credential)(Vyq_handle vyq, const char* userKey, const char* resource,
                          Vyq_cred_result_t* result);
    void (*close)(Vyq_handle vyq);
};
void sso_service_set_store_ops(const sso_store_ops* ops);
// The directory store in use without a KSWLDAPClient (tests).
void sso_service_force_directory_store(bool on);
// Threads waiting for a free slot now (tests).
int sso_service_waiters();
