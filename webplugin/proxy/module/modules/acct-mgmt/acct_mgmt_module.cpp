// The account-management module library (ksgtw-acct-mgmt-module): a password-change form and
// its post, a help page and the page of the virtual host's logout URI. A session whose login
// reported an expired password is sent to the form, and until the password is changed every
// other request of it is decided with an unauthenticated credential.
//
// The passwords posted ("old", "new", "new2") are wiped after use and never traced.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/kspthread/kspthread.h"
#include "platform/vraudutl/audit.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/macro_response.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/azn/azn_password.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotSupported = 0x35F02001;
constexpr int kLogoutRequired = 0x35F0218B;
constexpr int kBadPost = 0x35F02194;
constexpr int kPasswordExpired = 0x35F02187;
constexpr int kStandardSuccess = 0x35F0205D;
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kNoClientAddress = 0x35F02308;
constexpr uint32_t kNextToken = 0x132120D1;

void wipe(GTWString& text) {
    if (text.getLen() > 0)
        explicit_bzero(text.getData(), static_cast<size_t>(text.getLen()));
    text.clear();
}

bool same(const GTWStringRef& a, const GTWString& b) {
    return b.getLen() > 0 && a.getLen() == b.getLen() &&
           std::memcmp(a.getData(), b.getData(), static_cast<size_t>(b.getLen())) == 0;
}

bool authenticated(GTWSession* session) {
    return session != nullptr && !session->isUnauthCred() &&
           session->getCredential() != AZN_C_INVALID_HANDLE;
}

std::string credAttr(azn_creds_h_t creds, const char* name) {
    azn_string_t value = nullptr;
    std::string out;
    if (creds != AZN_C_INVALID_HANDLE &&
        azn_creds_get_attr_value_string(creds, 0, name, &value) == 0 && value != nullptr)
        out = value;
    azn_release_string(&value);
    return out;
}

// A logout page chosen by name: a plain page-file name only.
bool plainPageName(const GTWStringRef& name) {
    const std::string text = gtw_std_string(name);
    return !text.empty() && text.find('/') == std::string::npos &&
           text.find('\\') == std::string::npos && text.find("..") == std::string::npos;
}

// The unauthenticated credential of each worker thread, made on first need and deleted when
// the thread ends; one slot for the process, shared by every instance of the module.
pthread_key_t g_unauthKey;
int g_unauthKeyStatus = -1;

void deleteUnauthCred(void* value) {
    auto* creds = static_cast<azn_creds_h_t*>(value);
    azn_creds_delete(creds);
    delete creds;
}

int createUnauthKey() {
    static std::once_flag once;
    std::call_once(once, [] { g_unauthKeyStatus = _pthread_key_create(&g_unauthKey, deleteUnauthCred); });
    return g_unauthKeyStatus == 0 ? 0 : kNoMemory;
}

class GTWAcctMgmtModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWAcctMgmtPreAuthznModule : public GTWPreAuthznModule {
  public:
    ~GTWAcctMgmtPreAuthznModule() override { release(); }

    int initialize() override;
    int shutdown() override { return 0; }
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision) override;
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override;

  private:
    struct Post {
        explicit Post(GTWAllocator* allocator)
            : fields{GTWString(allocator), GTWString(allocator), GTWString(allocator),
                     GTWString(allocator), GTWString(allocator)},
              user(allocator),
              url(allocator) {}
        ~Post() {
            for (int i = 0; i < 3; ++i)
                wipe(fields[i]);
        }
        GTWString& oldPassword() { return fields[0]; }
        GTWString& newPassword() { return fields[1]; }
        GTWString& newPassword2() { return fields[2]; }
        GTWString fields[5];  // old, new, new2, gtw_username, gtw_url
        GTWString user;       // "gtw_username" unescaped
        GTWString url;        // "gtw_url" decoded
    };

    void release();
    const GTWVirtualHostConfig& vhost() const { return *m_vhost; }
    int serveForm(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int handlePost(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                   GTWProxyDecision* decision);
    int authenticatePost(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, Post& post);
    int changePassword(const std::string& method, const std::string& principal, Post& post,
                       bool verified);
    int answerLogout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     GTWProxyDecision* decision);
    int serveHelp(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int restrict(GTWProxyTransaction* transaction, GTWProxyDecision* decision);
    int answer(GTWProxyTransaction* transaction, GTWProxyMacroResponse& page, uint32_t status,
               GTWSession* session);
    void audit(GTWSession* session, int outcome);
    void logStatus(uint32_t msg, uint32_t st);

    const GTWVirtualHostConfig* m_vhost = nullptr;
    GTWString m_changeURI;
    GTWString m_changeFormURI;
    GTWString m_logoutURI;
    GTWString m_helpURI;
    GTWProxyMacroResponse m_successPage;
    GTWProxyMacroResponse m_failurePage;
    GTWProxyMacroResponse m_helpPage;
    GTWProxyMacroResponse m_logoutPage;
    std::mutex m_logoutPagesLock;
    GTWHashTable<GTWString, GTWProxyMacroResponse> m_logoutPages;  // owns keys and pages
    GTWFormAssistant m_formAssistant;
    GTWAuthnStatusMap m_statusMap;
};

void GTWAcctMgmtPreAuthznModule::release() {
    m_formAssistant.shutdown();
    m_logoutPages.clear();
}

void GTWAcctMgmtPreAuthznModule::logStatus(uint32_t msg, uint32_t st) {
    const std::string vhostName = gtw_std_string(virtualHostName());
    const std::string moduleName = gtw_std_string(name());
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, vhostName.c_str(), moduleName.c_str(),
                gtw_status_text(st).c_str(), st);
}

int GTWAcctMgmtPreAuthznModule::initialize() {
    m_vhost = getModule() != nullptr ? getModule()->virtualHostConfig() : nullptr;
    GTWConfigMgr* config = configMgr();
    if (m_vhost == nullptr || config == nullptr)
        return kNotMine;
    if (m_logoutPages.initialize(11, true) != 0)
        return kNoMemory;
    if (int st = m_statusMap.initialize(vhost().passThruAuthnError()); st != 0)
        return st;

    const std::string module = gtw_std_string(name());
    const std::string vhostName = gtw_std_string(virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
    if (schema == nullptr)
        return kNoMemory;
    static const char* const kKeys[] = {
        "password-change-form",    "password-change-form-uri", "password-change-uri",
        "password-change-success", "password-change-failure",  "logout-success",
        "help-uri",                "help-page"};
    uint32_t st = 0;
    for (const char* key : kKeys)
        if (st == 0)
            st = schema->addEntry(module.c_str(), key, true, nullptr);
    if (st == 0)
        st = schema->setQualifier(vhostName.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigLCPString form, success, failure, logout, help;
    GTWConfigString formURI, changeURI, helpURI;
    GTWConfigData* values[] = {&form, &formURI, &changeURI, &success,
                               &failure, &logout, &helpURI, &help};
    for (int i = 0; i < 8; ++i) {
        st = schema->loadData(values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }

    if (!m_changeURI.assign(changeURI.getValue()) || !m_logoutURI.assign(vhost().logoutURI()) ||
        !m_helpURI.assign(helpURI.getValue()) || !m_changeFormURI.assign(formURI.getValue()))
        return kNoMemory;
    if (m_changeURI.getLen() > 0)
        if (int rc = registerURI(m_changeURI, GTW_URI_POST, 0); rc != 0)
            return rc;
    struct Page {
        GTWProxyMacroResponse* page;
        const GTWLCPString* value;
    } pages[] = {{&m_successPage, &success.getValue()},
                 {&m_failurePage, &failure.getValue()},
                 {&m_helpPage, &help.getValue()}};
    for (const Page& p : pages) {
        const std::string resource = gtw_std_string(*p.value);
        if (int rc = p.page->initialize(*config, vhostName.c_str(), resource.c_str(), true, true);
            rc != 0)
            return rc;
    }
    // Without its logout page the module answers the logout URI with the help page.
    const std::string logoutResource = gtw_std_string(logout.getValue());
    (void)m_logoutPage.initialize(*config, vhostName.c_str(), logoutResource.c_str(), true, true);
    if (m_logoutURI.getLen() > 0)
        if (int rc = registerURI(m_logoutURI, GTW_URI_BYPASS_DECISION, 0); rc != 0)
            return rc;
    if (int rc = registerURI(m_changeFormURI, GTW_URI_POST, 0); rc != 0)
        return rc;
    GTWString fields[5] = {GTWString("old"), GTWString("new"), GTWString("new2"),
                           GTWString("gtw_username"), GTWString("gtw_url")};
    if (int rc = m_formAssistant.initialize(this, GTWLCPStringRef(form.getValue()),
                                            m_changeFormURI, fields, 3, 2);
        rc != 0)
        return rc;
    return createUnauthKey();
}

int GTWAcctMgmtPreAuthznModule::handlePreAuthzn(GTWProxyTransaction* transaction,
                                                GTWSessionRef* sessionRef,
                                                GTWProxyDecision* decision) {
    GTWStringRef uri;
    if (transaction->request().getURI(&uri) != 0)
        uri = GTWStringRef("", 0);
    if (m_formAssistant.verifyRequest(transaction) == 0)
        return handlePost(transaction, sessionRef, decision);
    if (same(uri, m_changeURI))
        return serveForm(transaction, sessionRef);
    if (same(uri, m_logoutURI))
        return answerLogout(transaction, sessionRef, decision);
    if (same(uri, m_helpURI))
        return serveHelp(transaction, sessionRef);
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session != nullptr && session->getPasswordExpired() && decision != nullptr)
        if (int st = restrict(transaction, decision); st != 0)
            return st;
    return kNotMine;
}

// The thread's unauthenticated credential, made for this request's address, browser and quality
// of protection, decides the request. It is made anew for each request, not changed: an
// address attribute of the thread's previous client (its IPv4 forms after an IPv6 client, any
// after a request without an address) could not be taken off it.
int GTWAcctMgmtPreAuthznModule::restrict(GTWProxyTransaction* transaction,
                                         GTWProxyDecision* decision) {
    GTWProxyRequest& request = transaction->request();
    GTWStringRef addressRef;
    const uint32_t addressStatus = request.getClientIP(addressRef);
    if (addressStatus != 0)
        addressRef = GTWStringRef("", 0);
    const std::string qop = gtw_std_string(request.qopString());
    const std::string agent = gtw_std_string(request.userAgent());
    const std::string address = gtw_std_string(addressRef);
    const bool ipv6 = vhost().ipv6Support();
    const bool compat = vhost().compatIpv4Support();
    azn_creds_h_t made = AZN_C_INVALID_HANDLE;
    // A request this credential cannot be made for is refused: undecided here, it would go on
    // with the user's own credential (the failure for a missing or unreadable address has the
    // code that otherwise says "not this module's request").
    if (int st = gtw_authn_create_unauth_cred(&made, qop.c_str(), agent.c_str(), address.c_str(),
                                              ipv6, compat, &m_statusMap);
        st != 0)
        return st == kNotMine ? kNoClientAddress : st;
    auto* slot = static_cast<azn_creds_h_t*>(_pthread_getspecific(g_unauthKey));
    if (slot == nullptr) {
        slot = new (std::nothrow) azn_creds_h_t(AZN_C_INVALID_HANDLE);
        if (slot == nullptr || _pthread_setspecific(g_unauthKey, slot) != 0) {
            delete slot;
            azn_creds_delete(&made);
            return kNoMemory;
        }
    }
    // The previous request of the thread is done with the one it was decided with.
    azn_creds_delete(slot);
    *slot = made;
    if (vhost().popEnabled()) {
        if (addressStatus != 0)
            logStatus(kNoClientAddress, addressStatus);
        int secure = 0;
        (void)request.getSecurity(&secure);
        azn_creds_set_attr_value_string(*slot, 0, azn_cred_qop_info, secure ? "privacy" : "none");
    }
    decision->setCredential(*slot);
    return 0;
}

int GTWAcctMgmtPreAuthznModule::answer(GTWProxyTransaction* transaction,
                                       GTWProxyMacroResponse& page, uint32_t status,
                                       GTWSession* session) {
    const std::string user =
        session != nullptr ? credAttr(session->getCredential(), azn_cred_principal_name) : "";
    const GTWStringRef userRef(user.c_str(), static_cast<int32_t>(user.size()));
    GTWMacro::Elements values(transaction->allocator(), status == 0 ? 0xFFFFFFFFu : status,
                              AZN_C_INVALID_HANDLE, &userRef);
    return page.constructResponse(transaction, &values, false);
}

int GTWAcctMgmtPreAuthznModule::serveForm(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (!authenticated(session))
        return kNotMine;
    int st = 0;
    if (credAttr(session->getCredential(), azn_cred_auth_method).empty()) {
        st = answer(transaction, m_failurePage, kNotSupported, session);
    } else {
        GTWMacro::Elements values(transaction->allocator(), 0xFFFFFFFFu);
        st = m_formAssistant.generateFormRequest(transaction, sessionRef, &values, false);
    }
    if (st == 0)
        transaction->setAnswerCode(gtw_send_rsp_to_client);
    return st;
}

int GTWAcctMgmtPreAuthznModule::handlePost(GTWProxyTransaction* transaction,
                                           GTWSessionRef* sessionRef,
                                           GTWProxyDecision* decision) {
    // A GET of the post URI: the assistant has answered 404.
    if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
        return 0;
    Post post(transaction->allocator());
    if (int st = m_formAssistant.retrievePostData(transaction, post.fields); st != 0)
        return st;
    if (!gtw_uri_decode_macro(&post.url, post.fields[4].getData(), post.fields[4].getLen()))
        return kNoMemory;
    if (int st = GTWHTML::unescape(GTWStringRef(post.fields[3]), &post.user); st != 0)
        return st;

    bool verified = false;
    if (!authenticated(sessionRef->getSession())) {
        if (int st = authenticatePost(transaction, sessionRef, post); st != 0)
            return st;
        verified = true;
    }
    GTWSession* session = sessionRef->getSession();
    const std::string principal = credAttr(session->getCredential(), azn_cred_principal_name);
    const std::string method = credAttr(session->getCredential(), azn_cred_auth_method);
    GTW_TRACE(trace(), 5, "Changing password for user %s", principal.c_str());

    const bool valid = post.oldPassword().getLen() > 0 && post.newPassword().getLen() > 0 &&
                       post.newPassword2().getLen() == post.newPassword().getLen() &&
                       std::memcmp(post.newPassword2().getData(), post.newPassword().getData(),
                                   static_cast<size_t>(post.newPassword().getLen())) == 0;
    const int outcome = !valid || principal.empty()
                            ? kBadPost
                            : changePassword(method, principal, post, verified);
    const bool success = outcome == 0 || static_cast<uint32_t>(outcome) == kNextToken;
    audit(session, outcome);

    int st = success ? 0 : outcome;
    if (success) {
        if (strcasecmp(method.c_str(), "token-card") == 0) {
            if (decision != nullptr)
                decision->needsReauth();
        } else {
            st = m_formAssistant.generatePostResponse(transaction, sessionRef);
            if (st == kStandardSuccess)
                st = answer(transaction, m_successPage, 0, session);
        }
        if (session->getPasswordExpired())
            session->setPasswordExpired(false);
    }
    // The failure page answers a failed change; the virtual host's error page stands in only
    // when that page cannot be built.
    if (st != 0 && answer(transaction, m_failurePage, static_cast<uint32_t>(st), session) == 0)
        st = 0;
    return st;
}

int GTWAcctMgmtPreAuthznModule::authenticatePost(GTWProxyTransaction* transaction,
                                                 GTWSessionRef* sessionRef, Post& post) {
    const std::string user = gtw_std_string(post.user);
    GTW_TRACE(trace(), 5,
              "Changing password for unauthenticated user '%s' - authenticate them first.",
              user.c_str());
    if (post.user.getLen() == 0 || post.oldPassword().getLen() == 0)
        return kNotMine;
    azn_attrlist_h_t in = AZN_C_INVALID_HANDLE;
    if (!vhost().lateLockoutNotification() && azn_attrlist_create(&in) == 0)
        azn_attrlist_add_entry_ulong(in, azn_reg_lockout_notice, 1);
    GTW_TRACE(trace(), 5, "Authenticating user %s to change their password", user.c_str());
    const std::string old = gtw_std_string(post.oldPassword());
    azn_attrlist_h_t out = AZN_C_INVALID_HANDLE;
    const azn_status_t azst =
        azn_util_password_authenticate2(user.c_str(), old.c_str(), in, &out);
    explicit_bzero(const_cast<char*>(old.data()), old.size());
    if (out != AZN_C_INVALID_HANDLE)
        azn_attrlist_delete(&out);
    if (in != AZN_C_INVALID_HANDLE)
        azn_attrlist_delete(&in);
    // An expired password was right: the user is here to replace it.
    if (azn_error_major(azst) != 0 && azn_error_minor(azst) != KQAUTHN_E_PASSWORD_EXPIRED) {
        int mapped = gtw_map_azn_status(azst);
        if (mapped == 0)
            mapped = kAuthnFailed;
        GTW_TRACE(trace(), 5, "Authentication of user %s failed: %s (%#x)", user.c_str(),
                  gtw_status_text(static_cast<uint32_t>(mapped)).c_str(), mapped);
        return mapped;
    }
    GTW_TRACE(trace(), 5, "Building credential for user %s to change their password",
              user.c_str());
    GTWStringRef userRef(post.user);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    unsigned long apiStatus = 0;
    const bool ipv6 = vhost().ipv6Support();
    const bool compat = vhost().compatIpv4Support();
    if (int st = buildCredential(transaction, &userRef, sessionRef, GTW_AUTHN_FM, ipv6, compat,
                                 &creds, &apiStatus);
        st != 0)
        return st;
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNoMemory;
    GTW_TRACE(trace(), 5, "Adding authentication data for user %s to change their password",
              user.c_str());
    GTWStringRef address;
    int secure = 0;
    const bool pop = vhost().popEnabled();
    if (pop) {
        if (transaction->request().getClientIP(address) != 0)
            address = GTWStringRef("", 0);
        (void)transaction->request().getSecurity(&secure);
    }
    return session->addAuthenticationData(
        1, name(), -1, GTWStringRef(post.url), transaction->isProxied(), -1, false, ipv6, compat,
        pop ? &address : nullptr, pop ? &secure : nullptr,
        vhost().addSessionIDToCred() ? &vhost().sessionIDCredAttr() : nullptr);
}

int GTWAcctMgmtPreAuthznModule::changePassword(const std::string& method,
                                               const std::string& principal, Post& post,
                                               bool verified) {
    const std::string old = gtw_std_string(post.oldPassword());
    const std::string fresh = gtw_std_string(post.newPassword());
    int outcome = 0;
    if (!method.empty()) {
        uint32_t st = 0;
        kqauthn_change_domain_password(method.c_str(), principal.c_str(), old.c_str(),
                                       fresh.c_str(), gtw_get_vr_domain_name(), &st);
        outcome = static_cast<int>(st);
    } else {
        azn_status_t azst = azn_util_errcode(0, 0);
        if (!verified)
            azst = azn_util_password_authenticate2(principal.c_str(), old.c_str(),
                                                   AZN_C_INVALID_HANDLE, nullptr);
        if (azn_error_major(azst) == 0 || azn_error_minor(azst) == KQAUTHN_E_PASSWORD_EXPIRED)
            azst = azn_util_password_change(principal.c_str(), old.c_str(), fresh.c_str());
        outcome = gtw_map_azn_status(azst);
        if (outcome == 0 && azn_error_major(azst) != 0)
            outcome = kAuthnFailed;
    }
    explicit_bzero(const_cast<char*>(old.data()), old.size());
    explicit_bzero(const_cast<char*>(fresh.data()), fresh.size());
    return outcome;
}

void GTWAcctMgmtPreAuthznModule::audit(GTWSession* session, int outcome) {
    const bool failed = outcome != 0 && static_cast<uint32_t>(outcome) != kNextToken;
    uint32_t st = 0;
    VRAuditEvent event =
        KSAuditEventStart(failed ? failureAuditSink() : successAuditSink(), 102, failed, &st);
    if (event == nullptr)
        return;
    VRAuditEventSetNameValue(event, "vrtrc resource", "7", &st);
    VRAuditEventSetNameVal(event, "vrtrc status", static_cast<uint32_t>(outcome), &st);
    if (failed) {
        const char* reason = "application specific";
        switch (static_cast<uint32_t>(outcome)) {
            case 0x132120CD:
                reason = "accountExpired";
                break;
            case 0x13212132:
                reason = "accountLockedOutMaxLoginFail";
                break;
            case static_cast<uint32_t>(kBadPost):
                reason = "invalidUserPassword";
                break;
            default:
                break;
        }
        VRAuditEventSetNameValue(event, "vrtrc reason", reason, &st);
    }
    KSAuditEventSetCredInfo(event, session->getCredential(), &st);
    KSLogEventCommit(&event, &st);
}

int GTWAcctMgmtPreAuthznModule::answerLogout(GTWProxyTransaction* transaction,
                                             GTWSessionRef* sessionRef,
                                             GTWProxyDecision* decision) {
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr && session->noLogout()) {
        if (decision != nullptr)
            decision->bypassDecision(true);
        (void)serveHelp(transaction, sessionRef);
        return kLogoutRequired;
    }
    GTWProxyMacroResponse* page = m_logoutPage.isInitialized() ? &m_logoutPage : &m_helpPage;
    GTWStringRef fileName;
    if (authenticated(session) &&
        transaction->request().getQueryArg(GTWStringRef("filename"), &fileName) == 0 &&
        plainPageName(fileName)) {
        std::lock_guard<std::mutex> guard(m_logoutPagesLock);
        GTWString key(fileName.getData(), fileName.getLen());
        if (GTWProxyMacroResponse* cached = m_logoutPages.findValue(key); cached != nullptr) {
            page = cached;
        } else {
            auto* made = new GTWProxyMacroResponse();
            auto* madeKey = new GTWString();
            if (made == nullptr || madeKey == nullptr || !madeKey->assign(key)) {
                delete made;
                delete madeKey;
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, static_cast<uint32_t>(kNoMemory));
                return kNoMemory;
            }
            const std::string vhostName = gtw_std_string(virtualHostName());
            const std::string resource = gtw_std_string(fileName);
            if (int st = made->initialize(*configMgr(), vhostName.c_str(), resource.c_str(),
                                          true, false);
                st != 0) {
                delete made;
                delete madeKey;
                return st;
            }
            if (m_logoutPages.insert(madeKey, made) != 0) {
                delete made;
                delete madeKey;
                return kNoMemory;
            }
            page = made;
        }
    }
    if (int st = answer(transaction, *page, 0, session); st != 0)
        return st;
    return kLogoutRequired;
}

int GTWAcctMgmtPreAuthznModule::serveHelp(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (!authenticated(session))
        return kNotMine;
    // A page that could not be built is reported, not passed off as answered.
    return answer(transaction, m_helpPage, 0, session);
}

int GTWAcctMgmtPreAuthznModule::authenticationResult(GTWProxyTransaction* transaction,
                                                     GTWSessionRef* sessionRef, int status) {
    if (status != kPasswordExpired)
        return status;
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr && !session->getPasswordExpired())
        session->setPasswordExpired(true);
    if (m_formAssistant.verifyRequest(transaction) == 0)
        return status;
    GTWStringRef uriRef;
    if (transaction->request().getURI(&uriRef) != 0)
        uriRef = GTWStringRef("", 0);
    const std::string uri = gtw_std_string(uriRef);
    const std::string logout = gtw_std_string(m_logoutURI);
    if (!logout.empty() && uri.find(logout) != std::string::npos)
        return status;
    GTWMacro::Elements values(transaction->allocator(), 0xFFFFFFFFu);
    int st = m_formAssistant.generateFormRequest(transaction, sessionRef, &values, true);
    if (st == kNotMine && transaction->getAnswerCode() == gtw_require_more_body_data)
        st = 0;
    return st;
}

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWAcctMgmtModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWAcctMgmtPreAuthznModule>(module);
}
