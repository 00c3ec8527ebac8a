// GTWProxyConfig: the configurator of the plug-in's authorization server. It logs in to the
// policy server through the policy administration API, registers the server there, makes
// the plug-in's groups, action group, ACL and object spaces, writes the server's entries into
// kswebgtw.conf and creates the service KSWebGTW; unconfiguration takes them back. Its
// options and questions (administrator, host name, port, remove choice) come first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "webplugin/config/config.h"
#include "webplugin/config/web_config.h"
#include "webruntime/ksadminapi/ksadminapi.h"

class GTWProxyConfig : public GTWConfig {
  public:
    explicit GTWProxyConfig(GTWWebConfig* server = nullptr);
    ~GTWProxyConfig() override;
    GTWProxyConfig(const GTWProxyConfig&) = delete;
    GTWProxyConfig& operator=(const GTWProxyConfig&) = delete;

    uint32_t configure(bool firstConfiguration) override;
    uint32_t processOptions(bool configuring, bool firstConfiguration,
                            GTWCmdLine& cmdLine) override;
    uint32_t requestInformation(bool configuring, bool firstConfiguration) override;
    uint32_t unconfigure(bool completely) override;
    bool needsInformation(bool configuring, bool firstConfiguration) override;

    uint32_t setServer(GTWWebConfig* server);
    // How long each of the at most 30 waits for an old service's stop lasts (a second).
    void setServiceStopWait(int ms) { m_stopWaitMs = ms; }

    static constexpr uint32_t kDefaultAuthPort = 7237;

  private:
    uint32_t checkAdminResponse(kqadmin_response* resp, const char* command,
                                uint32_t acceptedCode);
    // Reports a failed answer (not responding, or the command and the answer's text) and
    // frees it; nothing for a success.
    void reportAnswer(kqadmin_response* resp, const char* command);
    uint32_t openAdminContext(bool configuring);
    static uint32_t resolveSystemName(std::string& name);
    uint32_t createGroup(const char* name, const char* description);
    uint32_t configureServer();
    uint32_t createAcls();
    uint32_t configureObjectSpace();
    uint32_t configureLdapSSL();
    uint32_t configureProxyInterface();
    uint32_t configureVirtualHosts();
    uint32_t createService();
    uint32_t removeObjectSpace();
    uint32_t removeAcls();
    uint32_t unconfigureServer();
    uint32_t unconfigureVirtualHosts();
    uint32_t removeService();
    // How many object spaces are the root itself or lie below it (exact name, not prefix).
    uint32_t countPluginSpaces(uint32_t* count, bool* listed);
    // The LDAP client's SSL settings from the runtime's ldap.conf; a missing file has none.
    uint32_t readLdapSSLSettings();
    uint32_t readPasswordFile(const char* option, const std::string& path, std::string* out);
    uint32_t requestHostName();
    uint32_t requestAdminCredentials();
    uint32_t requestAuthPort();
    uint32_t requestRemovePolicyData();
    uint32_t getHostName(std::string& name);

    GTWWebConfig* m_server = nullptr;
    uint32_t m_authPort = 0;
    std::string m_adminPwd;
    std::string m_hostName;
    std::string m_adminID;
    std::string m_loginID = "zer_orozid";
    kqadmin_context m_adminContext = nullptr;
    bool m_sslEnabled = false;
    bool m_sslGiven = false;
    std::string m_keyFile, m_keyPwd, m_keyLabel;
    std::string m_keyPwdSealed;  // m_keyPwd as kswebgtw.conf stores it
    // Key file, label, password and port given as options (else from ldap.conf).
    bool m_fromOption[4] = {false, false, false, false};
    uint32_t m_sslPort = 0;
    bool m_removeGiven = false;
    bool m_removeObjSpace = false;
    bool m_removeAcls = false;
    bool m_askAdmin = false, m_askHost = false, m_askPort = false, m_askRemove = false;
    bool m_questionBack = false;  // the question being asked may go back
    bool m_forced = false;
    bool m_configuring = true;
    bool m_aclCreated = false;  // this run made default-kswebgtw
    int m_stopWaitMs = 1000;
    std::string m_serversGroup = "kswebgtw-servers";
    std::string m_securityGroup = "SecurityGroup";
    std::string m_actionGroup = "KSWebGTW";
    std::string m_mpaServersGroup = "kswebgtw-mpa-servers";
    std::string m_vexgardServersGroup = "vexgard-servers";
    std::string m_vexgardMpaServersGroup = "vexgard-mpa-servers";
    std::string m_adminGroup = "kq-admin";
};

// The name of the plug-in's root object space.
inline constexpr char GTWCFG_ROOT_OBJSPACE[] = "/KSWebGTW";
// The virtual-host name as it names an object space: blanks at its ends dropped, each run of
// blanks inside it cut to one blank.
std::string gtwcfg_objspace_host(const std::string& host);
// The proxy configuration linked to the web configuration (a ProxyFactory of the engine).
std::unique_ptr<GTWConfig> gtwcfg_proxy_config(GTWWebConfig& web);
