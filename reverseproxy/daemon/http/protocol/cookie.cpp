// Cookies, cookie sets, their iterator and the Cookie and Set-Cookie header parsers.
#include "reverseproxy/daemon/http/protocol/cookie.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"

// ---- per-thread free list ----

namespace {
// Upper bound of cookies kept per thread; a cookie given back beyond it is deleted.
constexpr uint32_t kMaxFree = 1024;

// Most cookie names fit in a string's own storage (15 bytes). When that many bytes can be read
// from the name on (up to limit), they are copied as one fixed-size block and cut back to the
// name: a few moves rather than a library call.
constexpr size_t kNameWindow = 15;
// For "SID" with at least 15 bytes up to limit, 15 bytes are assigned and the string is then cut
// to 3. Closer to limit the exact length is copied, so nothing at or beyond limit is read.
inline void assignName(ZUTF8String& s, const char* text, size_t length, const char* limit) {
    // The length test comes first for a reason: an empty name may point to a literal outside the
    // header, and then limit - text must not be computed.
    if (length != 0 && length <= kNameWindow && limit - text >= static_cast<ptrdiff_t>(kNameWindow)) {
        s.assign(text, kNameWindow);
        s.truncate(length);
    } else {
        s.assign(text, length);
    }
}
}  // namespace

// The cookies on the list are not cleared: the taker clears what it does not overwrite. The
// thread's list is constant-initialised and trivially destroyed, so that it is reached at a fixed
// offset from the thread pointer, without a guard or the loader's look-up; the first cookie
// kept makes the thread-exit reaper, which deletes the kept cookies and marks the list gone
// (cookies given back later in the thread's exit are deleted).
struct CookieFreeList {
    // kNew: no reaper exists for this thread yet; kArmed: the reaper will empty the list at thread
    // exit; kGone: it has run, and the list must not be used again.
    enum : uint8_t { kNew, kArmed, kGone };
    Cookie* head;
    uint32_t count;
    uint8_t state;

    struct Reaper {
        ~Reaper();
    };
    // The first pass through the declaration constructs the thread_local reaper and so registers
    // its destructor for thread exit. It is kept out of line so that the usual path through give()
    // pays for one test of the state only.
    [[gnu::noinline, gnu::cold]] static void arm(CookieFreeList* list) {
        thread_local Reaper reaper;
        (void)&reaper;
        list->state = kArmed;
    }

    // A cookie of the list (null list: the thread's list is gone), still holding its old texts,
    // or a new one; null when memory runs out.
    static Cookie* take(CookieFreeList* list) {
        // The cookie given back last is taken first. Its link and held mark are cleared, so it
        // leaves as a loose cookie that Cookie::release() accepts.
        if (list != nullptr && list->head != nullptr) {
            Cookie* c = list->head;
            list->head = c->m_next;
            --list->count;
            c->m_next = nullptr;
            c->m_held = 0;
            return c;
        }
        return new (std::nothrow) Cookie();
    }

    // Takes ownership of the cookie in every case: it is either linked in at the head or deleted.
    // The caller must not touch it afterwards.
    static void give(CookieFreeList* list, Cookie* cookie) {
        if (list == nullptr || list->count >= kMaxFree) {
            delete cookie;
            return;
        }
        // The reaper has to exist before the first cookie is kept, or nothing would delete the
        // list's cookies when the thread ends.
        if (list->state == kNew) {
            arm(list);
        }
        cookie->m_next = list->head;
        // The mark makes a second release() of the same pointer a no-op while the cookie is on the
        // list; without it the cookie would be linked twice.
        cookie->m_held = 1;
        list->head = cookie;
        ++list->count;
    }

    // A cleared cookie of the list with the given name and value; limit: how far the name's
    // text may be read (a name in a header: the header's end).
    static Cookie* takeNamed(CookieFreeList* list, const char* name, size_t nameLength, const char* value,
                             size_t valueLength, const char* limit) {
        Cookie* c = take(list);
        if (c != nullptr) {
            // Only the attributes need clearing, since the name and value are overwritten next.
            c->resetAttributes();
            assignName(c->name, name, nameLength, limit);
            c->value.assign(value, valueLength);
        }
        return c;
    }

    // Takes the chain first..last of count cookies: in one piece while the bound allows.
    static void giveChain(CookieFreeList* list, Cookie* first, Cookie* last, uint32_t count) {
        // With 1000 cookies on the list, a chain of 20 goes over in one piece. A chain of 30 would
        // pass 1024 and goes cookie by cookie below: 24 are kept and 6 deleted.
        if (list != nullptr && list->count + count <= kMaxFree) {
            if (list->state == kNew) {
                arm(list);
            }
            // Writes through last, so the chain must not be empty. The cookies' held marks are not
            // touched: they come from a set, where they are already set, and a kept cookie needs
            // the same mark.
            last->m_next = list->head;
            list->head = first;
            list->count += count;
            return;
        }
        while (first != nullptr) {
            // The link has to be read before give(), which overwrites it or deletes the cookie.
            Cookie* next = first->m_next;
            give(list, first);
            first = next;
        }
    }
};

namespace {
thread_local constinit CookieFreeList t_free KS_STARTUP_TLS = {nullptr, 0, CookieFreeList::kNew};

// This thread's free list; null once the thread's storage is being destroyed.
CookieFreeList* freeList() {
    CookieFreeList* list = thread_object(&t_free);
    // A list that is gone is turned into null here, so its users need one test only: take() then
    // allocates a new cookie and give() deletes the one it gets.
    return list->state != CookieFreeList::kGone ? list : nullptr;
}
}  // namespace

CookieFreeList::Reaper::~Reaper() {
    CookieFreeList* list = thread_object(&t_free);
    // The state changes before the list is emptied, so freeList() answers null from here on and no
    // cookie can be added to a list that nobody will empty again.
    list->state = kGone;
    while (list->head != nullptr) {
        Cookie* c = list->head;
        list->head = c->m_next;
        delete c;
    }
    list->count = 0;
}

namespace {

// The trace of the cookie code: sub-component "http" of the web component, level 8 and 9.
constexpr int kHttpSub = vxurl::kHttpTraceSub;

bool traceOn(int level) {
    return vxurl::http_sub_level() >= level;
}

void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* format, ...) {
    // Longer messages are cut to 1023 characters. Formatting happens on every call, so callers ask
    // traceOn() first.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, kHttpSub, level, line);
}

// Folds the ASCII letters A to Z only, whatever the locale; other bytes must be identical.
bool equalIgnoreCase(const ZUTF8String& a, const ZUTF8String& b) {
    if (a.length() != b.length()) {
        return false;
    }
    const char* x = a.c_str();
    const char* y = b.c_str();
    for (size_t i = 0; i < a.length(); ++i) {
        char p = x[i] >= 'A' && x[i] <= 'Z' ? static_cast<char>(x[i] + 32) : x[i];
        char q = y[i] >= 'A' && y[i] <= 'Z' ? static_cast<char>(y[i] + 32) : y[i];
        if (p != q) {
            return false;
        }
    }
    return true;
}

// Compares by length and bytes, so a NUL inside a text does not end the comparison.
bool equalExact(const ZUTF8String& a, const ZUTF8String& b) {
    return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

}  // namespace

Cookie* Cookie::make() {
    Cookie* c = CookieFreeList::take(freeList());
    if (c != nullptr) {
        // A recycled cookie still holds the texts of its last use.
        c->reset();
    }
    return c;
}

// Gives a loose cookie back; null is accepted. The caller's pointer is dead afterwards unless the
// cookie was held, in which case nothing happens.
void Cookie::release(Cookie* cookie) {
    if (cookie == nullptr) {
        return;
    }
    if (cookie->m_held != 0) {
        // Still in a set (or already released): its holder destroys it.
        if (traceOn(8)) {
            trace(8, "Cookie '%.64s' not released: a set or the free list holds it.",
                  cookie->name.c_str());
        }
        return;
    }
    CookieFreeList::give(freeList(), cookie);
}

// Empties everything but the name and value. The lengths joined by OR are 0 only when all six are
// 0, so the usual cookie costs a single branch.
inline void Cookie::resetAttributes() {
    // Request cookies mostly have no attributes: their texts are only read, their lengths
    // looked at together.
    if ((comment.length() | domain.length() | maxAge.length() | expires.length() | path.length() |
         version.length()) != 0) {
        for (ZUTF8String* s : {&comment, &domain, &maxAge, &expires, &path, &version}) {
            if (!s->isEmpty()) {
                s->clear();
            }
        }
    }
    secure = 0;
    httpOnly = 0;
    // This caches the parsed form of expires; left over from an earlier use, it would be applied
    // to the next cookie's date.
    expiryTime = 0;
}

void Cookie::reset() {
    name.clear();
    value.clear();
    resetAttributes();
}

// ---- Cookie ----

Cookie::Cookie(const Cookie& other)
    : expiryTime(other.expiryTime),
      secure(other.secure),
      httpOnly(other.httpOnly),
      name(other.name),
      value(other.value),
      comment(other.comment),
      domain(other.domain),
      maxAge(other.maxAge),
      expires(other.expires),
      path(other.path),
      version(other.version) {}

// Adds the cached expiry time to what copyFrom() takes over. The link and the held mark are left
// alone, so a cookie that sits in a set can be assigned to without leaving its place.
Cookie& Cookie::operator=(const Cookie& other) {
    if (this != &other) {
        copyFrom(&other);
        expiryTime = other.expiryTime;
    }
    return *this;
}

// Copies the texts and the two flags, not expiryTime. Null and the cookie itself change nothing.
void Cookie::copyFrom(const Cookie* other) {
    if (other == nullptr || other == this) {
        return;
    }
    name = other->name;
    value = other->value;
    // Request cookies mostly carry no attributes: an empty text over an empty one is left be.
    auto attribute = [](ZUTF8String& to, const ZUTF8String& from) {
        // The target's own text counts too: an empty source must still erase an old attribute of a
        // recycled cookie.
        if (!from.isEmpty() || !to.isEmpty()) {
            to = from;
        }
    };
    attribute(comment, other->comment);
    attribute(domain, other->domain);
    attribute(maxAge, other->maxAge);
    attribute(expires, other->expires);
    attribute(path, other->path);
    attribute(version, other->version);
    secure = other->secure;
    httpOnly = other->httpOnly;
}

size_t Cookie::getSize() const {
    return name.length() + value.length() + comment.length() + domain.length() + maxAge.length() +
           expires.length() + path.length() + version.length();
}

// A cookie without an expires text does not expire here; Max-Age is judged by maxAgeValid() alone.
// The date is parsed on the first call and then kept in expiryTime, where 0 means not parsed yet.
uint32_t Cookie::hasExpired() {
    if (expires.isEmpty()) {
        return 0;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (expiryTime == 0) {
        if (!parse_http_date(expires.c_str(), nullptr, &expiryTime)) {
            // A date that cannot be read counts as expired. With -1 stored, later calls skip the
            // parsing and still answer 1, since the current time is above -1.
            expiryTime = -1;
            return 1;
        }
    }
    return now >= expiryTime ? 1 : 0;
}

// An absent Max-Age is valid. "3600" gives 1; "0", a negative number and text without leading
// digits, which strtoll reads as 0, give 0. A number too large is clamped to the largest value and
// so gives 1.
uint32_t Cookie::maxAgeValid() const {
    if (maxAge.isEmpty()) {
        return 1;
    }
    errno = 0;
    long long n = std::strtoll(maxAge.c_str(), nullptr, 10);
    return n <= 0 ? 0 : 1;
}

// A cookie without a path fits every request, even a null path. Otherwise its path must be a
// prefix of the request path that ends at a segment border, compared with regard to case.
uint32_t Cookie::matchPath(const ZUTF8String* requestPath) const {
    if (path.isEmpty()) {
        return 1;
    }
    if (requestPath == nullptr) {
        return 0;
    }
    size_t n = path.length();
    if (requestPath->length() < n || std::memcmp(requestPath->c_str(), path.c_str(), n) != 0) {
        return 0;
    }
    // Path "/app" fits "/app" and "/app/x" but not "/apple", where the byte after the prefix is
    // 'l'. Path "/app/" fits "/app/x" by its own trailing slash.
    if (requestPath->length() == n || path.c_str()[n - 1] == '/' || requestPath->c_str()[n] == '/') {
        return 1;
    }
    return 0;
}

// Tests the path first, then the domain when asked to. The domain test may clear the cookie's
// domain, so this is not a pure query.
uint32_t Cookie::validate(const ZUTF8String* requestPath, const ZUTF8String* host,
                          uint32_t keepSuffixDomain, uint32_t checkDomain) {
    if (matchPath(requestPath) == 0) {
        return 0;
    }
    // Beware of the sense: domainMatchesHost() returns true when the domain does not fit the host.
    if (checkDomain != 0 &&
        domainMatchesHost(host != nullptr ? host->c_str() : "", static_cast<int32_t>(domain.length()),
                          keepSuffixDomain)) {
        return 0;
    }
    return 1;
}

// The path and domain are tested before Max-Age, so the domain may have been cleared even when the
// answer is 0 because of Max-Age.
uint32_t Cookie::match(const ZUTF8String* requestPath, const ZUTF8String* host, uint32_t keepSuffixDomain,
                       uint32_t checkDomain) {
    return validate(requestPath, host, keepSuffixDomain, checkDomain) != 0 && maxAgeValid() != 0 ? 1 : 0;
}

// Tells whether two cookies are the same one: the name without regard to case, the path and domain
// exactly. These are the criteria of replaceByNamePathDomain in putMatching() as well.
uint32_t Cookie::isEqual(const Cookie* other) const {
    if (other == nullptr) {
        return 0;
    }
    return equalIgnoreCase(name, other->name) && equalExact(path, other->path) &&
                   equalExact(domain, other->domain)
               ? 1
               : 0;
}

// The counterpart of isEqual(): it compares what may differ between two states of the same cookie.
// The name, path, domain and both flags do not count, and a null other gives 0.
uint32_t Cookie::hasChanged(const Cookie* other) const {
    if (other == nullptr) {
        return 0;
    }
    return !equalExact(value, other->value) || !equalExact(comment, other->comment) ||
                   !equalExact(maxAge, other->maxAge) || !equalExact(expires, other->expires) ||
                   !equalExact(version, other->version)
               ? 1
               : 0;
}

// Returns true for a domain that does not fit the host, false for one that fits or is absent. On a
// fit the domain is usually cleared, which leaves a cookie bound to the host alone; a fit by
// suffix keeps it when keepSuffixDomain is set.
bool Cookie::domainMatchesHost(const char* host, int32_t domainLength, uint32_t keepSuffixDomain) {
    if (domainLength <= 0) {
        return false;
    }
    if (host == nullptr) {
        host = "";
    }
    // For a host without a dot, such as "localhost", any domain is accepted and dropped.
    if (std::strchr(host, '.') == nullptr) {
        domain.clear();
        return false;
    }
    size_t hostLength = std::strlen(host);
    size_t n = static_cast<size_t>(domainLength);
    // A leading dot counts in the length: ".example.com" has 12 characters and does not fit the 11
    // of "example.com".
    if (hostLength < n) {
        return true;
    }
    // A single label such as "com" is refused as a domain.
    if (std::strchr(domain.c_str(), '.') == nullptr) {
        return true;
    }
    if (std::strcmp(domain.c_str(), host) == 0) {
        domain.clear();
        return false;
    }
    const char* suffix = host + hostLength - n;
    if (domain.length() < n || std::memcmp(suffix, domain.c_str(), n) != 0) {
        return true;
    }
    if (domain.c_str()[0] != '.' && (suffix == host || suffix[-1] != '.')) {
        return true;
    }
    if (keepSuffixDomain == 0) {
        domain.clear();
    }
    return false;
}

// Appends the cookie in Set-Cookie form, for example "a=b; Path=/; Secure". It adds to what out
// holds, leaves out empty attributes and writes the texts as they are, without quoting.
void Cookie::appendToString(ZUTF8String* out) const {
    if (out == nullptr) {
        return;
    }
    out->append(name.c_str(), name.length());
    out->append("=", 1);
    out->append(value.c_str(), value.length());
    const struct {
        const char* label;
        const ZUTF8String& text;
    } attrs[] = {{"; Comment=", comment}, {"; Domain=", domain}, {"; Max-Age=", maxAge},
                 {"; Expires=", expires}, {"; Path=", path},     {"; Version=", version}};
    for (const auto& a : attrs) {
        if (!a.text.isEmpty()) {
            out->append(a.label);
            out->append(a.text.c_str(), a.text.length());
        }
    }
    if (secure) {
        out->append("; Secure");
    }
    if (httpOnly) {
        out->append("; HttpOnly");
    }
}

namespace {

// The end of a value (or attribute text) that starts at p: the next ';', where a part in
// double quotes at its start is read as one, so that a ';' inside the quotes stays in it (as
// the Set-Cookie parser reads it); an unclosed quote runs to the end.
const char* text_value_end(const char* p) {
    if (*p == '"') {
        const char* close = std::strchr(p + 1, '"');
        if (close == nullptr) {
            return p + std::strlen(p);
        }
        // Text between the closing quote and the next ';' still belongs to the value.
        p = close + 1;
    }
    const char* semi = std::strchr(p, ';');
    return semi != nullptr ? semi : p + std::strlen(p);
}

}  // namespace

// Reads the form that appendToString() writes. Nothing is cleared first, so fields the text does
// not mention keep what they held. The labels are matched with regard to case.
void Cookie::fromString(const char* text) {
    if (text == nullptr) {
        return;
    }
    const char* eq = std::strchr(text, '=');
    // Without '=' the whole text is the name, and nothing else is changed.
    if (eq == nullptr) {
        name = text;
        return;
    }
    name.assign(text, static_cast<size_t>(eq - text));
    const char* p = text_value_end(eq + 1);
    value.assign(eq + 1, static_cast<size_t>(p - (eq + 1)));
    // The attributes in turn, each after "; " (the first of a kind counts; the version and
    // unknown ones are passed over).
    const struct {
        const char* label;
        ZUTF8String* member;
    } texts[] = {{"Comment=", &comment}, {"Domain=", &domain}, {"Max-Age=", &maxAge},
                 {"Expires=", &expires}, {"Path=", &path}};
    bool seen[5] = {};
    // At the top of each round p stands on the ';' before an attribute or on the final NUL. Every
    // branch sets next behind that ';', so the loop always moves on.
    while (*p == ';') {
        const char* attr = p + 1;
        if (*attr == ' ') {
            ++attr;
        }
        const char* next = nullptr;
        for (size_t i = 0; i < 5 && next == nullptr; ++i) {
            size_t n = std::strlen(texts[i].label);
            if (std::strncmp(attr, texts[i].label, n) == 0) {
                next = text_value_end(attr + n);
                // A repeated attribute is measured but not stored; next still has to pass it.
                if (!seen[i]) {
                    seen[i] = true;
                    texts[i].member->assign(attr + n, static_cast<size_t>(next - (attr + n)));
                }
            }
        }
        if (next == nullptr) {
            if (std::strncmp(attr, "Secure", 6) == 0) {
                secure = 1;
            } else if (std::strncmp(attr, "HttpOnly", 8) == 0) {
                httpOnly = 1;
            }
            // An unknown attribute with a value is passed by the same quoting rule, so the ';' in
            // Version="1;2" does not start a new attribute.
            const char* eqInAttr = std::strpbrk(attr, "=;");
            next = eqInAttr != nullptr && *eqInAttr == '=' ? text_value_end(eqInAttr + 1)
                                                            : text_value_end(attr);
        }
        p = next;
    }
}

// Turns the cookie into one that makes a browser delete its copy: a lifetime of 0 and a date in
// the past. The name, path and domain stay, as the browser finds its copy by them.
void Cookie::makeClearCookie() {
    maxAge = "0";
    expires = "\"Sun, 01-Jan-1995 01:00:00 GMT\"";
}

void Cookie::makeMaxExpiry() {
    // The last second that a signed 32-bit time can hold, 2147483647.
    expires = "Tue, 19-Jan-2038 03:14:07 GMT";
}

// ---- CookieSet ----

CookieSet::CookieSet(const CookieSet& other) {
    copyFrom(&other);
}

CookieSet& CookieSet::operator=(const CookieSet& other) {
    copyFrom(&other);
    return *this;
}

CookieSet::~CookieSet() {
    empty();
}

// Takes the cookie out without destroying it; the caller owns it from then on. prev must be its
// direct predecessor, or null when the cookie is the head.
void CookieSet::unlink(Cookie* prev, Cookie* cookie) {
    (prev != nullptr ? prev->m_next : m_head) = cookie->m_next;
    if (m_tail == cookie) {
        // When the only cookie goes, prev is null, and the head and tail become null together.
        m_tail = prev;
    }
    --m_count;
    cookie->m_next = nullptr;
    // Cleared so that Cookie::release() accepts the cookie again.
    cookie->m_held = 0;
}

// The set takes over the cookie. With one of the three replacing conditions, the first match is
// exchanged in place, so the set's order and count stay the same; otherwise, or without a match,
// the cookie goes to the end.
void CookieSet::putMatching(Cookie* cookie, replaceCond cond, uint8_t* replaced) {
    if (replaced != nullptr) {
        *replaced = 0;
    }
    if (cookie == nullptr) {
        return;
    }
    if (m_head != nullptr && (cond == replaceByName || cond == replaceByNamePath || cond == replaceByNamePathDomain)) {
        Cookie* prev = nullptr;
        for (Cookie* c = m_head; c != nullptr; prev = c, c = c->m_next) {
            if (!equalIgnoreCase(c->name, cookie->name)) {
                continue;
            }
            if (cond != replaceByName && !equalExact(c->path, cookie->path)) {
                continue;
            }
            if (cond == replaceByNamePathDomain && !equalExact(c->domain, cookie->domain)) {
                continue;
            }
            // The cookie may be in the set already and match itself. It must then not be relinked
            // or given to the free list, but replaced still reports 1.
            if (c != cookie) {
                // The new cookie takes the old one's place.
                cookie->m_next = c->m_next;
                cookie->m_held = 1;
                (prev != nullptr ? prev->m_next : m_head) = cookie;
                if (m_tail == c) {
                    m_tail = cookie;
                }
                c->m_next = nullptr;
                CookieFreeList::give(freeList(), c);
            }
            if (replaced != nullptr) {
                *replaced = 1;
            }
            return;
        }
    }
    append(cookie);
}

// Compares with regard to case, unlike putMatching(), and returns the first match. The cookie
// still belongs to the set.
Cookie* CookieSet::getByName(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (Cookie* c = m_head; c != nullptr; c = c->m_next) {
        if (std::strcmp(c->name.c_str(), name) == 0) {
            return c;
        }
    }
    return nullptr;
}

// Removes and gives back every cookie of that name, again with regard to case.
void CookieSet::removeByName(const char* name) {
    if (name == nullptr) {
        return;
    }
    Cookie* prev = nullptr;
    for (Cookie* c = m_head; c != nullptr;) {
        Cookie* next = c->m_next;
        if (std::strcmp(c->name.c_str(), name) == 0) {
            unlink(prev, c);
            CookieFreeList::give(freeList(), c);
        } else {
            // prev moves on only past a cookie that stays; after a removal it is still the
            // predecessor of next.
            prev = c;
        }
        c = next;
    }
}

// Looks for this very object, not for an equal cookie, and does not destroy it: the caller owns it
// afterwards. A cookie that is not in the set changes nothing.
void CookieSet::removeSpecificCookie(const Cookie* cookie) {
    Cookie* prev = nullptr;
    for (Cookie* c = m_head; c != nullptr; prev = c, c = c->m_next) {
        if (c == cookie) {
            unlink(prev, c);
            return;
        }
    }
}

// Hands the whole chain to the free list, in one step when there is room. The members are then
// reset, because the cookies no longer belong to the set.
void CookieSet::giveAll() {
    CookieFreeList::giveChain(freeList(), m_head, m_tail, static_cast<uint32_t>(m_count));
    m_head = nullptr;
    m_tail = nullptr;
    m_count = 0;
}

// Replaces the contents by copies of the other set's cookies in the same order, leaving out the
// names in except. A null other leaves this set empty.
void CookieSet::copyFrom(const CookieSet* other, const char* const* except, size_t count) {
    // Must come before empty(), which would otherwise destroy the source.
    if (other == this) {
        return;
    }
    empty();
    if (other == nullptr) {
        return;
    }
    auto excepted = [except, count](const Cookie* cookie) {
        const char* name = cookie->name.c_str();
        for (size_t i = 0; i < count; ++i) {
            // Null and empty entries are passed over, so a caller may hand in names that are not
            // set.
            if (except[i] != nullptr && *except[i] != '\0' && std::strcmp(name, except[i]) == 0) {
                return true;
            }
        }
        return false;
    };
    // The thread's free list looked up once; a taken cookie is not cleared first, since the
    // copy overwrites every field.
    CookieFreeList* list = freeList();
    for (const Cookie* o = other->m_head; o != nullptr; o = o->m_next) {
        if (count != 0 && excepted(o)) {
            continue;
        }
        Cookie* c = CookieFreeList::take(list);
        if (c == nullptr) {
            // When memory runs out the set keeps the copies made so far; no error is reported.
            return;
        }
        *c = *o;
        append(c);
    }
}

size_t CookieSet::getSize() const {
    size_t sum = 0;
    for (const Cookie* c = m_head; c != nullptr; c = c->m_next) {
        sum += c->getSize();
    }
    return sum;
}

// ---- CookieSetIterator ----

CookieSetIterator::CookieSetIterator(CookieSet* set) : m_readOnly(0), m_set(set) {
    if (m_set != nullptr) {
        m_set->m_iterating = 1;
    }
}

CookieSetIterator::CookieSetIterator(const CookieSet* set)
    : m_readOnly(1), m_set(const_cast<CookieSet*>(set)) {
    if (m_set != nullptr) {
        m_set->m_iterating = 1;
    }
}

// The destructor writes to the set, so an iterator must not outlive it.
CookieSetIterator::~CookieSetIterator() {
    if (m_set != nullptr) {
        m_set->m_iterating = 0;
    }
}

// The iterator starts before the first cookie, so this has to be called once before there is a
// current one. After the last cookie it goes on returning 0.
uint8_t CookieSetIterator::moveNext() {
    if (m_set == nullptr) {
        return 0;
    }
    if (m_atStart) {
        m_atStart = 0;
        m_current = m_set->m_head;
    } else if (m_current != nullptr) {
        m_current = m_current->m_next;
    }
    return m_current != nullptr ? 1 : 0;
}

// Takes the current cookie out and hands it to the caller. The iterator steps back, so that the
// next moveNext() gives the cookie after the removed one: in A, B, C with B removed, the current
// one becomes A and moveNext() gives C. Call moveNext() before removing again, or A would be taken
// out.
Cookie* CookieSetIterator::removeCurrent() {
    if (m_set == nullptr || m_current == nullptr) {
        return nullptr;
    }
    Cookie* c = m_current;
    Cookie* prev = nullptr;
    if (c != m_set->m_head) {
        // The list has forward links only, so the predecessor is searched from the head.
        prev = m_set->m_head;
        while (prev != nullptr && prev->m_next != c) {
            prev = prev->m_next;
        }
        // The current cookie has left the set by another way; nothing is changed.
        if (prev == nullptr) {
            return nullptr;
        }
        m_current = prev;
    } else {
        // The head has no predecessor to step back to; the restart makes moveNext() give the new
        // head.
        m_atStart = 1;
        m_current = nullptr;
    }
    m_set->unlink(prev, c);
    return c;
}

void CookieSetIterator::removeDestroyCurrent() {
    // release() accepts the cookie because unlink() cleared its held mark, and it ignores a null.
    Cookie::release(removeCurrent());
}

// ---- header parsing ----

enum CookieAttrType : int32_t {
    // Not an attribute. In a Cookie header such a token starts a new cookie; in a Set-Cookie
    // header it is ignored.
    attrNone = 0,
    attrComment = 2,
    attrDomain = 3,
    attrMaxAge = 4,
    attrPath = 5,
    attrSecure = 6,
    attrVersion = 7,
    attrExpires = 8,
    attrHttpOnly = 9,
};

namespace {

// A stretch of a header value.
struct Text {
    // Points into the header text and is not NUL-terminated, so it is valid only as long as that
    // text and always has to be used with its length.
    const char* data = "";
    size_t length = 0;
};

bool isLWS(char c) {
    return c == ' ' || c == '\t';
}

// The stretch [begin, end) without its leading and trailing blanks.
Text stripLWS(const char* begin, const char* end) {
    // For a stretch of blanks only, begin meets end and the length is 0.
    while (begin < end && isLWS(*begin)) {
        ++begin;
    }
    while (end > begin && isLWS(end[-1])) {
        --end;
    }
    return Text{begin, static_cast<size_t>(end - begin)};
}

// The first ';' in [p, end), or null: sixteen bytes a step for the first two steps that fit
// (cookie values are mostly longer than a word), the rest through memchr, whose wider steps
// pay for its call on long values.
inline const char* findSemicolon(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i semi = _mm_set1_epi8(';');
    // A step is taken only while 16 bytes remain, so the load does not read past end.
    for (int step = 0; step < 2 && end - p >= 16; ++step) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, semi));
        if (mask != 0) {
            // Bit i of the mask stands for byte i: "abc;" at the start sets bit 3, and the count
            // of trailing zeros gives p + 3.
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    return static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
}

// One header value being read: it ends at its length or at its first NUL byte.
struct Cursor {
    const char* at;
    const char* end;
};

// A value the parser read holds no NUL (a NUL is never header text): it is not searched.
template <bool kMayHoldNul>
Cursor startReading(const char* text, size_t length) {
    if constexpr (kMayHoldNul) {
        // A value of 7 bytes such as "a=1", a NUL and "b=2" is read as "a=1" alone.
        const auto* nul = static_cast<const char*>(std::memchr(text, '\0', length));
        return Cursor{text, nul != nullptr ? nul : text + length};
    }
    return Cursor{text, text + length};
}

// Reads one ';'-separated token at the cursor: the text before the first '=' is the name, the
// rest the value (a value that opens a double quote runs to the closing one); without '=' the
// whole token is the name. Both are stretches of the header value, without their blanks.
inline __attribute__((always_inline)) void getCookieAttr(Cursor* cursor, Text* name, Text* value, uint8_t* endOfHeader, uint8_t* equalsFound,
                   bool tracing) {
    *equalsFound = 0;
    *endOfHeader = 0;
    *name = Text{};
    *value = Text{};
    const char* end = cursor->end;
    const char* p = cursor->at;
    // Blanks and ';' before a token are passed together, so empty tokens as in ";; a=1" yield
    // nothing of their own.
    while (p < end && (isLWS(*p) || *p == ';')) {
        ++p;
    }
    const char* token = p;
    const char* val = nullptr;
    // Stores the stretch up to stop as the value once '=' was seen, else as the name.
    auto finish = [&](const char* stop) {
        Text t = stripLWS(*equalsFound ? val : token, stop);
        *(*equalsFound ? value : name) = t;
    };
    if (p == end) {
        *endOfHeader = 1;
        cursor->at = p;
    } else {
        for (;;) {
            if (p == end) {
                *endOfHeader = 1;
                finish(p);
                cursor->at = p;
                break;
            }
            char c = *p;
            // Only the first '=' divides: "a=b=c" gives the name "a" and the value "b=c".
            if (c == '=' && *equalsFound == 0) {
                *equalsFound = 1;
                *name = stripLWS(token, p);
                val = p + 1;
                while (val < end && isLWS(*val)) {
                    ++val;
                }
                // "a=" at the end of the header: the value stays empty, and finish() is not
                // needed.
                if (val == end) {
                    *endOfHeader = 1;
                    cursor->at = val;
                    break;
                }
                p = val;
                // Jumping over the quoted part keeps a ';' inside it in the value. The quotes stay
                // too: a="x;y" gives "x;y" with both of them.
                if (*p == '"') {
                    const auto* close =
                        static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
                    if (close != nullptr) {
                        p = close + 1;
                    } else {
                        // Without a closing quote the scan resumes at the last byte, so a ';'
                        // there still ends the token. When the opening quote is itself the last
                        // byte, p is moved to end instead, or the same quote would be looked at
                        // again without end.
                        p = end - 1;
                        if (p == val) {
                            ++p;
                        }
                    }
                }
                continue;
            }
            if (c == ';') {
                finish(p);
                cursor->at = p + 1;
                // A final ';' also ends the header, so "a=1;" gives one token and no empty one
                // after it.
                if (p + 1 == end) {
                    *endOfHeader = 1;
                }
                break;
            }
            ++p;
            // Once '=' was seen only a ';' can end the token; before that both characters matter.
            if (*equalsFound) {
                const auto* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
                p = semi != nullptr ? semi : end;
            } else {
                while (p < end && *p != '=' && *p != ';') {
                    ++p;
                }
            }
        }
    }
    if (tracing) {
        trace(9, "Name: %.*s, Value: %.*s, End of Header: %d, Equals Found: %d", static_cast<int>(name->length),
              name->data, static_cast<int>(value->length), value->data, *endOfHeader, *equalsFound);
    }
}

// The bytes that end a plain cookie name.
constexpr auto makeNameStops() {
    // One entry per byte value, filled at compile time. It must list the same four characters as
    // the SSE2 comparisons in findNameStop(), which uses it for the last bytes.
    struct Map {
        bool m[256];
    } map{};
    for (unsigned char c : {'=', ';', ' ', '\t'}) {
        map.m[c] = true;
    }
    return map;
}
constexpr auto kNameStop = makeNameStops();

// The first byte at or after p (before end) that ends a plain cookie name; end when there is
// none. Sixteen bytes at a time where SSE2 is there.
inline const char* findNameStop(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(';'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    // The cast matters: where char is signed, a byte of 0x80 or above would give a negative index.
    while (p < end && !kNameStop.m[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

// The common token "name=value" (no blank before or right after '=', the value not quoted),
// read exactly as getCookieAttr reads it, without tracing. For any other token false, with the
// cursor moved past the separators only, for getCookieAttr to read it.
inline bool getPlainCookieAttr(Cursor* cursor, Text* name, Text* value, uint8_t* endOfHeader) {
    const char* end = cursor->end;
    const char* p = cursor->at;
    while (p < end && (isLWS(*p) || *p == ';')) {
        ++p;
    }
    // Stored before the token is judged, so that after a false answer getCookieAttr() starts at
    // the same token.
    cursor->at = p;
    const char* token = p;
    p = findNameStop(p, end);
    // A blank, a ';' or the end before '=' means a token that needs the full reader.
    if (p == end || *p != '=') {
        return false;
    }
    const char* val = p + 1;
    // An empty value at the end, blanks after '=' and quoted values have rules of their own in
    // getCookieAttr().
    if (val == end || isLWS(*val) || *val == '"') {
        return false;
    }
    const char* semi = findSemicolon(val, end);
    const char* stop = semi != nullptr ? semi : end;
    *name = Text{token, static_cast<size_t>(p - token)};
    *value = stripLWS(val, stop);
    // For "a=1;" the cursor lands on end, and the header counts as finished, just as in
    // getCookieAttr().
    cursor->at = semi != nullptr ? semi + 1 : end;
    *endOfHeader = cursor->at == end ? 1 : 0;
    return true;
}

// Matches the name without regard to case against the known attribute words. In the Cookie form
// the word must follow a '$', so "$Path" is an attribute while "Path" is an ordinary cookie; the
// Set-Cookie form takes the bare word.
CookieAttrType getCookieAttrType(Text name, uint8_t setCookieForm, bool tracing) {
    CookieAttrType type = attrNone;
    const char* word = name.data;
    size_t length = name.length;
    if (length >= 4 && (setCookieForm || word[0] == '$')) {
        if (!setCookieForm) {
            ++word;
            --length;
        }
        char lower[16];
        // A name too long for the buffer cannot be one of the words and stays attrNone.
        if (length < sizeof lower) {
            for (size_t i = 0; i < length; ++i) {
                char c = word[i];
                lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            }
            lower[length] = '\0';
            if (std::strcmp(lower, "comment") == 0) {
                type = attrComment;
            } else if (std::strcmp(lower, "domain") == 0) {
                type = attrDomain;
            } else if (std::strcmp(lower, "max-age") == 0) {
                type = attrMaxAge;
            } else if (std::strcmp(lower, "path") == 0) {
                type = attrPath;
            } else if (std::strcmp(lower, "secure") == 0) {
                type = attrSecure;
            } else if (vx_cfg.junction_pass_http_only_cookie_attr != 0 && std::strcmp(lower, "httponly") == 0) {
                // Known only while the setting is on. When it is off, HttpOnly counts as an
                // unknown word and a Set-Cookie header loses it.
                type = attrHttpOnly;
            } else if (std::strcmp(lower, "version") == 0) {
                type = attrVersion;
            } else if (std::strcmp(lower, "expires") == 0) {
                type = attrExpires;
            }
        }
    }
    if (tracing) {
        trace(8, "CII EXIT %s with status:  0x%8.8lx", "getCookieAttrType", static_cast<unsigned long>(type));
    }
    return type;
}

// Stores one attribute. A later one of the same kind overwrites the earlier, unlike in
// Cookie::fromString(), where the first counts. attrNone stores nothing.
void setCookieAttr(Cookie* cookie, Text value, CookieAttrType type, bool tracing) {
    if (tracing) {
        trace(9, "Attr Type: %d, Attr Value: %.*s", static_cast<int>(type), static_cast<int>(value.length),
              value.data);
    }
    ZUTF8String* member = nullptr;
    switch (type) {
        case attrComment:
            member = &cookie->comment;
            break;
        case attrDomain:
            member = &cookie->domain;
            break;
        case attrMaxAge:
            member = &cookie->maxAge;
            break;
        case attrPath:
            member = &cookie->path;
            break;
        case attrVersion:
            member = &cookie->version;
            break;
        case attrExpires:
            member = &cookie->expires;
            break;
        case attrSecure:
            // The flags ignore any value given with them.
            cookie->secure = 1;
            break;
        case attrHttpOnly:
            cookie->httpOnly = 1;
            break;
        default:
            break;
    }
    if (member != nullptr) {
        member->assign(value.data, value.length);
    }
}

// getCookieAttrType for the Cookie form, where only a name of four or more bytes that starts
// with '$' can be an attribute.
inline CookieAttrType requestAttrType(Text name, bool tracing) {
    // With tracing on, the full function runs even for plain names, so that its exit line is
    // written.
    if (!tracing && (name.length < 4 || name.data[0] != '$')) {
        return attrNone;
    }
    return getCookieAttrType(name, 0, tracing);
}

CookieSet::replaceCond parseCond() {
    // With the setting on, a cookie replaces one of the same name and path; with it off, cookies
    // of the same name are all kept, in header order.
    return vx_cfg.server_pre_410_cookie_handling != 0 ? CookieSet::replaceByNamePath : CookieSet::appendAlways;
}

Cookie* startCookie(CookieFreeList* list, Text name, Text value, const char* limit) {
    // The texts are copied into the cookie, so the caller may reuse name and value for the next
    // token.
    return CookieFreeList::takeNamed(list, name.data, name.length, value.data, value.length, limit);
}

}  // namespace

namespace {

// One call a request with cookies: everything it calls here is inlined into it.
template <bool kMayHoldNul>
__attribute__((flatten)) void addCookies(CookieSet& set, const char* text, size_t length) {
    if (text == nullptr || length == 0) {
        return;
    }
    bool tracing = traceOn(8);
    if (tracing) {
        trace(8, "CII Entry: %s parm: %.*s", "addCookieToSet", static_cast<int>(length), text);
    }
    bool detail = tracing && traceOn(9);
    CookieSet::replaceCond cond = parseCond();
    // Looked up once and passed on, to spare one look-up per cookie.
    CookieFreeList* list = freeList();
    Cursor cursor = startReading<kMayHoldNul>(text, length);
    Text name;
    Text value;
    // The cookie being collected. It enters the set only when the next one starts or the header
    // ends, because attributes such as $Path follow the cookie they belong to.
    Cookie* current = nullptr;
    auto putCurrent = [&] {
        if (current != nullptr) {
            // The set owns the cookie from here; the pointer is cleared so that it is not put in
            // twice.
            set.put(current, cond, nullptr);
            current = nullptr;
        }
    };
    uint8_t end = 0;
    uint8_t equals = 0;
    while (end == 0) {
        // The short reader writes no trace, so it is passed over when level 9 is on. It reports
        // only tokens with '=', hence equals is set by hand.
        if (!detail && getPlainCookieAttr(&cursor, &name, &value, &end)) {
            equals = 1;
        } else {
            getCookieAttr(&cursor, &name, &value, &end, &equals, detail);
        }
        if (equals == 0) {
            CookieAttrType type = requestAttrType(name, tracing);
            if (type == attrSecure) {
                if (current != nullptr) {
                    current->secure = 1;
                }
            } else if (type == attrHttpOnly) {
                if (current != nullptr) {
                    current->httpOnly = 1;
                }
            } else if (type == attrNone) {
                // A token without '=' that is no attribute is a cookie with an empty value. A text
                // attribute without '=', such as "$Path" alone, fits none of these branches and is
                // dropped.
                putCurrent();
                current = startCookie(list, name, Text{}, cursor.end);
            }
        } else if (name.length == 0) {
            // "=v" is kept as a cookie with an empty name.
            putCurrent();
            current = startCookie(list, name, value, cursor.end);
        } else {
            CookieAttrType type = requestAttrType(name, tracing);
            if (type == attrNone) {
                putCurrent();
                current = startCookie(list, name, value, cursor.end);
            } else if (current != nullptr) {
                // Attributes belong to the cookie before them. With none yet, all but $Version are
                // dropped.
                setCookieAttr(current, value, type, detail);
            } else if (type == attrVersion) {
                // In "$Version=1; a=1" the version comes before any cookie and gets a nameless one
                // of its own. The token "a=1" then puts that one into the set and starts a new
                // cookie.
                current = CookieFreeList::take(list);
                if (current != nullptr) {
                    // take() does not clear the cookie, and here only the version is assigned.
                    current->reset();
                    current->version.assign(value.data, value.length);
                }
            }
        }
    }
    // No token follows the last cookie to push it into the set.
    putCurrent();
    if (tracing) {
        trace(8, "CII EXIT: %s", "addCookieToSet");
    }
}

template <bool kMayHoldNul>
void addSetCookie(CookieSet& set, const char* text, size_t length) {
    if (text == nullptr || length == 0) {
        return;
    }
    bool tracing = traceOn(8);
    if (tracing) {
        trace(8, "CII Entry: %s parm: %.*s", "addSetCookieToSet", static_cast<int>(length), text);
    }
    bool detail = tracing && traceOn(9);
    CookieSet::replaceCond cond = parseCond();
    CookieFreeList* list = freeList();
    Cursor cursor = startReading<kMayHoldNul>(text, length);
    Text name;
    Text value;
    uint8_t end = 0;
    uint8_t equals = 0;
    // The first token is always the cookie's own name and value, even when its name is an
    // attribute word: "Path=/x" at the start gives a cookie named "Path".
    getCookieAttr(&cursor, &name, &value, &end, &equals, detail);
    Cookie* cookie = startCookie(list, name, value, cursor.end);
    if (cookie == nullptr) {
        return;
    }
    while (end == 0) {
        getCookieAttr(&cursor, &name, &value, &end, &equals, detail);
        CookieAttrType type = getCookieAttrType(name, 1, tracing);
        // Text attributes count only with '=': "Path=" stores an empty path, while "Path" alone is
        // ignored. The two flags need no '='.
        if (equals != 0 || type == attrSecure || type == attrHttpOnly) {
            setCookieAttr(cookie, value, type, detail);
        }
    }
    // The cookie goes in after all its attributes are read, since replacing by name and path needs
    // the path.
    set.put(cookie, cond, nullptr);
    if (tracing) {
        trace(8, "CII EXIT: %s", "addSetCookieToSet");
    }
}

}  // namespace

// For text of any origin: it is searched for a NUL first and read up to it.
void addCookieToSet(CookieSet& set, const char* text, size_t length) {
    addCookies<true>(set, text, length);
}

// The caller must know that the text holds no NUL; this is not tested, and a NUL would become part
// of a name or value.
void addParsedCookieToSet(CookieSet& set, const char* text, size_t length) {
    addCookies<false>(set, text, length);
}

void addSetCookieToSet(CookieSet& set, const char* text, size_t length) {
    addSetCookie<true>(set, text, length);
}

// The same condition on the text as for addParsedCookieToSet().
void addParsedSetCookieToSet(CookieSet& set, const char* text, size_t length) {
    addSetCookie<false>(set, text, length);
}

// Adds to the cookies the message already has; they are not cleared first.
void addCookieToSet(HTTPMessage& message, const ZUTF8String& value) {
    addCookieToSet(message.getCookies(), value.c_str(), value.length());
}

void addSetCookieToSet(HTTPMessage& message, const ZUTF8String& value) {
    addSetCookieToSet(message.getCookies(), value.c_str(), value.length());
}
