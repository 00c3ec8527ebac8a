// Helpers of the channel's kernel objects: the name builders, the one table that maps the
// system's error numbers to statuses, and the lock and unlock of named mutexes. A kernel
// object's handle is the kernel-object layer's ko_object; the security descriptor that the
// server's executable hands down is a ko_security (mode and group; null: owner-only).
#pragma once

#include <cstdint>

#include "platform/kernelobj/kernelobj.h"
#include "webplugin/core/buffers/string_ref.h"

using GTWIPCHandle = ko_object*;

namespace GTWWinIPCHelper {

// Status of a system error number (0 gives 0).
uint32_t mapError(int error);
// Waits for the mutex: 0, or 0x35F02213 when taken from a holder that ended holding it.
uint32_t lock(GTWIPCHandle mutex);
uint32_t unlock(GTWIPCHandle mutex);
// Whether an object opened from another process may be trusted: it must belong to owner and
// must not be writable by others. 0, or 0x35F02214 (traced with the object's name).
uint32_t checkTrusted(GTWIPCHandle object, uid_t owner, const char* name);

// prefix ":" name ":" project (signed decimal, at least 4 digits); 0x35F0200C when out
// cannot grow.
uint32_t memName(const char* name, char project, GTWString& out);
uint32_t mgrName(const char* name, char project, GTWString& out);
uint32_t lockName(const char* name, char project, GTWString& out);
// semName adds ":" generation (at least 12 digits) ":" number (at least 4 digits).
uint32_t semName(const char* name, char project, uint32_t generation, int number,
                 GTWString& out);

}  // namespace GTWWinIPCHelper
