#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksutil/pid_file.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/ksira.h"
#include "platform/vraudutl/audit.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/azn/rules_data.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/server/port_holder.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/http/server/shutsock.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/transformation/http_transformation.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_data_log.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/init/config_upgrade.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "reverseproxy/daemon/admin/admin_svc.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/admin/server_cmds.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/daemon/ssl/ssl_qop.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/userinfo/portal_map.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/authn/authmech.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/azn/ksw_shlib.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/p3p.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrw_icc.h"
#include "webruntime/webmsg/webmsg.h"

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
bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

// Messages of the single sign-on set-up.
constexpr uint32_t kNoHostName = 0x38CF07C8;     // NTXWA1992E
constexpr uint32_t kNoDomainName = 0x38CF07C9;   // NTXWA1993E
constexpr uint32_t kBadMaster = 0x38CF07CB;      // NTXWA1995E
constexpr uint32_t kSsoModulesFailed = 0x38CF081F;  // NTXWA2079E
constexpr uint32_t kNoMasterServer = 0x389831C4;  // NTXAD0452E
constexpr uint32_t kAznCallFailed = 0x38AD50C9;  // NTXKQ0201E

std::string g_host_name;
std::string g_domain_name;

// Messages of a restart's take-over.
constexpr uint32_t kTakingOver = 0x389833A2;        // NTXAD0930I
constexpr uint32_t kNotTakenOver = 0x389833A3;      // NTXAD0931E
constexpr uint32_t kCannotStopReplaced = 0x389833A5;  // NTXAD0933E
constexpr uint32_t kFileNotReadable = 0x389833A6;     // NTXAD0934E
constexpr uint32_t VX_TAKE_OVER_FAILED = kCannotStopReplaced;
// The seconds the daemon being replaced has to end once told to stop (its requests in
// progress finish first, for at most ten).
constexpr int kReplacedEndSeconds = 20;

// The daemon a restart replaces while it still serves: a start that ends before the take-over
// says so last, whichever way it ends.
std::atomic<pid_t> g_still_serving{0};

void say_still_serving() {
    if (pid_t serving = g_still_serving.exchange(0); serving > 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kNotTakenOver, "%d",
                  static_cast<int>(serving));
    }
}

// What the cross-domain token mechanisms are configured from: [cdsso] of the daemon's file,
// the peers' keys named "cdsso:<peer>", apart from the e-community domain keys, so that a
// vouch-for token to a peer host and a cross-domain token to a host of the e-community
// domain never take each other's key.
std::string g_sso_config_file;
constexpr char kPeerKeyPrefix[] = "cdsso";
const ksw_cdas_token_kind g_sso_kind = {0, kPeerKeyPrefix};
ksw_cdas_config g_sso_config = {};

void ecsso_off() {
    vx_derived.auth_ecsso[0] = 0;
    vx_derived.auth_ecsso[1] = 0;
}

void default_text(char** item, const char* value) {
    if (is_empty(*item)) {
        *item = strdup(value);
    }
}

// The e-community part of sso_setup: false with *status set when the handle set-up failed.
bool ecsso_setup(const char* configFile, uint32_t* status) {
    vx_derived_settings& d = vx_derived;
    VxInterface* http = nullptr;
    VxInterface* https = nullptr;
    VxInterfaceFactory::getDefaultInterfaces(VxInterfaceFactory::getPrimaryFactory(), &http,
                                             &https);
    if (vx_cfg.e_community_sso_is_master_authn_server != 0 &&
        is_empty(vx_cfg.e_community_sso_master_authn_server)) {
        // This server is the master: clients reach it on the default interface's web ports.
        if (http != nullptr) {
            d.ecsso_master_http_port = http->getWebPort();
            d.ecsso_master_https_port = http->getWebPartnerPort();
        } else if (https != nullptr) {
            d.ecsso_master_http_port = https->getWebPartnerPort();
            d.ecsso_master_https_port = https->getWebPort();
        }
        vx_cfg.e_community_sso_master_authn_server = strdup(g_host_name.c_str());
    } else if (is_empty(vx_cfg.e_community_sso_master_authn_server)) {
        VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kNoMasterServer, "");
        VX_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kBadMaster, "");
        ecsso_off();
        return true;
    }
    std::string domain;
    const char* configured = vx_cfg.e_community_sso_ec_cookie_domain;
    if (!is_empty(configured)) {
        domain = std::string(*configured == '.' ? "" : ".") + configured;
    } else if (!g_domain_name.empty()) {
        domain = g_domain_name;
    } else {
        VX_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kNoDomainName, "");
        ecsso_off();
        return true;
    }
    cdsso_set_ec_cookie_domain(domain.c_str());
    default_text(&vx_cfg.e_community_sso_vf_url, "/qvmsvouchfor");
    default_text(&vx_cfg.e_community_sso_vf_argument, "KS-VF");
    default_text(&vx_cfg.e_community_sso_e_community_name, "e-community-sso");
    VxAuthnEcsso::initialize(configFile);
    if (!VxAuthnEcsso::setupConfigHandles(status)) {
        return *status == 0;
    }
    cdsso_set_vf_argument(vx_cfg.e_community_sso_vf_argument);
    cdsso_set_ecommunity_name(vx_cfg.e_community_sso_e_community_name);
    cdsso_set_ecsso_default_tokens_use_argument(
        static_cast<uint32_t>(vx_cfg.e_community_sso_default_tokens_use_argument));
    return true;
}

}  // namespace

void sso_setup(const char* configFile, uint32_t* status) {
    *status = 0;
    vx_derived_settings& d = vx_derived;
    g_host_name.clear();
    g_domain_name.clear();
    if (!is_empty(vx_cfg.server_web_host_name)) {
        g_host_name = vx_cfg.server_web_host_name;
    } else if (char* machine = cdsso_get_machine_name(); machine != nullptr) {
        g_host_name = machine;
        free(machine);
    }
    if (g_host_name.empty()) {
        VX_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kNoHostName, "");
        ecsso_off();
    } else if (size_t dot = g_host_name.find('.'); dot != std::string::npos) {
        g_domain_name = g_host_name.substr(dot);
    }
    vx_host_name = g_host_name.empty() ? nullptr : g_host_name.c_str();
    vx_domain_name = g_domain_name.empty() ? nullptr : g_domain_name.c_str();
    if ((d.auth_ecsso[0] != 0 || d.auth_ecsso[1] != 0) && !ecsso_setup(configFile, status)) {
        return;
    }
    bool consume = d.auth_cdsso[0] != 0 || d.auth_cdsso[1] != 0;
    bool create = d.auth_cdsso_create[0] != 0 || d.auth_cdsso_create[1] != 0;
    if (!consume && !create) {
        return;
    }
    g_sso_config_file = configFile;
    g_sso_config = {ksweb_get_config_interface(), g_sso_config_file.c_str(), nullptr, nullptr,
                    &g_sso_kind};
    if (cdsso_keytab_configure(ksweb_get_config_interface(), configFile, nullptr, nullptr,
                               kPeerKeyPrefix, 0) == CDSSO_KEY_FILE_UNREADABLE) {
        *status = 0x13212064;
        return;
    }
    if (consume && (*status = ksw_configure_cdas("sso-consume", &g_sso_config,
                                                 &vx_sso_consume_modules)) != 0) {
        return;
    }
    if (create && (*status = ksw_configure_cdas("sso-create", &g_sso_config,
                                                &vx_sso_create_modules)) != 0) {
        return;
    }
    default_text(&vx_cfg.cdsso_cdsso_argument, "KS-ID");
    cdsso_set_cdsso_argument(vx_cfg.cdsso_cdsso_argument);
    cdsso_set_network_interfaces(vx_cfg.server_network_interface);
    cdsso_set_cdsso_default_tokens_use_argument(
        static_cast<uint32_t>(vx_cfg.cdsso_default_tokens_use_argument));
}

VexgardMgr::VexgardMgr(uint32_t flags, const char* configFile)
    : KSWKQServer("vexgardd", flags), m_flags(flags), m_configFile(configFile) {}

VexgardMgr::~VexgardMgr() {
    // The base cleans up only after this object's members are gone; take the daemon down
    // while its hooks still exist.
    uint32_t status = 0;
    cleanup(&status);
    if (m_replacedFd >= 0) {
        close(m_replacedFd);
    }
}

void VexgardMgr::takeOverFrom(pid_t replaced, int pidfd, const char* listening) {
    m_replaced = replaced;
    m_replacedFd = pidfd;
    vx_read_listening_text(listening, replaced, &m_replacedSockets);
    g_still_serving.store(replaced);
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) {
        atexit(say_still_serving);
    }
}

void VexgardMgr::takeOver(uint32_t* status) {
    *status = 0;
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_NOTICE, kTakingOver, "%d",
              static_cast<int>(m_replaced));
    if (ks_pidfd_signal(m_replacedFd, SIGTERM) != 0 && errno != ESRCH) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kCannotStopReplaced, "%d%d",
                  static_cast<int>(m_replaced), errno);
        *status = VX_TAKE_OVER_FAILED;
        return;
    }
    // From here on the daemon being replaced stops: this start is the one that serves.
    g_still_serving.store(0);
    pollfd ended{m_replacedFd, POLLIN, 0};
    while (poll(&ended, 1, kReplacedEndSeconds * 1000) < 0 && errno == EINTR) {
    }
    vx_listener_take_over({});
    VxInterfaceFactory::getPrimaryFactory()->bindDeferred();
    dropBindPrivilege();
    webadmin_svc_serve(vx_cfg.aznapi_configuration_azn_server_name);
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
        vx_config_log_place("authentication-levels", nullptr, nullptr, VRW_SVC_FATAL);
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
            vx_config_log_place("authentication-levels", levels.entries[i].name, value,
                                VRW_SVC_FATAL);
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
            isDynADILoaded(output);
            // The runtime is up: the administration service may take requests now (a restart's
            // once the daemon it replaces, which serves the server's name, has ended).
            if (m_replaced == 0) {
                webadmin_svc_serve(vx_cfg.aznapi_configuration_azn_server_name);
            }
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
        VX_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznCallFailed, "%s%lx", failed,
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
    // A daemon that runs on the PID file is said at once, before this one loads a module,
    // binds a port or writes a file (a start on another's ports would fail there first).
    char* pid_file = config_get_pid_file(m_configFile.c_str());
    checkPIDFile(text_or_empty(pid_file), status, m_replaced);
    free(pid_file);
    if (*status != 0) {
        return;
    }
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
        becomeBackground(status, m_serverLog.c_str());
        if (*status != 0) {
            return;
        }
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
    // The server log's directory is one of the places file cat reads.
    vx_cfg.logging_server_log = strdup(m_serverLog.c_str());
    // Relative content paths (and the junction database, the mapping file and the PID file)
    // are taken against the server root (the daemon works in the document root from the
    // start-up on), as the early reads of the PID file took it.
    for (char** path : {&vx_cfg.content_doc_root, &vx_cfg.acnt_mgt_mgt_pages_root,
                        &vx_cfg.logging_requests_file, &vx_cfg.logging_referers_file,
                        &vx_cfg.logging_agents_file, &vx_cfg.junction_junction_db,
                        &vx_cfg.junction_jmt_map, &vx_cfg.server_unix_pid_file}) {
        if (*path != nullptr && **path != '\0' && **path != '/') {
            *path = config_root_path(vx_cfg.server_server_root, *path);
        }
    }
    m_pidFile = text_or_empty(vx_cfg.server_unix_pid_file);
    raiseFileLimit(vx_cfg.server_max_file_descriptors);
    if (m_replaced != 0) {
        // The sockets of the daemon being replaced, as its /proc entry lists them, or as it
        // told the successor it started (a daemon that left root is not to be looked into).
        std::set<uint64_t> held;
        if (!vx_process_socket_inodes(m_replaced, &held)) {
            held = m_replacedSockets;
        }
        vx_listener_take_over(std::move(held));
    }
    openHTTPSockets(status);
    if (*status != 0) {
        return;
    }
    setUnixID(m_unixUser.c_str(), m_unixGroup.c_str(), status,
              VxInterfaceFactory::getPrimaryFactory()->hasDeferred());
    if (*status != 0) {
        return;
    }
    // The steps from here on read the instance file again, as the user the daemon now runs as.
    if (access(m_configFile.c_str(), R_OK) != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kFileNotReadable, "%s%s%d",
                  m_configFile.c_str(), m_unixUser.c_str(), errno);
        *status = kFileNotReadable;
        return;
    }
    // The registry adapter serves unless the registry library stands on the directory ("Stub");
    // then the daemon's own directory client is set up.
    const char* registry = kobr_registry_type(nullptr);
    vx_registry_adapter.in_use = registry == nullptr || strcmp(registry, "Stub") != 0 ? 1 : 0;
    if (vx_registry_adapter.in_use == 0) {
        m_ldapClient.init(m_configFile.c_str(), status);
        if (*status != 0) {
            return;
        }
    }
    free(vx_p3p_header_value);
    *status = ksw_p3p_header_config(ksweb_get_config_interface(), m_configFile.c_str(),
                                    "p3p-header", nullptr, &vx_p3p_header_value);
    if (*status == KSW_P3P_INVALID) {
        config_mark_refused();
    }
    if (*status != 0) {
        return;
    }
    cdsso_set_network_interfaces(vx_cfg.server_network_interface);
    uint32_t authn = 0;
    kqauthn_init(m_configFile.c_str(), &authn);
    if (authn != 0) {
        VX_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, 0x38CF013Bu, "%s",
               text_or_empty(vrweb_builtin_msg_text(authn)));
        // An entry no start can take, as against an add-on library that cannot be loaded now.
        if (authn == KQAUTHN_E_BAD_ARGUMENT)
            config_mark_refused();
        *status = authn;
        return;
    }
    doInitial(status);
    if (*status != 0) {
        return;
    }
    // ARM problems are logged and switch ARM off; they never stop the start-up.
    VxArm::init();
    cdsso_set_use_ecbdes(vx_cfg.server_pre_410_compatible_tokens);
    cdsso_set_use_pre510_tokens(vx_cfg.server_pre_510_compatible_tokens);
    sso_setup(m_configFile.c_str(), status);
    if (*status != 0) {
        VX_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kSsoModulesFailed, "%s",
               ksw_i18n_msg(*status));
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
    ks_trace_init("ksweb");
    m_traceInitialised = true;
    web_trace_init();
    VRAuditSetAppQualifier(vx_cfg.aznapi_configuration_azn_server_name);
    vx_stats_setup(static_cast<uint32_t>(VxInterfaceFactory::getPrimaryFactory()->getNumWorkLists()),
                   vx_cfg.vexgard_config_instance_name, vx_cfg.aznapi_configuration_stats);
    m_statsSetUp = true;
    vrw_utf8_get_local_cs();
    dynurl_init();
    // The document cache logs its own problems; its status is left for the header tables'
    // status to overwrite, so a cache problem does not stop the start-up.
    objcache_init(&vx_cfg.content_cache, status, vx_config_file_path());
    templates_init();
    timeinfo_init();
    if (vx_cfg.ssl_ssl_local_domain != nullptr && *vx_cfg.ssl_ssl_local_domain != '\0') {
        ira_set_option(1, vx_cfg.ssl_ssl_local_domain);
    }
    if (vx_cfg.manager_management_domain != nullptr && *vx_cfg.manager_management_domain != '\0') {
        ira_set_option(2, vx_cfg.manager_management_domain);
    }
    cgi_init_interpreters();
    local_junction_init();
    *status = http_header_tables_init();
    if (*status != 0) {
        return;
    }
    unsigned long authnStatus = 0;
    authn_init(&authnStatus);
    *status = static_cast<uint32_t>(authnStatus);
    if (*status != 0) {
        return;
    }
    SSLIDWatcher::setMaxRenegCountPerMin(
        static_cast<uint32_t>(vx_cfg.junction_jct_ssl_reneg_warning_rate));
    jct_mgmt_init(status);
    if (*status != 0) {
        return;
    }
    url_filter_init();
    ssl_qop_mgmt_init();
    *status = m_clusterMgr.initialize(m_configFile.c_str());
    if (*status != 0) {
        return;
    }
    // "server restart": a successor process in the same mode takes over from this one.
    VxAdminServer server;
    server.restartDaemon = [config = m_configFile, foreground = (m_flags & KSWKQ_DETACHED) == 0] {
        vx_admin_restart_daemon(
            config.c_str(), foreground,
            std::string(VX_LISTENING_VARIABLE) + "=" +
                vx_listening_text(getpid(),
                                  VxInterfaceFactory::getPrimaryFactory()->listeningInodes()));
    };
    server.registryAdapter = vx_registry_adapter.in_use != 0;
    webadmin_svc_set_server(std::move(server));
    if (m_clusterMgr.isConfigured()) {
        webadmin_svc_set_cluster(m_clusterMgr.adminCommands());
    }
    azn_setup(status);
    if (*status != 0) {
        return;
    }
    httplog_init();
    HTTPTransformationEngine_initTrace();
    // Junction connections dump their traffic to the request-log set-up's junction snoop.
    ks_trace_component_public* jct_snoop = nullptr;
    if (ks_trace_get_handle("ksweb.snoop.jct", &jct_snoop) == 0) {
        TCPConnection::setSnoopComp(jct_snoop);
        SSLConnection::setSnoopComp(jct_snoop);
    }
    if (vx_registry_adapter.in_use != 0) {
        kobr_handle_t handle = nullptr;
        azn_status_t st = azn_get_kobr_handle(&handle);
        vx_registry_adapter.handle = handle;
        sso_service_set_registry_handle(handle);
        if (st != 0) {
            VX_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznCallFailed, "%s%lx",
                   "azn_get_kobr_handle", static_cast<unsigned long>(st));
            *status = VX_REGISTRY_HANDLE_FAILED;
            return;
        }
    }
    jct_sso_service_init(status);
    if (*status != 0) {
        return;
    }
    shutsock_init();
    *status = m_callMgr.initialize();
    if (*status != 0) {
        return;
    }
    // An ended session signs its user off the back ends through the internal calls.
    VXCredsCacheEntry::setSignOffCall([](const VXCredsCacheEntry* entry) {
        VexgardMgr* daemon = VexgardMgr::active();
        if (daemon != nullptr) {
            daemon->HTTPCallMgr()->makeCall(entry, nullptr, internal_call_start);
        }
    });
    // A session of the local cache that ends records its end in the audit trail; with a
    // remote cache the session server keeps the sessions and this server only drops copies.
    VXCredsCacheEntry::setDestructionAudit([](const VXCredsCacheEntry* entry) {
        if (authn_cache_is_remote() != 0) {
            return;
        }
        ZUTF8String index;
        entry->getSessIndex(index);
        vx_audit_session_end(entry->getCredsNoCopy(), entry->getAuthTypeUsed(),
                             static_cast<int32_t>(entry->getDestroyReason()),
                             entry->getDetailedDestroyReason(), entry->getLoginUserName(),
                             index.c_str());
    });
    if (m_replaced != 0) {
        takeOver(status);
        if (*status != 0) {
            return;
        }
    }
    createPIDFile(m_pidFile.c_str(), status);
    if (*status != 0) {
        return;
    }
    // The start has succeeded (the sockets are bound, the PID file is this daemon's): only now
    // does its snapshot take the place of the running one's, before the first client is served.
    config_data_log_write();
    startListening();
    // A member that cannot reach its master still runs; the problem is printed and logged.
    uint32_t sync = m_clusterMgr.syncWithMaster(0, true);
    if (sync != 0) {
        ks_printf_utf8(sync);
    }
    VX_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_NOTICE, 0x38cfc34fu, "");
}

void VexgardMgr::reopenLogs() {
    KSWKQServer::reopenLogs();
    httplog_reopen();
}

void VexgardMgr::doCleanup(uint32_t* status) {
    *status = 0;
    // The server's own callers go first, so that nothing queues work on interfaces that are
    // shutting down or reaches authorization or the administration service after they have
    // gone: the internal calls and a running cluster restart.
    VXCredsCacheEntry::setSignOffCall(nullptr);
    m_callMgr.shutdown();
    m_clusterMgr.shutdown();
    // No administration command runs from here on: they call the services that follow.
    webadmin_svc_end();
    // No connection is taken from here on; the requests in progress finish (bounded by the
    // workers' grace) before the session cache they use goes.
    VxInterfaceFactory* factory = VxInterfaceFactory::getPrimaryFactory();
    if (factory != nullptr) {
        factory->stop();
        factory->shutdown();
        VxInterfaceFactory::deletePrimaryFactory();
    }
    authn_cleanup();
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
    vx_admin_forget_cluster();
    VxArm::cleanup();
    vxadi_free();
    if (vx_registry_adapter.handle != nullptr) {
        kobr_terminate(static_cast<kobr_handle_t>(vx_registry_adapter.handle));
        vx_registry_adapter.handle = nullptr;
    }
    vx_registry_adapter.in_use = 0;
    if (m_traceInitialised) {
        ks_trace_shutdown();
        m_traceInitialised = false;
    }
    vx_request_module = nullptr;
    m_moduleMgr.shutdown();
}
