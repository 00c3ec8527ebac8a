#include "webplugin/proxy/module/framework/kq_auth_module.h"

#include <cstring>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"

namespace {

constexpr uint32_t kNoClientIP = 0x35F02308u;        // QLBIC0776E
constexpr uint32_t kIPFieldsNotAdded = 0x35F0242Du;  // QLBIC1069E
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kPasswordExpired = 0x35F02187;
constexpr char kAuthnLevelAttr[] = "AUTHENTICATION_LEVEL";

bool isLockoutStatus(unsigned long major) {
    return major == 0x132120E9ul || major == 0x132120EAul || major == 0x13212132ul;
}

}  // namespace

GTWKQAuthModule::GTWKQAuthModule(const char* mechanism, bool audit)
    : m_mechanism(mechanism),
      m_unauthenticated(mechanism != nullptr && std::strcmp(mechanism, "unauthenticated") == 0),
      m_audit(audit) {}

int GTWKQAuthModule::finalize() {
    const GTWVirtualHostConfig* vhost =
        m_module != nullptr ? m_module->virtualHostConfig() : nullptr;
    m_statusMap.initialize(vhost != nullptr && vhost->passThruAuthnError());
    if (m_mechanism == nullptr || m_unauthenticated)
        return 0;
    kqpam_mech_t mech = nullptr;
    uint32_t status = 0;
    kqpam_mech_select(m_mechanism, &mech, &status);
    return m_statusMap.mapStatus(status, status);
}

int GTWKQAuthModule::doAuthenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                    GTWAuthnType type, const char* principal, void* authData,
                                    kqauthn_authn_info* info, unsigned long* majorStatus,
                                    unsigned long* minorStatus, bool auditFailure) {
    kqauthn_authn_info zeroed{};
    kqauthn_authn_info* record = info != nullptr ? info : &zeroed;
    const GTWVirtualHostConfig* vhost =
        m_module != nullptr ? m_module->virtualHostConfig() : nullptr;
    GTWProxyRequest& request = transaction->request();

    GTWStringRef clientAddress;
    uint32_t addressBuffer = 0;
    if (uint32_t st = request.getClientIP(clientAddress); st != 0) {
        const std::string text = gtw_status_text(st);
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kNoClientIP,
                    gtw_std_string(m_vhostName).c_str(), gtw_std_string(m_moduleName).c_str(),
                    text.c_str(), st);
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kIPFieldsNotAdded);
        clientAddress.set("", 0, true);
    } else if (gtw_authn_add_ipaddr_fields(clientAddress, record, &addressBuffer,
                                           vhost != nullptr && vhost->ipv6Support(),
                                           vhost != nullptr && vhost->compatIpv4Support()) != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kIPFieldsNotAdded);
    }

    if (record->domain == nullptr)
        record->domain = gtw_get_vr_domain_name();
    if (record->user == nullptr)
        record->user = principal;
    if (record->config == nullptr)
        record->config = m_configHandle;
    GTWStringRef qop = request.qopString();
    if (record->qop == nullptr)
        record->qop = qop.getNullTermData();
    GTWNCPStringRef agent = request.userAgent();
    if (record->browser_info == nullptr)
        record->browser_info = agent.getNullTermData();

    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    const bool unauthenticatedRequest = session == nullptr || session->isUnauthCred();
    azn_string_t keptLevel = nullptr;
    if (record->existing_creds == AZN_C_INVALID_HANDLE && !unauthenticatedRequest) {
        record->existing_creds = session->getCredential();
        // The service must not see the session's level as a level of the new login.
        if (record->existing_creds != AZN_C_INVALID_HANDLE &&
            azn_error_major(azn_creds_get_attr_value_string(record->existing_creds, 0,
                                                            kAuthnLevelAttr, &keptLevel)) == 0)
            azn_creds_set_attr_value_string(record->existing_creds, 0, kAuthnLevelAttr, "");
        else
            keptLevel = nullptr;
    }
    record->data = authData;
    record->late_lockout = vhost != nullptr && vhost->lateLockoutNotification() ? 0 : 1;

    azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
    uint32_t major = 0;
    uint32_t minor = 0;
    kqauthn_authenticate2(m_mechanism, record, &credential, &major, &minor);
    int result = m_statusMap.mapStatus(major, minor);
    if (majorStatus != nullptr)
        *majorStatus = major;
    if (minorStatus != nullptr)
        *minorStatus = minor;

    if (result != 0 && result != kPasswordExpired) {
        if (keptLevel != nullptr)
            azn_creds_set_attr_value_string(record->existing_creds, 0, kAuthnLevelAttr, keptLevel);
        if (vhost != nullptr && vhost->terminateOnLockout() && isLockoutStatus(major) &&
            !unauthenticatedRequest) {
            session->setTerminateReason(GTWSession::reauthLockout);
            session->terminate(true);
        }
        if (credential != AZN_C_INVALID_HANDLE)
            azn_creds_delete(&credential);
    } else {
        if (session == nullptr) {
            session = createSession();
            int st = session == nullptr ? static_cast<int>(GTW_S_NO_MEMORY)
                                        : sessionRef->setSession(session);
            if (st != 0) {
                if (session != nullptr)
                    session->deleteMe();
                session = nullptr;
                azn_creds_delete(&credential);
                result = st;
            }
        }
        if (session != nullptr) {
            session->setAuthType(type);
            // The session owns the fresh credential, the unauthenticated one included.
            if (int st = session->setCredential(credential, m_unauthenticated, true); st != 0) {
                result = st;
                if (majorStatus != nullptr)
                    *majorStatus = static_cast<unsigned long>(kAuthnFailed);
            }
        }
    }
    if (keptLevel != nullptr)
        azn_release_string(&keptLevel);

    if (m_audit && (result == 0 || auditFailure)) {
        std::string who;
        if (principal != nullptr)
            who = principal;
        else if (credential != AZN_C_INVALID_HANDLE && session != nullptr &&
                 (result == 0 || result == kPasswordExpired))
            who = gtw_std_string(session->userName());
        else
            who = "Principal name unavailable";
        GTWStringRef address(clientAddress);
        audit(type, result, session, who.c_str(), record->existing_creds, address);
    }
    return result;
}
