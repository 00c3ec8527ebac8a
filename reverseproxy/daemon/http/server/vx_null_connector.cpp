/*
 * Stands in for a client connection on an internal call: with no listener and socket -1, it
 * reports every read as end of data and every write as fully done, so no bytes move.
 */
#include "reverseproxy/daemon/http/server/vx_null_connector.h"

#include <netinet/in.h>

namespace {

const sockaddr* no_peer() {
    static sockaddr_in none{};
    none.sin_family = AF_INET;
    return reinterpret_cast<const sockaddr*>(&none);
}

}  // namespace

VxNullConnector::VxNullConnector(VxWorker* worker, const char* uri, const char* user,
                                 azn_creds_h_t creds)
    : VxConnector(nullptr, -1, no_peer(), sizeof(sockaddr_in)),
      m_worker(worker),
      m_uri(uri != nullptr ? uri : ""),
      m_userName(user),
      m_credential(creds) {
    m_cookieJar.reset();
}

VxNullConnector::~VxNullConnector() {
    m_cookieJar.reset();
    // After takeCredential() the handle is invalid and the new owner deletes the credential, so
    // only one still held is deleted.
    if (m_credential != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&m_credential);
    }
}

int VxNullConnector::setup(h_s_t*) { return 0; }

uint32_t VxNullConnector::write(h_s_t*, const char*, uint32_t length, uint32_t* written) {
    *written = length;
    return 0;
}

uint32_t VxNullConnector::read(h_s_t*, char*, uint32_t, uint32_t* count) {
    *count = 0;
    return 0;
}
