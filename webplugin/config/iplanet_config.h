// GTWiPlanetConfig: the configurator of the Sun Java System web server (type "iplanet"). These
// programs never offer the kind, so every operation that would examine or change the server
// refuses with the kind's "not supported" message; no file of the server is read or written.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/config/web_config.h"

inline constexpr uint32_t GTWCFG_MSG_IPLANET_NOT_SUPPORTED = 0x35E1E0E3u;
inline constexpr uint32_t GTWCFG_S_IPLANET_NOT_SUPPORTED = 0x35E1E1AFu;

class GTWiPlanetConfig : public GTWWebServerConfig {
  public:
    uint32_t configure(bool) override { return refuse(); }
    uint32_t requestInformation(bool, bool) override { return refuse(); }
    uint32_t unconfigure(bool) override { return refuse(); }
    // Says on every call that the kind is not supported, and asks for the page that refuses.
    bool needsInformation(bool, bool) override {
        show();
        return true;
    }
    uint32_t getServerUser(const std::string&, std::string&) override { return refuse(); }
    uint32_t getDocumentRoot(const std::string&, std::string&) override { return refuse(); }
    uint32_t getQueryContentsProgram(std::string&) override { return refuse(); }
    const std::string& getTypeName() const override {
        return gtwcfg_web_server_type_name(GTW_WS_IPLANET);
    }
    uint32_t discoverServers() override { return refuse(); }
    // The installation directory is kept.
    void clearInstallDir() override { show(); }

  private:
    void show();
    uint32_t refuse() {
        show();
        return GTWCFG_S_IPLANET_NOT_SUPPORTED;
    }
};
