// Stand-in for the junction administration of subsystem 25 (its issue, "Reverse-proxy
// administration", deletes this file): the release of a junction reference that a request's
// virtual-host record holds. Junction records are not counted yet, so releasing one is a no-op
// that counts the call (tests read the count).
#pragma once

#include <atomic>

class Junction;

void jct_release_junction(Junction* junction);
extern std::atomic<int> jct_release_junction_calls;
