#include "reverseproxy/daemon/http/server/vx_host.h"

#include "reverseproxy/daemon/admin/jct_admin.h"

VxHost::~VxHost() {
    if (m_vhJct != nullptr) {
        jct_release_junction(m_vhJct);
    }
}
