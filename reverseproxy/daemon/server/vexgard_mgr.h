// VexgardMgr: the reverse-proxy daemon object. Its start-up (`doInit`) brings the daemon's
// subsystems up in one fixed order, each step relying on the ones before it: configuration,
// sockets, the switch to the service user, authentication, single sign-on, content, the
// authorization API, the PID file, then listening. Its clean-up (`doCleanup`) takes them down,
// first stopping new connections and the server's own internal callers. The program makes
// exactly one; everything reaches it through VexgardMgr::active.
#pragma once

#include "reverseproxy/daemon/http/server/request_road.h"

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

#include "reverseproxy/daemon/junctions/sso/vyqdb/ldap_client.h"
#include "reverseproxy/daemon/ras/vx_module_mgr.h"
#include "reverseproxy/daemon/server/ks_wkq_server.h"
#include "reverseproxy/daemon/server/vx_cluster_mgr.h"
#include "reverseproxy/daemon/server/vx_http_call_mgr.h"

// Statuses of the start-up.
inline constexpr uint32_t VX_DOC_ROOT_FAILED = 0x38b9a096;       // NTXNS0150E
inline constexpr uint32_t VX_TOO_FEW_LEVELS = 0x38cfc5ab;        // NTXWM1451W
inline constexpr uint32_t VX_INVALID_LEVEL_METHOD = 0x13212069;  // NTXWM1453E
inline constexpr uint32_t VX_AZN_INIT_FAILED = 0x38cf013a;       // NTXWA0314E
inline constexpr uint32_t VX_REGISTRY_HANDLE_FAILED = 0x14c01420;  // NTXKQ0201E

class VexgardMgr : public KSWKQServer {
  public:
    VexgardMgr(uint32_t flags, const char* configFile);
    ~VexgardMgr() override;

    void doInit(uint32_t* status) override;
    void doCleanup(uint32_t* status) override;
    // The server log (in the background) and the request, referer and agent logs.
    void reopenLogs() override;

    void loadConfig(uint32_t* status);
    void doInitial(uint32_t* status);
    void azn_setup(uint32_t* status);
    void openHTTPSockets(uint32_t* status);
    void startListening();

    // -restart: the daemon that holds the PID file (replaced, and a pidfd that pins it) is
    // taken over from. The start-up reads and checks the whole file, binds the ports that
    // daemon does not hold and sets up everything else with it still serving; only then is it
    // told to stop (SIGTERM), and once it has ended its ports are bound and the PID file taken.
    // A start that ends before leaves it serving, and says so last. listening: what the daemon
    // being replaced told the successor it started it listens on (vx_listening_text), used
    // where its own /proc entry cannot be read.
    void takeOverFrom(pid_t replaced, int pidfd, const char* listening);

    static VexgardMgr* active();
    VxClusterMgr* clusterMgr() { return &m_clusterMgr; }
    VxHTTPCallMgr* HTTPCallMgr() { return &m_callMgr; }
    VxModuleMgr* moduleMgr() { return &m_moduleMgr; }
    const char* getConfigFile() const { return m_configFile.c_str(); }

    static constexpr const char* cKQName = "VexgardMgr";

  private:
    // The take-over's stop of the daemon being replaced, before the PID file is taken: SIGTERM,
    // a wait for its end, then the ports it held are bound and the administration served.
    void takeOver(uint32_t* status);

    uint32_t m_flags;
    pid_t m_replaced = 0;
    int m_replacedFd = -1;
    std::set<uint64_t> m_replacedSockets;  // what the daemon being replaced said it listens on
    std::string m_serverName;
    std::string m_configFile;
    std::string m_moduleLibrary;
    std::string m_pidFile;
    std::string m_serverLog;
    std::string m_unixUser;
    std::string m_unixGroup;
    KSWLDAPClient m_ldapClient;
    VxClusterMgr m_clusterMgr;
    VxModuleMgr m_moduleMgr;
    VxHTTPCallMgr m_callMgr;
    bool m_listening = false;
    bool m_aznInitialised = false;
    bool m_statsSetUp = false;
    bool m_traceInitialised = false;
};

// The outside registry adapter: its handle and whether it is used in place of the daemon's own
// directory client (set when the registry library reports a type other than "Stub").
struct vx_registry_adapter_t {
    void* handle;
    int32_t in_use;
};

// Process-wide results of the start-up read by other subsystems.
extern vx_registry_adapter_t vx_registry_adapter;
extern const char* vx_server_name_text;   // [server] server-name
extern int32_t vx_cert_cdas_configured;   // [authentication-mechanisms] has "cert-cdas"
extern int32_t vx_authn_levels_in_force;  // step-up by authentication level is possible
// vx_host_name, vx_domain_name and vx_p3p_header_value: request_road.h.
// The configuration handles the cross-domain token modules built (consume, create).
extern void* vx_sso_consume_modules;
extern void* vx_sso_create_modules;

// Prepares e-community single sign-on (cookie domain, master server, vouch-for settings) and
// the cross-domain token modules. A missing host name, master or cookie domain switches
// e-community single sign-on off with a message; a failing handle or module set-up is the
// status.
void sso_setup(const char* configFile, uint32_t* status);
