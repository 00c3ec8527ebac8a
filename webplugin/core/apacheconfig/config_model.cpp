#include "webplugin/core/apacheconfig/config_model.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/apacheconfig/config_raw.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

constexpr const char* kModuleName = "kswebgtw_module";
constexpr const char* kServerIdDirective = "KSWebGTWServerId";
constexpr const char* kVHostIdDirective = "KSWebGTWVHostId";

const char* const kPositioned[] = {"LoadModule", "VirtualHost", "/VirtualHost"};
const char* const kKept[] = {
    kServerIdDirective, kVHostIdDirective, "SSLEngine", "SSLEnable", "DocumentRoot",
    "ServerName", "Port", "User", "ServerUserId", "AcceptFilter", "AddModule", "ErrorHeader",
    "AddInputFilter", "AddOutputFilter", "AddOutputFilterByType", "MaxRequestsPerThread",
    "MaxSpareThreads", "MaxThreads", "MaxThreadsPerChild", "MinSpareThreads", "IfModule",
    "Alias", "ScriptAlias"};

const char* const kFamily13[] = {"AcceptFilter", "AddModule", "ErrorHeader", "Port"};
const char* const kFamily20[] = {"AddInputFilter",       "AddOutputFilter",
                                 "AddOutputFilterByType", "MaxRequestsPerThread",
                                 "MaxSpareThreads",       "MaxThreads",
                                 "MaxThreadsPerChild",    "MinSpareThreads"};
const char* const kMpm20[] = {"worker.c", "prefork.c",     "perchild.c", "mpm_winnt.c",
                              "beos.c",   "mpm_netware.c", "mpm_os2.c"};

// Module libraries by server kind; webserver_lonvar's platform is not served by this build.
const char* const kShlibNames[] = {"ksgtw-apache-modssl", "ksgtw-apache20", nullptr, "ksgtw-qdm",
                                   "ksgtw-qdm20"};

template <size_t N>
bool inTable(const std::string& name, const char* const (&table)[N]) {
    for (const char* entry : table) {
        if (name == entry) {
            return true;
        }
    }
    return false;
}

std::string toString(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

GTWLCPStringRef refTo(const std::string& s) {
    return GTWLCPStringRef(s.c_str(), static_cast<int32_t>(s.size()), true);
}

// A kept line's directive and its value, with one pair of enclosing quotes removed when
// unquote is set. The node itself is left as parsed.
struct Line {
    std::string directive;
    std::string value;
    GTWApacheConfigFileNode* node;
};

Line lineOf(GTWApacheConfigFileNode* node, bool unquote) {
    GTWLCPStringRef d, v;
    node->getValues(&d, &v);
    Line line{toString(d), toString(v), node};
    if (unquote && line.value.size() >= 2 && line.value.front() == '"' &&
        line.value.back() == '"') {
        line.value = line.value.substr(1, line.value.size() - 2);
    }
    return line;
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int32_t decimal(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

bool isStandardPort(int32_t port, bool ssl) {
    return (port == 80 && !ssl) || (port == 443 && ssl);
}

// One alias token from *at: a quoted token runs to the next quote (or the end), any other to
// the next white space; trailing slashes are dropped.
std::string directoryToken(const std::string& value, size_t* at) {
    size_t i = *at;
    std::string token;
    if (i < value.size() && value[i] == '"') {
        size_t close = value.find('"', i + 1);
        token = value.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
        i = close == std::string::npos ? value.size() : close + 1;
    } else {
        size_t end = i;
        while (end < value.size() && !isBlank(value[end])) {
            ++end;
        }
        token = value.substr(i, end - i);
        i = end;
    }
    while (!token.empty() && token.back() == '/') {
        token.pop_back();
    }
    *at = i;
    return token;
}

void skipBlanks(const std::string& value, size_t* at) {
    while (*at < value.size() && isBlank(value[*at])) {
        ++*at;
    }
}

// The main server's name when the configuration gives none: the host's canonical name.
uint32_t defaultServerName(std::string* name) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return GTW_S_NO_MEMORY;
    }
    GTWLCPString canonical;
    int st = gtw_resolve_server_name(host, canonical);
    if (st != 0) {
        return static_cast<uint32_t>(st);
    }
    *name = toString(canonical);
    return 0;
}

// A module path with blanks goes in quotes, so that it stays one argument.
std::string moduleLine(const std::string& path) {
    bool blank = false;
    for (char c : path) {
        blank = blank || isBlank(c);
    }
    return std::string("LoadModule ") + kModuleName + " " + (blank ? "\"" + path + "\"" : path) +
           "\n";
}

}  // namespace

uint32_t GTWApacheConfiguration::splitServerNameAndPort(const std::string& value,
                                                        std::string* name, std::string* port) {
    if (value.empty()) {
        return GTW_S_SYS_INVALID;
    }
    std::string v = value;
    if (v.back() == '>') {
        v.pop_back();
    }
    if (v.empty()) {
        return 0;
    }
    size_t portAt = std::string::npos;
    if (v[0] == '[') {
        size_t close = v.find(']');
        if (close != std::string::npos && close + 2 < v.size() && v[close + 1] == ':') {
            portAt = close + 2;
        }
    } else {
        size_t colon = v.find(':');
        if (colon != std::string::npos && colon + 1 < v.size()) {
            portAt = colon + 1;
        }
    }
    bool digit = portAt != std::string::npos && portAt < v.size() &&
                 std::isdigit(static_cast<unsigned char>(v[portAt])) != 0;
    if (name != nullptr) {
        *name = digit ? v.substr(0, portAt - 1) : v;
    }
    if (port != nullptr) {
        *port = digit ? v.substr(portAt) : std::string();
    }
    return 0;
}

int32_t GTWApacheConfiguration::primaryPortOf(const std::string& addresses) {
    int32_t q = 0;
    size_t at = 0;
    while (at < addresses.size()) {
        skipBlanks(addresses, &at);
        if (at >= addresses.size() || addresses[at] == '#') {
            break;
        }
        size_t end = at;
        while (end < addresses.size() && !isBlank(addresses[end])) {
            ++end;
        }
        std::string port;
        int32_t p = splitServerNameAndPort(addresses.substr(at, end - at), nullptr, &port) == 0
                        ? decimal(port)
                        : 0;
        at = end;
        if (p == 80) {
            q = 80;
        } else if (p == 443 && q != 80) {
            q = 443;
        } else if (q == 0) {
            q = p;
        } else if (p < q) {
            q = p;
        }
    }
    return q;
}

void GTWApacheConfiguration::parseAliasValue(const std::string& value, std::string* alias,
                                             std::string* directory) {
    size_t at = 0;
    skipBlanks(value, &at);
    *alias = directoryToken(value, &at);
    skipBlanks(value, &at);
    *directory = directoryToken(value, &at);
}

uint32_t GTWApacheConfiguration::getShlibName(webserver_type type, GTWLCPString* name) {
    GTW_ASSERT(name);
    name->clear();
    if (type == webserver_lonvar) {
        return GTW_S_NOT_SUPPORTED;
    }
    if (type < webserver_apache || type > webserver_qdm20) {
        return GTW_S_NO_MEMORY;
    }
    const char* dir = gtw_get_path(GTW_PLUGIN_LIB_DIR);
    bool ok = dir != nullptr && name->append(dir) && name->append(kShlibNames[type]) &&
              name->append(".so");
    return ok ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWApacheConfiguration::initialize(const GTWLCPStringRef& configFile,
                                            bool distinguishSharedNames) {
    m_distinguishSharedNames = distinguishSharedNames;
    m_configFile = toString(configFile);
    uint32_t st = m_parsedConfig.setConfigFile(configFile);
    for (const char* name : kPositioned) {
        if (st == 0) {
            st = m_parsedConfig.registerDirective(GTWLCPStringRef(name), true);
        }
    }
    for (const char* name : kKept) {
        if (st == 0) {
            st = m_parsedConfig.registerDirective(GTWLCPStringRef(name), false);
        }
    }
    if (st == 0) {
        st = m_parsedConfig.parseFile();
    }
    if (st == 0) {
        st = parseApacheVersion();
    }
    if (st == 0) {
        st = parseVRWebGTWConfigured();
    }
    if (st == 0) {
        st = locateLoadModulePosition();
    }
    if (st == 0) {
        st = parseMainServerConfiguration();
    }
    if (st == 0) {
        st = parseVirtualHostConfigurations();
    }
    m_initialized = st == 0;
    return st;
}

uint32_t GTWApacheConfiguration::parseApacheVersion() {
    int hits13 = 0;
    int hits20 = 0;
    m_parsedConfig.iterReset();
    GTWApacheConfigFileNode* node = nullptr;
    while (m_parsedConfig.iterNext(&node)) {
        Line l = lineOf(node, false);
        hits13 += inTable(l.directive, kFamily13) ? 1 : 0;
        hits20 += inTable(l.directive, kFamily20) ? 1 : 0;
        hits20 += l.directive == "IfModule" && inTable(l.value, kMpm20) ? 1 : 0;
    }
    if (hits13 > 0 && hits20 == 0) {
        m_apacheVersion = 1;
    } else if (hits20 > 0 && hits13 == 0) {
        m_apacheVersion = 2;
    }
    return 0;
}

uint32_t GTWApacheConfiguration::parseVRWebGTWConfigured() {
    m_parsedConfig.iterReset();
    GTWApacheConfigFileNode* node = nullptr;
    while (!(m_loadModuleConfigured && m_serverIdConfigured) && m_parsedConfig.iterNext(&node)) {
        Line l = lineOf(node, true);
        if (l.directive == kServerIdDirective) {
            m_serverIdConfigured = true;
        } else if (l.directive == "LoadModule" &&
                   l.value.compare(0, std::strlen(kModuleName), kModuleName) == 0) {
            // The line as it stands (its quoting kept), to be moved as it is.
            GTWLCPString text;
            GTWLCPString file;
            int32_t line = 0;
            uint32_t st = node->getLine(&text);
            if (st == 0) {
                st = node->getPosition(&file, &line);
            }
            if (st != 0) {
                return st;
            }
            m_loadModuleText = toString(text);
            m_loadModuleFile = toString(file);
            m_loadModuleLine = line;
            m_loadModuleConfigured = true;
        }
    }
    return 0;
}

uint32_t GTWApacheConfiguration::locateLoadModulePosition() {
    GTWApacheConfigFileRaw raw(refTo(m_configFile));
    char buf[256];
    std::string file;
    int32_t line = 0;
    while (raw.getLine(buf, sizeof buf) == 0) {
        bool addModule = std::strncmp(buf, "AddModule mod_so.c", 18) == 0;
        if (addModule || std::strncmp(buf, "ClearModuleList", 15) == 0) {
            GTWLCPString at;
            if (raw.getCurrentPosition(&at, &line, false) != 0) {
                return GTW_S_NO_MEMORY;
            }
            file = toString(at);
        }
        if (addModule) {
            break;
        }
    }
    m_loadModuleInsertFile = file.empty() ? m_configFile : file;
    m_loadModuleInsertLine = file.empty() ? 1 : line + 1;
    return 0;
}

uint32_t GTWApacheConfiguration::parseMainServerConfiguration() {
    auto record = std::make_unique<GTWApacheVHostConfiguration>();
    std::string serverName, documentRoot, user, id;
    bool ssl = false;
    bool inHost = false;
    m_parsedConfig.iterReset();
    GTWApacheConfigFileNode* node = nullptr;
    while (m_parsedConfig.iterNext(&node)) {
        Line l = lineOf(node, true);
        bool alias = l.directive == "Alias" || l.directive == "ScriptAlias";
        if (alias) {
            l = lineOf(node, false);
        }
        if (l.directive == "VirtualHost") {
            inHost = true;
        } else if (l.directive == "/VirtualHost") {
            inHost = false;
        } else if (inHost) {
            continue;
        } else if (l.directive == "ServerName") {
            uint32_t st = splitServerNameAndPort(l.value, &serverName, nullptr);
            if (st != 0) {
                return st;
            }
        } else if (l.directive == "DocumentRoot") {
            documentRoot = l.value;
        } else if (l.directive == "User" || l.directive == "ServerUserId") {
            user = l.value;
        } else if (l.directive == "SSLEnable") {
            ssl = true;
        } else if (l.directive == "SSLEngine") {
            ssl = ssl || l.value == "on";
        } else if (l.directive == kVHostIdDirective) {
            id = l.value;
        } else if (alias) {
            std::string a, d;
            parseAliasValue(l.value, &a, &d);
            uint32_t st = record->addAlias(refTo(a), refTo(d));
            if (st != 0) {
                return st;
            }
        }
    }
    if (serverName.empty()) {
        uint32_t st = defaultServerName(&serverName);
        if (st != 0) {
            return st;
        }
    }
    if (serverName.empty() || documentRoot.empty()) {
        return GTWAPACHE_S_MISSING_OPTIONS;
    }
    int32_t end = 0;
    uint32_t st =
        record->initialize(refTo(serverName), 0, refTo(user), refTo(documentRoot), ssl);
    if (st == 0) {
        st = id.empty() ? record->setVHostId(refTo(serverName), false)
                        : record->setVHostId(refTo(id), true);
    }
    if (st == 0) {
        st = m_parsedConfig.getEOFLineNumber(&end);
    }
    if (st == 0) {
        st = record->setInsertPosition(refTo(m_configFile), end);
    }
    if (st != 0) {
        return st;
    }
    m_mainServer = record.get();
    m_vhostList.push_back(std::move(record));
    return 0;
}

uint32_t GTWApacheConfiguration::parseVirtualHostConfigurations() {
    if (m_mainServer == nullptr) {
        return GTW_S_NOT_INITIALIZED;
    }
    std::unique_ptr<GTWApacheVHostConfiguration> open;
    std::string serverName, documentRoot, user;
    int32_t port = 0;
    bool ssl = false;
    m_parsedConfig.iterReset();
    GTWApacheConfigFileNode* node = nullptr;
    while (m_parsedConfig.iterNext(&node)) {
        Line l = lineOf(node, true);
        bool alias = l.directive == "Alias" || l.directive == "ScriptAlias";
        if (alias) {
            l = lineOf(node, false);
        }
        if (l.directive == "VirtualHost") {
            GTWLCPStringRef name, root, runAs;
            if (m_mainServer->getServerName(&name) != 0 ||
                m_mainServer->getDocumentRoot(&root) != 0 ||
                m_mainServer->getUserName(&runAs) != 0) {
                return GTW_S_SYS_INVALID;
            }
            serverName = toString(name);
            documentRoot = toString(root);
            user = toString(runAs);
            ssl = m_mainServer->getSSLEnabled();
            open = std::make_unique<GTWApacheVHostConfiguration>();
            m_mainServer->aliasIterReset();
            GTWLCPStringRef a, d;
            while (m_mainServer->aliasIterNext(&a, &d)) {
                open->addAlias(a, d);
            }
            port = primaryPortOf(l.value);
            continue;
        }
        if (l.directive == "/VirtualHost") {
            if (!open) {
                return GTWAPACHE_S_MISSING_OPTIONS;
            }
            GTWLCPString file;
            int32_t line = 0;
            uint32_t st =
                open->initialize(refTo(serverName), port, refTo(user), refTo(documentRoot), ssl);
            if (st == 0) {
                st = node->getPosition(&file, &line);
            }
            if (st == 0) {
                st = open->setInsertPosition(file, line);
            }
            if (st != 0) {
                return st;
            }
            m_vhostList.push_back(std::move(open));
            continue;
        }
        if (!open) {
            continue;
        }
        if (l.directive == "DocumentRoot") {
            documentRoot = l.value;
        } else if (l.directive == "ServerName") {
            std::string p;
            uint32_t st = splitServerNameAndPort(l.value, &serverName, &p);
            if (st != 0) {
                return st;
            }
            if (decimal(p) > 0) {
                port = decimal(p);
            }
        } else if (l.directive == "Port") {
            port = decimal(l.value);
        } else if (l.directive == "User" || l.directive == "ServerUserId") {
            user = l.value;
        } else if (alias) {
            std::string a, d;
            parseAliasValue(l.value, &a, &d);
            open->addAlias(refTo(a), refTo(d));
        } else if (l.directive == "SSLEnable") {
            ssl = true;
        } else if (l.directive == "SSLEngine") {
            ssl = ssl || l.value == "on";
        } else if (l.directive == kVHostIdDirective) {
            // An empty identifier counts as absent.
            if (!l.value.empty()) {
                uint32_t st = open->setVHostId(refTo(l.value), true);
                if (st != 0) {
                    return st;
                }
            }
        }
    }
    for (auto& record : m_vhostList) {
        GTWLCPStringRef id;
        if (record->getVHostId(&id) != 0) {
            uint32_t st = setVHostId(record.get());
            if (st != 0) {
                return st;
            }
        }
    }
    return 0;
}

uint32_t GTWApacheConfiguration::setVHostId(GTWApacheVHostConfiguration* vhost) {
    int32_t p = 0;
    vhost->getPrimaryPort(&p);
    bool ssl = vhost->getSSLEnabled();
    GTWLCPStringRef nameRef;
    uint32_t st = vhost->getServerName(&nameRef);
    if (st != 0) {
        return st;
    }
    std::string name = toString(nameRef);
    std::string withPort = name + ":" + std::to_string(p);
    std::string id = name;
    if (isStandardPort(p, ssl)) {
        if (m_distinguishSharedNames) {
            GTWLCPStringRef rootRef;
            vhost->getDocumentRoot(&rootRef);
            std::string root = toString(rootRef);
            const GTWApacheVHostConfiguration* portless = nullptr;
            const GTWApacheVHostConfiguration* otherProtocol = nullptr;
            for (const auto& other : m_vhostList) {
                if (other.get() == vhost) {
                    continue;
                }
                GTWLCPStringRef otherName;
                if ((st = other->getServerName(&otherName)) != 0) {
                    return st;
                }
                if (toString(otherName) != name) {
                    continue;
                }
                int32_t op = 0;
                other->getPrimaryPort(&op);
                if (op == 0) {
                    portless = other.get();
                } else if (isStandardPort(op, other->getSSLEnabled()) && op != p) {
                    otherProtocol = other.get();
                }
            }
            for (const auto* twin : {portless, otherProtocol}) {
                GTWLCPStringRef twinRoot;
                if (twin != nullptr && twin->getDocumentRoot(&twinRoot) == 0 &&
                    toString(twinRoot) != root) {
                    id = withPort;
                }
            }
        }
    } else if (p > 0) {
        id = withPort;
    }
    return vhost->setVHostId(refTo(id), false);
}

uint32_t GTWApacheConfiguration::getApacheVersion(int* version) const {
    if (version == nullptr) {
        return GTW_S_SYS_INVALID;
    }
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    *version = m_apacheVersion;
    return 0;
}

uint32_t GTWApacheConfiguration::isLoadModuleConfigured(bool* configured) const {
    GTW_ASSERT(configured);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    *configured = m_loadModuleConfigured;
    return 0;
}

uint32_t GTWApacheConfiguration::isServerIdConfigured(bool* configured) const {
    GTW_ASSERT(configured);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    *configured = m_serverIdConfigured;
    return 0;
}

uint32_t GTWApacheConfiguration::getVHostIdList(std::vector<GTWLCPStringRef>* ids) const {
    GTW_ASSERT(ids);
    for (const auto& record : m_vhostList) {
        GTWLCPStringRef id;
        uint32_t st = record->getVHostId(&id);
        if (st != 0) {
            return st;
        }
        bool known = false;
        for (const auto& listed : *ids) {
            known = known || toString(listed) == toString(id);
        }
        if (!known) {
            ids->push_back(id);
        }
    }
    return 0;
}

uint32_t GTWApacheConfiguration::getVHostConfiguration(
    const GTWLCPStringRef& id, GTWApacheVHostConfiguration** vhostConfig) const {
    GTW_ASSERT(vhostConfig);
    *vhostConfig = nullptr;
    for (const auto& record : m_vhostList) {
        GTWLCPStringRef own;
        if (record->getVHostId(&own) == 0 && toString(own) == toString(id)) {
            *vhostConfig = record.get();
            return 0;
        }
    }
    return GTW_S_SYS_INVALID;
}

uint32_t GTWApacheConfiguration::registerVHostIdDirectives(GTWApacheConfigWriter& writer) const {
    for (const auto& record : m_vhostList) {
        if (record->vhostIdSaved()) {
            continue;
        }
        GTWLCPStringRef file, id;
        int32_t line = 0;
        record->getInsertPosition(&file, &line);
        uint32_t st = record->getVHostId(&id);
        if (st == 0) {
            std::string text = std::string(kVHostIdDirective) + " " + toString(id) + "\n";
            st = writer.insertLine(file, line, refTo(text));
        }
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t GTWApacheConfiguration::moveLoadModule(GTWApacheConfigWriter& writer) const {
    if (m_loadModuleFile == m_loadModuleInsertFile &&
        m_loadModuleInsertLine >= m_loadModuleLine) {
        return 0;
    }
    std::string text = m_loadModuleText + "\n";
    uint32_t st =
        writer.insertLine(refTo(m_loadModuleInsertFile), m_loadModuleInsertLine, refTo(text));
    if (st == 0) {
        st = writer.deleteLine(refTo(m_loadModuleFile), m_loadModuleLine);
    }
    return st;
}

uint32_t GTWApacheConfiguration::updateLoadModuleDirective(GTWApacheConfigWriter& writer) const {
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    if (!m_loadModuleConfigured) {
        return GTW_S_SYS_INVALID;
    }
    return moveLoadModule(writer);
}

uint32_t GTWApacheConfiguration::updateLoadModuleDirective(
    GTWApacheConfigWriter& writer, const GTWLCPStringRef& modulePath) const {
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    if (m_loadModuleConfigured) {
        return moveLoadModule(writer);
    }
    std::string text = moduleLine(toString(modulePath));
    return writer.insertLine(refTo(m_loadModuleInsertFile), m_loadModuleInsertLine, refTo(text));
}

uint32_t GTWApacheConfiguration::getEOFPosition(GTWLCPStringRef* fileName,
                                                int32_t* lineNumber) const {
    GTW_ASSERT(fileName && lineNumber);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    fileName->set(m_configFile.c_str(), static_cast<int32_t>(m_configFile.size()), true);
    return m_parsedConfig.getEOFLineNumber(lineNumber);
}
