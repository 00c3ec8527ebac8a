// HTTP method permission map: for each configured HTTP method the permission text that an
// access decision asks for, plus a default for every other method, read from a stanza
// ("http-method-perms") through the configuration-access interface. The map owns every text
// it hands out; they stay valid until kssMethodPermMap_shutdown. Look-ups take no lock (the
// map does not change after it is built); the one iterator lives in the map, so iterating
// callers hold kssMethodPermMap_iterLock from the reset to the last step.
#pragma once

#include <cstdint>

#include "webruntime/webcore/config_iface.h"

extern "C" {

struct kssMethodPermMap;

uint32_t kssMethodPermMap_initialize(const char* source, const ksw_config_interface_s* config,
                                     const char* stanza, const char* qualifier,
                                     kssMethodPermMap** map);
uint32_t kssMethodPermMap_shutdown(kssMethodPermMap* map);
const char* kssMethodPermMap_getPermBits(kssMethodPermMap* map, const char* method);
const char* kssMethodPermMap_getDefaultPermission(kssMethodPermMap* map);
// Runs one access decision per entry (and the default) on the validation object; 0, or the
// status of the last failed call, each failure logged with the entry.
uint32_t kssMethodPermMap_validatePerms(kssMethodPermMap* map, const char* stanza);
uint32_t kssMethodPermMap_iterLock(kssMethodPermMap* map);
uint32_t kssMethodPermMap_iterUnlock(kssMethodPermMap* map);
// Restarts the iteration; the number of methods in the table.
uint32_t kssMethodPermMap_iterReset(kssMethodPermMap* map);
// 1 with the next method and its permission text, 0 when none is left.
int kssMethodPermMap_iterNext(kssMethodPermMap* map, const char** method, const char** perms);
// The name of the protected object that validation uses.
const char* kssMethodPermMap_getValidationObject(kssMethodPermMap* map);
}
