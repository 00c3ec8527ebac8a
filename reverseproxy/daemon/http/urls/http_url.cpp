/*
 * Splits a request target at its first '?', canonicalises and decodes the path, decodes the query
 * if configured, and keeps raw and decoded forms side by side. set does its work in per-thread
 * buffers and copies the results into the members after the checks have passed; the flags tell
 * which members may be read. Query edits go through setQuery, which decodes again and rebuilds
 * both request-URI texts from their parts. setRequestURI and copyFrom replace the raw request-URI
 * text alone, so it can differ from the parts until the next rebuild.
 */
#include "reverseproxy/daemon/http/urls/http_url.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ksutil/text_assign.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kIllegalUrl = 0x38CF045B;  // NTXWA1115E

// The per-thread results of one set; they only grow, so a worker stops allocating.
struct set_buffers {
    std::string raw_path;
    std::string path;
    std::string query;
    // Used by removeQueryArgs alone; set leaves it untouched.
    std::string work;
};

// The contents last until the next use on the same thread, so callers copy what they keep into
// members before returning.
set_buffers& buffers() {
    thread_local set_buffers b KS_STARTUP_TLS;
    return *thread_object(&b);
}

// Where an argument of the name starts in the query at or after from: at the start or after
// '&', followed directly by '='. npos when there is none.
size_t find_argument(std::string_view query, const char* name, size_t length, size_t from) {
    size_t pos = from;
    while ((pos = query.find(name, pos, length)) != std::string_view::npos) {
        // In "xy=1&x=b=2" the name "y" is found at 1, but an 'x' stands before it, so it is no
        // argument. The size test keeps the look at '=' inside the query: in "a=1&b" the name "b"
        // is not found.
        bool starts = pos == 0 || query[pos - 1] == '&';
        if (starts && pos + length < query.size() && query[pos + length] == '=') {
            return pos;
        }
        ++pos;
    }
    return std::string_view::npos;
}

// A request's URL that does not decode is the client's doing: traced, not logged.
void log_illegal_url() {
    VRW_LOG(VRW_SVC_WWA, vxurl::kHttpTraceSub, VRW_SVC_NOTICE_VERBOSE, kIllegalUrl, "");
}

}  // namespace

HTTPUrl::HTTPUrl() : hasQuery(0), hasDecodedQuery(0), hasURI(0), isParsed(0) {}

HTTPUrl::HTTPUrl(const HTTPUrl& other) = default;

HTTPUrl& HTTPUrl::operator=(const HTTPUrl& other) = default;

// text may point into this object's rawRequestURI, which stays unchanged until the last statement.
// It must not be null, nor point into another member when other is a different object, because
// those are overwritten first.
void HTTPUrl::copyFrom(const HTTPUrl& other, const char* text) {
    if (this != &other) {
        uri = other.uri;
        requestURI = other.requestURI;
        rawPath = other.rawPath;
        path = other.path;
        rawQuery = other.rawQuery;
        query = other.query;
        hasQuery = other.hasQuery;
        hasDecodedQuery = other.hasDecodedQuery;
        hasURI = other.hasURI;
        isParsed = other.isParsed;
    }
    ksutil::assign_text(rawRequestURI, text, strlen(text));
}

HTTPUrl::~HTTPUrl() = default;

void HTTPUrl::clear() {
    uri.clear();
    rawRequestURI.clear();
    requestURI.clear();
    rawPath.clear();
    path.clear();
    rawQuery.clear();
    query.clear();
    hasQuery = 0;
    hasDecodedQuery = 0;
    hasURI = 0;
    isParsed = 0;
}

uint32_t HTTPUrl::set(const char* text) {
    return set(text, text != nullptr ? strlen(text) : 0);
}

// The remaining strings keep the values of an earlier target; the cleared flags are what marks
// them as stale.
void HTTPUrl::setRefused(const char* text, size_t length) {
    hasQuery = 0;
    hasDecodedQuery = 0;
    isParsed = 0;
    ksutil::assign_text(uri, text, length);
    hasURI = 1;
}

uint32_t HTTPUrl::set(const char* text, size_t length) {
    // Entry and exit lines when the level allows them at the entry (one look at the level).
    const bool traced = vxurl::url_trace_entries_on();
    if (traced) {
        vxurl::url_trace_entry("HTTPUrl::set");
    }
    // Cleared before any check, so each early return below leaves the object marked as refused
    // while uri already holds the new target. text is read again after uri is written, so it
    // should come from outside this object.
    hasQuery = 0;
    hasDecodedQuery = 0;
    isParsed = 0;
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    ksutil::assign_text(uri, text, length);
    hasURI = 1;
    const vxurl::url_settings cfg = vxurl::current_settings();
    // Later '?' characters belong to the query. For "/a/./b?x=1&y=%41" the length is 16, the mark
    // is at 6, the path has 6 bytes and the query 16 - 6 - 1 = 9.
    const char* mark = static_cast<const char*>(memchr(text, '?', length));
    size_t path_length = mark != nullptr ? static_cast<size_t>(mark - text) : length;
    // A path that is its own canonical form is taken from the text, not copied.
    set_buffers* b = &buffers();
    bool plain = false;
    bool as_is = false;
    bool canonical = vxurl::canonicalize_path(text, path_length, b->raw_path, &plain, &as_is);
    if (!canonical ||
        (!plain && !vxurl::decode_path(b->raw_path.data(), b->raw_path.size(), cfg, b->path))) {
        log_illegal_url();
        if (traced) {
            vxurl::url_trace_exit("HTTPUrl::set", kVxBadRequest);
        }
        return kVxBadRequest;
    }
    // These pointers refer to the caller's text or to the thread's buffers, so neither may change
    // before the assignments below.
    const char* raw_data = as_is ? text : b->raw_path.data();
    const size_t raw_size = as_is ? path_length : b->raw_path.size();
    // A plain canonical path decodes to itself.
    const char* decoded_data = plain ? raw_data : b->path.data();
    const size_t decoded_size = plain ? raw_size : b->path.size();
    bool decoded_query = false;
    // A non-null pointer with length 0 is the empty query of "/a?", which keeps its '?'; null
    // means there was none.
    const char* raw_query = mark != nullptr ? mark + 1 : nullptr;
    size_t raw_query_length = mark != nullptr ? length - path_length - 1 : 0;
    if (raw_query != nullptr && cfg.decode_query != 0) {
        decoded_query = vxurl::uridecode_into(raw_query, raw_query_length, cfg.query_utf8_mode,
                                              cfg.double_byte, 0, b->query);
        // With validate_query_as_ga set, a query that does not decode is tolerated: the raw query
        // is kept and hasDecodedQuery stays 0.
        if (!decoded_query && cfg.validate_query_as_ga == 0) {
            log_illegal_url();
            if (traced) {
                vxurl::url_trace_exit("HTTPUrl::set", kVxBadRequest);
            }
            return kVxBadRequest;
        }
    }
    // A text equal to a member set before is copied from that member: a copy between strings
    // costs less than an assignment from a pointer, which has to allow for overlap.
    if (as_is && raw_query == nullptr) {
        rawPath = uri;
    } else {
        rawPath.assign(raw_data, raw_size);
    }
    if (plain) {
        path = rawPath;
    } else {
        path.assign(decoded_data, decoded_size);
    }
    // Both request-URI forms start from a path member, so the paths must be assigned first. An
    // undecoded query is left out of requestURI but is still added to rawRequestURI.
    requestURI = path;
    if (decoded_query) {
        query.assign(b->query.data(), b->query.size());
        requestURI.append("?", 1).append(b->query.data(), b->query.size());
        hasDecodedQuery = 1;
    }
    rawRequestURI = rawPath;
    if (raw_query != nullptr) {
        rawQuery.assign(raw_query, raw_query_length);
        rawRequestURI.append("?", 1).append(raw_query, raw_query_length);
        hasQuery = 1;
    }
    isParsed = 1;
    if (traced) {
        vxurl::url_trace_exit("HTTPUrl::set", 0);
    }
    return 0;
}

// Needs the paths, queries and flags to be current. It overwrites a text placed by setRequestURI
// or copyFrom.
void HTTPUrl::rebuildRequestURIs() {
    rawRequestURI.assign(rawPath.c_str(), rawPath.length());
    if (hasQuery != 0) {
        rawRequestURI.append("?", 1).append(rawQuery.c_str(), rawQuery.length());
    }
    requestURI.assign(path.c_str(), path.length());
    if (hasDecodedQuery != 0) {
        requestURI.append("?", 1).append(query.c_str(), query.length());
    }
}

uint32_t HTTPUrl::setQuery(const char* text) {
    hasQuery = text != nullptr ? 1 : 0;
    rawQuery = text != nullptr ? text : "";
    char* decoded = nullptr;
    uint32_t status = 0;
    finduri_query(text, &decoded, &status);
    // On failure hasQuery and rawQuery already describe the new query while both request-URI texts
    // are still the old ones; clearing isParsed marks that state. A later success here does not
    // set isParsed again; set does.
    if (status != 0) {
        free(decoded);
        isParsed = 0;
        hasDecodedQuery = 0;
        query.clear();
        return status;
    }
    query = decoded != nullptr ? decoded : "";
    hasDecodedQuery = decoded != nullptr ? 1 : 0;
    free(decoded);
    rebuildRequestURIs();
    return 0;
}

uint32_t HTTPUrl::removeQueryArgs(const char* name1, const char* name2, const char* name3) {
    if (hasQuery == 0) {
        return 0;
    }
    // Edits a copy, so setQuery gets a text that lies outside the rawQuery it assigns to.
    std::string& work = buffers().work;
    work.assign(rawQuery.c_str(), rawQuery.length());
    for (const char* name : {name1, name2, name3}) {
        if (name == nullptr || *name == '\0') {
            continue;
        }
        size_t length = strlen(name);
        size_t pos = 0;
        while ((pos = find_argument(work, name, length, pos)) != std::string::npos) {
            size_t amp = work.find('&', pos + length);
            if (amp != std::string::npos) {
                // Takes the '&' after the argument along and keeps pos, where the next argument
                // now starts. In "a=1&b=2&b=3&c=4" the first b is at 4 and its '&' at 7, so 4
                // bytes go and the second b is found at 4 again.
                work.erase(pos, amp - pos + 1);
            } else {
                // The last argument has no '&' after it, so the one before goes instead: "a=1&c=3"
                // without c is cut from 3 and leaves "a=1". At position 0 everything goes.
                work.erase(pos > 0 ? pos - 1 : 0);
                break;
            }
        }
    }
    // Null rather than an empty text, so that the rebuilt request URI has no '?' at its end.
    if (work.empty()) {
        return setQuery(nullptr);
    }
    return setQuery(work.c_str());
}

bool HTTPUrl::getQueryArg(const char* name, ZUTF8String& value) const {
    value.clear();
    if (hasQuery == 0 || name == nullptr || *name == '\0') {
        return false;
    }
    const std::string_view q(rawQuery.c_str(), rawQuery.length());
    size_t length = strlen(name);
    size_t pos = find_argument(q, name, length, 0);
    if (pos == std::string_view::npos) {
        return false;
    }
    // Skips the name and its '='; a further '=' belongs to the value. In "xy=1&x=b=2" the name "x"
    // is at 5, the value starts at 7 and is "b=2".
    size_t start = pos + length + 1;
    size_t end = q.find('&', start);
    value.assign(q.data() + start, (end == std::string_view::npos ? q.size() : end) - start);
    return true;
}

void HTTPUrl::setRequestURI(const char* text) {
    rawRequestURI = text;
}

// The two prefixes must be the raw and decoded forms of the same path; nothing here compares them.
// After a refused set uri alone changes, since the other strings may be stale.
void HTTPUrl::prependPath(const char* rawPrefix, const char* decodedPrefix) {
    if (hasURI != 0) {
        uri.prepend(rawPrefix);
    }
    if (isParsed != 0) {
        rawRequestURI.prepend(rawPrefix);
        rawPath.prepend(rawPrefix);
        requestURI.prepend(decodedPrefix);
        path.prepend(decodedPrefix);
    }
}
