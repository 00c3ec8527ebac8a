// The directory adapter's configuration file: the stanza "kobr-registry" of a stanza file,
// read, checked and upgraded in place (missing keys written with their defaults and comments,
// the old ":" separator of domain values replaced by "|"). The file is stored only when a value
// changed and only after every check passed, through a temporary file renamed over it.
// Passwords ("bind-pwd", "ssl-keyfile-pwd") are read sealed (ks_obfuscate_value) or, from an
// operator's file, in clear (then a warning says so); they are never written. A file that
// holds one of them and that others may read is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_domain.h"
#include "platform/kobr/ad_ldap/ad_ldap_pool.h"

inline constexpr char ADLDAP_STANZA[] = "kobr-registry";
// The file below the installation directory when the caller names none.
inline constexpr char ADLDAP_DEFAULT_CONFIG[] = "\\etc\\activedir_ldap.conf";
// Logged when the e-mail user identity is on without a global-catalogue server.
inline constexpr uint32_t ADLDAP_MSG_NO_GC_SERVER = 0x16b4809a;

struct ad_ldap_config {
    int multiDomain = 0;  // 0 one domain, 2 several
    // Connections per domain, time-out and SSL settings of every pool.
    ad_ldap_pool_settings pool;
    bool hasProtocols = false;  // false: no protocol list at all (pool.sslProtocols unused)
    std::string sslKeyFileLabel;
    std::vector<ad_domain_entry> domains;  // configuration order, the primary entry first
    size_t root = 0;                       // index of the root domain in domains
    std::string dnForKS;                   // relative to the root DN; empty when none
    std::string domainCN;                  // "cn=<management domain>"
    std::string bindId;
    std::string bindPwd;  // in clear
    std::string bindDN;
    bool dynamicGroupsEnabled = false;
    bool changePwdUsingLdapApi = false;
    bool useEmailAsUserId = false;
    bool useAltUpn = false;
    bool returnRegistryId = false;
    // A policy user whose directory entry turned out to be a deleted object is removed from
    // the policy server only when this is on ("delete-stale-users"); otherwise a warning
    // names the entry.
    bool deleteStaleUsers = false;
    std::string gcServerList;  // "h1|h2", only with useEmailAsUserId
    int gcPort = 0;            // 3269 with SSL, else 3268, only with useEmailAsUserId
};

// Reads the file at path (empty: ADLDAP_DEFAULT_CONFIG below the installation directory) for
// the management domain. The caller's bind identity and password serve when both are given,
// else "bind-id" and "bind-pwd" of the file. 0 with *config filled; 4 for a file that cannot be
// read or is invalid or incomplete, 36 for a dotted domain beginning with "dc=", 71 for the
// LDAP password change without SSL and its key file, 3 without memory. The upgraded file is
// stored only on 0.
uint32_t ad_ldap_read_config(const std::string& path, const std::string& management_domain,
                             const std::string& caller_bind_id,
                             const std::string& caller_bind_pwd, ad_ldap_config* config);
