// The IIS configurators of the configuration programs. GTWIISConfig is their base: the IIS
// version of the machine, whether the IIS plug-in is installed, the web sites found through
// the metabase classes, the account IIS runs as, the site lister as the contents program, and
// the plug-in's log directory with access for the IIS worker accounts. GTWIISModuleConfig
// configures IIS 7 and later, where the plug-in is the native module KSX_IIS: it installs and
// removes the module with the stand-in host's appcmd, whose path is the setting [iis] appcmd
// (KS_IIS_APPCMD), by default <install root>/bin/appcmd.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "webplugin/config/web_config.h"
#include "webplugin/core/system/adsi_object.h"

class GTWIISConfig : public GTWWebServerConfig {
  public:
    GTWIISConfig();
    ~GTWIISConfig() override;

    uint32_t configure(bool firstConfiguration) override;
    uint32_t unconfigure(bool completely) override;
    uint32_t getServerUser(const std::string& host, std::string& user) override;
    uint32_t getDocumentRoot(const std::string& host, std::string& root) override;
    uint32_t getQueryContentsProgram(std::string& path) override;
    const std::string& getTypeName() const override;

    // 7 for Windows 6 and later, 6 for 5.2, 5 for 5.0 and 5.1, 0 before.
    static int getIISVersion();
    // The IIS plug-in module lies in the plug-in library directory.
    static bool isInstalled();
    // Where the IIS 7 plug-in file is installed.
    static std::string pluginFilePath();
    bool needs64BitPlugin();
    uint32_t setupLogDirectory();
    // Fills the server list with the web service node's sites (what it held before goes).
    uint32_t findWebSites(GTWADObject& webService);

    // The sites found, in the order of the server list.
    const std::vector<std::unique_ptr<GTWADObject>>& siteObjects() const { return m_sites; }

  protected:
    std::string m_account;
    bool m_accountKnown = false;
    int m_iisVersion = 0;
    std::string m_pluginFile;         // "ksgtw-iis7.so"
    std::string m_pluginPath;         // the library directory and the file
    std::string m_pluginDescription;  // product name and release

  private:
    std::vector<std::unique_ptr<GTWADObject>> m_sites;
};

class GTWIISModuleConfig : public GTWIISConfig {
  public:
    uint32_t configure(bool firstConfiguration) override;
    uint32_t unconfigure(bool completely) override;
    uint32_t restartWebServer() override;
    uint32_t discoverServers() override;
    // Runs appcmd with the arguments; 0, or its failure (it could not start 0x35F023ED, an
    // exit code other than 0 0x35F0205F with its output).
    uint32_t runAppcmd(const std::vector<std::string>& arguments);

    static constexpr const char* kModuleName = "KSX_IIS";

  private:
    bool m_restartNeeded = false;
};

// A metabase text as UTF-8; the text of a status.
std::string gtwcfg_utf8(const GTWSysWString& text);
std::string gtwcfg_status_text(uint32_t status);

// The appcmd program the IIS 7 configurator runs.
std::string gtwcfg_appcmd_path();
