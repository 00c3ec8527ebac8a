#include "webplugin/core/apacheconfig/vhost_config.h"

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"

namespace {

std::string toString(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

}  // namespace

uint32_t GTWApacheVHostConfiguration::initialize(const GTWLCPStringRef& serverName,
                                                 int32_t primaryPort,
                                                 const GTWLCPStringRef& userName,
                                                 const GTWLCPStringRef& documentRoot,
                                                 bool sslEnabled) {
    m_port = primaryPort;
    m_ssl = sslEnabled;
    m_initialized = m_serverName.assign(serverName) && m_user.assign(userName) &&
                    m_documentRoot.assign(documentRoot);
    return m_initialized ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWApacheVHostConfiguration::setVHostId(const GTWLCPStringRef& id, bool saved) {
    m_idSaved = saved;
    return m_id.assign(id) ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWApacheVHostConfiguration::getVHostId(GTWLCPStringRef* id) const {
    GTW_ASSERT(id);
    if (m_id.getLen() == 0) {
        return GTW_S_NOT_INITIALIZED;
    }
    id->set(m_id);
    return 0;
}

uint32_t GTWApacheVHostConfiguration::getServerName(GTWLCPStringRef* name) const {
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    if (name == nullptr) {
        return GTW_S_SYS_INVALID;
    }
    name->set(m_serverName);
    return 0;
}

uint32_t GTWApacheVHostConfiguration::getUserName(GTWLCPStringRef* name) const {
    GTW_ASSERT(name);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    name->set(m_user);
    return 0;
}

uint32_t GTWApacheVHostConfiguration::getDocumentRoot(GTWLCPStringRef* root) const {
    GTW_ASSERT(root);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    root->set(m_documentRoot);
    return 0;
}

uint32_t GTWApacheVHostConfiguration::getPrimaryPort(int32_t* port) const {
    GTW_ASSERT(port);
    if (!m_initialized) {
        return GTW_S_NOT_INITIALIZED;
    }
    *port = m_port;
    return 0;
}

uint32_t GTWApacheVHostConfiguration::addAlias(const GTWLCPStringRef& alias,
                                               const GTWLCPStringRef& target) {
    std::string a = toString(alias);
    for (auto& entry : m_aliases) {
        if (entry.first == a) {
            entry.second = toString(target);
            return 0;
        }
    }
    m_aliases.emplace_back(a, toString(target));
    return 0;
}

uint32_t GTWApacheVHostConfiguration::aliasIterReset() {
    m_aliasIter = 0;
    return 0;
}

bool GTWApacheVHostConfiguration::aliasIterNext(GTWLCPStringRef* alias, GTWLCPStringRef* target) {
    if (alias == nullptr || target == nullptr || m_aliasIter >= m_aliases.size()) {
        return false;
    }
    const auto& entry = m_aliases[m_aliasIter++];
    alias->set(entry.first.c_str(), static_cast<int32_t>(entry.first.size()), true);
    target->set(entry.second.c_str(), static_cast<int32_t>(entry.second.size()), true);
    return true;
}

uint32_t GTWApacheVHostConfiguration::setInsertPosition(const GTWLCPStringRef& file,
                                                        int32_t line) {
    m_insertLine = line;
    return m_insertFile.assign(file) ? 0 : GTW_S_NO_MEMORY;
}

uint32_t GTWApacheVHostConfiguration::getInsertPosition(GTWLCPStringRef* file,
                                                        int32_t* line) const {
    GTW_ASSERT(file && line);
    file->set(m_insertFile);
    *line = m_insertLine;
    return 0;
}
