#include "reverseproxy/daemon/http/filters/framework/client_connection.h"

#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/admin/jct_admin.h"

ClientConnection::~ClientConnection() {
    setJunction(nullptr, false);
    free(m_cacheKey);
}

void ClientConnection::setCacheKey(const char* key) {
    if (!m_cacheable) {
        return;
    }
    char* copy = nullptr;
    if (key != nullptr) {
        copy = strdup(key);
        if (copy == nullptr) {
            abort();
        }
    }
    free(m_cacheKey);
    m_cacheKey = copy;
}

void ClientConnection::setJunction(Junction* junction, bool owned) {
    if (m_junction != nullptr && m_junctionOwned != 0) {
        jct_release_junction(m_junction);
    }
    m_junction = junction;
    m_junctionOwned = junction != nullptr && owned ? 1 : 0;
}
