// GTWFSSOModule and its configuration, the login-page filters and their field rules, and the
// library's exports.
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"

#include <ctime>
#include <new>

#include "serviceability/nqs/nqs.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/threads/clock.h"
#include "webplugin/core/vyq/vyq.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webruntime/webcore/wildmat.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr uint32_t kUnknownMethod = 0x35F02404u;    // QLBIC1028W
constexpr uint32_t kRepeatedRule = 0x35F0240Eu;     // QLBIC1038W
constexpr uint32_t kParamRequired = 0x35F020DEu;    // QLBIC0222E
constexpr uint32_t kStanzaMissing = 0x35F02FA4u;    // QLBIC4004E
constexpr char kDataType[] = "fsso";

struct MethodEntry {
    const char* name;
    int code;
};
constexpr MethodEntry kMethods[] = {{"VYQ", 1}, {"CRED", 2}, {"STRING", 3}, {"BA", 4}, {"", 0}};

// UTF-8 to UTF-16 (nothing of a malformed sequence is dropped silently: it becomes "?").
std::u16string toUTF16(std::string_view text) {
    if (text.empty())
        return {};
    std::u16string out(text.size() + 1, u'\0');
    const int n = nqs_to_ucs2(nqs_get_utf8_cs(), text.data(), static_cast<int>(text.size()),
                              reinterpret_cast<nqs_wchar*>(out.data()),
                              static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

// ---- GTWFSSOFormInput ----

std::string_view GTWFSSOFormInput::unquote(std::string_view text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

GTWFSSOFormInput::GTWFSSOFormInput(std::string_view name, std::string_view value, int method)
    : m_name(unquote(name)), m_value(unquote(value)), m_method(method) {}

const char* GTWFSSOFormInput::methodName() const {
    for (const MethodEntry& e : kMethods)
        if (e.code == m_method)
            return e.name;
    return "";
}

int GTWFSSOFormInput::methodFromName(std::string_view name) {
    for (const MethodEntry& e : kMethods) {
        const size_t n = std::strlen(e.name);
        if (n > 0 && n == name.size() &&
            nqs_strnicmp(nqs_get_utf8_cs(), nullptr, e.name, name.data(), n) == 0)
            return e.code;
    }
    return 0;
}

int GTWFSSOFormInput::compareName(std::string_view text) const {
    return std::string_view(m_name).compare(text);
}

// ---- GTWFSSOFormFilter ----

GTWFSSOFormFilter::GTWFSSOFormFilter(std::string_view vhost, std::string_view module,
                                     std::string_view stanza)
    : m_vhostName(vhost), m_moduleName(module), m_stanzaName(stanza) {}

int GTWFSSOFormFilter::initialize() {
    m_loginPage16 = toUTF16(m_loginPage);
    m_loginFormAction16 = toUTF16(m_loginFormAction);
    for (const auto& [key, text] : m_argumentEntries) {
        const size_t colon = text.find(':');
        const std::string method = text.substr(0, colon);
        const std::string argument = colon == std::string::npos ? std::string() : text.substr(colon + 1);
        const int code = GTWFSSOFormInput::methodFromName(method);
        if (code == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kUnknownMethod, m_vhostName.c_str(),
                        m_moduleName.c_str(), method.c_str(), m_argumentStanza.c_str());
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
        bool repeated = false;
        for (const GTWFSSOFormInput& r : m_rules)
            repeated = repeated || r.compareName(key) == 0;
        if (repeated) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kRepeatedRule, m_vhostName.c_str(),
                        m_moduleName.c_str(), key.c_str(), text.c_str(),
                        m_argumentStanza.c_str());
            continue;
        }
        m_rules.emplace_back(key, argument, code);
        if (code == GTWFSSOFormInput::kVYQ)
            m_usesVyq = true;
    }
    return 0;
}

bool GTWFSSOFormFilter::matches(const std::u16string& pattern, std::string_view text) {
    if (pattern.empty())
        return true;
    const std::u16string text16 = toUTF16(text);
    return wildmat_u(reinterpret_cast<const uint16_t*>(text16.c_str()),
                     reinterpret_cast<const uint16_t*>(pattern.c_str())) == 1;
}

bool GTWFSSOFormFilter::matchesLoginPage(std::string_view url) const {
    return matches(m_loginPage16, url);
}

bool GTWFSSOFormFilter::matchesFormAction(std::string_view action) const {
    return matches(m_loginFormAction16, action);
}

// ---- GTWFSSOModule ----

GTWFSSOModule::~GTWFSSOModule() {
    shutdown();
}

int64_t GTWFSSOModule::now() const {
    return clock() != nullptr ? clock()->time() : static_cast<int64_t>(std::time(nullptr));
}

const GTWFSSOFormFilter* GTWFSSOModule::findFilter(std::string_view stanza) const {
    for (const auto& f : m_filters)
        if (f->stanzaName() == stanza)
            return f.get();
    return nullptr;
}

int GTWFSSOModule::initialize() {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    if (configMgr() == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    m_creator.reset(new (std::nothrow) GTWFSSOSessionData::Creator(name(), this));
    if (m_creator == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    if (int st = createSessionDataKey(GTWStringRef(kDataType), name(), &m_sessionDataKey,
                                      m_creator.get());
        st != 0)
        return st;

    GTWConfigMgr* config = configMgr();
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWFSSOModule");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t st = schema->addEntry(module.c_str(), "login-page-stanza", true, nullptr);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigMVString stanzas;
    st = schema->loadData(&stanzas, 0);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);

    int result = 0;
    GTWStringRef value;
    while (result == 0 && stanzas.dataIsSet() && stanzas.next(&value)) {
        std::unique_ptr<GTWFSSOFormFilter> filter;
        result = readFilter(gtw_std_string(value), &filter);
        if (result == static_cast<int>(GTW_S_NOT_AVAILABLE))
            return result;  // required keys missing: not initialized
        if (result == 0 && filter->usesVyq() && !m_vyqStarted) {
            m_vyqStarted = true;
            gtw_vyq_init();
        }
        if (result == 0)
            m_filters.push_back(std::move(filter));
    }
    m_initialized = true;
    return result;
}

int GTWFSSOModule::readFilter(const std::string& stanza, std::unique_ptr<GTWFSSOFormFilter>* out) {
    GTWConfigMgr* config = configMgr();
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    const std::string file = gtw_std_string(config->getFileName());
    auto filter = std::make_unique<GTWFSSOFormFilter>(vhost, module, stanza);

    constexpr int kKeys = 4;
    const char* keys[kKeys] = {"login-page", "login-form-action", "vyq-resource",
                               "argument-stanza"};
    const char* defaults[kKeys] = {nullptr, nullptr, vhost.c_str(), nullptr};
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWFSSOFormFilter");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t st = 0;
    for (int i = 0; i < kKeys && st == 0; ++i)
        st = schema->addEntry(stanza.c_str(), keys[i], true, defaults[i]);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigString values[kKeys];
    for (int i = 0; i < kKeys; ++i) {
        st = schema->loadData(&values[i], i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    bool missing = false;
    for (int i : {0, 1, 3}) {
        if (!values[i].dataIsSet()) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kParamRequired, vhost.c_str(),
                        module.c_str(), stanza.c_str(), file.c_str(), keys[i]);
            missing = true;
        }
    }
    if (missing)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    filter->setLoginPage(gtw_std_string(values[0].getValue()));
    filter->setLoginFormAction(gtw_std_string(values[1].getValue()));
    filter->setVyqResource(values[2].dataIsSet() ? gtw_std_string(values[2].getValue()) : vhost);
    const std::string arguments = gtw_std_string(values[3].getValue());
    filter->setArgumentStanza(arguments);

    // The argument stanza has no virtual-host form.
    auto* rules = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>("GTWFSSOFormFilter");
    if (rules == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    rules->setStanza(GTWStringRef(arguments.c_str()));
    if (st = config->registerSchema(rules, &id, false); st != 0) {
        delete rules;
        return static_cast<int>(st);
    }
    GTWList<GTWConfigStanzaSchemaT<GTWString>::gtw_string_rule_pair> pairs(true);
    st = rules->loadRules(pairs);
    if (st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kStanzaMissing, vhost.c_str(), module.c_str(),
                    arguments.c_str(), file.c_str());
        return static_cast<int>(kStanzaMissing);
    }
    for (auto it = pairs.begin(); it != pairs.end(); ++it)
        filter->addArgumentEntry(gtw_std_string((*it)->name), gtw_std_string((*it)->value));
    if (int rc = filter->initialize(); rc != 0)
        return rc;
    *out = std::move(filter);
    return 0;
}

int GTWFSSOModule::shutdown() {
    if (m_initialized && m_vyqStarted) {
        gtw_vyq_term();
        m_vyqStarted = false;
    }
    m_initialized = false;
    return 0;
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWFSSOModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWFSSOPostAuthznModule>(module);
}
GTW_MODULE_EXPORT int gtw_response_module_create(GTWResponseModule** module) {
    return gtw_make_module<GTWFSSOResponseModule>(module);
}
