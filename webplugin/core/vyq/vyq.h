// Global sign-on resource credentials: a user's id and password for a named back-end resource
// (or a resource group holding it), from the registry adapter or from the global sign-on
// library over a pool of 10 directory connections shared by all request threads. The pool is
// reference-counted: every module that calls gtw_vyq_init calls gtw_vyq_term once. Texts handed
// out belong to the caller (free()).
#pragma once

extern "C" {

// 0, 0x35F0200C (a record could not be made) or 0x35F02358 (a lock could not be made).
int gtw_vyq_init(void);
// Drops one user; the last one waits for every record and tears the pool down. Returns 0.
int gtw_vyq_term(void);
// The users the service has now (calls of gtw_vyq_init not yet matched by gtw_vyq_term).
int gtw_vyq_users(void);
// 0 with heap texts (both null when no credential exists), or an error code with both null.
int gtw_vyq_resource_cred_show(const char* user, const char* resource, char** userId,
                               char** password);
}
