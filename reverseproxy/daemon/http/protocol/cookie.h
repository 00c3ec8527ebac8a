// Cookies of the reverse proxy's HTTP messages. A request's Cookie lines and a response's
// Set-Cookie lines are parsed into Cookie records held, in arrival order, by the message's
// CookieSet; the writer turns the set back into header lines. The set owns its cookies, each
// in one set at a time: a cookie put into a set belongs to the set until the set unlinks it
// (removeSpecificCookie, removeCurrent) and hands it back to the caller, who then owns it. A
// cookie that a set or the free list holds is never released or put anywhere by the caller:
// Cookie::release and CookieSet::put leave such a cookie alone, so a slip cannot cut a set's
// chain or hand one cookie out twice. The session, authentication, junction cookie-jar and filter code read
// and change cookies only through these classes. A cookie also has a text form (appendToString
// and fromString) in which sessions store it, and the tests for expiry, path and domain that
// decide whether a stored cookie goes to a back end.
//
// For the request path, cookies come from a per-thread free list (Cookie::make, and the set
// hands destroyed cookies back with Cookie::release), so a reused message parses cookies without
// allocating. A set links its cookies through the cookies themselves (no nodes), and emptying it
// hands the whole chain to the free list at once; a cookie is cleared when it is taken again, so
// its lines are read once, right where they are filled. No locking: a set belongs to its
// message, which one thread handles at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksz/ksz.h"

class HTTPMessage;

// The link, expiry, flags, name and value come first, the attribute texts (mostly empty) after.
// Not aligned to cache lines: a request's cookies take fewer lines packed.
class Cookie {
    // The next cookie of the set or of the free list holding this one; never copied.
    Cookie* m_next = nullptr;

  public:
    Cookie() = default;
    Cookie(const Cookie& other);
    Cookie& operator=(const Cookie& other);
    ~Cookie() = default;

    // A cleared cookie from this thread's free list, or a new one; null when memory runs out.
    static Cookie* make();
    // Destroys a heap cookie the caller owns: kept on this thread's free list (bounded; cleared
    // when taken again), or deleted. A cookie a set or the free list holds is left to it.
    static void release(Cookie* cookie);

    // Copies the eight texts and both flags, not the cached expiry.
    void copyFrom(const Cookie* other);
    // The sum of the lengths of the eight texts.
    size_t getSize() const;
    // 1 when the cookie has an Expires text and it is due (or is no date).
    uint32_t hasExpired();
    // 0 when Max-Age is given and its leading number is 0 or negative, else 1.
    uint32_t maxAgeValid() const;
    // Whether the cookie's path covers the request path: empty, equal, or a prefix that ends at
    // a '/' (its own last character, or the request path's next one).
    uint32_t matchPath(const ZUTF8String* requestPath) const;
    // matchPath, then (checkDomain) the domain against the host; may clear the domain.
    uint32_t validate(const ZUTF8String* requestPath, const ZUTF8String* host, uint32_t keepSuffixDomain,
                      uint32_t checkDomain);
    uint32_t match(const ZUTF8String* requestPath, const ZUTF8String* host, uint32_t keepSuffixDomain,
                   uint32_t checkDomain);
    // Names equal ignoring case, paths and domains exactly equal.
    uint32_t isEqual(const Cookie* other) const;
    // 1 when value, comment, max-age, expires or version differ; 0 for a null other.
    uint32_t hasChanged(const Cookie* other) const;
    // True when the Domain does not fit the host (the cookie must be dropped); false when it
    // may stay, possibly with its Domain cleared (kept only for a fitting suffix domain with
    // keepSuffixDomain set).
    bool domainMatchesHost(const char* host, int32_t domainLength, uint32_t keepSuffixDomain);
    // Appends "name=value; Comment=..; Domain=..; Max-Age=..; Expires=..; Path=..; Version=..;
    // Secure; HttpOnly" (only the attributes that are set).
    void appendToString(ZUTF8String* out) const;
    // Reads appendToString's form (all but the version) into this new cookie. A value or
    // attribute text that starts with a double quote runs to the closing quote (kept), so a
    // ';' inside the quotes is part of it.
    void fromString(const char* text);
    // Max-Age 0 and an Expires date in the past: the browser deletes the cookie.
    void makeClearCookie();
    // Expires "Tue, 19-Jan-2038 03:14:07 GMT".
    void makeMaxExpiry();
    // Back to the state of a new cookie; the strings keep their storage.
    void reset();

    int64_t expiryTime = 0;  // 0 not parsed yet, -1 no date, else seconds since 1970 GMT
    uint8_t secure = 0;
    uint8_t httpOnly = 0;

  private:
    // Set while a set or the free list holds the cookie (m_next is theirs); never copied.
    uint8_t m_held = 0;

  public:
    ZUTF8String name;
    ZUTF8String value;  // as received, quotes included
    ZUTF8String comment;
    ZUTF8String domain;
    ZUTF8String maxAge;
    ZUTF8String expires;
    ZUTF8String path;
    ZUTF8String version;

  private:
    // reset for a cookie whose name and value are assigned next.
    void resetAttributes();
    friend struct CookieFreeList;
    friend class CookieSet;
    friend class CookieSetIterator;
};

class CookieSetIterator;

class CookieSet {
  public:
    enum replaceCond : int32_t {
        replaceByName = 1,
        replaceByNamePath = 2,
        replaceByNamePathDomain = 3,
        appendAlways = 4,
    };

    CookieSet() = default;
    CookieSet(const CookieSet& other);
    CookieSet& operator=(const CookieSet& other);
    ~CookieSet();

    size_t numEntries() const { return static_cast<size_t>(m_count); }
    // Takes the cookie: replaces the first cookie that meets cond (keeping its place) or
    // appends. *replaced (when given) tells which. A cookie a set already holds is not taken
    // (*replaced 0).
    void put(Cookie* cookie, replaceCond cond, uint8_t* replaced) {
        if (cookie != nullptr && cookie->m_held != 0) {
            if (replaced != nullptr) {
                *replaced = 0;
            }
            return;
        }
        if (cond == appendAlways && cookie != nullptr) {
            if (replaced != nullptr) {
                *replaced = 0;
            }
            append(cookie);
        } else {
            putMatching(cookie, cond, replaced);
        }
    }
    // The first cookie of exactly that name, or null.
    Cookie* getByName(const char* name) const;
    // Destroys every cookie of exactly that name.
    void removeByName(const char* name);
    // Unlinks this very cookie; the caller owns it afterwards.
    void removeSpecificCookie(const Cookie* cookie);
    // Destroys every cookie. Mostly the set is empty already: looked at here, without a call.
    void empty() {
        if (m_head != nullptr) {
            giveAll();
        }
    }
    // empty, then a deep copy of each cookie of other, in order.
    void copyFrom(const CookieSet* other) { copyFrom(other, nullptr, 0); }
    // The same without the cookies named exactly as one of the count names of except (null
    // and empty names match none).
    void copyFrom(const CookieSet* other, const char* const* except, size_t count);
    size_t getSize() const;

  private:
    friend class CookieSetIterator;
    void append(Cookie* cookie) {
        cookie->m_next = nullptr;
        cookie->m_held = 1;
        (m_tail != nullptr ? m_tail->m_next : m_head) = cookie;
        m_tail = cookie;
        ++m_count;
    }
    void putMatching(Cookie* cookie, replaceCond cond, uint8_t* replaced);
    // empty for a set holding cookies.
    void giveAll();
    // Unlinks cookie, which follows prev (null: the first).
    void unlink(Cookie* prev, Cookie* cookie);

    uint8_t m_iterating = 0;
    int32_t m_count = 0;
    Cookie* m_head = nullptr;
    Cookie* m_tail = nullptr;
};

class CookieSetIterator {
  public:
    explicit CookieSetIterator(CookieSet* set);
    explicit CookieSetIterator(const CookieSet* set);
    CookieSetIterator(const CookieSetIterator&) = default;
    CookieSetIterator& operator=(const CookieSetIterator&) = default;
    ~CookieSetIterator();

    uint8_t moveNext();
    Cookie* getCurrent() const { return m_current; }
    const Cookie* getConstCurrent() const { return getCurrent(); }
    // Unlinks the current cookie and hands it to the caller; the next moveNext yields the one
    // that followed it. Only after moveNext answered 1.
    Cookie* removeCurrent();
    void removeDestroyCurrent();

  private:
    uint8_t m_readOnly;
    uint8_t m_atStart = 1;
    Cookie* m_current = nullptr;
    CookieSet* m_set;
};

// Parses one Cookie header value into the message's cookie set.
void addCookieToSet(HTTPMessage& message, const ZUTF8String& value);
// Parses one Set-Cookie header value (one cookie) into the message's cookie set.
void addSetCookieToSet(HTTPMessage& message, const ZUTF8String& value);
// The same into a set; cond is the replace condition the settings choose.
void addCookieToSet(CookieSet& set, const char* value, size_t length);
void addSetCookieToSet(CookieSet& set, const char* value, size_t length);
// The same for a value the header parser read: it never holds a NUL byte (the forms above end
// a value at its first NUL), so it is not searched for one.
void addParsedCookieToSet(CookieSet& set, const char* value, size_t length);
void addParsedSetCookieToSet(CookieSet& set, const char* value, size_t length);
