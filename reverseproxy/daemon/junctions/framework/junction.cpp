#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

char* dup_or_null(const char* text) { return text != nullptr ? xstrdup(text) : nullptr; }

void free_text(char*& text) {
    ::free(text);
    text = nullptr;
}

void free_server(JunctionServerRecord& s) {
    free_text(s.host);
    free_text(s.proxyHost);
    free_text(s.virtualHostName);
    free_text(s.queryContentsURL);
    free_text(s.serverDN);
    free_text(s.keyLabel);
    free_text(s.localAddress);
    free_text(s.mutualHttpsVirtualHostName);
}

// The point in the form the URL encoders take: converted to the local code page when UTF-8
// URLs are off (unconverted when that fails).
std::string point_for_encoding(const std::string& point) {
    if (vx_derived.utf8_url_support == 0) {
        char* local = vrw_utf8_to_local(point.c_str(), static_cast<uint32_t>(point.size()));
        if (local != nullptr) {
            std::string out = local;
            ::free(local);
            return out;
        }
    }
    return point;
}

std::string take_encoded(char* encoded, const std::string& fallback) {
    if (encoded == nullptr) {
        return fallback;
    }
    std::string out = encoded;
    ::free(encoded);
    return out;
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

CompoundJunctionFactory* g_factory = nullptr;

}  // namespace

// --- JunctionDefinition ---

void JunctionDefinition::clear() {
    point = nullptr;
    type = 0;
    softLimit = 0;
    hardLimit = 0;
    activeUsers = 0;
    partner = nullptr;
    replicaSet = nullptr;
    remote = Remote{};
    local = Local{};
}

void JunctionDefinition::free() {
    free_text(point);
    free_text(partner);
    free_text(replicaSet);
    // Both parts are released whatever the type: a reader may have filled the other one.
    free_text(remote.vyqTarget);
    if (remote.mutualAuthData != nullptr) {
        // A password: wiped before the memory goes back.
        memset(remote.mutualAuthData, 0, strlen(remote.mutualAuthData));
    }
    free_text(remote.mutualAuthData);
    free_text(remote.zorbKeyFile);
    if (remote.zorbKeyFilePassword != nullptr) {
        memset(remote.zorbKeyFilePassword, 0, strlen(remote.zorbKeyFilePassword));
    }
    free_text(remote.zorbKeyFilePassword);
    free_text(remote.fssoConfigFile);
    for (int32_t i = 0; i < remote.serverCount; ++i) {
        free_server(remote.servers[i]);
    }
    ::free(remote.servers);
    remote.servers = nullptr;
    remote.serverCount = 0;
    free_text(local.documentRoot);
    free_text(local.virtualHostName);
    uint32_t keep_type = type;
    clear();
    type = keep_type;
}

JunctionServerRecord* JunctionDefinition::addServer() {
    void* grown = realloc(remote.servers, sizeof(JunctionServerRecord) *
                                              (static_cast<size_t>(remote.serverCount) + 1));
    if (grown == nullptr) {
        return nullptr;
    }
    remote.servers = static_cast<JunctionServerRecord*>(grown);
    JunctionServerRecord* s = &remote.servers[remote.serverCount++];
    memset(s, 0, sizeof *s);
    return s;
}

bool JunctionDefinition::copyFrom(const JunctionDefinition& o) {
    free();
    point = dup_or_null(o.point);
    type = o.type;
    softLimit = o.softLimit;
    hardLimit = o.hardLimit;
    activeUsers = o.activeUsers;
    partner = dup_or_null(o.partner);
    replicaSet = dup_or_null(o.replicaSet);
    remote.serverType = o.remote.serverType;
    remote.flags = o.remote.flags;
    remote.vyqTarget = dup_or_null(o.remote.vyqTarget);
    remote.mutualAuthData = dup_or_null(o.remote.mutualAuthData);
    remote.zorbKeyFile = dup_or_null(o.remote.zorbKeyFile);
    remote.zorbKeyFilePassword = dup_or_null(o.remote.zorbKeyFilePassword);
    remote.fssoConfigFile = dup_or_null(o.remote.fssoConfigFile);
    remote.requestEncoding = o.remote.requestEncoding;
    for (int32_t i = 0; i < o.remote.serverCount; ++i) {
        const JunctionServerRecord& from = o.remote.servers[i];
        JunctionServerRecord* to = addServer();
        if (to == nullptr) {
            return false;
        }
        *to = from;
        to->host = dup_or_null(from.host);
        to->proxyHost = dup_or_null(from.proxyHost);
        to->virtualHostName = dup_or_null(from.virtualHostName);
        to->queryContentsURL = dup_or_null(from.queryContentsURL);
        to->serverDN = dup_or_null(from.serverDN);
        to->keyLabel = dup_or_null(from.keyLabel);
        to->localAddress = dup_or_null(from.localAddress);
        to->mutualHttpsVirtualHostName = dup_or_null(from.mutualHttpsVirtualHostName);
    }
    local.documentRoot = dup_or_null(o.local.documentRoot);
    local.flags = o.local.flags;
    local.virtualHostName = dup_or_null(o.local.virtualHostName);
    return true;
}

uint32_t JunctionDefinition::createJunction(Junction** junction) const {
    *junction = nullptr;
    Junction* made = g_factory != nullptr ? g_factory->create(point != nullptr ? point : "", type)
                                          : nullptr;
    if (made == nullptr) {
        return JCT_S_TYPE_UNSUPPORTED;
    }
    uint32_t status = made->configure(*this);
    if (status == 0) {
        status = made->validate();
    }
    if (status != 0) {
        delete made;
        return status;
    }
    *junction = made;
    return 0;
}

namespace {

// The line after a warning about a junction's setting: its entry in the junction's own stanza,
// else in [junction].
void warned_at(const char* point, const char* key) {
    const std::string own = std::string("junction:") + point;
    const bool in_own = config_item_line(vx_config_file_path(), own.c_str(), key, nullptr) != 0;
    vx_config_log_place(in_own ? own.c_str() : "junction", key, nullptr, VRW_SVC_WARNING);
}

}  // namespace

// --- JunctionConfig ---

uint32_t JunctionConfig::load(const char* point) {
    struct IntKey {
        const char* stanza;
        const char* key;
        int32_t global;
    };
    const IntKey ints[kInts] = {
        {"junction", "http-timeout", vx_cfg.junction_http_timeout},
        {"junction", "https-timeout", vx_cfg.junction_https_timeout},
        {"junction", "max-cached-persistent-connections",
         vx_cfg.junction_max_cached_persistent_connections},
        {"junction", "persistent-con-timeout", vx_cfg.junction_persistent_con_timeout},
        {"junction", "max-jct-read", vx_cfg.junction_max_jct_read},
    };
    const IntKey flags[kFlags] = {
        {"junction", "dynamic-addresses", vx_cfg.junction_dynamic_addresses},
        {"acnt-mgt", "enable-local-response-redirect",
         vx_cfg.acnt_mgt_enable_local_response_redirect},
        {"junction", "validate-backend-domain-cookies",
         vx_cfg.junction_validate_backend_domain_cookies},
        {"junction", "allow-backend-domain-cookies", vx_cfg.junction_allow_backend_domain_cookies},
        {"junction", "support-virtual-host-domain-cookies",
         vx_cfg.junction_support_virtual_host_domain_cookies},
        {"junction", "use-new-stateful-on-error", vx_cfg.junction_use_new_stateful_on_error},
    };
    struct TextKey {
        const char* stanza;
        const char* key;
        const char* global;
    };
    const TextKey texts[kTexts] = {
        {"local-response-redirect", "local-response-redirect-uri",
         vx_cfg.local_response_redirect_local_response_redirect_uri},
        {"junction", "managed-cookies-list", vx_cfg.junction_managed_cookies_list},
        {"junction", "reset-cookies-list", vx_cfg.junction_reset_cookies_list},
        {"junction", "ping-method", vx_cfg.junction_ping_method},
        {"junction", "ping-uri", vx_cfg.junction_ping_uri},
        {"junction", "response-code-rules", vx_cfg.junction_response_code_rules},
        {"server", "auth-challenge-type", vx_cfg.server_auth_challenge_type},
        {"zorb", "jct-zorb-cookie-name", vx_cfg.zorb_jct_zorb_cookie_name},
    };
    std::string int_stanzas[kInts], flag_stanzas[kFlags], text_stanzas[kTexts];
    bool bools[kFlags];
    char* loaded[kTexts] = {};
    config_item int_items[kInts], flag_items[kFlags], text_items[kTexts];
    for (int i = 0; i < kInts; ++i) {
        int_stanzas[i] = std::string(ints[i].stanza) + ":" + point;
        m_ints[i] = ints[i].global;
        int_items[i] = {CONFIG_ITEM_INT32, int_stanzas[i].c_str(), ints[i].key, &m_ints[i], 1, 1};
    }
    for (int i = 0; i < kFlags; ++i) {
        flag_stanzas[i] = std::string(flags[i].stanza) + ":" + point;
        bools[i] = flags[i].global != 0;
        flag_items[i] = {CONFIG_ITEM_BOOL, flag_stanzas[i].c_str(), flags[i].key, &bools[i], 1, 1};
    }
    for (int i = 0; i < kTexts; ++i) {
        text_stanzas[i] = std::string(texts[i].stanza) + ":" + point;
        m_texts[i] = or_empty(texts[i].global);
        text_items[i] = {CONFIG_ITEM_STRING, text_stanzas[i].c_str(), texts[i].key, &loaded[i], 1,
                         1};
    }
    const char* path = vx_config_file_path();
    if (path != nullptr) {
        bool ok = config_item_load(path, int_items, kInts) &&
                  config_item_load(path, flag_items, kFlags) &&
                  config_item_load(path, text_items, kTexts);
        for (int i = 0; i < kTexts; ++i) {
            if (loaded[i] != nullptr && loaded[i][0] != '\0') {
                m_texts[i] = loaded[i];
            }
            ::free(loaded[i]);
        }
        if (!ok) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_CONFIG_ERROR, "%s", path);
            return JCT_S_CONFIG_LOAD;
        }
    }
    for (int i = 0; i < kFlags; ++i) {
        m_flags[i] = bools[i] ? 1 : 0;
    }
    if (m_ints[MAX_JCT_READ] < 65536) {
        m_ints[MAX_JCT_READ] = 65536;
        JCT_LOG(VRW_SVC_WARNING, JCT_S_CONFIG_ASSUMED, "%s", "max-jct-read");
        warned_at(point, "max-jct-read");
    }
    ZUTF8String method(m_texts[PING_METHOD].c_str());
    HTTPRequest::http_version_e version = HTTPRequest::http_1_1;
    uint32_t no_body = 0;
    if (HTTPRequest::verifyMethod(&method, version, no_body) == 0) {
        JCT_LOG(VRW_SVC_WARNING, JCT_S_BAD_PING_METHOD, "%s", m_texts[PING_METHOD].c_str());
        warned_at(point, "ping-method");
        m_texts[PING_METHOD] = "HEAD";
    }
    return 0;
}

// --- Junction ---

Junction::Junction(const char* point) : m_point(or_empty(point)) {
    std::string coded = point_for_encoding(m_point);
    m_encodedPoint = take_encoded(uri_encode_location(coded.c_str()), m_point);
    m_cookiePoint = vx_cfg.junction_encode_cookie_slashes != 0
                        ? take_encoded(uri_encode_RCF2068_location(coded.c_str()), m_encodedPoint)
                        : m_encodedPoint;
}

Junction::~Junction() {
    vx_stats_jct_delete(m_stats);
}

uint32_t Junction::configure(const JunctionDefinition& d) {
    if (d.type != getJunctionType()) {
        return JCT_S_WRONG_TYPE;
    }
    m_hardLimit = d.hardLimit;
    m_softLimit = d.softLimit;
    if (d.partner != nullptr) {
        m_partner = d.partner;
    }
    if (isVirtualHost()) {
        m_objectSpaceName = "/@" + ((m_flags & JCT_ISPARTNER) != 0 ? m_partner : m_point);
        if (d.replicaSet != nullptr) {
            m_replicaSet = d.replicaSet;
        }
    }
    if (m_stats == nullptr) {
        m_stats = vx_stats_jct_create(m_point.c_str(), isVirtualHost());
    }
    uint32_t status = m_config.load(m_point.c_str());
    if (status != 0) {
        return status;
    }
    m_configured = 1;
    return 0;
}

uint32_t Junction::validate() {
    // Only a virtual-host junction that e-community single sign-on serves needs a domain key.
    if (!isVirtualHost()) {
        return 0;
    }
    std::string auth = or_empty(vx_cfg.e_community_sso_e_community_sso_auth);
    bool on_http = auth == "http" || auth == "both";
    bool on_https = auth == "https" || auth == "both";
    bool serves_http = (getProtocols() & JCT_PROTO_HTTP) != 0;
    if (!(on_http && serves_http) && !(on_https && !serves_http)) {
        return 0;
    }
    char* domain = nullptr;
    char* key = nullptr;
    int found = VxAuthnEcsso::getCookieDomainAndKeyName(m_virtualHost.c_str(), &domain, &key);
    ::free(domain);
    ::free(key);
    if (found == 0) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_ECSSO_DOMAIN_MSG, "%s%s", m_point.c_str(),
                m_virtualHost.c_str());
        return JCT_S_ECSSO_DOMAIN;
    }
    return 0;
}

uint32_t Junction::doGetResourceInfo(HTTPRequest*, void** info) {
    *info = nullptr;
    return 0;
}

uint32_t Junction::doCanonicalizePath(const char* path, std::string* out) {
    *out = or_empty(path);
    return 0;
}

uint32_t Junction::doListObjects(const char* path, std::vector<std::string>* list) {
    list->clear();
    return path != nullptr && strcmp(path, "/") == 0 ? 0u : static_cast<uint32_t>(JCT_S_OBJECT_MISSING);
}

// A junction is configured before it enters the table and not changed in place afterwards
// (what changes later, such as a server's state, keeps its own lock), so these calls take no
// lock of the junction's: the table's use count keeps it alive for the request.

void Junction::releaseResourceInfo(void* info) {
    delete static_cast<ResourceInfo*>(info);
}

uint32_t Junction::getResourceInfo(HTTPRequest* request, void** info) {
    return doGetResourceInfo(request, info);
}

uint32_t Junction::getProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                      std::string* permissions) {
    return doGetProtectedObject(info, request, name, permissions);
}

uint32_t Junction::handleRequest(h_s_t* context, void* info, void* connection,
                                 HTTPRequest* request, HTTPResponse* response) {
    uint32_t status = doHandleRequest(context, info, connection, request, response);
    if (status == 0 && m_stats != nullptr && m_stats->on.load() != 0) {
        vx_stats_jct_req(m_stats);
    }
    return status;
}

uint32_t Junction::canonicalizePath(const char* path, std::string* out) {
    return doCanonicalizePath(path, out);
}

uint32_t Junction::listObjects(const char* path, std::vector<std::string>* list) {
    if ((m_flags & (JCT_VIRTUALHOSTJCT | JCT_ISPARTNER)) == (JCT_VIRTUALHOSTJCT | JCT_ISPARTNER)) {
        list->clear();
        return JCT_S_PARTNER_NO_SPACE;
    }
    uint32_t status = doListObjects(path, list);
    if (status == 0 && !isCaseSensitive()) {
        for (std::string& name : *list) {
            char* lower = vrw_utf8_strtolower(name.c_str());
            if (lower != nullptr) {
                name = lower;
                ::free(lower);
            }
        }
    }
    return status;
}

void Junction::addServerHostNames(std::vector<std::string>* list) {
    doAddServerHostNames(list);
}

uint32_t Junction::getDefinition(JunctionDefinition* d) {
    if (m_stats == nullptr) {
        m_stats = vx_stats_jct_create(m_point.c_str(), isVirtualHost());
    }
    d->free();
    d->clear();
    d->point = xstrdup(m_point.c_str());
    d->type = getJunctionType();
    d->softLimit = m_softLimit;
    d->hardLimit = m_hardLimit;
    d->activeUsers = activeUsers() - 1;
    if (!m_partner.empty()) {
        d->partner = xstrdup(m_partner.c_str());
    }
    if (!m_replicaSet.empty()) {
        d->replicaSet = xstrdup(m_replicaSet.c_str());
    }
    return fillDefinition(d);
}

void Junction::mapRequestURL(std::string_view url, std::string* out) const {
    if ((m_flags & (JCT_VIRTUALHOSTJCT | JCT_TRANSPARENTPATH)) != 0) {
        *out = url;
        return;
    }
    // The point itself begins the URL (the usual case): what follows it, in place (out keeps
    // its storage).
    const size_t n = m_point.size();
    if (url.size() >= n && std::memcmp(url.data(), m_point.data(), n) == 0) {
        if (n == 1 && m_point[0] == '/') {
            out->assign(url.data(), url.size());
        } else if (url.size() == n) {
            out->assign(1, '/');
        } else {
            out->assign(url.data() + n, url.size() - n);
        }
        return;
    }
    // The point may come escaped: count its separators in any of their spellings.
    size_t wanted = 1;
    for (char c : m_point) {
        wanted += c == '/' ? 1 : 0;
    }
    size_t seen = 0;
    size_t i = 0;
    while (i < url.size()) {
        size_t width = 0;
        if (url[i] == '/') {
            width = 1;
        } else if (url.compare(i, 3, "%2f") == 0 || url.compare(i, 3, "%2F") == 0) {
            width = 3;
        } else if (i + 6 <= url.size() && url[i] == '%' && (url[i + 1] == 'u' || url[i + 1] == 'U') &&
                   url.compare(i + 2, 3, "002") == 0 && (url[i + 5] == 'f' || url[i + 5] == 'F')) {
            width = 6;
        }
        if (width != 0 && ++seen == wanted) {
            out->assign(url, i);
            return;
        }
        i += width != 0 ? width : 1;
    }
    out->clear();
}

void Junction::stripJunctionPrefix(const std::string& name, std::string* out) const {
    size_t skip = m_point.size() + 2;
    *out = name.size() > skip ? name.substr(skip) : "/";
}

uint32_t Junction::lowerCaseObjectName(std::string* name) const {
    size_t keep = isVirtualHost() ? 0 : std::min(m_point.size(), name->size());
    char* lower = vrw_utf8_strtolower(name->c_str() + keep);
    if (lower == nullptr) {
        JCT_LOG(VRW_SVC_NOTICE_VERBOSE, JCT_S_ILLEGAL_BYTES, "");  // the request's name
        return JCT_S_INVALID_URL;
    }
    name->replace(keep, std::string::npos, lower);
    ::free(lower);
    return 0;
}

int32_t Junction::activeUsers() const {
    return m_tableEntry != nullptr ? m_tableEntry->users() : 1;
}

bool Junction::checkWorkerLimits(VxConnector* connector, uint32_t* status) {
    VxWorker* worker = connector != nullptr ? connector->getWorker() : nullptr;
    return checkWorkerLimits(worker != nullptr ? worker->getNumWorkers() : 0, status);
}

bool Junction::checkWorkerLimits(int32_t total, uint32_t* status) {
    *status = 0;
    int64_t users = activeUsers();
    int64_t hard = m_hardLimit != 0 ? m_hardLimit : vx_cfg.junction_worker_thread_hard_limit;
    int64_t soft = m_softLimit != 0 ? m_softLimit : vx_cfg.junction_worker_thread_soft_limit;
    // Below both limits nothing is refused or logged: the clock is read only past one.
    const bool under_hard = hard == 100 ? users != total : users <= total * hard / 100;
    if (under_hard && (soft == hard || users <= total * soft / 100)) {
        return false;
    }
    int64_t now = time(nullptr);
    auto log_hard = [&] {
        if (now > m_hardLimitLogTime.load()) {
            m_hardLimitLogTime = now + 30;
            JCT_LOG(VRW_SVC_ERROR, JCT_S_HARD_LIMIT, "%s", m_point.c_str());
        }
        if (m_softLimitLogTime.load() <= m_hardLimitLogTime.load()) {
            m_softLimitLogTime = m_hardLimitLogTime.load() + 1;
        }
    };
    if (hard == 100) {
        if (users == total) {
            log_hard();
        }
    } else if (users > total * hard / 100) {
        log_hard();
        *status = JCT_S_HARD_LIMIT;
        return true;
    }
    if (soft != hard && users > total * soft / 100 && now > m_softLimitLogTime.load()) {
        m_softLimitLogTime = now + 30;
        JCT_LOG(VRW_SVC_WARNING, JCT_S_SOFT_LIMIT, "%s", m_point.c_str());
    }
    return false;
}

void Junction::setVirtualHost(const char* hostAndPort) {
    std::string text = or_empty(hostAndPort);
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    std::string host;
    if (colon == std::string::npos) {
        host = text;
        m_virtualHostPort = (getProtocols() & JCT_PROTO_HTTP) != 0 ? 80 : 443;
    } else if (bracket == std::string::npos || colon > bracket) {
        host = text.substr(0, colon);
        m_virtualHostPort = static_cast<uint16_t>(strtoul(text.c_str() + colon + 1, nullptr, 10));
    } else {
        // An IPv6 literal without a port: host and port stay unset.
        return;
    }
    m_virtualHost = host;
    m_virtualHostDomain.clear();
    if (!host.empty() && host[0] != '[' && (host[0] < '0' || host[0] > '9')) {
        size_t dot = host.find('.');
        if (dot != std::string::npos) {
            m_virtualHostDomain = host.substr(dot);
        }
    }
}

// --- factories ---

CompoundJunctionFactory::CompoundJunctionFactory() { ksw_lock__create(&m_lock, __FILE__, __LINE__); }

CompoundJunctionFactory::~CompoundJunctionFactory() {
    m_factories.clear();
    ksw_lock__delete(m_lock);
}

void CompoundJunctionFactory::addFactory(JunctionFactory* factory) {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    m_factories.append(factory);
    ksw_lock__unlock(m_lock);
}

bool CompoundJunctionFactory::handlesType(uint32_t type) const {
    ksw_lock__read(m_lock, __FILE__, __LINE__, 1);
    bool handles = false;
    for (auto* n = m_factories.head(); n != nullptr && !handles; n = n->next) {
        handles = n->item->handlesType(type);
    }
    ksw_lock__unlock(m_lock);
    return handles;
}

Junction* CompoundJunctionFactory::create(const char* point, uint32_t type) {
    ksw_lock__read(m_lock, __FILE__, __LINE__, 1);
    Junction* made = nullptr;
    for (auto* n = m_factories.head(); n != nullptr; n = n->next) {
        if (n->item->handlesType(type)) {
            made = n->item->create(point, type);
            break;
        }
    }
    ksw_lock__unlock(m_lock);
    return made;
}

void jct_set_factory(CompoundJunctionFactory* factory) { g_factory = factory; }
CompoundJunctionFactory* jct_get_factory() { return g_factory; }

void jct_add_server_host_names(const char* scheme, const char* host, uint32_t port,
                               std::vector<std::string>* list) {
    if (scheme == nullptr || host == nullptr || *host == '\0') {
        return;
    }
    auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    auto add = [&](std::string prefix) {
        prefix = lower(std::move(prefix));
        for (const std::string& known : *list) {
            if (known == prefix) {
                return;
            }
        }
        list->push_back(std::move(prefix));
    };
    const std::string base = std::string(scheme) + "://" + host;
    const std::string portText = ":" + std::to_string(port);
    if (strchr(host, ':') != nullptr) {
        bool endsInPort = base.size() >= portText.size() &&
                          base.compare(base.size() - portText.size(), portText.size(), portText) == 0;
        add(endsInPort ? base : base + portText);
        return;
    }
    add(base + portText);
    const bool defaultPort = (strcasecmp(scheme, "http") == 0 && port == 80) ||
                             (strcasecmp(scheme, "https") == 0 && port == 443);
    if (defaultPort) {
        add(base);
        add(base + ":");
    }
}

std::string jct_allow_value(std::initializer_list<const char*> methods,
                            const std::set<std::string>& disabled) {
    std::string value;
    for (const char* method : methods) {
        bool refused = false;
        for (const std::string& name : disabled) {
            refused = refused || strcasecmp(name.c_str(), method) == 0;
        }
        if (!refused) {
            value += value.empty() ? "" : ", ";
            value += method;
        }
    }
    return value;
}
