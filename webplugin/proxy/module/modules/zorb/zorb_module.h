// The single-sign-on token cookie module libraries (ksgtw-zorb2-module and ksgtw-zorb-module,
// built from these sources with GTW_ZORB_VERSION 2 or 1): a request that carries a valid,
// unexpired token cookie is signed on as the token's user; sessions are found again by the
// cookie's value; a permitted request of a user reaches the back end with a fresh token in the
// same cookie. Tokens are made and opened by the token layer (platform/zorbtoken) with the key
// set of a password-protected key file.
//
// The two libraries differ only in the default cookie name ("ZorbToken2" or "ZorbToken"), the
// token calls (zorb_token_encode2/decode2 or zorb_token_encode/decode) and the type name of
// the token object ("zorb2" or "zorb").
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session_data.h"

class GTWConfigMgr;

// One token with its user: made from a token a browser sent (decoded on demand), or from a
// session's credential (encoded on demand and renewed once its lifetime has passed). Tokens
// are secrets: messages name the cookie and the token's length, never its text.
class GTWZORBCookie : public GTWSessionData, public GTWClassMemMgr<GTWZORBCookie> {
  public:
    using GTWClassMemMgr<GTWZORBCookie>::operator new;
    using GTWClassMemMgr<GTWZORBCookie>::operator delete;

    // The names are referred to and must outlive the object; version is 1 or 2 (the token
    // calls), typeName the object's session-data type name.
    struct Names {
        const char* typeName;
        const GTWString* vhost;
        const GTWString* module;
        const GTWString* cookie;
        int version;
    };

    // From a token received from a browser.
    GTWZORBCookie(const zorb_keys_t* keys, const GTWStringRefT<char>& token, const Names& names);
    // From a credential: its registry identity when it has a mechanism identity, otherwise
    // (or without a credential) "unauthenticated".
    GTWZORBCookie(const zorb_keys_t* keys, int32_t lifetime, azn_creds_h_t credential,
                  const Names& names);
    ~GTWZORBCookie() override;
    GTWZORBCookie(const GTWZORBCookie&) = delete;
    GTWZORBCookie& operator=(const GTWZORBCookie&) = delete;

    void deleteMe() override { delete this; }

    // The user, decoding the token when not known yet; null when it does not decode.
    const char* getUserName();
    // The expiry in seconds since 1970, decoding when not known yet; 0 when it does not decode.
    int64_t getExpiry();
    // Opens the token: 0, or the mapped layer status after message 0x35F0219C (the token is
    // then forgotten, so that it is neither decoded nor logged again); 0x35F02002 when empty.
    int decode();
    // The token, made anew (valid for twice the lifetime) when none is held or its expiry is
    // before now; the mapped layer status after message 0x35F0219A on failure.
    int getToken(int64_t now, const GTWString** token);

    // The key set and names of the interface that uses the object now (a session's object
    // outlives the interface that made it across a reload).
    void rebind(const zorb_keys_t* keys, const Names& names) {
        m_keys = keys;
        m_names = names;
    }
    const GTWString& userName() const { return m_user; }
    // Decoding failures go unlogged (one already logged for the same request).
    void setQuiet(bool quiet) { m_quiet = quiet; }

    // The process's block allocator for session-held objects; kept until the process ends,
    // since sessions may outlive every interface of the library.
    static int initializeAllocator();

  private:
    void wipeToken();

    const zorb_keys_t* m_keys;
    int32_t m_lifetime = 0;
    int64_t m_expiry = 0;
    GTWString m_user;
    GTWString m_token;
    Names m_names;
    bool m_quiet = false;
};

class GTWZORBCookieModule : public GTWModule {
  public:
    int initialize() override;
    bool isReloadable() override { return true; }
    const GTWString& cookieName() const { return m_cookieName; }

  private:
    GTWString m_cookieName;
};

// The key-file settings both interfaces read and the key set they give.
struct GTWZORBKeySettings {
    GTWString keyFile;
    GTWString stashFile;
    GTWString password;
};

// Reads the key set: the stash file's password (when "zorb-stash-file" is set) replaces
// "zorb-password". 0, or the mapped layer status after message 0x35F02198.
int gtw_zorb_read_keys(const GTWZORBKeySettings& settings, const GTWString& vhost,
                       const GTWString& module, zorb_keys_t** keys);

class GTWZORBCookieAuthModule : public GTWAuthModule {
  public:
    GTWZORBCookieAuthModule() = default;
    GTWZORBCookieAuthModule(const GTWZORBCookieAuthModule&) = delete;
    GTWZORBCookieAuthModule& operator=(const GTWZORBCookieAuthModule&) = delete;
    ~GTWZORBCookieAuthModule() override;

    int initialize() override;
    int shutdown() override;
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int unused) override;
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return static_cast<int>(GTW_S_NOT_SUPPORTED);
    }

  private:
    bool m_initialized = false;
    zorb_keys_t* m_keys = nullptr;
    GTWString m_cookieName;
};

class GTWZORBCookieSessionModule : public GTWSessionModule {
  public:
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

  private:
    GTWString m_cookieName;
};

class GTWZORBCookiePostAuthznModule : public GTWPostAuthznModule {
  public:
    GTWZORBCookiePostAuthznModule() = default;
    GTWZORBCookiePostAuthznModule(const GTWZORBCookiePostAuthznModule&) = delete;
    GTWZORBCookiePostAuthznModule& operator=(const GTWZORBCookiePostAuthznModule&) = delete;
    ~GTWZORBCookiePostAuthznModule() override;

    int initialize() override;
    int shutdown() override;
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override;

  private:
    int addCookie(GTWProxyTransaction* transaction, const GTWString& token);

    bool m_initialized = false;
    int32_t m_lifetime = 0;
    bool m_generateUnauth = false;
    int m_dataKey = -1;
    zorb_keys_t* m_keys = nullptr;
    GTWString m_cookieName;
};
