// Registry access calls (ira_*): distinguished names, user entries and their attributes,
// groups by DN, the time-of-day policy and pooled connection handles, over the process's
// registry (registry.h). Statuses are the registry's (LDAP result codes: 0 success, 32 no
// such entry, 81 server down). Texts handed out are freed with free(); entries with
// ira_free_entry2.
#pragma once

#include <cstdint>

extern "C" {

typedef struct ira_entry_s ira_entry;
typedef struct ira_group_s {
    char* name;
    char* dn;
    char* uuid;
} ira_group;

inline constexpr uint32_t IRA_S_OK = 0;
inline constexpr uint32_t IRA_E_GROUP_NOT_FOUND = 0x14C01423;
inline constexpr uint32_t IRA_E_RESCRED_NOT_FOUND = 0x14C01430;
inline constexpr uint32_t IRA_E_USER_NOT_FOUND = 0x14C01424;
inline constexpr uint32_t IRA_E_TOD_DENIED = 0x132120CE;  // outside the user's access times

// 0 when a registry is configured (usable or not: a registry that is configured and cannot
// be used fails the checks that need it), else the registry's status (non-zero: "not
// enabled", no registry at all).
int ira_enabled(void);
// Option 1: the local domain name, 2: the management domain name.
uint32_t ira_set_option(int option, const char* value);
const char* ira_get_option(int option);

// The DN of the user (flags ignored); *dn freed with free().
uint32_t ira_get_dn_utf8(uint32_t flags, const char* user, char** dn);
// The user entry of the DN with the named attributes (null-terminated list, or null for all).
uint32_t ira_get_user_attrs(const char* dn, const char* const* names, ira_entry** entry);
// The values of one attribute of an entry: a null-terminated array owned by the entry.
const char* const* ira_get_attr_values(ira_entry* entry, const char* name);
const char* ira_get_attr_first_value(ira_entry* entry, const char* name);
const char* ira_get_entry_dn(ira_entry* entry);
void ira_free_entry2(ira_entry* entry);

// The entries of a search: count entries, each read with ira_get_entry_dn and
// ira_get_attr_first_value. Freed with ira_free_entries.
typedef struct ira_search_result_s {
    uint32_t count;
    ira_entry** entries;
} ira_search_result;
// Searches below base (scope 0 base, 1 one level, 2 subtree) with the filter as it stands (the
// caller escapes every value in it) for the named attributes (null-terminated list); at most
// `limit` entries come back (0: no limit): a search with more gives `limit` entries and status
// 0. Statuses: 0, 32 base not found, 87 a filter that does not parse, 53 a registry that
// cannot search (the registry file), 81.
uint32_t ira_search_noquote(const char* base, int scope, const char* filter,
                            const char* const* attrs, int limit, ira_search_result** result);
void ira_free_entries(ira_search_result* result);

// 1 when the user may log in now under the user's access times (none: any time), else
// IRA_E_TOD_DENIED (also for an unknown user).
uint32_t ira_policy_check_tod(const char* user);

// The group of the DN; null and *status 0x14C01423 when there is none. Free with
// ira_free_group.
ira_group* ira_dn_to_group2(const char* domain, const char* dn, uint32_t* status, void* arg);
void ira_free_group(ira_group* group);

// Connection handles. The mode is accepted and not used: every handle reaches the one
// registry. ira_handle_get answers the registry's status (81) when it cannot be reached.
// ira_handle_retry answers 0 (do not retry) when the registry answers again and sets *status
// to 0, non-zero for one more try otherwise (at most three tries, then 0 with the status).
uint32_t ira_handle_get(int mode, void** context, void** handle);
int ira_handle_retry(void* context, void* handle, uint32_t* status);
uint32_t ira_handle_release(void* context, void* handle);
typedef void (*ira_logger_fn)(const char* text);
uint32_t ira_handle_register_logger_fn(ira_logger_fn fn);
uint32_t ira_enable_no_user_policy(int on);
uint32_t ira_enable_usergroup_same_suffix(int on);
}
