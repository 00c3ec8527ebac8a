// Stand-ins of start-up steps of subsystems 19 and 20 (see the header).
#include "reverseproxy/daemon/pending/startup_stand_ins.h"

namespace {

uint32_t g_objcache_status = 0;

}  // namespace

void KSWLDAPClient::init(const char*, uint32_t* status) {
    *status = 0;
    m_initialised = true;
}

void objcache_init(void** cache, uint32_t* status) {
    *cache = nullptr;
    *status = g_objcache_status;
}

void objcache_steer(uint32_t status) { g_objcache_status = status; }
