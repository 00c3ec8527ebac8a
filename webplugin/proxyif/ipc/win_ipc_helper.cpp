/*
 * Turns kernel-object results into the channel's status codes and composes the names under which
 * its objects are created and opened. The four name functions share one builder, so a process that
 * passes the same arguments arrives at the same name as the creator. Locking and unlocking pass
 * their results through the one error table, while the ownership check gives a single refusal
 * status for every cause.
 */
#include "webplugin/proxyif/ipc/win_ipc_helper.h"

#include <errno.h>

#include <cstdio>

#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

namespace GTWWinIPCHelper {

uint32_t mapError(int error) {
    switch (error) {
        case 0:
            return GTW_S_OK;
        case ENOENT:
            return GTW_S_IPC_NO_SEGMENT;
        case EBADF:
        case EIDRM:
            return GTW_S_IPC_REMOVED;
        case ENOMEM:
        case ENOSPC:
        case EFAULT:
            return GTW_S_IPC_NO_MEMORY;
        case EEXIST:
            return GTW_S_IPC_EXISTS;
        case EOVERFLOW:
            return GTW_S_IPC_TOO_MANY_POSTS;
        default:
            GTW_PROXYIF_TRACE("*** Internal error: system status %u (%#x)\n",
                              static_cast<unsigned>(error), static_cast<unsigned>(error));
            return GTW_S_IPC_INTERNAL;
    }
}

uint32_t lock(GTWIPCHandle mutex) {
    int rc = ko_mutex_lock(mutex);
    // Tested before the table, which has no entry for it and would report an internal error. The
    // caller holds the mutex in this case too and must still unlock it.
    if (rc == EOWNERDEAD)
        return GTW_S_IPC_ABANDONED;
    return mapError(rc);
}

uint32_t unlock(GTWIPCHandle mutex) {
    return mapError(ko_mutex_unlock(mutex));
}

namespace {
uint32_t build(const char* prefix, const char* name, char project, GTWString& out) {
    char number[16];
    snprintf(number, sizeof number, "%04d", static_cast<int>(project));
    out.clear();
    // Stops at the first append that fails, leaving out partly filled. A null and an empty name
    // give the same result: project 65 yields the prefix, two colons and 0065.
    bool ok = out.append(prefix) && out.append(':') &&
              (name == nullptr || *name == 0 || out.append(name)) && out.append(':') &&
              out.append(number);
    return ok ? GTW_S_OK : GTW_S_NO_MEMORY;
}
}  // namespace

uint32_t memName(const char* name, char project, GTWString& out) {
    return build(GTW_IPC_MEM_PREFIX, name, project, out);
}
uint32_t mgrName(const char* name, char project, GTWString& out) {
    return build(GTW_IPC_MGR_PREFIX, name, project, out);
}
uint32_t lockName(const char* name, char project, GTWString& out) {
    return build(GTW_IPC_LCK_PREFIX, name, project, out);
}
uint32_t semName(const char* name, char project, uint32_t generation, int number,
                 GTWString& out) {
    if (uint32_t st = build(GTW_IPC_SEM_PREFIX, name, project, out))
        return st;
    // Room for the longest tail; generation 7 and number 3 give :000000000007:0003.
    char tail[40];
    snprintf(tail, sizeof tail, ":%012u:%04d", generation, number);
    return out.append(tail) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

}  // namespace GTWWinIPCHelper

uint32_t GTWWinIPCHelper::checkTrusted(GTWIPCHandle object, uid_t owner, const char* name) {
    uid_t uid = 0;
    mode_t mode = 0;
    int rc = ko_owner(object, &uid, &mode);
    // A failed query counts as a refusal, so uid and mode matter only when rc is 0.
    if (rc == 0 && uid == owner && (mode & 0002) == 0)
        return GTW_S_OK;
    GTW_PROXYIF_LTRACE(1, "Untrusted IPC object %s: owner %ld (expected %ld), mode %o\n",
                       name != nullptr ? name : "?", rc == 0 ? static_cast<long>(uid) : -1L,
                       static_cast<long>(owner), static_cast<unsigned>(mode));
    return GTW_S_IPC_INCOMPATIBLE;
}
