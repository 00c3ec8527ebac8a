// The virtual host's life cycle (set-up in two phases, shutdown), the request audit record
// and the error pages.
#include "webplugin/proxy/vhost/virtual_host.h"

#include <new>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/azn/method_perm_map.h"

namespace {

constexpr int kNoMemory = 0x35F0200C;
constexpr int kAlreadyInitialized = 0x35F0200F;
constexpr int kNotAvailable = 0x35F02002;
constexpr int kPermMapFailed = 0x35F02444;   // QLBIC1092E
constexpr int kPermValidation = 0x35F02445;  // QLBIC1093E
constexpr uint32_t kMsgAznText = 0x35F02014u;     // QLBIC0020E
constexpr uint32_t kMsgAznCode = 0x35F02015u;     // QLBIC0021E
constexpr uint32_t kMsgPermMapOther = 0x35F02443u;    // QLBIC1091E
constexpr uint32_t kMsgPermMapMissing = 0x35F02447u;  // QLBIC1095E
constexpr uint32_t kMsgPermMapDefault = 0x35F02449u;  // QLBIC1097E
constexpr uint32_t kRuntimeNoDefault = 0x38CF0806u;
constexpr uint32_t kRuntimeNoMemory = 0x38CF0096u;
constexpr uint32_t kRuntimeNoStanza = 0x38CF0807u;
constexpr char kPermStanza[] = "http-method-perms";

constexpr uint32_t kAuditType = 109;

}  // namespace

GTWVirtualHost::GTWVirtualHost() = default;

GTWVirtualHost::~GTWVirtualHost() {
    shutdown();
    // What a failed initialize set up is released here: shutdown skips a host that never
    // became initialised.
    releaseAll();
}

int GTWVirtualHost::loadConfiguration(const GTWStringRef& name, GTWConfigMgr& configMgr,
                                      bool unprotected, int index) {
    return m_config.initialize(name, unprotected, configMgr, index);
}

int GTWVirtualHost::initialize(GTWConfigMgr& configMgr) {
    if (m_initialized)
        return kAlreadyInitialized;
    const std::string name = gtw_std_string(m_config.name());
    int status = m_errorPages.initialize(getName(), &configMgr);
    if (status == 0 && !unprotected()) {
        m_permInfoHandlers.clear();
        if (m_permInfoHandlers.initialize(10, true) != 0)
            status = kNoMemory;
        if (status == 0) {
            m_moduleMgr = new (std::nothrow) GTWModuleMgr;
            if (m_moduleMgr == nullptr)
                status = kNoMemory;
        }
        if (status == 0)
            status = m_moduleMgr->initialize(m_config, configMgr, m_permInfoHandlers);
        if (status == 0) {
            int key = -1;
            status = m_moduleMgr->createSessionKey(GTWStringRef("response"), GTWStringRef("rh"),
                                                   &key, nullptr);
            m_sessionDataKey = key;
        }
        struct Builtin {
            const char* name;
            gtw_perm_info_handler_fn fn;
        };
        const Builtin builtins[] = {
            {azn_perminfo_stepup_level, &GTWVirtualHost::permInfoStepupHandler},
            {"REAUTH", &GTWVirtualHost::permInfoReauthHandler},
            {"MULTI-FACTOR-AUTH", &GTWVirtualHost::permInfoMultiFactorAuthHandler},
            {azn_perminfo_qop_ulong, &GTWVirtualHost::permInfoQoPHandler},
            {azn_perminfo_warningmode_ulong, &GTWVirtualHost::permInfoWarningModeHandler},
        };
        for (const Builtin& b : builtins) {
            if (status != 0)
                break;
            auto* handler = new (std::nothrow) GTWPermInfoHandler;
            if (handler == nullptr) {
                status = kNoMemory;
                break;
            }
            handler->handler = b.fn;
            handler->arg = this;
            status = addPermInfoHandler(b.name, handler);
        }
    }
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    if (registry != nullptr) {
        m_requestTrace = registry->add("kswebgtw.request");
        m_aznTrace = registry->add("kswebgtw.azn");
    }
    if (status != 0)
        return status;

    const char* source = reinterpret_cast<const char*>(&configMgr);
    const ksw_config_interface_s& access = GTWConfigMgr::gtw_common_interface;
    uint32_t st = kssMethodPermMap_initialize(source, &access, kPermStanza, name.c_str(),
                                              &m_methodPerms);
    if (st == kRuntimeNoDefault) {
        // The configuration manager reads a stanza that is not there as an empty one: with
        // no entry under either name the stanza is missing rather than without a default.
        bool any = false;
        for (const char* qualifier : {name.c_str(), static_cast<const char*>(nullptr)}) {
            ksw_config_pair* pairs = nullptr;
            if (access.load_stanza(source, kPermStanza, qualifier, &pairs) && pairs != nullptr) {
                any = any || pairs[0].name != nullptr;
                access.release_stanza_data(pairs);
            }
        }
        if (!any)
            st = kRuntimeNoStanza;
    }
    if (st != 0) {
        if (st == kRuntimeNoDefault)
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgPermMapDefault, kPermStanza, kPermStanza,
                        name.c_str());
        else if (st == kRuntimeNoStanza)
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgPermMapMissing, kPermStanza, kPermStanza,
                        name.c_str());
        else
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgPermMapOther, name.c_str(),
                        gtw_status_text(st).c_str(), st);
        m_methodPerms = nullptr;
        // The stanza's text refused (no default, no stanza, a permission string that is not
        // one), as against a lack of memory.
        return st == kRuntimeNoMemory ? kNoMemory : kPermMapFailed;
    }
    m_initialized = true;
    return 0;
}

int GTWVirtualHost::finalize() {
    GTW_ASSERT(!unprotected());
    // The host's statistics component, which the manager made at the host's position when it
    // was initialised over the host list.
    if (GTWStatsMgr* stats = GTWStatsMgr::getInstance(); stats != nullptr) {
        const std::string host = gtw_std_string(m_config.name());
        m_statsIndex = stats->addVHost(host);
    }
    if (uint32_t st = kssMethodPermMap_validatePerms(m_methodPerms, kPermStanza); st != 0) {
        const unsigned int minor = azn_error_minor(st);
        const unsigned int major = azn_error_major(st);
        azn_string_t text = nullptr;
        if (azn_error_get_string(st, &text) == AZN_S_COMPLETE && text != nullptr) {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kMsgAznText, text, minor, major);
            azn_release_string(&text);
        } else {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, kMsgAznCode, minor, major);
        }
        return kPermValidation;
    }
    const std::string name = gtw_std_string(m_config.name());
    uint32_t st = 0;
    m_successSink = VRAuditAttachSink2(("gtw." + name + ".access.successful").c_str(), 0, 0,
                                       "UTF8", name.c_str(), &st);
    m_failureSink = VRAuditAttachSink2(("gtw." + name + ".access.unsuccessful").c_str(), 0, 0,
                                       "UTF8", name.c_str(), &st);
    // One record a request: the files are written behind the requests, in batches, and
    // flushed when the host stops.
    for (VRAuditSink sink : {m_successSink, m_failureSink})
        if (sink != nullptr)
            VRAuditSinkSetDeferred(sink, &st);
    return m_moduleMgr->finalize();
}

void GTWVirtualHost::releaseAll() {
    if (m_errorPages.isInitialized())
        m_errorPages.shutdown();
    m_permInfoHandlers.clear();
    if (m_moduleMgr != nullptr) {
        m_moduleMgr->shutdown();
        delete m_moduleMgr;
        m_moduleMgr = nullptr;
    }
    if (m_methodPerms != nullptr) {
        kssMethodPermMap_shutdown(m_methodPerms);
        m_methodPerms = nullptr;
    }
    // The trace components are shared by name with the other hosts and the question
    // handler: they stay in the registry, which releases them at its shutdown.
    m_requestTrace = nullptr;
    m_aznTrace = nullptr;
    uint32_t st = 0;
    if (m_successSink != nullptr)
        VRAuditDetachSink(&m_successSink, &st);
    if (m_failureSink != nullptr)
        VRAuditDetachSink(&m_failureSink, &st);
}

int GTWVirtualHost::shutdown() {
    if (!m_initialized)
        return 0;
    releaseAll();
    m_initialized = false;
    return 0;
}

bool GTWVirtualHost::match(const GTWStringRef& id, bool https) const {
    if (https ? !m_config.https() : !m_config.http())
        return false;
    const GTWString& own = m_config.id();
    return own.getLen() == id.getLen() &&
           (id.getLen() == 0 ||
            std::char_traits<char>::compare(own.getData(), id.getData(),
                                            static_cast<size_t>(id.getLen())) == 0);
}

int GTWVirtualHost::getConfigFlags(unsigned int* flags) const {
    if (m_moduleMgr == nullptr)
        return kNotAvailable;
    *flags = m_moduleMgr->getConfigFlags();
    return 0;
}

int GTWVirtualHost::addPermInfoHandler(const char* attribute, GTWPermInfoHandler* handler) {
    GTW_ASSERT(handler != nullptr);
    auto* key = new GTWCaseStringRef(attribute);
    if (m_permInfoHandlers.insert(key, handler) != 0) {
        delete key;
        delete handler;
        return kNoMemory;
    }
    return 0;
}

// ---- error pages and audit --------------------------------------------------------------

namespace {

// The HTTP status of the page that reports a failure: refusals of the request 403, a request
// that cannot be read 400, a resource that is not there 404, every other failure 500.
int httpStatusOf(uint32_t status) {
    switch (status) {
        case 0x35F02034:  // access denied
        case 0x35F0211E:  // authentication level too low
        case 0x35F0211F:  // insufficient quality of protection
        case 0x35F02120:  // denied by the authorization policy
        case 0x35F02121:  // no module able to reauthenticate
        case 0x35F02187:  // password expired
        case 0x35F02188:  // account locked
        case 0x35F021BE:  // account locked after too many failed logins
            return 403;
        case 0x35F02101:  // malformed request
            return 400;
        case 0x35F0213C:  // resource not found
            return 404;
        default:
            return 500;
    }
}

}  // namespace

int GTWVirtualHost::setFailureStatus(GTWProxyTransaction* transaction, uint32_t status) {
    const int answer = transaction->getAnswerCode();
    if (!m_errorPages.sendsPageFile(status) ||
        (answer != gtw_send_rsp_to_client && answer != gtw_send_default_rsp_to_client))
        return 0;
    return static_cast<int>(transaction->response().setCode(httpStatusOf(status)));
}

int GTWVirtualHost::buildErrorPage(GTWProxyTransaction* transaction, uint32_t status,
                                   const GTWStringRef* userName) {
    GTWProxyResponse& response = transaction->response();
    uint32_t rc = response.clearExistingBody();
    GTWMacro::Elements values(transaction->allocator(), status, 0, userName);
    int page = m_errorPages.constructResponse(status, transaction, &values, true);
    if (rc == 0 && page == 0)
        page = setFailureStatus(transaction, status);
    if (rc != 0 || page != 0)
        return static_cast<int>(response.setCode(500));
    return 0;
}

int GTWVirtualHost::sendFailurePage(GTWProxyTransaction* transaction, uint32_t status,
                                    GTWSessionRef* sessionRef, unsigned int shownCode) {
    int rc = m_errorPages.constructResponse(status, transaction, sessionRef, false, shownCode);
    return rc != 0 ? rc : setFailureStatus(transaction, status);
}

namespace {

const char* reasonWord(uint32_t status) {
    switch (status) {
        case 0x35F02120: return "authzRuleUnauthorized";
        case 0x35F02034: return "unauthorized";
        case 0x35F0211E: return "authnLevelUnauthorized";
        case 0x35F0211F: return "qopUnauthorized";
        case 0x35F02121: return "reauthnUnauthorized";
        case 0x35F02188: return "accountLockedOutMaxLoginFail";
        case 0x35F021BE: return "accountLockedOutRetryViolation";
        default: return "application specific";
    }
}

}  // namespace

void GTWVirtualHost::audit(GTWProxyTransaction* transaction, uint32_t status,
                           GTWProxyDecision* decision) {
    const bool permitted = decision != nullptr && decision->permitted();
    VRAuditSink sink = status == 0 ? m_successSink : m_failureSink;
    const int outcome = status == 0 ? (permitted ? 0 : 1) : 3;
    uint32_t st = 0;
    VRAuditEvent event = VRAuditEventStart(sink, kAuditType, outcome, &st);
    if (event == nullptr)
        return;
    VRAuditEventSetNameValue(event, "vrtrc resource", "6", &st);
    VRAuditEventSetNameValue(event, "vrtrc rsrcaction", "httpRequest", &st);
    if (!permitted) {
        if (status == 0 && decision != nullptr)
            status = decision->getDecisionReason();
        VRAuditEventSetNameValue(event, "vrtrc reason", reasonWord(status), &st);
    }
    VRAuditEventSetNameVal(event, "vrtrc status", static_cast<int64_t>(status), &st);
    if (decision != nullptr) {
        KSAuditEventSetCredInfo(event, decision->getCredential(), &st);
        // The decision's strings are terminated: no copies of them.
        const GTWString* object = nullptr;
        if (decision->getFullObjectName(&object) == 0 && object != nullptr)
            VRAuditEventSetNameValue(
                event, "vrtrc target", object->getData() != nullptr ? object->getData() : "", &st);
        if (decision->getAction().getLen() > 0)
            VRAuditEventSetNameValue(event, "vrtrc permission", decision->getAction().getData(),
                                     &st);
    }
    GTWStringRef url;
    std::string urlText = "<unknown-URL>";
    if (transaction->request().getFullURL(&url) == 0)
        urlText = gtw_std_string(url);
    GTWStringRef method;
    std::string methodText = "<unknown-method>";
    if (transaction->request().getMethod(&method) == 0)
        methodText = gtw_std_string(method);
    VRAuditAddResourceAccessHTTPURL(event, urlText.c_str(), methodText.c_str(), 0, 0, 0, &st);
    KSLogEventCommit(&event, &st);
}
