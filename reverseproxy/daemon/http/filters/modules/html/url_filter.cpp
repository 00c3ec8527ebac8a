/*
 * Keeps the tags and attributes whose values the HTML filter has to find, and scans markup for
 * those values, reporting offset, length and quoting without changing the text. url_filter_init
 * fills a global table from the configuration stanzas, along with lists of schemes and content
 * types that the getters and is_filter_content_type read, so it has to run before them. A scan
 * goes tag by tag: META tags take a separate path that looks for a refresh URL, while other tags
 * are looked up in the caller's table and walked attribute by attribute. Results from that walk
 * borrow their attribute name and record from the table, so they must not outlive it.
 */
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"

#include <emmintrin.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "reverseproxy/daemon/http/filters/modules/html/html_encodings.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/datastructures/token_table.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/xmalloc.h"

// One listed attribute. Scan results point at both the name and the record, so an entry has to
// stay at one address for as long as the table lives.
struct url_filter_attr_entry {
    std::string name;
    url_filter_attr_record record;
};

// One listed tag with its attributes held twice: list owns the entries, attrs finds them by name.
struct url_filter_tag_entry {
    url_filter_tag_entry() : attrs(token_table_create()) {}
    ~url_filter_tag_entry() { token_table_free(attrs); }
    // Copying is off because the destructor frees attrs, and two copies would free the same token
    // table.
    url_filter_tag_entry(const url_filter_tag_entry&) = delete;
    url_filter_tag_entry& operator=(const url_filter_tag_entry&) = delete;

    std::string name;
    token_table* attrs;  // attribute name -> url_filter_attr_entry*
    std::vector<std::unique_ptr<url_filter_attr_entry>> list;
};

url_filter_table::url_filter_table() : tags(token_table_create()) {}
// Defined here, where url_filter_tag_entry is a complete type, because destroying the owned
// entries needs that.
url_filter_table::~url_filter_table() { token_table_free(tags); }

namespace {

// Null until url_filter_init has run; url_filter_tags hands out this pointer as it is.
std::unique_ptr<url_filter_table> g_tags;
std::vector<std::string> g_schemes;
std::vector<std::string> g_contentTypes;

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
// Ends a tag name or an attribute name. Since '>' counts, a name scan stops inside the tag even
// when nothing follows the name, as in "<br>".
inline bool is_sep(char c) { return is_space(c) || c == '=' || c == '>'; }
// Whether the n bytes at p are word (lower case), ASCII case ignored; a NUL in p ends the
// comparison at a mismatch.
inline bool same_nocase(const char* p, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] + 32) : p[i];
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// The token table stores entry addresses as integers, and the cast turns them back. Callers read
// null as "not listed".
url_filter_tag_entry* find_tag(const url_filter_table* table, const char* tag, size_t length) {
    return reinterpret_cast<url_filter_tag_entry*>(
        token_table_locate2(table->tags, tag, length));
}

url_filter_attr_entry* find_attr(const url_filter_tag_entry* tag, const char* attr,
                                 size_t length) {
    return reinterpret_cast<url_filter_attr_entry*>(
        token_table_locate2(tag->attrs, attr, length));
}

// Finds or creates the tag's entry, so several configuration lines for one tag gather their
// attributes in a single entry.
url_filter_tag_entry* add_tag(url_filter_table* table, const char* tag) {
    url_filter_tag_entry* entry = find_tag(table, tag, strlen(tag));
    if (entry == nullptr) {
        // The entry is allocated on its own, so the address stored in the token table stays good
        // when the vector grows.
        table->entries.push_back(std::make_unique<url_filter_tag_entry>());
        entry = table->entries.back().get();
        entry->name = tag;
        token_table_add_entry(table->tags, tag, reinterpret_cast<uint64_t>(entry));
        if (size_t n = entry->name.size(); n > 0) {
            unsigned char first = table->tags->fold[static_cast<unsigned char>(tag[0])];
            // Notes that a tag with this folded first byte and this length exists: "form" sets bit
            // 4 in the slot for 'f'. Lengths of 31 and more share bit 31, so that bit does not
            // give an exact length.
            table->name_lengths[first] |= 1u << (n < 31 ? n : 31);
        }
    }
    return entry;
}

// An attribute that is already listed keeps its record, and kind is then ignored; *added tells the
// caller which case it was, so that it can decide on a change itself.
url_filter_attr_record* add_attr(url_filter_tag_entry* tag, const char* attr, int kind,
                                 bool* added) {
    url_filter_attr_entry* entry = find_attr(tag, attr, strlen(attr));
    *added = entry == nullptr;
    if (entry == nullptr) {
        tag->list.push_back(std::make_unique<url_filter_attr_entry>());
        entry = tag->list.back().get();
        entry->name = attr;
        // This name is what scan results report, so they show lower case however the configuration
        // spelled the attribute.
        for (char& c : entry->name) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        entry->record.kind = kind;
        token_table_add_entry(tag->attrs, attr, reinterpret_cast<uint64_t>(entry));
    }
    return &entry->record;
}

// "<ATTR=VALUE>TARGET": split when well formed.
bool split_conditional(const std::string& v, std::string* attr, std::string* value,
                       std::string* target) {
    // For "<rel=stylesheet>href", eq is 4 and close is 15, which gives attr "rel", value
    // "stylesheet" and target "href". An empty attribute, value or target makes the whole string
    // count as not conditional, and the outputs are then left untouched.
    if (v.size() < 2 || v[0] != '<') {
        return false;
    }
    size_t close = v.find('>');
    if (close == std::string::npos || close + 1 >= v.size()) {
        return false;
    }
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq > close || eq == 1 || eq + 1 == close) {
        return false;
    }
    *attr = v.substr(1, eq - 1);
    *value = v.substr(eq + 1, close - eq - 1);
    *target = v.substr(close + 1);
    return true;
}

// Within [p, end): the next listed attribute's value of the tag. Returns the value's first
// byte, or null when none is left.
const char* find_attr_value(const url_filter_tag_entry* tag, const char* p, const char* end,
                            const url_filter_attr_entry** entry, int* quote) {
    while (p < end) {
        while (p < end && is_sep(*p)) {
            ++p;
        }
        if (p >= end) {
            return nullptr;
        }
        const char* name = p;
        while (p < end && !is_sep(*p)) {
            ++p;
        }
        // The lookup is done before the '=' is seen, but its result counts only if a value
        // follows.
        const url_filter_attr_entry* found = find_attr(tag, name, static_cast<size_t>(p - name));
        while (p < end && is_space(*p)) {
            ++p;
        }
        // In "<option selected value=x>" p now stands on the 'v' of "value", so the next round
        // reads that as a name.
        if (p >= end || *p != '=') {
            continue;  // an attribute without a value
        }
        ++p;
        while (p < end && is_space(*p)) {
            ++p;
        }
        if (p >= end) {
            return nullptr;
        }
        int q = *p == '"' ? 2 : *p == '\'' ? 1 : 0;
        if (found != nullptr) {
            *entry = found;
            *quote = q;
            // May point at an empty value: for "href=>" it is the '>' itself, and value_length
            // then gives 0.
            return q != 0 ? p + 1 : p;
        }
        // The value of an unlisted attribute is skipped as a unit. Otherwise the text in
        // title="see href=/x" would be read as an href attribute.
        if (q != 0) {
            char qc = *p++;
            while (p < end && !(*p == qc && p[-1] != '\\')) {
                ++p;
            }
            if (p < end) {
                ++p;
            }
        } else {
            while (p < end && !is_sep(*p)) {
                ++p;
            }
        }
    }
    return nullptr;
}

// Length of the value at v without its closing quote. A '>' ends a quoted value too, so a missing
// closing quote cannot carry it beyond the tag. In an unquoted value '=' is an ordinary character:
// "/a?x=1 id=b" gives 6.
size_t value_length(const char* v, const char* end, int quote) {
    const char* p = v;
    if (quote != 0) {
        char qc = quote == 2 ? '"' : '\'';
        while (p < end && *p != qc && *p != '>') {
            ++p;
        }
    } else {
        while (p < end && !is_space(*p) && *p != '>') {
            ++p;
        }
    }
    return static_cast<size_t>(p - v);
}

bool begins_nocase(const char* p, const char* end, const char* word) {
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && strncasecmp(p, word, n) == 0;
}

// The value of a META attribute (http-equiv or content): pointer, length and quote.
const char* meta_value(const url_filter_tag_entry* tag, const char* p, const char* end,
                       size_t* length, int* quote) {
    const url_filter_attr_entry* entry = nullptr;
    const char* v = find_attr_value(tag, p, end, &entry, quote);
    if (v != nullptr) {
        *length = value_length(v, end, *quote);
    }
    return v;
}

// Two private one-attribute tags let find_attr_value serve as a search for a single named
// attribute, so http-equiv and content are found in whichever order they stand. The table is built
// on the first call and kept until the process ends.
url_filter_tag_entry* meta_table(const char* attr) {
    static url_filter_table* table = [] {
        auto* t = new url_filter_table;
        url_filter_attr_record r{URL_ATTR_URL, {}};
        url_filter_add_tag_attr(t, "meta-equiv", "http-equiv", &r);
        url_filter_add_tag_attr(t, "meta-content", "content", &r);
        return t;
    }();
    return find_tag(table, attr, strlen(attr));
}

// Needs seven readable bytes at p; contains_refresh ensures that with its lastStart test.
inline bool refresh_at(const char* p) {
    return (*p == 'r' || *p == 'R') && same_nocase(p + 1, "efresh", 6);
}

// Whether the word "refresh" in any case begins in [p, end - 7]. The bytes are read sixteen,
// then eight at a time for an 'r' or 'R' (the bytes that are 'r' with their case bit set);
// only those are compared with the word.
bool contains_refresh(const char* p, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    if (end - p < 7) {
        return false;
    }
    const char* const lastStart = end - 7;
    const __m128i r = _mm_set1_epi8('r');
    const __m128i caseBit = _mm_set1_epi8(0x20);
    // The comparison may read past the current block, so a word that straddles two blocks is still
    // found from its first letter. Clearing the lowest set bit moves on to the next candidate.
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        for (auto hits = static_cast<uint32_t>(
                 _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, caseBit), r)));
             hits != 0; hits &= hits - 1) {
            const char* at = p + __builtin_ctz(hits);
            if (at <= lastStart && refresh_at(at)) {
                return true;
            }
        }
    }
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        const uint64_t x = (word | kOnes * 0x20) ^ (kOnes * 'r');
        // A high bit for each zero byte of x (and maybe for a byte above one): candidates only.
        for (uint64_t hits = (x - kOnes) & ~x & kHigh; hits != 0; hits &= hits - 1) {
            // The mark of byte k is bit 8k+7, so dividing by 8 gives k. The lowest byte of the
            // word is the first in memory on the little-endian x86 that the SSE2 code requires.
            const char* at = p + __builtin_ctzll(hits) / 8;
            if (at <= lastStart && refresh_at(at)) {
                return true;
            }
        }
    }
    // Fewer than eight bytes are left, so at most one start position remains to be tried.
    for (; p <= lastStart; ++p) {
        if (refresh_at(p)) {
            return true;
        }
    }
    return false;
}

// A META REFRESH tag's URL (step by step as browsers read "delay; url=...").
void meta_refresh(const char* tagStart, const char* end, uint64_t base,
                  std::vector<url_find_result>* results) {
    vxurl::url_trace_scope trace("url_filter_meta_refresh");
    // Guards the step over "<meta" below; tagStart must point at the '<'.
    if (end - tagStart < 5) {
        return;
    }
    const char* body = tagStart + 5;  // after "<meta"
    // The http-equiv value must begin with "refresh": a tag without the word anywhere has no
    // refresh URL (most META tags), and needs no walk of its attributes.
    if (!contains_refresh(body, end)) {
        return;
    }
    size_t equivLength = 0;
    int equivQuote = 0;
    // Only the start of the value is compared, and it must be the very first byte: a leading blank
    // in the quotes means no refresh URL.
    const char* equiv = meta_value(meta_table("meta-equiv"), body, end, &equivLength, &equivQuote);
    if (equiv == nullptr || !begins_nocase(equiv, equiv + equivLength, "refresh")) {
        return;
    }
    size_t contentLength = 0;
    int quote = 0;
    const char* content = meta_value(meta_table("meta-content"), body, end, &contentLength, &quote);
    if (content == nullptr) {
        return;
    }
    const char* ve = content + contentLength;
    const char* p = content;
    // The delay is passed over without being checked as a number. With content="5; url=/home" p
    // stops at the ';', and the steps below end with "/home" as the URL.
    while (p < ve && *p != ';' && *p != ',') {
        ++p;
    }
    // A delay alone, as in content="30", reloads the same page and has no URL to report.
    if (p >= ve) {
        return;
    }
    ++p;
    while (p < ve && (is_space(*p) || *p == '=' || *p == '>')) {
        ++p;
    }
    // The "url=" part is optional, so "0; /next" yields "/next". Once the letters "url" are there,
    // though, an '=' must follow, or the tag yields nothing.
    if (begins_nocase(p, ve, "url")) {
        p += 3;
        while (p < ve && is_space(*p)) {
            ++p;
        }
        if (p >= ve || *p != '=') {
            return;
        }
    }
    while (p < ve && is_sep(*p)) {
        ++p;
    }
    const char own = quote == 2 ? '"' : quote == 1 ? '\'' : 0;
    // The URL may have quotes of its own inside the value, as in content="0;url='/x'"; the opening
    // one is skipped here and the closing one ends the URL below.
    if (p < ve && (*p == '"' || *p == '\'')) {
        if (*p == own) {
            return;
        }
        ++p;
    }
    while (p < ve && is_sep(*p)) {
        ++p;
    }
    if (p < ve && (*p == '"' || *p == '\'')) {
        return;
    }
    const char* url = p;
    while (p < ve && !is_sep(*p) && *p != '"' && *p != '\'') {
        ++p;
    }
    if (p == url) {
        return;
    }
    // The null record sets this result apart from those of the table walk. The offset is counted
    // from the start of the scanned data, and quote is that of the content attribute, not of
    // quotes around the URL inside it.
    results->push_back(url_find_result{"content", base + static_cast<uint64_t>(url - tagStart),
                                       static_cast<uint64_t>(p - url), quote, nullptr});
}

}  // namespace

void url_filter_create_table(url_filter_table** table) {
    vxurl::url_trace_api_scope trace("url_filter_create_table");
    *table = new url_filter_table;
}

void url_filter_free_table(url_filter_table* table) { delete table; }

// With a null attr only the tag is entered and null is returned. A new attribute takes over the
// whole given record, or kind 1 when there is none; one already listed stays as it was, and its
// existing record is returned. The pointer leads into the table, so changes through it take effect
// there.
url_filter_attr_record* url_filter_add_tag_attr(url_filter_table* table, const char* tag,
                                                const char* attr,
                                                const url_filter_attr_record* record) {
    vxurl::url_trace_api_scope trace("url_filter_add_tag_attr");
    url_filter_tag_entry* entry = add_tag(table, tag);
    if (attr == nullptr) {
        return nullptr;
    }
    bool added = false;
    url_filter_attr_record* r = add_attr(entry, attr, record != nullptr ? record->kind : 1, &added);
    if (added && record != nullptr) {
        *r = *record;
    }
    return r;
}

// Null means that either the tag or the attribute is not listed; url_filter_has_tag tells the two
// apart.
const url_filter_attr_record* url_filter_lookup(const url_filter_table* table, const char* tag,
                                                size_t tagLength, const char* attr,
                                                size_t attrLength) {
    const url_filter_tag_entry* t = find_tag(table, tag, tagLength);
    if (t == nullptr) {
        return nullptr;
    }
    const url_filter_attr_entry* a = find_attr(t, attr, attrLength);
    return a != nullptr ? &a->record : nullptr;
}

bool url_filter_has_tag(const url_filter_table* table, const char* tag, size_t length) {
    return find_tag(table, tag, length) != nullptr;
}

// Adds to what the table already holds, so the order of calls matters: an attribute keeps the kind
// it was given first, except where a plain entry replaces a conditional one.
void url_filter_load_stanza(url_filter_table* table, const config_stanza_entries* stanza,
                            int kind) {
    if (stanza == nullptr || stanza->entries == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < stanza->count; ++i) {
        const config_stanza_entry& e = stanza->entries[i];
        if (e.name == nullptr || e.name[0] == '\0') {
            continue;
        }
        std::string value(e.value != nullptr ? e.value : "", e.value_length);
        std::string attr, cond, target;
        if (split_conditional(value, &attr, &cond, &target)) {
            url_filter_tag_entry* tag = add_tag(table, e.name);
            bool added = false;
            url_filter_attr_record* t = add_attr(tag, target.c_str(), URL_ATTR_CONDITIONAL, &added);
            // The stanza's kind is kept in the condition, because the record's own kind says just
            // that the attribute is conditional. Several lines with the same target collect their
            // conditions here.
            t->conditions.push_back(url_filter_condition{attr, cond, kind});
            // The attribute tested by the condition is listed too, so a scan also reports its
            // value. For "<rel=stylesheet>href" both rel and href appear in the results.
            add_attr(tag, attr.c_str(), URL_ATTR_CONDITION, &added);
            continue;
        }
        // An entry without a value lists the tag alone, which is enough for url_filter_has_tag and
        // for recognising its closing tag.
        if (value.empty()) {
            url_filter_add_tag_attr(table, e.name, nullptr, nullptr);
            continue;
        }
        url_filter_tag_entry* tag = add_tag(table, e.name);
        bool added = false;
        url_filter_attr_record* r = add_attr(tag, value.c_str(), kind, &added);
        // A plain entry wins over a conditional one in either order: if it comes second, the kind
        // is changed here; if it comes first, add_attr leaves its kind alone when the conditional
        // entry arrives.
        if (!added && r->kind == URL_ATTR_CONDITIONAL) {
            r->kind = kind;
        }
    }
}

void url_filter_init() {
    vxurl::url_trace_api_scope trace("url_filter_init");
    auto table = std::make_unique<url_filter_table>();
    // URLs are loaded before events, so an attribute listed plainly for the same tag in both
    // stanzas stays a URL attribute.
    url_filter_load_stanza(table.get(), &vx_cfg.filter_url, URL_ATTR_URL);
    url_filter_load_stanza(table.get(), &vx_cfg.filter_events, URL_ATTR_EVENT);
    // The new table is complete before it takes over. The previous one is destroyed here, and with
    // it what earlier url_filter_tags calls returned.
    g_tags = std::move(table);
    g_schemes.clear();
    const config_stanza_entries& schemes = vx_cfg.filter_schemes;
    for (uint32_t i = 0; schemes.entries != nullptr && i < schemes.count; ++i) {
        const config_stanza_entry& e = schemes.entries[i];
        if (e.name == nullptr || strcasecmp(e.name, "scheme") != 0) {
            JCT_LOG(VRW_SVC_ERROR, URL_FILTER_S_CONFIG_ERROR, "%s",
                    "Invalid supported-schemes entry");
            vx_config_log_place("filter-schemes", e.name, e.value, VRW_SVC_ERROR);
        }
        std::string v(e.value != nullptr ? e.value : "", e.value_length);
        if (v.empty()) {
            continue;
        }
        // Schemes are stored with their colon, so "https" and "https:" both end up as "https:".
        if (v.back() != ':') {
            v += ':';
        }
        g_schemes.push_back(std::move(v));
    }
    g_contentTypes.clear();
    const config_stanza_entries& types = vx_cfg.filter_content_types;
    for (uint32_t i = 0; types.entries != nullptr && i < types.count; ++i) {
        const config_stanza_entry& e = types.entries[i];
        if (e.name == nullptr || strcasecmp(e.name, "type") != 0) {
            JCT_LOG(VRW_SVC_ERROR, URL_FILTER_S_CONFIG_ERROR, "%s",
                    "Invalid filter-content-types entry");
            vx_config_log_place("filter-content-types", e.name, e.value, VRW_SVC_ERROR);
        }
        std::string v(e.value != nullptr ? e.value : "", e.value_length);
        if (!v.empty()) {
            g_contentTypes.push_back(std::move(v));
        }
    }
    html_encodings_init();
}

const url_filter_table* url_filter_tags() { return g_tags.get(); }

const std::vector<std::string>& url_filter_schemes() { return g_schemes; }

// Matches by prefix, so a configured "text/html" also accepts "text/html; charset=utf-8". With no
// types configured the answer is false.
bool is_filter_content_type(const char* contentType) {
    if (contentType == nullptr) {
        return false;
    }
    for (const std::string& t : g_contentTypes) {
        if (strncasecmp(contentType, t.c_str(), t.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The length bounds only the exact comparison. strncasecmp relies on the value's terminating NUL,
// so the value needs one here as well.
bool is_filter_content_type(const char* contentType, size_t length) {
    if (contentType == nullptr) {
        return false;
    }
    for (const std::string& t : g_contentTypes) {
        // A type that begins with the value's own bytes is one in any locale, without the
        // case-folding compare.
        if ((t.size() <= length && memcmp(contentType, t.data(), t.size()) == 0) ||
            strncasecmp(contentType, t.c_str(), t.size()) == 0) {
            return true;
        }
    }
    return false;
}

// A cheap test for whether a META tag is worth a full scan; tag points at the '<', as in
// meta_refresh. True is no promise of a URL, since the word may stand in any attribute. With
// traceOn the answer is true whatever the tag holds.
bool url_filter_meta_may_refresh(const char* tag, size_t length, bool traceOn) {
    return (length >= 5 && contains_refresh(tag + 5, tag + length)) || traceOn;
}

// Appends to results without clearing them, and returns true only when it stopped at a closing
// tag; what was found before that tag stays in results. For <a href="/x"> with a/href listed, it
// adds offset 9, length 2 and quote 2.
bool url_filter_find_urls_in(const url_filter_table* table, const char* data, size_t length,
                             std::vector<url_find_result>* results, bool stopAtClosingTag) {
    const char* end = data + length;
    const char* p = data;
    while (p < end) {
        const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr) {
            break;
        }
        const char* gt =
            static_cast<const char*>(memchr(lt, '>', static_cast<size_t>(end - lt)));
        // A tag cut off by the end of the data yields nothing, not even values that are already
        // complete in it.
        if (gt == nullptr) {
            break;
        }
        const char* tagEnd = gt + 1;
        const char* name = lt + 1;
        const char* q = name;
        while (q < tagEnd && !is_sep(*q)) {
            ++q;
        }
        size_t nameLength = static_cast<size_t>(q - name);
        const uint64_t base = static_cast<uint64_t>(lt - data);
        // META is tested before the table, so attributes listed for "meta" in the table have no
        // effect on this scan.
        if (nameLength == 4 && same_nocase(name, "meta", 4)) {
            meta_refresh(lt, tagEnd, base, results);
        } else if (const url_filter_tag_entry* tag =
                       url_filter_may_list(table, name, nameLength)
                           ? find_tag(table, name, nameLength)
                           : nullptr) {
            // The name keeps its slash, so this applies when the table lists a closing tag as
            // such, for example "/form".
            if (stopAtClosingTag && nameLength > 0 && name[0] == '/') {
                return true;
            }
            const char* a = q;
            for (;;) {
                const url_filter_attr_entry* entry = nullptr;
                int quote = 0;
                const char* v = find_attr_value(tag, a, tagEnd, &entry, &quote);
                if (v == nullptr) {
                    break;
                }
                size_t n = value_length(v, tagEnd, quote);
                results->push_back(url_find_result{entry->name.c_str(),
                                                   static_cast<uint64_t>(v - data), n, quote,
                                                   &entry->record});
                a = v + n;
                // Without this step the closing quote would join the next name: in
                // href="/a"src="/b" the second attribute would be read as "src with the quote in
                // front, and missed. A '>' here means the value had no closing quote, so there is
                // nothing to skip.
                if (quote != 0 && a < tagEnd && *a != '>') {
                    ++a;  // the closing quote
                }
            }
        } else if (stopAtClosingTag && nameLength > 1 && name[0] == '/' &&
                   find_tag(table, name + 1, nameLength - 1) != nullptr) {
            return true;
        }
        p = tagEnd;
    }
    return false;
}

// Scans the unread part of the buffer and passes the results on as one xmalloc'ed array, which
// belongs to the caller. With no results *results is null and *count is 0. closingTagSeen may be
// null.
void url_filter_find_urls(const url_filter_table* table, expbuf* buffer,
                          url_find_result** results, uint32_t* count, int stopAtClosingTag,
                          int* closingTagSeen) {
    vxurl::url_trace_api_scope trace("url_filter_find_urls");
    std::vector<url_find_result> found;
    const char* data = buffer->data + buffer->read_offset;
    size_t length = static_cast<size_t>(buffer->write_offset - buffer->read_offset);
    bool closing = url_filter_find_urls_in(table, data, length, &found, stopAtClosingTag != 0);
    if (closingTagSeen != nullptr) {
        *closingTagSeen = closing ? 1 : 0;
    }
    *count = static_cast<uint32_t>(found.size());
    *results = nullptr;
    if (!found.empty()) {
        *results = static_cast<url_find_result*>(xmalloc(found.size() * sizeof(url_find_result)));
        for (size_t i = 0; i < found.size(); ++i) {
            // The scan counted from the read position, while callers get offsets from
            // buffer->data: with read_offset 100, a value found at 9 is reported at 109.
            found[i].offset += buffer->read_offset;
            (*results)[i] = found[i];
        }
    }
}
