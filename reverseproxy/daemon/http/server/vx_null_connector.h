// VxNullConnector: the connector of an internal call, one that no browser sent (the
// single-sign-off calls of an ended session). It has no socket; instead it carries the user's
// identity: the user name, a copy of the session's credential, the session's junction cookie
// jar and, optionally, the one URI to call. Reads see an empty stream and writes go nowhere.
// The internal call manager makes it; the work list owns it once queued; the request road's
// internal call handler reads it on the worker thread.
#pragma once

#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"

class VxNullConnector : public VxConnector {
  public:
    VxNullConnector(VxWorker* worker, const char* uri, const char* user, azn_creds_h_t creds);
    ~VxNullConnector() override;
    int setup(h_s_t* context) override;
    uint32_t write(h_s_t* context, const char* buffer, uint32_t length,
                   uint32_t* written) override;
    uint32_t read(h_s_t* context, char* buffer, uint32_t length, uint32_t* count) override;
    // 0 (neither HTTP nor HTTPS) until a call goes to an SSL junction (2).
    int getPhysicalType() const override { return m_type; }
    int getWebType() const override { return m_type; }
    VxWorker* getWorker() const override { return m_worker; }

    void setType(int32_t type) { m_type = type; }
    const char* getUri() const { return m_uri.c_str(); }
    const char* getUserName() const { return m_userName.c_str(); }
    azn_creds_h_t getCredential() const { return m_credential; }
    // Hands the credential over (the caller owns it); the connector keeps none.
    azn_creds_h_t takeCredential() {
        azn_creds_h_t creds = m_credential;
        m_credential = AZN_C_INVALID_HANDLE;
        return creds;
    }
    VXCookieJarRef& getCookieJar() { return m_cookieJar; }

  private:
    int32_t m_type = 0;
    VxWorker* m_worker;
    std::string m_uri;
    std::string m_userName;
    azn_creds_h_t m_credential = AZN_C_INVALID_HANDLE;
    VXCookieJarRef m_cookieJar{};
};
