// Credential attributes of a registry user.
#include "platform/ksauthzn/identity.h"

#include <cstring>

#include "platform/ksira/registry.h"

namespace ksazn {

// Looks the user up by name, then by DN if needed, and builds the credential attributes from the
// registry's record, not from the name passed in.
azn_status_t identity_attrs_for_user(const char* name, AttrList* attrs) {
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    if (reg == nullptr) {
        return failure(KSAZN_E_REGISTRY);
    }
    ksreg::User user;
    st = reg->find_user(name, &user);
    // A registry name (distinguished name) names the user too.
    if (st == ksreg::REG_NO_SUCH_OBJECT && std::strchr(name, '=') != nullptr) {
        // Reached only when the name is unknown and contains '=', as in "cn=ann,o=shop"; any other
        // registry error skips this second look-up and is reported below.
        st = reg->find_user_by_dn(name, &user);
    }
    if (st == ksreg::REG_NO_SUCH_OBJECT) {
        return failure(KSAZN_E_USER_UNKNOWN);
    }
    if (st != ksreg::REG_OK) {
        return failure(KSAZN_E_REGISTRY);
    }
    // Filled locally and moved to the caller at the end, so a failed look-up leaves *attrs
    // unchanged.
    AttrList a;
    a.set(azn_cred_principal_name, Value::text(user.name));
    if (!user.uuid.empty()) {
        a.set(azn_cred_principal_uuid, Value::text(user.uuid));
    }
    a.set(azn_cred_principal_domain, Value::text(user.domain));
    a.set(azn_cred_registry_id, Value::text(user.dn));
    a.set(azn_cred_ldap_dn, Value::text(user.dn));
    for (const auto& gname : user.groups) {
        ksreg::Group g;
        if (reg->find_group(gname, &g) != ksreg::REG_OK) {
            // A group whose record cannot be read still counts, under the name held in the user's
            // record.
            g.name = gname;
        }
        a.add(azn_cred_groups, Value::text(g.name));
        // UUIDs and DNs are added only where present, so these lists can be shorter than the group
        // names. With groups A and B where only B has a UUID, there are two names and one UUID;
        // never pair them by index.
        if (!g.uuid.empty()) {
            a.add(azn_cred_group_uuids, Value::text(g.uuid));
        }
        if (!g.dn.empty()) {
            a.add(azn_cred_group_registry_ids, Value::text(g.dn));
        }
    }
    // The concurrent-session policy travels in the credential as its tag-value attribute,
    // which the session caches read at login.
    auto policy = user.policies.find("max-concurrent-web-sessions");
    if (policy != user.policies.end()) {
        a.set("tagvalue_max_concurrent_web_sessions", Value::text(policy->second));
    }
    *attrs = std::move(a);
    return 0;
}

}  // namespace ksazn
