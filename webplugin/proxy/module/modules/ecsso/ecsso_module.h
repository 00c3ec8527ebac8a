// The e-community single sign-on module library (ksgtw-ecsso-module): servers that trust one
// master authentication server share one login. A member sends a browser without a session to
// the vouch-for URI of the master (or of the member that the "KS-ECC" cookie names); the
// vouching server answers with a vouch-for token made by the "sso-create" mechanism; the member
// signs the user on with it through "sso-consume" and sets "KS-ECC" for the shared DNS domain.
//
// Tokens and cookies are sealed with the domain keys of the stanza "<module>-domain-keys".
// A vouch-for token goes only to a return URL whose host has such a key, and each configured
// domain has its own mechanism handles, so a token is always sealed with the key of the domain
// it travels to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/locale_chooser.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/i18n/macro_response.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"
#include "webruntime/cdsso/cdsso.h"

class GTWProxyRequest;
class GTWProxyTransaction;
class GTWSession;
class GTWSessionRef;

// Replicated names of the two session-data kinds.
inline constexpr char GTW_ECSSO_TRIED_VF[] = "com.kelvani.vr.webgtw.ecsso.triedVouchFor";
inline constexpr char GTW_ECSSO_VF_ERROR[] = "com.kelvani.vr.webgtw.ecsso.gotVouchForError";
inline constexpr char GTW_ECSSO_MAS_REQUESTED[] =
    "com.kelvani.vr.webgtw.ecsso-mas.requestedAuthentication";
inline constexpr char GTW_ECSSO_MAS_URL[] = "com.kelvani.vr.webgtw.ecsso-mas.requestedURL";

// The cookie naming the server that can vouch for the user, and the form-post marker.
inline constexpr char GTW_ECSSO_COOKIE[] = "KS-ECC";
inline constexpr char GTW_ECSSO_POST_ARG[] = "KS-ECSSO-POST";
inline constexpr char GTW_ECSSO_VFHOST_ARG[] = "KS-VFHOST";

// Failure statuses carried in a vouch-for token.
inline constexpr uint32_t GTW_ECSSO_VF_AUTHN_FAILED = 0x132120C8u;
inline constexpr uint32_t GTW_ECSSO_VF_ACCOUNT_LOCKED = 0x13212132u;

// A member's per-session flags: a vouch-for request was sent, a returned token was refused.
class GTWeCSSOSessionData : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        GTWSessionData* create() const override;
    };

    GTWeCSSOSessionData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    // An absent name leaves its flag as it was.
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override;

    bool triedVouchFor = false;
    bool gotVouchForError = false;

    // Blocks of exactly this class's size; made by the first module's initialize.
    static GTWCachingAllocator* m_allocator;
    static int m_initCount;
};

// The master's pending vouch-for request: the user was asked to log in to answer it.
class GTWeCSSOMASSessionData : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        GTWSessionData* create() const override;
    };

    GTWeCSSOMASSessionData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    // An absent URL keeps the five parts; a URL that is not absolute http(s) is 0x35F02035.
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override;

    // Records a pending request; false when a text could not be stored.
    bool record(const GTWStringRef& scheme, const GTWStringRef& host, const GTWStringRef& port,
                const GTWStringRef& path, const GTWStringRef& query);
    // Forgets the pending request (flag and URL).
    void clear();

    bool requestedAuthentication = false;
    GTWString scheme;
    GTWString host;
    GTWString port;
    GTWString path;
    GTWString query;

    static GTWCachingAllocator* m_allocator;
    static int m_initCount;
};

enum GTWeCSSOConfigType { gtw_ecsso_create_config = 0, gtw_ecsso_consume_config = 1 };

// The parts of a vouch-for request (references into the request's query text).
struct GTWeCSSOVouchForRequest {
    int protocol = 0;  // 0 HTTP, 1 HTTPS
    GTWStringRef ecommunity;
    GTWStringRef returnURL;
    GTWStringRef scheme;
    GTWStringRef host;
    GTWStringRef port;
    GTWStringRef path;
    GTWStringRef query;
};

class GTWeCSSOModule : public GTWModule {
  public:
    GTWeCSSOModule() = default;
    GTWeCSSOModule(const GTWeCSSOModule&) = delete;
    GTWeCSSOModule& operator=(const GTWeCSSOModule&) = delete;
    ~GTWeCSSOModule() override;

    int initialize() override;
    int shutdown() override;
    // Loads the domain keys and sets up the mechanism for each configured domain.
    virtual int configure(GTWeCSSOConfigType type);

    // The domain key for a host: the host itself, then each parent domain, first found wins.
    bool findDomainKey(const char* host, GTWStringRef* domain, GTWString* keyName) const;
    int setECCookie(GTWProxyTransaction* transaction);
    // 0 with a usable cookie of another server (the caller frees it with cdsso_ecc_free).
    int getECCookie(GTWProxyTransaction* transaction, cdsso_ecc_t** token);
    int sendVouchForRequest(GTWProxyTransaction* transaction, const GTWStringRef& host,
                            const GTWStringRef& port, const GTWStringRef& path);
    int sendVouchForResponse(GTWProxyTransaction* transaction, GTWSession* session,
                             const GTWStringRef& scheme, const GTWStringRef& host,
                             const GTWStringRef& port, const GTWStringRef& path,
                             const GTWStringRef& query, uint32_t status);
    // The mechanism handle of the domain whose key serves host; null when none.
    void* handleFor(GTWeCSSOConfigType type, const char* host) const;

    // Message arguments: the virtual host's and the module's names.
    const char* vhostText() const { return m_vhostText.c_str(); }
    const char* moduleText() const { return m_moduleText.c_str(); }

    int m_schemaId = -1;
    GTWString m_ecommunityName;
    GTWString m_keyPrefix;
    bool m_isMasterAuthnServer = false;
    GTWString m_logoutURI;
    GTWString m_masterLogoutURI;
    GTWString m_vfURL;
    int m_vfTokenLifetime = 180;
    GTWString m_vfArgument;
    GTWString m_masterAuthnServer;
    GTWString m_masterHTTPPort;
    GTWString m_masterHTTPSPort;
    int m_ecCookieLifetime = 300;
    uint32_t m_tokenProtection = 0;
    bool m_allowLoginRetry = true;
    bool m_pre410Tokens = false;
    bool m_pre510Tokens = false;
    GTWString m_masterHTTPURL;
    GTWString m_masterHTTPSURL;
    bool m_formRedirectsEnabled = false;
    int m_formRedirectMinimumSize = -1;
    GTWProxyi18nMacroFile m_formRedirectPage;
    void* m_createConfig = nullptr;
    void* m_consumeConfig = nullptr;
    bool m_localCodePage = false;
    bool m_storeSlaveRequest = false;
    bool m_useECCookie = true;
    GTWString m_noMasLogoutURI;
    GTWString m_noMasLogoutSuccess;
    bool m_allowMultipleAuthRequests = true;
    int m_sessionDataKey = -1;
    // Owned by the module (the session-data key registry only refers to them).
    GTWeCSSOMASSessionData::Creator* m_masCreator = nullptr;
    GTWeCSSOSessionData::Creator* m_ecssoCreator = nullptr;

  private:
    struct DomainHandles {
        std::string domain;
        void* create = nullptr;
        void* consume = nullptr;
    };
    int readConfiguration();

    std::string m_vhostText;
    std::string m_moduleText;
    std::vector<DomainHandles> m_domains;
};

class GTWeCSSOAuthModule : public GTWKQAuthModule {
  public:
    GTWeCSSOAuthModule() : GTWKQAuthModule("sso-consume", true) {}
    ~GTWeCSSOAuthModule() override = default;

    int initialize() override;
    int finalize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_PRE_AUTHZN; }
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int unused) override;
    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int unused) override;

  private:
    // Records the refused token in the session (with "store-slave-request").
    int markVouchForError(GTWSessionRef* sessionRef);

    GTWeCSSOModule* m_module = nullptr;
    GTWCharsetDecoder m_decoder;
};

class GTWeCSSOPreAuthznModule : public GTWPreAuthznModule {
  public:
    GTWeCSSOPreAuthznModule() = default;
    GTWeCSSOPreAuthznModule(const GTWeCSSOPreAuthznModule&) = delete;
    GTWeCSSOPreAuthznModule& operator=(const GTWeCSSOPreAuthznModule&) = delete;
    ~GTWeCSSOPreAuthznModule() override = default;

    int initialize() override;
    int finalize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override;
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision) override;
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override;
    virtual int handleVouchForRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    virtual int handleLogout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    virtual int handleNoMasLogout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);

    // 0 for a vouch-for request of this e-community whose return URL is an absolute http(s)
    // URL with a host and a path; 0x35F02002 otherwise (the reason is logged).
    int parseVouchForRequest(GTWProxyRequest& request, GTWeCSSOVouchForRequest* out);

  private:
    GTWeCSSOModule* m_module = nullptr;
    GTWProxyMacroResponse m_noMasLogoutResponse;
};

// The vouch-for request's pieces, split without a module (the fuzz target's entry): the
// e-community name up to the first "&" (blanks skipped, an optional quote honoured), the return
// URL to the end of the query, and its five parts. 0, or 0x35F022C6 (no name or URL) or
// 0x35F022D5 (not an absolute URL with host and path).
int gtw_ecsso_split_vouch_for(const GTWStringRef& query, GTWeCSSOVouchForRequest* out);
// The token text and the domain of a "KS-ECC" value ("token!domain[!...]", leading blanks of
// each part skipped); false for an empty value or one without "!".
bool gtw_ecsso_split_cookie(const GTWStringRef& value, GTWStringRef* token, GTWStringRef* domain);
// The first argument named name of an "&"-separated argument text, as "name=value"; "" when
// there is none or its value is empty.
std::string gtw_ecsso_token_argument(const std::string& arguments, const std::string& name);
