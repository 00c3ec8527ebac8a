// Kind handles: for each kind a virtual host configures a module as, one handle obtains the
// module's interface of that kind through the library's kind factory, wires and initialises
// it, enters itself and the interface into the module's sets, and forwards the manager's
// per-transaction calls to the interface. A handle owns its interface and destroys it at
// shutdown. Authentication handles carry the module's level and chain the further handles of
// the same level behind the first; shutting the first down shuts the chain down, and the
// manager destroys the handles of the chain (GTWModuleMgr).
#pragma once

#include <cstdint>

#include "platform/ksz/zarray_list.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_handle.h"

class GTWModuleIFHandle : public ZObject_7_0_0 {
  public:
    GTWModuleIFHandle() = default;
    GTWModuleIFHandle(const GTWModuleIFHandle&) = default;
    GTWModuleIFHandle& operator=(const GTWModuleIFHandle&) = default;
    ~GTWModuleIFHandle() override = default;

    // The handle itself: handles are never duplicated.
    ZObject_7_0_0* clone() const override { return const_cast<GTWModuleIFHandle*>(this); }
    // The interface's configured module name (the module handle's when there is none).
    virtual GTWString name() const = 0;
    virtual int shutdown();
    virtual GTWModuleIF* moduleIF() const = 0;

    GTWModuleHandle* moduleHandle() const { return m_moduleHandle; }
    int finalize();
    int finalizeBase();
    int getDependencies() const;

    // What distinguishes the kinds when an interface is created.
    struct KindInfo;

  protected:
    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWModule* module() const;
    GTWModuleIFSet getInterfaces() const;
    void setInterfaces(const GTWModuleIFSet* interfaces);
    GTWModuleIFHandleSet getInterfaceHandles() const;
    void setInterfaceHandles(const GTWModuleIFHandleSet* handles);
    // A forwarded call on a handle without interface: QLBIC0399E, the operation's trace text
    // and 0x35F02181.
    int uninitialized(const char* traceText) const;
    GTWString fallbackName() const;
    // Interface-creation steps shared by the kinds.
    template <class IF, class Fn, class Loader, class BaseInit>
    int initializeKind(IF*& iface, const KindInfo& kind, Loader loader, BaseInit baseInit);

    GTWTrace* m_trace = nullptr;
    GTWModuleHandle* m_moduleHandle = nullptr;
};

class GTWAuthModuleHandle : public GTWModuleIFHandle {
  public:
    GTWAuthModuleHandle() = default;
    GTWAuthModuleHandle(const GTWAuthModuleHandle&) = default;
    GTWAuthModuleHandle& operator=(const GTWAuthModuleHandle&) = default;
    ~GTWAuthModuleHandle() override;

    // handleID: the handle's 1-based position in the virtual host's authentication list.
    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace, int handleID);
    GTWString name() const override;
    // Shuts the chain behind this handle down first.
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, int secondary);
    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int status);
    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int arg);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);

    int setNext(GTWAuthModuleHandle* next);
    GTWAuthModuleHandle* getNext() const { return m_nextHandle; }
    int getLevel() const { return m_level; }
    void setLevel(int level);
    int getAuthModuleHandleID() const { return m_handleID; }

  private:
    int m_handleID = 0;
    GTWAuthModule* m_interface = nullptr;
    GTWAuthModuleHandle* m_nextHandle = nullptr;
    int m_level = 0;
};

class GTWSessionModuleHandle : public GTWModuleIFHandle {
  public:
    GTWSessionModuleHandle() = default;
    GTWSessionModuleHandle(const GTWSessionModuleHandle&) = default;
    GTWSessionModuleHandle& operator=(const GTWSessionModuleHandle&) = default;
    ~GTWSessionModuleHandle() override;

    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWString name() const override;
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);
    int checkSessionTimeouts(int64_t now);

  private:
    GTWSessionModule* m_interface = nullptr;
};

class GTWPreAuthznModuleHandle : public GTWModuleIFHandle {
  public:
    GTWPreAuthznModuleHandle() = default;
    GTWPreAuthznModuleHandle(const GTWPreAuthznModuleHandle&) = default;
    GTWPreAuthznModuleHandle& operator=(const GTWPreAuthznModuleHandle&) = default;
    ~GTWPreAuthznModuleHandle() override;

    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWString name() const override;
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);

  private:
    GTWPreAuthznModule* m_interface = nullptr;
};

class GTWPostAuthznModuleHandle : public GTWModuleIFHandle {
  public:
    GTWPostAuthznModuleHandle() = default;
    GTWPostAuthznModuleHandle(const GTWPostAuthznModuleHandle&) = default;
    GTWPostAuthznModuleHandle& operator=(const GTWPostAuthznModuleHandle&) = default;
    ~GTWPostAuthznModuleHandle() override;

    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWString name() const override;
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);
    int logout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);

  private:
    GTWPostAuthznModule* m_interface = nullptr;
};

class GTWResponseModuleHandle : public GTWModuleIFHandle {
  public:
    GTWResponseModuleHandle() = default;
    GTWResponseModuleHandle(const GTWResponseModuleHandle&) = default;
    GTWResponseModuleHandle& operator=(const GTWResponseModuleHandle&) = default;
    ~GTWResponseModuleHandle() override;

    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWString name() const override;
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);

  private:
    GTWResponseModule* m_interface = nullptr;
};

class GTWTransactionModuleHandle : public GTWModuleIFHandle {
  public:
    GTWTransactionModuleHandle() = default;
    GTWTransactionModuleHandle(const GTWTransactionModuleHandle&) = default;
    GTWTransactionModuleHandle& operator=(const GTWTransactionModuleHandle&) = default;
    ~GTWTransactionModuleHandle() override;

    int initialize(GTWModuleHandle* moduleHandle, GTWTrace* trace);
    GTWString name() const override;
    int shutdown() override;
    GTWModuleIF* moduleIF() const override { return m_interface; }

    int handleTransaction(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);

  private:
    GTWTransactionModule* m_interface = nullptr;
};
