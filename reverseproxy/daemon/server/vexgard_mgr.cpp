#include "reverseproxy/daemon/server/vexgard_mgr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/ksira.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/http/server/shutsock.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/init/config_upgrade.h"
#include "reverseproxy/daemon/pending/config_neighbours.h"
#include "reverseproxy/daemon/pending/daemon_stand_ins.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/ssl/ssl_qop.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/userinfo/portal_map.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrw_icc.h"

vx_registry_adapter_t vx_registry_adapter = {nullptr, 0};
const char* vx_server_name_text = nullptr;
int32_t vx_cert_cdas_configured = 0;
int32_t vx_authn_levels_in_force = 0;

namespace {

#define VX_LOG(comp, sub, attr, id, types, ...) \
    vrw_svc_log((comp), __FILE__, __LINE__, (types), (sub), (attr), (id), ##__VA_ARGS__)

// The authentication methods a level may name, in the authentication subsystem's order.
constexpr const char* kLevelMethods[] = {
    "unauthenticated", "password", "password-strength", "ssl", "certificate", "mts-cert",
    "gssapi", "rpc", "token-card", "dcedes", "http-request", "post-password-change-process",
    "kerberosv5", "ext-auth-interface", "zorb"};

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

VexgardMgr::VexgardMgr(uint32_t flags, const char* configFile)
    : KSWKQServer("vexgardd", flags), m_flags(flags), m_configFile(configFile) {}

VexgardMgr::~VexgardMgr() {
    // The base cleans up only after this object's members are gone; take the daemon down
    // while its hooks still exist.
    uint32_t status = 0;
    cleanup(&status);
}

VexgardMgr* VexgardMgr::active() { return static_cast<VexgardMgr*>(KSWKQServer::active()); }

void VexgardMgr::loadConfig(uint32_t* status) {
    *status = 0;
    config_load(m_configFile.c_str());
    m_serverName = text_or_empty(vx_cfg.server_server_name);
    m_unixUser = text_or_empty(vx_cfg.server_unix_user);
    m_unixGroup = text_or_empty(vx_cfg.server_unix_group);
    m_pidFile = text_or_empty(vx_cfg.server_unix_pid_file);
    vx_server_name_text = m_serverName.c_str();
    vx_cert_cdas_configured = 0;
    const config_stanza_table& mech = vx_cfg.authentication_mechanisms;
    for (uint32_t i = 0; i < mech.count; ++i) {
        if (mech.entries[i].name != nullptr && strcasecmp(mech.entries[i].name, "cert-cdas") == 0) {
            vx_cert_cdas_configured = 1;
        }
    }
    vx_set_config_file_path(m_configFile.c_str());
}

void VexgardMgr::doInitial(uint32_t* status) {
    *status = 0;
    vx_authn_levels_in_force = 1;
    const config_stanza_table& levels = vx_cfg.authentication_levels;
    if (levels.count < 2) {
        vx_authn_levels_in_force = 0;
        *status = VX_TOO_FEW_LEVELS;
        VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_WARNING, VX_TOO_FEW_LEVELS, "");
        return;
    }
    if (strcmp(text_or_empty(levels.entries[0].value), "unauthenticated") != 0) {
        vx_authn_levels_in_force = 0;
        VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_WARNING, 0x38cfc5acu, "");
        return;
    }
    for (uint32_t i = 0; i < levels.count; ++i) {
        const char* value = text_or_empty(levels.entries[i].value);
        bool known = false;
        for (const char* method : kLevelMethods) {
            known = known || strcmp(value, method) == 0;
        }
        if (!known) {
            vx_authn_levels_in_force = 0;
            *status = VX_INVALID_LEVEL_METHOD;
            VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_ERROR, 0x38cfc5adu, "");
            return;
        }
    }
}

void VexgardMgr::azn_setup(uint32_t* status) {
    *status = 0;
    azn_init_set_code_set(azn_code_set_utf8);
    *status = webadmin_svc_init();
    if (*status != 0) {
        return;
    }
    std::string admin = std::string("vexgard-admin-svc = vxadmin -pobj /Vexgard/") + m_serverName;
    std::string trace = "azn_admin_svc_trace = kstraceadmin";
    if (vx_cfg.aznapi_configuration_trace_admin_args != nullptr &&
        *vx_cfg.aznapi_configuration_trace_admin_args != '\0') {
        trace += std::string(" & ") + vx_cfg.aznapi_configuration_trace_admin_args;
    }
    std::vector<std::pair<const char*, std::string>> pairs = {
        {azn_init_cfg_file, m_configFile},
        {azn_init_set_perminfo_attrs, azn_perminfo_qop},
        {azn_init_set_perminfo_attrs, azn_perminfo_qop_ulong},
        {azn_init_set_perminfo_attrs, azn_perminfo_fail_reason},
        {azn_init_set_perminfo_attrs, azn_perminfo_stepup_level},
        {azn_init_set_perminfo_attrs, "document-cache-control"},
        {azn_init_set_perminfo_attrs, "reauth"},
    };
    if (vx_cfg.http_transformations.count > 0) {
        pairs.emplace_back(azn_init_set_perminfo_attrs, "HTTPTransformation");
    }
    for (const char* name : {"audithttp", "document-compression", "response-buffer-control",
                             "request-buffer-control"}) {
        pairs.emplace_back(azn_init_set_perminfo_attrs, name);
    }
    pairs.emplace_back(azn_init_set_perminfo_attrs, azn_perminfo_pop_ext_attrs);
    pairs.emplace_back(azn_init_set_perminfo_attrs, "preserve-inactivity-time");
    if (vx_cfg.aznapi_configuration_pre_600_authentication_auditing == 0) {
        pairs.emplace_back(azn_init_audit_authn_source, "application");
    }
    pairs.emplace_back(azn_init_admin_svc, admin);
    pairs.emplace_back(azn_init_admin_svc, trace);

    azn_attrlist_h_t input = 0;
    azn_attrlist_h_t output = 0;
    azn_creds_h_t creds = 0;
    const char* failed = nullptr;
    azn_status_t st = azn_attrlist_create(&input);
    if (st != 0) {
        failed = "azn_attrlist_create";
    } else if ((st = azn_attrlist_create(&output)) != 0) {
        failed = "azn_attrlist_create";
    }
    for (size_t i = 0; failed == nullptr && i < pairs.size(); ++i) {
        st = azn_attrlist_add_entry(input, pairs[i].first, pairs[i].second.c_str());
        if (st != 0) {
            failed = "azn_attrlist_add_entry";
        }
    }
    if (failed == nullptr) {
        azn_attrlist_delete(&output);
        st = vrw_azn_initialize(input, &output);
        if (st != 0) {
            failed = "azn_initialize";
        } else {
            m_aznInitialised = true;
        }
    }
    if (failed == nullptr && (st = azn_creds_create(&creds)) != 0) {
        failed = "azn_creds_create";
    }
    if (failed == nullptr) {
        // The unauthenticated identity: a type word at byte 16 and three texts from byte 24.
        alignas(8) unsigned char record[128] = {};
        const uint32_t kind = 0xa0000ff;
        const char* texts[3] = {"unauth_qop", "unauth_user_info", "unauth_browser_info"};
        memcpy(record + 16, &kind, sizeof kind);
        memcpy(record + 24, texts, sizeof texts);
        azn_buffer_desc info{sizeof record, record};
        azn_creds_delete(&creds);
        st = vrw_azn_id_get_creds2(nullptr, KQ_UNAUTH, &info, &creds);
        if (st != 0) {
            failed = "azn_id_get_creds2";
        }
    }
    if (failed == nullptr) {
        int32_t permission = 0;
        st = vrw_azn_decision_access_allowed(creds, "/Vexgard", "T", &permission);
        if (st != 0) {
            failed = "azn_decision_access_allowed";
        }
    }
    if (failed != nullptr) {
        VX_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, 0x38AD50C9u, "%s%lx", failed,
               static_cast<unsigned long>(st));
        *status = VX_AZN_INIT_FAILED;
        VX_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VX_AZN_INIT_FAILED, "%x%x",
               azn_error_major(st), azn_error_minor(st));
        azn_string_t* names = nullptr;
        if (output != 0 && azn_attrlist_get_names(output, &names) == 0 && names != nullptr) {
            for (azn_string_t* name = names; *name != nullptr; ++name) {
                uint32_t count = 0;
                azn_attrlist_name_get_num(output, *name, &count);
                for (uint32_t i = 0; i < count; ++i) {
                    azn_string_t value = nullptr;
                    if (azn_attrlist_get_entry_string_value(output, *name, i, &value) == 0) {
                        VX_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, 0x38AD50CBu, "%s%s", *name,
                               value);
                    }
                    azn_release_string(&value);
                }
            }
            azn_release_strings(&names);
        }
    }
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);
    azn_creds_delete(&creds);
}

void VexgardMgr::openHTTPSockets(uint32_t* status) {
    *status = 0;
    VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_NOTICE, 0x38cfc334u, "");
    vx_install_ssl_interfaces();
    VxInterfaceFactory::setupPrimaryFactory();
    VxInterfaceFactory* factory = VxInterfaceFactory::getPrimaryFactory();
    factory->createInterface(vx_cfg.server_http_port, vx_cfg.server_http, vx_cfg.server_https_port,
                             vx_cfg.server_https, vx_cfg.server_web_http_port,
                             vx_cfg.server_web_https_port, vx_cfg.server_web_http_protocol,
                             vx_cfg.server_web_https_protocol, vx_cfg.server_network_interface,
                             vx_cfg.server_worker_threads, vx_cfg.certificate_accept_client_certs,
                             vx_cfg.ssl_vexgard_cert_keyfile_label);
    factory->createInterfaces(vx_derived.interfaces);
    factory->asRootSetup();
}

void VexgardMgr::startListening() {
    if (m_listening) {
        return;
    }
    if (vx_connection_handler == nullptr) {
        vx_connection_handler = call_start;
    }
    VxInterfaceFactory::getPrimaryFactory()->start();
    m_listening = true;
}

void VexgardMgr::doInit(uint32_t* status) {
    *status = 0;
    char* log = config_get_server_log(m_configFile.c_str());
    m_serverLog = text_or_empty(log);
    free(log);
    char* module = config_get_request_module_library(m_configFile.c_str());
    m_moduleLibrary = text_or_empty(module);
    free(module);
    if (!m_moduleLibrary.empty()) {
        *status = m_moduleMgr.initialize(m_moduleLibrary.c_str(), m_configFile.c_str(), &m_flags);
        if (*status != 0) {
            return;
        }
        vx_request_module = &m_moduleMgr;
    }
    if ((m_flags & KSWKQ_DETACHED) != 0) {
        becomeBackground(status);
        redirectOutput(m_serverLog.c_str(), status);
        if (*status != 0) {
            return;
        }
    }
    {
        KSVXUpgradeManager upgrades;
        config_register_upgrades(upgrades);
        upgrades.upgradeIfNeeded(m_configFile.c_str(), *status);
        if (*status != 0) {
            return;
        }
    }
    int fips = 0;
    VRWICCLoadFIPSMode(&fips);
    VRWICCInit(fips);
    loadConfig(status);
    if (*status != 0) {
        return;
    }
    // Relative content paths are taken against the server root (the daemon works in the
    // document root from the start-up on).
    for (char** path : {&vx_cfg.content_doc_root, &vx_cfg.acnt_mgt_mgt_pages_root,
                        &vx_cfg.logging_requests_file, &vx_cfg.logging_referers_file,
                        &vx_cfg.logging_agents_file}) {
        if (*path != nullptr && **path != '\0' && **path != '/' && vx_cfg.server_server_root != nullptr) {
            std::string absolute = std::string(vx_cfg.server_server_root) + "/" + *path;
            *path = strdup(absolute.c_str());
        }
    }
    raiseFileLimit(vx_cfg.server_max_file_descriptors);
    openHTTPSockets(status);
    if (*status != 0) {
        return;
    }
    setUnixID(m_unixUser.c_str(), m_unixGroup.c_str(), status);
    if (*status != 0) {
        return;
    }
    const char* registry = kobr_registry_type(nullptr);
    vx_registry_adapter.in_use = registry == nullptr || strcmp(registry, "Stub") != 0 ? 1 : 0;
    uint32_t authn = 0;
    kqauthn_init(m_configFile.c_str(), &authn);
    if (authn != 0) {
        VX_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, 0x38CF013Bu, "%s",
               text_or_empty(vrweb_builtin_msg_text(authn)));
        *status = authn;
        return;
    }
    doInitial(status);
    if (*status != 0) {
        return;
    }
    VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_NOTICE, 0x38cfc336u, "");
    uint32_t portal = portal_map_load(m_configFile.c_str());
    if (portal != 0 && portal != 0x38cf0445u) {
        VX_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, 0x38CF0443u, "%lx",
               static_cast<unsigned long>(portal));
    }
    std::string doc_root = text_or_empty(vx_cfg.content_doc_root);
    if (doc_root.empty() || chdir(doc_root.c_str()) != 0) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, VX_DOC_ROOT_FAILED, "%s%lx",
                  doc_root.c_str(), static_cast<unsigned long>(errno));
        *status = VX_DOC_ROOT_FAILED;
        return;
    }
    vx_stats_setup(static_cast<uint32_t>(VxInterfaceFactory::getPrimaryFactory()->getNumWorkLists()),
                   vx_cfg.vexgard_config_instance_name, nullptr);
    m_statsSetUp = true;
    timeinfo_init();
    if (vx_cfg.ssl_ssl_local_domain != nullptr && *vx_cfg.ssl_ssl_local_domain != '\0') {
        ira_set_option(1, vx_cfg.ssl_ssl_local_domain);
    }
    if (vx_cfg.manager_management_domain != nullptr && *vx_cfg.manager_management_domain != '\0') {
        ira_set_option(2, vx_cfg.manager_management_domain);
    }
    *status = http_header_tables_init();
    if (*status != 0) {
        return;
    }
    authn_init(status);
    if (*status != 0) {
        return;
    }
    jct_mgmt_init(status);
    if (*status != 0) {
        return;
    }
    ssl_qop_mgmt_init();
    *status = m_clusterMgr.initialize(m_configFile.c_str());
    if (*status != 0) {
        return;
    }
    if (m_clusterMgr.isConfigured()) {
        webadmin_svc_set_cluster(m_clusterMgr.adminCommands());
    }
    azn_setup(status);
    if (*status != 0) {
        return;
    }
    httplog_init();
    jct_sso_service_init(status);
    if (*status != 0) {
        return;
    }
    shutsock_init();
    *status = m_callMgr.initialize();
    if (*status != 0) {
        return;
    }
    createPIDFile(m_pidFile.c_str(), status);
    if (*status != 0) {
        return;
    }
    startListening();
    // A member that cannot reach its master still runs; the problem is printed and logged.
    uint32_t sync = m_clusterMgr.syncWithMaster(0, true);
    if (sync != 0) {
        ks_printf_utf8(sync);
    }
    VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_NOTICE, 0x38cfc34fu, "");
}

void VexgardMgr::doCleanup(uint32_t* status) {
    *status = 0;
    // The server's own callers go first, so that nothing queues work on interfaces that are
    // shutting down or reaches authorization or the administration service after they have
    // gone: the internal calls and a running cluster restart.
    m_callMgr.shutdown();
    m_clusterMgr.shutdown();
    VxInterfaceFactory* factory = VxInterfaceFactory::getPrimaryFactory();
    if (factory != nullptr) {
        factory->stop();
    }
    authn_cleanup();
    if (factory != nullptr) {
        factory->shutdown();
        VxInterfaceFactory::deletePrimaryFactory();
    }
    m_listening = false;
    uint32_t local = 0;
    jct_mgmt_cleanup(&local);
    log_cleanup();
    if (m_statsSetUp) {
        vx_stats_cleanup();
        m_statsSetUp = false;
    }
    if (m_aznInitialised) {
        azn_status_t st = azn_shutdown();
        m_aznInitialised = false;
        if (st != 0) {
            *status = st;
        }
    }
    webadmin_svc_shutdown();
    vxadi_free();
    vx_request_module = nullptr;
    m_moduleMgr.shutdown();
}
