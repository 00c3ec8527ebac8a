// Stands in for the IIS 5 and 6 configurator until it is built: see stand_ins.h.
#include "webplugin/config/pending/stand_ins.h"

#include "webplugin/config/config_main.h"

namespace {

// Each operation overridden here returns 0 without touching a web server. The user and document
// root come back as empty strings, so a caller must take empty as "not known".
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

// The caller owns the new object; for kinds other than GTW_WS_IIS it gets null.
GTWWebServerConfig* gtwcfg_stand_in_web_server(GTWWebServerKind kind) {
    return kind == GTW_WS_IIS ? new StandInIISConfig : nullptr;
}
