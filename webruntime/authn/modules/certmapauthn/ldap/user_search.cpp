/*
 * Looks up one directory entry below a base by filter and copies its name and distinguished name
 * into the caller's record. certmap_search_user leases a connection from the pool, searches, turns
 * the number of entries into a status and hands a single entry to read_entry, which walks its
 * attributes. Once a lease is taken, it goes back to the pool before the function returns, with
 * the result message freed first. The status of the search decides whether the loop ends or runs a
 * second time.
 */
#include "webruntime/authn/modules/certmapauthn/ldap/user_search.h"

#include <strings.h>

#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_ops.h"
#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/kobr/ad_ldap/rspi_status.h"

namespace {

constexpr char kDnAttribute[] = "distinguishedName";

// The first value of the attribute at hand; false when it has none.
bool first_value(LDAP* ld, LDAPMessage* entry, const char* attribute, std::string* value) {
    char** values = g_adldap.ldap_get_values(ld, entry, attribute);
    if (values == nullptr) {
        return false;
    }
    // The value list can exist and still be empty; *value is then left as it was, and the list is
    // freed either way.
    bool got = values[0] != nullptr;
    if (got) {
        *value = values[0];
    }
    g_adldap.ldap_value_free(values);
    return got;
}

// Reads the one entry of res into *user; 10 for a deleted directory object.
uint32_t read_entry(LDAP* ld, LDAPMessage* res, const std::string& attribute,
                    bool return_registry_id, const certmap_stale_user_fn& delete_stale,
                    certmap_found_user* user) {
    LDAPMessage* entry = g_adldap.ldap_first_entry(ld, res);
    if (entry == nullptr) {
        ADLDAP_TRACE(3, "No KS User");
        return RSPI_REGISTRY_NOKSUSER;
    }
    BerElement* ber = nullptr;
    bool deleted = false;
    for (char* name = g_adldap.ldap_first_attribute(ld, entry, &ber); name != nullptr;
         name = g_adldap.ldap_next_attribute(ld, entry, ber)) {
        // LDAP attribute names ignore case, so the directory may spell a name differently from the
        // rule.
        if (strcasecmp(name, attribute.c_str()) == 0) {
            // A name that came in with *user wins unless the registry id is asked for, which
            // overwrites it.
            if (!user->has_name || return_registry_id) {
                std::string value;
                if (first_value(ld, entry, name, &value)) {
                    user->name = value;
                    user->has_name = true;
                }
            }
        } else if (strcasecmp(name, kDnAttribute) == 0) {
            std::string value;
            if (first_value(ld, entry, name, &value)) {
                user->dn = value;
                deleted = deleted || certmap_is_deleted_dn(value);
            }
        }
        // The library allocates each name, so it is freed here, after its last use and before the
        // loop step overwrites the pointer.
        g_adldap.ldap_memfree(name);
    }
    // The 0 frees only the cursor: its buffer belongs to the result message, which
    // certmap_search_user frees.
    if (ber != nullptr) {
        g_adldap.ldap_ber_free(ber, 0);
    }
    // Judged only after the loop, because attributes come in no fixed order and the name may
    // follow the distinguished name.
    if (!deleted) {
        return RSPI_SUCCESS;
    }
    if (delete_stale && user->has_name && !user->name.empty()) {
        ADLDAP_TRACE(3, "AD user delete pending for %s", user->name.c_str());
        uint32_t st = delete_stale(user->name);
        ADLDAP_TRACE(3, "delete completion code=%d.", static_cast<int>(st));
    } else {
        adldap_warning("the directory entry %s of user %s is a deleted object; the user's "
                       "policy definition is kept",
                       user->dn.c_str(), user->has_name ? user->name.c_str() : "(none)");
    }
    return RSPI_REGISTRY_NOUSER;
}

}  // namespace

bool certmap_is_deleted_dn(const std::string& dn) {
    size_t colon = dn.find(':');
    // In "cn=goneDEL:5d2c" the colon is at 10, so the comparison starts at 7 and reads "DEL:". The
    // test for 3 keeps the start from falling before the string, as it would for "EL:".
    return colon != std::string::npos && colon >= 3 &&
           strncasecmp(dn.c_str() + colon - 3, "del:", 4) == 0;
}

uint32_t certmap_search_user(ad_ldap_handle_pool* pool, const std::string& base,
                             const std::string& attribute, const std::string& filter,
                             bool return_registry_id, const certmap_stale_user_fn& delete_stale,
                             certmap_found_user* user) {
    // The client library takes a null-terminated list of writable strings, hence the copies.
    std::vector<char> attr(attribute.begin(), attribute.end());
    attr.push_back('\0');
    char dn_attr[] = "distinguishedName";
    char* attributes[] = {attr.data(), dn_attr, nullptr};
    uint32_t status = RSPI_SERVER_DOWN;
    // A second pass only after the directory did not answer, on the rebuilt pool.
    for (int pass = 0; pass < 2; ++pass) {
        ad_ldap_lease lease;
        status = ad_ldap_pool_take(pool, &lease);
        if (status != RSPI_SUCCESS) {
            // Nothing was leased, so there is nothing to give back.
            return status;
        }
        LDAPMessage* res = nullptr;
        int code = 0;
        status = ad_ldap_search(&lease.op, base.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                                attributes, 0, ADLDAP_USE_LDAP, &res, __LINE__, __FILE__,
                                ADLDAP_KIND_PRODUCT_USER, &code);
        if (status == RSPI_SUCCESS) {
            int count = g_adldap.ldap_count_entries(lease.op.ldapConnection, res);
            if (count > 1) {
                status = RSPI_MULTIPLE_USERS;
            } else if (count == 1) {
                status = read_entry(lease.op.ldapConnection, res, attribute, return_registry_id,
                                    delete_stale, user);
            } else {
                status = RSPI_REGISTRY_NOKSUSER;
            }
            g_adldap.ldap_msgfree(res);
        }
        // The last argument reports a dead connection, which makes the pool rebuild; for other
        // outcomes the search status outranks the one returned here.
        uint32_t back = ad_ldap_pool_give_back(pool, &lease, status == RSPI_SERVER_DOWN ? 1 : 0);
        if (status != RSPI_SERVER_DOWN) {
            return status;
        }
        // The rebuild failed: nothing to search on.
        if (back != RSPI_SUCCESS) {
            return back;
        }
    }
    return status;
}
