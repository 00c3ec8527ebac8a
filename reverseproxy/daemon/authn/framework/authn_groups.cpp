// The privileged groups: their registry names, resolved once at start, and the membership
// test the session entry and the road ask. A library of its own because the session entry
// (credscache) asks it and the rest of the road needs the session entry.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kobr/kobr.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kCallFailed = 0x38cf0131;  // NTXWA0305E: routine '%s' failed for '%s': %ld

const char* const kShortNames[] = {"quorvd-servers", "vexgard-mpa-servers", "su-admins",
                                   "su-excluded", "securitygroup"};
constexpr int kGroupCount = sizeof kShortNames / sizeof kShortNames[0];

// Written at start (auth_checkperms_init) before the workers run; read without locks after.
char* g_fullNames[kGroupCount] = {};
std::atomic<bool> g_resolved{false};
std::mutex g_initLock;

void resolveLocked() {
    for (int i = 0; i < kGroupCount; ++i) {
        kobr_free(g_fullNames[i]);
        g_fullNames[i] = get_group_full_name(kShortNames[i]);
    }
    g_resolved.store(true, std::memory_order_release);
}

int groupIndex(const char* shortName) {
    for (int i = 0; i < kGroupCount; ++i) {
        if (strcmp(kShortNames[i], shortName) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

char* get_group_full_name(const char* shortName) {
    if (shortName == nullptr || *shortName == '\0') {
        return nullptr;
    }
    char* name = kobr_strdup(shortName);
    if (name == nullptr) {
        return nullptr;
    }
    uint32_t st = util_resolve_systemid(&name);
    if (st != 0) {
        // An unresolved group never matches: a credential's group of the same short name is
        // not the privileged group.
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kCallFailed, "%s%s%ld",
                "util_resolve_systemid", shortName, static_cast<long>(st));
        kobr_free(name);
        return nullptr;
    }
    return name;
}

void auth_checkperms_init() {
    std::lock_guard<std::mutex> lock(g_initLock);
    resolveLocked();
}

bool is_group_member(const char* shortName, azn_creds_h_t creds) {
    if (shortName == nullptr || creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    int index = groupIndex(shortName);
    if (index < 0) {
        return false;  // not one of the privileged groups: the registry is not asked
    }
    if (!g_resolved.load(std::memory_order_acquire)) {
        // A program without authn_init (tools, tests): resolved once, by the first asker.
        std::lock_guard<std::mutex> lock(g_initLock);
        if (!g_resolved.load(std::memory_order_relaxed)) {
            resolveLocked();
        }
    }
    const char* full = g_fullNames[index];
    if (full == nullptr) {
        return false;
    }
    uint32_t status = 0;
    char** groups = client_ident_get_groups(creds, &status);
    if (groups == nullptr || status != 0) {
        client_ident_free_list(groups);
        return false;
    }
    bool member = false;
    for (char** g = groups; *g != nullptr && !member; ++g) {
        member = strcasecmp(*g, full) == 0;
    }
    client_ident_free_list(groups);
    return member;
}
