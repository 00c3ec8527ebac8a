#include "webplugin/proxy/module/framework/module.h"

#include <cstring>
#include <new>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kNotInitialized = static_cast<int>(GTW_S_NOT_INITIALIZED);
constexpr int kAznFailure = 0x35F02013;
constexpr int kTraceInitFailed = 0x35F02011;

VRAuditSink attachSink(const std::string& name, const GTWString& vhostName) {
    uint32_t st = 0;
    std::string vh = gtw_std_string(vhostName);
    return VRAuditAttachSink2(name.c_str(), 0, 0, "UTF8", vh.c_str(), &st);
}

void detachSink(VRAuditSink& sink) {
    if (sink != nullptr) {
        uint32_t st = 0;
        VRAuditDetachSink(&sink, &st);
        sink = nullptr;
    }
}

}  // namespace

// ---- GTWModule ---------------------------------------------------------------------------

int GTWModule::finalize() {
    std::string base = "gtw." + gtw_std_string(m_vhostName) + "." + gtw_std_string(m_name);
    m_successAuditSink = attachSink(base + ".successful", m_vhostName);
    m_failureAuditSink = attachSink(base + ".unsuccessful", m_vhostName);
    return 0;
}

int GTWModule::shutdown() {
    detachSink(m_successAuditSink);
    detachSink(m_failureAuditSink);
    return 0;
}

int GTWModule::getDependencies() const {
    int mask = 0;
    const GTWModuleIF* set[] = {m_interfaces.auth,       m_interfaces.session,
                                m_interfaces.preAuthzn,  m_interfaces.postAuthzn,
                                m_interfaces.response,   m_interfaces.transaction};
    for (const GTWModuleIF* i : set) {
        if (i != nullptr)
            mask |= i->getDependencies();
    }
    return mask;
}

int GTWModule::initializeBase(const GTWStringRef& name, const GTWStringRef& libraryPath,
                              const GTWVirtualHostConfig* vhostConfig, GTWConfigMgr* configMgr,
                              GTWTime* time, GTWLWLockMgr* lockMgr,
                              GTWSessionDataKeyManager* keyMgr,
                              GTWHashTable<GTWString, GTWModuleURIData>* uris,
                              GTWSet<GTWPermInfo>* permInfo,
                              GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* permInfoHandlers,
                              GTWSet<GTWAznSvc>* aznSvcs, GTWAllocator* sessionAllocator,
                              unsigned int* configFlags) {
    if (m_configMgr != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    if (!m_name.assign(name) || !m_libraryPath.assign(libraryPath))
        return kNoMemory;
    if (vhostConfig != nullptr && !m_vhostName.assign(vhostConfig->name()))
        return kNoMemory;
    m_vhostConfig = vhostConfig;
    m_configMgr = configMgr;
    m_clock = time;
    m_lockMgr = lockMgr;
    m_keyMgr = keyMgr;
    m_uriRegistry = uris;
    m_permInfoSet = permInfo;
    m_permInfoHandlers = permInfoHandlers;
    m_aznSvcSet = aznSvcs;
    m_sessionAllocator = sessionAllocator;
    m_configFlags = configFlags;
    GTWString component;
    if (!component.append("kswebgtw.module.") || !component.append(m_name))
        return kNoMemory;
    m_trace = GTWTraceRegistry::instance()->add(component);
    if (m_trace == nullptr)
        return kTraceInitFailed;
    return 0;
}

int GTWModule::shutdownBase() {
    m_configMgr = nullptr;
    m_trace = nullptr;
    m_keyMgr = nullptr;
    m_lockMgr = nullptr;
    m_clock = nullptr;
    m_uriRegistry = nullptr;
    return 0;
}

int GTWModule::registerURI(const GTWString& uri, int kind, int flags) {
    if (m_uriRegistry == nullptr)
        return kNotInitialized;
    int32_t length = uri.getLen();
    const char* data = uri.getData();
    for (int32_t i = 0; i < length; ++i) {
        if (data[i] == '?') {
            length = i;
            break;
        }
    }
    auto* key = new GTWString(data, length);
    auto* value = new (std::nothrow) GTWModuleURIData;
    if (key == nullptr || value == nullptr || key->getLen() != length) {
        delete key;
        delete value;
        return kNoMemory;
    }
    value->kind = kind;
    value->flags = (kind & GTW_URI_POST) != 0 && flags == 0 ? 1 : flags;
    if (m_uriRegistry->insert(key, value) != 0) {
        delete key;
        delete value;
        return kNoMemory;
    }
    return 0;
}

int GTWModule::registerPermInfo(const GTWPermInfo& info) {
    if (m_permInfoSet == nullptr)
        return kNotInitialized;
    auto* copy = new (std::nothrow) GTWPermInfo(info);
    if (copy == nullptr || copy->getName().getLen() != info.getName().getLen()) {
        delete copy;
        return kNoMemory;
    }
    // The set discards a copy whose name it already holds.
    return m_permInfoSet->insert(copy) != 0 ? kNoMemory : 0;
}

int GTWModule::registerPermInfoHandler(const GTWPermInfo& info,
                                       gtw_perm_info_handler_fn handler, void* arg) {
    if (m_permInfoHandlers == nullptr)
        return kNotInitialized;
    auto* key = new GTWCaseStringRef(info.getName());
    auto* value = new (std::nothrow) GTWPermInfoHandler;
    if (key == nullptr || value == nullptr) {
        delete key;
        delete value;
        return kNoMemory;
    }
    value->handler = handler;
    value->arg = arg;
    if (uint32_t st = m_permInfoHandlers->insert(key, value); st != 0) {
        delete key;
        delete value;
        return static_cast<int>(st);
    }
    return registerPermInfo(info);
}

int GTWModule::registerAznSvc(const GTWAznSvc& svc) {
    if (m_aznSvcSet == nullptr)
        return kNotInitialized;
    auto* copy = new (std::nothrow) GTWAznSvc(svc.getType(), svc.getName(), svc.getText());
    if (copy == nullptr || copy->getName().getLen() != svc.getName().getLen() ||
        copy->getText().getLen() != svc.getText().getLen()) {
        delete copy;
        return kNoMemory;
    }
    return m_aznSvcSet->insert(copy) != 0 ? kNoMemory : 0;
}

int GTWModule::registerConfigFlags(unsigned int flags) {
    if (m_configFlags != nullptr)
        *m_configFlags = flags;
    return 0;
}

int GTWModule::deRegisterConfigFlags(unsigned int flags) {
    if (m_configFlags != nullptr)
        *m_configFlags &= ~flags;
    return 0;
}

int GTWModule::createSessionDataKey(const GTWStringRef& type, const GTWStringRef& instance,
                                    int* key, GTWSessionDataCreator* creator) {
    if (m_keyMgr == nullptr)
        return kNotInitialized;
    return m_keyMgr->createKey(type, instance, key, creator);
}

int GTWModule::createSessionData(const GTWStringRef& type, const GTWStringRef& instance,
                                 GTWSessionData** data, int* key) const {
    if (m_keyMgr == nullptr)
        return kNotInitialized;
    return m_keyMgr->createSessionData(type, instance, data, key);
}

// ---- GTWModuleIF -------------------------------------------------------------------------

GTWHashTable<GTWString, GTWList<GTWModuleIF>>* GTWModuleIF::m_auditEventModules = nullptr;
std::shared_mutex* GTWModuleIF::m_auditEventListLock = nullptr;
std::once_flag GTWModuleIF::m_auditEventInitOnce;

GTWModuleIF::GTWModuleIF() {
    std::call_once(m_auditEventInitOnce, &GTWModuleIF::initForAuditEvents);
}

GTWModuleIF::GTWModuleIF(const GTWModuleIF& other)
    : m_vhostName(other.m_vhostName),
      m_moduleName(other.m_moduleName),
      m_trace(other.m_trace),
      m_clock(other.m_clock),
      m_configMgr(other.m_configMgr),
      m_lockMgr(other.m_lockMgr),
      m_module(other.m_module) {}

void GTWModuleIF::initForAuditEvents() {
    // Both live for the process: interfaces of any host may register until it ends.
    m_auditEventListLock = new std::shared_mutex;
    m_auditEventModules = new GTWHashTable<GTWString, GTWList<GTWModuleIF>>;
    if (m_auditEventModules->initialize(19, true) != 0) {
        delete m_auditEventModules;
        m_auditEventModules = nullptr;
    }
}

int GTWModuleIF::handleEvent(int, GTWSession*, GTWProxyTransaction*) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWModuleIF::handleAuditEvent(int, const char*) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWModuleIF::initializeBase(GTWModule* module) {
    m_module = module;
    if (module == nullptr)
        return 0;
    m_vhostName.assign(module->virtualHostName());
    m_moduleName.assign(module->name());
    m_trace = module->trace();
    m_clock = module->clock();
    m_configMgr = module->configMgr();
    m_lockMgr = module->lockMgr();
    return 0;
}

int GTWModuleIF::shutdownBase() {
    m_module = nullptr;
    m_trace = nullptr;
    return 0;
}

void GTWModuleIF::traceBadAuthHeader() const {
    GTW_TRACE(m_trace, 2,
              "[%s:%s] The 'Authorization:' header present in the request is incorrectly formed",
              gtw_std_string(m_vhostName).c_str(), gtw_std_string(m_moduleName).c_str());
}

void GTWModuleIF::traceMissingField(const char* field) const {
    GTW_TRACE(m_trace, 2, "[%s:%s] The submitted form is missing a required field: %s",
              gtw_std_string(m_vhostName).c_str(), gtw_std_string(m_moduleName).c_str(), field);
}

GTWSession* GTWModuleIF::createSession() {
    GTWAllocator* allocator = m_module != nullptr ? m_module->sessionAllocator() : nullptr;
    const GTWVirtualHostConfig* config =
        m_module != nullptr ? m_module->virtualHostConfig() : nullptr;
    return new (allocator)
        GTWSession(m_lockMgr, m_clock, config != nullptr ? config->index() : 0, this, allocator);
}

int GTWModuleIF::registerURI(const GTWString& uri, int kind, int flags) {
    return m_module != nullptr ? m_module->registerURI(uri, kind, flags) : kNotInitialized;
}

int GTWModuleIF::registerPermInfo(const GTWPermInfo& info) {
    return m_module != nullptr ? m_module->registerPermInfo(info) : kNotInitialized;
}

int GTWModuleIF::registerPermInfoHandler(const GTWPermInfo& info,
                                         gtw_perm_info_handler_fn handler, void* arg) {
    return m_module != nullptr ? m_module->registerPermInfoHandler(info, handler, arg)
                               : kNotInitialized;
}

int GTWModuleIF::registerAznSvc(const GTWAznSvc& svc) {
    return m_module != nullptr ? m_module->registerAznSvc(svc) : kNotInitialized;
}

int GTWModuleIF::registerConfigFlags(unsigned int flags) {
    return m_module != nullptr ? m_module->registerConfigFlags(flags) : kNotInitialized;
}

int GTWModuleIF::deRegisterConfigFlags(unsigned int flags) {
    return m_module != nullptr ? m_module->deRegisterConfigFlags(flags) : kNotInitialized;
}

int GTWModuleIF::createSessionDataKey(const GTWStringRef& type, const GTWStringRef& instance,
                                      int* key, GTWSessionDataCreator* creator) {
    return m_module != nullptr ? m_module->createSessionDataKey(type, instance, key, creator)
                               : kNotInitialized;
}

int GTWModuleIF::createSessionData(const GTWStringRef& type, const GTWStringRef& instance,
                                   GTWSessionData** data, int* key) const {
    return m_module != nullptr ? m_module->createSessionData(type, instance, data, key)
                               : kNotInitialized;
}

int GTWModuleIF::registerForAuditEvents() {
    if (m_auditEventModules == nullptr)
        return kNoMemory;
    std::unique_lock<std::shared_mutex> lock(*m_auditEventListLock);
    GTWList<GTWModuleIF>* list = m_auditEventModules->findValue(m_vhostName);
    if (list == nullptr) {
        list = new GTWList<GTWModuleIF>(false);
        auto* key = new GTWString(m_vhostName);
        if (list == nullptr || key == nullptr || key->getLen() != m_vhostName.getLen()) {
            delete list;
            delete key;
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
            return kNoMemory;
        }
        if (uint32_t st = m_auditEventModules->insert(key, list); st != 0) {
            delete list;
            delete key;
            return static_cast<int>(st);
        }
    }
    return list->append(this) != 0 ? kNoMemory : 0;
}

int GTWModuleIF::deregisterFromAuditEvents() {
    if (m_auditEventModules == nullptr)
        return 0;
    std::unique_lock<std::shared_mutex> lock(*m_auditEventListLock);
    GTWList<GTWModuleIF>* list = m_auditEventModules->findValue(m_vhostName);
    if (list == nullptr)
        return 0;
    for (auto it = list->begin(); !it.atEnd(); ++it) {
        if (*it == this) {
            list->remove(it);
            break;
        }
    }
    return 0;
}

int GTWModuleIF::processAuditEvent(int event, const char* data) {
    if (m_auditEventModules == nullptr)
        return 0;
    std::shared_lock<std::shared_mutex> lock(*m_auditEventListLock);
    GTWList<GTWModuleIF>* list = m_auditEventModules->findValue(m_vhostName);
    if (list == nullptr)
        return 0;
    for (auto it = list->begin(); !it.atEnd(); ++it) {
        int st = (*it)->handleAuditEvent(event, data);
        if (st != 0)
            return st;
    }
    return 0;
}

int GTWModuleIF::buildCredential(GTWProxyTransaction* transaction, GTWStringRef* userName,
                                 GTWSessionRef* sessionRef, GTWAuthnType type, bool ipv6support,
                                 bool compatIpv4support, azn_creds_h_t* credential,
                                 unsigned long* apiStatus) {
    std::string user = userName != nullptr ? gtw_std_string(*userName) : std::string();
    GTWProxyRequest& request = transaction->request();
    GTWStringRef qop = request.qopString();
    GTWNCPStringRef agent = request.userAgent();
    std::string qopText = gtw_std_string(qop);
    std::string agentText(agent.getData() != nullptr ? agent.getData() : "",
                          static_cast<size_t>(agent.getLen()));

    azn_authdefault2_t record;
    std::memset(&record, 0, sizeof record);
    record.user = user.c_str();
    record.user_info = user.c_str();
    record.qop = qopText.c_str();
    record.browser_info = agentText.c_str();

    GTWStringRef address;
    GTWStringRef familyText;
    int family = 0;
    request.getClientIP(address);
    request.getClientIPFamily(familyText);
    request.getClientIPFamily(family);
    // The record points at these texts until the credential is made.
    std::string addressText = gtw_std_string(address);
    std::string familyCopy = gtw_std_string(familyText);
    GTWStringRef addressRef(addressText.c_str(), static_cast<int32_t>(addressText.size()), true);
    GTWStringRef familyRef(familyCopy.c_str(), static_cast<int32_t>(familyCopy.size()), true);
    uint32_t addressBuffer = 0;
    gtw_azn_set_id_attrs(record, &addressBuffer, addressRef, familyRef, family, ipv6support,
                         compatIpv4support);

    azn_buffer_desc info{sizeof record, &record};
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
    if (apiStatus != nullptr)
        *apiStatus = static_cast<unsigned long>(st);
    if (credential != nullptr)
        *credential = creds;
    if (st != 0)
        return kAznFailure;

    GTWSession* session = sessionRef->getSession();
    if (session == nullptr) {
        session = createSession();
        if (session == nullptr) {
            azn_creds_delete(&creds);
            return kNoMemory;
        }
        if (int rc = sessionRef->setSession(session); rc != 0) {
            session->deleteMe();
            azn_creds_delete(&creds);
            return rc;
        }
    }
    int rc = session->setCredential(creds, false, false);
    if (rc == 0)
        session->setAuthType(type);
    return rc;
}

// ---- GTWAuthModule -----------------------------------------------------------------------

int GTWAuthModule::generateHTTPAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

int GTWAuthModule::finalizeBase() {
    if (int st = GTWModuleIF::finalizeBase(); st != 0)
        return st;
    std::string base = "gtw." + gtw_std_string(m_vhostName) + ".authn." + gtw_std_string(m_moduleName);
    m_authnSuccessSink = attachSink(base + ".successful", m_vhostName);
    m_authnFailureSink = attachSink(base + ".unsuccessful", m_vhostName);
    return 0;
}

int GTWAuthModule::shutdownBase() {
    detachSink(m_authnSuccessSink);
    detachSink(m_authnFailureSink);
    return GTWModuleIF::shutdownBase();
}

namespace {

const char* auditReason(int status) {
    switch (static_cast<uint32_t>(status)) {
    case 0x35F02002u:
        return "nextToken";
    case 0x35F02183u:
        return "invalidUserName";
    case 0x35F02187u:
        return "passwordExpired";
    case 0x35F02188u:
        return "accountLockedOutMaxLoginFail";
    case 0x35F021BEu:
        return "accountLockedOutRetryViolation";
    default:
        return "application specific";
    }
}

}  // namespace

void GTWAuthModule::audit(GTWAuthnType type, int status, GTWSession* session,
                          const char* principal, azn_creds_h_t credential,
                          const GTWStringRef& clientAddress) {
    VRAuditSink sink = status != 0 ? m_authnFailureSink : m_authnSuccessSink;
    const char* mechanism = gtw_authn_map_authn_type(type, false);
    int action = 105;
    if (session == nullptr || session->isUnauthCred())
        action = 101;
    else if (session->reauthenticating())
        action = 106;
    std::string sessionID = session != nullptr ? session->auditSessionRef() : std::string();
    std::string address = gtw_std_string(clientAddress);
    std::string moduleName = gtw_std_string(m_moduleName);

    uint32_t st = 0;
    VRAuditEvent event = KSAuditEventStart(sink, action, status != 0 ? 1 : 0, &st);
    if (event != nullptr) {
        VRAuditEventSetNameVal(event, "vrtrc legacyaction", static_cast<int64_t>(type), &st);
        VRAuditEventSetNameValue(event, "vrtrc authntype", mechanism != nullptr ? mechanism : "",
                                 &st);
        VRAuditEventSetNameValue(event, "vrtrc authnprovider", moduleName.c_str(), &st);
        VRAuditEventSetNameVal(event, "vrtrc status", status, &st);
        VRAuditEventSetNameValue(event, "vrtrc resource", "3", &st);
        if (status != 0) {
            KSAuditEventSetCredInfo(event, credential, &st);
            if (principal != nullptr)
                KSAuditEventAddText(event, &st, static_cast<uint32_t>(std::strlen(principal)),
                                    "%s", principal);
            VRAuditEventSetNameValue(event, "vrtrc principal", principal, &st);
            VRAuditEventSetNameValue(event, "vrtrc prncpl rgy", "Not Available", &st);
            VRAuditEventSetNameValue(event, "vrtrc reason", auditReason(status), &st);
        } else if (session != nullptr) {
            KSAuditEventSetCredInfo(event, session->getCredential(), &st);
        }
        VRAuditEventSetNameValue(event, "vrtrc sessionid", sessionID.c_str(), &st);
        VRAuditEventSetNameValue(event, "vrtrc userloc", address.c_str(), &st);
        VRAuditEventSetNameValue(event, "vrtrc userloctype",
                                 address.find(':') != std::string::npos ? "IPV6" : "IPV4", &st);
        KSLogEventCommit(&event, &st);
    }

    azn_string_t fetched = nullptr;
    const char* who = principal;
    if (credential != AZN_C_INVALID_HANDLE &&
        azn_creds_get_attr_value_string(credential, 0, azn_cred_principal_name, &fetched) == 0 &&
        fetched != nullptr)
        who = fetched;
    processAuditEvent(status, who);
    azn_release_string(&fetched);
}
