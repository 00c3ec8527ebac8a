// The forms-login module library (ksgtw-forms-module): the login page ("login.html") posts
// "username" and "password" to the login URI ("/qvmslogin.form"); the pre-authorization
// interface claims that post, the authentication interface verifies it through the "password"
// mechanism, and after the login the form assistant answers with the user's original request.
// With "create-ba-hdr" the session keeps a Basic value of the posted credentials (a secret of
// the replicated data) that the post-authorization interface hands to the web application.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kAuthnFailed = 0x35F02183;
constexpr int kResponseSet = 0x35F0205C;
constexpr int kAuthnByModuleNow = 0x35F02189;
constexpr int kNoRestore = 0x35F0205D;
constexpr char kFormsType[] = "forms";
constexpr char kAuthHdrEntry[] = "com.kelvani.vr.webgtw.forms.auth-hdr";
constexpr char kDefaultLoginURI[] = "/qvmslogin.form";

void wipe(GTWString& text) {
    if (text.getLen() > 0)
        explicit_bzero(text.getData(), static_cast<size_t>(text.getLen()));
    text.clear();
}

// The posted value in the process's code page; the value as posted when it cannot be.
void toLocal(GTWString& text) {
    GTWUTF8ToCPConverter converter;
    GTWString local(text.getAllocator());
    if (converter.convert(local, text.getData(), text.getLen()) == 0) {
        wipe(text);
        text.assign(local);
    }
    wipe(local);
}

// "/" in front of a login URI that lacks one.
bool loginURI(const GTWString& value, GTWString* out) {
    out->clear();
    if (value.getLen() == 0 || value.getData()[0] != '/') {
        if (!out->append("/"))
            return false;
    }
    return out->append(value.getData(), value.getLen());
}

class GTWFormsData : public GTWSessionData, public GTWClassMemMgr<GTWFormsData> {
  public:
    using GTWClassMemMgr<GTWFormsData>::operator new;
    using GTWClassMemMgr<GTWFormsData>::operator delete;

    class Creator : public GTWSessionDataCreator {
      public:
        using GTWSessionDataCreator::GTWSessionDataCreator;
        GTWSessionData* create() const override { return new GTWFormsData(type(), instance()); }
    };

    GTWFormsData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}
    ~GTWFormsData() override { wipe(m_header); }

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override {
        return set.addString(GTWStringRef(kAuthHdrEntry), m_header, nullptr, 0, true);
    }
    int setData(const GTWSessionDataStrings& set) override {
        GTWStringRef value;
        const int st = set.getString(GTWStringRef(kAuthHdrEntry), &value);
        if (st == static_cast<int>(GTW_S_NOT_AVAILABLE))
            return 0;
        if (st != 0)
            return st;
        wipe(m_header);
        return m_header.assign(value) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
    }
    void deleteMe() override { delete this; }

    bool setHeader(const GTWStringRef& value) {
        wipe(m_header);
        if (!m_header.assign(value))
            return false;
        changed();
        return true;
    }
    const GTWString& header() const { return m_header; }

    // One allocator for the process, kept until it ends (sessions may outlast the modules).
    static int initializeAllocator() {
        static std::once_flag once;
        static uint32_t status = 0;
        std::call_once(once, [] { status = initializeMemMgr(6, 0x35F02F90u, 100); });
        return static_cast<int>(status);
    }

  private:
    GTWString m_header;
};

class GTWFormsModule : public GTWModule {
  public:
    ~GTWFormsModule() override { delete m_creator; }
    int initialize() override {
        // A session rebuilt from a store makes the data before any interface has run.
        if (int st = GTWFormsData::initializeAllocator(); st != 0)
            return st;
        m_creator = new (std::nothrow) GTWFormsData::Creator(GTWStringRef(kFormsType), name());
        if (m_creator == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        return createSessionDataKey(m_creator->type(), m_creator->instance(), &m_key, m_creator);
    }
    int shutdown() override {
        delete m_creator;
        m_creator = nullptr;
        return GTWModule::shutdown();
    }
    bool isReloadable() override { return true; }

    GTWFormsData::Creator* creator() const { return m_creator; }
    int key() const { return m_key; }

  private:
    GTWFormsData::Creator* m_creator = nullptr;
    int m_key = -1;
};

// Declares the entries in the module's stanza (qualified by the virtual host), registers and
// loads them.
uint32_t loadEntries(GTWModuleIF* module, const char* schemaName, const char* const* keys,
                     const char* const* defaults, int count, bool validate,
                     GTWConfigData** values) {
    const std::string stanza = gtw_std_string(module->name());
    const std::string vhost = gtw_std_string(module->virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(schemaName);
    if (schema == nullptr)
        return GTW_S_NO_MEMORY;
    uint32_t st = 0;
    for (int i = 0; i < count && st == 0; ++i)
        st = schema->addEntry(stanza.c_str(), keys[i], true, defaults[i]);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = module->configMgr()->registerSchema(schema, &id, validate);
    if (st != 0) {
        delete schema;
        return st;
    }
    for (int i = 0; i < count; ++i) {
        st = schema->loadData(values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return st;
    }
    return 0;
}

class GTWFormsAuthModule : public GTWKQAuthModule {
  public:
    GTWFormsAuthModule() : GTWKQAuthModule("password", true) {}
    ~GTWFormsAuthModule() override { m_assistant.shutdown(); }

    int initialize() override {
        if (int st = GTWFormsData::initializeAllocator(); st != 0)
            return st;
        m_formsModule = dynamic_cast<GTWFormsModule*>(getModule());
        if (m_formsModule == nullptr || configMgr() == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        const char* keys[] = {"login-form", "login-uri", "create-ba-hdr", "use-utf8"};
        const char* defaults[] = {"login.html", kDefaultLoginURI, "true", "true"};
        GTWConfigLCPString page;
        GTWConfigString uri;
        GTWConfigBoolean createBA;
        GTWConfigBoolean useUTF8;
        GTWConfigData* values[] = {&page, &uri, &createBA, &useUTF8};
        if (uint32_t st = loadEntries(this, "GTWFormsAuthModule", keys, defaults, 4, true, values);
            st != 0)
            return static_cast<int>(st);
        GTWString login;
        if (!loginURI(uri.getValue(), &login))
            return static_cast<int>(GTW_S_NO_MEMORY);
        m_createBAHdr = createBA.getValue();
        m_useUTF8 = useUTF8.getValue();
        if (int st = registerURI(login, 3, 0); st != 0)
            return st;
        const GTWLCPString& pageName = page.getValue();
        if (pageName.getLen() > 0 && pageName.getData()[0] == '/') {
            if (int st = registerURI(GTWString(pageName.getData(), pageName.getLen()), 2, 0);
                st != 0)
                return st;
        }
        GTWString fields[2] = {GTWString("username"), GTWString("password")};
        return m_assistant.initialize(this, GTWLCPStringRef(pageName), login, fields, 2, 0);
    }
    int shutdown() override {
        m_assistant.shutdown();
        return 0;
    }
    int getDependencies() const override { return GTW_MODULE_DEP_PRE_AUTHZN; }

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int) override {
        if (int st = m_assistant.verifyRequest(transaction); st != 0)
            return st;
        // Not a POST: the assistant has answered 404.
        if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
            return kResponseSet;
        GTWAllocator* allocator = transaction->allocator();
        GTWString posted[2] = {GTWString(allocator), GTWString(allocator)};
        struct Wipe {
            GTWString* texts;
            ~Wipe() { wipe(texts[1]); }
        } wiper{posted};
        if (int st = m_assistant.retrievePostData(transaction, posted); st != 0)
            return st;
        GTWString& user = posted[0];
        GTWString& password = posted[1];
        GTW_TRACE(trace(), 5, "GTWFormsAuthModule::authenticating - %s", user.getData());
        unsigned long serviceStatus = 0x132120C8;
        if (password.getLen() > 0) {
            serviceStatus = 0;
            kqauthn_password_data_t data{user.getData(), password.getData()};
            int result = doAuthenticate(transaction, sessionRef, GTW_AUTHN_FM, user.getData(),
                                        &data, nullptr, &serviceStatus, nullptr, true);
            if (result == 0 && m_createBAHdr)
                result = recordBasic(sessionRef, user, password);
            if (result != kAuthnFailed)
                return result;
        }
        const int st = sendLoginPage(transaction, sessionRef, static_cast<uint32_t>(serviceStatus));
        return st == 0 ? kAuthnFailed : st;
    }

    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            int) override {
        return sendLoginPage(transaction, sessionRef, 0);
    }

    int generateHTTPAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                int arg) override {
        const int st = generateAuthRequest(transaction, sessionRef, arg);
        if (st == 0)
            transaction->response().setCode(401);
        return st;
    }

    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override {
        if (status != 0 && status != kNoRestore)
            return status;
        GTWSession* session = sessionRef->getSession();
        GTWStringRef authModule;
        if (session != nullptr)
            session->getAuthModuleName(authModule);
        const GTWString& mine = name();
        if (authModule.getLen() == mine.getLen() &&
            (mine.getLen() == 0 ||
             std::memcmp(authModule.getData(), mine.getData(),
                         static_cast<size_t>(mine.getLen())) == 0) &&
            session != nullptr)
            return m_assistant.generatePostResponse(transaction, sessionRef);
        return status;
    }

  private:
    int recordBasic(GTWSessionRef* sessionRef, GTWString& user, GTWString& password) {
        if (!m_useUTF8) {
            toLocal(user);
            toLocal(password);
        }
        GTWHTTPAuthHdr hdr;
        if (int st = hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, GTWStringRef(user),
                             GTWStringRef(password));
            st != 0)
            return st;
        GTWStringRef value;
        hdr.getAuthHdr(&value);
        GTWSession* session = sessionRef->getSession();
        auto* data = static_cast<GTWFormsData*>(m_formsModule->creator()->create());
        if (data == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        if (!data->setHeader(value)) {
            data->deleteMe();
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
        const int st = session != nullptr
                           ? session->setSessionData(m_formsModule->key(), data, true)
                           : static_cast<int>(GTW_S_NOT_AVAILABLE);
        if (st != 0)
            data->deleteMe();
        return st;
    }

    int sendLoginPage(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                      uint32_t status) {
        uint32_t code = status;
        switch (status) {
            case 0x132120C9:
            case 0x132120CA:
            case 0x14C01422:
            case 0x14C0142B:
            case 0x14C0142C:
                code = 0x132120C8;
                break;
            case 0:
                code = 0xFFFFFFFFu;
                break;
            default:
                break;
        }
        GTWMacro::Elements values(transaction->allocator(), code);
        values.oldSession = sessionRef->isOldSession();
        const int st = m_assistant.generateFormRequest(transaction, sessionRef, &values, true);
        GTW_TRACE(trace(), 7, "GTWFormsAuthModule::generateResponse - new req generated");
        return st;
    }

    bool m_createBAHdr = true;
    bool m_useUTF8 = true;
    GTWFormsModule* m_formsModule = nullptr;
    GTWFormAssistant m_assistant;
};

class GTWFormsPreAuthznModule : public GTWPreAuthznModule {
  public:
    ~GTWFormsPreAuthznModule() override { m_assistant.shutdown(); }
    int initialize() override {
        if (configMgr() == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        const char* keys[] = {"login-uri"};
        const char* defaults[] = {kDefaultLoginURI};
        GTWConfigString uri;
        GTWConfigData* values[] = {&uri};
        if (uint32_t st =
                loadEntries(this, "GTWFormsPreAuthznModule", keys, defaults, 1, false, values);
            st != 0)
            return static_cast<int>(st);
        GTWString login;
        if (!loginURI(uri.getValue(), &login))
            return static_cast<int>(GTW_S_NO_MEMORY);
        return m_assistant.initialize(this, GTWLCPStringRef(""), login, nullptr, 0, 0);
    }
    int shutdown() override {
        m_assistant.shutdown();
        return 0;
    }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef*,
                        GTWProxyDecision*) override {
        return m_assistant.verifyRequest(transaction) == 0 ? kAuthnByModuleNow : 0;
    }

  private:
    GTWFormAssistant m_assistant;
};

class GTWFormsPostAuthznModule : public GTWPostAuthznModule {
  public:
    int initialize() override {
        m_formsModule = dynamic_cast<GTWFormsModule*>(getModule());
        return m_formsModule != nullptr ? 0 : static_cast<int>(GTW_S_NOT_AVAILABLE);
    }
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision*) override {
        GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
        if (session == nullptr)
            return 0;
        auto* data = static_cast<GTWFormsData*>(session->getSessionData(m_formsModule->key()));
        if (data != nullptr && data->header().getLen() > 0)
            transaction->request().setHeader(GTWStringRef("Authorization"), data->header());
        return 0;
    }

  private:
    GTWFormsModule* m_formsModule = nullptr;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWFormsModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWFormsAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWFormsPreAuthznModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWFormsPostAuthznModule>(module);
}
