// The three primitives under every directory operation of the adapter: a simple bind, a search
// and the mapping of an LDAP result code to an adapter status. Both run synchronously when the
// handle's ldapClientTimeout is 0 or less, else asynchronously, waiting at most that many
// seconds for the answer; a wait that runs out counts as a server that is down (50). Every LDAP
// call goes through the loaded client's table (ad_ldap_client.h). Nothing here locks: each
// caller uses its own connection.
#pragma once

#include <cstdint>

#include "platform/xrmldap/xrmldap.h"

// Kinds of object a result code is mapped for.
enum adldap_object_kind : uint32_t {
    ADLDAP_KIND_USER = 0,
    ADLDAP_KIND_PRODUCT_USER = 1,
    ADLDAP_KIND_GROUP = 2,
    ADLDAP_KIND_PRODUCT_GROUP = 3,
    ADLDAP_KIND_POLICY = 4,
    ADLDAP_KIND_REGISTRY = 5,
    ADLDAP_KIND_RESCREDS = 6,
    ADLDAP_KIND_OTHER = 7,
};

// Connection selector: the global-catalogue connection, any other value the directory one.
inline constexpr uint32_t ADLDAP_USE_GC = 1;
inline constexpr uint32_t ADLDAP_USE_LDAP = 0;

// The connections and settings of one operation's handle that the primitives read.
struct ad_ldap_handle {
    LDAP* gcConnection = nullptr;
    LDAP* ldapConnection = nullptr;
    const char* currentHost = nullptr;
    int ldapClientTimeout = 0;
};

uint32_t ad_ldap_map_error(int code, uint32_t kind);

// 0 when the server accepted the bind, else the mapped status (kind registry), also in *result
// when the server answered with a failure.
uint32_t ad_ldap_bind(const ad_ldap_handle* handle, const char* bind_dn, const char* password,
                      uint32_t selector, const char* host, int line, const char* file,
                      uint32_t* result);

// On 0 *message is the result, which the caller frees with ldap_msgfree; on any other status
// nothing is left to free. In asynchronous mode *ldap_code is set to 0 first and to the
// server's code when the server answered with a failure.
uint32_t ad_ldap_search(const ad_ldap_handle* handle, const char* base, int scope,
                        const char* filter, char** attributes, int attributes_only,
                        uint32_t selector, LDAPMessage** message, int line, const char* file,
                        uint32_t kind, int* ldap_code);
