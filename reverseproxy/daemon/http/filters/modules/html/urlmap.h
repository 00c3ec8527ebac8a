// The URL map: which junction point fronts a back-end address. For every server of every
// junction of the standard junction table it holds the URL prefixes the server is known by
// (scheme "://" host [":" port], lower case) with the text to put in their place (the URL-encoded
// junction point; empty for a transparent-path junction and for "/"). Back-end links, redirects
// and forms single sign-on turn server addresses into client ones through it. A listener of the
// table: it rebuilds itself at every change. One instance exists while the junction tables
// service runs; look-ups from any worker thread hold its lock for reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "webruntime/webcore/ksw_lock.h"
#include "webruntime/webcore/vrw_list.h"

class HTTPRequest;
class Junction;
struct client_ident_t;

enum : uint32_t { URLMAP_S_BUILD_MSG = 0x38cf04c3 };  // NTXWA1219E (logged)

struct URLMapEntry {
    std::string serverPrefix;    // as the server lists it, lower case
    std::string junctionPrefix;  // replaces the server prefix
    std::string junctionPoint;   // as configured: the junction that served a page wins
};

class URLMap : public JunctionTableListener {
  public:
    // Registers as the process's map and as a listener of the table, then builds.
    explicit URLMap(JunctionTable* table);
    ~URLMap() override;
    URLMap(const URLMap&) = delete;
    URLMap& operator=(const URLMap&) = delete;

    // Rebuilds under the write lock; a different table becomes the one listened to.
    void junctionTableChanged(JunctionTable* table) override;

    // Under the read lock: the entry for the URL's server. *matched the URL characters it
    // replaces, *prefix a copy of its junction prefix.
    bool find(const Junction* current, const char* url, uint32_t length, uint32_t* matched,
              std::string* prefix);

    // The client form of a URL found in a back-end page or header of junction for the request
    // URI: absolute ones through the map (false: no junction fronts the server, url unchanged),
    // relative ones after the request URI's directory, server-relative ones after the junction's
    // point.
    bool remapURL(const Junction* junction, const char* requestURI, std::string* url);
    // The absolute client URL for a back-end redirect: remapURL, then the client's scheme and
    // its Host header (else the web host name and, unless the scheme's default, the web port).
    bool remapLocation(const client_ident_t* client, HTTPRequest* request,
                       const Junction* junction, std::string* url);

    size_t size();

  private:
    // An entry with its place in the table's order.
    struct Indexed {
        uint32_t order;
        const URLMapEntry* entry;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    void rebuild();
    void index(const URLMapEntry* entry);
    bool lookup(const Junction* current, const char* url, uint32_t length, uint32_t* matched,
                const std::string** prefix) const;

    JunctionTable* m_table;
    VRWList<URLMapEntry> m_entries{true};
    // A URL can only match a plain server prefix ("http://" or "https://" and a host without
    // delimiters) that ends at the URL's first delimiter after "://": those prefixes are found
    // by that text, lower-cased. Any other prefix is compared one by one.
    std::unordered_map<std::string, std::vector<Indexed>, KeyHash, std::equal_to<>> m_byPrefix;
    std::vector<Indexed> m_irregular;
    ksw_lock* m_lock = nullptr;
};

// The process's URL map, or null.
URLMap* urlmap_instance();

// Through the process's map: the junction prefix for the absolute URL (a copy from
// kqalloc_internal the caller frees; null when no memory was left, the result still true) and
// the number of URL characters it replaces.
bool urlmap_find_junction(const Junction* current, const char* url, uint32_t length,
                          uint32_t* matched, char** prefix);
// Replaces the matched front of text by the junction prefix; false when nothing matched.
bool urlmap_rewrite_url(const Junction* current, std::string* text);
