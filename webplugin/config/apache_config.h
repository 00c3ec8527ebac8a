// The configurators of Apache-style servers: GTWApacheQDMConfig (type "qdm") and
// GTWApacheSSLConfig (type "apache") over their common base GTWApacheConfig, which holds an
// Apache configuration writer and model. These programs never offer either kind, so every
// operation that would examine or change the web server refuses, showing the "not supported"
// message of the QDM kind, or answers "not supported" without one; no web-server file is
// read or written.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/config/web_config.h"
#include "webplugin/core/apacheconfig/config_model.h"
#include "webplugin/core/apacheconfig/config_writer.h"

// Shown, then answered, by a refusal.
inline constexpr uint32_t GTWCFG_MSG_QDM_NOT_SUPPORTED = 0x35E1E0E6u;
inline constexpr uint32_t GTWCFG_S_QDM_NOT_SUPPORTED = 0x35E1E1ADu;
// The prompts for the configuration directory.
inline constexpr uint32_t GTWCFG_MSG_QDM_CONFIG_DIR = 0x35E1E096u;
inline constexpr uint32_t GTWCFG_MSG_APACHE_CONFIG_DIR = 0x35E1E0AFu;

class GTWApacheConfig : public GTWWebServerConfig {
  public:
    GTWApacheConfig() = default;
    ~GTWApacheConfig() override = default;

    uint32_t configure(bool) override { return refuse(); }
    uint32_t requestInformation(bool, bool) override { return refuse(); }
    uint32_t unconfigure(bool) override { return refuse(); }
    uint32_t getServerUser(const std::string&, std::string&) override { return refuse(); }
    uint32_t getDocumentRoot(const std::string&, std::string&) override { return refuse(); }
    uint32_t discoverServers() override { return refuse(); }

    // Whether the server's version is one the kind's module serves.
    virtual bool isVersionSupported() const = 0;
    // The message id of the prompt for the server's configuration directory; shows nothing.
    virtual uint32_t configDirectoryPrompt() const = 0;
    // Checks the server's configuration before a change.
    virtual uint32_t verifyConfiguration() = 0;
    // Brings the server's configuration in line with the plug-in's.
    virtual uint32_t updateConfiguration() { return refuse(); }

  protected:
    // Shows the QDM kind's "not supported" message and answers its status.
    uint32_t refuse();
    // The server's version number as the kind counts it; nothing sets it here.
    int m_version = 0;

  private:
    // The writer is made first and goes last.
    GTWApacheConfigWriter m_writer;
    GTWApacheConfiguration m_model;
};

class GTWApacheQDMConfig : public GTWApacheConfig {
  public:
    uint32_t configure(bool) override { return GTWCFG_S_NOT_SUPPORTED; }
    uint32_t unconfigure(bool) override { return GTWCFG_S_NOT_SUPPORTED; }
    uint32_t processOptions(bool, bool, GTWCmdLine&) override { return 0; }
    uint32_t getServerUser(const std::string&, std::string&) override { return 0; }
    const std::string& getTypeName() const override {
        return gtwcfg_web_server_type_name(GTW_WS_QDM);
    }
    void clearInstallDir() override {}
    bool isVersionSupported() const override { return m_version > 1; }
    uint32_t configDirectoryPrompt() const override { return GTWCFG_MSG_QDM_CONFIG_DIR; }
    uint32_t verifyConfiguration() override { return GTWCFG_S_NOT_SUPPORTED; }
    uint32_t updateConfiguration() override { return 0; }
};

class GTWApacheSSLConfig : public GTWApacheConfig {
  public:
    uint32_t configure(bool) override { return GTWCFG_S_NOT_SUPPORTED; }
    uint32_t unconfigure(bool) override { return GTWCFG_S_NOT_SUPPORTED; }
    uint32_t processOptions(bool, bool, GTWCmdLine&) override { return 0; }
    const std::string& getTypeName() const override {
        return gtwcfg_web_server_type_name(GTW_WS_APACHE);
    }
    void clearInstallDir() override {}
    bool isVersionSupported() const override { return m_version == 2 || m_version == 3; }
    uint32_t configDirectoryPrompt() const override { return GTWCFG_MSG_APACHE_CONFIG_DIR; }
    uint32_t verifyConfiguration() override { return GTWCFG_S_NOT_SUPPORTED; }
};
