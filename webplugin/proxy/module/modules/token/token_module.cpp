// The token-card login module library (ksgtw-token-module): the login page
// ("tokenlogin.html") posts "tokenuser" and "passcode" to the login URI; when the
// authentication service wants the card's next passcode first (0x132120D1) the next-token
// page ("nexttoken.html") asks for it and posts "nexttokenname" and "nexttoken" to the
// next-token URI. Both posts are claimed by the pre-authorization interface and verified
// through the "token-card" mechanism; after the login the original request is answered.
#include <cstring>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

// Returned by authenticate() when a page was sent in place of a verification result: the login
// page for an empty field, or the next-token page.
constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kAuthnByModuleNow = 0x35F02189;
// authenticationResult() treats this status like 0, so the original request is still answered.
constexpr int kNoRestore = 0x35F0205D;
constexpr int kResponseSet = 0x35F0205C;
constexpr uint32_t kNextToken = 0x132120D1u;

// Overwrites the characters before clear() drops the length that says how many there are.
// explicit_bzero() is used because a plain memset() on a buffer that is not read again may be
// optimized away.
void wipe(GTWString& text) {
    if (text.getLen() > 0)
        explicit_bzero(text.getData(), static_cast<size_t>(text.getLen()));
    text.clear();
}

// Holds the four settings for one virtual host. The authentication and pre-authorization
// interfaces read them through value() in their own initialize(), so this module has to be
// initialized before them.
class GTWTokenModule : public GTWModule {
  public:
    // These values index keys, defaults, loaded, m_values and the entries of the schema alike; a
    // new setting needs the same place in each, before kEntries.
    enum { kLoginPage, kNextPage, kLoginURI, kNextURI, kEntries };

    int initialize() override {
        const char* keys[kEntries] = {"token-login-form", "next-token-form", "login-uri",
                                      "next-token-uri"};
        const char* defaults[kEntries] = {"tokenlogin.html", "nexttoken.html",
                                          "/tokenlogin.form", "/nexttoken.form"};
        // Defaults go in first, so a setting missing from the chosen stanza keeps its built-in
        // value and is not looked up in the other stanza. If the module's own stanza sets only
        // "login-uri", "token-card" is not read and the other three stay at their defaults.
        for (int i = 0; i < kEntries; ++i)
            m_values[i].assign(defaults[i]);
        const std::string vhost = gtw_std_string(virtualHostName());
        const std::string own = gtw_std_string(name());
        // The module's stanza, else "token-card": the first that sets any of the four.
        for (const char* stanza : {own.c_str(), "token-card"}) {
            // Each stanza gets a schema of its own. It is deleted here only if building or
            // registering it failed; after a successful registration this method does not free it.
            auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWTokenModule");
            if (schema == nullptr)
                break;
            uint32_t st = 0;
            for (int i = 0; i < kEntries && st == 0; ++i)
                st = schema->addEntry(stanza, keys[i], true);
            if (st == 0)
                st = schema->setQualifier(vhost.c_str());
            int id = -1;
            if (st == 0)
                st = configMgr()->registerSchema(schema, &id, true);
            // A stanza that cannot be registered does not fail the module: the next one is tried,
            // and after the last the defaults remain.
            if (st != 0) {
                delete schema;
                continue;
            }
            GTWConfigLCPString loaded[kEntries];
            bool any = false;
            for (int i = 0; i < kEntries; ++i) {
                st = schema->loadData(&loaded[i], i);
                // GTWCFG_S_NOT_AVAILABLE is the normal answer for an entry that is not set;
                // another error ends the initialization.
                if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
                    return static_cast<int>(st);
                any |= loaded[i].dataIsSet();
            }
            if (!any)
                continue;
            for (int i = 0; i < kEntries; ++i)
                if (loaded[i].dataIsSet())
                    m_values[i].assign(loaded[i].getValue());
            break;
        }
        return 0;
    }
    bool isReloadable() override { return true; }

    const GTWLCPString& value(int index) const { return m_values[index]; }

  private:
    GTWLCPString m_values[kEntries];
};

GTWString utf8(const GTWLCPString& text) {
    return GTWString(text.getData(), text.getLen());
}

// The two helpers of one interface: the login form's and the next-token form's.
struct Forms {
    GTWFormAssistant login;
    GTWFormAssistant next;
    // An interface that was shut down and is then deleted runs shutdown() twice, so the helpers
    // must bear a second call.
    ~Forms() { shutdown(); }
    void shutdown() {
        login.shutdown();
        next.shutdown();
    }
};

// Sends the pages and verifies what they post. Both forms arrive in authenticate(), where the
// helper that recognizes the request fetches its two fields; from there on they share one path
// through doAuthenticate().
class GTWTokenAuthModule : public GTWKQAuthModule {
  public:
    GTWTokenAuthModule() : GTWKQAuthModule("token-card", true) {}

    int initialize() override {
        // The settings exist only in GTWTokenModule, so an interface attached to another kind of
        // module refuses to start.
        auto* module = dynamic_cast<GTWTokenModule*>(getModule());
        if (module == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        const GTWString loginURI = utf8(module->value(GTWTokenModule::kLoginURI));
        const GTWString nextURI = utf8(module->value(GTWTokenModule::kNextURI));
        // The order of the names fixes the order of the fetched values: user first, passcode
        // second. The next-token form below keeps the same order, which lets authenticate() treat
        // both alike.
        GTWString loginFields[2] = {GTWString("tokenuser"), GTWString("passcode")};
        if (int st = m_forms.login.initialize(
                this, GTWLCPStringRef(module->value(GTWTokenModule::kLoginPage)), loginURI,
                loginFields, 2, 0);
            st != 0)
            return st;
        GTWString nextFields[2] = {GTWString("nexttokenname"), GTWString("nexttoken")};
        if (int st = m_forms.next.initialize(
                this, GTWLCPStringRef(module->value(GTWTokenModule::kNextPage)), nextURI,
                nextFields, 2, 0);
            st != 0)
            return st;
        if (int st = registerURI(loginURI, 3, 0); st != 0)
            return st;
        if (int st = registerURI(nextURI, 1, 0); st != 0)
            return st;
        // The page is registered as a URI only if it is configured as a path. The default
        // "tokenlogin.html" has no leading slash and registers nothing.
        const GTWLCPString& page = module->value(GTWTokenModule::kLoginPage);
        if (page.getLen() > 0 && page.getData()[0] == '/')
            return registerURI(utf8(page), 2, 0);
        return 0;
    }
    int shutdown() override {
        m_forms.shutdown();
        return 0;
    }
    // The two interfaces name each other: the pre-authorization one claims the posts, and this one
    // verifies them.
    int getDependencies() const override { return GTW_MODULE_DEP_PRE_AUTHZN; }

    // Returns 0 after a login, kResponseSet if the helper has already answered, kNotMine after a
    // page that asks for more input, and kAuthnFailed after the login page that reports a refusal.
    // Other values are errors handed on from the calls it makes.
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int) override {
        GTWAllocator* allocator = transaction->allocator();
        GTWString fields[2] = {GTWString(allocator), GTWString(allocator)};
        // Declared after fields, so it is destroyed first and wipes the passcode on every return
        // path while the strings still exist.
        struct Wipe {
            GTWString* texts;
            ~Wipe() { wipe(texts[1]); }
        } wiper{fields};
        // A result of 0 means that the URI is this form's, not that there is data to read: the
        // answer code has to be checked before the post data is fetched.
        if (m_forms.login.verifyRequest(transaction) == 0) {
            if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
                return kResponseSet;  // not a POST: answered 404
            if (int st = m_forms.login.retrievePostData(transaction, fields); st != 0)
                return st;
        } else if (int st = m_forms.next.verifyRequest(transaction); st == 0) {
            if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
                return kResponseSet;
            if (int rc = m_forms.next.retrievePostData(transaction, fields); rc != 0)
                return rc;
            // Without a name the check below would send the login page; with the substitute, a
            // next-token post gets that far only for an empty passcode.
            if (fields[0].getLen() == 0)
                fields[0].assign("unknown");
        } else {
            return st;
        }
        GTWString& user = fields[0];
        GTWString& passcode = fields[1];
        // Nothing empty reaches the mechanism. This also applies to the next-token form: an empty
        // "nexttoken" leads back to the login page, not to the page it came from.
        if (passcode.getLen() == 0 || user.getLen() == 0) {
            const int st = loginPage(transaction, sessionRef, 0x132120C8);
            return st == 0 ? kNotMine : st;
        }
        GTW_TRACE(trace(), 5, "GTWTokenAuthModule::authenticating - %s", user.getData());
        // The structure points into user and passcode and copies nothing, so both strings must
        // stay unchanged until doAuthenticate() has returned.
        kqauthn_token_data_t data{user.getData(), nullptr, passcode.getData()};
        // Stays 0 if the service reports no status of its own; the login page then gets 0xFFFFFFFF
        // as its code.
        unsigned long serviceStatus = 0;
        int result = doAuthenticate(transaction, sessionRef, GTW_AUTHN_TK, user.getData(), &data,
                                    nullptr, &serviceStatus, nullptr, true);
        // Checked before result, because the service's wish for another passcode is not a refusal.
        // If the page cannot be made, its error takes the place of result.
        if (serviceStatus == kNextToken) {
            // The name goes into the page's macros and comes back with the next post: "bob" from
            // the login form returns as "nexttokenname", so the second passcode is verified for
            // the same user.
            const GTWStringRef name(user);
            GTWMacro::Elements values(allocator, kNextToken, 0, &name);
            values.oldSession = sessionRef->isOldSession();
            const int st = m_forms.next.generateFormRequest(transaction, sessionRef, &values, true);
            if (st == 0)
                return kNotMine;
            result = st;
        }
        if (result == kAuthnFailed) {
            const int st = loginPage(transaction, sessionRef,
                                     serviceStatus != 0 ? static_cast<uint32_t>(serviceStatus)
                                                        : 0xFFFFFFFFu);
            // The failure is reported only if the login page was made; otherwise the caller gets
            // the page's error.
            return st == 0 ? kAuthnFailed : st;
        }
        return result;
    }

    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int) override {
        return loginPage(transaction, sessionRef, 0xFFFFFFFFu);
    }

    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int arg) override {
        const int st = generateAuthRequest(transaction, sessionRef, arg);
        // Set only when the page was made, so that a failure to make it is not turned into a 401.
        if (st == 0)
            transaction->response().setCode(401);
        return st;
    }

    // Answers the original request after a login made by this module. A failed status, a missing
    // session or a session that another module authenticated passes the status through unchanged.
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override {
        if (status != 0 && status != kNoRestore)
            return status;
        GTWSession* session = sessionRef->getSession();
        if (session == nullptr)
            return status;
        GTWStringRef authModule;
        session->getAuthModuleName(authModule);
        const GTWString& mine = name();
        // Lengths are compared first, so memcmp() cannot read past the shorter name; for two empty
        // names it is not called at all.
        if (authModule.getLen() == mine.getLen() &&
            (mine.getLen() == 0 || std::memcmp(authModule.getData(), mine.getData(),
                                               static_cast<size_t>(mine.getLen())) == 0))
            return m_forms.login.generatePostResponse(transaction, sessionRef);
        return status;
    }

  private:
    // The one way to the login page: code selects what the page reports, and oldSession tells the
    // macros about the state of the session.
    int loginPage(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, uint32_t code) {
        GTWMacro::Elements values(transaction->allocator(), code);
        values.oldSession = sessionRef->isOldSession();
        return m_forms.login.generateFormRequest(transaction, sessionRef, &values, true);
    }

    Forms m_forms;
};

// Claims the posts of both forms, so that authentication by this module starts at once; it does
// not read or verify them itself.
class GTWTokenPreAuthznModule : public GTWPreAuthznModule {
  public:
    int initialize() override {
        auto* module = dynamic_cast<GTWTokenModule*>(getModule());
        if (module == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        // Only verifyRequest() is used on these helpers, so they get the URI but no page and no
        // field names.
        int st = m_forms.login.initialize(this, GTWLCPStringRef(""),
                                          utf8(module->value(GTWTokenModule::kLoginURI)), nullptr,
                                          0, 0);
        if (st == 0)
            st = m_forms.next.initialize(this, GTWLCPStringRef(""),
                                         utf8(module->value(GTWTokenModule::kNextURI)), nullptr, 0,
                                         0);
        return st;
    }
    int shutdown() override {
        m_forms.shutdown();
        return 0;
    }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef*,
                        GTWProxyDecision*) override {
        // The answer code is not looked at here; authenticate() repeats the check and deals with
        // requests that are not posts.
        if (m_forms.login.verifyRequest(transaction) == 0 ||
            m_forms.next.verifyRequest(transaction) == 0)
            return kAuthnByModuleNow;
        return 0;
    }

  private:
    Forms m_forms;
};

}  // namespace

// The three create functions are looked up with dlsym() by these exact names, so renaming one
// breaks the loading of the library.
GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWTokenModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWTokenAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWTokenPreAuthznModule>(module);
}
