/*
 * Forwards client requests to one of a junction's back-end servers and prepares the answer for the
 * client. A request is copied into a kept back-end request with its own URL, headers and cookies,
 * then sent to a server picked by health, load and turn, with another server tried after some
 * failures. The answer has its URL headers remapped, and a processing step can ask for the request
 * to be sent once more. The server list is built by configure before start sets the health checks
 * going, and the request path walks it without changing it. Texts and the back-end request are
 * reused through a per-fiber record.
 */
#include "reverseproxy/daemon/junctions/remote/framework/remote_junction.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <type_traits>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_cookie_jar.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"

namespace {

// Back-end certificate failures of the SSL kinds.
constexpr uint32_t kCertUnreadable = 0x38ad54bd;
constexpr uint32_t kCertDNMismatch = 0x38ad54be;
constexpr uint32_t kCertFailed = 0x38ad54c2;

// Null and empty count alike as absent, so unset configuration values and missing headers can be
// passed without a check of their own.
bool is_set(const char* text) {
    return text != nullptr && *text != '\0';
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The session's cookie-jar view of a junction.
VXCookieJarJunction jar_junction(const RemoteJunction& junction) {
    return jct_cookie_jar_junction(junction, junction.getCookiePatterns());
}

// A request without a context counts as plain HTTP, which also decides the protocol set on the
// back-end request.
bool https_client(const h_s_t* context) {
    return context != nullptr && context->client_ident.type == CLIENT_IDENT_HTTPS;
}

// Remaps a header URL through the URL map; false when the map does not know it.
bool remap_location(h_s_t* context, HTTPRequest* request, const Junction* junction,
                    std::string* url) {
    URLMap* map = urlmap_instance();
    // Having no map gives the same answer as a map that does not know the URL, so callers handle
    // both in one branch.
    if (map == nullptr) {
        return false;
    }
    return map->remapLocation(context != nullptr ? &context->client_ident : nullptr, request,
                              junction, url);
}

// The names of a response's Set-Cookie cookies.
std::set<std::string> cookie_names(const CookieSet& cookies) {
    // Repeated names collapse into one entry and keep their case, so later look-ups by name are
    // case-sensitive.
    std::set<std::string> names;
    CookieSetIterator it(&cookies);
    while (it.moveNext() != 0) {
        names.insert(it.getConstCurrent()->name.c_str());
    }
    return names;
}

// Names are compared without regard to case, and configured names that are null or empty are
// skipped before the comparison.
bool is_proxy_session_cookie(const char* name) {
    const char* own[] = {"KS-ID", vx_cfg.session_tcp_session_cookie_name,
                         vx_cfg.session_ssl_session_cookie_name,
                         vx_derived.tcp_session_cookie_name2, vx_derived.ssl_session_cookie_name2};
    for (const char* n : own) {
        if (is_set(n) && strcasecmp(n, name) == 0) {
            return true;
        }
    }
    return false;
}

// The redirect of a request for the junction point itself to the point with a slash.
[[gnu::noinline, gnu::cold]] uint32_t redirect_to_point(h_s_t* context, bool https,
                                                        const std::string& encodedPoint,
                                                        HTTPRequest* request,
                                                        HTTPResponse* response) {
    // For the point "/app" and the query "a=1" the location is "/app/?a=1" when the query setting
    // is on. With the setting off, or with an empty query, it is "/app/" and carries no query.
    std::string location = encodedPoint;
    const char* query = request->getUrl().getRawQuery().c_str();
    if (vx_cfg.server_slash_before_query_on_redirect != 0 && request->getUrl().getHasQuery() &&
        is_set(query)) {
        location += "/?";
        location += query;
    } else {
        location += "/";
    }
    return send_redirect(
        context, https,
        vx_cfg.server_use_302_for_redirects != 0 ? RJ_S_FOUND : RJ_S_MOVED_PERMANENTLY,
        location.c_str(), request, response);
}

// What a request fiber (request_local) keeps from one back-end request to the next: the request
// itself (cleared after use, so that its strings, header slots and table nodes serve the next
// request without allocation, as the client request does per connection) and the texts the
// request is built with, which keep their storage. One look-up of the record per use.
struct ThreadScratch {
    std::unique_ptr<HTTPRequest> request;
    // True while a lease holds the kept request. A nested request on the same fiber sees it and
    // must not touch that request.
    bool busy = false;
    // The texts in this record are refilled at each use, so no pointer into them may be held once
    // another request is built with the same record.
    std::string mapped;
    std::string via;
    // The last via's ":" and port, which mostly repeat from one request to the next.
    bool viaPortKept = false;
    // Starts at 0, which is also the port used when there is no context. That is why viaPortKept,
    // and not this value, tells whether the text below has been made.
    int32_t viaPort = 0;
    size_t viaPortLength = 0;
    // Not null-terminated, hence the separate length. A colon and the longest 32-bit number,
    // "-2147483648", take 12 of the 16 characters.
    char viaPortText[16] = {};
    std::string rawPath;
    std::string path;
};

// Not inlined: the caller keeps the record's address in a register, where an inlined
// thread_local would be looked up again after every call.
[[gnu::noinline]] ThreadScratch& thread_scratch() {
    return request_local<ThreadScratch>();
}

// The back-end request of one doHandleRequest: the thread's kept one, or for a nested request
// on the same thread one of its own.
class ServerRequestLease {
  public:
    // The kept request is made on first use and stays in the record, so later leases on the fiber
    // find it ready.
    explicit ServerRequestLease(ThreadScratch& scratch) : m_scratch(scratch) {
        if (!scratch.busy) {
            if (scratch.request == nullptr) {
                scratch.request = std::make_unique<HTTPRequest>();
            }
            scratch.busy = true;
            m_request = scratch.request.get();
        } else {
            // A non-null m_own is also the mark by which the destructor knows that the kept
            // request is not this lease's to clear or free up.
            m_own = std::make_unique<HTTPRequest>();
            m_request = m_own.get();
        }
    }
    // The request is cleared before busy is reset, so the next lease starts from an empty request.
    // A nested lease leaves the flag alone, because the outer one is still using the kept request.
    ~ServerRequestLease() {
        if (m_own == nullptr) {
            // Everything goes (the shared body, cookies, headers); the storage stays.
            m_request->clear();
            m_scratch.busy = false;
        }
    }
    // A copy would clear the kept request a second time and could reset busy while another lease
    // relies on it.
    ServerRequestLease(const ServerRequestLease&) = delete;
    ServerRequestLease& operator=(const ServerRequestLease&) = delete;

    HTTPRequest& get() { return *m_request; }

  private:
    ThreadScratch& m_scratch;
    HTTPRequest* m_request = nullptr;
    std::unique_ptr<HTTPRequest> m_own;
};

}  // namespace

// Fixes one server's state for the choice, so that all comparisons in chooseServer work on the
// same values even while the server's own state goes on changing.
void ServerSnapshot::take(JunctionServer* s, int64_t session, bool counts) {
    server = s;
    sessionTime = session;
    // One call delivers all the state fields together. Callers in doHandleRequest ask for the
    // counts only with more than one server, as chooseServer does not read activeRequests for a
    // single one.
    JunctionServerState state = s->getState(counts);
    mode = state.mode;
    health = state.health;
    queryContentsState = state.queryContentsState;
    activeRequests = state.activeRequests;
    throttledSince = state.throttledSince;
    // A throttled server still serves sessions that are no newer than the throttling. Throttled
    // since 100, it is unavailable to a session created at 200 but open to one created at 50. A
    // session time of 0 means there is no session to continue, so the server is unavailable.
    unavailable = mode == JCT_SERVER_OFFLINE ||
                  (mode == JCT_SERVER_THROTTLED &&
                   (sessionTime == 0 || throttledSince < sessionTime));
}

RemoteJunction::RemoteJunction(const char* point) : Junction(point) {}

// The call names this class explicitly: by the time this destructor runs, an override in a derived
// class could no longer be reached.
RemoteJunction::~RemoteJunction() {
    // The health checks end while the servers are whole, then the servers go.
    RemoteJunction::stop();
    m_servers.empty();
}

JunctionServer* RemoteJunction::firstServer() const {
    // Null when the junction has no servers, which callers have to check.
    return m_servers.head() != nullptr ? m_servers.head()->item : nullptr;
}

// Works all or nothing: a server that cannot be made, configured or matched with the earlier ones
// empties the list again, so a failed configure leaves no partial set of servers behind.
uint32_t RemoteJunction::configure(const JunctionDefinition& definition) {
    // Flags set earlier win; the definition fills them in only while they are still 0.
    if (m_flags == 0) {
        m_flags = definition.remote.flags;
    }
    uint32_t status = Junction::configure(definition);
    if (status != 0) {
        return status;
    }
    // These lists come from m_config, so they are read only after the base class has configured
    // itself successfully.
    m_cookiePatterns.load(m_config.getString(JunctionConfig::MANAGED_COOKIES_LIST),
                          m_config.getString(JunctionConfig::RESET_COOKIES_LIST));
    if (definition.remote.serverType != getJunctionType() || definition.remote.serverCount <= 0 ||
        definition.remote.servers == nullptr) {
        return RJ_S_BAD_PARAMETERS;
    }
    for (int32_t i = 0; i < definition.remote.serverCount; ++i) {
        // A copy, so that the virtual host flag added below does not alter the caller's
        // definition.
        JunctionServerRecord record = definition.remote.servers[i];
        if (record.type != getJunctionType()) {
            m_servers.empty();
            return RJ_S_BAD_PARAMETERS;
        }
        if (isVirtualHost()) {
            record.flags |= JCT_VIRTUALHOSTJCT;
        }
        JunctionServer* server = createServer(record);
        if (server == nullptr) {
            m_servers.empty();
            return RJ_S_BAD_PARAMETERS;
        }
        status = server->configure(m_point.c_str(), record, &m_config);
        if (status == 0) {
            // Each new server is checked against those already accepted, and the first failure
            // ends the loop. The first server has nothing to be compared with; three servers lead
            // to at most 0 + 1 + 2 = 3 checks.
            for (auto* n = m_servers.head(); n != nullptr && status == 0; n = n->next) {
                status = n->item->checkCompatible(*server);
            }
        }
        // The new server is not in the list yet, so emptying the list would not reach it and it
        // has to be deleted separately.
        if (status != 0) {
            delete server;
            m_servers.empty();
            return status;
        }
        // The first server's name becomes the name of the whole junction; later servers do not
        // change it.
        if (i == 0 && isVirtualHost()) {
            setVirtualHost(server->getVirtualHostName(nullptr));
        }
        m_servers.append(server);
    }
    return 0;
}

// The base class starts first, then the health check of each server. A check that cannot be
// started ends the process instead of leaving a server whose health is not being watched.
void RemoteJunction::start(JunctionTableEntry* entry) {
    Junction::start(entry);
    for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
        if (!n->item->startHealthCheck()) {
            std::abort();  // the thread failure is logged
        }
    }
}

// The servers stay in the list. The destructor calls this too, so after an explicit stop each
// server's stop runs a second time and has to allow for that.
void RemoteJunction::stop() {
    for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
        n->item->stop();
    }
}

// The first server speaks for the junction and the argument is ignored. The result is an empty
// string instead of null, so it can be appended to a string directly, as for the Via header.
const char* RemoteJunction::getVirtualHostName(int) const {
    JunctionServer* first = firstServer();
    const char* name = first != nullptr ? first->getVirtualHostName(nullptr) : nullptr;
    return name != nullptr ? name : "";
}

// Servers are found by a bytewise comparison of the uuid. An unknown uuid changes nothing and
// returns 0.
int64_t RemoteJunction::setServerOperationalMode(const ks_uuid_t& uuid, uint32_t mode) {
    for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
        if (std::memcmp(&n->item->getUUID(), &uuid, sizeof(uuid)) == 0) {
            return n->item->setOperationalMode(mode);
        }
    }
    return 0;
}

// Servers are asked in list order until one succeeds. Those that are offline are skipped, while
// throttled ones are still asked. If all that were asked fail, the last failure is returned; if
// none was asked, the status stays RJ_S_ALL_OFFLINE.
uint32_t RemoteJunction::doListObjects(const char* path, std::vector<std::string>* list) {
    uint32_t status = RJ_S_ALL_OFFLINE;
    for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
        if (n->item->getState(false).mode == JCT_SERVER_OFFLINE) {
            continue;
        }
        status = n->item->listObjects(path, list);
        if (status == 0) {
            return 0;
        }
    }
    return status;
}

void RemoteJunction::doAddServerHostNames(std::vector<std::string>* list) {
    for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
        n->item->copyHostNames(list);
    }
}

// The record array is allocated here and handed over in the definition. It stays there even when a
// server fails to fill its record, so the caller has to release it after a failure as well.
uint32_t RemoteJunction::fillDefinition(JunctionDefinition* definition) {
    definition->remote = JunctionDefinition::Remote{};
    definition->remote.serverType = getJunctionType();
    definition->remote.serverCount = static_cast<int32_t>(m_servers.count());
    if (m_servers.count() == 0) {
        return 0;
    }
    size_t bytes = sizeof(JunctionServerRecord) * m_servers.count();
    auto* records = static_cast<JunctionServerRecord*>(kqalloc_internal(bytes));
    if (records == nullptr) {
        // The count was set before the allocation, so it goes back to 0; otherwise a reader would
        // walk an array that does not exist.
        definition->remote.serverCount = 0;
        return 0x38cf0096;  // NTXWA0150E Cannot allocate memory
    }
    // Zeroed before the loop, so that records after a failing one hold zeros and not leftover
    // memory.
    std::memset(static_cast<void*>(records), 0, bytes);
    definition->remote.servers = records;
    uint32_t i = 0;
    for (auto* n = m_servers.head(); n != nullptr; n = n->next, ++i) {
        uint32_t status = n->item->fillServerRecord(&records[i]);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

// Returns the index of the chosen snapshot, or count when none qualifies. The best health level
// wins; among running servers the fewest active requests win; what is still equal takes turns.
// With running servers at 3, 1 and 1 active requests the candidates are indexes 1 and 2, and turn
// 5 picks candidates[5 % 2], which is index 2.
uint32_t RemoteJunction::chooseServer(ServerSnapshot* snapshots, uint32_t count) {
    // The starting level is also the lowest one accepted: a server whose health ranks below it is
    // passed over even when nothing else is left.
    uint32_t best = JCT_HEALTH_NOT_RESPONDING;
    // A junction's one server (the usual case) is the choice unless it is unavailable.
    if (count == 1) {
        const ServerSnapshot& s = snapshots[0];
        // The 1 returned here equals count and so means that there is no choice.
        return s.unavailable == 0 && s.health >= best ? 0 : 1;
    }
    uint32_t smallest = 0;
    // The candidates live on the stack for the usual few servers.
    uint32_t local[8];
    std::vector<uint32_t> more;
    if (count > 8) {
        more.resize(count);
    }
    uint32_t* candidates = count > 8 ? more.data() : local;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ServerSnapshot& s = snapshots[i];
        if (s.unavailable != 0 || s.health < best) {
            continue;
        }
        // The test for n == 0 lets in the first server that is exactly at the starting level. A
        // healthier server found later throws out all the candidates collected so far.
        if (s.health > best || n == 0) {
            best = s.health;
            candidates[0] = i;
            n = 1;
            smallest = s.activeRequests;
            continue;
        }
        // Load is compared only between running servers. At a lower health level all servers of
        // that level stay candidates, whatever their number of active requests.
        if (best == JCT_HEALTH_RUNNING) {
            if (s.activeRequests > smallest) {
                continue;
            }
            if (s.activeRequests < smallest) {
                candidates[0] = i;
                n = 1;
                smallest = s.activeRequests;
                continue;
            }
        }
        candidates[n++] = i;
    }
    if (n == 0) {
        return count;
    }
    if (n == 1) {
        return candidates[0];
    }
    // Only a tie advances the counter. Relaxed order is enough because no other data depends on
    // it, and when the unsigned value wraps around the remainder is still a valid index.
    uint32_t turn = m_roundRobin.fetch_add(1, std::memory_order_relaxed);
    return candidates[turn % n];
}

// Rewrites a Referer that points at this proxy into the URL the target junction's back end knows.
// The scheme and the client's Host value are cut off, the remaining path finds the junction, and
// that junction maps the rest. Any step that does not apply leaves the header as it was.
void RemoteJunction::adjustReferer(HTTPRequest* serverRequest, const char* clientHost) {
    if (vx_cfg.junction_adjust_referer == 0 || !needsContentFilter()) {
        return;
    }
    const char* referer = serverRequest->getHeaders().get(HTTP_HDR_REFERER);
    if (!is_set(referer) || !is_set(clientHost)) {
        return;
    }
    // Copied, because the header itself is replaced further down while parts of the old text are
    // still needed.
    std::string text = referer;
    std::string scheme;
    if (starts_with_nocase(text, "http://")) {
        scheme = text.substr(0, 7);
    } else if (starts_with_nocase(text, "https://")) {
        scheme = text.substr(0, 8);
    } else {
        return;
    }
    size_t hostLength = std::strlen(clientHost);
    if (text.size() < scheme.size() + hostLength ||
        strncasecmp(text.c_str() + scheme.size(), clientHost, hostLength) != 0) {
        return;
    }
    std::string rest = text.substr(scheme.size() + hostLength);
    HTTPUrl url;
    if (url.set(rest.c_str()) != 0) {
        return;
    }
    Junction* target = nullptr;
    uint32_t status = 0;
    // The path may belong to a different junction from this one. Once a target is found, every
    // path from here on has to reach the release at the end, so an early return must not be added
    // in between.
    jct_find_junction(url.getRawPath().c_str(), &target, &status);
    if (target == nullptr) {
        return;
    }
    uint32_t type = target->getJunctionType();
    // A local junction has no back-end host to name, so its Referer stays unchanged.
    if (type != JCT_TYPE_LOCAL) {
        std::string mapped;
        target->mapRequestURL(url.getRawRequestURI().c_str(), &mapped);
        const char* host = target->getVirtualHostName(0);
        // The scheme follows the target's type: SSL kinds get https, a mutual junction keeps the
        // scheme the client sent, and the others get http.
        std::string prefix = type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY ? "https://"
                             : type == JCT_TYPE_MUTUAL                       ? scheme
                                                                             : "http://";
        serverRequest->getHeaders().put(HTTP_HDR_REFERER,
                                        (prefix + (host != nullptr ? host : "") + mapped).c_str());
    }
    jct_release_junction(target);
}

// Sets the configured extra headers on the back-end request. Each table entry has a kind that
// selects the source of the value: the configured server name, the client's IPv4 or IPv6 address,
// the web host name, or a header of the client's request.
void insertHeaderNamesHeaders(h_s_t* context, const HTTPRequest* clientRequest,
                              HTTPRequest* serverRequest) {
    const vx_derived_settings::header_name* entries = vx_derived.header_names;
    if (entries == nullptr) {
        return;
    }
    bool addressDone = false;
    char* ipv4 = nullptr;
    char* ipv6 = nullptr;
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    // The table has no count; an entry with a null header name ends it.
    for (const auto* e = entries; e->header != nullptr; ++e) {
        const char* value = nullptr;
        std::string text;
        switch (e->kind) {
            case 0:
                value = vx_cfg.aznapi_configuration_azn_server_name;
                break;
            case 1:
            case 2:
                // One look-up delivers both addresses, so entries of kind 1 and 2 share it. The
                // flag is set even without a context, in which case both addresses stay null and
                // the headers are removed below.
                if (!addressDone && context != nullptr) {
                    client_ident_get_address(&context->client_ident, &ipv4, &ipv6);
                }
                addressDone = true;
                value = e->kind == 1 ? ipv4 : ipv6;
                break;
            case 3:
                value = is_set(vx_cfg.server_web_host_name) ? vx_cfg.server_web_host_name
                                                            : vx_derived.canonical_host_name;
                break;
            case 4:
                if (clientRequest == nullptr) {
                    // Nothing to copy from; a header of that name stays out of the request.
                    headers.remove(e->header);
                    continue;
                }
                value = clientRequest->getHeaders().get(e->attribute != nullptr ? e->attribute
                                                                                : "");
                // A header missing from the client's request is reported as "NOT_FOUND". One that
                // is present but empty keeps its empty value and is therefore removed below.
                if (value == nullptr) {
                    value = "NOT_FOUND";
                }
                break;
            default:
                continue;
        }
        // Without a value the header is removed: a client's own header of that name would
        // otherwise pass as if the proxy had set it.
        if (is_set(value)) {
            headers.put(e->header, value);
        } else {
            headers.remove(e->header);
        }
    }
    // Freed only after the loop, since value may point into either text while the entries are
    // handled. Freeing null does nothing when no address was looked up.
    std::free(ipv4);
    std::free(ipv6);
}

// Nothing is dropped here. The returned count tells buildServerRequest how many array entries to
// read, so with 0 the array may stay unfilled.
size_t RemoteJunction::droppedClientCookies(const char*[kMaxDroppedCookies]) const { return 0; }

// Fills serverRequest from the client's request, which itself is left unchanged. It names no
// preferred server and no stateful information, so doHandleRequest is then free to choose any
// available server.
uint32_t RemoteJunction::buildServerRequest(h_s_t* context, HTTPRequest* request,
                                            HTTPRequest* serverRequest,
                                            JunctionServer** preferredServer,
                                            RequestInfo** statefulInfo, HTTPResponse*) {
    *preferredServer = nullptr;
    if (statefulInfo != nullptr) {
        *statefulInfo = nullptr;
    }
    const char* dropped[kMaxDroppedCookies];
    // At most kMaxDroppedCookies names may be written, because that is the size of the array
    // passed in.
    const size_t droppedCount = droppedClientCookies(dropped);
    ThreadScratch& scratch = thread_scratch();
    std::string& mapped = scratch.mapped;
    std::string& via = scratch.via;
    const ZUTF8String& rawUri = request->getUrl().getRawRequestURI();
    // Mapped before the copy, since the copy takes the result as its URL text.
    mapRequestURL(std::string_view(rawUri.c_str(), rawUri.length()), &mapped);
    // The URL's request-line text is the mapped one, never the client's; the headers removed
    // below are not copied first.
    constexpr uint64_t kNotCopied =
        uint64_t{1} << HTTP_HDR_HOST | uint64_t{1} << HTTP_HDR_CONNECTION |
        uint64_t{1} << HTTP_HDR_PROXY_CONNECTION | uint64_t{1} << HTTP_HDR_EXPECT |
        uint64_t{1} << HTTP_HDR_TE;
    serverRequest->copyFrom(request, HTTPMessage::copyShareBodyKeepCookies, mapped.c_str(),
                            kNotCopied);
    // The cookies are copied in a step of their own, so that the dropped names can be left out.
    serverRequest->getCookies().copyFrom(&request->getCookies(), dropped, droppedCount);
    // The client's Host is taken from the original request, as the copy was made without that
    // header.
    adjustReferer(serverRequest, request->getHeaders().get(HTTP_HDR_HOST));
    // The client's version came with the copy.
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    // Host names the proxy, and Connection, Proxy-Connection and TE speak only for the client's
    // own connection, so the client's values must not reach the back end.
    headers.remove(HTTP_HDR_HOST);
    headers.remove(HTTP_HDR_CONNECTION);
    headers.remove(HTTP_HDR_PROXY_CONNECTION);
    headers.remove(HTTP_HDR_EXPECT);
    headers.remove(HTTP_HDR_TE);
    // A via the client request brought comes first, ours after a comma.
    const ZUTF8String* existing = headers.getZString(HTTP_HDR_VIA);
    via.clear();
    // Via entries are kept in the order the message passed through: a client's "1.0 a" becomes
    // "1.0 a," followed by the client's HTTP version, a space and this proxy's name.
    if (existing != nullptr && !existing->isEmpty()) {
        via.append(existing->c_str(), existing->length());
        via += ',';
    }
    const ZUTF8String& version = request->getHTTPVersion();
    via.append(version.c_str(), version.length());
    via += ' ';
    // A virtual host junction gives its own name without a port; other junctions give the proxy's
    // name followed by the port.
    if (isVirtualHost()) {
        via += getVirtualHostName(0);
    } else {
        via += is_set(vx_cfg.server_web_host_name)
                   ? vx_cfg.server_web_host_name
                   : (vx_derived.local_host_name != nullptr ? vx_derived.local_host_name : "");
        const int32_t number = context != nullptr ? context->client_ident.web_port : 0;
        // The port text is formatted again only when the number changes. Port 443 gives ":443"
        // with length 4, and later requests on the same port append those 4 characters directly.
        if (!scratch.viaPortKept || number != scratch.viaPort) {
            char* port = scratch.viaPortText;
            port[0] = ':';
            const std::to_chars_result end =
                std::to_chars(port + 1, port + sizeof scratch.viaPortText, number);
            scratch.viaPortLength = static_cast<size_t>(end.ptr - port);
            scratch.viaPort = number;
            scratch.viaPortKept = true;
        }
        via.append(scratch.viaPortText, scratch.viaPortLength);
    }
    headers.put(HTTP_HDR_VIA, via.data(), via.size());
    // This records how the client reached the proxy, not how the back end is contacted.
    serverRequest->setProtocol(https_client(context) ? HTTPRequest::https : HTTPRequest::http);
    return 0;
}

// Adjusts the response headers in place and does not ask for a resend. The headers that carry URLs
// are touched only when the junction needs content filtering.
uint32_t RemoteJunction::processServerResponse(h_s_t* context, void*, RequestInfo*,
                                               JunctionServer*, HTTPRequest* request,
                                               HTTPRequest*, HTTPResponse* response,
                                               bool* resend) {
    *resend = false;
    HTTPHeaderSet& headers = response->getHeaders();
    headers.remove(HTTP_HDR_CONNECTION);
    // A Transfer-Encoding left here names the codings the body still carries (the parser took
    // a final chunked off): they stay, so that the filters pass the body and the client
    // decodes it.
    if (request != nullptr && request->removeAcceptRanges() != 0) {
        headers.remove(HTTP_HDR_ACCEPT_RANGES);
    }
    if (needsContentFilter()) {
        if (const char* location = headers.get(HTTP_HDR_LOCATION)) {
            std::string url = location;
            // A Location that the map does not know stays as it is, since a redirect without a
            // target would be useless to the client.
            if (remap_location(context, request, this, &url)) {
                headers.put(HTTP_HDR_LOCATION, url.c_str());
            }
        }
        if (const char* location = headers.get(HTTP_HDR_CONTENT_LOCATION)) {
            std::string url = location;
            if (remap_location(context, request, this, &url)) {
                headers.put(HTTP_HDR_CONTENT_LOCATION, url.c_str());
            } else {
                // Unlike Location, this header only describes the content, so it can be dropped
                // when it would otherwise show an unmapped back-end URL.
                headers.remove(HTTP_HDR_CONTENT_LOCATION);
            }
        }
        // Only the URL after the delay is remapped. In "5; url=/x" the semicolon is at 1, the
        // equals sign at 6 and the URL starts at 7, so "5; url=" is kept and "/x" goes to the map.
        // A plain "5" has no semicolon and is left alone.
        if (const char* refresh = headers.get(HTTP_HDR_REFRESH)) {
            std::string text = refresh;
            size_t semi = text.find(';');
            size_t eq = semi != std::string::npos ? text.find('=', semi) : std::string::npos;
            if (eq != std::string::npos) {
                size_t start = text.find_first_not_of(" \t", eq + 1);
                // With nothing but blanks after the equals sign the URL is empty, and the start is
                // set to the end so that substr stays in range.
                if (start == std::string::npos) {
                    start = text.size();
                }
                std::string url = text.substr(start);
                if (remap_location(context, request, this, &url)) {
                    headers.put(HTTP_HDR_REFRESH, (text.substr(0, start) + url).c_str());
                }
            }
        }
    }
    if (vx_cfg.server_suppress_backend_server_identity != 0) {
        headers.remove(HTTP_HDR_SERVER);
    }
    return 0;
}

// Turns the statuses used between junction and server into those reported outside. The three
// certificate failures become one status, and a status not named here passes through unchanged.
uint32_t rj_map_exit_status(uint32_t status) {
    if (status == JCT_S_NOT_RESPONDING) {
        return RJ_S_SERVICE_UNAVAILABLE;
    }
    if (status == kCertUnreadable || status == kCertDNMismatch || status == kCertFailed) {
        return RJ_S_MUTUAL_AUTH_FAILED;
    }
    return status;
}

// The caller has checked that context and its arm are not null. It runs once for each attempt,
// because the host name recorded belongs to the server being tried.
void RemoteJunction::startArmRequest(h_s_t* context, bool https, JunctionServer* candidate,
                                     HTTPRequest* serverRequest) {
    VxArm* arm = context->arm;
    uint32_t type = getJunctionType();
    // Describes the connection to the back end: SSL kinds always count as HTTPS, while a mutual
    // junction follows the client's side.
    bool armHttps =
        type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY || (type == JCT_TYPE_MUTUAL && https);
    std::string path;
    mapRequestURL(serverRequest->getUrl().getRawPath().c_str(), &path);
    VxArm::startJunctionRequest(arm, m_point.c_str(), armHttps, false, context->user_name,
                                candidate->getVirtualHostName(serverRequest), path.c_str());
    // The correlator is handed over to this method, which frees it after adding it to the request.
    if (char* correlator = VxArm::getJunctionCorrelator(arm)) {
        serverRequest->getHeaders().put("arm_correlator", correlator);
        std::free(correlator);
    }
}

// Processes a 401 and, if that asks for it, sends the request once more to the same server. With
// processFirst false the response has already been processed and a resend is due, so the first
// step is skipped. When a resend succeeds, the second answer replaces the first one in response.
uint32_t RemoteJunction::answerChallenge(h_s_t* context, void* connection, RequestInfo* stateful,
                                         JunctionServer* server, HTTPRequest* request,
                                         HTTPRequest* serverRequestPointer, HTTPResponse* response,
                                         bool processFirst) {
    HTTPRequest& serverRequest = *serverRequestPointer;
    uint32_t status = 0;
    // The back end's own cookies of a 401, by name, before the response is processed (none
    // when the response was processed already: it was no 401).
    const bool challenge = processFirst && response->getStatusCode() == 401;
    std::set<std::string> challengeCookies;
    if (challenge) {
        challengeCookies = cookie_names(response->getCookies());
    }
    // Without the first step the resend is already decided; otherwise processServerResponse
    // decides it.
    bool resend = !processFirst;
    if (processFirst) {
        status = processServerResponse(context, connection, stateful, server, request,
                                       &serverRequest, response, &resend);
    }
    if (status == 0 && resend) {
        // Only cookies the back end itself set in its 401 go on to the browser: the
        // server request also carries the jar's cookies, the token cookies and the
        // session cookies, none of which the browser is to receive.
        std::set<const Cookie*> backEndCookies;
        {
            // The request's cookies are remembered by address before the second exchange, so one
            // added to the request during that exchange is not taken for a cookie of the 401. The
            // addresses hold only while these cookies stay in the request.
            CookieSetIterator it(&serverRequest.getCookies());
            while (it.moveNext() != 0) {
                const Cookie* c = it.getConstCurrent();
                if (challengeCookies.count(c->name.c_str()) != 0 &&
                    !is_proxy_session_cookie(c->name.c_str())) {
                    backEndCookies.insert(c);
                }
            }
        }
        HTTPResponse secondResponse;
        HTTPResponse* second = &secondResponse;
        // The first sending has used up the body, so it must go back to its start. If it cannot,
        // the request is not sent with a partial body.
        if (!serverRequest.getRealMessageBody().rewindInput(0)) {
            status = RJ_S_REPLAY_FAILED;
        } else {
            // The qualified name calls JunctionServer's own sendRequest directly, whatever derived
            // type the server has.
            status = server->JunctionServer::sendRequest(&serverRequest, second);
            if (status == 0) {
                // The value written here is not read afterwards, so one call resends at most once
                // even if the second answer asks for more.
                bool again = true;
                status = processServerResponse(context, connection, stateful, server, request,
                                               &serverRequest, second, &again);
            }
            if (status == 0) {
                // A cookie that the second answer sets itself takes precedence over the one from
                // the 401.
                std::set<std::string> setBySecond = cookie_names(second->getCookies());
                CookieSetIterator it(&serverRequest.getCookies());
                while (it.moveNext() != 0) {
                    const Cookie* c = it.getConstCurrent();
                    if (backEndCookies.count(c) == 0 || setBySecond.count(c->name.c_str()) != 0) {
                        continue;
                    }
                    // The web-server junction also tracks the 401's cookies under the
                    // names they got on the way back: both must agree.
                    if (stateful != nullptr && !stateful->resendCookieNames.empty() &&
                        std::find(stateful->resendCookieNames.begin(),
                                  stateful->resendCookieNames.end(),
                                  c->name.c_str()) == stateful->resendCookieNames.end()) {
                        continue;
                    }
                    // The original stays with the back-end request, so the response gets a copy.
                    // If no cookie can be made, this one is left out and the answer still goes
                    // through.
                    Cookie* copy = Cookie::make();
                    if (copy != nullptr) {
                        copy->copyFrom(c);
                        second->getCookies().put(copy, CookieSet::replaceByNamePath, nullptr);
                    }
                }
            }
            // The second response is local and ends with this block, so its contents move to the
            // caller's response, with the body shared and not duplicated.
            response->copyFrom(second, HTTPMessage::copyShareBody);
        }
    }
    return status;
}

// Checks what can be answered without a back end, builds the back-end request, and tries servers
// until one answers or none is left. Only then is the response processed, so a failed attempt does
// not reach processServerResponse.
uint32_t RemoteJunction::doHandleRequest(h_s_t* context, void*, void* connection,
                                         HTTPRequest* request, HTTPResponse* response) {
    const bool https = https_client(context);
    if (!vx_derived.disabled_methods_remote.empty() &&
        vx_derived.disabled_methods_remote.count(request->getMethod().c_str()) != 0) {
        return RJ_S_METHOD_DISABLED;
    }
    // The point "/" is excluded because it already ends in a slash, and adding another would
    // redirect to "//". Virtual host junctions are not reached through a point in the path.
    if (!isVirtualHost() && vx_cfg.server_authorize_jct_point_reqs != 0 && m_point != "/" &&
        m_point == request->getUrl().getRawPath().c_str()) {
        return redirect_to_point(context, https, m_encodedPoint, request, response);
    }

    ThreadScratch& scratch = thread_scratch();
    // Held until the method returns, because the number of body bytes read is still taken from the
    // back-end request at the very end.
    ServerRequestLease lease(scratch);
    HTTPRequest& serverRequest = lease.get();
    JunctionServer* preferred = nullptr;
    RequestInfo* stateful = nullptr;
    uint32_t status =
        buildServerRequest(context, request, &serverRequest, &preferred, &stateful, response);
    // The owner below does not exist yet, so information created before the failure is deleted by
    // hand.
    if (status != 0) {
        delete stateful;
        return status;
    }
    // Holds a reference to the pointer and so deletes whatever it refers to on every later return.
    // Being declared after the lease, it goes first, while the back-end request is still filled.
    struct StatefulOwner {
        RequestInfo*& info;
        ~StatefulOwner() { delete info; }
    } statefulOwner{stateful};

    const int64_t sessionTime =
        context != nullptr ? static_cast<int64_t>(context->session_creation_time) : 0;
    const uint32_t count = m_servers.count();
    // The snapshots live on the stack for the usual few servers; only those of the servers
    // there are get made.
    static_assert(std::is_trivially_destructible_v<ServerSnapshot>);
    // Raw bytes, so that no snapshot is constructed until a server needs it. They are made with
    // placement new below and not destroyed, which the assertion above permits.
    alignas(ServerSnapshot) unsigned char local[8 * sizeof(ServerSnapshot)];
    std::vector<ServerSnapshot> more;
    if (count > 8) {
        more.resize(count);
    }
    ServerSnapshot* snapshots =
        count > 8 ? more.data() : reinterpret_cast<ServerSnapshot*>(local);
    bool anyAvailable = false;
    {
        uint32_t i = 0;
        for (auto* n = m_servers.head(); n != nullptr && i < count; n = n->next, ++i) {
            if (count <= 8) {
                new (&snapshots[i]) ServerSnapshot;
            }
            snapshots[i].take(n->item, sessionTime, count > 1);
            anyAvailable = anyAvailable || snapshots[i].unavailable == 0;
        }
    }
    JunctionServer* server = nullptr;
    // Nothing has been sent at this point, and no server's health is considered: being offline, or
    // throttled for this session, is enough.
    if (!anyAvailable) {
        status = RJ_S_ALL_OFFLINE;
    } else {
        // This status remains if servers are available but chooseServer finds none healthy enough
        // to try.
        status = RJ_S_SERVICE_UNAVAILABLE;
        const bool newOnError = m_config.getFlag(JunctionConfig::USE_NEW_STATEFUL_ON_ERROR);
        uint32_t chosen = count;
        // A preferred server that is not among the snapshots leaves chosen at count and is then
        // treated as unusable.
        if (preferred != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                if (snapshots[i].server == preferred) {
                    chosen = i;
                }
            }
            bool usable = chosen < count && snapshots[chosen].unavailable == 0;
            // With the flag set, a preferred server that is not running is given up at once and
            // the stateful information is marked for a new one. Without it, the preferred server
            // is tried whatever its health as long as it is available, and no other server takes
            // its place.
            if (newOnError) {
                if (!usable || snapshots[chosen].health != JCT_HEALTH_RUNNING) {
                    if (stateful != nullptr) {
                        stateful->newStatefulServer = 1;
                    }
                    preferred = nullptr;
                    chosen = chooseServer(snapshots, count);
                }
            } else if (!usable) {
                status = RJ_S_ALL_OFFLINE;
                chosen = count;
            }
        } else {
            chosen = chooseServer(snapshots, count);
        }

        // Each round that goes on takes the failed server out of the choice, so the loop ends
        // after at most count attempts: three servers mean no more than three sendings.
        while (chosen < count) {
            JunctionServer* candidate = snapshots[chosen].server;
            // A jar that never stored a back-end cookie adds none: its path is not worked out.
            VXCookieJar* jar = context != nullptr ? context->cookie_jar.get() : nullptr;
            // Done anew for each candidate, because the cookies to add depend on the host name of
            // the server being tried.
            if (jar != nullptr && jar->hasStoredSets()) {
                const char* host = m_config.getFlag(JunctionConfig::SUPPORT_VHOST_DOMAIN_COOKIES)
                                       ? candidate->getCookieHostName()
                                       : candidate->getHostName();
                std::string& rawPath = scratch.rawPath;
                std::string& path = scratch.path;
                const ZUTF8String& raw = serverRequest.getUrl().getRawPath();
                rawPath.assign(raw.c_str(), raw.length());
                mapRequestURL(rawPath, &path);
                VXCookieJarJunction jj = jar_junction(*this);
                jar->prepareRequest(&serverRequest, host != nullptr ? host : "", path.c_str(),
                                    &jj, https,
                                    m_config.getFlag(JunctionConfig::ALLOW_BACKEND_DOMAIN_COOKIES),
                                    m_config.getFlag(
                                        JunctionConfig::VALIDATE_BACKEND_DOMAIN_COOKIES));
            }
            // An earlier attempt may have read part of the body, so each one starts by rewinding
            // it; a body that cannot be replayed ends the search.
            if (!serverRequest.getRealMessageBody().rewindInput(0)) {
                status = RJ_S_REPLAY_FAILED;
                break;
            }
            VxArm* arm = context != nullptr ? context->arm : nullptr;
            bool armStarted = false;
            if (arm != nullptr && VxArm::isWebRequestActive(arm)) {
                startArmRequest(context, https, candidate, &serverRequest);
                armStarted = true;
            }
            status = candidate->JunctionServer::sendRequest(&serverRequest, response);
            // The last two are failures that another server is not asked to make good. They end
            // the search, and as status is not 0 the response processing below is skipped.
            if (status == 0 || status == JCT_S_BODY_TOO_SHORT || status == JCT_S_CLIENT_READ) {
                server = candidate;
                break;
            }
            if (armStarted) {
                VxArm::stopJunctionRequest(arm, static_cast<arm_tran_status_t>(2));
            }
            if (status == RJ_S_REPLAY_FAILED) {
                // Part of the body already went to this server: no other server gets it.
                break;
            }
            // A failed preferred server ends the search unless a new stateful server is allowed.
            // If it is allowed, the information is marked and the remaining servers are treated as
            // in an ordinary choice.
            if (preferred != nullptr) {
                if (!newOnError) {
                    break;
                }
                if (stateful != nullptr) {
                    stateful->newStatefulServer = 1;
                }
                preferred = nullptr;
            }
            if (vx_cfg.junction_failover_on_read == 0 && (status == JCT_S_HEADERS_UNREADABLE ||
                                                          status == JCT_S_STATUS_UNREADABLE)) {
                // The request may have reached the back end: it is not sent again.
                break;
            }
            // The refresh below skips unavailable snapshots, so a server that has failed stays out
            // for the rest of this request even if its state looks good again.
            snapshots[chosen].unavailable = 1;
            for (uint32_t i = 0; i < count; ++i) {
                if (snapshots[i].unavailable == 0) {
                    // Health and load may have changed during the failed attempt, so the remaining
                    // servers are read afresh before the next choice.
                    snapshots[i].take(snapshots[i].server, sessionTime, count > 1);
                }
            }
            chosen = chooseServer(snapshots, count);
        }
    }

    if (status == 0 && server != nullptr) {
        // A 401 goes to answerChallenge unprocessed, since the names of its cookies have to be
        // collected before processing changes the response.
        if (response->getStatusCode() == 401) {
            status = answerChallenge(context, connection, stateful, server, request, &serverRequest,
                                     response);
        } else {
            bool resend = false;
            status = processServerResponse(context, connection, stateful, server, request,
                                           &serverRequest, response, &resend);
            if (status == 0 && resend) {
                // A resend after another answer: it set no challenge cookies to keep.
                status = answerChallenge(context, connection, stateful, server, request,
                                         &serverRequest, response, false);
            }
        }
    }
    // Also done after a failure, so that the client's request shows how much of its body has been
    // read. It has to come before the lease ends and clears the back-end request.
    request->getRealMessageBody().setNumRead(serverRequest.getRealMessageBody().getNumRead());
    return rj_map_exit_status(status);
}
