#include "reverseproxy/daemon/http/filters/modules/html/html_filter.h"

#include <immintrin.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/html_encodings.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/threads/thread_object.h"

namespace {

constexpr size_t kMaxHeld = 4096;
constexpr size_t kFlushAt = 16384;
// Unchanged runs of the input at least this long are written from the caller's buffer.
constexpr size_t kDirectRun = 1024;

enum Mode { MODE_UNDECIDED = 0, MODE_HTML = 1, MODE_SCRIPT_ONLY = 2, MODE_PASS = 3 };
enum Scheme { SCHEME_NONE = -1, SCHEME_HTTP = 98, SCHEME_HTTPS = 99 };
enum ScanState {
    SCAN_IDLE,
    SCAN_SCHEME,     // "http" / "https" being matched
    SCAN_SEPARATOR,  // advanced: an encoded "://" being matched
    SCAN_REST,       // the host (basic) or the rest of the URL (advanced)
    SCAN_CLOSE,      // "</script" or "</style"
    SCAN_CDATA_OPEN,
    SCAN_CDATA_END,
};
enum Step { STEP_TAKEN, STEP_AGAIN, STEP_END_SCRIPT };

const char* const kScriptWords[] = {"javascript:", "document", "window", "location", "self"};
const char* const kOpeners[] = {"<script", "<style"};
const char* const kClosers[] = {"</script", "</style"};

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
// A byte that ends a tag name: a blank, '=' or '>' (as the tag table's walk reads names).
struct name_end_table {
    bool sep[256];
};
constexpr name_end_table kNameEnd = [] {
    name_end_table t{};
    for (char c : {' ', '\t', '\r', '\n', '\f', '\v', '=', '>'}) {
        t.sep[static_cast<unsigned char>(c)] = true;
    }
    return t;
}();
inline bool is_url_byte(unsigned char c) {
    return c == '-' || c == '.' || c == ':' || (c >= '0' && c <= '9') ||
           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_url_byte_adv(unsigned char c) { return c == '%' || is_url_byte(c); }

// Whether the n bytes at p are word (lower case, no NUL) with ASCII case ignored: the
// filter's fixed words are short, so this costs less than a call of strncasecmp.
inline bool same_nocase(const char* p, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (fold(p[i]) != word[i]) {
            return false;
        }
    }
    return true;
}

bool begins_nocase(const std::string& s, size_t at, const char* word) {
    size_t n = strlen(word);
    return s.size() - at >= n && same_nocase(s.data() + at, word, n);
}

// Whether the tag at p (n bytes, from its '<') has the name word ("<head", "</head") ending
// there ("<head" but not "<header").
template <size_t N>
inline bool tag_named(const char* p, size_t n, const char (&word)[N]) {
    constexpr size_t k = N - 1;
    if (n <= k || !same_nocase(p, word, k)) {
        return false;
    }
    const char c = p[k];
    return is_space(c) || c == '>' || c == '/';
}

template <size_t N>
inline bool tag_is(const std::string& tag, const char (&word)[N]) {
    return tag_named(tag.data(), tag.size(), word);
}

size_t script_word(const char* v, size_t n) {
    for (const char* w : kScriptWords) {
        size_t l = strlen(w);
        if (n >= l && strncasecmp(v, w, l) == 0) {
            return l;
        }
    }
    return 0;
}

// What goes before a junction prefix with rewrite-absolute-with-absolute: the client base, or
// for a mutual junction the URL's scheme with the client host.
enum Lead { LEAD_NONE, LEAD_CLIENT_BASE, LEAD_HTTP_HOST, LEAD_HTTPS_HOST };

// One replacement in a URL's text: [from, to) becomes the lead's text and text.
struct Replacement {
    bool ok = false;
    size_t from = 0;
    size_t to = 0;
    int lead = LEAD_NONE;
    std::string text;
};

// What one response's filtering reads and changes besides its buffers; a kept state is set
// back to these values for the next response.
struct html_scalars {
    bool advanced = false;
    int mode = MODE_UNDECIDED;
    Junction* junction = nullptr;
    int statusCode = 0;
    uint64_t backendLength = 0;
    int clientScheme = SCHEME_NONE;
    bool baseInForce = false;
    bool headClosed = false;
    int baseScheme = SCHEME_NONE;
    bool inComment = false;
    int dashes = 0;
    bool skipOversized = false;  // after an oversized tag: copy up to "<" or through ">"
    bool scriptFilter = false;
    bool cookiePending = false;
    bool cookieAtEnd = false;
    bool cookieInHead = false;
    bool scanning = false;
    int scanState = SCAN_IDLE;
    bool inCdata = false;
    bool bodySeen = false;
    int openScript = -1;
    bool trace = false;  // entry and exit lines (HTTP trace at level 8)
    // advanced scanner
    uint32_t candidates = 0;
    size_t separatorPos = 0;
    int winner = -1;
    size_t sequenceStart = std::string::npos;
    filter_pipe* next = nullptr;
    uint32_t writeStatus = 0;
    // found holds the values of the tag that a whole write stopped at (its length): the held
    // copy of that tag need not be read again.
    size_t foundFor = 0;
};

struct html_filter_state : html_scalars {
    std::string held;
    std::string baseHref;
    std::string baseHost;
    std::string clientBase;  // scheme "://" host, when needed
    std::string clientHost;
    // Advanced filter, with the client base made: the client base and the client host in each
    // encoding of the table, each made at its first use and kept for the response.
    std::vector<std::optional<std::string>> encodedBase;
    std::vector<std::optional<std::string>> encodedHost;
    html_decoded decoded;  // the URL being rewritten, decoded (its room kept for the next)
    // output of the current call
    std::string out;
    std::vector<url_find_result> found;

    // Empty for the next response, the buffers' room kept.
    void reset() {
        static_cast<html_scalars&>(*this) = html_scalars{};
        held.clear();
        baseHref.clear();
        baseHost.clear();
        clientBase.clear();
        clientHost.clear();
        encodedBase.clear();
        encodedHost.clear();
        decoded.text.clear();
        decoded.offsets.clear();
        out.clear();
        found.clear();
    }
};

// One state kept per thread between responses, so that a response's filter allocates neither
// its state nor the room of its buffers. A state whose output buffer grew past this (a long
// comment copied whole) is freed instead.
constexpr size_t kKeepOutRoom = 65536;

using spare_state = spare_object<html_filter_state>;
// Not inlined: a caller keeps the record's address, where an inlined thread_local would be
// looked up again after every call.
[[gnu::noinline]] spare_state* thread_spare() {
    thread_local spare_state spare KS_STARTUP_TLS;
    return &spare;
}

html_filter_state* take_state() {
    spare_state* spare = thread_spare();
    html_filter_state* st = spare->object;
    if (st == nullptr) {
        return new html_filter_state;
    }
    spare->object = nullptr;
    return st;
}

void release_state(html_filter_state* st) {
    spare_state* spare = thread_spare();
    if (spare->object != nullptr || st->out.capacity() > kKeepOutRoom ||
        st->held.capacity() > 2 * kMaxHeld) {
        delete st;
        return;
    }
    st->reset();
    spare->object = st;
}

// Entry and exit lines of the filter's inner steps, named by variant; whether they are written
// is read once per response.
class step_trace {
  public:
    step_trace(const html_filter_state* st, const char* basic, const char* advanced)
        : m_name(st->trace ? (st->advanced ? advanced : basic) : nullptr) {
        if (m_name != nullptr) {
            vxurl::url_trace_entry(m_name);
        }
    }
    ~step_trace() {
        if (m_name != nullptr) {
            vxurl::url_trace_exit(m_name, 0);
        }
    }
    step_trace(const step_trace&) = delete;
    step_trace& operator=(const step_trace&) = delete;

  private:
    const char* m_name;
};

void flush(html_filter_state* st) {
    if (st->out.empty() || st->writeStatus != 0) {
        st->out.clear();
        return;
    }
    filter_pipe_write(st->next, st->out.data(), st->out.size(), &st->writeStatus);
    st->out.clear();
}

void emit(html_filter_state* st, const char* p, size_t n) {
    st->out.append(p, n);
    if (st->out.size() >= kFlushAt) {
        flush(st);
    }
}

void emit(html_filter_state* st, const std::string& s) { emit(st, s.data(), s.size()); }

// Bytes of the caller's data that go out as they came: a long run is written from there,
// after what is buffered, without a copy.
void emit_run(html_filter_state* st, const char* p, size_t n) {
    if (n < kDirectRun) {
        emit(st, p, n);
        return;
    }
    flush(st);
    if (st->writeStatus == 0) {
        filter_pipe_write(st->next, p, n, &st->writeStatus);
    }
}

void write_cookie_script(html_filter_state* st) {
    st->cookiePending = false;
    if (!jctCookieAllowedForStatus(st->statusCode)) {
        return;
    }
    std::string script;
    makeJctCookieScript(st->junction, &script);
    emit(st, script);
}

int default_scheme(const html_filter_state* st) {
    return jct_get_type(st->junction) == JCT_TYPE_MUTUAL ? st->clientScheme : SCHEME_NONE;
}

// The rewriting rules for one URL text u (decoded): what replaces which part of it.
Replacement rewrite_rule(const html_filter_state* st, const char* u, size_t n) {
    Replacement r;
    int scheme = SCHEME_NONE;
    size_t schemeLength = 0;
    bool explicitScheme = false;
    if (n >= 5 && strncasecmp(u, "http:", 5) == 0) {
        scheme = SCHEME_HTTP;
        schemeLength = 5;
        explicitScheme = true;
    } else if (n >= 6 && strncasecmp(u, "https:", 6) == 0) {
        scheme = SCHEME_HTTPS;
        schemeLength = 6;
        explicitScheme = true;
    } else {
        const std::vector<std::string>& schemes = url_filter_schemes();
        for (size_t i = 0; i < schemes.size(); ++i) {
            const std::string& s = schemes[i];
            if (n >= s.size() && strncasecmp(u, s.data(), s.size()) == 0) {
                if (!st->baseInForce || st->baseScheme != static_cast<int>(i)) {
                    return r;
                }
                scheme = static_cast<int>(i);
                schemeLength = s.size();
                explicitScheme = true;
                break;
            }
        }
    }
    const char* rest = u + schemeLength;
    const size_t restLength = n - schemeLength;
    if (restLength >= 2 && rest[0] == '/' && rest[1] == '/') {
        if (restLength >= 3 && rest[2] == '/') {
            return r;
        }
        char* prefix = nullptr;
        uint32_t replaced = 0;
        int code = explicitScheme ? scheme : default_scheme(st);
        if (!jct_map_url(st->junction, rest + 2, static_cast<uint32_t>(restLength - 2), code,
                         &prefix, &replaced)) {
            kqfree_internal(prefix);
            return r;
        }
        r.text = prefix != nullptr ? prefix : "";
        kqfree_internal(prefix);
        if (vx_cfg.script_filtering_rewrite_absolute_with_absolute != 0) {
            if (jct_get_type(st->junction) == JCT_TYPE_MUTUAL) {
                int s = explicitScheme ? scheme : st->clientScheme;
                r.lead = s == SCHEME_HTTPS ? LEAD_HTTPS_HOST : LEAD_HTTP_HOST;
            } else {
                r.lead = LEAD_CLIENT_BASE;
            }
        }
        r.ok = true;
        r.from = 0;
        r.to = schemeLength + 2 + replaced;
        return r;
    }
    const bool preserve = vx_cfg.server_preserve_base_href != 0;
    if (restLength >= 1 && rest[0] == '/') {
        if (st->baseInForce && preserve &&
            (vx_cfg.server_disable_iz13881 != 0 || st->baseHost.empty() ||
             st->baseHost[0] != '/')) {
            return r;
        }
        if (st->baseInForce && (!explicitScheme || scheme == st->baseScheme)) {
            r.text = st->baseHost;
        } else if (jct_is_transparent_path(st->junction) == 0 &&
                   strcmp(jct_get_point(st->junction), "/") != 0) {
            r.text = st->junction->getUrlPrefix();
        } else {
            // Nothing to put in front ("/" or a transparent path): the value stays as written.
            return r;
        }
        r.ok = true;
        r.to = schemeLength;
        return r;
    }
    if (st->baseInForce && !preserve && (!explicitScheme || scheme == st->baseScheme)) {
        r.ok = true;
        r.to = schemeLength;
        r.text = st->baseHref;
    }
    return r;
}

// The replacement's whole text as it stands unencoded.
std::string plain_text(const html_filter_state* st, const Replacement& r) {
    switch (r.lead) {
        case LEAD_CLIENT_BASE:
            return st->clientBase + r.text;
        case LEAD_HTTP_HOST:
            return "http://" + st->clientHost + r.text;
        case LEAD_HTTPS_HOST:
            return "https://" + st->clientHost + r.text;
        default:
            return r.text;
    }
}

// Appends the lead in an encoding of the table: the client base encoded, or the scheme, the
// encoding's "://" and the client host encoded; each encoded form is made once per response.
void append_encoded_lead(html_filter_state* st, int lead, size_t encoding, std::string* out) {
    const html_encoding& enc = html_encodings()[encoding];
    if (st->encodedBase.size() <= encoding) {
        st->encodedBase.resize(html_encodings().size());
        st->encodedHost.resize(html_encodings().size());
    }
    if (lead == LEAD_CLIENT_BASE) {
        std::optional<std::string>& base = st->encodedBase[encoding];
        if (!base) {
            base = html_encode_set(st->clientBase, enc);
        }
        *out += *base;
        return;
    }
    std::optional<std::string>& host = st->encodedHost[encoding];
    if (!host) {
        host = html_encode_set(st->clientHost, enc);
    }
    *out += lead == LEAD_HTTPS_HOST ? "https" : "http";
    *out += enc.separator;
    *out += *host;
}

// Basic filter: the URL at value[at..] in place; the position after what was put there, or
// npos when nothing changed.
size_t rewrite_plain_at(const html_filter_state* st, std::string* value, size_t at) {
    step_trace trace(st, "html_rewrite_url", "html2_rewrite_url");
    Replacement r = rewrite_rule(st, value->data() + at, value->size() - at);
    if (!r.ok) {
        return std::string::npos;
    }
    const std::string text = plain_text(st, r);
    value->replace(at + r.from, r.to - r.from, text);
    return at + r.from + text.size();
}

// Advanced filter: the URL at value[at..] read in the encoding; the replacement is mapped onto
// the encoded bytes and what is inserted is encoded the same way.
size_t rewrite_encoded_at(html_filter_state* st, std::string* value, size_t at, int encoding) {
    step_trace trace(st, "html_rewrite_url", "html2_rewrite_url");
    const html_encoding& enc = html_encodings()[static_cast<size_t>(encoding)];
    html_decoded& decoded = st->decoded;
    html_decode_value(&decoded, enc.kind, value->data() + at, value->size() - at);
    Replacement r = rewrite_rule(st, decoded.text.data(), decoded.text.size());
    if (!r.ok) {
        return std::string::npos;
    }
    std::string text;
    if (r.lead != LEAD_NONE) {
        append_encoded_lead(st, r.lead, static_cast<size_t>(encoding), &text);
    }
    text += html_encode_set(r.text, enc);
    size_t from = at + decoded.offsets[r.from];
    size_t to = at + decoded.offsets[r.to];
    value->replace(from, to - from, text);
    return from + text.size();
}

size_t find_plain(const std::string& v, size_t from) {
    for (size_t p = from; p + 7 <= v.size(); ++p) {
        if (fold(v[p]) == 'h' && (begins_nocase(v, p, "http://") || begins_nocase(v, p, "https://"))) {
            return p;
        }
    }
    return std::string::npos;
}

// Rewrites the URLs inside one value (urlAttribute: a URL attribute, else script code).
void rewrite_value(html_filter_state* st, std::string* v, bool urlAttribute) {
    if (!st->advanced) {
        size_t start = 0;
        if (urlAttribute) {
            start = script_word(v->data(), v->size());
            if (start == 0) {
                rewrite_plain_at(st, v, 0);
                return;
            }
        }
        size_t p = find_plain(*v, start + 1);
        while (p != std::string::npos) {
            size_t after = rewrite_plain_at(st, v, p);
            p = find_plain(*v, after == std::string::npos || after <= p ? p + 1 : after);
        }
        return;
    }
    size_t from = 0;
    if (urlAttribute) {
        size_t word = script_word(v->data(), v->size());
        if (word == 0) {
            size_t at = 0;
            int encoding = html_default_encoding();
            html_find_encoded_url(v->data(), v->size(), 0, true, &at, &encoding);
            size_t after = rewrite_encoded_at(st, v, 0, encoding);
            if (vx_cfg.server_adv_filt_force_script == 0) {
                return;
            }
            from = after == std::string::npos ? 1 : std::max<size_t>(after, 1);
        } else {
            from = word;
        }
    }
    size_t at = 0;
    int encoding = 0;
    while (from < v->size() && html_find_encoded_url(v->data(), v->size(), from, false, &at,
                                                     &encoding)) {
        size_t after = rewrite_encoded_at(st, v, at, encoding);
        if (!urlAttribute && at == 0 && vx_cfg.server_adv_filt_zero_search == 0) {
            return;
        }
        from = after == std::string::npos || after <= at ? at + 1 : after;
    }
}

// Whether a condition of the record holds: another value of the tag, of an attribute of the
// condition's name, begins with its value.
int conditional_kind(const html_filter_state* st, const std::string& tag,
                     const url_filter_attr_record* record) {
    for (const url_filter_condition& c : record->conditions) {
        for (const url_find_result& other : st->found) {
            if (other.record == nullptr || other.record->kind != URL_ATTR_CONDITION ||
                strcasecmp(other.attr_name, c.attr.c_str()) != 0) {
                continue;
            }
            if (other.length >= c.value.size() &&
                strncasecmp(tag.data() + other.offset, c.value.data(), c.value.size()) == 0) {
                return c.kind;
            }
        }
    }
    return 0;
}

// Whether the walk of the tag table can find a value in the held tag (one tag, from its '<'
// to its only '>'): not when its name ends at the '>' (no attributes), nor when the table
// lists no tag of its name (META is read by name).
bool tag_may_have_values(const url_filter_table* table, const std::string& held) {
    if (held.size() < 2 || held[0] != '<') {
        return true;
    }
    const char* name = held.data() + 1;
    const char* end = held.data() + held.size();
    const char* q = name;
    while (q < end && !kNameEnd.sep[static_cast<unsigned char>(*q)]) {
        ++q;
    }
    if (q == end || *q == '>') {
        return q == end;
    }
    const size_t nameLength = static_cast<size_t>(q - name);
    return url_filter_may_list(table, name, nameLength) ||
           (nameLength == 4 && same_nocase(name, "meta", 4));
}

void rewrite_tag(html_filter_state* st) {
    step_trace trace(st, "html_filter_rewrite_tag", "html2_filter_rewrite_tag");
    const url_filter_table* table = url_filter_tags();
    if (table == nullptr) {
        return;
    }
    if (st->foundFor == 0 || st->foundFor != st->held.size()) {
        st->found.clear();
        if (tag_may_have_values(table, st->held)) {
            url_filter_find_urls_in(table, st->held.data(), st->held.size(), &st->found, false);
        }
    }
    st->foundFor = 0;
    if (st->found.empty()) {
        return;
    }
    // Conditions are read before any value changes (rewriting moves the later offsets).
    std::vector<int> kinds(st->found.size());
    for (size_t i = 0; i < st->found.size(); ++i) {
        const url_find_result& r = st->found[i];
        kinds[i] = r.record == nullptr ? URL_ATTR_URL : r.record->kind;
        if (st->advanced && r.record != nullptr && !r.record->conditions.empty()) {
            int k = conditional_kind(st, st->held, r.record);
            if (k != 0) {
                kinds[i] = k;
            }
        }
    }
    for (size_t i = st->found.size(); i-- > 0;) {
        const url_find_result& r = st->found[i];
        const int kind = kinds[i];
        if (kind != URL_ATTR_URL && kind != URL_ATTR_EVENT) {
            continue;
        }
        std::string v = st->held.substr(r.offset, r.length);
        rewrite_value(st, &v, kind == URL_ATTR_URL);
        st->held.replace(r.offset, r.length, v);
    }
}

const url_filter_table* base_table() {
    static url_filter_table* table = [] {
        url_filter_table* t = nullptr;
        url_filter_create_table(&t);
        url_filter_attr_record r{URL_ATTR_URL, {}};
        url_filter_add_tag_attr(t, "base", "href", &r);
        return t;
    }();
    return table;
}

// A BASE tag: takes its HREF as the base for the rest of the page, and either removes it
// (the proxy applies the base itself) or writes the proxy's address of it.
void base_tag(html_filter_state* st) {
    step_trace trace(st, "html_filter_base_tag", "html2_filter_base_tag");
    st->found.clear();
    url_filter_find_urls_in(base_table(), st->held.data(), st->held.size(), &st->found, false);
    if (st->found.empty()) {
        return;
    }
    const url_find_result r = st->found.front();
    st->baseHref.clear();
    st->baseHost.clear();
    st->baseScheme = SCHEME_NONE;
    st->baseInForce = true;
    std::string value = st->held.substr(r.offset, r.length);
    size_t s = 0;
    while (s < value.size() && is_space(value[s])) {
        ++s;
    }
    value.erase(0, s);
    if (value.empty()) {
        st->baseInForce = false;
        return;
    }
    size_t hostStart = 0;
    if (begins_nocase(value, 0, "http://")) {
        st->baseScheme = SCHEME_HTTP;
        hostStart = 7;
    } else if (begins_nocase(value, 0, "https://")) {
        st->baseScheme = SCHEME_HTTPS;
        hostStart = 8;
    } else {
        const std::vector<std::string>& schemes = url_filter_schemes();
        for (size_t i = 0; i < schemes.size(); ++i) {
            if (begins_nocase(value, 0, schemes[i].c_str())) {
                if (value.compare(schemes[i].size(), 2, "//") != 0) {
                    st->baseInForce = false;
                    return;
                }
                st->baseScheme = static_cast<int>(i);
                hostStart = schemes[i].size() + 2;
                break;
            }
        }
        if (st->baseScheme == SCHEME_NONE) {
            if (st->advanced) {
                size_t sep = value.find("://");
                if (sep == std::string::npos) {
                    st->baseInForce = false;
                    return;
                }
                hostStart = sep + 3;
            }
        }
    }
    if (hostStart < value.size() && value[hostStart] == '/' && hostStart > 0) {
        st->baseInForce = false;
        return;
    }
    size_t hostEnd = value.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) {
        hostEnd = value.size();
    }
    bool rewritten = false;
    st->baseHref = value;
    if (st->baseScheme == SCHEME_HTTP || st->baseScheme == SCHEME_HTTPS) {
        char* prefix = nullptr;
        uint32_t replaced = 0;
        if (jct_map_url(st->junction, value.data() + hostStart,
                        static_cast<uint32_t>(value.size() - hostStart), st->baseScheme, &prefix,
                        &replaced)) {
            st->baseHost = prefix != nullptr ? prefix : "";
        } else {
            st->baseHost = value.substr(0, hostEnd);
        }
        kqfree_internal(prefix);
        // The base is applied before the base state holds it.
        st->baseInForce = false;
        Replacement rr = rewrite_rule(st, value.data(), value.size());
        st->baseInForce = true;
        if (rr.ok) {
            st->baseHref.replace(rr.from, rr.to - rr.from, plain_text(st, rr));
            rewritten = true;
        }
    } else {
        st->baseHost = value.substr(0, hostEnd);
    }
    const bool preserve = vx_cfg.server_preserve_base_href != 0;
    if (hostEnd == value.size()) {
        st->baseHref += '/';
    } else {
        size_t slash = st->baseHref.rfind('/');
        if (slash == std::string::npos) {
            st->baseInForce = false;
            return;
        }
        if (!(preserve && vx_cfg.server_preserve_base_href2 != 0)) {
            st->baseHref.resize(slash + 1);
        }
    }
    const size_t valueEnd = r.offset + r.length + (r.quote != 0 ? 1 : 0);
    if (!preserve) {
        // Remove " href=value" whole: back from the value over its quote, "=", the name and
        // the separator before it.
        size_t p = r.offset - (r.quote != 0 ? 1 : 0);
        while (p > 0 && is_space(st->held[p - 1])) {
            --p;
        }
        if (p > 0 && st->held[p - 1] == '=') {
            --p;
        }
        while (p > 0 && is_space(st->held[p - 1])) {
            --p;
        }
        if (p >= 4 && strncasecmp(st->held.data() + p - 4, "href", 4) == 0) {
            p -= 4;
            if (p > 0 && is_space(st->held[p - 1])) {
                --p;
            }
            st->held.erase(p, std::min(valueEnd, st->held.size() - 1) - p);
        } else {
            st->baseInForce = false;
        }
    } else if (rewritten) {
        std::string text =
            vx_cfg.script_filtering_rewrite_absolute_with_absolute != 0
                ? st->baseHref
                : st->clientBase + st->baseHref;
        std::string quoted = "\"" + text + "\"";
        size_t from = r.offset - (r.quote != 0 ? 1 : 0);
        st->held.replace(from, std::min(valueEnd, st->held.size() - 1) - from, quoted);
    }
}

void handle_tag(html_filter_state* st) {
    if (st->held.size() > 4) {
        if (tag_is(st->held, "<head")) {
            st->headClosed = false;
        } else if (tag_is(st->held, "</head")) {
            st->headClosed = true;
        } else if (tag_is(st->held, "<base")) {
            base_tag(st);
            emit(st, st->held);
            st->held.clear();
            return;
        }
    }
    if (st->headClosed && st->cookiePending && st->cookieInHead) {
        write_cookie_script(st);
    }
    rewrite_tag(st);
    emit(st, st->held);
    if (st->scriptFilter) {
        for (int i = 0; i < 2; ++i) {
            if (begins_nocase(st->held, 0, kOpeners[i])) {
                st->scanning = true;
                st->scanState = SCAN_IDLE;
                st->openScript = i;
                break;
            }
        }
    }
    st->held.clear();
}

// A URL the scanner found in script text (all of held up to end): rewritten and written; the
// bytes after it go through the scanner again.
Step scan_byte(html_filter_state* st, char c);

void feed(html_filter_state* st, char c) {
    while (scan_byte(st, c) == STEP_AGAIN) {
    }
}

void end_script_url(html_filter_state* st, size_t end) {
    std::string url = st->held.substr(0, end);
    std::string rest = st->held.substr(end);
    st->held.clear();
    st->scanState = SCAN_IDLE;
    if (st->advanced) {
        rewrite_encoded_at(st, &url, 0, st->winner);
    } else {
        rewrite_plain_at(st, &url, 0);
    }
    emit(st, url);
    st->sequenceStart = std::string::npos;
    for (char b : rest) {
        feed(st, b);
    }
}

Step release_and_retry(html_filter_state* st) {
    emit(st, st->held);
    st->held.clear();
    st->scanState = SCAN_IDLE;
    return STEP_AGAIN;
}

Step match_literal(html_filter_state* st, char c, const char* literal) {
    size_t pos = st->held.size();
    if (fold(c) != literal[pos]) {
        return release_and_retry(st);
    }
    st->held += c;
    return STEP_TAKEN;
}

Step scan_rest_advanced(html_filter_state* st, char c) {
    const int kind = html_encodings()[static_cast<size_t>(st->winner)].kind;
    if (st->sequenceStart != std::string::npos) {
        if (c == ']' || c == '<') {
            end_script_url(st, st->sequenceStart);
            return STEP_AGAIN;
        }
        st->held += c;
        unsigned char b = 0;
        const size_t start = st->sequenceStart;
        int used = html_decode_sequence(kind, st->held.data() + start, st->held.size() - start,
                                        false, &b);
        if (used < 0) {
            return STEP_TAKEN;
        }
        st->sequenceStart = std::string::npos;
        if (used > 0) {
            if (!is_url_byte_adv(b)) {
                end_script_url(st, start);
            }
            return STEP_TAKEN;
        }
        if (!is_url_byte_adv(static_cast<unsigned char>(st->held[start]))) {
            end_script_url(st, start);
            return STEP_TAKEN;
        }
        // The introducer is a plain URL byte here: what followed it is read again.
        std::string again = st->held.substr(start + 1);
        st->held.resize(start + 1);
        for (char a : again) {
            feed(st, a);
        }
        return STEP_TAKEN;
    }
    if (html_is_introducer(kind, c)) {
        st->sequenceStart = st->held.size();
        st->held += c;
    } else if (is_url_byte_adv(static_cast<unsigned char>(c))) {
        st->held += c;
    } else {
        end_script_url(st, st->held.size());
        return STEP_AGAIN;
    }
    if (st->held.size() > kMaxHeld) {
        emit(st, st->held);
        st->held.clear();
        st->scanState = SCAN_IDLE;
        st->sequenceStart = std::string::npos;
    }
    return STEP_TAKEN;
}

Step scan_byte(html_filter_state* st, char c) {
    const char f = fold(c);
    switch (st->scanState) {
        case SCAN_IDLE:
            if (f == '<' && st->mode != MODE_SCRIPT_ONLY && !st->inCdata && st->openScript >= 0) {
                st->scanState = SCAN_CLOSE;
            } else if (f == ']' && st->inCdata) {
                st->scanState = SCAN_CDATA_END;
            } else if (f == 'h') {
                st->scanState = SCAN_SCHEME;
            } else {
                st->out += c;
                return STEP_TAKEN;
            }
            st->held.assign(1, c);
            return STEP_TAKEN;
        case SCAN_SCHEME: {
            size_t pos = st->held.size();
            if (pos < 4) {
                return match_literal(st, c, "http");
            }
            const bool https = pos > 4 && fold(st->held[4]) == 's';
            if (pos == 4 && f == 's') {
                st->held += c;
                return STEP_TAKEN;
            }
            if (st->advanced) {
                st->scanState = SCAN_SEPARATOR;
                st->separatorPos = 0;
                const size_t n = html_encodings().size();
                st->candidates = n >= 32 ? 0xffffffffu : (1u << n) - 1;
                return STEP_AGAIN;
            }
            const char* target = https ? "https://" : "http://";
            if (f != target[pos]) {
                return release_and_retry(st);
            }
            st->held += c;
            if (pos + 1 == strlen(target)) {
                st->scanState = SCAN_REST;
            }
            return STEP_TAKEN;
        }
        case SCAN_SEPARATOR: {
            const std::vector<html_encoding>& encs = html_encodings();
            int done = -1;
            for (size_t i = 0; i < encs.size() && i < 32; ++i) {
                if ((st->candidates & (1u << i)) == 0) {
                    continue;
                }
                const std::string& sep = encs[i].separator;
                if (st->separatorPos >= sep.size() || fold(sep[st->separatorPos]) != f) {
                    st->candidates &= ~(1u << i);
                } else if (st->separatorPos + 1 == sep.size() && done < 0) {
                    done = static_cast<int>(i);
                }
            }
            if (st->candidates == 0) {
                return release_and_retry(st);
            }
            st->held += c;
            ++st->separatorPos;
            if (done >= 0) {
                st->winner = done;
                st->scanState = SCAN_REST;
                st->sequenceStart = std::string::npos;
            }
            return STEP_TAKEN;
        }
        case SCAN_REST:
            if (st->advanced) {
                return scan_rest_advanced(st, c);
            }
            if (!is_url_byte(static_cast<unsigned char>(c))) {
                end_script_url(st, st->held.size());
                return STEP_AGAIN;
            }
            st->held += c;
            if (st->held.size() > kMaxHeld) {
                emit(st, st->held);
                st->held.clear();
                st->scanState = SCAN_IDLE;
            }
            return STEP_TAKEN;
        case SCAN_CLOSE: {
            if (st->held.size() == 1 && f == '!' &&
                vx_cfg.script_filtering_support_cdata_in_scripts != 0) {
                st->held += c;
                st->scanState = SCAN_CDATA_OPEN;
                return STEP_TAKEN;
            }
            const char* closer = kClosers[st->openScript];
            Step s = match_literal(st, c, closer);
            if (s == STEP_TAKEN && st->held.size() == strlen(closer)) {
                emit(st, st->held);
                st->held.clear();
                st->scanState = SCAN_IDLE;
                st->scanning = false;
                st->openScript = -1;
                return STEP_END_SCRIPT;
            }
            return s;
        }
        case SCAN_CDATA_OPEN: {
            Step s = match_literal(st, c, "<![cdata[");
            if (s == STEP_TAKEN && st->held.size() == 9) {
                st->inCdata = true;
                emit(st, st->held);
                st->held.clear();
                st->scanState = SCAN_IDLE;
            }
            return s;
        }
        case SCAN_CDATA_END: {
            Step s = match_literal(st, c, "]]>");
            if (s == STEP_TAKEN && st->held.size() == 3) {
                st->inCdata = false;
                emit(st, st->held);
                st->held.clear();
                st->scanState = SCAN_IDLE;
            }
            return s;
        }
        default:
            return STEP_TAKEN;
    }
}

// Runs the scanner over data[i..n); returns where it stopped (the end, or after a closing
// script tag).
bool starts_match(const html_filter_state* st, char c) {
    const char f = fold(c);
    return f == 'h' ||
           (f == '<' && st->mode != MODE_SCRIPT_ONLY && !st->inCdata && st->openScript >= 0) ||
           (f == ']' && st->inCdata);
}

size_t scan(html_filter_state* st, const char* data, size_t i, size_t n) {
    while (i < n) {
        if (st->scanState == SCAN_IDLE) {
            // Runs of bytes that start no match go out at once.
            size_t j = i;
            while (j < n && !starts_match(st, data[j])) {
                ++j;
            }
            if (j > i) {
                emit(st, data + i, j - i);
                i = j;
                continue;
            }
        }
        const char c = data[i++];
        Step s;
        while ((s = scan_byte(st, c)) == STEP_AGAIN) {
        }
        if (s == STEP_END_SCRIPT) {
            break;
        }
    }
    return i;
}

const char kCommentOpen[] = "<!--";

// The tags handle_tag reads by name. HEAD and its end tag change only headClosed (and the end
// tag may be where a cookie script is due); a BASE tag and a script or style opener need
// handle_tag.
enum NamedTag { NAMED_NONE, NAMED_HEAD, NAMED_HEAD_END, NAMED_HANDLED };

// The four bytes at p as one word with bit 0x20 set in each: for a word of lower-case letters
// that is equal only where each byte is its letter in either case. Little-endian, as the
// vector scan below already assumes the processor to be.
inline uint32_t letters4(const char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w | 0x20202020u;
}
constexpr uint32_t word4(const char (&w)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(w[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(w[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(w[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(w[3])) << 24;
}
constexpr uint32_t kWordHead = word4("head");
constexpr uint32_t kWordBase = word4("base");
constexpr uint32_t kWordMeta = word4("meta");
// A byte that ends a name as tag_named reads it ("<head" but not "<header").
inline bool ends_tag_name(char c) { return is_space(c) || c == '>' || c == '/'; }

// The kind of the complete tag at lt (length bytes through its '>'), told by its first letter
// before any comparison. Names that only begin like these ("<header", "<basefont") are
// ordinary tags, as handle_tag takes them.
__attribute__((always_inline)) inline NamedTag named_tag(const html_filter_state* st, const char* lt, size_t length) {
    const char first = fold(lt[1]);
    if (first == 'h') {
        return length > 5 && letters4(lt + 1) == kWordHead && ends_tag_name(lt[5]) ? NAMED_HEAD
                                                                                   : NAMED_NONE;
    }
    if (first == '/') {
        return length > 6 && letters4(lt + 2) == kWordHead && ends_tag_name(lt[6])
                   ? NAMED_HEAD_END
                   : NAMED_NONE;
    }
    if (first == 'b') {
        return length > 5 && letters4(lt + 1) == kWordBase && ends_tag_name(lt[5])
                   ? NAMED_HANDLED
                   : NAMED_NONE;
    }
    if (first == 's' && st->scriptFilter &&
        ((length >= 7 && same_nocase(lt, "<script", 7)) ||
         (length >= 6 && same_nocase(lt, "<style", 6)))) {
        return NAMED_HANDLED;
    }
    return NAMED_NONE;
}

// Whether a HEAD tag or its end tag (kind) passes here with the state handle_tag would leave:
// the end tag not when a cookie script goes before it.
inline bool head_passes(html_filter_state* st, NamedTag kind) {
    if (kind == NAMED_HEAD) {
        st->headClosed = false;
        return true;
    }
    if (st->cookiePending && st->cookieInHead) {
        return false;
    }
    st->headClosed = true;
    return true;
}

// Whether the tag beginning at lt (within data up to end) is complete and goes out exactly as
// it came with nothing else happening: no comment, no BASE tag, no script or style opener to
// scan after, no cookie script due before it, no URL value to rewrite (a HEAD tag or its end
// tag passes with headClosed set as handle_tag sets it). *tagEnd: the byte after its '>'.
// Anything else is left to handle_tag, which would do the same work on a copy. knownGt: the
// first '>' after lt when the caller has it, else null. nameFrom: where the walk for the
// name's end begins (lt + 1, or further when the caller knows no byte before it ends the name;
// not past knownGt or end). Inlined into the window scan, which knows where the '>' is.
__attribute__((always_inline)) inline bool tag_passes(html_filter_state* st,
                                                       const url_filter_table* table,
                                                       const char* lt, const char* end,
                                                       const char* knownGt, const char* nameFrom,
                                                       const char** tagEnd) {
    if (st->headClosed && st->cookiePending && st->cookieInHead) {
        return false;
    }
    const char* name = lt + 1;
    // With its '>' the tag fits in kMaxHeld bytes, or it is an oversized one.
    const char* limit = static_cast<size_t>(end - lt) > kMaxHeld ? lt + kMaxHeld : end;
    // A comment, or what may begin one.
    if (name == limit || (name[0] == '!' && (name + 1 == limit || (name[1] == '-' &&
                                                                    (name + 2 == limit || name[2] == '-'))))) {
        return false;
    }
    const char* q = nameFrom;
    const char* gt = knownGt;
    if (gt != nullptr) {
        // The '>' ends the name at the latest.
        while (!kNameEnd.sep[static_cast<unsigned char>(*q)]) {
            ++q;
        }
    } else {
        while (q < limit && !kNameEnd.sep[static_cast<unsigned char>(*q)]) {
            ++q;
        }
        if (q == limit) {
            return false;
        }
        gt = *q == '>' ? q
                       : static_cast<const char*>(memchr(q, '>', static_cast<size_t>(limit - q)));
        if (gt == nullptr) {
            return false;
        }
    }
    const size_t length = static_cast<size_t>(gt + 1 - lt);
    const NamedTag kind = named_tag(st, lt, length);
    if (kind == NAMED_HANDLED) {
        return false;
    }
    const size_t nameLength = static_cast<size_t>(q - name);
    // A name that ends at the '>' has no values; neither has a tag of an unlisted name, nor a
    // META tag (read by name, for its refresh URL alone) without the word "refresh".
    const bool meta = nameLength == 4 && letters4(name) == kWordMeta;
    if (table != nullptr && q != gt &&
        (meta ? url_filter_meta_may_refresh(lt, length, st->trace)
              : url_filter_may_list(table, name, nameLength))) {
        st->found.clear();
        url_filter_find_urls_in(table, lt, length, &st->found, false);
        if (!st->found.empty()) {
            st->foundFor = length;
            return false;
        }
    }
    if (kind != NAMED_NONE && !head_passes(st, kind)) {
        return false;
    }
    *tagEnd = gt + 1;
    return true;
}

// Bit masks of a 64-byte window of the page, bit k for byte k: '<', '>', '/', the bytes that
// are no ASCII letter or digit, and bytes that may begin a name named_tag reads (at least each
// "head", "base", and with script filtering each 's', in either case).
struct window_masks {
    uint64_t lt;
    uint64_t gt;
    uint64_t slash;
    uint64_t other;
    uint64_t named;
};

inline window_masks classify(const char* p, bool) {
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    // Each range test moves the range's first byte to -128 and compares signed.
    const __m128i digitFrom = _mm_set1_epi8(static_cast<char>(-128 - '0'));
    const __m128i digitCount = _mm_set1_epi8(static_cast<char>(-128 + 10));
    const __m128i letterFrom = _mm_set1_epi8(static_cast<char>(-128 - 'a'));
    const __m128i letterCount = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i h = _mm_set1_epi8('h');
    const __m128i b = _mm_set1_epi8('b');
    const __m128i s = _mm_set1_epi8('s');
    window_masks m{0, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i folded = _mm_or_si128(v, lower);
        const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, digitFrom), digitCount);
        const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, letterFrom), letterCount);
        const __m128i named =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, h), _mm_cmpeq_epi8(folded, b)),
                         _mm_cmpeq_epi8(folded, s));
        const auto bits = [](__m128i x) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x)));
        };
        m.lt |= bits(_mm_cmpeq_epi8(v, lt)) << (16 * k);
        m.gt |= bits(_mm_cmpeq_epi8(v, gt)) << (16 * k);
        m.slash |= bits(_mm_cmpeq_epi8(v, slash)) << (16 * k);
        m.other |= (bits(_mm_or_si128(digit, letter)) ^ 0xffffu) << (16 * k);
        m.named |= bits(named) << (16 * k);
    }
    return m;
}

// Whether the 64 bytes at p hold a '<'.
inline bool any_lt(const char* p) {
    const __m128i lt = _mm_set1_epi8('<');
    __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lt);
    for (int k = 1; k < 4; ++k) {
        x = _mm_or_si128(
            x, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), lt));
    }
    return _mm_movemask_epi8(x) != 0;
}

// The compare constants of the 32-byte scan as rows in memory. The pass's loop makes calls,
// which clobber the vector registers: a row is then read as a memory operand, where a constant
// would be made again (a move, a transfer and a broadcast each). The rows are filled at load,
// so that the compiler keeps them in memory instead of making them inline.
struct alignas(32) wide_rows {
    char lt[32];
    char gt[32];
    char slash[32];
    char lower[32];
    char digitFrom[32];
    char digitCount[32];
    char letterFrom[32];
    char letterCount[32];
    char h[32];
    char b[32];
    char s[32];
    char e[32];
    char a[32];
    char none[32];  // no folded byte (each has bit 0x20 set) equals 0
};

wide_rows make_wide_rows() {
    wide_rows r;
    memset(r.lt, '<', 32);
    memset(r.gt, '>', 32);
    memset(r.slash, '/', 32);
    memset(r.lower, 0x20, 32);
    // Each range test moves the range's first byte to -128 and compares signed.
    memset(r.digitFrom, static_cast<char>(-128 - '0'), 32);
    memset(r.digitCount, static_cast<char>(-128 + 10), 32);
    memset(r.letterFrom, static_cast<char>(-128 - 'a'), 32);
    memset(r.letterCount, static_cast<char>(-128 + 26), 32);
    memset(r.h, 'h', 32);
    memset(r.b, 'b', 32);
    memset(r.s, 's', 32);
    memset(r.e, 'e', 32);
    memset(r.a, 'a', 32);
    memset(r.none, 0, 32);
    return r;
}

const wide_rows kWideRows = make_wide_rows();

__attribute__((target("avx2"))) inline __m256i row(const char (&bytes)[32]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The bytes that begin "he" or "ba" (folded), given each byte and the one after it.
__attribute__((target("avx2"))) inline __m256i he_or_ba(__m256i first, __m256i second) {
    const wide_rows& r = kWideRows;
    return _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, row(r.h)), _mm256_cmpeq_epi8(second, row(r.e))),
        _mm256_and_si256(_mm256_cmpeq_epi8(first, row(r.b)), _mm256_cmpeq_epi8(second, row(r.a))));
}

// The same masks with 32-byte compares, where the processor has them (see kWideScan). The
// names named_tag reads are told more closely here: 'h' only before 'e' ("head"), 'b' only
// before 'a' ("base"), 's' only with script filtering; a name begun at byte 63 is never marked
// (its tag goes on past the window). The byte after each byte of the first half is read at
// p + 1, the byte before each of the second at p + 31: both inside the window.
__attribute__((target("avx2"))) inline window_masks classify_wide(const char* p,
                                                                  bool scriptFilter) {
    const wide_rows& c = kWideRows;
    const char(&sRow)[32] = scriptFilter ? c.s : c.none;
    window_masks m{0, 0, 0, 0, 0};
    for (int k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i folded = _mm256_or_si256(v, row(c.lower));
        // Signed compares, as in classify: a > b for b < a.
        const __m256i digit =
            _mm256_cmpgt_epi8(row(c.digitCount), _mm256_add_epi8(v, row(c.digitFrom)));
        const __m256i letter =
            _mm256_cmpgt_epi8(row(c.letterCount), _mm256_add_epi8(folded, row(c.letterFrom)));
        const auto bits = [](__m256i x) __attribute__((target("avx2"))) {
            return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x)));
        };
        m.lt |= bits(_mm256_cmpeq_epi8(v, row(c.lt))) << (32 * k);
        m.gt |= bits(_mm256_cmpeq_epi8(v, row(c.gt))) << (32 * k);
        m.slash |= bits(_mm256_cmpeq_epi8(v, row(c.slash))) << (32 * k);
        m.other |= (bits(_mm256_or_si256(digit, letter)) ^ 0xffffffffu) << (32 * k);
        const __m256i named = _mm256_cmpeq_epi8(folded, row(sRow));
        if (k == 0) {
            // Each byte with its next one.
            const __m256i nextByte = _mm256_or_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), row(c.lower));
            m.named |= bits(_mm256_or_si256(named, he_or_ba(folded, nextByte)));
        } else {
            // Each byte with the one before; the mark moves back onto that byte.
            const __m256i byteBefore = _mm256_or_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 31)), row(c.lower));
            m.named |= bits(named) << 32 | bits(he_or_ba(byteBefore, folded)) << 31;
        }
    }
    return m;
}

__attribute__((target("avx2"))) inline bool any_lt_wide(const char* p) {
    const __m256i lt = row(kWideRows.lt);
    const __m256i x = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), lt),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), lt));
    return _mm256_movemask_epi8(x) != 0;
}

// From data[i]: text and tags that nothing changes go out in place, up to the first tag that
// needs handle_tag (or what may begin a comment, or a tag not complete in data); returns
// where that begins, or n. The data is read in 64-byte windows classified at once (the last
// part window from a copy padded with NULs: no '<' or '>', no name byte); a window of plain
// tags passes whole, others tag by tag.
template <window_masks (*Classify)(const char*, bool), bool (*AnyLt)(const char*)>
__attribute__((always_inline)) inline size_t pass_windows(html_filter_state* st, const char* data,
                                                          size_t i, size_t n) {
    const url_filter_table* table = url_filter_tags();
    const char* const start = data + i;
    const char* const end = data + n;
    // With a cookie script due before the next tag, every tag goes to tag_passes (which
    // passes none).
    const bool cookieDue = st->headClosed && st->cookiePending && st->cookieInHead;
    alignas(16) char pad[64];
    const char* p = start;  // the first byte not yet passed
    while (p < end) {
        // The window begins at p; view: its bytes (the data, or the padded copy).
        const size_t left = static_cast<size_t>(end - p);
        const char* view = p;
        if (left >= 64 && !AnyLt(p)) {
            // A long text: memchr finds its end faster.
            const void* lt = memchr(p + 64, '<', left - 64);
            p = lt != nullptr ? static_cast<const char*>(lt) : end;
            continue;
        }
        if (left < 64) {
            // Zeroed whole (a few vector stores), then the data over its start.
            memset(pad, 0, sizeof pad);
            memcpy(pad, p, left);
            view = pad;
        }
        const window_masks m = Classify(view, st->scriptFilter);
        const char* const base = p;
        // A plain tag opens a name of letters and digits (after a '/' or not) closed at once,
        // not a name read by name: it passes as tag_passes would pass it. Where each tag's name
        // begins: after its '<', or after the '/' there. A name begun at a start carries the
        // sum across its bytes to the byte after them.
        const uint64_t after = m.lt << 1;
        const uint64_t starts = (after & ~m.slash) | ((after & m.slash) << 1);
        uint64_t sum = 0;
        const bool carry = __builtin_add_overflow(~m.other, starts, &sum);
        // A mark on each tag that is not a plain one: on its name's first byte, or on the byte
        // after its name. With a cookie script due, one after each '<': every tag is read.
        const uint64_t marks =
            cookieDue ? after : (starts & (m.other | m.named)) | (sum & m.other & ~m.gt);
        if (!carry && (marks | ((m.lt | (after & m.slash)) >> 63)) == 0) {
            // No tag, or only plain ones, none going on past the window: all of it passes.
            p = base + std::min(size_t{64}, left);
            continue;
        }
        size_t off = 0;  // in the window: the first byte not yet passed
        bool stop = false;
        while (off < 64) {
            const uint64_t lts = m.lt & (~uint64_t{0} << off);
            if (lts == 0) {
                off = 64;
                break;
            }
            // The tags from off before the first marked one, and before the last '<' (whose tag
            // may go on past the window), are plain ones closed in the window: they pass as
            // they came, and k is the next after them. A mark from off on is a tag's from off on
            // (the byte before off is a '>', which ends every name).
            const uint64_t marked = marks & (~uint64_t{0} << off);
            const uint64_t upTo = lts & ((marked & (0 - marked)) - 1);
            const size_t k = upTo != 0 ? 63 - static_cast<size_t>(__builtin_clzll(upTo))
                                       : static_cast<size_t>(__builtin_ctzll(lts));
            const char* lt = base + k;
            // The commonest tag, a short name of letters and digits (after a '/' or not)
            // closed at once ("<td>", "</tr>"), passes as tag_passes would pass it: no values
            // and no comment; of the names read by name only HEAD and its end tag pass.
            size_t q = k + 1;
            if (q < 64 && ((m.slash >> q) & 1) != 0) {
                ++q;
            }
            // Up to here no byte ends the name as tag_passes reads it (a '/' and letters or
            // digits).
            const char* nameFrom = lt + 1;
            if (!cookieDue && q < 64) {
                // The name ends at the first byte from q that is no letter or digit; the tag
                // is such a one when that byte is its '>'.
                const uint64_t others = m.other & (~uint64_t{0} << q);
                const size_t g = static_cast<size_t>(__builtin_ctzll(others | (uint64_t{1} << 63)));
                nameFrom = base + g;
                const size_t nameLength = g - q;
                if (((m.gt >> g) & 1) != 0 && nameLength >= 1 && nameLength <= 16) {
                    const size_t length = g + 1 - k;
                    NamedTag kind = NAMED_NONE;
                    if (((m.named >> q) & 1) == 0 ||
                        (kind = named_tag(st, lt, length)) == NAMED_NONE ||
                        (kind != NAMED_HANDLED && head_passes(st, kind))) {
                        off = g + 1;
                        continue;
                    }
                    off = k;
                    stop = true;
                    break;
                }
            }
            const uint64_t gts = q < 64 ? m.gt & (~uint64_t{0} << q) : 0;
            if (gts == 0 && k > 0) {
                // The tag may end past the window: a window from its '<' reads it.
                off = k;
                break;
            }
            // The window's first '>' after the '<' is the tag's, when there is one.
            const char* after = nullptr;
            const char* knownGt =
                gts != 0 ? base + __builtin_ctzll(gts) : nullptr;
            if (!tag_passes(st, table, lt, end, knownGt, nameFrom, &after)) {
                off = k;
                stop = true;
                break;
            }
            off = static_cast<size_t>(after - base);
        }
        p = base + std::min(off, left);
        if (stop) {
            break;
        }
    }
    emit_run(st, start, static_cast<size_t>(p - start));
    return static_cast<size_t>(p - data);
}

size_t pass_unchanged_narrow(html_filter_state* st, const char* data, size_t i, size_t n) {
    return pass_windows<classify, any_lt>(st, data, i, n);
}

__attribute__((target("avx2"))) size_t pass_unchanged_wide(html_filter_state* st, const char* data,
                                                           size_t i, size_t n) {
    return pass_windows<classify_wide, any_lt_wide>(st, data, i, n);
}

// Whether the processor has the 32-byte compares (read once, at load).
const bool kWideScan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

inline size_t pass_unchanged(html_filter_state* st, const char* data, size_t i, size_t n) {
    return kWideScan ? pass_unchanged_wide(st, data, i, n) : pass_unchanged_narrow(st, data, i, n);
}

void process(html_filter_state* st, const char* data, size_t n) {
    size_t i = 0;
    // pass_unchanged stopped at i: what is there is known to need the held copy.
    bool stopped = false;
    while (i < n && st->writeStatus == 0) {
        if (!st->advanced && st->mode == MODE_SCRIPT_ONLY && !st->scanning) {
            st->scanning = true;
            st->openScript = -1;
        }
        if (st->scanning) {
            i = scan(st, data, i, n);
            continue;
        }
        if (st->inComment) {
            size_t j = i;
            for (; j < n; ++j) {
                char c = data[j];
                if (c == '-') {
                    st->dashes = st->dashes < 2 ? st->dashes + 1 : 2;
                } else if (c == '>' && st->dashes == 2) {
                    st->inComment = false;
                    st->dashes = 0;
                    ++j;
                    break;
                } else {
                    st->dashes = 0;
                }
            }
            emit(st, data + i, j - i);
            i = j;
            continue;
        }
        if (st->skipOversized) {
            size_t j = i;
            while (j < n && data[j] != '<' && data[j] != '>') {
                ++j;
            }
            if (j < n) {
                st->skipOversized = false;
                if (data[j] == '>') {
                    ++j;
                }
            }
            emit(st, data + i, j - i);
            i = j;
            continue;
        }
        if (st->held.empty() && !stopped) {
            size_t j = pass_unchanged(st, data, i, n);
            if (j != i) {
                i = j;
                stopped = true;
                continue;
            }
        }
        stopped = false;
        // A tag: first tell a comment opener apart.
        while (st->held.size() < 4 && i < n &&
               st->held.compare(0, std::string::npos, kCommentOpen, st->held.size()) == 0 &&
               data[i] == kCommentOpen[st->held.size()]) {
            st->held += data[i++];
        }
        if (st->held == kCommentOpen) {
            emit(st, st->held);
            st->held.clear();
            st->inComment = true;
            st->dashes = 0;
            continue;
        }
        if (i == n && st->held.size() < 4 &&
            st->held.compare(0, std::string::npos, kCommentOpen, st->held.size()) == 0) {
            return;  // wait for the next bytes
        }
        const size_t room = kMaxHeld > st->held.size() ? kMaxHeld - st->held.size() : 0;
        const size_t window = std::min(room, n - i);
        const void* gt = memchr(data + i, '>', window);
        if (gt != nullptr) {
            size_t j = static_cast<size_t>(static_cast<const char*>(gt) - data) + 1;
            st->held.append(data + i, j - i);
            i = j;
            handle_tag(st);
            continue;
        }
        st->held.append(data + i, window);
        i += window;
        if (st->held.size() >= kMaxHeld) {
            emit(st, st->held);
            st->held.clear();
            st->skipOversized = true;
        }
    }
}

// Whether the n bytes at p begin with "text/html" in any case: its first eight bytes read as
// one word, the case bit set where the word has a letter.
inline bool begins_text_html(const char* p, size_t n) {
    constexpr uint64_t kWord = 0x6d74682f74786574ull;  // "text/htm"
    constexpr uint64_t kCase = 0x2020200020202020ull;  // all but the '/'
    if (n < 9) {
        return false;
    }
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return (w | kCase) == kWord && fold(p[8]) == 'l';
}

int html_header(void* ctx, HTTPMessage* message, uint32_t* status) {
    auto* st = static_cast<html_filter_state*>(ctx);
    auto* response = static_cast<HTTPResponse*>(message);
    *status = 0;
    st->statusCode = static_cast<int>(response->getStatusCode());
    HTTPHeaderSet& headers = response->getHeaders();
    const ZUTF8String* typeValue = headers.getZString(HTTP_HDR_CONTENT_TYPE);
    const char* type = typeValue != nullptr ? typeValue->c_str() : nullptr;
    if (type != nullptr) {
        if (!is_filter_content_type(type, typeValue->length())) {
            st->mode = MODE_PASS;
        } else if (begins_text_html(type, typeValue->length()) ||
                   same_nocase(type, "text/vnd.wap.wml", 16)) {
            st->mode = MODE_HTML;
        } else {
            st->cookiePending = false;
            if (vx_cfg.server_filter_nonhtml_as_xhtml != 0) {
                st->mode = MODE_HTML;
            } else {
                // Without script filtering nothing in such a body changes: it passes, keeping
                // its content-length.
                st->mode = st->scriptFilter ? MODE_SCRIPT_ONLY : MODE_PASS;
                st->scanning = st->advanced && st->scriptFilter;
                st->openScript = -1;
            }
        }
    }
    const ZUTF8String* length = headers.getZString(HTTP_HDR_CONTENT_LENGTH);
    if (length != nullptr &&
        !http_parse_content_length(length->c_str(), length->length(), &st->backendLength)) {
        *status = HTML_FILTER_S_BAD_LENGTH;
        return 1;
    }
    // A coded body (content coding, or a transfer coding the back end kept) is no text to
    // read: it passes as it came.
    if (headers.get(HTTP_HDR_CONTENT_ENCODING) != nullptr ||
        headers.get(HTTP_HDR_TRANSFER_ENCODING) != nullptr) {
        st->mode = MODE_PASS;
        return 1;
    }
    if (st->mode == MODE_UNDECIDED || st->mode == MODE_PASS) {
        return 1;
    }
    // The old value moves to its own slot, and the length's slot is emptied.
    headers.moveValue(HTTP_HDR_CONTENT_LENGTH, HTTP_HDR_X_OLD_CONTENT_LENGTH);
    return 0;
}

int html_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
              uint64_t* consumed, uint32_t* status) {
    auto* st = static_cast<html_filter_state*>(ctx);
    *consumed = length;
    *status = 0;
    st->next = next;
    st->bodySeen = true;
    st->foundFor = 0;
    if (st->cookiePending && st->mode != MODE_SCRIPT_ONLY && !st->cookieAtEnd &&
        !st->cookieInHead) {
        write_cookie_script(st);
    }
    if (length > 0) {
        process(st, data, static_cast<size_t>(length));
    }
    flush(st);
    if (st->writeStatus == 0 && length == 0) {
        filter_pipe_write(next, data, 0, &st->writeStatus);
    }
    if (st->writeStatus != 0) {
        *status = st->writeStatus;
        return 1;
    }
    return 0;
}

void html_close(common_filter* record, uint8_t abort, uint32_t*) {
    auto* st = static_cast<html_filter_state*>(record->filter_ctx);
    if (st == nullptr) {
        return;
    }
    if (abort == 0 && record->mode == FILTER_MODE_FILTER && st->writeStatus == 0) {
        st->next = record->next;
        // Whatever is still held (a tag cut off by the end, a URL in script text) goes out
        // as it came.
        if (!st->held.empty()) {
            emit(st, st->held);
            st->held.clear();
        }
        if (st->bodySeen && st->cookiePending && (st->cookieAtEnd || st->cookieInHead)) {
            write_cookie_script(st);
        }
        flush(st);
    }
    release_state(st);
    record->filter_ctx = nullptr;
}

// The host as it may stand in any attribute or script text: bytes that a host name, address or
// port never needs are percent-escaped.
std::string escape_host(const char* host) {
    std::string out;
    for (const char* p = host; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (is_url_byte(c) || c == '[' || c == ']' || c == '_') {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void filter_init(bool advanced, filter_pipe* element, filter_pipe* next, bool scriptFilter,
                 Junction* junction, const char* scheme, const char* host, uint32_t* status) {
    const char* function = advanced ? "html2_filter_init" : "html_filter_init";
    const bool trace = vxurl::url_trace_entries_on();
    if (trace) {
        vxurl::url_trace_api_entry(function);
    }
    html_filter_state* st = take_state();
    st->advanced = advanced;
    st->trace = trace;
    st->junction = junction;
    st->scriptFilter = scriptFilter;
    st->next = next;
    const uint32_t flags = junction != nullptr ? junction->getFlags() : 0;
    st->cookiePending = (flags & JCT_SCRIPTCOOKIE) != 0;
    st->cookieAtEnd = (flags & JCT_SCRIPTCOOKIETRAILER) != 0;
    st->cookieInHead = (flags & JCT_SCRIPTCOOKIEHEAD) != 0;
    // The scheme's letters compared in place ("http" or "https", nothing else).
    const bool http = scheme != nullptr && scheme[0] == 'h' && scheme[1] == 't' &&
                      scheme[2] == 't' && scheme[3] == 'p';
    st->clientScheme = !http                                   ? SCHEME_NONE
                       : scheme[4] == '\0'                     ? SCHEME_HTTP
                       : scheme[4] == 's' && scheme[5] == '\0' ? SCHEME_HTTPS
                                                               : SCHEME_NONE;
    if (vx_cfg.script_filtering_rewrite_absolute_with_absolute != 0 ||
        vx_cfg.server_preserve_base_href != 0) {
        // The client's Host only when it passes the Host check: a forged one never reaches
        // the page (nor a cached copy of it).
        if (host != nullptr && *host != '\0' && isValidHostHeader(host)) {
            st->clientHost = escape_host(host);
        } else {
            const char* name =
                vx_cfg.server_web_host_name != nullptr && *vx_cfg.server_web_host_name != '\0'
                    ? vx_cfg.server_web_host_name
                    : vx_derived.server_host_name;
            st->clientHost = name != nullptr ? name : "localhost";
        }
        st->clientBase = std::string(scheme != nullptr ? scheme : "http") + "://" + st->clientHost;
    }
    common_filter_add(element, next, html_header, html_data, html_close, st);
    *status = 0;
    if (trace) {
        vxurl::url_trace_api_exit(function, 0);
    }
}

}  // namespace

void html_filter_init(filter_pipe* element, filter_pipe* next, bool scriptFilter,
                      Junction* junction, const char* scheme, const char* host, uint32_t* status) {
    filter_init(false, element, next, scriptFilter, junction, scheme, host, status);
}

void html2_filter_init(filter_pipe* element, filter_pipe* next, bool scriptFilter,
                       Junction* junction, const char* scheme, const char* host,
                       uint32_t* status) {
    filter_init(true, element, next, scriptFilter, junction, scheme, host, status);
}
