#include "reverseproxy/daemon/http/server/vx_interface.h"

#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_tcp.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kBothDisabled = 0x38CF0147;  // NTXWA0327W
constexpr uint32_t kEmptyWorker = 0x38CF0148;   // NTXWA0328E
constexpr uint32_t kBadWorker = 0x38CF0149;     // NTXWA0329E
constexpr uint32_t kBadPort = 0x38CF014A;       // NTXWA0330E
constexpr uint32_t kBadAddress = 0x38CF014B;    // NTXWA0331E
constexpr uint32_t kNoPort = 0x38CF0150;        // NTXWA0336E
constexpr uint32_t kUnknownKey = 0x38CF0155;    // NTXWA0341E
constexpr uint32_t kConfigError = 0x38CF0132;   // NTXWA0306E
constexpr uint32_t kPromptWithSslIds = 0x38CF014C;  // NTXWA0332E
constexpr uint32_t kBadCertCache = 0x38CF014D;      // NTXWA0333E
constexpr uint32_t kBadCertMode = 0x38CF014E;       // NTXWA0334E
constexpr uint32_t kNoCertLibrary = 0x38CF014F;     // NTXWA0335E
constexpr uint32_t kBadProtocolNamed = 0x38B9A5DC;    // NTXNS1500E
constexpr uint32_t kBadProtocolDefault = 0x38B9A5DD;  // NTXNS1501E
constexpr uint32_t kBadPortDefault = 0x38B9A5DE;      // NTXNS1502E

constexpr uint32_t kFatalExit = VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR;

VxInterfaceFactory* g_primary = nullptr;

// Ends the start-up after errors already logged (through the serviceability exit hook when one
// is set).
[[noreturn]] void end_start_up() {
    if (ks_svc_exit_hook_t hook = ks_svc_get_exit_hook()) {
        hook(1);
    }
    exit(1);
}

const char* list_name(const NameValueList* list) {
    return list->getListName().c_str();
}

const char* stanza_name(const NameValueList* list) {
    return list->getStanzaName().c_str();
}

bool is_default(const NameValueList* list) {
    return strcmp(list_name(list), "default") == 0;
}

// The line after a message about an interface's setting: for the default interface the entry
// of the instance file it comes from (createInterface below takes them from [server], the
// client certificate mode from [certificate]), else the interface's entry of its stanza. The
// attribute's actions end the start.
[[noreturn]] void refused_at(const NameValueList* list, const char* key) {
    if (is_default(list) && key != nullptr && strcmp(key, "accept-client-certs") == 0) {
        vx_config_log_place("certificate", key, nullptr, kFatalExit);
    } else if (is_default(list)) {
        vx_config_log_place(stanza_name(list), key, nullptr, kFatalExit);
    } else {
        vx_config_log_place(stanza_name(list), list_name(list), nullptr, kFatalExit);
    }
    end_start_up();
}

// Checks an SSL interface's accept-client-certs value against the rest of the settings; the
// value stays for the SSL interface maker to turn into its mode.
void check_client_cert_mode(const NameValueList* list, const std::string& mode) {
    const char* text = mode.empty() ? "never" : mode.c_str();
    bool prompt = strcasecmp(text, "prompt_as_needed") == 0;
    if (!prompt && strcasecmp(text, "never") != 0 && strcasecmp(text, "optional") != 0 &&
        strcasecmp(text, "required") != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kBadCertMode, "%s%s%s", text,
                list_name(list), stanza_name(list));
        refused_at(list, "accept-client-certs");
    }
    if (prompt) {
        if (vx_cfg.session_ssl_id_sessions != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kPromptWithSslIds, "%s%s",
                    list_name(list), stanza_name(list));
            refused_at(list, "accept-client-certs");
        }
        if (vx_cfg.certificate_cert_cache_max_entries < 0 ||
            vx_cfg.certificate_cert_cache_timeout < 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kBadCertCache, "%s%s",
                    list_name(list), stanza_name(list));
            vx_config_log_place("certificate",
                                vx_cfg.certificate_cert_cache_max_entries < 0
                                    ? "cert-cache-max-entries"
                                    : "cert-cache-timeout",
                                nullptr, kFatalExit);
            end_start_up();
        }
        if (vx_cfg.certificate_cert_prompt_max_tries > 15) {
            vx_cfg.certificate_cert_prompt_max_tries = 15;
        }
    }
    if (strcasecmp(text, "never") == 0) {
        return;
    }
    // A client certificate needs something that turns it into a credential.
    const char* eai = vx_cfg.certificate_eai_uri;
    bool library = eai != nullptr && *eai != '\0';
    const config_stanza_table& mech = vx_cfg.authentication_mechanisms;
    for (uint32_t i = 0; i < mech.count && !library; ++i) {
        library = mech.entries[i].name != nullptr && strcasecmp(mech.entries[i].name, "cert-ssl") == 0;
    }
    if (!library) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kNoCertLibrary, "%s%s", list_name(list),
                stanza_name(list));
        refused_at(list, "accept-client-certs");
    }
}

[[noreturn]] void fatal_interface(uint32_t msgid, const NameValueList* list, const char* key) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, msgid, "%s%s%s", list_name(list),
            stanza_name(list), key);
    refused_at(list, key);
}

// Takes the key's value out of the list; false when absent.
bool take(NameValueList* list, const char* key, std::string* value) {
    const char* v = list->getValue(key);
    if (v == nullptr) {
        return false;
    }
    *value = v;
    list->remove(key);
    return true;
}

void resolve(NameValueList* list, const char* host, const char* service, sockaddr_storage* v4,
             socklen_t* v4_length, sockaddr_storage* v6, socklen_t* v6_length) {
    *v4_length = 0;
    *v6_length = 0;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = vx_cfg.server_ipv6_support != 0 ? AF_UNSPEC : AF_INET;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0 || results == nullptr) {
        fatal_interface(kBadAddress, list, "network-interface");
    }
    for (addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET6 && vx_cfg.server_ipv6_support != 0 && *v6_length == 0) {
            memcpy(v6, r->ai_addr, r->ai_addrlen);
            *v6_length = r->ai_addrlen;
        } else if (r->ai_family == AF_INET && *v4_length == 0) {
            memcpy(v4, r->ai_addr, r->ai_addrlen);
            *v4_length = r->ai_addrlen;
        }
    }
    freeaddrinfo(results);
    if (*v4_length == 0 && *v6_length == 0) {
        fatal_interface(kBadAddress, list, "network-interface");
    }
}

}  // namespace

// ---- interfaces ----

VxInterface::VxInterface(const char* name, const sockaddr* address, uint32_t length,
                         uint16_t physicalPartnerPort, uint16_t webPartnerPort, uint16_t webPort,
                         h_type_e_t webType, VxWorker* worker)
    : m_name(name),
      m_sockInfo(address, length, false),
      m_physicalPartnerPort(physicalPartnerPort),
      m_worker(worker),
      m_webPort(webPort),
      m_webPartnerPort(webPartnerPort),
      m_webType(webType) {}

VxInterface::~VxInterface() {
    delete m_listener;
}

void VxInterface::logEntryPlace(uint32_t attr) const {
    if (strcmp(m_name.c_str(), "default") == 0) {
        vx_config_log_place("server", getPhysicalType() == 2 ? "https-port" : "http-port", nullptr,
                            attr);
    } else {
        vx_config_log_place("interfaces", m_name.c_str(), nullptr, attr);
    }
}

void VxInterface::asRootSetup() {
    if (m_listener != nullptr) {
        m_listener->asRootSetup();
    }
}

void VxInterface::start() {
    if (m_listener != nullptr) {
        m_listener->start();
    }
}

void VxInterface::stop() {
    if (m_listener != nullptr) {
        m_listener->stop();
    }
}

void VxInterface::shutdown() {
    if (m_listener != nullptr) {
        m_listener->shutdown();
        delete m_listener;
        m_listener = nullptr;
    }
}

VxTcpInterface::VxTcpInterface(const char* name, const sockaddr* address, uint32_t length,
                               uint16_t physicalPartnerPort, uint16_t webPartnerPort,
                               uint16_t webPort, h_type_e_t webType, VxWorker* worker)
    : VxInterface(name, address, length, physicalPartnerPort, webPartnerPort, webPort, webType,
                  worker) {
    m_listener = new VxTcpListener(worker, this);
}

// ---- definition helpers ----

uint16_t getAndParsePort(NameValueList* list, const char* key, ZUTF8String* text) {
    std::string value;
    if (!take(list, key, &value) || value == "disabled") {
        return 0;
    }
    if (text != nullptr) {
        *text = value.c_str();
    }
    const char* start = value.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long port = strtoul(start, &end, 0);
    if (end == start || *end != '\0' || errno != 0 || port > 65535 ||
        strchr(start, '-') != nullptr) {
        if (is_default(list)) {
            VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_FATAL, kBadPortDefault, "%s%s",
                      key, stanza_name(list));
            refused_at(list, key);
        }
        fatal_interface(kBadPort, list, key);
    }
    return static_cast<uint16_t>(port);
}

int getAndParseProtocol(NameValueList* list, const char* key) {
    std::string value;
    if (!take(list, key, &value) || value.empty()) {
        return 0;
    }
    if (value == "http") {
        return 1;
    }
    if (value == "https") {
        return 2;
    }
    if (is_default(list)) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_FATAL, kBadProtocolDefault, "%s%s",
                  key, stanza_name(list));
        refused_at(list, key);
    }
    VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_FATAL, kBadProtocolNamed, "%s%s%s",
              list_name(list), stanza_name(list), key);
    refused_at(list, key);
}

vx_ssl_interface_maker_t vx_ssl_interface_maker = nullptr;

// ---- factory ----

VxInterfaceFactory::VxInterfaceFactory() = default;

VxInterfaceFactory::~VxInterfaceFactory() = default;

void VxInterfaceFactory::setupPrimaryFactory() {
    if (g_primary == nullptr) {
        g_primary = new VxInterfaceFactory;
    }
}

VxInterfaceFactory* VxInterfaceFactory::getPrimaryFactory() {
    return g_primary;
}

void VxInterfaceFactory::deletePrimaryFactory() {
    delete g_primary;
    g_primary = nullptr;
}

VxWorker* VxInterfaceFactory::getAndParseWorker(NameValueList* list, const char* key) {
    std::string value = "default";
    take(list, key, &value);
    if (value.empty()) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kEmptyWorker, "%s%s%s", list_name(list),
                stanza_name(list), key);
        refused_at(list, key);
    }
    if (isdigit(static_cast<unsigned char>(value[0])) == 0) {
        for (auto& w : m_workLists) {
            if (value == w->getName()) {
                return w.get();
            }
        }
        fatal_interface(kBadWorker, list, key);
    }
    auto worker = std::make_unique<VxWorker>(list_name(list), atoi(value.c_str()));
    m_workLists.push_back(std::move(worker));
    return m_workLists.back().get();
}

void VxInterfaceFactory::createInterface(NameValueList* list) {
    ZUTF8String httpText;
    ZUTF8String httpsText;
    uint16_t httpPort = getAndParsePort(list, "http-port", &httpText);
    uint16_t httpsPort = getAndParsePort(list, "https-port", &httpsText);
    if (httpPort == 0 && httpsPort == 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kNoPort, "%s%s", list_name(list),
                stanza_name(list));
        refused_at(list, "http-port");
    }
    uint16_t webHttpPort = getAndParsePort(list, "web-http-port", nullptr);
    uint16_t webHttpsPort = getAndParsePort(list, "web-https-port", nullptr);
    int httpType = getAndParseProtocol(list, "web-http-protocol");
    int httpsType = getAndParseProtocol(list, "web-https-protocol");
    if (webHttpPort == 0) {
        webHttpPort = httpPort;
    }
    if (webHttpsPort == 0) {
        webHttpsPort = httpsPort;
    }
    if (httpType == 0) {
        httpType = 1;
    }
    if (httpsType == 0) {
        httpsType = 2;
    }
    VxWorker* worker = getAndParseWorker(list, "worker-threads");
    std::string host;
    bool has_host = take(list, "network-interface", &host);
    if (httpsPort != 0) {
        // Certificate settings belong to SSL interfaces only.
        std::string certLabel;
        std::string acceptClientCerts;
        take(list, "certificate-label", &certLabel);
        take(list, "accept-client-certs", &acceptClientCerts);
        check_client_cert_mode(list, acceptClientCerts);
        if (vx_ssl_interface_maker == nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kConfigError, "%s",
                    (std::string("[") + stanza_name(list) + "] " + list_name(list) +
                     ": https-port is set, but SSL interfaces are not available")
                        .c_str());
            refused_at(list, "https-port");
        }
        sockaddr_storage v4{};
        sockaddr_storage v6{};
        socklen_t v4_length;
        socklen_t v6_length;
        resolve(list, has_host ? host.c_str() : nullptr, std::to_string(httpsPort).c_str(), &v4,
                &v4_length, &v6, &v6_length);
        for (int pass = 0; pass < 2; ++pass) {
            sockaddr_storage* a = pass == 0 ? &v4 : &v6;
            socklen_t length = pass == 0 ? v4_length : v6_length;
            if (length != 0) {
                m_interfaces.emplace_back(vx_ssl_interface_maker(
                    list_name(list), reinterpret_cast<sockaddr*>(a), length, httpPort,
                    webHttpPort, webHttpsPort, static_cast<h_type_e_t>(httpsType), worker,
                    certLabel.c_str(), acceptClientCerts.c_str()));
            }
        }
    }
    if (httpPort != 0) {
        sockaddr_storage v4{};
        sockaddr_storage v6{};
        socklen_t v4_length;
        socklen_t v6_length;
        resolve(list, has_host ? host.c_str() : nullptr, std::to_string(httpPort).c_str(), &v4, &v4_length, &v6,
                &v6_length);
        for (int pass = 0; pass < 2; ++pass) {
            sockaddr_storage* a = pass == 0 ? &v4 : &v6;
            socklen_t length = pass == 0 ? v4_length : v6_length;
            if (length != 0) {
                m_interfaces.push_back(std::make_unique<VxTcpInterface>(
                    list_name(list), reinterpret_cast<sockaddr*>(a), length, httpsPort,
                    webHttpsPort, webHttpPort, static_cast<h_type_e_t>(httpType), worker));
            }
        }
    }
    if (list->size() != 0) {
        while (const char* key = list->getFirstName()) {
            std::string name = key;
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kUnknownKey, "%s%s%s", name.c_str(),
                    list_name(list), stanza_name(list));
            list->remove(name.c_str());
        }
        refused_at(list, nullptr);
    }
}

void VxInterfaceFactory::createInterfaces(const NameValueListArrayList* definitions) {
    if (definitions == nullptr) {
        return;
    }
    for (size_t i = 0; i < definitions->size(); ++i) {
        createInterface(definitions->at(i));
    }
}

void VxInterfaceFactory::createInterface(const char* httpPort, int32_t http,
                                         const char* httpsPort, int32_t https,
                                         const char* webHttpPort, const char* webHttpsPort,
                                         const char* webHttpProtocol,
                                         const char* webHttpsProtocol,
                                         const char* networkInterface, int32_t workerThreads,
                                         const char* acceptClientCerts, const char* certLabel) {
    if (http == 0 && https == 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kBothDisabled, "");
        return;
    }
    NameValueList list("server", "default");
    auto set = [&list](const char* key, const char* value) {
        if (value != nullptr && *value != '\0') {
            list.add(key, value);
        }
    };
    if (http != 0) {
        set("http-port", httpPort);
    }
    set("web-http-port", webHttpPort);
    set("web-http-protocol", webHttpProtocol);
    set("network-interface", networkInterface);
    list.add("worker-threads", std::to_string(workerThreads).c_str());
    if (https != 0) {
        set("https-port", httpsPort);
        set("certificate-label", certLabel);
        set("accept-client-certs", acceptClientCerts);
        set("web-https-port", webHttpsPort);
        set("web-https-protocol", webHttpsProtocol);
    }
    createInterface(&list);
}

void VxInterfaceFactory::asRootSetup() {
    for (auto& i : m_interfaces) {
        i->asRootSetup();
    }
}

bool VxInterfaceFactory::hasDeferred() const {
    for (const auto& i : m_interfaces) {
        if (i->getListener() != nullptr && i->getListener()->isDeferred()) {
            return true;
        }
    }
    return false;
}

void VxInterfaceFactory::bindDeferred() {
    for (auto& i : m_interfaces) {
        if (i->getListener() != nullptr) {
            i->getListener()->bindDeferred();
        }
    }
}

std::set<uint64_t> VxInterfaceFactory::listeningInodes() const {
    std::set<uint64_t> inodes;
    for (const auto& i : m_interfaces) {
        struct stat st{};
        if (i->getListener() != nullptr && i->getListener()->getSocket() >= 0 &&
            fstat(static_cast<int>(i->getListener()->getSocket()), &st) == 0) {
            inodes.insert(st.st_ino);
        }
    }
    return inodes;
}

void VxInterfaceFactory::start() {
    for (auto& w : m_workLists) {
        w->start();
    }
    for (auto& i : m_interfaces) {
        i->start();
    }
}

void VxInterfaceFactory::stop() {
    for (auto& w : m_workLists) {
        w->stop();
    }
    for (auto& i : m_interfaces) {
        i->stop();
    }
}

void VxInterfaceFactory::shutdown() {
    for (auto& w : m_workLists) {
        w->shutdown();
    }
    for (auto& i : m_interfaces) {
        i->shutdown();
    }
}

VxWorker* VxInterfaceFactory::getDefaultWorker() const {
    for (const auto& i : m_interfaces) {
        if (strcmp(i->getName(), "default") == 0) {
            return i->getWorker();
        }
    }
    return nullptr;
}

namespace {

// "'<pool>' <what>\t : %ld" in a malloc'ed text; a '%' of the name is doubled so that the
// report's one conversion stays the value's.
char* stats_format(const char* pool, const char* what) {
    std::string text = "'";
    for (const char* c = pool; *c != '\0'; ++c) {
        text += *c;
        if (*c == '%') {
            text += '%';
        }
    }
    text += std::string("' ") + what + "\t : %ld";
    return strdup(text.c_str());
}

void stats_line(ks_stats_record_t* line, char* format, int32_t value) {
    line->kind = KS_STATS_LABEL_GIVEBACK;
    line->label.format = format;
    line->value_type = KS_STATS_VALUE_INT;
    line->value.integer = value;
}

}  // namespace

void VxInterfaceFactory::addWorkListStats(ks_stats_record_t* lines, uint32_t* index) const {
    for (const auto& w : m_workLists) {
        int32_t active = w->getNumActiveWorkers();
        stats_line(&lines[*index], stats_format(w->getName(), "active"), active);
        stats_line(&lines[*index + 1], stats_format(w->getName(), "total"), w->getNumWorkers());
        *index += 2;
        vx_stats_threads_audit(static_cast<uint32_t>(active), w->getName());
    }
}

void VxInterfaceFactory::freeStatsString(void* text) {
    free(text);
}

void VxInterfaceFactory::getDefaultInterfaces(const VxInterfaceFactory* factory,
                                              VxInterface** http, VxInterface** https) {
    *http = nullptr;
    *https = nullptr;
    if (factory == nullptr) {
        return;
    }
    for (const auto& i : factory->m_interfaces) {
        if (strcmp(i->getName(), "default") == 0) {
            (i->getWebType() == h_type_http ? *http : *https) = i.get();
        }
    }
}
