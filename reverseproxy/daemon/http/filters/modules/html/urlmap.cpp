/*
 * Turns back-end server addresses in links, headers and redirects into the client-side form. The
 * constructor and junctionTableChanged both run rebuild, which copies each junction's server
 * prefixes into entries and passes them to index, which files them either by exact text or in a
 * list to scan. Look-ups go through find, which holds the read lock while lookup merges both
 * groups in table order. remapLocation builds on remapURL, which uses find for absolute URLs,
 * while the two free functions reach the same look-up through the process-wide pointer.
 */
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/installdir/install_dir.h"

namespace {

std::atomic<URLMap*> g_urlmap{nullptr};

// The characters that may follow a server prefix in a URL.
struct delimiter_table {
    bool is[256];
};
constexpr delimiter_table kDelimiters = [] {
    delimiter_table t{};
    for (const char* c = "/=+<>&@\"#'% ;?"; *c != '\0'; ++c) {
        t.is[static_cast<unsigned char>(*c)] = true;
    }
    return t;
}();
inline bool is_delimiter(char c) {
    // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is signed.
    return kDelimiters.is[static_cast<unsigned char>(c)];
}

// Server prefixes are found by text up to this length; longer ones are compared one by one.
constexpr size_t kMaxKey = 256;

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The read hold of the map's lock for one scope.
class ReadHold {
  public:
    explicit ReadHold(ksw_lock* lock) : m_lock(lock) { ksw_lock__read(m_lock, __FILE__, __LINE__, 1); }
    ~ReadHold() { ksw_lock__unlock(m_lock); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

  private:
    ksw_lock* m_lock;
};

// A junction's prefix for server-relative URLs: none for a transparent-path junction, the
// junction "/" and virtual-host junctions (their client URLs carry no point).
const std::string* server_relative_prefix(const Junction* junction) {
    if (junction == nullptr || (junction->getFlags() & JCT_TRANSPARENTPATH) != 0 ||
        junction->isVirtualHost() || junction->getEncodedPoint() == "/") {
        return nullptr;
    }
    return &junction->getEncodedPoint();
}

}  // namespace

URLMap* urlmap_instance() { return g_urlmap.load(); }

URLMap::URLMap(JunctionTable* table) : m_table(table) {
    ksw_lock__create(&m_lock, __FILE__, __LINE__);
    g_urlmap = this;
    m_table->addListener(this);
    rebuild();
}

URLMap::~URLMap() {
    m_table->removeListener(this);
    m_entries.empty();
    ksw_lock__delete(m_lock);
    URLMap* self = this;
    // Clears the process pointer only if it still names this map; a newer instance that has
    // replaced it stays registered.
    g_urlmap.compare_exchange_strong(self, nullptr);
}

// A null or unchanged table just rebuilds from the current one. The write lock keeps look-ups out
// while entries are replaced, and it is released on an exception too, before the exception goes on
// to the caller.
void URLMap::junctionTableChanged(JunctionTable* table) {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    try {
        if (table != nullptr && table != m_table) {
            m_table->removeListener(this);
            m_table = table;
            m_table->addListener(this);
        }
        rebuild();
    } catch (...) {
        ksw_lock__unlock(m_lock);
        throw;
    }
    ksw_lock__unlock(m_lock);
}

void URLMap::rebuild() {
    // Both indexes hold raw pointers to entries, so they are emptied together with the list. The
    // caller must keep readers out; this method takes no lock itself.
    m_byPrefix.clear();
    m_irregular.clear();
    m_entries.empty();
    std::vector<std::string> points;
    uint32_t status = m_table->listJunctionPoints(&points);
    if (status != 0) {
        JCT_LOG(VRW_SVC_ERROR, URLMAP_S_BUILD_MSG, "%lx", static_cast<unsigned long>(status));
        // The map is left empty here, so every look-up misses until a later rebuild succeeds.
        return;
    }
    for (const std::string& point : points) {
        Junction* j = nullptr;
        status = m_table->getJunction(point.c_str(), &j);
        if (status != 0 || j == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, URLMAP_S_BUILD_MSG, "%lx", static_cast<unsigned long>(status));
            // One junction that cannot be fetched loses only its own entries; the rest are still
            // mapped.
            continue;
        }
        std::string prefix = (j->getFlags() & JCT_TRANSPARENTPATH) != 0 || point == "/"
                                 ? std::string()
                                 : j->getEncodedPoint();
        std::vector<std::string> servers;
        j->addServerHostNames(&servers);
        for (std::string& server : servers) {
            auto* e = new (std::nothrow) URLMapEntry{std::move(server), prefix, point};
            if (e != nullptr && m_entries.insert(e) != 0) {
                delete e;
            } else if (e != nullptr) {
                // Indexed only after a successful insert, because index takes the entry's position
                // from the list's new count.
                index(e);
            }
        }
        m_table->releaseJunction(j);
    }
}

void URLMap::index(const URLMapEntry* entry) {
    const Indexed item{m_entries.count() - 1, entry};
    const std::string& p = entry->serverPrefix;
    size_t start = p.compare(0, 7, "http://") == 0 ? 7 : p.compare(0, 8, "https://") == 0 ? 8 : 0;
    bool plain = start != 0 && p.size() <= kMaxKey;
    for (size_t i = start; plain && i < p.size(); ++i) {
        plain = !is_delimiter(p[i]) && fold(p[i]) == p[i];
    }
    if (plain) {
        m_byPrefix[p].push_back(item);
    } else {
        m_irregular.push_back(item);
    }
}

bool URLMap::lookup(const Junction* current, const char* url, uint32_t length, uint32_t* matched,
                    const std::string** prefix) const {
    *matched = 0;
    *prefix = nullptr;
    if (url == nullptr || length < 8 ||
        (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)) {
        return false;
    }
    // The plain prefixes that can match: those equal to the URL up to its first delimiter
    // after "://".
    const std::vector<Indexed>* keyed = nullptr;
    size_t end = url[4] == ':' ? 7 : 8;
    while (end < length && !is_delimiter(url[end])) {
        ++end;
    }
    // Longer text needs no keyed search, since index puts prefixes over kMaxKey in the irregular
    // list. The test also bounds the writes to the key buffer.
    if (end <= kMaxKey) {
        char key[kMaxKey];
        for (size_t i = 0; i < end; ++i) {
            key[i] = fold(url[i]);
        }
        auto it = m_byPrefix.find(std::string_view(key, end));
        if (it != m_byPrefix.end()) {
            keyed = &it->second;
        }
    }
    // Every match in table order: the first of the current junction wins, else the last one.
    const std::string* currentPoint = current != nullptr ? &current->getPoint() : nullptr;
    bool found = false;
    // Records the match, overwriting any earlier one, and returns true only for the current
    // junction, which ends the search. Without such a match the last one recorded stands.
    auto take = [&](const URLMapEntry& e) {
        found = true;
        *matched = static_cast<uint32_t>(e.serverPrefix.size());
        *prefix = &e.junctionPrefix;
        return currentPoint != nullptr && e.junctionPoint == *currentPoint;
    };
    size_t k = 0;
    const size_t keyedCount = keyed != nullptr ? keyed->size() : 0;
    // Merges two lists that are each sorted by order. With keyed entries 0 and 2 and an irregular
    // entry 1, the visits go 0, 1, 2, so the last match is the same as in one scan of the whole
    // table.
    for (const Indexed& other : m_irregular) {
        for (; k < keyedCount && (*keyed)[k].order < other.order; ++k) {
            if (take(*(*keyed)[k].entry)) {
                return true;
            }
        }
        const URLMapEntry& e = *other.entry;
        const size_t l = e.serverPrefix.size();
        // The length test comes first so that url[l] is read only inside the URL. A prefix that
        // covers the whole URL needs no delimiter after it.
        if (l > length || strncasecmp(url, e.serverPrefix.c_str(), l) != 0 ||
            (l != length && !is_delimiter(url[l]))) {
            continue;
        }
        if (take(e)) {
            return true;
        }
    }
    for (; k < keyedCount; ++k) {
        if (take(*(*keyed)[k].entry)) {
            return true;
        }
    }
    return found;
}

bool URLMap::find(const Junction* current, const char* url, uint32_t length, uint32_t* matched,
                  std::string* prefix) {
    // The hold must last until the prefix is copied, because a rebuild may discard the entry that
    // found points into.
    ReadHold hold(m_lock);
    const std::string* found = nullptr;
    if (!lookup(current, url, length, matched, &found)) {
        return false;
    }
    *prefix = *found;
    return true;
}

bool URLMap::remapURL(const Junction* junction, const char* requestURI, std::string* url) {
    const size_t colon = url->find(':');
    const size_t slash = url->find('/');
    // A colon before any slash marks a scheme. "mailto:someone" therefore goes to the map and
    // fails there, while "img/a:b" is treated as relative.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        uint32_t matched = 0;
        std::string prefix;
        if (!find(junction, url->c_str(), static_cast<uint32_t>(url->size()), &matched, &prefix)) {
            return false;
        }
        url->replace(0, matched, prefix);
        return true;
    }
    if (url->empty() || (*url)[0] != '/') {
        const char* uri = requestURI != nullptr ? requestURI : "";
        const char* last = strrchr(uri, '/');
        // Keeps the request path through its last slash: "/jct/dir/page1.html" with "page2.html"
        // gives "/jct/dir/page2.html". A path without a slash counts as the root.
        url->insert(0, last != nullptr ? std::string(uri, static_cast<size_t>(last - uri + 1))
                                       : std::string("/"));
        return true;
    }
    if (const std::string* prefix = server_relative_prefix(junction)) {
        url->insert(0, *prefix);
    }
    return true;
}

bool URLMap::remapLocation(const client_ident_t* client, HTTPRequest* request,
                           const Junction* junction, std::string* url) {
    // Works on a copy, so the caller's URL is untouched when no junction fronts the server.
    std::string remapped = *url;
    const char* uri = request != nullptr ? request->getUrl().getRawPath().c_str() : "";
    if (!remapURL(junction, uri, &remapped)) {
        return false;
    }
    // A missing client is treated as plain HTTP.
    const bool http = client == nullptr || client->type == CLIENT_IDENT_HTTP;
    std::string out = http ? "http://" : "https://";
    // The client's Host only when it passes the Host check: a forged one never reaches a
    // Location.
    const char* host = request != nullptr ? request->getHeaders().get("host") : nullptr;
    if (host != nullptr && *host != '\0' && isValidHostHeader(host)) {
        out += host;
    } else {
        const char* name =
            vx_cfg.server_web_host_name != nullptr && *vx_cfg.server_web_host_name != '\0'
                ? vx_cfg.server_web_host_name
                : vx_derived.server_host_name;
        out += name != nullptr ? name : "localhost";
        const uint32_t port = client != nullptr ? static_cast<uint32_t>(client->web_port) : 0;
        // Port 8443 on https is appended as ":8443", while 443 on https, 80 on http and an unknown
        // port of 0 are left out.
        if (port != 0 && port != (http ? 80u : 443u)) {
            out += ":" + std::to_string(port);
        }
    }
    // The path starts with "/": what follows a transparent server prefix ("@evil", "?q") must
    // not become part of the host.
    if (remapped.empty() || remapped[0] != '/') {
        out += '/';
    }
    out += remapped;
    *url = std::move(out);
    return true;
}

size_t URLMap::size() {
    ReadHold hold(m_lock);
    return m_entries.count();
}

bool urlmap_find_junction(const Junction* current, const char* url, uint32_t length,
                          uint32_t* matched, char** prefix) {
    *matched = 0;
    *prefix = nullptr;
    URLMap* map = g_urlmap.load();
    std::string found;
    if (map == nullptr || !map->find(current, url, length, matched, &found)) {
        return false;
    }
    // Out of memory the match still counts; the prefix is then null.
    auto* copy = static_cast<char*>(kqalloc_internal(found.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, found.c_str(), found.size() + 1);
    }
    *prefix = copy;
    return true;
}

bool urlmap_rewrite_url(const Junction* current, std::string* text) {
    URLMap* map = g_urlmap.load();
    uint32_t matched = 0;
    std::string prefix;
    if (map == nullptr ||
        !map->find(current, text->c_str(), static_cast<uint32_t>(text->size()), &matched, &prefix)) {
        return false;
    }
    text->replace(0, matched, prefix);
    return true;
}
