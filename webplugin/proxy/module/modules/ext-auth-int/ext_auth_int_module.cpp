// GTWExtAuthIntModule, the trigger patterns, the configuration helpers, the header-value
// helpers and the library's exports.
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"

#include <strings.h>

#include <mutex>
#include <new>

#include "serviceability/nqs/nqs.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webruntime/webcore/wildmat.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

const char* const gtw_eai_header_keys[kEaiHeaderCount] = {
    "redirect-url-hdr-name",    "pac-hdr-name",      "pac-svc-id-hdr-name",
    "user-id-hdr-name",         "user-auth-level-hdr-name", "user-qop-hdr-name",
    "user-ext-attr-list-hdr-name", "server-task-hdr-name"};
const char* const gtw_eai_header_defaults[kEaiHeaderCount] = {
    "vr-eai-redir-url", "vr-eai-pac", "vr-eai-pac-svc", "vr-eai-user-id",
    "vr-eai-auth-level", "vr-eai-qop", "vr-eai-xatts", "vr-eai-server-task"};

namespace {

constexpr uint32_t kParamRequired = 0x35F020D3u;  // QLBIC0211E
constexpr int kModuleMissing = 0x35F020D6;        // QLBIC0214E
constexpr char kDataType[] = "ext-auth-int";

std::u16string toUTF16(std::string_view text, bool* ok) {
    *ok = true;
    if (text.empty())
        return {};
    std::u16string out(text.size() + 1, u'\0');
    const int n = nqs_to_ucs2(nqs_get_utf8_cs(), text.data(), static_cast<int>(text.size()),
                              reinterpret_cast<nqs_wchar*>(out.data()),
                              static_cast<int>(out.size()));
    if (n <= 0) {
        *ok = false;
        return {};
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// ---- helpers ----

int gtw_eai_decode(std::string_view value, std::string* out) {
    GTWNCPString decoded;
    const int st = GTWHTTPParser::decodeURI(
        GTWStringRef(value.data(), static_cast<int32_t>(value.size()), true), &decoded);
    if (st != 0)
        return st;
    out->assign(decoded.getData() != nullptr ? decoded.getData() : "",
                static_cast<size_t>(decoded.getLen()));
    return 0;
}

long gtw_eai_leading_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > 100000000L)
            break;  // far above any level
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

std::vector<std::string> gtw_eai_split_attr_list(std::string_view list) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= list.size()) {
        const size_t comma = list.find(',', pos);
        const size_t end = comma == std::string_view::npos ? list.size() : comma;
        size_t start = pos;
        while (start < end && list[start] == ' ')
            ++start;
        if (start < end)
            names.emplace_back(list.substr(start, end - start));
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return names;
}

bool gtw_eai_session_to_terminate(std::string_view task, std::string* id) {
    constexpr std::string_view kPrefix = "terminate session ";
    if (task.size() < kPrefix.size() || task.substr(0, kPrefix.size()) != kPrefix)
        return false;
    std::string_view rest = task.substr(kPrefix.size());
    if (const size_t u = rest.find('_'); u != std::string_view::npos)
        rest = rest.substr(u + 1);
    id->assign(rest);
    return true;
}

bool gtw_eai_is_identity_header(const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& n : names)
        if (!n.empty() && n.size() == name.size() &&
            strncasecmp(n.data(), name.data(), n.size()) == 0)
            return true;
    return false;
}

// ---- GTWExtAuthIntTriggers ----

int GTWExtAuthIntTriggers::load(GTWModuleIF* module, const char* schemaName) {
    GTWConfigMgr* config = module->configMgr();
    if (config == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    const std::string stanza = gtw_std_string(module->name());
    const std::string vhost = gtw_std_string(module->virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(schemaName);
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t st = schema->addEntry(stanza.c_str(), "trigger-url", true, nullptr);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigMVString values;
    st = schema->loadData(&values, 0);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    m_patterns.clear();
    m_patterns16.clear();
    GTWStringRef value;
    while (values.dataIsSet() && values.next(&value)) {
        bool ok = false;
        std::u16string p16 = toUTF16(gtw_std_string(value), &ok);
        if (!ok && value.getLen() > 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
        m_patterns.push_back(gtw_std_string(value));
        m_patterns16.push_back(std::move(p16));
    }
    if (m_patterns.empty()) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kParamRequired, stanza.c_str(),
                    gtw_std_string(config->getFileName()).c_str(), "trigger-url");
        return kModuleMissing;
    }
    return 0;
}

const std::string* GTWExtAuthIntTriggers::match(std::string_view fullURL) const {
    // The query is the client's to choose: it never makes a page a trigger.
    const size_t q = fullURL.find('?');
    bool ok = false;
    const std::u16string url16 = toUTF16(fullURL.substr(0, q), &ok);
    if (!ok)
        return nullptr;
    for (size_t i = 0; i < m_patterns16.size(); ++i)
        if (wildmat_u(reinterpret_cast<const uint16_t*>(url16.c_str()),
                      reinterpret_cast<const uint16_t*>(m_patterns16[i].c_str())) == 1)
            return &m_patterns[i];
    return nullptr;
}

std::string GTWExtAuthIntTriggers::joined() const {
    std::string out;
    for (const std::string& p : m_patterns) {
        if (!out.empty())
            out += ',';
        out += p;
    }
    return out;
}

// ---- GTWExtAuthIntModule ----

int GTWExtAuthIntModule::initialize() {
    if (int st = GTWExtAuthIntData::initializeAllocator(); st != 0)
        return st;
    const GTWVirtualHostConfig* vhost = virtualHostConfig();
    m_maxCachedBody = vhost != nullptr ? static_cast<int>(vhost->maxCachedHTTPBody()) : 0;
    m_creator.reset(new (std::nothrow) GTWExtAuthIntData::Creator(name(), m_maxCachedBody));
    if (m_creator == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    return createSessionDataKey(GTWStringRef(kDataType), name(), &m_sessionDataKey,
                                m_creator.get());
}

int GTWExtAuthIntModule::shutdown() {
    m_creator.reset();
    return 0;
}

GTWExtAuthIntData* GTWExtAuthIntModule::data(GTWSession* session) const {
    if (session == nullptr || m_sessionDataKey < 0)
        return nullptr;
    return dynamic_cast<GTWExtAuthIntData*>(session->getSessionData(m_sessionDataKey));
}

GTWExtAuthIntData* GTWExtAuthIntModule::newData() const {
    if (m_creator == nullptr)
        return nullptr;
    return static_cast<GTWExtAuthIntData*>(m_creator->create());
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWExtAuthIntModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWExtAuthIntAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWExtAuthIntPreAuthznModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWExtAuthIntPostAuthznModule>(module);
}
GTW_MODULE_EXPORT int gtw_response_module_create(GTWResponseModule** module) {
    return gtw_make_module<GTWExtAuthIntResponseModule>(module);
}
