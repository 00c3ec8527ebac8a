// Stands in for the proxy configuration (registration, service, kswebgtw.conf entries) and the
// IIS configurators until they are built: see stand_ins.h.
#include "webplugin/config/pending/stand_ins.h"

#include "webplugin/config/config_main.h"
#include "webplugin/core/file/stanza.h"

namespace {

const char* const kProxyOptions[] = {"admin_id", "admin_pwd", "host",      "auth_port",
                                     "ssl_enable", "keyfile", "key_pwd",   "key_label",
                                     "ssl_port", "remove",    "iis_ext_request_uri"};

class StandInProxyConfig : public GTWConfig {
  public:
    explicit StandInProxyConfig(GTWWebConfig& web) : m_web(web) {}
    virtual ~StandInProxyConfig() = default;

    uint32_t processOptions(bool, bool, GTWCmdLine& cmdLine) override {
        for (const char* name : kProxyOptions) {
            if (gtwcfg_find_option(cmdLine, name, nullptr)) {
                gtwcfg_validated(cmdLine, name);
            }
        }
        return 0;
    }
    uint32_t requestInformation(bool, bool) override { return 0; }
    uint32_t configure(bool) override {
        if (m_web.configurator() == nullptr) {
            return GTWCFG_S_NOT_INIT;
        }
        std::string selected;
        m_web.getVirtualHosts(selected, nullptr);
        std::string path = gtwcfg_conf_path();
        uint32_t st = 0;
        gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), GTW_STZ_UPDATE, &st);
        if (h == nullptr) {
            return st;
        }
        gtwStzAddStanza(h, "ksweb-plugins");
        gtwStzAddEntry(h, "web-server", m_web.configurator()->getTypeName().c_str());
        for (const std::string& host : gtwcfg_split_list(selected)) {
            gtwStzInsertEntry(h, "virtual-host", host.c_str());
        }
        st = h->stzStatus;
        gtwStzFileClose(h);
        return st;
    }
    uint32_t unconfigure(bool) override { return 0; }

  private:
    GTWWebConfig& m_web;
};

class StandInIISConfig : public GTWWebServerConfig {
  public:
    uint32_t configure(bool) override { return 0; }
    uint32_t unconfigure(bool) override { return 0; }
    uint32_t getServerUser(const std::string&, std::string& user) override {
        user.clear();
        return 0;
    }
    uint32_t getDocumentRoot(const std::string&, std::string& root) override {
        root.clear();
        return 0;
    }
    const std::string& getTypeName() const override {
        return gtwcfg_web_server_type_name(GTW_WS_IIS);
    }
    uint32_t discoverServers() override {
        m_servers = {"Default Web Site"};
        return 0;
    }
};

}  // namespace

std::unique_ptr<GTWConfig> gtwcfg_stand_in_proxy_config(GTWWebConfig& web) {
    return std::make_unique<StandInProxyConfig>(web);
}

GTWWebServerConfig* gtwcfg_stand_in_web_server(GTWWebServerKind kind) {
    return kind == GTW_WS_IIS ? new StandInIISConfig : nullptr;
}

std::unique_ptr<GTWConfig> gtwcfg_default_proxy_config(GTWWebConfig& web) {
    return gtwcfg_stand_in_proxy_config(web);
}
