// Stand-in for the session cache entry of the authentication code (issue "Reverse-proxy
// authentication and authorization"): the three things the internal call manager reads of an
// ended session (login user name, credential, junction cookie jar). The real entry's
// destructor calls VxHTTPCallMgr::makeCall when single-sign-off URIs are configured.
#pragma once

#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"

class VXCredsCacheEntry {
  public:
    VXCredsCacheEntry(const char* user, azn_creds_h_t creds) : m_user(user), m_creds(creds) {}
    const char* getLoginUserName() const { return m_user.c_str(); }
    azn_creds_h_t getCreds() const { return m_creds; }
    // The session's junction cookie jar (none here).
    VXCookieJar* getCookieJar() const { return nullptr; }

  private:
    std::string m_user;
    azn_creds_h_t m_creds;
};
