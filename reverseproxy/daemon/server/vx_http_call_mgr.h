// Internal HTTP calls: requests that the server itself runs, such as the single-sign-off URIs
// of an ended session, called as that session's user so that the back ends end their
// sessions too. VxHTTPCallMgr queues each call on the default work list as a VxNullConnector,
// a connector without a socket that carries the user's identity; a worker thread then runs
// it through the request road and nothing is written to any client. The daemon object owns
// the manager; any thread may call makeCall.
#pragma once

#include <atomic>

#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"

class VxWorker;
class VXCredsCacheEntry;

class VxHTTPCallMgr {
  public:
    VxHTTPCallMgr() = default;
    // The default work list of the primary interface factory; none ends the process.
    uint32_t initialize();
    // Queues a call of the URI (null: the configured single-sign-off URIs) as the entry's user.
    // On a worker thread it never waits for a free queue entry: with none free the call is
    // dropped and logged, since only workers free entries.
    void makeCall(const VXCredsCacheEntry* entry, const char* uri, vx_entry_handler_t handler);
    void shutdown();

  private:
    std::atomic<bool> m_initialised{false};
    VxWorker* m_worker = nullptr;
};
