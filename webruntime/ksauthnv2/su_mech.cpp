// The built-in "su-<method>" mechanisms: an administrator of "su-admins" takes on another
// user's identity without that user's secret. The registry decides both sides.
#include <strings.h>

#include <string>

#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksira/registry.h"

namespace ksauthn {

namespace {

// Decides whether an administrator may take on another user's identity. su_login checks its
// arguments, then the administrator's group, and only then looks up the target, so a caller
// outside that group gets the same answer whatever the target's state. Both lookups go through
// find, which turns registry results into login statuses, and group names match in any case. The
// output name is written only on success.
bool in_group(const ksreg::User& u, const char* group) {
    for (const std::string& g : u.groups) {
        if (strcasecmp(g.c_str(), group) == 0) {
            return true;
        }
    }
    return false;
}

uint32_t find(ksreg::Registry* reg, const char* name, ksreg::User* user) {
    uint32_t r = reg->find_user(name, user);
    if (r == ksreg::REG_OK) {
        return 0;
    }
    // Only a missing name is a failed login; other registry errors are reported as an outage.
    return r == ksreg::REG_NO_SUCH_OBJECT ? KQAUTHN_E_FAILED : KQAUTHN_E_REGISTRY_DOWN;
}

}  // namespace

uint32_t su_login(const kqauthn_info_t* info, std::string* user) {
    const auto* d =
        info != nullptr ? static_cast<const kqauthn_su_data_t*>(info->data) : nullptr;
    if (d == nullptr || d->user == nullptr || *d->user == '\0' || d->admin == nullptr ||
        *d->admin == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    uint32_t rst = 0;
    ksreg::Registry* reg = ksreg::registry(&rst);
    if (reg == nullptr) {
        return KQAUTHN_E_REGISTRY_DOWN;
    }
    ksreg::User admin;
    if (uint32_t st = find(reg, d->admin, &admin); st != 0) {
        return st;
    }
    if (!in_group(admin, "su-admins")) {
        return KQAUTHN_E_FAILED;
    }
    ksreg::User target;
    if (uint32_t st = find(reg, d->user, &target); st != 0) {
        return st;
    }
    // Tested before the lock, so a target both disabled and locked is reported as disabled.
    if (!target.enabled) {
        return KQAUTHN_E_ACCOUNT_DISABLED;
    }
    if (target.locked) {
        return KQAUTHN_E_ACCOUNT_LOCKED;
    }
    // One match is enough to refuse; listing "su-admins" here keeps one administrator from
    // becoming another.
    for (const char* g : {"su-admins", "su-excluded", "securitygroup"}) {
        if (in_group(target, g)) {
            return KQAUTHN_E_SU_PROTECTED;
        }
    }
    *user = target.name;
    return 0;
}

}  // namespace ksauthn
