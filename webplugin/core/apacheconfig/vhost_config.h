// GTWApacheVHostConfiguration: what the configuration model learns about one server of an
// Apache-style configuration, the main server or one VirtualHost section: name, primary port,
// user, document root, SSL, its identifier for the plug-in, its aliases and where lines for it
// are inserted. Most accessors answer 0x35F02010 until initialize.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/buffers/string.h"

class GTWApacheVHostConfiguration {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWApacheVHostConfiguration() = default;
    GTWApacheVHostConfiguration(const GTWApacheVHostConfiguration&) = delete;
    GTWApacheVHostConfiguration& operator=(const GTWApacheVHostConfiguration&) = delete;

    uint32_t initialize(const GTWLCPStringRef& serverName, int32_t primaryPort,
                        const GTWLCPStringRef& userName, const GTWLCPStringRef& documentRoot,
                        bool sslEnabled);
    // saved: the identifier is already written in the configuration.
    uint32_t setVHostId(const GTWLCPStringRef& id, bool saved);
    // 0x35F02010 while no identifier is set.
    uint32_t getVHostId(GTWLCPStringRef* id) const;
    bool vhostIdSaved() const { return m_idSaved; }
    uint32_t getServerName(GTWLCPStringRef* name) const;
    uint32_t getUserName(GTWLCPStringRef* name) const;
    uint32_t getDocumentRoot(GTWLCPStringRef* root) const;
    uint32_t getPrimaryPort(int32_t* port) const;
    bool getSSLEnabled() const { return m_ssl; }
    bool isInitialized() const { return m_initialized; }
    // The last target given for an alias wins.
    uint32_t addAlias(const GTWLCPStringRef& alias, const GTWLCPStringRef& target);
    uint32_t aliasIterReset();
    bool aliasIterNext(GTWLCPStringRef* alias, GTWLCPStringRef* target);
    uint32_t setInsertPosition(const GTWLCPStringRef& file, int32_t line);
    uint32_t getInsertPosition(GTWLCPStringRef* file, int32_t* line) const;

  private:
    GTWLCPString m_id;
    bool m_idSaved = false;
    int32_t m_port = 0;
    GTWLCPString m_user;
    GTWLCPString m_documentRoot;
    GTWLCPString m_serverName;
    bool m_ssl = false;
    bool m_initialized = false;
    std::vector<std::pair<std::string, std::string>> m_aliases;  // in the order first added
    size_t m_aliasIter = 0;
    GTWLCPString m_insertFile;
    int32_t m_insertLine = 0;
};
