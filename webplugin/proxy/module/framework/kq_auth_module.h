// GTWKQAuthModule: the authentication-interface base of modules that prove a user's identity
// through the authentication service (passwords, tokens, headers, the client address). The
// module collects its mechanism data and calls doAuthenticate, which fills the service's
// request record, maps the service's statuses to the plug-in's outcomes, puts the new
// credential into the request's session (creating one when needed), terminates a session on
// a re-authentication lockout and writes the audit record. The mechanism name is kept by
// reference and must outlive the object; credentials handed to the session belong to it.
#pragma once

#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/proxy/module/framework/module_kinds.h"

class GTWKQAuthModule : public GTWAuthModule {
  public:
    GTWKQAuthModule(const char* mechanism, bool audit);
    GTWKQAuthModule(const GTWKQAuthModule&) = default;
    GTWKQAuthModule& operator=(const GTWKQAuthModule&) = default;
    ~GTWKQAuthModule() override = default;

    // slot 2: initialises the status map and checks that the service knows the mechanism.
    int finalize() override;

    const char* mechanism() const { return m_mechanism; }

  protected:
    void setConfigHandle(void* handle) { m_configHandle = handle; }

    // Authenticates the mechanism data; 0 or a plug-in status (0x35F02187 for an expired
    // password, which still gives the session the credential). info may be null; its fields
    // already set are kept, but for the mechanism data and the late-lockout flag.
    int doAuthenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       GTWAuthnType type, const char* principal, void* authData,
                       kqauthn_authn_info* info, unsigned long* majorStatus,
                       unsigned long* minorStatus, bool auditFailure);

  private:
    const char* m_mechanism;
    bool m_unauthenticated;
    GTWAuthnStatusMap m_statusMap;
    void* m_configHandle = nullptr;
    bool m_audit;
};
