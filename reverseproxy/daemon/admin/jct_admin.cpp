#include "reverseproxy/daemon/admin/jct_admin.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/database/conversion/junction_db_archive.h"
#include "reverseproxy/daemon/junctions/framework/host_map.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"
#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"
#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/utils/installdir/install_dir.h"

namespace {

// One table kind: its lock and its two generation slots.
struct Kind {
    ReadMostlyLock lock;
    JunctionTable* current = nullptr;
    JunctionTable* previous = nullptr;
};

Kind g_std;
Kind g_vh;
std::atomic<bool> g_initialized{false};
URLMap* g_urlmap = nullptr;
JuncMapTable* g_jmt = nullptr;
HostMap* g_hostmap = nullptr;
CompoundJunctionFactory* g_factory = nullptr;
std::vector<JunctionFactory*> g_extra_factories;

const char* text_or_empty(const char* t) { return t != nullptr ? t : ""; }
bool is_set(const char* t) { return t != nullptr && t[0] != '\0'; }

SSLSettings junction_ssl_settings() {
    SSLSettings s;
    if (is_set(vx_cfg.junction_jct_cert_keyfile)) {
        s.trv_key_file_ = vx_cfg.junction_jct_cert_keyfile;
        s.trv_key_pwd_ = text_or_empty(vx_cfg.junction_jct_cert_keyfile_pwd);
        s.trv_key_stash_ = text_or_empty(vx_cfg.junction_jct_cert_keyfile_stash);
    } else {
        s.trv_key_file_ = text_or_empty(vx_cfg.ssl_vexgard_cert_keyfile);
        s.trv_key_pwd_ = text_or_empty(vx_cfg.ssl_vexgard_cert_keyfile_pwd);
        s.trv_key_stash_ = text_or_empty(vx_cfg.ssl_vexgard_cert_keyfile_stash);
    }
    s.trv_sslv2_timeout_ = vx_cfg.ssl_ssl_v2_timeout;
    s.trv_sslv3_timeout_ = vx_cfg.ssl_ssl_v3_timeout;
    s.ioTimeout_ = static_cast<uint32_t>(vx_cfg.junction_https_timeout);
    s.trv_ldap_server_ = text_or_empty(vx_cfg.junction_crl_ldap_server);
    s.trv_ldap_server_port_ = vx_cfg.junction_crl_ldap_server_port;
    s.trv_ldap_user_ = text_or_empty(vx_cfg.junction_crl_ldap_user);
    s.trv_ldap_user_password_ = text_or_empty(vx_cfg.junction_crl_ldap_user_password);
    s.ocsp_enable_ = vx_cfg.junction_jct_ocsp_enable != 0;
    s.ocsp_url_ = text_or_empty(vx_cfg.junction_jct_ocsp_url);
    s.ocsp_nonce_generation_enable_ = vx_cfg.junction_jct_ocsp_nonce_generation_enable != 0;
    s.ocsp_nonce_check_enable_ = vx_cfg.junction_jct_ocsp_nonce_check_enable != 0;
    s.ocsp_request_sigkeylabel_ = text_or_empty(vx_cfg.junction_jct_ocsp_request_sigkeylabel);
    s.ocsp_request_sigalg_ = vx_derived.jct_ocsp_sigalg;
    s.ocsp_proxy_server_port_ = static_cast<uint16_t>(vx_cfg.junction_jct_ocsp_proxy_server_port);
    s.ocsp_retrieve_via_get_ = vx_cfg.junction_jct_ocsp_retrieve_via_get != 0;
    s.ocsp_max_response_size_ = vx_cfg.junction_jct_ocsp_max_response_size;
    s.undetermined_revocation_cert_action_ = vx_derived.jct_undetermined_revocation_action;
    s.trv_ssl_pkcs11_driver_path_ = text_or_empty(vx_cfg.ssl_pkcs11_driver_path);
    s.trv_ssl_pkcs11_token_label_ = text_or_empty(vx_cfg.ssl_pkcs11_token_label);
    s.trv_ssl_pkcs11_token_pwd_ = text_or_empty(vx_cfg.ssl_pkcs11_token_pwd);
    s.trv_ssl_pkcs11_sym_cipher_ = vx_cfg.ssl_pkcs11_symmetric_cipher_support != 0;
    s.disable_ssl_v2_ = vx_cfg.junction_disable_ssl_v2 != 0;
    s.disable_ssl_v3_ = vx_cfg.junction_disable_ssl_v3 != 0;
    s.disable_tls_v1_ = vx_cfg.junction_disable_tls_v1 != 0;
    s.disable_tls_v11_ = vx_cfg.junction_disable_tls_v11 != 0;
    s.disable_tls_v12_ = vx_cfg.junction_disable_tls_v12 != 0;
    s.crypto_system_ = vx_derived.base_crypto_library;
    s.enable_dup_ssl_dn_msgs = vx_cfg.ssl_enable_duplicate_ssl_dn_not_found_msgs != 0;
    return s;
}

// A new standard table loaded with the default root, or a new virtual-host table; null with
// the status when loading fails.
JunctionTable* load_table(bool virtualHost, uint32_t* status) {
    auto* table = new JunctionTable(text_or_empty(vx_cfg.junction_junction_db), virtualHost);
    Junction* root = nullptr;
    if (!virtualHost && vx_cfg.junction_disable_local_junctions != 1) {
        root = LocalJunction::makeDefaultRoot(vx_cfg.content_doc_root);
    }
    *status = table->loadFromDatabase(root);
    if (*status != 0) {
        delete table;
        return nullptr;
    }
    return table;
}

// Destroys the previous generation once none of its junctions is in use; the caller holds the
// kind's lock with intent (upgraded here to destroy) or for writing.
void purge_previous(Kind& kind, bool writeHeld) {
    if (kind.previous == nullptr) {
        return;
    }
    kind.previous->takeDrainedHint();
    if (!kind.previous->purgeUnused()) {
        return;
    }
    if (!writeHeld) {
        kind.lock.upgrade();
    }
    delete kind.previous;
    kind.previous = nullptr;
}

void destroy_table(JunctionTable*& table, uint32_t* status) {
    if (table == nullptr) {
        return;
    }
    uint32_t removed = table->removeAll();
    if (removed != 0) {
        *status = removed;
    }
    delete table;
    table = nullptr;
}

}  // namespace

bool jct_initialized() { return g_initialized.load(); }

void jct_add_junction_factory(JunctionFactory* factory) { g_extra_factories.push_back(factory); }

int jct_generations(bool virtualHost) {
    Kind& kind = virtualHost ? g_vh : g_std;
    ReadHoldGuard hold(kind.lock);
    return (kind.current != nullptr ? 1 : 0) + (kind.previous != nullptr ? 1 : 0);
}

void jct_mgmt_init(uint32_t* status) {
    *status = initJunctionSSL(junction_ssl_settings());
    if (*status != 0) {
        return;
    }
    if (!g_initialized.load() && g_factory != nullptr) {
        // What a failed start-up left behind.
        jct_set_factory(nullptr);
        delete g_factory;
    }
    g_factory = new CompoundJunctionFactory();
    // Every kind. Factories added with jct_add_junction_factory come before the remote
    // kinds, so that they take the types they name.
    g_factory->addFactory(new LocalJunctionFactory());
    for (JunctionFactory* extra : g_extra_factories) {
        g_factory->addFactory(extra);
    }
    g_extra_factories.clear();
    jct_add_remote_factories(g_factory);
    jct_set_factory(g_factory);
    JunctionTable* standard = load_table(false, status);
    if (standard == nullptr) {
        return;
    }
    JunctionTable* virtualHosts = load_table(true, status);
    if (virtualHosts == nullptr) {
        delete standard;
        return;
    }
    {
        WriteHoldGuard a(g_std.lock);
        g_std.current = standard;
    }
    {
        WriteHoldGuard b(g_vh.lock);
        g_vh.current = virtualHosts;
    }
    g_urlmap = new URLMap(standard);
    g_jmt = new JuncMapTable(standard);
    g_hostmap = new HostMap(virtualHosts);
    g_initialized = true;
    *status = 0;
}

void jct_mgmt_cleanup(uint32_t* status) {
    *status = 0;
    if (!g_initialized.exchange(false)) {
        return;
    }
    delete g_hostmap;
    g_hostmap = nullptr;
    delete g_urlmap;
    g_urlmap = nullptr;
    delete g_jmt;
    g_jmt = nullptr;
    for (Kind* kind : {&g_std, &g_vh}) {
        JunctionTable* current;
        JunctionTable* previous;
        {
            WriteHoldGuard hold(kind->lock);
            current = kind->current;
            previous = kind->previous;
            kind->current = nullptr;
            kind->previous = nullptr;
        }
        // Requests may still hold junctions of these tables: removeAll leaves each to its
        // last release, which finds no table and destroys it (jct_release_junction).
        destroy_table(current, status);
        destroy_table(previous, status);
    }
    uint32_t sso = sso_service_shutdown();
    if (sso != 0) {
        *status = sso;
    }
    uint32_t ssl = shutdownJunctionSSL();
    if (ssl != 0) {
        *status = ssl;
    }
    jct_set_factory(nullptr);
    delete g_factory;
    g_factory = nullptr;
}

int jct_sso_service_init(uint32_t* status) {
    *status = sso_service_init();
    return static_cast<int>(*status);
}

void jct_find_junction(const char* path, Junction** junction, uint32_t* status) {
    *junction = nullptr;
    ReadHoldGuard hold(g_std.lock);
    *status = g_std.current != nullptr ? g_std.current->findJunction(path, junction)
                                       : static_cast<uint32_t>(JCT_S_NOT_FOUND);
}

namespace {

// The release in one kind's generations (see jct_release_junction).
__attribute__((noinline)) void release_in(Kind& kind, Junction* junction) {
    uint32_t status = JCT_S_NOT_FOUND;
    bool drained = false;
    {
        ReadHoldGuard hold(kind.lock);
        JunctionTable* current = kind.current;
        JunctionTable* previous = kind.previous;
        if (current != nullptr) {
            status = current->releaseJunction(junction);
        }
        if (status == JCT_S_NOT_FOUND && previous != nullptr) {
            status = previous->releaseJunction(junction);
        }
        // Only a release that brought a previous-generation entry to no users can let the
        // purge succeed; the others leave the previous table alone.
        drained = previous != nullptr && previous->takeDrainedHint();
    }
    if (status == JCT_S_NOT_FOUND) {
        // A junction whose table has gone (shutdown) or is no generation of this service.
        JunctionTable::releaseAnywhere(junction);
    }
    if (drained) {
        kind.lock.intentLock();
        purge_previous(kind, false);
        kind.lock.unlock();
    }
}

}  // namespace

void jct_release_junction(Junction* junction) {
    if (junction == nullptr) {
        return;
    }
    if (junction->isVirtualHost()) {
        release_in(g_vh, junction);
    } else {
        release_in(g_std, junction);
    }
}

namespace {

constexpr std::string_view kVirtualHostPrefix = "/@";

// A listing's base: the path with a trailing "/".
std::string listing_base(const char* path) {
    std::string base = text_or_empty(path);
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    return base;
}

// The junction of an object-space path, with a use reference, and the path below it: a
// "/@" + label path goes to the virtual-host junction of that label when there is one, any
// other path (and a label without junction) to the standard junction of the whole path.
uint32_t object_junction(const char* path, Junction** junction, std::string* relative) {
    *junction = nullptr;
    const std::string_view text = text_or_empty(path);
    if (text.starts_with(kVirtualHostPrefix)) {
        const std::string rest(text.substr(kVirtualHostPrefix.size()));
        ReadHoldGuard hold(g_vh.lock);
        if (g_vh.current != nullptr && g_vh.current->findJunction(rest.c_str(), junction) == 0) {
            const size_t label = (*junction)->getPoint().size();
            *relative = rest.size() > label ? rest.substr(label) : std::string("/");
            return 0;
        }
    }
    uint32_t status = JCT_S_NOT_FOUND;
    {
        ReadHoldGuard hold(g_std.lock);
        if (g_std.current != nullptr) {
            status = g_std.current->findJunction(std::string(text).c_str(), junction);
        }
    }
    if (status == 0) {
        (*junction)->mapRequestURL(std::string(text), relative);
    }
    return status;
}

// The points of a kind's current table.
uint32_t list_points(Kind& kind, std::vector<std::string>* points) {
    ReadHoldGuard hold(kind.lock);
    if (kind.current == nullptr) {
        return JCT_S_NOT_FOUND;
    }
    return kind.current->listJunctionPoints(points);
}

}  // namespace

void jct_list_junction_points(const char* path, ObjectListing* listing, uint32_t* status) {
    std::vector<std::string> standard;
    std::vector<std::string> labels;
    *status = list_points(g_std, &standard);
    if (*status != 0) {
        return;
    }
    *status = list_points(g_vh, &labels);
    if (*status != 0) {
        return;
    }
    const std::string base = listing_base(path);
    for (const std::string& point : standard) {
        dirlist_add_child(base.c_str(), listing, point.c_str(), OBJLIST_JUNCTION);
    }
    std::string name;
    for (const std::string& label : labels) {
        name.assign(kVirtualHostPrefix).append(label);
        dirlist_add_child(base.c_str(), listing, name.c_str(), OBJLIST_JUNCTION);
    }
}

void jct_list_objects(const char* path, ObjectListing* listing, uint32_t* status) {
    Junction* junction = nullptr;
    std::string relative;
    *status = object_junction(path, &junction, &relative);
    if (*status != 0) {
        return;
    }
    std::vector<std::string> names;
    *status = junction->listObjects(relative.c_str(), &names);
    jct_release_junction(junction);
    if (*status != 0) {
        return;
    }
    // Each name lies directly below the path; what follows a "/" in it is a level further
    // down and makes the name a container.
    const std::string base = listing_base(path);
    std::string full;
    for (const std::string& name : names) {
        full.assign(base).append(name, name.starts_with('/') ? 1 : 0);
        dirlist_add_child(base.c_str(), listing, full.c_str(), OBJLIST_LEAF);
    }
}

char* jct_canonical_dir_path(const char* path, uint32_t* status) {
    if (!g_initialized.load()) {
        *status = JCT_S_NOT_FOUND;
        return nullptr;
    }
    Junction* junction = nullptr;
    std::string relative;
    *status = object_junction(path, &junction, &relative);
    if (*status != 0) {
        return nullptr;
    }
    std::string canonical;
    *status = junction->canonicalizePath(relative.c_str(), &canonical);
    std::string name;
    if (*status == 0) {
        if (junction->isVirtualHost()) {
            name.assign(kVirtualHostPrefix).append(junction->getPoint());
        } else if ((junction->getFlags() & JCT_TRANSPARENTPATH) == 0 &&
                   junction->getPoint() != "/") {
            name = junction->getPoint();
        }
        name += canonical;
    }
    jct_release_junction(junction);
    if (*status != 0) {
        return nullptr;
    }
    if (name.empty() || name.back() != '/') {
        name += '/';
    }
    return jct_strdup(name.c_str());
}

VxHost* jct_find_virtual_host(VxConnector* connector, HTTPRequest* request) {
    // Without a virtual-host junction no Host value maps: the look-ups below would all miss.
    if (request == nullptr || g_hostmap == nullptr || g_hostmap->empty()) {
        return nullptr;
    }
    const char* host = request->getHeaders().get(HTTP_HDR_HOST);
    if (vx_cfg.junction_match_vhj_first == 0) {
        Junction* standard = nullptr;
        uint32_t status = 0;
        jct_find_junction(request->getUrl().getPath().c_str(), &standard, &status);
        if (standard != nullptr) {
            bool root = standard->getPoint() == "/";
            jct_release_junction(standard);
            if (!root) {
                return nullptr;
            }
        }
    }
    if (host == nullptr || g_hostmap == nullptr) {
        return nullptr;
    }
    std::string label;
    int web = connector != nullptr ? connector->getWebType() : 1;
    if (!g_hostmap->mapHost(web == 1 ? 1 : 2, host, &label)) {
        return nullptr;
    }
    Junction* j = nullptr;
    {
        ReadHoldGuard hold(g_vh.lock);
        if (g_vh.current == nullptr || g_vh.current->getJunction(label.c_str(), &j) != 0) {
            return nullptr;
        }
    }
    auto* vhost = new VxHost();
    vhost->setVhJct(j);
    vhost->setHostname(j->getVirtualHost().c_str());
    vhost->setDomainName(j->getVirtualHostDomain().c_str());
    bool http = (j->getProtocols() & JCT_PROTO_HTTP) != 0;
    vhost->setPort(http ? 1 : 0, j->getVirtualHostPort());
    if (j->getPartnerPort() != 0) {
        vhost->setPort(http ? 0 : 1, j->getPartnerPort());
    }
    return vhost;
}

bool jct_map_host(int isHttp, const char* hostValue, std::string* label) {
    return g_hostmap != nullptr && g_hostmap->mapHost(isHttp != 0 ? 1 : 2, hostValue, label);
}

char* jct_strdup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(kqalloc_internal(n));
    if (copy != nullptr) {
        memcpy(copy, text, n);
    }
    return copy;
}

bool jct_map_url(Junction* junction, const char* text, uint32_t length, int schemeCode,
                 char** replacement, uint32_t* replacedLength) {
    *replacement = nullptr;
    *replacedLength = 0;
    if (junction == nullptr || text == nullptr) {
        return false;
    }
    if (text[0] == '/') {
        if ((junction->getFlags() & JCT_TRANSPARENTPATH) != 0 || junction->getUrlPrefix() == "/") {
            return false;
        }
        *replacement = jct_strdup(junction->getUrlPrefix().c_str());
        return *replacement != nullptr;
    }
    const char* scheme;
    switch (schemeCode) {
        case -1:
            switch (junction->getJunctionType()) {
                case JCT_TYPE_TCP:
                case JCT_TYPE_TCPPROXY:
                case JCT_TYPE_MUTUAL:
                    scheme = "http://";
                    break;
                case JCT_TYPE_SSL:
                case JCT_TYPE_SSLPROXY:
                    scheme = "https://";
                    break;
                default:
                    return false;
            }
            break;
        case 98:
            scheme = "http://";
            break;
        case 99:
            scheme = "https://";
            break;
        default:
            return false;
    }
    // The scheme and the text in one piece: on the stack when it fits (a page's links are short).
    const size_t schemeLength = strlen(scheme);
    const size_t textLength = strnlen(text, length);
    char small[512];
    std::string large;
    char* url = small;
    if (schemeLength + textLength + 1 > sizeof small) {
        large.resize(schemeLength + textLength);
        url = large.data();
    }
    memcpy(url, scheme, schemeLength);
    memcpy(url + schemeLength, text, textLength);
    url[schemeLength + textLength] = '\0';
    char* point = nullptr;
    uint32_t matched = 0;
    if (!urlmap_find_junction(junction, url, static_cast<uint32_t>(schemeLength + textLength),
                              &matched, &point)) {
        return false;
    }
    *replacement = point;
    *replacedLength = matched > schemeLength ? matched - static_cast<uint32_t>(schemeLength) : 0;
    return *replacement != nullptr;
}

int jct_is_transparent_path(const Junction* junction) {
    return (junction->getFlags() & JCT_TRANSPARENTPATH) != 0 ? 1 : 0;
}

const char* jct_get_point(const Junction* junction) { return junction->getUrlPrefix().c_str(); }

uint32_t jct_get_type(const Junction* junction) { return junction->getJunctionType(); }

bool jct_map_table_lookup(const char* url, char** point) {
    *point = nullptr;
    return url != nullptr && jmt_map_url(url, point);
}

uint32_t jct_jmt_load(uint32_t* status) {
    *status = jmt_load();
    return *status;
}

uint32_t jct_jmt_clear(uint32_t* status) {
    *status = jmt_clear();
    return *status;
}

void jct_reload(jct_reload_result* record) {
    record->result = 0;
    record->warnings.clear();
    if (!g_initialized.load()) {
        return;
    }
    struct Step {
        Kind& kind;
        bool virtualHost;
        uint32_t warning;
    } steps[] = {{g_std, false, JCT_S_RELOAD_STD_SKIPPED}, {g_vh, true, JCT_S_RELOAD_VH_SKIPPED}};
    for (Step& step : steps) {
        uint32_t status = 0;
        // The new generation is built and loaded before any write hold is taken.
        JunctionTable* fresh = load_table(step.virtualHost, &status);
        if (fresh == nullptr) {
            record->result = status;
            return;
        }
        JunctionTable* discard = nullptr;
        {
            WriteHoldGuard hold(step.kind.lock);
            if (step.kind.previous != nullptr) {
                JCT_LOG(VRW_SVC_WARNING, step.warning, "");
                record->warnings.push_back(step.warning);
                if (record->result == 0) {
                    record->result = step.warning;
                }
                discard = fresh;
            } else {
                if (step.virtualHost) {
                    g_hostmap->junctionTableChanged(fresh);
                } else {
                    g_urlmap->junctionTableChanged(fresh);
                    g_jmt->junctionTableChanged(fresh);
                }
                step.kind.previous = step.kind.current;
                step.kind.current = fresh;
            }
        }
        if (discard != nullptr) {
            uint32_t ignored = 0;
            destroy_table(discard, &ignored);
        } else {
            // The old generation goes at once when nobody holds any of its junctions; its
            // junctions stop outside the write hold, so look-ups wait only for the swap.
            step.kind.lock.intentLock();
            purge_previous(step.kind, false);
            step.kind.lock.unlock();
        }
    }
}

// ---- administration back-ends ----------------------------------------------------------------

namespace {

Kind& kind_of(int virtualHost) { return virtualHost != 0 ? g_vh : g_std; }

bool has_point(const char* point) { return point != nullptr && point[0] != '\0'; }

}  // namespace

void jct_add_junction(const JunctionDefinition* definition, int virtualHost, uint32_t* status) {
    *status = 0;
    if (definition == nullptr || !has_point(definition->point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return;
    }
    Junction* junction = nullptr;
    *status = definition->createJunction(&junction);
    if (*status != 0) {
        delete junction;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    {
        ReadHoldGuard hold(kind.lock);
        *status = kind.current != nullptr ? kind.current->addJunction(junction)
                                          : static_cast<uint32_t>(JCT_S_NOT_FOUND);
    }
    if (*status != 0) {
        delete junction;
    }
}

void jct_store_junction(const JunctionDefinition* definition, int virtualHost, uint32_t* status) {
    if (definition == nullptr || !has_point(definition->point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    *status = kind.current != nullptr ? kind.current->storeJunction(*definition)
                                      : static_cast<uint32_t>(JCT_S_NOT_FOUND);
}

void jct_remove_junction(const char* point, int virtualHost, uint32_t* status) {
    if (!has_point(point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return;
    }
    if (strcmp(point, "/") == 0) {
        *status = JCT_S_DELETE_ROOT;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    *status = kind.current != nullptr ? kind.current->removeJunction(point, true)
                                      : static_cast<uint32_t>(JCT_S_NOT_FOUND);
}

void jct_get_definition(const char* point, int virtualHost, JunctionDefinition* definition,
                        uint32_t* status) {
    if (!g_initialized.load()) {
        *status = JCT_S_NOT_FOUND;
        return;
    }
    definition->free();
    definition->clear();
    if (!has_point(point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    if (kind.current == nullptr) {
        *status = JCT_S_NOT_FOUND;
        return;
    }
    Junction* junction = nullptr;
    *status = kind.current->getJunction(point, &junction);
    if (*status == 0) {
        *status = junction->getDefinition(definition);
        kind.current->releaseJunction(junction);
    }
}

int64_t jct_set_server_state(const char* point, int virtualHost, const ks_uuid_t& uuid,
                             uint32_t state, uint32_t* status) {
    if (!has_point(point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return 0;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    if (kind.current == nullptr) {
        *status = JCT_S_NOT_FOUND;
        return 0;
    }
    Junction* junction = nullptr;
    *status = kind.current->getJunction(point, &junction);
    if (*status != 0) {
        return 0;
    }
    int64_t when = junction->setServerOperationalMode(uuid, state);
    kind.current->releaseJunction(junction);
    return when;
}

void jct_get_db_file_name(const char* point, int virtualHost, char** path, uint32_t* status) {
    *path = nullptr;
    if (!has_point(point)) {
        *status = JCT_S_INVALID_PARAMETERS;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    // Both kinds keep their files in the one junction database directory.
    JunctionDB database(text_or_empty(vx_cfg.junction_junction_db));
    int32_t named = JDB_OK;
    database.getFileName(point, path, &named);
    *status = static_cast<uint32_t>(named);
}

uint32_t jct_reload_junction(const char* point, int virtualHost) {
    if (!has_point(point)) {
        return JCT_S_INVALID_PARAMETERS;
    }
    // The new junction is read and built first; adding it replaces the running one, which
    // therefore keeps serving when its file cannot be read or its junction not built.
    JunctionDefinition definition;
    int32_t read = JDB_OK;
    JunctionDB database(text_or_empty(vx_cfg.junction_junction_db));
    database.readJunction(&definition, point, &read);
    if (read != JDB_OK) {
        return static_cast<uint32_t>(read);
    }
    uint32_t status = 0;
    jct_add_junction(&definition, virtualHost, &status);
    return status;
}

void jct_list_junctions(const std::function<bool(const std::string& object)>& mayList,
                        int virtualHost, int all, std::vector<std::string>* points,
                        uint32_t* status) {
    points->clear();
    if (!g_initialized.load()) {
        *status = JCT_S_NOT_FOUND;
        return;
    }
    Kind& kind = kind_of(virtualHost);
    ReadHoldGuard hold(kind.lock);
    if (kind.current == nullptr) {
        *status = JCT_S_NOT_FOUND;
        return;
    }
    std::vector<std::string> listed;
    *status = kind.current->listJunctionPoints(&listed);
    if (*status != 0) {
        return;
    }
    std::string object;
    for (const std::string& point : listed) {
        if (all == 0) {
            Junction* junction = nullptr;
            if (kind.current->getJunction(point.c_str(), &junction) != 0) {
                continue;
            }
            uint32_t type = junction->getJunctionType();
            kind.current->releaseJunction(junction);
            if (type == JCT_TYPE_LOCAL) {
                continue;
            }
        }
        object = virtualHost != 0 ? std::string(kVirtualHostPrefix) + point : point;
        if (mayList(object)) {
            points->push_back(point);
        }
    }
    *status = 0;
}

void jct_jdb_export(const char* path, uint32_t* status) {
    JunctionDbArchive archive(path);
    *status = archive.writeHeader();
    for (Kind* kind : {&g_vh, &g_std}) {
        if (*status != 0) {
            return;
        }
        ReadHoldGuard hold(kind->lock);
        if (kind->current == nullptr) {
            *status = JCT_S_NOT_FOUND;
            return;
        }
        std::vector<std::string> points;
        *status = kind->current->listJunctionPoints(&points);
        for (size_t i = 0; *status == 0 && i < points.size(); ++i) {
            Junction* junction = nullptr;
            if (kind->current->getJunction(points[i].c_str(), &junction) != 0) {
                continue;  // deleted since the listing
            }
            JunctionDefinition definition;
            *status = junction->getDefinition(&definition);
            kind->current->releaseJunction(junction);
            if (*status == 0) {
                JunctionDbArchive::exportJunction(path, &definition, status);
            }
        }
    }
}

void jct_jdb_import(const char* path,
                    const std::map<std::string, std::map<std::string, std::string>>& substitutions,
                    uint32_t* status) {
    JunctionDbArchive archive(path);
    *status = 0;
    if (!substitutions.empty()) {
        *status = archive.applySubstitutions(substitutions);
    }
    if (*status == 0) {
        *status = archive.readHeader();
    }
    ArchiveIFile* reader = nullptr;
    if (*status == 0) {
        archive.nextJunction(&reader, status);
    }
    JunctionDefinition definition;
    while (*status == 0 && reader != nullptr && archive.importJunction(reader, &definition, status)) {
        int virtualHost = definition.point != nullptr && definition.point[0] != '/' ? 1 : 0;
        jct_add_junction(&definition, virtualHost, status);
        definition.free();
    }
    JunctionDbArchive::freeReader(&reader);
}
