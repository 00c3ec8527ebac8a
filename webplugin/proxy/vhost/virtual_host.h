// GTWVirtualHost: one virtual host of the authorization server with everything it owns: its
// configuration, its module manager (protected hosts only), its HTTP-method permission map,
// its error-page map, its permission-information handlers, its request and authorization
// trace components and its two audit sinks. The host list creates, configures and
// initialises hosts and finalises the protected ones; worker threads then only read a host
// and call into its manager, maps and tables, which guard themselves. handleRequest runs one
// web transaction from session look-up to audit record; the access decision, audit and error
// pages are its helpers.
#pragma once

#include <cstdint>

#include "platform/vraudutl/audit.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/proxy/i18n/error_page_map.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

struct kssMethodPermMap;
class GTWConfigMgr;
class GTWModuleMgr;
class GTWProxyDecision;
class GTWProxyResponseSessionData;
class GTWProxyTransaction;
class GTWSession;
class GTWSessionRef;
class GTWTrace;

class GTWVirtualHost {
  public:
    // Decisions on the same request are retried at most this often before the request is
    // denied: a module whose upgrade changes nothing must not hold a worker for ever.
    static constexpr int kMaxDecisionRounds = 8;

    GTWVirtualHost();
    GTWVirtualHost(const GTWVirtualHost&) = delete;
    GTWVirtualHost& operator=(const GTWVirtualHost&) = delete;
    virtual ~GTWVirtualHost();

    int loadConfiguration(const GTWStringRef& name, GTWConfigMgr& configMgr, bool unprotected,
                          int index);
    int initialize(GTWConfigMgr& configMgr);
    int finalize();
    int shutdown();

    // Runs one transaction; always 0 (failures become an error page or a severe-error answer).
    int handleRequest(GTWProxyTransaction* transaction);
    // Runs the response modules on a captured back-end response (virtual_host_response.cpp).
    int handleResponse(GTWProxyTransaction* transaction);

    bool match(const GTWStringRef& id, bool https) const;

    GTWStringRef getName() const { return GTWStringRef(m_config.name()); }
    GTWStringRef getBranch() const { return GTWStringRef(m_config.branch()); }
    const GTWString& id() const { return m_config.id(); }
    bool http() const { return m_config.http(); }
    bool https() const { return m_config.https(); }
    bool unprotected() const { return m_config.unprotected(); }
    bool caseSensitive() const { return m_config.caseSensitive(); }
    bool windowsFileSystem() const { return m_config.windowsFileSystem(); }
    int32_t index() const { return m_config.index(); }
    bool popEnabled() const { return m_config.popEnabled(); }
    const GTWVirtualHostConfig& config() const { return m_config; }
    GTWModuleMgr* getModuleManager() const { return m_moduleMgr; }
    // The index of this host's component in the statistics manager's list (-1: none).
    int32_t statsIndex() const { return m_statsIndex; }
    kssMethodPermMap* getMethodPermMap() const { return m_methodPerms; }
    GTWProxyErrorPageMap& errorPages() { return m_errorPages; }
    int32_t sessionDataKey() const { return m_sessionDataKey; }
    int getConfigFlags(unsigned int* flags) const;
    int addPermInfoHandler(const char* attribute, GTWPermInfoHandler* handler);

    // Access decision. What the decision takes from the request alone (object, branch, action)
    // may be worked out before the session is looked up (prepareDecision): the session is held
    // from its look-up to the end of the request, so the requests of one session do less one
    // at a time. setupDecision then only adds the credential, unless the request's URI or
    // method is no longer the one prepared for (a restored request, a changed method), in which
    // case it works everything out again.
    struct DecisionTarget {
        GTWStringRef uri;
        GTWStringRef method;
        int status = 0;              // the first failure of the preparation
        bool uriRead = false;        // the URI was read: the preparation stands for that URI
        bool credentialDue = false;  // object and branch were set: the credential goes in too
    };
    void prepareDecision(GTWProxyTransaction* transaction, GTWProxyDecision* decision,
                         DecisionTarget* target);
    int setupDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                      GTWProxyDecision* decision, const DecisionTarget* target = nullptr);
    int makeAznDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision);
    int authorize(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                  GTWProxyDecision* decision);
    void traceDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       GTWProxyDecision* decision);

    static int permInfoStepupHandler(void* context, GTWProxyTransaction* transaction,
                                     GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                     unsigned int values);
    static int permInfoReauthHandler(void* context, GTWProxyTransaction* transaction,
                                     GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                     unsigned int values);
    static int permInfoMultiFactorAuthHandler(void* context, GTWProxyTransaction* transaction,
                                              GTWSessionRef* sessionRef,
                                              GTWProxyDecision* decision, unsigned int values);
    static int permInfoQoPHandler(void* context, GTWProxyTransaction* transaction,
                                  GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                  unsigned int values);
    static int permInfoWarningModeHandler(void* context, GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                          unsigned int values);

    // Audit and error pages.
    int buildErrorPage(GTWProxyTransaction* transaction, uint32_t status,
                       const GTWStringRef* userName);
    // The page of a failure from the error-page map, filled from the session (shown code as
    // for the map), sent with the failure's HTTP status.
    int sendFailurePage(GTWProxyTransaction* transaction, uint32_t status,
                        GTWSessionRef* sessionRef, unsigned int shownCode);
    void audit(GTWProxyTransaction* transaction, uint32_t status, GTWProxyDecision* decision);

  private:
    // A page file of the error-page map answers with status 200 (406 when no copy of it fits
    // the request): once it is made, the response takes the HTTP status of the failure it
    // reports. A redirect keeps its 302.
    int setFailureStatus(GTWProxyTransaction* transaction, uint32_t status);
    bool isProxySession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int identifySession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWSessionRef* primaryRef);
    // One authorize round (the steps between two retries).
    int authorizeRound(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       GTWProxyDecision* decision);
    void releaseAll();
    // Keeps the capturing transaction's question and response commands in the session.
    int recordCapture(GTWProxyTransaction* transaction, GTWSession* session);
    int fileSavedResponses(GTWSession* session, GTWProxyResponseSessionData* head);

    GTWVirtualHostConfig m_config;
    GTWModuleMgr* m_moduleMgr = nullptr;
    kssMethodPermMap* m_methodPerms = nullptr;
    GTWProxyErrorPageMap m_errorPages;
    GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler> m_permInfoHandlers;
    GTWTrace* m_requestTrace = nullptr;
    GTWTrace* m_aznTrace = nullptr;
    int32_t m_sessionDataKey = -1;
    VRAuditSink m_successSink = nullptr;
    VRAuditSink m_failureSink = nullptr;
    int32_t m_statsIndex = -1;
    bool m_initialized = false;
};
