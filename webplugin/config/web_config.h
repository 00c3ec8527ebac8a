// The web configuration: finds which kind of web server the plug-in is set up for (from
// kswebgtw.conf, the option -web_server, what is installed, or a question), creates that
// kind's configurator and forwards the engine's operations to it. GTWWebServerConfig is the
// base of the configurators of each kind: the options -web_directory, -iis_filter and
// -vhosts, the virtual hosts already protected (from kswebgtw.conf), the page that chooses
// the hosts to protect or unprotect, and the installation directory in kswebgtw.conf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webplugin/config/config.h"

enum GTWWebServerKind { GTW_WS_IIS = 0, GTW_WS_IPLANET = 1, GTW_WS_QDM = 2, GTW_WS_APACHE = 3 };

class GTWWebServerConfig : public GTWConfig {
  public:
    GTWWebServerConfig() = default;
    virtual ~GTWWebServerConfig() = default;

    uint32_t processOptions(bool configuring, bool firstConfiguration,
                            GTWCmdLine& cmdLine) override;
    uint32_t requestInformation(bool configuring, bool firstConfiguration) override;
    bool needsInformation(bool, bool) override { return true; }

    virtual uint32_t getVirtualHosts(std::string& selected, std::string* others);
    virtual uint32_t getServerUser(const std::string& host, std::string& user) = 0;
    virtual uint32_t getDocumentRoot(const std::string& host, std::string& root) = 0;
    virtual uint32_t getQueryContentsProgram(std::string&) { return GTWCFG_S_NOT_SUPPORTED; }
    virtual const std::string& getTypeName() const = 0;
    // Fills the server list (the web server's virtual hosts).
    virtual uint32_t discoverServers() = 0;
    virtual uint32_t saveInstallDir(bool flag);
    virtual uint32_t loadConfiguredState(bool configuring);
    virtual void clearInstallDir() { m_installDir.clear(); }

    // True when this run takes back every protected virtual host.
    bool unconfiguresAll() const;
    uint32_t prepareRollback();

    const std::string& configuredHosts() const { return m_configured; }
    const std::string& selectedHosts() const { return m_selected; }
    const std::string& otherHosts() const { return m_others; }
    const std::string& installDir() const { return m_installDir; }
    bool iisFilter() const { return m_iisFilter; }

  protected:
    std::string m_configured;
    std::string m_selected;
    std::string m_others;
    std::vector<std::string> m_servers;
    std::string m_installDir;
    bool m_iisFilter = true;
    bool m_hostsAsked = false;
};

// Which kinds are available and how their configurators are made. The default finds IIS by
// its module in the plug-in library directory and makes no other kind.
class GTWWebServerFactory {
  public:
    virtual ~GTWWebServerFactory() = default;
    virtual bool isAvailable(GTWWebServerKind kind);
    virtual GTWWebServerConfig* create(GTWWebServerKind kind);
    // The file whose presence makes the kind available; empty for a kind this build does not
    // support.
    virtual std::string pluginFile(GTWWebServerKind kind);
};

class GTWWebConfig : public GTWConfig {
  public:
    GTWWebConfig() = default;
    virtual ~GTWWebConfig();

    uint32_t configure(bool firstConfiguration) override;
    uint32_t restartWebServer() override;
    uint32_t processOptions(bool configuring, bool firstConfiguration,
                            GTWCmdLine& cmdLine) override;
    uint32_t requestInformation(bool configuring, bool firstConfiguration) override;
    uint32_t unconfigure(bool completely) override;
    bool needsInformation(bool configuring, bool firstConfiguration) override;

    uint32_t getVirtualHosts(std::string& selected, std::string* others);
    uint32_t getDocumentRoot(const std::string& host, std::string& root);
    uint32_t getQueryContentsProgram(std::string& path);
    bool unconfiguresAll() const;
    uint32_t prepareRollback();

    GTWWebServerConfig* configurator() const { return m_config; }
    const std::string& type() const { return m_type; }

    // The factory every web configuration uses (null: the default one); not owned.
    static void setFactory(GTWWebServerFactory* factory);

  private:
    uint32_t chooseWebServerType(bool configuring, bool firstConfiguration);
    uint32_t readConfiguredWebServerType();
    // Creates the configurator of m_type; checkAvailable: refuse a kind that is not there.
    uint32_t createConfigurator(bool checkAvailable);
    void showNoneInstalled();

    GTWWebServerConfig* m_config = nullptr;
    std::string m_type;
    bool m_pageChoice = false;
};

// The type names and choice texts of the kinds, in kind order.
const std::string& gtwcfg_web_server_type_name(GTWWebServerKind kind);
// The path of kswebgtw.conf in the configuration directory.
std::string gtwcfg_conf_path();
// Items of a comma-separated list: blanks before an item skipped, none in an empty text or
// one of blanks only; a final comma gives an empty last item.
std::vector<std::string> gtwcfg_split_list(const std::string& list);
std::string gtwcfg_join_list(const std::vector<std::string>& items);
