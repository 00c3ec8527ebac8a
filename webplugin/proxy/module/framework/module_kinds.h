// The kind bases of the module contract: authentication, pre-authorization,
// post-authorization, response and transaction interfaces (the session kind is in
// session_module.h). Each derives from GTWModuleIF and appends its own virtual operations after
// the eight of GTWModuleIF; module libraries override them by position, so the declaration
// order is the contract. The kind handles create these objects through the library's factory,
// wire them with initializeBase and delete them through their virtual destructors.
#pragma once

#include "webplugin/proxy/module/framework/module.h"

class GTWAuthModuleHandle;
class GTWPostAuthznModuleHandle;
class GTWPreAuthznModuleHandle;
class GTWResponseModuleHandle;
class GTWTransactionModuleHandle;

class GTWAuthModule : public GTWModuleIF {
  public:
    GTWAuthModule() = default;
    GTWAuthModule(const GTWAuthModule&) = default;
    GTWAuthModule& operator=(const GTWAuthModule&) = default;
    ~GTWAuthModule() override = default;

    int initialize() override = 0;
    // slot 8
    virtual int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int secondary) = 0;
    // slot 9: the module's login challenge.
    virtual int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                    int status) = 0;
    // slot 10
    virtual int generateHTTPAuthRequest(GTWProxyTransaction* transaction,
                                        GTWSessionRef* sessionRef, int arg);
    // slot 11
    virtual int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
        (void)transaction;
        (void)sessionRef;
        return status;
    }

    // Writes one authentication audit record to the interface's authentication sinks, then
    // passes (status, principal) to the audit-event registry.
    void audit(GTWAuthnType type, int status, GTWSession* session, const char* principal,
               azn_creds_h_t credential, const GTWStringRef& clientAddress);

    VRAuditSink authnSuccessAuditSink() const { return m_authnSuccessSink; }
    VRAuditSink authnFailureAuditSink() const { return m_authnFailureSink; }

  protected:
    // slot 6: attaches the authentication sinks.
    int finalizeBase() override;

    int getAuthnLevel() const { return m_authnLevel; }
    void setAuthnLevel(int level) { m_authnLevel = level; }

    int m_authnLevel = 0;
    GTWStringRef m_unused;
    VRAuditSink m_authnSuccessSink = nullptr;
    VRAuditSink m_authnFailureSink = nullptr;

  private:
    friend class GTWAuthModuleHandle;
    int shutdownBase();
};

class GTWPreAuthznModule : public GTWModuleIF {
  public:
    GTWPreAuthznModule() = default;
    GTWPreAuthznModule(const GTWPreAuthznModule&) = default;
    GTWPreAuthznModule& operator=(const GTWPreAuthznModule&) = default;
    ~GTWPreAuthznModule() override = default;

    int initialize() override = 0;
    // slot 8
    virtual int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                GTWProxyDecision* decision) = 0;
    // slot 9
    virtual int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
        (void)transaction;
        (void)sessionRef;
        return status;
    }

  private:
    friend class GTWPreAuthznModuleHandle;
    int initializeBase(GTWModule* module) { return GTWModuleIF::initializeBase(module); }
    int shutdownBase() { return GTWModuleIF::shutdownBase(); }
};

class GTWPostAuthznModule : public GTWModuleIF {
  public:
    GTWPostAuthznModule() = default;
    GTWPostAuthznModule(const GTWPostAuthznModule&) = default;
    GTWPostAuthznModule& operator=(const GTWPostAuthznModule&) = default;
    ~GTWPostAuthznModule() override = default;

    int initialize() override = 0;
    // slot 8
    virtual int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                 GTWProxyDecision* decision) = 0;
    // slot 9
    virtual int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
        (void)transaction;
        (void)sessionRef;
        return status;
    }
    // slot 10
    virtual int logout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
        (void)transaction;
        (void)sessionRef;
        return 0;
    }

  private:
    friend class GTWPostAuthznModuleHandle;
    int initializeBase(GTWModule* module) { return GTWModuleIF::initializeBase(module); }
    int shutdownBase() { return GTWModuleIF::shutdownBase(); }
};

class GTWResponseModule : public GTWModuleIF {
  public:
    GTWResponseModule() = default;
    GTWResponseModule(const GTWResponseModule&) = default;
    GTWResponseModule& operator=(const GTWResponseModule&) = default;
    ~GTWResponseModule() override = default;

    int initialize() override = 0;
    // slot 8
    virtual int handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) = 0;

  private:
    friend class GTWResponseModuleHandle;
    int initializeBase(GTWModule* module) { return GTWModuleIF::initializeBase(module); }
    int shutdownBase() { return GTWModuleIF::shutdownBase(); }
};

class GTWTransactionModule : public GTWModuleIF {
  public:
    GTWTransactionModule() = default;
    GTWTransactionModule(const GTWTransactionModule&) = default;
    GTWTransactionModule& operator=(const GTWTransactionModule&) = default;
    ~GTWTransactionModule() override = default;

    int initialize() override = 0;
    // slot 8
    virtual int handleTransaction(GTWProxyTransaction* transaction,
                                  GTWSessionRef* sessionRef) = 0;
    // slot 9
    virtual int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
        (void)transaction;
        (void)sessionRef;
        return status;
    }

  private:
    friend class GTWTransactionModuleHandle;
    int initializeBase(GTWModule* module) { return GTWModuleIF::initializeBase(module); }
    int shutdownBase() { return GTWModuleIF::shutdownBase(); }
};

// The factory exports of a module library. Each stores a new object (null on failure) and
// returns 0 or 0x35F0200C.
extern "C" {
typedef int (*gtw_module_create_fn)(GTWModule** module);
typedef int (*gtw_auth_module_create_fn)(GTWAuthModule** module);
typedef int (*gtw_session_module_create_fn)(GTWSessionModule** module);
typedef int (*gtw_pre_authzn_module_create_fn)(GTWPreAuthznModule** module);
typedef int (*gtw_post_authzn_module_create_fn)(GTWPostAuthznModule** module);
typedef int (*gtw_response_module_create_fn)(GTWResponseModule** module);
typedef int (*gtw_transaction_module_create_fn)(GTWTransactionModule** module);
}

// Statuses of a kind interface that declines to act as its kind.
inline constexpr int GTW_S_NO_AUTH_ENTRY_POINTS = 0x35F021B1;
inline constexpr int GTW_S_NO_SESSION_ENTRY_POINTS = 0x35F021B3;
inline constexpr int GTW_S_NO_PRE_AUTHZN_ENTRY_POINTS = 0x35F021B5;
inline constexpr int GTW_S_NO_POST_AUTHZN_ENTRY_POINTS = 0x35F021B7;
inline constexpr int GTW_S_NO_RESPONSE_ENTRY_POINTS = 0x35F021B9;
inline constexpr int GTW_S_NO_TRANSACTION_ENTRY_POINTS = 0x35F02424;
