// The Basic-authentication module library (ksgtw-ba-module): logins from the browser's
// Authorization header through the authentication service's "password" mechanism, sessions
// found again by that header's value (or, on a web server's sub-request, by the session
// identifier in "VRWebGTW-BA-Session-ID"), and the Authorization header the web application
// receives (the browser's one stripped, a global sign-on credential or a configured one added).
// The interfaces meet through GTWBAModule, which owns the session-data creators and keys, and
// through the session's data: GTWBAData (the header that logged the session in), the
// "ba.session" marker (the session is stored under its header) and GTWVYQData (the cached
// global sign-on credential).
#pragma once

#include <cstdint>
#include <cstring>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/locale_chooser.h"
#include "webplugin/proxy/i18n/i18n_msg.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"
#include "webplugin/proxy/module/session/singleton_session_data.h"

class GTWProxyRequest;

// The request header by which a sub-request names its main request's session.
inline constexpr char GTW_BA_SESSION_ID_HDR[] = "VRWebGTW-BA-Session-ID";

// The Authorization value a session was authenticated with. Replicated as a secret.
class GTWBAData : public GTWSessionData, public GTWClassMemMgr<GTWBAData> {
  public:
    using GTWClassMemMgr<GTWBAData>::operator new;
    using GTWClassMemMgr<GTWBAData>::operator delete;

    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        // Null when no block can be had.
        GTWSessionData* create() const override;
    };

    GTWBAData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}
    ~GTWBAData() override;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY1; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    const GTWString& header() const { return m_header; }
    bool setHeader(const GTWStringRef& value);
    // Same length and bytes (the scheme word's case included).
    bool matches(const GTWStringRef& value) const {
        return value.getLen() == m_header.getLen() &&
               (value.getLen() == 0 || std::memcmp(value.getData(), m_header.getData(),
                                                   static_cast<size_t>(value.getLen())) == 0);
    }

    // Sets up the process's block allocator once; it lives until the process ends.
    static int initializeAllocator();

  private:
    GTWString m_header;
};

// The global sign-on credential of a session for one authentication level, nothing found
// included. Replicated; the header value as a secret.
class GTWVYQData : public GTWSessionData, public GTWClassMemMgr<GTWVYQData> {
  public:
    using GTWClassMemMgr<GTWVYQData>::operator new;
    using GTWClassMemMgr<GTWVYQData>::operator delete;

    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        GTWSessionData* create() const override;
    };

    GTWVYQData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}
    ~GTWVYQData() override;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    bool isValid() const { return m_valid; }
    void setValid() { m_valid = true; }
    // Local to this server: not reported as a change.
    void invalidate() { m_valid = false; }
    bool hasData() const { return m_hasData; }
    const GTWString& header() const { return m_header; }
    bool setHeader(const GTWStringRef& value);
    void setNoData();
    unsigned int level() const { return m_level; }
    void setLevel(unsigned int level);

    static int initializeAllocator();

  private:
    void wipeHeader();

    bool m_valid = false;
    bool m_hasData = false;
    GTWString m_header;
    unsigned int m_level = 0;
};

class GTWBAModule : public GTWModule {
  public:
    GTWBAModule() = default;
    GTWBAModule(const GTWBAModule&) = delete;
    GTWBAModule& operator=(const GTWBAModule&) = delete;
    ~GTWBAModule() override;

    // Creates the three creators and registers their keys; 0x35F0200C without them.
    int initialize() override;
    int shutdown() override;
    bool isReloadable() override { return true; }

    GTWBAData::Creator* baDataCreator() const { return m_baCreator; }
    GTWVYQData::Creator* vyqDataCreator() const { return m_vyqCreator; }
    GTWSingletonSessionData<0>* sessionMarker() const {
        return m_markerCreator != nullptr ? m_markerCreator->marker() : nullptr;
    }
    int baDataKey() const { return m_baKey; }
    int markerKey() const { return m_markerKey; }
    int vyqDataKey() const { return m_vyqKey; }

  private:
    void deleteCreators();

    GTWBAData::Creator* m_baCreator = nullptr;
    GTWVYQData::Creator* m_vyqCreator = nullptr;
    GTWSingletonSessionData<0>::Creator* m_markerCreator = nullptr;
    int m_baKey = -1;
    int m_markerKey = -1;
    int m_vyqKey = -1;
};

class GTWBAAuthModule : public GTWKQAuthModule {
  public:
    GTWBAAuthModule();
    GTWBAAuthModule(const GTWBAAuthModule&) = delete;
    GTWBAAuthModule& operator=(const GTWBAAuthModule&) = delete;
    ~GTWBAAuthModule() override = default;

    int initialize() override;
    int shutdown() override { return 0; }
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int unused) override;
    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int reauth) override;
    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int reauth) override;

    const GTWString& challenge() const { return m_challenge; }

    // The challenge value of a realm: "basic realm=" and the realm as it is when it is an HTTP
    // token, else as a quoted-string with '"' and '\' escaped; false for a realm holding CR,
    // LF or NUL, which no header can carry.
    static bool buildChallenge(const GTWStringRef& realm, GTWString* out);

  private:
    int generateAuthReq(GTWProxyTransaction* transaction, int status);

    GTWBAModule* m_baModule = nullptr;
    GTWString m_challenge;
    GTWCharsetDecoder m_decoder;
    GTWProxyi18nMsg m_responder;
};

class GTWBASessionModule : public GTWSessionModule {
  public:
    GTWBASessionModule() = default;
    ~GTWBASessionModule() override = default;

    int initialize() override;
    int shutdown() override;
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

  private:
    bool m_initialized = false;
    GTWBAModule* m_baModule = nullptr;
};

class GTWBAPostAuthznModule : public GTWPostAuthznModule {
  public:
    enum StripMode : int32_t { kStripIgnore = 0, kStripAlways = 1, kStripUnauth = 2 };
    enum AddMode : int32_t { kAddNone = 0, kAddVYQ = 1, kAddSupply = 2 };

    GTWBAPostAuthznModule() = default;
    GTWBAPostAuthznModule(const GTWBAPostAuthznModule&) = delete;
    GTWBAPostAuthznModule& operator=(const GTWBAPostAuthznModule&) = delete;
    ~GTWBAPostAuthznModule() override;

    int initialize() override;
    int shutdown() override;
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override;
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override;

  private:
    int readConfig();
    bool storedUnderHeader(GTWProxyRequest& request, GTWSession* session);
    void stripAlways(GTWProxyTransaction* transaction, GTWSession* session);
    void stripUnauth(GTWProxyTransaction* transaction, GTWSession* session);
    int addSuppliedAuthHdr(GTWProxyTransaction* transaction, GTWSession* session);
    int addVYQAuthHdr(GTWProxyTransaction* transaction, GTWSession* session);
    // A Basic value of user and password, in the local code page when use-utf8 is off.
    int buildBasic(const GTWStringRef& user, const GTWStringRef& password, GTWString* out) const;

    bool m_initialized = false;
    int32_t m_stripMode = kStripIgnore;
    int32_t m_addMode = kAddNone;
    GTWString m_resourceName;
    GTWString m_supplyUser;
    GTWString m_supplyPassword;
    GTWString m_preparedHeader;
    bool m_useUTF8 = true;
    GTWBAModule* m_baModule = nullptr;
};
