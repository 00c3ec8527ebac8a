#include "webplugin/proxy/module/framework/managed_cookie.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"

namespace {

constexpr uint32_t kParamRequired = 0x35F020D3u;   // QLBIC0211E
constexpr uint32_t kValueDefaulted = 0x35F020DDu;  // QLBIC0221W
constexpr uint32_t kNoHostName = 0x35F022D7u;      // QLBIC0727E
constexpr char kPluginsStanza[] = "ksweb-plugins";

// Positions of the schema's entries.
enum {
    kUseSame,
    kForDomain,
    kHttpName,
    kHttpsName,
    kResendM,
    kHttpOnlyM,
    kResendV,
    kHttpOnlyV,
    kResendP,
    kHttpOnlyP,
    kWebServer,
    kEntries
};

const char* const kConditionalHeaders[] = {"If-Modified-Since", "If-Match", "If-None-Match",
                                           "If-Range", "If-Unmodified-Since"};

// A copy of text in the transaction's memory, or false when there is none to be had.
bool copyToTransaction(GTWProxyTransaction* transaction, GTWNCPStringRef* text) {
    const int32_t length = text->getLen();
    auto* block = static_cast<char*>(transaction->allocate(static_cast<uint64_t>(length) + 1));
    if (block == nullptr)
        return false;
    if (length > 0)
        std::memcpy(block, text->getData(), static_cast<size_t>(length));
    block[length] = '\0';
    text->set(block, length, true);
    return true;
}

}  // namespace

int GTWManagedCookieConfig::initialize(GTWConfigMgr* configMgr, const char* moduleName,
                                       const char* vhostName, int flags) {
    if (m_httpsCookieName.getLen() > 0)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_resendCookies = m_useSameCookie = m_useDomainCookies = m_httpOnlyCookies = false;
    if (configMgr == nullptr || moduleName == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    const std::string vhost = vhostName != nullptr ? vhostName : "";

    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWManagedCookieConfig");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    struct Entry {
        const char* stanza;
        const char* key;
        const char* fallback;
    };
    const Entry entries[kEntries] = {
        {moduleName, "use-same-cookie", "false"},
        {moduleName, "cookie-for-domain", "false"},
        {moduleName, "http-cookie-name", nullptr},
        {moduleName, "https-cookie-name", nullptr},
        {moduleName, "resend-kswebgtw-cookies", nullptr},
        {moduleName, "httponly-kswebgtw-cookies", nullptr},
        {vhost.c_str(), "resend-kswebgtw-cookies", nullptr},
        {vhost.c_str(), "httponly-kswebgtw-cookies", nullptr},
        {kPluginsStanza, "resend-kswebgtw-cookies", "false"},
        {kPluginsStanza, "httponly-kswebgtw-cookies", "false"},
        {kPluginsStanza, "web-server", nullptr},
    };
    for (const Entry& e : entries) {
        if (uint32_t st = schema->addEntry(e.stanza, e.key, true, e.fallback); st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
    }
    if (uint32_t st = schema->setQualifier(vhost.c_str()); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    int id = -1;
    if (uint32_t st = configMgr->registerSchema(schema, &id, false); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }

    GTWConfigBoolean flagValues[kEntries];
    GTWConfigString names[2];
    GTWConfigString webServer;
    for (int i = 0; i < kEntries; ++i) {
        GTWConfigData* target = &flagValues[i];
        if (i == kHttpName || i == kHttpsName)
            target = &names[i - kHttpName];
        else if (i == kWebServer)
            target = &webServer;
        uint32_t st = schema->loadData(target, i);
        if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }

    const std::string fileName = gtw_std_string(configMgr->getFileName());
    // A flag whose default was taken is logged with the value it defaulted to.
    auto takeFlag = [&](int index, const char* key) {
        const GTWConfigBoolean& v = flagValues[index];
        if (v.isDefault() || !v.dataIsSet())
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, kValueDefaulted, key, moduleName,
                        fileName.c_str(), GTWConfigBoolean::toString(v.getValue()));
        return v.getValue();
    };
    if (flags & READ_USE_SAME_COOKIE)
        m_useSameCookie = takeFlag(kUseSame, "use-same-cookie");
    if (flags & READ_COOKIE_FOR_DOMAIN)
        m_useDomainCookies = takeFlag(kForDomain, "cookie-for-domain");
    if (flags & READ_COOKIE_NAMES) {
        if (names[0].dataIsSet())
            m_httpCookieName.assign(names[0].getValue());
        if (m_httpCookieName.getLen() == 0) {
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kParamRequired, moduleName,
                        fileName.c_str(), "http-cookie-name");
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
        if (names[1].dataIsSet())
            m_httpsCookieName.assign(names[1].getValue());
        if (m_httpsCookieName.getLen() == 0 && !m_useSameCookie) {
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kParamRequired, moduleName,
                        fileName.c_str(), "https-cookie-name");
            return static_cast<int>(GTW_S_BAD_CONFIG_VALUE);
        }
    }
    // The module's stanza, then the virtual host's, then the plug-in default.
    auto firstOf = [&](int m, int v, int p, const char* key) {
        if (flagValues[m].dataIsSet())
            return flagValues[m].getValue();
        if (flagValues[v].dataIsSet())
            return flagValues[v].getValue();
        return takeFlag(p, key);
    };
    m_resendCookies = firstOf(kResendM, kResendV, kResendP, "resend-kswebgtw-cookies");
    m_httpOnlyCookies = firstOf(kHttpOnlyM, kHttpOnlyV, kHttpOnlyP, "httponly-kswebgtw-cookies");
    if (webServer.dataIsSet())
        m_typeOfServer.assign(webServer.getValue());
    return 0;
}

int GTWManagedCookieConfig::shutdown() {
    m_httpCookieName.clear();
    m_httpsCookieName.clear();
    return 0;
}

GTWNCPStringRef gtw_managed_cookie_domain(const GTWStringRef& host) {
    GTWNCPStringRef none("", 0, true);
    const std::string name(host.getData(), static_cast<size_t>(host.getLen()));
    if (name.find(':') != std::string::npos || name.find('[') != std::string::npos)
        return none;  // an IPv6 literal
    unsigned char address[4];
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        return none;
    const size_t dot = name.find('.');
    // The rest must itself hold two labels: ".com" would be a public suffix.
    if (dot == std::string::npos || dot + 1 >= name.size() ||
        name.find('.', dot + 1) == std::string::npos || name.back() == '.')
        return none;
    return GTWNCPStringRef(host.getData() + dot, static_cast<int32_t>(name.size() - dot));
}

int GTWManagedCookie::initialize(GTWProxyTransaction* transaction,
                                 const GTWManagedCookieConfig& config, bool read) {
    m_transaction = transaction;
    m_useDomainCookies = config.useDomainCookies();
    m_useSameCookie = config.useSameCookie();
    // One cookie for HTTP and HTTPS cannot be Secure; it is HttpOnly at least, so that a
    // session cookie never reaches page scripts.
    m_httpOnly = config.httpOnlyCookies() || m_useSameCookie;
    m_copyValue = m_copyDomain = false;
    m_secureOverHTTPS = false;
    int secure = 0;
    if (!m_useSameCookie)
        transaction->request().getSecurity(&secure);
    if (secure != 0)
        config.httpsCookieName(&m_name);
    else
        config.httpCookieName(&m_name);
    if (!read)
        return 0;
    return static_cast<int>(
        transaction->request().getCookie(m_name, &m_value, nullptr, &m_domain, nullptr));
}

int GTWManagedCookie::send(bool toRequest, bool toResponse) {
    GTWProxyRequest& request = m_transaction->request();
    GTWNCPStringRef domain("", 0, true);
    if (m_useDomainCookies) {
        if (m_domain.getLen() == 0) {
            GTWStringRef host;
            GTWProxyServer* server = request.getServer();
            if (server == nullptr || server->getName(&host) != 0 || host.getLen() == 0)
                GTW_MSG_LOG(GTW_SVC_CDSSO, GTW_SEV_ERROR, kNoHostName);
            else
                domain = gtw_managed_cookie_domain(host);
        } else {
            domain = m_domain;
            if (m_copyDomain && !copyToTransaction(m_transaction, &domain))
                return static_cast<int>(GTW_S_NO_MEMORY);
        }
    }
    GTWNCPStringRef value(m_value);
    if (m_copyValue && !copyToTransaction(m_transaction, &value))
        return static_cast<int>(GTW_S_NO_MEMORY);
    const GTWNCPStringRef path("/", 1, true);
    const GTWNCPStringRef* domainArg = domain.getLen() > 0 ? &domain : nullptr;
    if (toRequest) {
        uint32_t st = request.setCookie(m_name, value, &path, domainArg, -1);
        if (st != 0 && st != GTW_S_NOT_SUPPORTED)
            return static_cast<int>(st);
    }
    if (toResponse) {
        int secure = 0;
        if (!m_useSameCookie || m_secureOverHTTPS)
            request.getSecurity(&secure);
        if (uint32_t st = m_transaction->response().setCookie(m_name, value, &path, domainArg,
                                                             nullptr, nullptr, secure != 0 ? 1 : 0,
                                                             m_httpOnly, -1);
            st != 0)
            return static_cast<int>(st);
        for (const char* header : kConditionalHeaders)
            request.removeHeader(GTWStringRef(header));
    }
    return 0;
}
