/*
 * Runs requests and responses through the core at IIS's notifications, and sets up the
 * configuration, log, site map and core this depends on. RegisterModule creates the factory, whose
 * GetHttpModule retries any unfinished setup before it makes a module. OnBeginRequest normally
 * takes the decision; when the request asks for WSA, it is left to OnPostAuthenticateRequest,
 * after IIS has authenticated. A body still arriving leaves the request pending, and
 * OnAsyncCompletion feeds the core by running OnBeginRequest again on the same transaction. The
 * notifications switched off in OnBeginRequest determine which later handlers run.
 */
#include "webplugin/plugin/iis/module/iis7_module.h"

#include <cstring>
#include <new>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/system/install_dirs.h"

extern "C" {
// C linkage and default visibility keep these names unmangled and exported, so they can be looked
// up in the built module even when other symbols are hidden.
__attribute__((visibility("default"))) const char* ksgtw_product = "KSWebGTW";
__attribute__((visibility("default"))) const char* ksgtw_version_full = "7.0.0.1 (130130a)";
__attribute__((visibility("default"))) const char* ksgtw_version_product = "7.0";
__attribute__((visibility("default"))) const char* ksgtw_version_release = "7.0.0";
}

namespace {

constexpr uint32_t kStarting = 0x35E1E04Au;
constexpr uint32_t kStopping = 0x35E1E04Cu;
constexpr uint32_t kInitFailed = 0x35F0201Eu;

std::string fold(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Logs the setup failure under kInitFailed with the message text for code. The text belongs to the
// caller and is freed here; when there is none, an empty string is logged beside the code.
void log_failure(GTWIIS7Logger* log, uint32_t code) {
    error_status_t st = 0;
    char* text = ks_msg_get_msg(code, &st);
    GTW_IIS7_LOG(log, GTW_LOG_ERROR, kInitFailed, text != nullptr ? text : "", code);
    free(text);
}

}  // namespace

// ---- Transaction -----------------------------------------------------------------------------

GTWIIS7Transaction::GTWIIS7Transaction(GTWCore* core, GTWIIS7Logger* log,
                                       GTWIIS7SiteMap* siteMap, GTWAllocator* allocator)
    : GTWTransaction(allocator), m_iisRequest(core, log, siteMap, allocator),
      m_iisResponse(log, allocator), m_log(log) {
    // The base class is constructed before the two members exist, so it gets their addresses here
    // instead of through its constructor.
    m_request = &m_iisRequest;
    m_response = &m_iisResponse;
}

GTWIIS7Transaction::~GTWIIS7Transaction() {
    // The members are destroyed before the base destructor runs; clearing the pointers keeps the
    // base from reaching objects that are already gone.
    m_request = nullptr;
    m_response = nullptr;
}

uint32_t GTWIIS7Transaction::logMessage(gtw_log_levels_e level, const char* text) {
    // Level 1 becomes a warning, level 2 information, and anything else an error. The text goes
    // through "%s", so percent signs in it are not taken as format directives.
    const int severity = level == 1 ? GTW_LOG_WARNING : level == 2 ? GTW_LOG_INFO : GTW_LOG_ERROR;
    if (m_log != nullptr)
        m_log->flog(severity, __FILE__, __LINE__, "KSWebGTW", "%s", text);
    return 0;
}

// With WSA requested the call succeeds without reaching the base class; otherwise, or when the WSA
// lookup fails, the base class handles it.
uint32_t GTWIIS7Transaction::setRetry(bool retry) {
    bool wsa = false;
    if (m_iisRequest.getWSARequested(wsa) == 0 && wsa)
        return 0;
    return GTWTransaction::setRetry(retry);
}

// ---- User ------------------------------------------------------------------------------------

bool GTWIIS7HttpUser::set(const GTWString& user, const GTWString& type) {
    return gtw_iis7_to_wide(user.getData(), user.getLen(), &m_user) &&
           gtw_iis7_to_wide(type.getData(), type.getLen(), &m_type);
}

// ---- Per-request module ----------------------------------------------------------------------

namespace {
// Holds at most one free block and releases it when its thread ends.
struct ModuleSpare {
    void* block = nullptr;
    ~ModuleSpare() { ::operator delete(block); }
};
thread_local ModuleSpare t_moduleSpare;
}  // namespace

void* GTWIIS7HttpModule::operator new(size_t size, const std::nothrow_t&) noexcept {
    ModuleSpare& spare = t_moduleSpare;
    // The spare is always one module in size, so it is reused only for exactly that size. It is
    // taken out of the slot before being returned, so it can't be handed out twice.
    if (size == sizeof(GTWIIS7HttpModule) && spare.block != nullptr) {
        void* block = spare.block;
        spare.block = nullptr;
        return block;
    }
    return ::operator new(size, std::nothrow);
}

// The block goes to the thread that disposes of the module, which need not be the one that
// allocated it. If that thread already has a spare, the block is released. Both paths fit because
// the memory originally came from the global operator new.
void GTWIIS7HttpModule::operator delete(void* block) noexcept {
    ModuleSpare& spare = t_moduleSpare;
    if (block != nullptr && spare.block == nullptr) {
        spare.block = block;
        return;
    }
    ::operator delete(block);
}

GTWIIS7HttpModule::GTWIIS7HttpModule(GTWCore* core, GTWIIS7Logger* log, GTWIIS7SiteMap* siteMap,
                                     const std::unordered_set<std::string>* unprotected)
    : m_core(core), m_log(log), m_transaction(core, log, siteMap, &m_allocator),
      m_unprotected(unprotected) {}

// Points the allocator, request and response at the context of the current notification. Each
// handler does this before using them, and the allocator comes first so that it is ready for the
// other two.
void GTWIIS7HttpModule::setContext(IHttpContext* context) {
    m_context = context;
    m_allocator.setContext(context);
    m_transaction.iisRequest().setContext(context);
    m_transaction.iisResponse().setContext(context);
}

// A failed lookup counts as not requested.
bool GTWIIS7HttpModule::wsaRequested() {
    bool wsa = false;
    return m_transaction.iisRequest().getWSARequested(wsa) == 0 && wsa;
}

// Needs setContext to have run, as the assertion shows. Finishing the request keeps IIS from
// serving the resource when no decision could be reached.
REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::respondUnavailable() {
    GTW_ASSERT(m_context);
    GTWStringRef reason;
    GTWHTTP::getReason(503, &reason);
    GTWString text(reason);
    m_context->GetResponse()->SetStatus(503, text.getData(), 0, S_OK, nullptr, 0);
    return RQ_NOTIFICATION_FINISH_REQUEST;
}

REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::OnBeginRequest(IHttpContext* context,
                                                              IHttpEventProvider*) {
    setContext(context);
    GTWIIS7Request& request = m_transaction.iisRequest();
    GTWStringRef id;
    if (uint32_t st = request.getServer()->getVHostID(&id)) {
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, st);
        return respondUnavailable();
    }
    // The set can be read without a lock: it is filled before m_configured is set, and
    // configurePart doesn't run again after that.
    if (m_unprotected->count(fold(std::string(id.getData(), static_cast<size_t>(id.getLen())))) !=
        0) {
        // With the remaining notifications off, an unprotected host's request passes through IIS
        // without the core being asked.
        context->DisableNotifications(RQ_AUTHENTICATE_REQUEST | RQ_SEND_RESPONSE,
                                      RQ_AUTHENTICATE_REQUEST);
        return RQ_NOTIFICATION_CONTINUE;
    }
    // A response held in the kernel cache is served without running modules, so later requests for
    // it would bypass the core.
    context->GetResponse()->DisableKernelCache(9);
    if (uint32_t st = m_core->handleReq(&m_transaction)) {
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, st);
        return respondUnavailable();
    }
    const bool wsa = wsaRequested();
    REQUEST_NOTIFICATION_STATUS status = RQ_NOTIFICATION_FINISH_REQUEST;
    // The core's result is not final here: the request goes on to IIS's authentication, and
    // OnPostAuthenticateRequest asks the core again.
    if (wsa) {
        status = RQ_NOTIFICATION_CONTINUE;
    } else {
        switch (m_transaction.result()) {
        case gtw_continue:
        case gtw_continue_uninteresting:
            status = RQ_NOTIFICATION_CONTINUE;
            break;
        // The request waits for more body data; its completion arrives in OnAsyncCompletion.
        case gtw_require_more_body_data:
            status = RQ_NOTIFICATION_PENDING;
            break;
        default:
            status = RQ_NOTIFICATION_FINISH_REQUEST;
        }
    }
    // Keeps only the handlers that still have work. Without WSA, a user or capture, all three
    // later notifications go off. With a user but no WSA, OnAuthenticateRequest stays on to hand
    // the user to IIS. With WSA, only the post-authenticate step stays, plus OnSendResponse if
    // capture was requested.
    DWORD off = 0, postOff = 0;
    if (request.webLogUser().getLen() == 0 || wsa)
        off |= RQ_AUTHENTICATE_REQUEST;
    if (!m_transaction.iisResponse().captureRequested())
        off |= RQ_SEND_RESPONSE;
    if (!wsa)
        postOff |= RQ_AUTHENTICATE_REQUEST;
    if (off != 0 || postOff != 0)
        context->DisableNotifications(off, postOff);
    return status;
}

REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::OnAuthenticateRequest(
    IHttpContext* context, IAuthenticationProvider* provider) {
    setContext(context);
    if (wsaRequested())
        return RQ_NOTIFICATION_CONTINUE;
    GTWIIS7Request& request = m_transaction.iisRequest();
    if (request.webLogUser().getLen() != 0) {
        // The user starts with one reference. On failure DereferenceUser drops it and so deletes
        // the object, whose destructor is private; on success the reference is left to IIS through
        // SetUser.
        auto* user = new (std::nothrow) GTWIIS7HttpUser;
        if (user == nullptr || !user->set(request.webLogUser(), request.webLogAuthType())) {
            if (user != nullptr)
                user->DereferenceUser();
            GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, GTW_S_NO_MEMORY);
            return respondUnavailable();
        }
        provider->SetUser(user);
    }
    return RQ_NOTIFICATION_CONTINUE;
}

REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::OnPostAuthenticateRequest(IHttpContext* context,
                                                                         IHttpEventProvider*) {
    setContext(context);
    if (!wsaRequested())
        return RQ_NOTIFICATION_CONTINUE;
    // Second call for the same transaction, now that IIS has authenticated the request. Only the
    // two continue results let it go on.
    if (uint32_t st = m_core->handleReq(&m_transaction)) {
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, st);
        return respondUnavailable();
    }
    const auto result = m_transaction.result();
    return result == gtw_continue || result == gtw_continue_uninteresting
               ? RQ_NOTIFICATION_CONTINUE
               : RQ_NOTIFICATION_FINISH_REQUEST;
}

REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::OnSendResponse(IHttpContext* context,
                                                              ISendResponseProvider*) {
    setContext(context);
    if (!m_transaction.iisResponse().captureRequested())
        return RQ_NOTIFICATION_CONTINUE;
    // The core handles the captured response, and the request ends here if that succeeds.
    if (uint32_t st = m_core->handleRsp(&m_transaction)) {
        GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, st);
        return respondUnavailable();
    }
    return RQ_NOTIFICATION_FINISH_REQUEST;
}

REQUEST_NOTIFICATION_STATUS GTWIIS7HttpModule::OnAsyncCompletion(IHttpContext* context,
                                                                 DWORD notification,
                                                                 BOOL postNotification,
                                                                 IHttpEventProvider* provider,
                                                                 IHttpCompletionInfo* info) {
    // Only reads started in OnBeginRequest are resumed here; other completions pass straight
    // through.
    if ((notification & RQ_BEGIN_REQUEST) == 0 || postNotification)
        return RQ_NOTIFICATION_CONTINUE;
    uint32_t st = gtw_iis7_status_from_hresult(info->GetCompletionStatus());
    GTWIIS7Request& request = m_transaction.iisRequest();
    if (st == 0) {
        // Hands the request the number of bytes that just arrived.
        st = request.continueBody(info->GetCompletionBytes());
    } else if (st == GTW_S_NOT_AVAILABLE) {
        // End of data: the body is what has arrived.
        st = request.continueBody(0);
        if (st == GTW_S_NOT_AVAILABLE && !request.bodyComplete())
            st = 0;
    }
    // The body step succeeded, so the whole begin step runs again, host lookup included, and the
    // core sees the transaction with the data gathered so far.
    if (st == 0)
        return OnBeginRequest(context, provider);
    if (st == GTW_S_NOT_AVAILABLE)
        return RQ_NOTIFICATION_PENDING;
    // OnBeginRequest isn't reached on this path, so the context has to be set before
    // respondUnavailable uses it.
    setContext(context);
    GTW_IIS7_LOG(m_log, GTW_LOG_ERROR, st);
    return respondUnavailable();
}

REQUEST_NOTIFICATION_STATUS GTWIIS7ErrorModule::OnBeginRequest(IHttpContext* context,
                                                               IHttpEventProvider*) {
    // A status of 200 means nothing is written to the response; the request is finished either
    // way.
    if (m_status != 200) {
        GTWStringRef reason;
        GTWHTTP::getReason(m_status, &reason);
        GTWString text(reason);
        context->GetResponse()->SetStatus(static_cast<USHORT>(m_status), text.getData(), 0, S_OK,
                                          nullptr, 0);
    }
    context->DisableNotifications(RQ_AUTHENTICATE_REQUEST | RQ_SEND_RESPONSE,
                                  RQ_AUTHENTICATE_REQUEST);
    return RQ_NOTIFICATION_FINISH_REQUEST;
}

// ---- Factory ---------------------------------------------------------------------------------

GTWIIS7ModuleFactory::GTWIIS7ModuleFactory() : m_core("KSWebGTW") {
    // The result is dropped on purpose of the retry in GetHttpModule: a failure here doesn't stop
    // the factory from being created, and requests get 503 until a later attempt succeeds.
    configure();
}

// Reads the configuration file, opens the log, then initializes the site map, which needs both.
// The caller must hold m_lock or, like the constructor's call through configure, go through the
// code that takes it. It may run several times, so it replaces earlier state instead of adding to
// it.
uint32_t GTWIIS7ModuleFactory::configurePart() {
    std::string file;
    if (!gtw_plugin_config_path(&file))
        return GTW_S_NO_MEMORY;
    m_config.shutdown();
    if (uint32_t st = m_config.initialize(file.c_str()))
        return st;
    // These defaults stay in force when an entry is missing or empty.
    std::string logFile = "msg__kswebgtw-iis.log", id = "proxy.sm";
    std::vector<std::string> open;
    uint32_t status = 0;
    gtwStanzaFile* f = gtwStzFileOpen(file.c_str(), GTW_STZ_READ_ONLY, &status);
    if (f == nullptr)
        return status != 0 ? status : GTW_S_FILE_OPEN;
    if (gtwStzMoveEntry(f, "iis", "log-file") && f->stzValue != nullptr && *f->stzValue)
        logFile = f->stzValue;
    if (gtwStzMoveEntry(f, "proxy-if", "id") && f->stzValue != nullptr && *f->stzValue)
        id = f->stzValue;
    if (gtwStzMoveStanza(f, "ksweb-plugins") && gtwStzMoveFirstEntry(f)) {
        // Walks all entries of the stanza, since the key may occur more than once; hosts from each
        // occurrence are added together.
        while (f->stzKey != nullptr) {
            if (strcmp(f->stzKey, "unprotected-virtual-host") == 0 && f->stzValue != nullptr) {
                for (const std::string& name : gtw_iis7_split_hosts(f->stzValue))
                    open.push_back(name);
            }
            if (!gtwStzMoveNextEntry(f))
                break;
        }
    }
    // Everything needed has been copied into strings by now, so no pointer into the stanza file
    // outlives it.
    gtwStzFileClose(f);
    const char* logDir = gtw_get_path(GTW_LOG_DIR);
    m_logPath = std::string(logDir != nullptr ? logDir : "") + logFile;
    m_interfaceID = id;
    m_log.open(m_logPath.c_str());
    GTW_IIS7_LOG(&m_log, GTW_LOG_INFO, kStarting);
    m_unprotected.clear();
    for (const auto& h : open)
        m_unprotected.insert(fold(h));
    // A site map that is already initialized is kept as it is.
    if (!m_siteMap.isInitialized()) {
        if (uint32_t st = m_siteMap.initialize(&m_config, &m_log)) {
            log_failure(&m_log, st);
            return st;
        }
    }
    return 0;
}

uint32_t GTWIIS7ModuleFactory::configure() {
    // The flag is tested without the lock so that requests after setup don't contend for it, then
    // again under the lock, because another thread may have finished the work while this one
    // waited.
    if (!m_configured.load()) {
        std::lock_guard lock(m_lock);
        if (!m_configured.load()) {
            // A part that failed (the site map included) runs again at the next request.
            if (uint32_t st = configurePart())
                return st;
            m_configured.store(true);
        }
    }
    // The core has its own flag, so if only its initialization fails, the next request retries
    // that without reading the configuration again.
    if (!m_coreInitialized.load()) {
        std::lock_guard lock(m_lock);
        if (!m_coreInitialized.load()) {
            uint32_t st = m_core.initialize(m_interfaceID.c_str(), &m_log);
            // GTW_S_NOT_SUPPORTED is accepted as success, and the core is then marked initialized.
            if (st != 0 && st != GTW_S_NOT_SUPPORTED) {
                log_failure(&m_log, st);
                return st;
            }
            m_coreInitialized.store(true);
        }
    }
    return 0;
}

HRESULT GTWIIS7ModuleFactory::GetHttpModule(CHttpModule** module, IModuleAllocator*) {
    // A setup failure still yields a module, one that answers 503, so the request is refused
    // rather than passed on unchecked. An error HRESULT is returned only when memory runs out.
    if (configure() != 0) {
        *module = new (std::nothrow) GTWIIS7ErrorModule(503);
        return *module != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    *module = new (std::nothrow) GTWIIS7HttpModule(&m_core, &m_log, &m_siteMap, &m_unprotected);
    return *module != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
}

void GTWIIS7ModuleFactory::Terminate() {
    GTW_IIS7_LOG(&m_log, GTW_LOG_INFO, kStopping);
    if (m_coreInitialized.load()) {
        std::lock_guard lock(m_lock);
        if (m_coreInitialized.load()) {
            m_core.shutdown();
            m_coreInitialized.store(false);
        }
    }
    // The lock guard's scope has ended by this point; it must, because m_lock is destroyed with
    // the factory. Nothing may touch the object afterwards.
    delete this;
}

extern "C" __attribute__((visibility("default"))) HRESULT RegisterModule(
    DWORD, IHttpModuleRegistrationInfo* info, IHttpServer* server) {
    if (info == nullptr || server == nullptr)
        return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    auto* factory = new (std::nothrow) GTWIIS7ModuleFactory;
    if (factory == nullptr)
        return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    // The second mask is for post-notifications: it brings in OnPostAuthenticateRequest, while the
    // first covers the begin, authenticate and send-response handlers.
    HRESULT hr = info->SetRequestNotifications(
        factory, RQ_BEGIN_REQUEST | RQ_AUTHENTICATE_REQUEST | RQ_SEND_RESPONSE,
        RQ_AUTHENTICATE_REQUEST);
    // Without a successful registration IIS doesn't own the factory, so it is shut down here;
    // Terminate also deletes it.
    if (FAILED(hr))
        factory->Terminate();
    return hr;
}
