// The switch-user module library (ksgtw-su-module): a member of "su-admins" takes on another
// user's identity through a "su-" mechanism of the authentication layer. The module serves
// the switch-user form, takes its post, gives the request a new session for the target user
// that names the administrator, and when that user logs out sends the browser back to where
// the administrator opened the form.
//
// Only this virtual host's pages are followed: "dest_url" and the page the administrator came
// from, when they name another host, give "/". A post is taken only with an Origin (or,
// without one, a Referer) of this host, so that another site cannot make an administrator's
// browser switch.
#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/kobr/kobr.h"
#include "platform/ksutil/uuid.h"
#include "platform/vraudutl/audit.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kBadConfig = 0x35F020DC;
constexpr int kNotFound = 0x35F0213C;
constexpr int kDenied = 0x35F02034;
constexpr int kBadPostData = 0x35F02192;
constexpr int kIncomplete = 0x35F0240C;
constexpr int kBadMethod = 0x35F0240D;
constexpr int kMissingGroup = 0x35F0240B;
constexpr uint32_t kMsgDefaulting = 0x35F020DFu;
constexpr uint32_t kMsgNoMechanisms = 0x35F02409u;
constexpr uint32_t kMsgNoGroup = 0x35F0240Au;
constexpr uint32_t kMsgNoClientAddress = 0x35F02308u;
constexpr uint32_t kMsgAddressNotAdded = 0x35F0242Du;
constexpr GTWAuthnType kAuthnSU = static_cast<GTWAuthnType>(0x5355);  // any other su- mechanism
constexpr char kType[] = "su";
constexpr char kURLEntry[] = "com.kelvani.vr.webgtw.su.url";
constexpr char kIsSUEntry[] = "com.kelvani.vr.webgtw.su.is-su";
constexpr char kDefaultForm[] = "switchuser.html";
constexpr char kDefaultPostURI[] = "/qvmssu.form";

template <class S>
std::string str(const S& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

bool same(const GTWStringRef& a, const GTWString& b) {
    return a.getLen() == b.getLen() &&
           (b.getLen() == 0 || std::memcmp(a.getData(), b.getData(), b.getLen()) == 0);
}

bool authenticated(GTWSession* session) {
    return session != nullptr && !session->isUnauthCred() &&
           session->getCredential() != AZN_C_INVALID_HANDLE;
}

// "/" in front of a value that lacks one.
std::string rooted(const std::string& value) {
    return value.rfind('/', 0) == 0 ? value : "/" + value;
}

class GTWSUSessionData : public GTWSessionData, public GTWClassMemMgr<GTWSUSessionData> {
  public:
    using GTWClassMemMgr<GTWSUSessionData>::operator new;
    using GTWClassMemMgr<GTWSUSessionData>::operator delete;

    class Creator : public GTWSessionDataCreator {
      public:
        using GTWSessionDataCreator::GTWSessionDataCreator;
        GTWSessionData* create() const override {
            return new GTWSUSessionData(type(), instance());
        }
    };

    GTWSUSessionData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY2; }
    int getData(GTWSessionDataStrings& set) const override {
        if (int st = set.addString(GTWStringRef(kURLEntry), m_url); st != 0)
            return st;
        return set.addBool(GTWStringRef(kIsSUEntry), m_isSU);
    }
    int setData(const GTWSessionDataStrings& set) override {
        GTWStringRef value;
        int st = set.getString(GTWStringRef(kURLEntry), &value);
        if (st == 0 && !m_url.assign(value))
            return kNoMemory;
        if (st != 0 && st != static_cast<int>(GTW_S_NOT_AVAILABLE))
            return st;
        return set.getBool(GTWStringRef(kIsSUEntry), &m_isSU);
    }
    void deleteMe() override { delete this; }

    bool setURL(const std::string& url) {
        if (!m_url.assign(url.c_str()))
            return false;
        changed();
        return true;
    }
    const GTWString& url() const { return m_url; }

    bool m_isSU = false;
    bool m_registered = false;

    // One allocator for the process, kept until it ends (sessions may outlast the modules).
    static int initializeAllocator() {
        static std::once_flag once;
        static uint32_t status = 0;
        std::call_once(once, [] { status = initializeMemMgr(6, 0x35F02FA7u, 100); });
        return static_cast<int>(status);
    }

  private:
    GTWString m_url;
};

class GTWSUModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWSUPreAuthznModule : public GTWPreAuthznModule {
  public:
    ~GTWSUPreAuthznModule() override {
        shutdown();
        delete m_dataCreator;
    }
    int initialize() override;
    int finalize() override;
    int shutdown() override;
    int handleEvent(int event, GTWSession* session, GTWProxyTransaction* transaction) override;
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision) override;

  private:
    const GTWVirtualHostConfig& vhost() const { return *m_vhost; }
    std::string vhostText() const { return gtw_std_string(virtualHostName()); }
    std::string moduleText() const { return gtw_std_string(name()); }
    void warnDefault(const char* key, const std::string& value);
    bool isAdmin(GTWSession* session);
    std::string localURL(GTWProxyTransaction* transaction, const std::string& url, int* status);
    bool sameOrigin(GTWProxyTransaction* transaction);
    int sendSUForm(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, int status);
    int handleSUPost(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int switchTo(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, GTWSession* admin,
                 azn_creds_h_t creds, GTWAuthnType type, const std::string& destination);
    void audit(GTWSession* admin, azn_creds_h_t creds, GTWAuthnType type, int status,
               const std::string& target, const std::string& address);
    GTWSUSessionData* dataOf(GTWSession* session) {
        return session != nullptr
                   ? static_cast<GTWSUSessionData*>(session->getSessionData(m_sessionDataKey))
                   : nullptr;
    }

    const GTWVirtualHostConfig* m_vhost = nullptr;
    GTWString m_formFile;
    GTWString m_suURI;
    GTWString m_suPostURI;
    GTWFormAssistant m_formAssistant;
    std::string m_methodOptions;
    std::string m_suAdminAttrName;
    std::string m_suAdminGroupUUID;
    std::string m_suExcludedGroupUUID;
    std::string m_securityGroupUUID;
    GTWSUSessionData::Creator* m_dataCreator = nullptr;
    int m_sessionDataKey = -1;
    GTWAuthnStatusMap m_statusMap;
    VRAuditSink m_successSink = nullptr;
    VRAuditSink m_failureSink = nullptr;
};

void GTWSUPreAuthznModule::warnDefault(const char* key, const std::string& value) {
    const std::string file = gtw_std_string(configMgr()->getFileName());
    const std::string module = moduleText();
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kMsgDefaulting, vhostText().c_str(),
                module.c_str(), key, module.c_str(), file.c_str(), value.c_str());
}

int GTWSUPreAuthznModule::initialize() {
    m_vhost = getModule() != nullptr ? getModule()->virtualHostConfig() : nullptr;
    GTWConfigMgr* config = configMgr();
    if (m_vhost == nullptr || config == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    if (int st = m_statusMap.initialize(vhost().passThruAuthnError()); st != 0)
        return st;
    if (int st = GTWSUSessionData::initializeAllocator(); st != 0)
        return st;
    m_dataCreator = new (std::nothrow) GTWSUSessionData::Creator(GTWStringRef(kType), name());
    if (m_dataCreator == nullptr)
        return kNoMemory;
    if (int st = createSessionDataKey(m_dataCreator->type(), m_dataCreator->instance(),
                                      &m_sessionDataKey, m_dataCreator);
        st != 0)
        return st;

    const std::string module = moduleText();
    const std::string vhostName = vhostText();
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(module.c_str());
    if (schema == nullptr)
        return kNoMemory;
    static const char* const kKeys[] = {"switch-user-form", "switch-user-uri",
                                        "switch-user-post-uri"};
    uint32_t st = 0;
    for (const char* key : kKeys)
        if (st == 0)
            st = schema->addEntry(module.c_str(), key, true, nullptr);
    if (st == 0)
        st = schema->setQualifier(vhostName.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, true);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigLCPString form;
    GTWConfigString uri, postURI;
    GTWConfigData* values[] = {&form, &uri, &postURI};
    bool set[3] = {};
    for (int i = 0; i < 3; ++i) {
        st = schema->loadData(values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    set[0] = form.getValue().getLen() > 0;
    set[1] = uri.getValue().getLen() > 0;
    set[2] = postURI.getValue().getLen() > 0;

    std::string formFile = set[0] ? str(form.getValue()) : kDefaultForm;
    if (!set[0])
        warnDefault(kKeys[0], formFile);
    if (!m_formFile.assign(formFile.c_str()))
        return kNoMemory;
    std::string suURI;
    if (set[1]) {
        suURI = rooted(str(uri.getValue()));
    } else {
        GTWString utf8;
        GTWCPToUTF8Converter converter;
        if (converter.convert(utf8, formFile.data(), static_cast<int32_t>(formFile.size())) != 0)
            return kNoMemory;
        warnDefault(kKeys[1], str(utf8));
        suURI = rooted(str(utf8));
    }
    std::string post = set[2] ? rooted(str(postURI.getValue())) : kDefaultPostURI;
    if (!set[2])
        warnDefault(kKeys[2], post);
    if (!m_suURI.assign(suURI.c_str()) || !m_suPostURI.assign(post.c_str()))
        return kNoMemory;

    GTWString fields[3] = {GTWString("username"), GTWString("dest_url"), GTWString("auth_method")};
    if (int rc = m_formAssistant.initialize(this, GTWLCPStringRef(formFile.c_str()), m_suPostURI,
                                            fields, 3, 0);
        rc != 0)
        return rc;
    if (int rc = registerURI(m_suPostURI, GTW_URI_POST | GTW_URI_BYPASS_DECISION, 0); rc != 0)
        return rc;
    m_suAdminAttrName = str(vhost().tagValuePrefix()) + "su-admin";

    // The "su-" mechanisms of the authentication layer's table, offered on the form.
    auto* mechanisms = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>(module.c_str());
    if (mechanisms == nullptr)
        return kNoMemory;
    st = mechanisms->setStanza(GTWStringRef("authentication-mechanisms"));
    if (st == 0)
        st = config->registerSchema(mechanisms, &id, false);
    if (st != 0) {
        delete mechanisms;
        return static_cast<int>(st);
    }
    GTWHashTable<GTWString, GTWString> table;
    if (table.initialize(23, true) != 0)
        return kNoMemory;
    st = mechanisms->loadEntries(table);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    for (auto it = table.begin(); !it.atEnd(); ++it) {
        const std::string key = str(*it.key());
        if (key.rfind("su-", 0) == 0)
            m_methodOptions += "<OPTION>" + key + "\n";
    }
    if (m_methodOptions.empty()) {
        const std::string file = gtw_std_string(config->getFileName());
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kMsgNoMechanisms, vhostName.c_str(),
                    module.c_str(), "authentication-mechanisms", file.c_str());
        return kBadConfig;
    }
    return 0;
}

int GTWSUPreAuthznModule::finalize() {
    struct Group {
        const char* name;
        std::string* uuid;
    } groups[] = {{"su-admins", &m_suAdminGroupUUID},
                  {"su-excluded", &m_suExcludedGroupUUID},
                  {"SecurityGroup", &m_securityGroupUUID}};
    for (const Group& g : groups) {
        ks_uuid_t uuid{};
        if (util_lookup_group_uuid(g.name, &uuid, gtw_get_vr_domain_name(), gtw_kobr_handle()) !=
            0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kMsgNoGroup, vhostText().c_str(),
                        moduleText().c_str(), g.name);
            return kMissingGroup;
        }
        char* text = nullptr;
        uint32_t st = 0;
        ks_uuid_to_string(&uuid, &text, &st);
        if (st != 0)
            return static_cast<int>(st);
        *g.uuid = text;
        ks_uuid_string_free(&text, &st);
    }
    const std::string base = "gtw." + vhostText() + ".authn." + moduleText();
    uint32_t st = 0;
    m_successSink = VRAuditAttachSink2((base + ".successful").c_str(), 0, 0, "UTF8",
                                       vhostText().c_str(), &st);
    m_failureSink = VRAuditAttachSink2((base + ".unsuccessful").c_str(), 0, 0, "UTF8",
                                       vhostText().c_str(), &st);
    return 0;
}

int GTWSUPreAuthznModule::shutdown() {
    uint32_t st = 0;
    if (m_successSink != nullptr)
        VRAuditDetachSink(&m_successSink, &st);
    if (m_failureSink != nullptr)
        VRAuditDetachSink(&m_failureSink, &st);
    m_successSink = m_failureSink = nullptr;
    m_formAssistant.shutdown();
    return 0;
}

bool GTWSUPreAuthznModule::isAdmin(GTWSession* session) {
    if (!authenticated(session)) {
        GTW_TRACE(trace(), 3, "GTWSUPreAuthznModule::sendSUForm: not an authenticated user");
        return false;
    }
    if (gtw_is_uuid_group_member(m_suAdminGroupUUID.c_str(), session->getCredential()) != 1) {
        GTW_TRACE(trace(), 3, "GTWSUPreAuthznModule::sendSUForm: not an admin user");
        return false;
    }
    return true;
}

// The URL as an absolute URL of this server when it names this virtual host, else the
// absolute URL of "/".
std::string GTWSUPreAuthznModule::localURL(GTWProxyTransaction* transaction,
                                           const std::string& url, int* status) {
    const GTWStringRef ref(url.c_str(), static_cast<int32_t>(url.size()));
    std::string chosen = GTWFormAssistant::targetAllowed(transaction, ref) ? url : "/";
    if (GTWHTTP::isAbsoluteURL(GTWStringRef(chosen.c_str())))
        return chosen;
    GTWString absolute(transaction->allocator());
    *status = static_cast<int>(
        transaction->buildRedirectURL(GTWStringRef(chosen.c_str()), &absolute));
    return str(absolute);
}

// A post that another site's page made carries that site's Origin (or Referer).
bool GTWSUPreAuthznModule::sameOrigin(GTWProxyTransaction* transaction) {
    GTWProxyRequest& request = transaction->request();
    GTWStringRef origin;
    if (request.getUTF8Header(GTWStringRef("Origin"), &origin) != 0 &&
        request.getUTF8Header(GTWStringRef("Referer"), &origin) != 0)
        return false;
    return GTWHTTP::isAbsoluteURL(origin) && GTWFormAssistant::targetAllowed(transaction, origin);
}

int GTWSUPreAuthznModule::handlePreAuthzn(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef, GTWProxyDecision* decision) {
    GTW_ASSERT(transaction && sessionRef && decision);
    GTW_ASSERT(!m_suAdminGroupUUID.empty() && "m_suAdminGroupUUID");
    GTWProxyRequest& request = transaction->request();
    GTWStringRef uri;
    if (uint32_t st = request.getURI(&uri); st != 0)
        return static_cast<int>(st);
    GTWStringRef query;
    if (request.getQuery(&query) != 0)
        query = GTWStringRef("", 0);
    if (same(uri, m_suURI) && !same(query, m_suPostURI))
        return sendSUForm(transaction, sessionRef, -1);
    if (m_formAssistant.verifyRequest(transaction) != 0) {
        GTWSession* session = sessionRef->getSession();
        GTWSUSessionData* data = dataOf(session);
        if (data != nullptr && data->m_isSU && !data->m_registered) {
            session->registerForEvents(this);
            data->m_registered = true;
        }
        return 0;
    }
    // A GET of the post URI: the assistant has answered 404.
    if (transaction->getAnswerCode() == gtw_send_default_rsp_to_client)
        return 0;
    return handleSUPost(transaction, sessionRef);
}

int GTWSUPreAuthznModule::sendSUForm(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                     int status) {
    GTW_TRACE(trace(), 7, "GTWSUPreAuthznModule::sendSUForm");
    GTWSession* session = sessionRef->getSession();
    if (!isAdmin(session))
        return kNotFound;
    if (dataOf(session) == nullptr) {
        auto* data = static_cast<GTWSUSessionData*>(m_dataCreator->create());
        if (data == nullptr)
            return kNoMemory;
        GTWStringRef referer;
        std::string from = "/";
        if (transaction->request().getUTF8Header(GTWStringRef("Referer"), &referer) == 0)
            from = str(referer);
        int st = 0;
        const std::string url = localURL(transaction, from, &st);
        if (st == 0 && !data->setURL(url))
            st = kNoMemory;
        if (st == 0)
            st = session->setSessionData(m_sessionDataKey, data, true);
        if (st != 0) {
            data->deleteMe();
            return st;
        }
    }
    const GTWStringRef options(m_methodOptions.c_str(),
                               static_cast<int32_t>(m_methodOptions.size()));
    GTWMacro::Elements values(transaction->allocator(), static_cast<uint32_t>(status),
                              AZN_C_INVALID_HANDLE, nullptr, nullptr, &options);
    values.escapeCustom = false;  // the options are this module's markup
    const int st = m_formAssistant.generateFormRequest(transaction, sessionRef, &values, true);
    GTW_TRACE(trace(), 7, "GTWSUPreAuthznModule::sendSUForm EXIT");
    return st;
}

int GTWSUPreAuthznModule::handleSUPost(GTWProxyTransaction* transaction,
                                       GTWSessionRef* sessionRef) {
    GTW_TRACE(trace(), 7, "GTWSUPreAuthznModule::handleSUPost");
    GTWSession* admin = sessionRef->getSession();
    if (!isAdmin(admin))
        return kNotFound;
    if (!sameOrigin(transaction)) {
        GTW_TRACE(trace(), 3, "GTWSUPreAuthznModule::handleSUPost: a post of another origin");
        return kDenied;
    }
    GTWAllocator* allocator = transaction->allocator();
    GTWString fields[3] = {GTWString(allocator), GTWString(allocator), GTWString(allocator)};
    if (int st = m_formAssistant.retrievePostData(transaction, fields); st != 0)
        return st == kBadPostData ? sendSUForm(transaction, sessionRef, kIncomplete) : st;
    const std::string target = str(fields[0]);
    const std::string destination = str(fields[1]);
    const std::string method = str(fields[2]);
    if (target.empty() || destination.empty() || method.empty())
        return sendSUForm(transaction, sessionRef, kIncomplete);
    if (m_methodOptions.find(method) == std::string::npos) {
        GTW_TRACE(trace(), 2, "An invalid auth method was specified (%s)", method.c_str());
        return sendSUForm(transaction, sessionRef, kBadMethod);
    }

    GTWProxyRequest& request = transaction->request();
    kqauthn_info_t info{};
    uint32_t addressBuffer = 0;
    GTWStringRef address;
    std::string addressText;
    if (uint32_t st = request.getClientIP(address); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgNoClientAddress, vhostText().c_str(),
                    moduleText().c_str(), gtw_status_text(st).c_str(), st);
    } else {
        addressText = str(address);
        if (gtw_authn_add_ipaddr_fields(address, &info, &addressBuffer, vhost().ipv6Support(),
                                        vhost().compatIpv4Support()) != 0)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgAddressNotAdded);
    }
    const std::string adminName = str(admin->userName());
    const std::string qop = str(request.qopString());
    const std::string agent = str(request.userAgent());
    kqauthn_su_data_t data{target.c_str(), method.c_str(), adminName.c_str(), nullptr};
    info.data = &data;
    info.qop = qop.c_str();
    info.browser_info = agent.c_str();
    info.domain = gtw_get_vr_domain_name();
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t major = 0;
    uint32_t minor = 0;
    kqauthn_authenticate2(method.c_str(), &info, &creds, &major, &minor);
    int status = major == 0 || major == KQAUTHN_E_SU_PROTECTED
                     ? 0
                     : m_statusMap.mapStatus(major, minor);
    if (major != 0 && major != KQAUTHN_E_SU_PROTECTED && status == 0)
        status = 0x35F02183;

    const char c = method.size() > 4 ? method[4] : '\0';
    const GTWAuthnType type = c == 'a'   ? GTW_AUTHN_SUP
                              : c == 'd' ? GTW_AUTHN_SUS
                              : c == 'e' ? GTW_AUTHN_SUC
                              : c == 'o' ? GTW_AUTHN_SUT
                              : c == 't' ? GTW_AUTHN_SUH
                                         : kAuthnSU;
    // A target in a protected group is refused, and the refusal audited as a failure.
    const bool isProtected =
        major == KQAUTHN_E_SU_PROTECTED ||
        (status == 0 && (gtw_is_uuid_group_member(m_suAdminGroupUUID.c_str(), creds) == 1 ||
                         gtw_is_uuid_group_member(m_suExcludedGroupUUID.c_str(), creds) == 1 ||
                         gtw_is_uuid_group_member(m_securityGroupUUID.c_str(), creds) == 1));
    if (isProtected) {
        GTW_TRACE(trace(), 3,
                  "GTWSUPreAuthznModule::handleSUPost: su user is a member of a protected group");
        status = kDenied;
    }
    audit(admin, creds, type, status, target, addressText);
    if (status != 0) {
        if (creds != AZN_C_INVALID_HANDLE)
            azn_creds_delete(&creds);
        return isProtected ? kDenied : sendSUForm(transaction, sessionRef, status);
    }
    const int st = switchTo(transaction, sessionRef, admin, creds, type, destination);
    GTW_TRACE(trace(), 7, "GTWSUPreAuthznModule::handleSUPost EXIT");
    return st;
}

int GTWSUPreAuthznModule::switchTo(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                   GTWSession* admin, azn_creds_h_t creds, GTWAuthnType type,
                                   const std::string& destination) {
    GTWSession* session = createSession();
    if (session == nullptr) {
        GTW_TRACE(trace(), 3, "no memory left");
        azn_creds_delete(&creds);
        return kNoMemory;
    }
    session->registerForEvents(this);
    const std::string adminName = str(admin->userName());
    azn_creds_set_attr_value_string(creds, 0, m_suAdminAttrName.c_str(), adminName.c_str());
    session->setCredential(creds, false, true);  // the session owns the credential made for it
    session->setAuthType(type);
    session->setStorageMode(GTWSession::gtw_storage_keep_displaced);
    session->setCanBeTerminated(false);
    session->enableConcurrentSessPolicy(false);

    // What the administrator's session holds is read before the reference lets it go.
    const unsigned int level = admin->getAuthnLevel();
    GTWStringRef moduleRef;
    admin->getAuthModuleName(moduleRef);
    GTWString moduleName(str(moduleRef).c_str());
    const int moduleID = static_cast<int>(admin->getAuthModuleID());
    const bool secondary = admin->isSecondary();
    const int primaryID = admin->getPrimaryAuthModuleID();
    GTWSUSessionData* adminData = dataOf(admin);
    const std::string back = adminData != nullptr ? str(adminData->url()) : "/";
    if (adminData != nullptr) {
        int st = 0;
        const std::string root = localURL(transaction, "/", &st);
        if (st != 0)
            return st;
        if (!adminData->setURL(root))
            return kNoMemory;
    }

    if (int st = sessionRef->setSession(session); st != 0)
        return st;
    GTWProxyRequest& request = transaction->request();
    GTWStringRef uri;
    if (request.getURI(&uri) != 0)
        uri = GTWStringRef("", 0);
    GTWStringRef address;
    int secure = 0;
    const bool pop = vhost().popEnabled();
    if (pop) {
        if (request.getClientIP(address) != 0)
            address = GTWStringRef("", 0);
        (void)request.getSecurity(&secure);
    }
    if (int st = session->addAuthenticationData(
            level, moduleName, moduleID, uri, secondary, primaryID, false, vhost().ipv6Support(),
            vhost().compatIpv4Support(), pop ? &address : nullptr, pop ? &secure : nullptr,
            vhost().addSessionIDToCred() ? &vhost().sessionIDCredAttr() : nullptr);
        st != 0)
        return st;
    session->setTerminateAuditAction(127);

    auto* data = static_cast<GTWSUSessionData*>(m_dataCreator->create());
    if (data == nullptr)
        return kNoMemory;
    if (!data->setURL(back)) {
        data->deleteMe();
        return kNoMemory;
    }
    data->m_isSU = true;
    data->m_registered = true;
    if (int st = session->setSessionData(m_sessionDataKey, data, true); st != 0) {
        data->deleteMe();
        return st;
    }
    // Only a page of this virtual host is followed.
    const GTWStringRef target(destination.c_str(), static_cast<int32_t>(destination.size()));
    const std::string followed = GTWFormAssistant::targetAllowed(transaction, target) ? destination : "/";
    if (uint32_t st = transaction->response().generateNCPRedirect(
            GTWNCPStringRef(followed.c_str(), static_cast<int32_t>(followed.size())), nullptr,
            nullptr);
        st != 0)
        return static_cast<int>(st);
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}

void GTWSUPreAuthznModule::audit(GTWSession* admin, azn_creds_h_t creds, GTWAuthnType type,
                                 int status, const std::string& target,
                                 const std::string& address) {
    const char* typeText =
        type == kAuthnSU ? "passwordOther" : gtw_authn_map_authn_type(type, false);
    uint32_t st = 0;
    VRAuditEvent event =
        KSAuditEventStart(status == 0 ? m_successSink : m_failureSink, 126, status != 0, &st);
    if (event != nullptr) {
        VRAuditEventSetNameVal(event, "vrtrc legacyaction", static_cast<int64_t>(0x5355), &st);
        VRAuditEventSetNameValue(event, "vrtrc authntype", typeText != nullptr ? typeText : "",
                                 &st);
        VRAuditEventSetNameValue(event, "vrtrc authnprovider", moduleText().c_str(), &st);
        VRAuditEventSetNameVal(event, "vrtrc status", static_cast<int64_t>(status), &st);
        VRAuditEventSetNameValue(event, "vrtrc resource", "3", &st);
        if (status == 0) {
            KSAuditEventSetCredInfo(event, admin->getCredential(), &st);
        } else {
            KSAuditEventSetCredInfo(event, creds, &st);
            KSAuditEventAddText(event, &st, static_cast<uint32_t>(target.size()), "%s",
                                target.c_str());
            VRAuditEventSetNameValue(event, "vrtrc principal", target.c_str(), &st);
            VRAuditEventSetNameValue(event, "vrtrc prncpl rgy", "Not Available", &st);
            const char* reason = "mappingFailure";
            switch (static_cast<uint32_t>(status)) {
                case 0x35F02002: reason = "nextToken"; break;
                case 0x35F02016: reason = "application specific"; break;
                case 0x35F02183: reason = "invalidUserName"; break;
                case 0x35F02187: reason = "passwordExpired"; break;
                case 0x35F02188: reason = "accountLockedOutMaxLoginFail"; break;
                case 0x35F021BE: reason = "accountLockedOutRetryViolation"; break;
                case static_cast<uint32_t>(kDenied): reason = "accessDenied"; break;
                default: break;
            }
            VRAuditEventSetNameValue(event, "vrtrc reason", reason, &st);
        }
        VRAuditEventSetNameValue(event, "vrtrc userloc", address.c_str(), &st);
        VRAuditEventSetNameValue(event, "vrtrc userloctype",
                                 address.find(':') != std::string::npos ? "IPV6" : "IPV4", &st);
        KSLogEventCommit(&event, &st);
    }
    azn_string_t principal = nullptr;
    if (creds != AZN_C_INVALID_HANDLE)
        azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &principal);
    processAuditEvent(status, principal != nullptr ? principal : target.c_str());
    azn_release_string(&principal);
}

int GTWSUPreAuthznModule::handleEvent(int event, GTWSession* session,
                                      GTWProxyTransaction* transaction) {
    GTW_TRACE(trace(), 7, "GTWSUPreAuthznModule::handleEvent");
    if (transaction == nullptr || event != 1 || session == nullptr ||
        session->getTerminateReason() != GTWSession::userLoggedOut)
        return 0;
    GTWSUSessionData* data = dataOf(session);
    if (data == nullptr || !data->m_isSU)
        return 0;
    const GTWString& url = data->url();
    return static_cast<int>(transaction->response().generateNCPRedirect(
        GTWNCPStringRef(url.getData(), url.getLen()), nullptr, nullptr));
}

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWSUModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWSUPreAuthznModule>(module);
}
