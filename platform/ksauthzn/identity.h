// Credential attributes of a registry user: the identity, groups and registry attributes
// that every credential of a known user carries, whichever way it was made (trusted
// look-up, authentication). Shared by the authorization and authentication layers.
#pragma once

#include "platform/ksauthzn/azn_internal.h"

namespace ksazn {

// Fills attrs with the user's name, UUID, domain, DN, groups, group UUIDs and group DNs
// from the registry, and with "tagvalue_max_concurrent_web_sessions" when the user has a
// max-concurrent-web-sessions policy. An unknown user gives failure(KSAZN_E_USER_UNKNOWN), a registry that
// cannot answer failure(KSAZN_E_REGISTRY).
azn_status_t identity_attrs_for_user(const char* user, AttrList* attrs);

}  // namespace ksazn
