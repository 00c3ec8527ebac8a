// The external authentication interface module library (ksgtw-ext-auth-int-module): an
// application behind the web server runs the login dialogue and reports the user in headers
// of its response. The authentication interface saves the initial request and redirects to
// `auth-url`; the post-authorization interface has the responses of the `trigger-url` pages
// captured (and puts a saved POST back on the browser's return); the response interface turns
// the captured headers into a credential kept in the session data; the pre-authorization
// interface then has the authentication interface install it in the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/proxy/i18n/macro_response.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

class GTWExtAuthIntModule;
class GTWProxyTransaction;
class GTWProxyResponse;

// The module's header names, in their fixed order.
enum GTWExtAuthIntHeader : int {
    kEaiRedirectURL = 0,
    kEaiPAC = 1,
    kEaiPACService = 2,
    kEaiUserID = 3,
    kEaiAuthLevel = 4,
    kEaiQoP = 5,
    kEaiExtAttrList = 6,
    kEaiServerTask = 7,
    kEaiHeaderCount = 8,
};

// The configuration keys of the header names and their defaults, in that order.
extern const char* const gtw_eai_header_keys[kEaiHeaderCount];
extern const char* const gtw_eai_header_defaults[kEaiHeaderCount];

// The session's record of one external login: the interrupted request and the credential the
// response interface obtained, until the authentication interface installs it.
class GTWExtAuthIntData : public GTWSessionData, public GTWClassMemMgr<GTWExtAuthIntData> {
  public:
    using GTWClassMemMgr<GTWExtAuthIntData>::operator new;
    using GTWClassMemMgr<GTWExtAuthIntData>::operator delete;

    enum Phase : int { kPostAuthzn = 0, kResponse = 1 };

    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& instance, int maxCachedBody);
        GTWSessionData* create() const override;
        int maxCachedBody() const { return m_maxCachedBody; }

      private:
        int m_maxCachedBody;
    };

    GTWExtAuthIntData(const GTWStringRef& type, const GTWStringRef& instance, int maxCachedBody);
    ~GTWExtAuthIntData() override;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    // Saves the request's full URL, method and, for a POST, its body (asking the plug-in for
    // it first: 0x35F02002 with answer code gtw_require_more_body_data).
    int saveRequest(GTWProxyTransaction* transaction, bool isPost);
    // Post-authorization phase: the marked return puts the saved query, method and body back.
    // Response phase: redirects to the saved request. completed: the data have served.
    int completeRequest(GTWProxyTransaction* transaction, Phase phase, bool* completed);

    // Takes ownership (the caller's handle becomes 0), deleting a credential held before.
    void setCredential(azn_creds_h_t& credential);
    azn_creds_h_t getCredential() const { return m_credential; }
    // Forgets the credential without deleting it: the session owns it now.
    void releaseCredential();
    // "AUTHENTICATION_LEVEL" of the credential (1 without one), cached.
    int getAuthnLevel();

    const std::string& url() const { return m_url; }
    const std::string& method() const { return m_method; }
    const std::string& body() const { return m_body; }
    bool reauthenticating() const { return m_reauthenticating; }
    void setReauthenticating(bool v) {
        m_reauthenticating = v;
        changed();
    }

    // One process-wide pool for the objects of this class: sessions may outlast the modules.
    static int initializeAllocator();

  private:
    void wipeBody();

    int m_maxCachedBody;
    std::string m_url;
    std::string m_method;
    std::string m_body;
    azn_creds_h_t m_credential = AZN_C_INVALID_HANDLE;
    int m_authnLevel = -1;
    bool m_reauthenticating = false;
};

class GTWExtAuthIntModule : public GTWModule {
  public:
    GTWExtAuthIntModule() = default;
    GTWExtAuthIntModule(const GTWExtAuthIntModule&) = delete;
    GTWExtAuthIntModule& operator=(const GTWExtAuthIntModule&) = delete;
    ~GTWExtAuthIntModule() override = default;

    int initialize() override;
    int shutdown() override;
    bool isReloadable() override { return true; }

    int sessionDataKey() const { return m_sessionDataKey; }
    int maxCachedBody() const { return m_maxCachedBody; }
    GTWExtAuthIntData::Creator* creator() const { return m_creator.get(); }
    // The module's data in the session, or null.
    GTWExtAuthIntData* data(GTWSession* session) const;
    // New data of this module (null when memory runs out).
    GTWExtAuthIntData* newData() const;

  private:
    int m_sessionDataKey = -1;
    int m_maxCachedBody = 0;
    std::unique_ptr<GTWExtAuthIntData::Creator> m_creator;
};

// Trigger patterns of `trigger-url`, in UTF-16, matched against a request's full URL without
// its query.
class GTWExtAuthIntTriggers {
  public:
    // Reads `trigger-url` of the interface's stanza; 0x35F020D3 logged and 0x35F020D6 returned
    // without a value.
    int load(GTWModuleIF* module, const char* schemaName);
    // The first pattern the URL (its query is cut off) matches, or null.
    const std::string* match(std::string_view fullURL) const;
    const std::vector<std::string>& patterns() const { return m_patterns; }
    std::string joined() const;

  private:
    std::vector<std::string> m_patterns;
    std::vector<std::u16string> m_patterns16;
};

class GTWExtAuthIntAuthModule : public GTWAuthModule {
  public:
    ~GTWExtAuthIntAuthModule() override { m_authResponse.shutdown(); }
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override {
        return GTW_MODULE_DEP_PRE_AUTHZN | GTW_MODULE_DEP_POST_AUTHZN | GTW_MODULE_DEP_RESPONSE;
    }
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int secondary) override;
    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int status) override;

  private:
    GTWExtAuthIntModule* m_module = nullptr;
    GTWProxyMacroResponse m_authResponse;
};

class GTWExtAuthIntPreAuthznModule : public GTWPreAuthznModule {
  public:
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override {
        return GTW_MODULE_DEP_AUTH | GTW_MODULE_DEP_POST_AUTHZN | GTW_MODULE_DEP_RESPONSE;
    }
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision) override;

  private:
    GTWExtAuthIntModule* m_module = nullptr;
};

class GTWExtAuthIntPostAuthznModule : public GTWPostAuthznModule {
  public:
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override {
        return GTW_MODULE_DEP_AUTH | GTW_MODULE_DEP_PRE_AUTHZN | GTW_MODULE_DEP_RESPONSE;
    }
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override;

  private:
    GTWExtAuthIntModule* m_module = nullptr;
    GTWExtAuthIntTriggers m_triggers;
    std::vector<std::string> m_headerNames;
};

class GTWExtAuthIntResponseModule : public GTWResponseModule {
  public:
    int initialize() override;
    int finalize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override {
        return GTW_MODULE_DEP_AUTH | GTW_MODULE_DEP_PRE_AUTHZN | GTW_MODULE_DEP_POST_AUTHZN;
    }
    int handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

    // A credential for the user the application named (headers decoded, in their order).
    int authenticateUser(GTWProxyTransaction* transaction, const std::string* headers,
                         const std::string& clientIP, const std::string& browser,
                         azn_creds_h_t* credential);
    // "terminate session <id>" (the id after the first "_" when there is one); other values
    // are ignored.
    // current: the request's session (locked already).
    int performServerTask(const std::string& task, GTWSession* current = nullptr);

  private:
    int passThrough(GTWProxyTransaction* transaction, const std::string& task,
                    GTWSession* current);

    GTWExtAuthIntModule* m_module = nullptr;
    GTWExtAuthIntTriggers m_triggers;
    std::string m_headerNames[kEaiHeaderCount];
    bool m_useRedirectURLFirst = false;
    GTWAuthnStatusMap m_statusMap;
};

// Percent-decodes a header value; the decoder's status.
int gtw_eai_decode(std::string_view value, std::string* out);
// The leading decimal number of a level text (blanks and a sign allowed; 0 without digits).
long gtw_eai_leading_number(std::string_view text);
// The names of an extended-attribute list: "," separates, blanks before a name are skipped.
std::vector<std::string> gtw_eai_split_attr_list(std::string_view list);
// Whether a header value is "terminate session <id>" and the id it names (raw, before the
// second decoding).
bool gtw_eai_session_to_terminate(std::string_view task, std::string* id);
// Whether a header name is one of the module's eight (compared without case).
bool gtw_eai_is_identity_header(const std::vector<std::string>& names, std::string_view name);
// Reads the eight header-name keys of the interface's stanza into names (index order); with
// warn, a defaulted key logs 0x35F020DD.
int gtw_eai_load_header_names(GTWModuleIF* module, const char* schemaName, bool warn,
                              std::string* names);
