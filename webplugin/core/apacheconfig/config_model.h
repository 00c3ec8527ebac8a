// GTWApacheConfiguration: the model of one Apache-style server configuration (the main file and
// everything it includes): the main server and every virtual host as records, the server's
// version family, whether the plug-in's LoadModule and KSWebGTWServerId lines are present, and
// where the plug-in's LoadModule line belongs. The model only reads files; the edits that
// register the plug-in are queued on a writer that the caller passes in and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webplugin/core/apacheconfig/config_parsed.h"
#include "webplugin/core/apacheconfig/config_writer.h"
#include "webplugin/core/apacheconfig/vhost_config.h"
#include "webplugin/core/buffers/string.h"

// "The necessary configuration options could not be found in the configuration file."
inline constexpr uint32_t GTWAPACHE_S_MISSING_OPTIONS = 0x35E1E0ECu;

class GTWApacheConfiguration {
  public:
    // The kinds of server for which a plug-in module library exists.
    enum webserver_type {
        webserver_apache = 0,
        webserver_apache20 = 1,
        webserver_lonvar = 2,
        webserver_qdm = 3,
        webserver_qdm20 = 4,
    };

    GTWApacheConfiguration() = default;
    virtual ~GTWApacheConfiguration() = default;
    GTWApacheConfiguration(const GTWApacheConfiguration&) = delete;
    GTWApacheConfiguration& operator=(const GTWApacheConfiguration&) = delete;

    // Reads and models the whole configuration. distinguishSharedNames gives hosts that share
    // a name with another host on the other standard port (or with a portless one) and serve
    // another document root identifiers with their ports.
    uint32_t initialize(const GTWLCPStringRef& configFile, bool distinguishSharedNames);
    bool isInitialized() const { return m_initialized; }
    // 0 undetermined, 1 the 1.3 family, 2 the 2.0 family.
    uint32_t getApacheVersion(int* version) const;
    uint32_t isLoadModuleConfigured(bool* configured) const;
    uint32_t isServerIdConfigured(bool* configured) const;
    // Appends each distinct identifier once, main server first.
    uint32_t getVHostIdList(std::vector<GTWLCPStringRef>* ids) const;
    // The record with the identifier; 0x35F02035 (and null) when there is none.
    uint32_t getVHostConfiguration(const GTWLCPStringRef& id,
                                   GTWApacheVHostConfiguration** vhostConfig) const;
    // Queues a KSWebGTWVHostId line for every server whose identifier is not in the file yet:
    // for a virtual host before its closing tag, for the main server at the main file's end.
    uint32_t registerVHostIdDirectives(GTWApacheConfigWriter& writer) const;
    // Moves the plug-in's LoadModule line to where it belongs (0x35F02035 without one).
    uint32_t updateLoadModuleDirective(GTWApacheConfigWriter& writer) const;
    // The same, or queues a new LoadModule line for the module path when there is none.
    uint32_t updateLoadModuleDirective(GTWApacheConfigWriter& writer,
                                       const GTWLCPStringRef& modulePath) const;
    uint32_t getEOFPosition(GTWLCPStringRef* fileName, int32_t* lineNumber) const;

    // The module library of a server kind in the installation's plug-in library directory;
    // 0x35F02001 for webserver_lonvar, whose platform this build does not serve.
    static uint32_t getShlibName(webserver_type type, GTWLCPString* name);
    // "name:port", "[v6]:port" or "name": the port only when it begins with a digit.
    static uint32_t splitServerNameAndPort(const std::string& value, std::string* name,
                                           std::string* port);
    // The primary port of a VirtualHost address list: 80 over 443 over the least other port;
    // an address without a port makes it 0.
    static int32_t primaryPortOf(const std::string& addresses);
    // "alias directory" with either token in double quotes; trailing "/" dropped from both.
    static void parseAliasValue(const std::string& value, std::string* alias,
                                std::string* directory);

  private:
    uint32_t parseApacheVersion();
    uint32_t parseVRWebGTWConfigured();
    uint32_t locateLoadModulePosition();
    uint32_t parseMainServerConfiguration();
    uint32_t parseVirtualHostConfigurations();
    uint32_t setVHostId(GTWApacheVHostConfiguration* vhost);
    uint32_t moveLoadModule(GTWApacheConfigWriter& writer) const;

    std::string m_configFile;
    GTWApacheConfigFileParsed m_parsedConfig;
    std::vector<std::unique_ptr<GTWApacheVHostConfiguration>> m_vhostList;
    GTWApacheVHostConfiguration* m_mainServer = nullptr;
    bool m_initialized = false;
    bool m_distinguishSharedNames = false;
    int m_apacheVersion = 0;
    bool m_loadModuleConfigured = false;
    bool m_serverIdConfigured = false;
    std::string m_loadModuleFile;
    int32_t m_loadModuleLine = 0;
    std::string m_loadModuleInsertFile;
    int32_t m_loadModuleInsertLine = 0;
    std::string m_loadModuleText;
};
