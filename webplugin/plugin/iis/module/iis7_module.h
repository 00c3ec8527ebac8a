// The IIS native module of the in-server plug-in. RegisterModule makes one factory per worker
// process; the factory owns the GTWCore, the module's log, the unprotected virtual hosts and
// the site map, and hands IIS a fresh GTWIIS7HttpModule per request. The module wraps the
// request in a GTWIIS7Transaction (IIS request, response and per-request allocator), asks the
// core, turns the result into a notification status and switches off what the request no
// longer needs; when the plug-in cannot decide it answers 503.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/plugin/core/gtw_core.h"
#include "webplugin/plugin/iis/module/iis7_request.h"
#include "webplugin/plugin/iis/module/iis7_response.h"

class GTWIIS7Transaction : public GTWTransaction {
  public:
    GTWIIS7Transaction(GTWCore* core, GTWIIS7Logger* log, GTWIIS7SiteMap* siteMap,
                       GTWAllocator* allocator);
    ~GTWIIS7Transaction() override;
    uint32_t logMessage(gtw_log_levels_e level, const char* text) override;
    using GTWTransaction::logMessage;
    uint32_t setRetry(bool retry) override;
    GTWIIS7Request& iisRequest() { return m_iisRequest; }
    GTWIIS7Response& iisResponse() { return m_iisResponse; }

  private:
    GTWIIS7Request m_iisRequest;
    GTWIIS7Response m_iisResponse;
    GTWIIS7Logger* m_log;
};

class GTWIIS7HttpUser : public IHttpUser {
  public:
    GTWIIS7HttpUser() = default;
    bool set(const GTWString& user, const GTWString& type);
    PCWSTR GetRemoteUserName() override { return m_user.getData(); }
    PCWSTR GetUserName() override { return m_user.getData(); }
    PCWSTR GetAuthenticationType() override { return m_type.getData(); }
    PCWSTR GetPassword() override { return nullptr; }
    HANDLE GetImpersonationToken() override { return -1; }
    HANDLE GetPrimaryToken() override { return -1; }
    void ReferenceUser() override { m_references.fetch_add(1); }
    void DereferenceUser() override {
        if (m_references.fetch_sub(1) == 1)
            delete this;
    }
    BOOL SupportsIsInRole() override { return 0; }
    // No roles are known: the answer is always "not in the role".
    HRESULT IsInRole(PCWSTR, BOOL* isInRole) override {
        if (isInRole != nullptr)
            *isInRole = 0;
        return S_OK;
    }
    void* GetUserVariable(PCSTR) override { return nullptr; }

  private:
    ~GTWIIS7HttpUser() override = default;
    GTWSysWString m_user;
    GTWSysWString m_type;
    std::atomic<int32_t> m_references{1};
};

class GTWIIS7ModuleFactory;

class GTWIIS7HttpModule final : public CHttpModule {
  public:
    GTWIIS7HttpModule(GTWCore* core, GTWIIS7Logger* log, GTWIIS7SiteMap* siteMap,
                      const std::unordered_set<std::string>* unprotected);
    // One module is made and disposed of per request: each thread keeps the memory of the
    // last one it disposed of for its next.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, const std::nothrow_t&) noexcept {
        operator delete(block);
    }
    REQUEST_NOTIFICATION_STATUS OnBeginRequest(IHttpContext* context,
                                               IHttpEventProvider* provider) override;
    REQUEST_NOTIFICATION_STATUS OnAuthenticateRequest(IHttpContext* context,
                                                      IAuthenticationProvider* provider) override;
    REQUEST_NOTIFICATION_STATUS OnPostAuthenticateRequest(IHttpContext* context,
                                                          IHttpEventProvider* provider) override;
    REQUEST_NOTIFICATION_STATUS OnSendResponse(IHttpContext* context,
                                               ISendResponseProvider* provider) override;
    REQUEST_NOTIFICATION_STATUS OnAsyncCompletion(IHttpContext* context, DWORD notification,
                                                  BOOL postNotification,
                                                  IHttpEventProvider* provider,
                                                  IHttpCompletionInfo* info) override;
    void Dispose() override { delete this; }

  private:
    ~GTWIIS7HttpModule() override = default;
    void setContext(IHttpContext* context);
    REQUEST_NOTIFICATION_STATUS respondUnavailable();
    bool wsaRequested();

    IHttpContext* m_context = nullptr;
    GTWCore* m_core;
    GTWIIS7Logger* m_log;
    GTWIIS7Allocator m_allocator;
    GTWIIS7Transaction m_transaction;
    const std::unordered_set<std::string>* m_unprotected;
};

class GTWIIS7ErrorModule : public CHttpModule {
  public:
    explicit GTWIIS7ErrorModule(int status) : m_status(status) {}
    REQUEST_NOTIFICATION_STATUS OnBeginRequest(IHttpContext* context,
                                               IHttpEventProvider* provider) override;
    void Dispose() override { delete this; }

  private:
    ~GTWIIS7ErrorModule() override = default;
    int m_status;
};

class GTWIIS7ModuleFactory : public IHttpModuleFactory {
  public:
    GTWIIS7ModuleFactory();
    HRESULT GetHttpModule(CHttpModule** module, IModuleAllocator* allocator) override;
    void Terminate() override;
    uint32_t configure();

  private:
    ~GTWIIS7ModuleFactory() override = default;
    uint32_t configurePart();

    GTWCore m_core;
    std::mutex m_lock;
    std::atomic<bool> m_coreInitialized{false};
    std::atomic<bool> m_configured{false};
    GTWConfigMgr m_config;
    std::string m_logPath;
    std::string m_interfaceID;
    std::unordered_set<std::string> m_unprotected;  // folded names
    GTWIIS7Logger m_log;
    GTWIIS7SiteMap m_siteMap;
};

extern "C" HRESULT RegisterModule(DWORD serverVersion, IHttpModuleRegistrationInfo* info,
                                  IHttpServer* server);
