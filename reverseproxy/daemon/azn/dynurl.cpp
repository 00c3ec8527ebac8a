/*
 * Matches a request's text against wildcard patterns and returns the object name paired with the
 * first pattern that fits. dynurl_init clears the table and calls dynurl_load, which parses the
 * map into a fresh Table and swaps it in under the write lock. For a request, prepareForDynurl
 * builds the match text and the decoded form data, which dynurl_map joins, lower-cases and looks
 * up under the read lock. dynurl_list_objects walks the same table for listings, also under the
 * read lock.
 */
#include "reverseproxy/daemon/azn/dynurl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/utils/datastructures/read_in_file.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/ksw_lock.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr int kWnsAuthn = 6;
// File reader status that dynurl_load turns into VX_DYNURL_NO_FILE, which dynurl_init tolerates.
constexpr unsigned long kReadMissing = 0x38cf0428;
constexpr unsigned long kLogPostTooLarge = 0x38cf044c;  // NTXWA1100W
constexpr unsigned long kLogIllegalBytes = 0x38cf045b;  // NTXWA1115E

struct Entry {
    std::string pattern;  // lower-cased
    // Keeps the case of the file, so comparisons against it are case-sensitive.
    std::string object;
};

// A trie over the lower-cased literal beginnings of the patterns (up to the first wildcard
// character). Every entry sits at the node its literal beginning ends at; a text's candidates
// are the entries on its path from the root, tried in file order.
struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by character
    std::vector<uint32_t> entries;                             // ascending file positions
};

struct Table {
    std::vector<Entry> entries;
    // Starts with one node, the root at index 0. Nodes refer to each other by index because the
    // vector moves them as it grows.
    std::vector<Node> nodes{1};

    // Returns 0 when there is no such child. The root is never anybody's child, so its index is
    // free to mean "none".
    uint32_t child(uint32_t node, unsigned char c) const {
        const auto& list = nodes[node].children;
        auto it = std::lower_bound(list.begin(), list.end(), c,
                                   [](const auto& p, unsigned char v) { return p.first < v; });
        return it != list.end() && it->first == c ? it->second : 0;
    }
    void index(uint32_t position) {
        uint32_t node = 0;
        for (char ch : entries[position].pattern) {
            // A backslash ends the literal part too, since wildmat reads it as an escape and not
            // as a character of the text.
            if (ch == '*' || ch == '?' || ch == '[' || ch == '\\') {
                break;
            }
            const auto c = static_cast<unsigned char>(ch);
            uint32_t next = child(node, c);
            if (next == 0) {
                next = static_cast<uint32_t>(nodes.size());
                nodes.emplace_back();
                // This reference must be taken after emplace_back, which can reallocate nodes and
                // leave an earlier reference dangling.
                auto& list = nodes[node].children;
                auto it = std::lower_bound(
                    list.begin(), list.end(), c,
                    [](const auto& p, unsigned char v) { return p.first < v; });
                list.insert(it, {c, next});
            }
            node = next;
        }
        // Callers index positions in rising order, which keeps this list ascending.
        nodes[node].entries.push_back(position);
    }
    // The first entry in file order whose pattern matches all of text (lower-cased); -1.
    long find(const std::string& text) const {
        std::vector<uint32_t> candidates(nodes[0].entries);
        uint32_t node = 0;
        for (char ch : text) {
            node = child(node, static_cast<unsigned char>(ch));
            // The entries gathered so far still count: their patterns may go on with a wildcard
            // that covers the rest of the text.
            if (node == 0) {
                break;
            }
            candidates.insert(candidates.end(), nodes[node].entries.begin(),
                              nodes[node].entries.end());
        }
        std::sort(candidates.begin(), candidates.end());
        for (uint32_t position : candidates) {
            if (wildmat(text.c_str(), entries[position].pattern.c_str()) == 1) {
                return position;
            }
        }
        return -1;
    }
};

ksw_lock* g_lock = nullptr;
// Owned here and null until a load succeeds; replaced or deleted only under the write lock.
Table* g_table = nullptr;
// Whether g_table holds entries, written under the table's write lock: asked on every
// request without taking the lock.
std::atomic<bool> g_has_entries{false};
std::once_flag g_lock_once;

// Creates the lock on first use, so the load, map and list functions can each be the first caller.
ksw_lock* table_lock() {
    std::call_once(g_lock_once, [] { ksw_lock__create(&g_lock, __FILE__, __LINE__); });
    return g_lock;
}

// Registers the component once and keeps the result, so a failed registration leaves null for
// good; debug_on then reports false.
ks_trace_component_public* debug_trace() {
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        return ks_trace_register_component("ksweb.debug", &r) == 0 ? r : nullptr;
    }();
    return record;
}

bool debug_on() {
    ks_trace_component_public* c = debug_trace();
    return c != nullptr && c->level.load(std::memory_order_relaxed) >= 1;
}

unsigned long thread_number() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

// What a request's body or query holds is the client's doing: traced, not logged.
void log_wns(unsigned long id) {
    VRWEB_LOG(nsupper_svc_handle, kWnsAuthn, VRW_SVC_NOTICE_VERBOSE, static_cast<uint32_t>(id),
              "");
}

// Folds ASCII letters only, independent of locale, and leaves the bytes of multi-byte UTF-8
// characters alone. Patterns and match texts both go through here, so they compare alike.
std::string lower(const char* text, size_t length) {
    std::string out(text, length);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Searches by length instead of stopping at a terminator, so an embedded NUL is found as well.
bool has_line_break(const char* text, size_t length) {
    return std::memchr(text, '\0', length) != nullptr ||
           std::memchr(text, '\r', length) != nullptr || std::memchr(text, '\n', length) != nullptr;
}

// Parses the file's text into table; 0 or the status of the first bad line.
unsigned long parse(const char* text, Table* table) {
    // Newlines plus one is an upper bound on the entries, since blank and comment lines add none.
    size_t lines = 1;
    for (const char* p = text; *p != '\0'; ++p) {
        lines += *p == '\n' ? 1 : 0;
    }
    table->entries.reserve(lines);
    const char* p = text;
    while (*p != '\0') {
        const char* end = std::strchr(p, '\n');
        if (end == nullptr) {
            end = p + std::strlen(p);
        }
        // Taken before a trailing CR is cut from the line; otherwise the next round would start on
        // the newline itself.
        const char* next = *end == '\0' ? end : end + 1;
        if (end > p && end[-1] == '\r') {
            --end;
        }
        const char* q = p;
        while (q < end && is_white(*q)) {
            ++q;
        }
        if (q == end || *q == '#') {
            p = next;
            continue;
        }
        // One bad line rejects the whole file; the caller discards the partly filled table.
        if (*q != '/') {
            return VX_DYNURL_BAD_OBJECT;
        }
        const char* word = q;
        while (q < end && !is_white(*q)) {
            ++q;
        }
        Entry entry;
        entry.object.assign(word, static_cast<size_t>(q - word));
        if (q < end) {
            ++q;  // the white space after the object name
        }
        const char* last = end;
        while (last > q && (last[-1] == ' ' || last[-1] == '\t')) {
            --last;
        }
        // Reached by a line such as "/shop" alone, where nothing follows the object name.
        if (last == q) {
            return VX_DYNURL_NO_PATTERN;
        }
        entry.pattern = lower(q, static_cast<size_t>(last - q));
        table->entries.push_back(std::move(entry));
        // index reads the pattern back from entries, so the entry has to be pushed first.
        table->index(static_cast<uint32_t>(table->entries.size() - 1));
        p = next;
    }
    return 0;
}

}  // namespace

unsigned long dynurl_load() {
    ksw_lock* lock = table_lock();
    // Held through reading and parsing, so lookups wait until the reload has finished.
    ksw_lock__justwrite(lock, __FILE__, __LINE__, 1);
    unsigned long status = 0;
    const char* path = vx_cfg.server_dynurl_map != nullptr ? vx_cfg.server_dynurl_map : "";
    char* text = *path != '\0' ? read_in_file(path, 0, nullptr, 0, &status) : nullptr;
    if (text == nullptr) {
        // A status of 0 with no text covers an unset or empty path, which counts as a missing
        // file; other reader errors pass through unchanged.
        status = status == 0 || status == kReadMissing ? VX_DYNURL_NO_FILE : status;
    } else {
        auto* table = new Table;
        status = parse(text, table);
        // The entries hold their own copies of the strings, so the text can go whether or not
        // parsing succeeded.
        free_readin_file(text);
        if (status == 0) {
            delete g_table;
            g_table = table;
            // A file with only comments loads successfully and sets this to false.
            g_has_entries.store(!table->entries.empty(), std::memory_order_release);
            if (debug_on()) {
                ks_trace(debug_trace(), __FILE__, __LINE__, 1,
                         "----------------- DYNURL -----------------\nThread_ID:%lu\n"
                         "Total Entries In DYNURL.CONF:%zu\n"
                         "----------------- END DYNURL -----------------\n",
                         thread_number(), table->entries.size());
            }
        } else {
            delete table;
        }
    }
    ksw_lock__unlock(lock);
    return status;
}

void dynurl_init() {
    ksw_lock* lock = table_lock();
    ksw_lock__justwrite(lock, __FILE__, __LINE__, 1);
    delete g_table;
    g_table = nullptr;
    g_has_entries.store(false, std::memory_order_release);
    // Released before the load, which takes the same write lock itself.
    ksw_lock__unlock(lock);
    unsigned long status = dynurl_load();
    if (status != 0 && status != VX_DYNURL_NO_FILE) {
        const char* text = vrweb_builtin_msg_text(static_cast<uint32_t>(status));
        fprintf(stderr, "%s\n", text != nullptr ? text : "dynurl-map could not be loaded");
        exit(1);
    }
}

// Only a quick hint: a reload may follow at once, so dynurl_map checks the table again under the
// lock.
bool dynurl_has_entries() {
    return g_has_entries.load(std::memory_order_acquire);
}

void prepareForDynurl(h_s_t*, Junction* junction, HTTPRequest* request, char** matchText,
                      char** postData, uint32_t* postDataLength, unsigned long* status) {
    *status = 0;
    *matchText = nullptr;
    *postData = nullptr;
    *postDataLength = 0;
    const ZUTF8String& uri = request->getUrl().getRequestURI();
    if (has_line_break(uri.c_str(), uri.length())) {
        *status = VX_DYNURL_BAD_REQUEST;
        return;
    }
    std::string text;
    // For a virtual host the object space name goes before the URI, so patterns for it have to
    // begin with that name or a wildcard.
    if (junction != nullptr && junction->isVirtualHost()) {
        text = junction->getObjectSpaceName();
    }
    text.append(uri.c_str(), uri.length());
    *matchText = strdup(text.c_str());
    uint8_t known = 0;
    const uint64_t length = request->getContentLength(known);
    // From here on matchText is set, even if a later step returns an error. A POST with a known
    // length of 0 and no chunking leaves here with status 0 and is matched on its URI alone.
    if (vx_cfg.server_suppress_dynurl_parsing_of_posts != 0 ||
        std::strcmp(request->getMethod().c_str(), "POST") != 0 ||
        (!(known != 0 && length > 0) && !request->isChunked())) {
        return;
    }
    const char* data = nullptr;
    uint64_t got = 0;
    bool complete = false;
    uint32_t s = request->getRealMessageBody().peekDechunkedBody(&data, &got, &complete);
    if (s != 0) {
        *status = s;
        return;
    }
    // With large posts allowed, an incomplete body is matched on the part received.
    if (!complete && vx_cfg.server_dynurl_allow_large_posts == 0) {
        log_wns(kLogPostTooLarge);
        *status = VX_DYNURL_POST_TOO_LARGE;
        return;
    }
    // The part of the body that takes part in the match; a line break or NUL in it (raw or
    // decoded) would let the match see other form data than the back end.
    const uint64_t limit = vx_cfg.server_request_body_max_read > 0
                               ? static_cast<uint64_t>(vx_cfg.server_request_body_max_read)
                               : 0;
    // With 5000 bytes received and a cap of 4096, 4096 are used. A cap of zero or below uses none.
    const size_t used = static_cast<size_t>(std::min(got, limit));
    if (has_line_break(data, used)) {
        *status = VX_DYNURL_BAD_REQUEST;
        return;
    }
    std::string decoded;
    // Decoding can uncover what the raw check passed: "a=1%0Ab=2" holds no line break until %0A is
    // decoded.
    if (!vxurl::uridecode_into(data, used, vx_derived.utf8_qstring_support, 0, 0, decoded) ||
        has_line_break(decoded.data(), decoded.size())) {
        log_wns(kLogIllegalBytes);
        *status = VX_DYNURL_BAD_REQUEST;
        return;
    }
    *postData = static_cast<char*>(malloc(decoded.size() + 1));
    // Copied by length and then terminated; the reported length leaves the terminator out.
    std::memcpy(*postData, decoded.data(), decoded.size());
    (*postData)[decoded.size()] = '\0';
    *postDataLength = static_cast<uint32_t>(decoded.size());
}

bool dynurl_map(const char* method, const char* matchText, const char* postData,
                uint32_t postDataLength, char** objectName, unsigned long* status) {
    *status = 0;
    *objectName = nullptr;
    if (matchText == nullptr) {
        return false;
    }
    std::string text = lower(matchText, std::strlen(matchText));
    if (method != nullptr && postData != nullptr && std::strcmp(method, "POST") == 0) {
        const uint64_t limit = vx_cfg.server_request_body_max_read > 0
                                   ? static_cast<uint64_t>(vx_cfg.server_request_body_max_read)
                                   : 0;
        // The form data is joined like a query string: "/cgi/Buy" with the body "Item=5" is
        // matched as "/cgi/buy?item=5".
        text += '?';
        // Here the cap counts decoded bytes, while prepareForDynurl applies it to the raw ones.
        text += lower(postData, static_cast<size_t>(std::min<uint64_t>(limit, postDataLength)));
    }
    ksw_lock* lock = table_lock();
    ksw_lock__read(lock, __FILE__, __LINE__, 1);
    bool found = false;
    if (g_table != nullptr && !g_table->entries.empty()) {
        long position = g_table->find(text);
        if (position >= 0) {
            // A reference into the shared table, valid only while the lock is held; hence the
            // trace and the copy of the name come before the unlock.
            const Entry& entry = g_table->entries[static_cast<size_t>(position)];
            if (debug_on()) {
                ks_trace(debug_trace(), __FILE__, __LINE__, 1,
                         "----------------- DYNURL -----------------\nThread_ID:%lu\n"
                         "DYNURL:%s REGEXP:%s OBJECT:%s\n"
                         "----------------- END DYNURL -----------------\n",
                         thread_number(), text.c_str(), entry.pattern.c_str(),
                         entry.object.c_str());
            }
            *objectName = strdup(entry.object.c_str());
            found = true;
        }
    }
    ksw_lock__unlock(lock);
    return found;
}

void dynurl_list_objects(const char* path, std::vector<std::string>* listing) {
    std::string base = path != nullptr ? path : "";
    // The closing slash keeps "/shop" from also taking in "/shopping/cart". A null or empty path
    // lists from the root.
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    ksw_lock* lock = table_lock();
    ksw_lock__read(lock, __FILE__, __LINE__, 1);
    if (g_table != nullptr) {
        for (const Entry& entry : g_table->entries) {
            // Skips an object equal to base as well, since it has no component below it.
            if (entry.object.size() <= base.size() ||
                entry.object.compare(0, base.size(), base) != 0) {
                continue;
            }
            std::string name = entry.object.substr(base.size());
            // For the path "/shop", the object "/shop/cart/add" gives "cart"; without a further
            // slash the whole rest is the name.
            name = name.substr(0, name.find('/'));
            // The name is empty when a second slash follows base directly. The duplicate check
            // also covers names the caller had already put in listing.
            if (!name.empty() &&
                std::find(listing->begin(), listing->end(), name) == listing->end()) {
                listing->push_back(std::move(name));
            }
        }
    }
    ksw_lock__unlock(lock);
}
