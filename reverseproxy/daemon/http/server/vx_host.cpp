#include "reverseproxy/daemon/http/server/vx_host.h"

#include "reverseproxy/daemon/pending/jct_admin_stand_ins.h"

VxHost::~VxHost() {
    if (m_vhJct != nullptr) {
        jct_release_junction(m_vhJct);
    }
}
