// The directory adapter's user look-up: one entry below a search base, found by the mapping
// rule's filter, gives the user's name (the first value of the rule's attribute) and its
// distinguished name. The search runs on a pooled connection and is made again once on a rebuilt
// pool when the directory does not answer. Every failure of the directory is reported as it is:
// only an empty result means "no such user".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kobr/ad_ldap/ad_ldap_pool.h"

struct certmap_found_user {
    std::string name;  // empty when the entry lacks the attribute
    bool has_name = false;
    std::string dn;
};

// Called for an entry that is a deleted directory object, with the user name the entry
// delivered (empty when none); its status is traced, not returned.
using certmap_stale_user_fn = std::function<uint32_t(const std::string& name)>;

// True when a distinguishedName value marks a deleted directory object: the three characters
// before its first colon, with the colon, read "del:" (any case).
bool certmap_is_deleted_dn(const std::string& dn);

// Searches one level below base with filter, asking for attribute and "distinguishedName":
// 0 with *user written for exactly one entry; 11 for none; 46 for more than one; 10 for a
// deleted directory object (then delete_stale, when set, is called with the name the entry
// delivered; when it is not set, or the entry delivered no name, a warning names the entry and
// nothing is deleted); 50 when the directory does not answer
// also after the pool was rebuilt; any other failure of the take or the search as it is.
// With return_registry_id false, a name that *user already holds is kept.
uint32_t certmap_search_user(ad_ldap_handle_pool* pool, const std::string& base,
                             const std::string& attribute, const std::string& filter,
                             bool return_registry_id, const certmap_stale_user_fn& delete_stale,
                             certmap_found_user* user);
