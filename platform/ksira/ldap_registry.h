// The LDAP back end of the registry, over libldap: users are entries under [ksira]
// ldap-suffix whose uid (or cn) is the name, groups are groupOfNames entries whose
// member lists the users' DNs, UUIDs are entryUUID. Passwords are checked by binding as the
// user; the ppolicy response control tells expired and locked accounts.
#pragma once

#include <memory>
#include <string>

#include "platform/ksira/registry.h"

namespace ksreg {

// From the settings: [ksira] ldap-uri, ldap-suffix, ldap-bind-dn, ldap-bind-pwd-file (a file
// holding the service password). Null and *status 81 when the server cannot be reached.
std::unique_ptr<Registry> make_ldap_registry(uint32_t* status, std::string* error);

}  // namespace ksreg
