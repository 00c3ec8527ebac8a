// The forms single sign-on module library (ksgtw-fsso-module): logs a signed-on user into a
// back-end application's own HTML login form. The post-authorization interface sees a request
// for a configured login page, opens the session's login record and has the back end's answer
// captured; the response interface scans that page for the login form, keeps its method,
// action and hidden fields in the record and redirects the browser to the action with a
// one-time "KSGTW-FSSO=" marker; the marker request is then turned into the form submission,
// its fields filled by the login page's rules (literals, credential attributes, the user's
// global sign-on data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

class GTWHTMLParser;
class GTWFSSOModule;
class GTWSession;
class GTWTrace;

// One form field: a configured rule (name, the method's argument, the method) or a hidden
// field harvested from a login page (name, value, STRING).
class GTWFSSOFormInput {
  public:
    enum Method : int { kUnknown = 0, kVYQ = 1, kCRED = 2, kSTRING = 3, kBA = 4 };

    // Name and value each lose one pair of enclosing equal quotes (" or ').
    GTWFSSOFormInput(std::string_view name, std::string_view value, int method);

    const std::string& name() const { return m_name; }
    const std::string& value() const { return m_value; }
    int method() const { return m_method; }
    // The method table's name, "" for a code outside it.
    const char* methodName() const;
    // The code of the name (compared without case, whole name), 0 for none.
    static int methodFromName(std::string_view name);
    // Bytes over the shorter length, then the shorter first.
    int compareName(std::string_view text) const;
    static std::string_view unquote(std::string_view text);

  private:
    std::string m_name;
    std::string m_value;
    int m_method;
};

// One login-page stanza at run time: the page and form-action patterns, the global sign-on
// resource and the field rules of its argument stanza.
class GTWFSSOFormFilter {
  public:
    GTWFSSOFormFilter(std::string_view vhost, std::string_view module, std::string_view stanza);

    // The UTF-16 patterns and the rules; 0, 0x35F020DC for a method outside the table.
    int initialize();
    bool matchesLoginPage(std::string_view url) const;
    bool matchesFormAction(std::string_view action) const;

    const std::string& stanzaName() const { return m_stanzaName; }
    const std::string& loginPage() const { return m_loginPage; }
    const std::string& loginFormAction() const { return m_loginFormAction; }
    const std::string& vyqResource() const { return m_vyqResource; }
    const std::string& argumentStanza() const { return m_argumentStanza; }
    bool usesVyq() const { return m_usesVyq; }
    const std::vector<GTWFSSOFormInput>& rules() const { return m_rules; }

    void setLoginPage(std::string_view v) { m_loginPage = v; }
    void setLoginFormAction(std::string_view v) { m_loginFormAction = v; }
    void setVyqResource(std::string_view v) { m_vyqResource = v; }
    void setArgumentStanza(std::string_view v) { m_argumentStanza = v; }
    // The argument stanza's entries in file order (key, rule text).
    void addArgumentEntry(std::string_view key, std::string_view rule) {
        m_argumentEntries.emplace_back(key, rule);
    }

  private:
    static bool matches(const std::u16string& pattern, std::string_view text);

    bool m_usesVyq = false;
    std::string m_vhostName;
    std::string m_moduleName;
    std::string m_stanzaName;
    std::string m_argumentStanza;
    std::string m_loginPage;
    std::u16string m_loginPage16;
    std::string m_loginFormAction;
    std::u16string m_loginFormAction16;
    std::string m_vyqResource;
    std::vector<std::pair<std::string, std::string>> m_argumentEntries;
    std::vector<GTWFSSOFormInput> m_rules;
};

// The session's record of one login in progress. Replicated; the VYQ password as a secret.
class GTWFSSOSessionData : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& instance, GTWFSSOModule* module);
        GTWSessionData* create() const override;

      private:
        GTWFSSOModule* m_module;
    };

    enum FormMethod : int { kMethodUnknown = 0, kGET = 1, kPOST = 2 };

    GTWFSSOSessionData(const GTWStringRef& instance, GTWFSSOModule* module);
    ~GTWFSSOSessionData() override;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    // Records the filter and, when it has VYQ rules and none are loaded, the user's global
    // sign-on data for its resource (a failure is logged; the login goes on).
    void loadVyqData(GTWSession* session, const GTWFSSOFormFilter* filter);
    // The stored user for "username", password for "password"; null otherwise or absent.
    const std::string* getVyqValue(std::string_view argument) const;
    // Method, action and the form's hidden and submit inputs, the scanner placed after the
    // form's tag; stops at "/form", "/body" or the page's end.
    int harvestForm(std::string_view action, int method, GTWHTMLParser& scanner);

    std::string& matchedURI() { return m_matchedURI; }
    const std::string& redirectQuery() const { return m_redirectQuery; }
    void setRedirectQuery(std::string_view q) { m_redirectQuery = q; }
    int method() const { return m_method; }
    const std::string& action() const { return m_action; }
    const GTWFSSOFormFilter* filter() const { return m_filter; }
    const std::vector<GTWFSSOFormInput>& hiddenInputs() const { return m_hiddenInputs; }
    int64_t expiry() const { return m_expiry; }

  private:
    void clearVyq();

    GTWFSSOModule* m_module;
    std::string m_matchedURI;
    std::string m_redirectQuery;
    const GTWFSSOFormFilter* m_filter = nullptr;
    int m_method = kMethodUnknown;
    std::string m_action;
    std::vector<GTWFSSOFormInput> m_hiddenInputs;
    bool m_vyqLoaded = false;
    std::string m_vyqUser;
    std::string m_vyqPassword;
    int64_t m_expiry = 0;
};

class GTWFSSOModule : public GTWModule {
  public:
    GTWFSSOModule() = default;
    GTWFSSOModule(const GTWFSSOModule&) = delete;
    GTWFSSOModule& operator=(const GTWFSSOModule&) = delete;
    ~GTWFSSOModule() override;

    int initialize() override;
    int shutdown() override;

    int sessionDataKey() const { return m_sessionDataKey; }
    GTWFSSOSessionData::Creator* creator() const { return m_creator.get(); }
    const std::vector<std::unique_ptr<GTWFSSOFormFilter>>& filters() const { return m_filters; }
    const GTWFSSOFormFilter* findFilter(std::string_view stanza) const;
    // Seconds of the module's clock (the system's without one).
    int64_t now() const;

  private:
    int readFilter(const std::string& stanza, std::unique_ptr<GTWFSSOFormFilter>* out);

    bool m_initialized = false;
    bool m_vyqStarted = false;
    int m_sessionDataKey = -1;
    std::unique_ptr<GTWFSSOSessionData::Creator> m_creator;
    std::vector<std::unique_ptr<GTWFSSOFormFilter>> m_filters;
};

class GTWFSSOPostAuthznModule : public GTWPostAuthznModule {
  public:
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_RESPONSE; }
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override;

    // The form text of a record: hidden fields the rules do not name, then the rules' values,
    // each name and value form-encoded; 0, 0x35F0200C or 0x35F0241B.
    int buildFormArguments(GTWSession* session, GTWFSSOSessionData& record, std::string* out);

  private:
    int submit(GTWProxyTransaction* transaction, GTWSession* session,
               GTWFSSOSessionData& record, const std::string& uri);
    void removeRecord(GTWSession* session, GTWFSSOSessionData* record);

    GTWFSSOModule* m_module = nullptr;
};

class GTWFSSOResponseModule : public GTWResponseModule {
  public:
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_POST_AUTHZN; }
    int handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

    // Scans a page forward for the first form inside the body whose action (converted from
    // the page's code set cs to UTF-8, as it is without cs) the filter's form-action pattern
    // matches; the scanner is left after that form's tag. The action as written (quotes
    // removed), converted, the method and whether one was chosen; 0 or 0x35F0200C.
    static int findLoginForm(GTWHTMLParser& scanner, const GTWFSSOFormFilter& filter,
                             nqs_cs_t cs, std::string* action, std::string* converted,
                             int* method, bool* chosen, GTWTrace* trace);

  private:
    // The captured response to the browser as it came (without Transfer-Encoding); with
    // logFailure the failure is logged with the status line and the header names only.
    int returnCapturedResponse(GTWProxyTransaction* transaction, GTWFSSOSessionData& record,
                               int code, bool logFailure);
    int scan(GTWProxyTransaction* transaction, GTWFSSOSessionData& record, const GTWBuffer& body,
             const std::string& uri);

    GTWFSSOModule* m_module = nullptr;
};
