/*
 * Turns a cached session entry into a queued request. initialize looks up the work list once;
 * makeCall then gathers the user name, a copy of the credentials and the cookie jar in a connector
 * and queues it. Calls before initialize or after shutdown are dropped silently, and shutdown
 * itself only clears that flag.
 */
#include "reverseproxy/daemon/server/vx_http_call_mgr.h"

#include <cstdlib>

#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "webruntime/webcore/rte_log.h"

uint32_t VxHTTPCallMgr::initialize() {
    VxInterfaceFactory* factory = VxInterfaceFactory::getPrimaryFactory();
    m_worker = factory != nullptr ? factory->getDefaultWorker() : nullptr;
    if (m_worker == nullptr) {
        vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s%ld", WWA_S_SERVER,
                    VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, 0x38CF0131u,
                    "VxInterfaceFactory::getDefaultWorker", "VxHTTPCallMgr::initialize", 0L);
        exit(1);
    }
    m_initialised = true;
    return 0;
}

void VxHTTPCallMgr::makeCall(const VXCredsCacheEntry* entry, const char* uri,
                             vx_entry_handler_t handler) {
    if (!m_initialised || entry == nullptr) {
        return;
    }
    const char* user = entry->getLoginUserName();
    if (user == nullptr || *user == '\0') {
        return;
    }
    azn_creds_h_t copy = 0;
    // Without credentials, or when the copy fails, the connector gets 0 and the call still goes
    // out with the user name.
    if (entry->getCredsNoCopy() != 0 && azn_creds_copy(entry->getCredsNoCopy(), &copy) != 0) {
        copy = 0;
    }
    auto* connector = new VxNullConnector(m_worker, uri, user, copy);
    connector->getCookieJar().assign(entry->getCookieJar());
    // A worker waiting for a free entry would wait on itself: there, a full queue refuses at
    // once (a returning connection's count never waits).
    int32_t count = vx_current_context() != nullptr ? 1 : 0;
    if (m_worker->addEntry(connector, count, handler, 1) != 0) {
        vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s%ld", WWA_S_SERVER, VRW_SVC_ERROR,
                    0x38CF0131u, "VxWorker::addEntry", "VxHTTPCallMgr::makeCall", 0L);
        // The queue did not take the connector, so it is freed here; otherwise it must not be
        // touched again.
        delete connector;
    }
}

void VxHTTPCallMgr::shutdown() { m_initialised = false; }
