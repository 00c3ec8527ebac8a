// The header set, its iterator and the process-wide name tables.
#include "reverseproxy/daemon/http/protocol/http_header_set.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "reverseproxy/daemon/http/protocol/http_header_names.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/threads/thread_object.h"

// Keeps the headers of a message in two stores, chosen per name: the name look-up gives an index
// that selects a slot, or 0, which sends the header to the hash table under its folded name. The
// rows below feed three derived tables: line starts and the name index at compile time, lower-case
// name strings at run time on first use. A slot's presence is a bit in a mask, separate from its
// string, so removing clears bits and later fills overwrite old text. Setters drop the repeated
// mark and appenders set it. The iterator walks slots by bit, then the buckets.
constexpr http_header_name_entry http_header_name_table[] = {
    {"accept", 1, 0},
    {"accept-encoding", 2, 0},
    {"accept-language", 3, 0},
    {"accept-ranges", 4, 0},
    {"authorization", 5, 0},
    {"connection", 6, 0},
    {"content-encoding", 7, 0},
    {"content-language", 8, 0},
    {"content-length", 9, 0},
    {"content-location", 10, 0},
    {"content-type", 11, 0},
    {"date", 12, 0},
    {"etag", 13, 0},
    {"expect", 14, 0},
    {"host", 15, 0},
    {"if-modified-since", 16, 0},
    {"if-none-match", 17, 0},
    {"kq-creds", 18, 1},
    {"kq-groups", 19, 1},
    {"kq-remote-address", 20, 1},
    {"kq-ssl-jct", 21, 1},
    {"kq-user", 22, 1},
    {"keep-alive", 23, 0},
    {"last-modified", 24, 0},
    {"location", 25, 0},
    {"p3p", 26, 0},
    {"proxy-connection", 27, 0},
    {"referer", 28, 0},
    {"refresh", 29, 0},
    {"server", 30, 0},
    {"tcn", 31, 0},
    {"te", 32, 0},
    {"user-agent", 33, 0},
    {"vary", 34, 0},
    {"via", 35, 0},
    {"www-authenticate", 36, 0},
    {"x-old-content-length", 37, 0},
    {"transfer-encoding", 38, 0},
    {"cookie", 39, 0},
    {"set-cookie", 40, 0},
    {"kq-remote-address-ipv6", 41, 1},
    {"kq-user-l", 42, 1},
    {"content-md5", 43, 0},
    {"allow", 44, 0},
    {"content-range", 45, 0},
    {"public", 46, 0},
    {"proxy-authenticate", 47, 0},
    {"upgrade", 48, 0},
    {nullptr, 0, 0},
};

ZUTF8String* http_header_lc_names[HTTP_HDR_COUNT];

namespace {

// Runs over the rows at compile time, so "host" at index 15 yields the text "host: " with length
// 6. The longest name, kq-remote-address-ipv6, has 22 bytes and needs 24 of the 32 here; a name
// too long for the array would stop the build, because constant evaluation rejects a write past
// its end.
constexpr http_header_line_start_table makeLineStarts() {
    http_header_line_start_table t{};
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        http_header_line_start& s = t.start[e->index];
        uint8_t n = 0;
        while (e->name[n] != '\0') {
            s.text[n] = e->name[n];
            ++n;
        }
        s.text[n++] = ':';
        s.text[n++] = ' ';
        s.length = n;
    }
    return t;
}

}  // namespace

// A constexpr variable at namespace scope has internal linkage by default; the extern declaration
// in the header is what lets other sources link to this one.
constexpr http_header_line_start_table http_header_line_starts = makeLineStarts();

namespace {

constexpr uint32_t kNoMemory = 0x38cf0096;
constexpr uint32_t kBadHeaderKey = 0x38b9a2ee;

constexpr auto makeLower() {
    struct Map {
        unsigned char m[256];
    } map{};
    for (int c = 0; c < 256; ++c) {
        // 0xD7 lies between the two Latin-1 ranges and is a sign, not a letter, so it maps to
        // itself, as does 0xDF. The map works on single bytes: 0xC4 becomes 0xE4 whatever stands
        // next to it, and a text keeps its length.
        bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE);
        map.m[c] = static_cast<unsigned char>(upper ? c + 0x20 : c);
    }
    return map;
}
constexpr auto kLower = makeLower();

void noMemory() {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kNoMemory, "");
}

}  // namespace

// ---- well-known names (the look-up itself is in http_header_names.h) ----

namespace http_header_names {

// Gives each name one slot, computed from its length, first byte and last byte, and stores the
// name there packed into words. No probing for a second slot takes place, so the scheme works only
// while the slots of all rows differ.
constexpr NameIndex makeNameIndex() {
    NameIndex t{};
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        size_t n = 0;
        while (e->name[n] != '\0') {
            ++n;
        }
        uint32_t slot = nameSlot(n, static_cast<unsigned char>(e->name[0]),
                                 static_cast<unsigned char>(e->name[n - 1]));
        NameKey& k = t.slots[slot];
        // Length 0 marks a free slot, which works because no row has an empty name. A second name
        // landing here clears homed, and the static_assert after the table then stops the build.
        if (k.length != 0) {
            t.homed = false;
        }
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(e->name[i]);
            k.word[i / 8] |= atByte(c, i);
            // 0x20 is the bit in which the two cases of an ASCII letter differ. It is recorded for
            // letter bytes only: "p3p" gets it at bytes 0 and 2, while the digit at byte 1 must
            // match exactly.
            if (c >= 'a' && c <= 'z') {
                k.letters[i / 8] |= atByte(0x20, i);
            }
        }
        // The end word: the last eight bytes, else the first four and the last four, else
        // (under four bytes) the name's word itself.
        auto atEnd = [&](size_t from, size_t at) {
            const unsigned char c = static_cast<unsigned char>(e->name[from]);
            k.end |= atByte(c, at);
            if (c >= 'a' && c <= 'z') {
                k.endLetters |= atByte(0x20, at);
            }
        };
        // For four to seven bytes the two halves may overlap: "server" gives "serv" and "rver",
        // "etag" gives "etag" twice. From eight bytes on only the tail is taken, so
        // "if-none-match" gives "ne-match". The fields are built with OR and therefore rely on
        // starting at zero.
        if (n >= 8) {
            for (size_t j = 0; j < 8; ++j) {
                atEnd(n - 8 + j, j);
            }
        } else if (n >= 4) {
            for (size_t j = 0; j < 4; ++j) {
                atEnd(j, j);
                atEnd(n - 4 + j, 4 + j);
            }
        } else {
            k.end = k.word[0];
            k.endLetters = k.letters[0];
        }
        k.length = static_cast<uint8_t>(n);
        k.identity = e->identity;
        k.index = static_cast<uint8_t>(e->index);
    }
    return t;
}
constexpr NameIndex kNameIndex = makeNameIndex();
static_assert(kNameIndex.homed, "two well-known names share a slot: choose another multiplier");

// Compares whole eight-byte words first, then the tail: kq-remote-address has 17 bytes, so two
// words and a tail of one byte. The length itself is not compared with k.length, so the caller
// must have matched it.
[[gnu::noinline]] bool sameIdentityName(const NameKey& k, const char* name, size_t length) {
    size_t w = 0;
    for (; (w + 1) * 8 <= length; ++w) {
        if (foldWord(loadWord(name + w * 8), true) != k.word[w]) {
            return false;
        }
    }
    size_t rest = length - w * 8;
    // With kq-creds, exactly eight bytes long, the loop has already settled everything; the rest
    // test avoids loading an empty tail.
    return rest == 0 || foldWord(loadTail(name + w * 8, rest), true) == k.word[w];
}

}  // namespace http_header_names

namespace {

using http_header_names::foldWord;
using http_header_names::kHigh;

// The lower-case name of each index, for the iterator and getSize.
bool buildLowerCaseNames() {
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        auto* lc = new (std::nothrow) ZUTF8String(e->name);
        if (lc == nullptr) {
            noMemory();
            return false;
        }
        http_header_lc_names[e->index] = lc;
    }
    return true;
}

// The function-local static runs the build once even when several threads arrive together. Its
// result is kept too, so a failed build is reported again on later calls and not retried.
bool namesReady() {
    static const bool ready = buildLowerCaseNames();
    return ready;
}

// Must come before any shift by the index: slot bits run from 1 to 48, and shifting a 64-bit mask
// by 64 or more is undefined. Both 0 and 49 are refused and logged.
bool validIndex(uint32_t index) {
    if (index >= 1 && index < HTTP_HDR_COUNT) {
        return true;
    }
    VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kBadHeaderKey, "%d",
              static_cast<int>(index));
    return false;
}

// Folds only the value, so word has to be given in lower case. It is a pure prefix test: "NTLM
// abc" and "ntlmx" both match "ntlm", and a value shorter than the word does not.
bool startsWithLower(const char* value, size_t length, const char* word) {
    size_t n = std::strlen(word);
    if (length < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (kLower.m[static_cast<unsigned char>(value[i])] != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return true;
}

// A name lower-cased as http_latin1_lower_assign does it, in a buffer of the caller's for
// names of up to 64 bytes (else per thread), with the table hash (ksz_text_hash) of the result.
class LowerName {
  public:
    LowerName(const char* name, size_t length) : m_length(length) {
        char* out = m_local;
        if (length > sizeof m_local) {
            // The long buffer is shared by all objects of this thread, so a second long name
            // overwrites the text of the first. At most one LowerName for a name over 64 bytes may
            // be in use per thread at a time.
            thread_local std::string t_long KS_STARTUP_TLS;
            t_long.resize(length);
            out = t_long.data();
        }
        m_text = out;
        size_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t w;
            std::memcpy(&w, name + i, 8);
            // The word fold is used only for words without a kHigh bit. Any other word goes byte
            // by byte through kLower, which also lowers the Latin-1 letters that lie above ASCII.
            if ((w & kHigh) == 0) {
                w = foldWord(w, false);
                std::memcpy(out + i, &w, 8);
            } else {
                for (size_t k = i; k < i + 8; ++k) {
                    out[k] = static_cast<char>(kLower.m[static_cast<unsigned char>(name[k])]);
                }
            }
        }
        for (; i < length; ++i) {
            out[i] = static_cast<char>(kLower.m[static_cast<unsigned char>(name[i])]);
        }
        auto u = [out](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(out[k])); };
        // Computes h = h * 33 + byte from 5381, four bytes per round with the powers of 33
        // multiplied out, wrapping modulo 2^32. "dnt" is handled by the tail loop alone: 177673,
        // 5863319, 193489643. The result has to equal the table's own hash, because copyFrom
        // inserts by key while look-ups pass this value; otherwise copied headers would not be
        // found.
        uint32_t h = 5381;
        size_t k = 0;
        for (; k + 4 <= length; k += 4) {
            h = h * (33u * 33 * 33 * 33) + u(k) * (33u * 33 * 33) + u(k + 1) * (33u * 33) + u(k + 2) * 33u +
                u(k + 3);
        }
        for (; k < length; ++k) {
            h = h * 33 + u(k);
        }
        m_hash = h;
    }
    // m_text may point into the object's own m_local, so a member-wise copy would refer to the
    // buffer of the source.
    LowerName(const LowerName&) = delete;
    LowerName& operator=(const LowerName&) = delete;

    uint32_t hash() const { return m_hash; }
    // The match test handed to the table through std::cref. Stored keys are already folded, so
    // comparing length and bytes is enough to ignore case.
    bool operator()(const ZUTF8String& key) const {
        return key.length() == m_length && std::memcmp(key.c_str(), m_text, m_length) == 0;
    }
    void writeTo(ZUTF8String& key) const { key.assign(m_text, m_length); }
    // The view borrows the buffer and must not outlive this object; appendOther copies it into a
    // std::string before keeping it.
    std::string_view text() const { return std::string_view(m_text, m_length); }

  private:
    char m_local[64];
    const char* m_text;
    size_t m_length;
    uint32_t m_hash;
};

}  // namespace

// Copies first and folds afterwards inside the string's own buffer, which needs no second buffer
// because the map replaces one byte by one byte.
void http_latin1_lower_assign(ZUTF8String& out, const char* text, size_t length) {
    out.assign(text, length);
    char* p = const_cast<char*>(out.c_str());
    for (size_t i = 0; i < length; ++i) {
        p[i] = static_cast<char>(kLower.m[static_cast<unsigned char>(p[i])]);
    }
}

uint32_t http_header_tables_init() {
    return namesReady() ? 0 : kNoMemory;
}

// ---- HTTPHeaderSet ----

HTTPHeaderSet::HTTPHeaderSet() : m_values(), m_others(16, true) {
    // The iterator and getSize dereference the lower-case names, so constructing a set makes sure
    // that the build has been run. After the first set this costs only the check of the static.
    namesReady();
}

// Delegates to the default constructor so that the slots are null and the masks zero before
// copyFrom reads them.
HTTPHeaderSet::HTTPHeaderSet(const HTTPHeaderSet& other) : HTTPHeaderSet() {
    copyFrom(&other);
}

HTTPHeaderSet& HTTPHeaderSet::operator=(const HTTPHeaderSet& other) {
    if (this != &other) {
        copyFrom(&other);
    }
    return *this;
}

// Deletes the strings of absent slots as well, since removal only clears bits. Slot 0 and slots
// never filled are null, for which delete does nothing.
HTTPHeaderSet::~HTTPHeaderSet() {
    for (ZUTF8String* s : m_values) {
        delete s;
    }
}

uint32_t HTTPHeaderSet::getHeaderIndex(const char* name) {
    return getHeaderIndex(name, name != nullptr ? std::strlen(name) : 0);
}

// A null name counts as not well known; the callers by name then treat it as the empty name in the
// table of other headers.
uint32_t HTTPHeaderSet::getHeaderIndex(const char* name, size_t length) {
    return name != nullptr ? http_header_names::lookup(name, length) : 0;
}

ZUTF8String* HTTPHeaderSet::invalidIndex(uint32_t index) {
    validIndex(index);
    return nullptr;
}

// Returns the slot's string ready for writing and marks the slot present, even if the caller
// leaves it empty. A present value is left untouched so that append can extend it. The result is
// null for an invalid index or when memory runs out, and the slot then stays as it was.
ZUTF8String* HTTPHeaderSet::getOrMake(uint32_t index) {
    if (!validIndex(index)) {
        return nullptr;
    }
    ZUTF8String*& s = m_values[index];
    if (s == nullptr) {
        s = new (std::nothrow) ZUTF8String();
        if (s == nullptr) {
            return nullptr;
        }
    } else if (!present(index)) {
        // The string still holds text from before the header was removed; without clearing it,
        // append would join the new value to the old one.
        s->clear();
    }
    m_present |= uint64_t{1} << index;
    return s;
}

void HTTPHeaderSet::putMade(uint32_t index, const char* value, size_t length) {
    if (ZUTF8String* s = getOrMake(index)) {
        s->assign(value != nullptr ? value : "", length);
        m_repeated &= ~(uint64_t{1} << index);
    }
}

void HTTPHeaderSet::put(uint32_t index, const char* first, const char* second) {
    if (ZUTF8String* s = getOrMake(index)) {
        *s = first;
        s->append(second != nullptr ? second : "");
        // Setting a value replaces whatever was joined before, so the header counts as given once
        // again.
        m_repeated &= ~(uint64_t{1} << index);
    }
}

void HTTPHeaderSet::put(uint32_t index, uint32_t number) {
    char text[16];
    // The largest number, 4294967295, has ten digits and needs eleven bytes with its terminator,
    // so the text is never cut and n is its true length.
    int n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    put(index, text, static_cast<size_t>(n));
}

bool HTTPHeaderSet::stripped(uint32_t index, const char* value, size_t length, uint8_t exempt) const {
    return exempt == 0 && index == HTTP_HDR_WWW_AUTHENTICATE &&
           vx_cfg.server_strip_www_authenticate_headers != 0 &&
           (startsWithLower(value, length, "negotiate") || startsWithLower(value, length, "ntlm"));
}

// An empty string is filled without a separator: "a" then "b" gives "a, b", while "" then "b"
// gives just "b". A null string, from a failed getOrMake, is passed over, which spares the callers
// a check.
void HTTPHeaderSet::appendTo(ZUTF8String* s, const char* value, size_t length) {
    if (s == nullptr) {
        return;
    }
    if (s->isEmpty()) {
        s->assign(value, length);
    } else {
        s->append(", ", 2);
        s->append(value, length);
    }
}

// The parser's call for each well-known header: what it calls here is inlined into it.
__attribute__((flatten)) void HTTPHeaderSet::append(uint32_t index, const char* value, size_t length,
                                                    uint8_t exempt) {
    if (value == nullptr) {
        value = "";
        length = 0;
    }
    // This test comes before the slot is touched, so a dropped value makes the header neither
    // present nor repeated.
    if (stripped(index, value, length, exempt)) {
        return;
    }
    // The common case: a kept string of a slot not yet filled for this message takes the value.
    if (index >= 1 && index < HTTP_HDR_COUNT && !present(index) && m_values[index] != nullptr) {
        m_values[index]->assign(value, length);
        m_present |= uint64_t{1} << index;
        return;
    }
    // Has to be read before getOrMake, which sets the present bit; read afterwards, every first
    // value would count as a repeat. The range test guards the shift in present().
    const bool again = index >= 1 && index < HTTP_HDR_COUNT && present(index);
    appendTo(getOrMake(index), value, length);
    if (again) {
        m_repeated |= uint64_t{1} << index;
    }
}

void HTTPHeaderSet::moveValue(uint32_t from, uint32_t to) {
    if (!validIndex(from) || !validIndex(to) || !present(from) || from == to) {
        return;
    }
    // The slots trade their strings: to's old one stays with from, absent.
    std::swap(m_values[from], m_values[to]);
    // Moving content-length (9) to x-old-content-length (37) clears bit 9 and sets bit 37. The
    // repeated mark travels with the value: it is read before both bits are cleared, and any mark
    // that slot 37 had is dropped.
    m_present = (m_present & ~(uint64_t{1} << from)) | uint64_t{1} << to;
    const uint64_t wasRepeated = (m_repeated >> from) & 1u;
    m_repeated = (m_repeated & ~(uint64_t{1} << from) & ~(uint64_t{1} << to)) | wasRepeated << to;
}

// Folds and hashes the name once and uses both for finding the entry and, if there is none, for
// writing the key of a new one.
ZUTF8String* HTTPHeaderSet::otherOrMake(const char* name, size_t length, bool* made) {
    LowerName lower(name, length);
    bool fresh = false;
    ZUTF8String* s = m_others.getOrMakeHashed(
        lower.hash(), std::cref(lower), [&lower](ZUTF8String& key) { lower.writeTo(key); }, &fresh);
    if (s != nullptr && fresh) {
        // A new entry may reuse a recycled node whose string still holds an earlier value, which
        // has to go before anything is appended.
        s->clear();
    }
    if (made != nullptr) {
        *made = fresh;
    }
    return s;
}

void HTTPHeaderSet::forgetRepeatedOther(const char* name, size_t length) {
    if (m_repeatedOthers.empty()) {
        return;
    }
    LowerName lower(name != nullptr ? name : "", length);
    std::erase(m_repeatedOthers, lower.text());
}

__attribute__((flatten)) void HTTPHeaderSet::appendOther(const char* name, size_t nameLength,
                                                         const char* value, size_t valueLength) {
    if (name == nullptr) {
        name = "";
    }
    bool made = true;
    ZUTF8String* s = otherOrMake(name, nameLength, &made);
    appendTo(s, value != nullptr ? value : "", value != nullptr ? valueLength : 0);
    if (s != nullptr && !made) {
        LowerName lower(name, nameLength);
        // The name is listed only once, so a third or fourth value of the same header does not
        // lengthen the list.
        if (std::find(m_repeatedOthers.begin(), m_repeatedOthers.end(), lower.text()) ==
            m_repeatedOthers.end()) {
            m_repeatedOthers.emplace_back(lower.text());
        }
    }
}

void HTTPHeaderSet::forgetRepeated(const char* name, size_t length) {
    if (m_repeated == 0 && m_repeatedOthers.empty()) {
        return;  // the common case: nothing was given twice
    }
    const uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        m_repeated &= ~(uint64_t{1} << index);
    } else {
        forgetRepeatedOther(name, length);
    }
}

// Reports how often the header was given, not what its value looks like: a single value containing
// a comma is not repeated, while two empty values are.
bool HTTPHeaderSet::repeated(const char* name) const {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    const uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        return ((m_repeated >> index) & 1u) != 0;
    }
    if (m_repeatedOthers.empty()) {
        return false;
    }
    LowerName lower(name != nullptr ? name : "", length);
    return std::find(m_repeatedOthers.begin(), m_repeatedOthers.end(), lower.text()) !=
           m_repeatedOthers.end();
}

const char* HTTPHeaderSet::get(const char* name) const {
    ZUTF8String* s = getZString(name);
    return s != nullptr ? s->c_str() : nullptr;
}

ZUTF8String* HTTPHeaderSet::getZString(const char* name) const {
    return getZString(name, name != nullptr ? std::strlen(name) : 0);
}

ZUTF8String* HTTPHeaderSet::getZString(const char* name, size_t length) const {
    uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        return present(index) ? m_values[index] : nullptr;
    }
    // With no other headers stored, the name need not be folded and hashed at all.
    if (m_others.size() == 0) {
        return nullptr;
    }
    if (name == nullptr) {
        name = "";
    }
    LowerName lower(name, length);
    return m_others.getHashed(lower.hash(), std::cref(lower));
}

ZUTF8String* HTTPHeaderSet::getOrMake(const char* name) {
    return getOrMake(name, name != nullptr ? std::strlen(name) : 0);
}

ZUTF8String* HTTPHeaderSet::getOrMake(const char* name, size_t length) {
    uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        return getOrMake(index);
    }
    return otherOrMake(name != nullptr ? name : "", length);
}

void HTTPHeaderSet::put(const char* name, const char* value) {
    put(name, name != nullptr ? std::strlen(name) : 0, value, value != nullptr ? std::strlen(value) : 0);
}

void HTTPHeaderSet::put(const char* name, size_t nameLength, const char* value, size_t valueLength) {
    if (ZUTF8String* s = getOrMake(name, nameLength)) {
        s->assign(value != nullptr ? value : "", valueLength);
        // Done only after the value was stored; if no string could be made, the marks stay as they
        // are.
        forgetRepeated(name, nameLength);
    }
}

void HTTPHeaderSet::put(const char* name, const char* first, const char* second) {
    if (ZUTF8String* s = getOrMake(name)) {
        *s = first;
        s->append(second != nullptr ? second : "");
        forgetRepeated(name, name != nullptr ? std::strlen(name) : 0);
    }
}

void HTTPHeaderSet::put(const char* name, uint32_t number) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    put(name, name != nullptr ? std::strlen(name) : 0, text, static_cast<size_t>(n));
}

void HTTPHeaderSet::append(const char* name, const char* value, uint8_t exempt) {
    append(name, name != nullptr ? std::strlen(name) : 0, value,
           value != nullptr ? std::strlen(value) : 0, exempt);
}

void HTTPHeaderSet::append(const char* name, size_t nameLength, const char* value, size_t valueLength,
                           uint8_t exempt) {
    if (value == nullptr) {
        value = "";
        valueLength = 0;
    }
    uint32_t index = getHeaderIndex(name, nameLength);
    // exempt matters only on this path, since the one header whose values can be dropped has a
    // slot.
    if (index != 0) {
        append(index, value, valueLength, exempt);
        return;
    }
    appendOther(name, nameLength, value, valueLength);
}

void HTTPHeaderSet::remove(const char* name) {
    size_t length = name != nullptr ? std::strlen(name) : 0;
    uint32_t index = name != nullptr ? http_header_names::lookup(name, length) : 0;
    if (index != 0) {
        remove(index);
        return;
    }
    if (m_others.size() != 0) {
        if (name == nullptr) {
            name = "";
        }
        LowerName lower(name, length);
        m_others.removeHashed(lower.hash(), std::cref(lower));
    }
    // The list of repeated names is kept apart from the table, so it must be cleaned too;
    // otherwise a header removed and then given once would still be reported as repeated.
    forgetRepeatedOther(name, length);
}

// The slot strings keep their old text and only the bits go, which is why presence must be tested
// before a slot's string is read.
void HTTPHeaderSet::removeAll() {
    m_present = 0;
    m_repeated = 0;
    m_repeatedOthers.clear();
    m_others.recycle();
}

void HTTPHeaderSet::copyFrom(const HTTPHeaderSet* other, uint64_t skip) {
    // Must stand before removeAll, which would otherwise empty the very set that is to be copied.
    if (other == this) {
        return;
    }
    removeAll();
    if (other == nullptr) {
        return;
    }
    // The present slots by their bits; a kept string takes the value in place, unless it holds
    // it already (a set refilled per request from a connection's requests mostly does).
    for (uint64_t bits = other->m_present & ~skip; bits != 0; bits &= bits - 1) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(bits));
        const ZUTF8String* v = other->m_values[i];
        ZUTF8String*& s = m_values[i];
        if (s == nullptr) {
            s = new (std::nothrow) ZUTF8String();
            if (s == nullptr) {
                // Out of memory for one slot leaves that header absent and goes on with the
                // others, because the present bit is set only after the value is in place.
                continue;
            }
        }
        if (!http_same_text(*s, v->c_str(), v->length())) {
            s->assign(v->c_str(), v->length());
        }
        m_present |= uint64_t{1} << i;
    }
    // Masked with this set's own bits, so a header that was skipped or could not be made carries
    // no repeated mark.
    m_repeated = other->m_repeated & m_present;
    if (other->m_others.size() == 0) {
        return;
    }
    // Replaces the list as a whole; on the early return above it is already empty from removeAll.
    m_repeatedOthers = other->m_repeatedOthers;
    for (uint32_t b = 0; b < other->m_others.bucketCount(); ++b) {
        for (auto* n = other->m_others.bucket(b); n != nullptr; n = n->next) {
            bool made = false;
            // Keys of the source are already folded, so they are inserted as they stand. The value
            // is overwritten completely, which makes clearing a reused string unnecessary.
            if (ZUTF8String* s = m_others.getOrMake(n->key, &made)) {
                *s = *n->value;
            }
        }
    }
}

// Counts names and values only, without colons, blanks or line ends: host with the value "a.com"
// adds 4 + 5 = 9.
size_t HTTPHeaderSet::getSize() const {
    uint64_t sum = 0;
    for (uint32_t i = 1; i < HTTP_HDR_COUNT; ++i) {
        if (present(i)) {
            sum += static_cast<uint32_t>(http_header_lc_names[i]->length());
            sum += static_cast<uint32_t>(m_values[i]->length());
        }
    }
    for (uint32_t b = 0; b < m_others.bucketCount(); ++b) {
        for (auto* n = m_others.bucket(b); n != nullptr; n = n->next) {
            sum += static_cast<uint32_t>(n->key.length());
            sum += static_cast<uint32_t>(n->value->length());
        }
    }
    return static_cast<size_t>(sum);
}

// ---- HTTPHeaderSetIterator ----

HTTPHeaderSetIterator::HTTPHeaderSetIterator(const HTTPHeaderSet* set) : m_set(set) {}

// Returns to the state before the first header but keeps the set, so moveNext must be called
// before a name or value is read.
void HTTPHeaderSetIterator::reset() {
    m_position = 0;
    m_bucket = 0;
    m_node = nullptr;
    m_prev = nullptr;
    m_inSlots = 1;
    m_started = 0;
}

// Works in two phases, told apart by m_inSlots: first the bits of the slots, then the chains of
// the buckets. A null set ends at once. The present bits are read afresh on each call, so a slot
// removed ahead of the position is skipped.
uint8_t HTTPHeaderSetIterator::moveNext() {
    m_started = 1;
    if (m_set == nullptr) {
        return 0;
    }
    if (m_inSlots) {
        // The next present slot after m_position, by its bit (slots run 1 to 48, so the shift
        // stays below 64).
        const uint64_t later = m_set->m_present & (~uint64_t{0} << (m_position + 1));
        const uint32_t next =
            later != 0 ? static_cast<uint32_t>(std::countr_zero(later)) : HTTP_HDR_COUNT;
        if (next < HTTP_HDR_COUNT) {
            m_position = next;
            return 1;
        }
        m_position = HTTP_HDR_COUNT - 1;
    }
    const auto& table = m_set->m_others;
    if (m_inSlots) {
        m_inSlots = 0;
        // A position of 49 makes getHeaderIndex answer 0 and switches the name and value getters
        // from the slots to m_node.
        m_position = HTTP_HDR_COUNT;
        if (table.size() == 0) {
            // No other headers: past the last bucket at once, not through the empty ones.
            m_bucket = table.bucketCount() != 0 ? table.bucketCount() - 1 : 0;
            m_node = nullptr;
            m_prev = nullptr;
            return 0;
        }
        m_bucket = 0;
        m_node = table.bucket(0);
    } else if (m_node != nullptr) {
        // The step reads next from the current node, so that node has to be still in the table
        // when moveNext is called again.
        m_prev = m_node;
        m_node = m_node->next;
    }
    // Skips empty buckets, bucket 0 included when its chain is empty. At the end m_node is null
    // and m_bucket stays on the last bucket, so further calls keep returning 0 until reset.
    while (m_node == nullptr && m_bucket + 1 < table.bucketCount()) {
        ++m_bucket;
        m_prev = nullptr;
        m_node = table.bucket(m_bucket);
    }
    return m_node != nullptr ? 1 : 0;
}
