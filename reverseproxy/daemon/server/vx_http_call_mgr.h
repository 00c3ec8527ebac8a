// Internal HTTP calls: requests that the server itself runs, such as the single-sign-off URIs
// of an ended session, called as that session's user so that the back ends end their
// sessions too. VxHTTPCallMgr queues each call on the default work list as a VxNullConnector,
// a connector without a socket that carries the user's identity; a worker thread then runs
// it through the request road and nothing is written to any client. The daemon object owns
// the manager; any thread may call makeCall.
#pragma once

#include <atomic>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/pending/authz_stand_ins.h"

class VxWorker;
class VXCredsCacheEntry;

class VxNullConnector : public VxConnector {
  public:
    VxNullConnector(VxWorker* worker, const char* uri, const char* user, azn_creds_h_t creds);
    ~VxNullConnector() override;
    int setup(h_s_t* context) override;
    uint32_t write(h_s_t* context, const char* buffer, uint32_t length,
                   uint32_t* written) override;
    uint32_t read(h_s_t* context, char* buffer, uint32_t length, uint32_t* count) override;
    int getPhysicalType() const override { return m_type; }
    int getWebType() const override { return m_type; }
    VxWorker* getWorker() const override { return m_worker; }

    const char* getUri() const { return m_uri.c_str(); }
    const char* getUserName() const { return m_userName.c_str(); }
    azn_creds_h_t getCredential() const { return m_credential; }
    VXCookieJarRef& getCookieJar() { return m_cookieJar; }

  private:
    int32_t m_type = 0;
    VxWorker* m_worker;
    std::string m_uri;
    std::string m_userName;
    azn_creds_h_t m_credential = 0;
    VXCookieJarRef m_cookieJar;
};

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
