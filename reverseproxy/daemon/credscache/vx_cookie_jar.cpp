/*
 * Keeps back-end cookies in per-key sets and a separate set of cookies to be deleted later, with
 * one reader-writer lock guarding both. Responses fill the sets: a cookie matching a stored
 * pattern moves from the response into the jar, while one matching a reset pattern is copied and
 * left in place. Requests then draw copies of the stored cookies that match host and path, and a
 * reset message receives a clearing cookie for each managed one. Two session-data items turn the
 * sets into escaped text and back, using change flags that the mutating methods raise. Private
 * helpers that touch the sets take no lock themselves, so their callers must hold it.
 */
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"

#include <cctype>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// Key shared by the junctions that share cookies, so a cookie stored through one of them is found
// through the others.
constexpr const char* kAllKey = "all";

// A null text gives an empty string. The cast to unsigned char matters because std::tolower is
// undefined for negative values other than EOF, which bytes above 127 would be where char is
// signed.
std::string lowered(const char* text) {
    std::string s = text != nullptr ? text : "";
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Lowers the name before matching; with patterns lowered by split, the comparison ignores case, so
// "JSESSIONID" matches "jsession*". Returns at the first hit, and an empty pattern list matches
// nothing.
bool matchesAny(const std::vector<std::string>& patterns, const char* name) {
    const std::string lower = lowered(name);
    for (const auto& p : patterns) {
        if (wildmat(lower.c_str(), p.c_str()) != 0) {
            return true;
        }
    }
    return false;
}

// Appends to the output without clearing it. "A,,b*" gives "a" and "b*": at the second comma p
// equals start, so the empty piece is dropped. Spaces stay part of a piece.
void split(const char* text, std::vector<std::string>* out) {
    if (text == nullptr) {
        return;
    }
    const char* start = text;
    // The loop has no end condition because the terminating null must still be handled as a
    // separator, or the last piece would be lost.
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (p > start) {
                out->push_back(lowered(std::string(start, p).c_str()));
            }
            if (*p == '\0') {
                break;
            }
            start = p + 1;
        }
    }
}

// The jar text separates keys with "#" and cookies with ";;" and ends sections with ";;;".
// Those characters (and the escape character) inside a key or a cookie's texts are written
// as "%23", "%3B" and "%25", so that no back-end value can end a cookie or plant a section.
void appendEscaped(std::string* out, const char* text, size_t length) {
    // The text "a;b%" becomes "a%3Bb%25". Escaping the percent sign itself keeps the coding
    // reversible: a literal "%3B" is written as "%253B" and comes back as "%3B", not as a
    // semicolon.
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
            case '%':
                out->append("%25");
                break;
            case ';':
                out->append("%3B");
                break;
            case '#':
                out->append("%23");
                break;
            default:
                out->push_back(text[i]);
        }
    }
}

// Exact inverse of appendEscaped. It accepts just the three sequences written there, in upper
// case, and fails on any other percent sign. On failure the output holds the part decoded so far,
// so callers must not use it.
bool unescape(const char* text, size_t length, std::string* out) {
    out->clear();
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // An escape needs three characters. In "ab%2" the percent sign is at 2 and the length is
        // 4, so 2 remain and the text is rejected before the comparison could read beyond the
        // given length.
        if (length - i < 3) {
            return false;
        }
        if (std::strncmp(text + i, "%25", 3) == 0) {
            out->push_back('%');
        } else if (std::strncmp(text + i, "%3B", 3) == 0) {
            out->push_back(';');
        } else if (std::strncmp(text + i, "%23", 3) == 0) {
            out->push_back('#');
        } else {
            return false;
        }
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
    }
    return true;
}

// Applies f to each of the cookie's texts; false as soon as f fails.
template <class F>
bool forEachText(Cookie* c, F f) {
    // Serializing and deserializing both go through this list, which keeps escaping and unescaping
    // symmetrical. A text field added to one direction alone would come back altered.
    for (ZUTF8String* t : {&c->name, &c->value, &c->comment, &c->domain, &c->maxAge, &c->expires,
                           &c->path, &c->version}) {
        if (!f(t)) {
            return false;
        }
    }
    return true;
}

// Returns a cookie independent of the source, which lets it outlive the lock or the message it
// came from. The caller owns it, and null means that memory ran out, which is already logged here.
Cookie* copyOf(const Cookie* cookie) {
    Cookie* c = Cookie::make();
    if (c == nullptr) {
        VXSES_LOG_NO_MEMORY();
        return nullptr;
    }
    c->copyFrom(cookie);
    return c;
}

// Each lookup and store of a junction's set must go through this choice, otherwise cookies would
// be stored under one key and searched under another.
const char* keyOf(const VXCookieJarJunction& j) { return j.shareCookies ? kAllKey : j.name; }

}  // namespace

// Adds to the lists already held, so a second call extends the patterns instead of replacing them.
void VXCookieJarPatterns::load(const char* storedList, const char* resetList) {
    split(storedList, &m_stored);
    split(resetList, &m_reset);
}

// Tests the stored list, not the reset list: "managed" here means that the jar takes the cookie
// away from the browser.
bool VXCookieJarPatterns::isManaged(const char* name) const { return matchesAny(m_stored, name); }
bool VXCookieJarPatterns::isReset(const char* name) const { return matchesAny(m_reset, name); }

void VXCookieJar::initTrace() { vx_session_trace_setup(); }

void VXCookieJar::setupData(VXSessionDataRegistry* registry) {
    // The constructor looks up its item keys by these same class and instance names, so the two
    // places have to agree.
    registry->registerData(VX_JAR_STORED_CLASS, VX_JAR_INSTANCE);
    registry->registerData(VX_JAR_MANAGED_CLASS, VX_JAR_INSTANCE);
}

// Both items receive this jar and a kind, 0 for stored and 1 for managed, which selects the sets
// they read and write. Without a registry both keys are 0. The reference count starts at 0, so the
// creator must take a reference, for example through VXCookieJarRef::assign.
VXCookieJar::VXCookieJar(VXSessionDataTable* table, const VXSessionDataRegistry* registry)
    : m_storedItem(table,
                   registry != nullptr
                       ? registry->getKeyForData(VX_JAR_STORED_CLASS, VX_JAR_INSTANCE)
                       : 0,
                   this, 0),
      m_managedItem(table,
                    registry != nullptr
                        ? registry->getKeyForData(VX_JAR_MANAGED_CLASS, VX_JAR_INSTANCE)
                        : 0,
                    this, 1) {
    int rc = vrwthread_rwlock_init(&m_lock, nullptr);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_CREATE, rc);
    } else {
        // Remembered so that the destructor does not destroy a lock that was not initialised.
        m_lockMade = true;
    }
}

// Reached through release once no reference remains, hence no locking. The stored sets are owned
// through raw pointers and need deleting here; the managed set is a plain member and cleans up
// after itself.
VXCookieJar::~VXCookieJar() {
    for (auto& bucket : m_stored) {
        for (auto& entry : bucket) {
            delete entry.second;
        }
    }
    if (m_lockMade) {
        vrwthread_rwlock_destroy(&m_lock);
    }
}

// A nonzero result means that the lock is not held: the caller must neither touch the sets nor
// call unlock.
int VXCookieJar::lockRead() {
    int rc = vrwthread_rwlock_rdlock(&m_lock);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
    }
    return rc;
}

int VXCookieJar::lockWrite() {
    int rc = vrwthread_rwlock_wrlock(&m_lock);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
    }
    return rc;
}

int VXCookieJar::unlock() {
    int rc = vrwthread_rwlock_unlock(&m_lock);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_UNLOCK, rc);
    }
    return rc;
}

// The count is atomic: every request of a session takes and drops a reference, which must not
// wait for the jar's lock.
uint32_t VXCookieJar::addRef() {
    // Relaxed order is enough because the caller already has a usable pointer, and the increment
    // publishes no other data.
    m_refs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t VXCookieJar::release() {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // reference. Acquire-release order makes the other holders' earlier writes visible before the
    // jar is deleted. The caller must not use its pointer afterwards.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        delete this;
    }
    return 0;
}

// The caller must hold the lock. The hash picks one of 15 buckets, for example 47 % 15 = 2, and
// the full key is then compared because different keys can share a bucket. The returned pointer is
// good while the lock is held; a writer may delete the set later.
CookieSet* VXCookieJar::findSet(const std::string& key) const {
    const Bucket& bucket = m_stored[ZUTF8String(key.c_str()).hash() % kBuckets];
    for (const auto& entry : bucket) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return nullptr;
}

// The caller must hold the write lock. The new set is allocated before an old one is deleted, so
// running out of memory leaves the existing set untouched. Replacing a set invalidates pointers
// that findSet returned for that key.
CookieSet* VXCookieJar::newSet(const std::string& key) {
    auto* set = new (std::nothrow) CookieSet();
    if (set == nullptr) {
        return nullptr;
    }
    Bucket& bucket = m_stored[ZUTF8String(key.c_str()).hash() % kBuckets];
    for (auto& entry : bucket) {
        if (entry.first == key) {
            delete entry.second;
            entry.second = set;
            return set;
        }
    }
    bucket.emplace_back(key, set);
    // Raised after the insertion. The replacing branch above has no need of it, since the key it
    // found was inserted through here and the flag is not lowered again.
    m_anySet.store(true, std::memory_order_release);
    return set;
}

const CookieSet* VXCookieJar::storedSet(const char* key) const { return findSet(key); }

// The caller must hold the write lock. Null patterns accept any cookie, which addManagedCookie
// relies on. The cookie is copied, so the message it came from keeps its own.
void VXCookieJar::noteManaged(const VXCookieJarPatterns* patterns, const Cookie* cookie) {
    if (patterns != nullptr && !patterns->isReset(cookie->name.c_str())) {
        return;
    }
    // The first cookie of a name wins: a later one with the same name but another path or value is
    // not recorded, and the item is not marked as changed.
    if (m_managed.getByName(cookie->name.c_str()) != nullptr) {
        return;
    }
    Cookie* copy = copyOf(cookie);
    if (copy == nullptr) {
        return;
    }
    uint8_t replaced = 0;
    m_managed.put(copy, CookieSet::replaceByNamePath, &replaced);
    if (replaced == 0) {
        m_managedItem.setHasChanged(1);
    }
    VXSES_TRACE(9, "Adding the managed cookie: name == %s; path == %s; domain == %s",
                cookie->name.c_str(), cookie->path.c_str(), cookie->domain.c_str());
}

// Hands out a copy because the managed cookie itself may be replaced or freed as soon as the lock
// is dropped. A null name, or one not found, leaves the output null while the status can still be
// 0, so callers must check both.
uint32_t VXCookieJar::findCookie(const char* name, Cookie** out) {
    *out = nullptr;
    int rc = lockRead();
    if (rc != 0) {
        return static_cast<uint32_t>(rc);
    }
    const Cookie* found = name != nullptr ? m_managed.getByName(name) : nullptr;
    if (found != nullptr) {
        *out = copyOf(found);
    }
    return static_cast<uint32_t>(unlock());
}

// Records the cookie whatever its name, with no pattern involved. A null cookie is a no-op that
// returns 0.
uint32_t VXCookieJar::addManagedCookie(const Cookie* cookie) {
    if (cookie == nullptr) {
        return 0;
    }
    int rc = lockWrite();
    if (rc != 0) {
        return static_cast<uint32_t>(rc);
    }
    noteManaged(nullptr, cookie);
    return static_cast<uint32_t>(unlock());
}

uint32_t VXCookieJar::clearStoredCookies(const VXCookieJarJunction& junction,
                                         const std::vector<std::string>& patterns,
                                         HTTPMessage* request) {
    // The request is filtered before the lock is taken, since it is not jar data; its matching
    // cookies are gone even when locking fails. The patterns apply to the request alone, while the
    // junction's stored set is emptied completely.
    if (request != nullptr) {
        CookieSetIterator it(&request->getCookies());
        while (it.moveNext() != 0) {
            if (matchesAny(patterns, it.getCurrent()->name.c_str())) {
                it.removeDestroyCurrent();
            }
        }
    }
    int rc = lockWrite();
    if (rc != 0) {
        VXSES_TRACE(6, "RETURN VXCookieJar::clearStoredCookies Error obtaining lock - status:  0x%8.8lx",
                    static_cast<unsigned long>(rc));
        return static_cast<uint32_t>(rc);
    }
    CookieSet* set = findSet(keyOf(junction));
    if (set != nullptr && set->numEntries() != 0) {
        // The empty set stays in its bucket under the same key. The change flag is raised just
        // when there was something to remove, which avoids replicating an unchanged jar.
        set->empty();
        m_storedItem.setHasChanged(1);
    }
    rc = unlock();
    if (rc != 0) {
        VXSES_TRACE(6, "RETURN VXCookieJar::clearStoredCookies Error unlocking - status:  0x%8.8lx",
                    static_cast<unsigned long>(rc));
    }
    return static_cast<uint32_t>(rc);
}

// Works in two passes. Under the read lock it copies applicable cookies into the request and
// collects expired ones; if there are any, it takes the write lock to remove them. Most of the
// work can thus run in parallel for requests of one session.
void VXCookieJar::prepareRequest(HTTPMessage* request, const char* host, const char* path,
                                 const VXCookieJarJunction* junction, bool sslJunction,
                                 uint32_t keepSuffixDomain, uint32_t checkDomain) {
    VXSES_TRACE(6, "ENTER VXCookieJar::prepareRequest");
    if (request == nullptr || junction == nullptr || host == nullptr || path == nullptr) {
        VXSES_TRACE(6, "RETURN VXCookieJar::prepareRequest An input parameter was NULL");
        return;
    }
    // A jar that never stored a back-end cookie has none to add: no lock, no look-up.
    if (!m_anySet.load(std::memory_order_acquire)) {
        VXSES_TRACE(6, "RETURN VXCookieJar::prepareRequest");
        return;
    }
    if (lockRead() != 0) {
        VXSES_TRACE(6, "RETURN VXCookieJar::prepareRequest");
        return;
    }
    const ZUTF8String requestPath(path);
    const ZUTF8String requestHost(host);
    // Holds copies rather than pointers into the set, because another thread may free the stored
    // cookies between the two locks.
    std::vector<Cookie*> expired;
    CookieSet* set = findSet(keyOf(*junction));
    if (set != nullptr) {
        CookieSetIterator it(static_cast<const CookieSet*>(set));
        while (it.moveNext() != 0) {
            Cookie* c = it.getCurrent();
            // match may clear a suffix domain: decide on a copy, so the stored one is kept.
            Cookie probe(*c);
            if (probe.match(&requestPath, &requestHost, keepSuffixDomain, checkDomain) != 0 &&
                probe.hasExpired() == 0) {
                // A cookie marked secure is held back from a junction that does not use SSL, but
                // remains stored.
                if (c->secure != 0 && !sslJunction) {
                    continue;
                }
                // Copied from the probe, so the request gets the domain as match left it.
                Cookie* copy = copyOf(&probe);
                if (copy != nullptr) {
                    VXSES_TRACE(9,
                                "VXCookieJar::prepareRequest Putting cookie [name: %s, path: %s, "
                                "domain: %s] into request.",
                                copy->name.c_str(), copy->path.c_str(), copy->domain.c_str());
                    request->getCookies().put(copy, CookieSet::replaceByNamePathDomain, nullptr);
                }
            } else if (probe.hasExpired() != 0) {
                // Copied from the stored cookie instead of the probe, whose domain match may have
                // cleared; the later isEqual comparison needs the original fields.
                Cookie* copy = copyOf(c);
                if (copy != nullptr) {
                    expired.push_back(copy);
                }
            }
        }
    }
    // The read lock must be released before lockWrite is called, as a thread asking for the write
    // lock while holding the read lock would block itself.
    unlock();
    if (!expired.empty()) {
        if (lockWrite() == 0) {
            // Looked up again because the set found under the read lock may have been deleted or
            // replaced since.
            set = findSet(keyOf(*junction));
            if (set != nullptr) {
                CookieSetIterator it(set);
                while (it.moveNext() != 0) {
                    for (const Cookie* e : expired) {
                        if (it.getCurrent()->isEqual(e) != 0) {
                            it.removeDestroyCurrent();
                            break;
                        }
                    }
                }
            }
            m_storedItem.setHasChanged(1);
            unlock();
        }
        for (Cookie* e : expired) {
            Cookie::release(e);
        }
    }
    VXSES_TRACE(6, "RETURN VXCookieJar::prepareRequest");
}

// Notes request cookies whose names match a reset pattern, so that cookies the browser already
// holds can be cleared later. The request is left unchanged. Without reset patterns it returns 0
// before taking the lock.
uint32_t VXCookieJar::processClientRequest(const VXCookieJarPatterns* patterns,
                                           HTTPMessage* request) {
    if (patterns == nullptr || !patterns->hasReset() || request == nullptr) {
        return 0;
    }
    int rc = lockWrite();
    if (rc != 0) {
        return static_cast<uint32_t>(rc);
    }
    CookieSetIterator it(static_cast<const CookieSet*>(&request->getCookies()));
    while (it.moveNext() != 0) {
        noteManaged(patterns, it.getCurrent());
    }
    return static_cast<uint32_t>(unlock());
}

// Holds the write lock for the whole pass, so the search for a held cookie and the change that
// follows cannot be separated by another thread.
void VXCookieJar::processResponse(HTTPMessage* response, const VXCookieJarJunction* junction) {
    VXSES_TRACE(6, "ENTER VXCookieJar::processResponse");
    if (response == nullptr || junction == nullptr || junction->patterns == nullptr) {
        VXSES_TRACE(6, "RETURN VXCookieJar::processResponse An input parameter was NULL");
        return;
    }
    const VXCookieJarPatterns* patterns = junction->patterns;
    if (!patterns->hasStored() && !patterns->hasReset()) {
        VXSES_TRACE(6, "RETURN VXCookieJar::processResponse There were no cookies to store or manage");
        return;
    }
    if (lockWrite() != 0) {
        VXSES_TRACE(6, "RETURN VXCookieJar::processResponse");
        return;
    }
    // With no stored patterns nothing can leave the response, so a read-only walk that notes reset
    // cookies is enough.
    if (!patterns->hasStored()) {
        CookieSetIterator it(static_cast<const CookieSet*>(&response->getCookies()));
        while (it.moveNext() != 0) {
            noteManaged(patterns, it.getCurrent());
        }
    } else {
        const std::string key = keyOf(*junction);
        CookieSet* set = findSet(key);
        CookieSetIterator it(&response->getCookies());
        while (it.moveNext() != 0) {
            Cookie* c = it.getCurrent();
            // The stored list is tested first: a cookie that matches both lists goes into the jar
            // and is not noted for reset. One that does not match the stored list stays in the
            // response.
            if (!patterns->isManaged(c->name.c_str())) {
                noteManaged(patterns, c);
                continue;
            }
            // A back end deletes a cookie by sending it with an age or expiry that has run out.
            // Such a cookie removes the held one and is not stored itself.
            const bool gone = c->maxAgeValid() == 0 || c->hasExpired() != 0;
            Cookie* held = nullptr;
            if (set == nullptr) {
                // A set just created is empty, so there is no held cookie to search for.
                set = newSet(key);
            } else {
                CookieSetIterator find(static_cast<const CookieSet*>(set));
                while (find.moveNext() != 0) {
                    if (find.getCurrent()->isEqual(c) != 0) {
                        held = find.getCurrent();
                        break;
                    }
                }
            }
            if (held != nullptr && gone) {
                // The cookie is unlinked from the set before it is released, so the set does not
                // keep a pointer to freed memory.
                set->removeSpecificCookie(held);
                Cookie::release(held);
                m_storedItem.setHasChanged(1);
                VXSES_TRACE(9, "Removing the stored cookie: name == %s; path == %s; domain == %s",
                            c->name.c_str(), c->path.c_str(), c->domain.c_str());
            } else if (held != nullptr) {
                // Back ends often resend the same cookie; comparing first avoids a copy and a
                // needless change flag.
                if (held->hasChanged(c) != 0) {
                    Cookie* copy = copyOf(c);
                    if (copy != nullptr) {
                        set->put(copy, CookieSet::replaceByNamePathDomain, nullptr);
                        m_storedItem.setHasChanged(1);
                    }
                    VXSES_TRACE(9, "Updating the stored cookie: name == %s; path == %s; domain == %s",
                                c->name.c_str(), c->path.c_str(), c->domain.c_str());
                }
            } else if (!gone && set != nullptr) {
                Cookie* copy = copyOf(c);
                if (copy != nullptr) {
                    set->put(copy, CookieSet::replaceByNamePathDomain, nullptr);
                    m_storedItem.setHasChanged(1);
                }
                VXSES_TRACE(9, "Storing the cookie: name == %s; path == %s; domain == %s",
                            c->name.c_str(), c->path.c_str(), c->domain.c_str());
            }
            // The browser never receives a stored cookie.
            it.removeDestroyCurrent();
        }
    }
    unlock();
    VXSES_TRACE(6, "RETURN VXCookieJar::processResponse");
}

// Puts one clearing cookie into the message per managed cookie and leaves the managed set as it
// is, so a repeated call produces the same cookies again. If memory runs out midway, those already
// added remain in the message.
uint32_t VXCookieJar::resetManagedCookies(HTTPMessage* message) {
    int rc = lockWrite();
    if (rc != 0) {
        VXSES_TRACE(6, "EXIT VXCookieJar::resetManagedCookies: error (0x%x)",
                    static_cast<unsigned>(rc));
        return static_cast<uint32_t>(rc);
    }
    CookieSetIterator it(static_cast<const CookieSet*>(&m_managed));
    while (it.moveNext() != 0) {
        const Cookie* m = it.getCurrent();
        Cookie* c = Cookie::make();
        if (c == nullptr) {
            VXSES_LOG_NO_MEMORY();
            unlock();
            return VX_JAR_NO_MEMORY;
        }
        // Name, domain and path are what a browser uses to identify a cookie, so they must equal
        // the original's for the deletion to take effect. The old value is not carried over.
        c->name = m->name;
        c->domain = m->domain;
        c->path = m->path;
        c->makeClearCookie();
        VXSES_TRACE(9, "Resetting the cookie: name == %s; path == %s; domain == %s",
                    c->name.c_str(), c->path.c_str(), c->domain.c_str());
        message->getCookies().put(c, CookieSet::replaceByNamePath, nullptr);
    }
    return static_cast<uint32_t>(unlock());
}

// The caller must hold the lock. Each set becomes "key#cookie;;cookie;;;", so two cookies under
// "all" give "all#c1;;c2;;;". An empty set still gives "key#;;;", which restores as an empty set.
void VXCookieJar::serializeItem(uint32_t kind, std::string* out) {
    out->clear();
    auto appendSet = [out](const std::string& key, const CookieSet& set) {
        appendEscaped(out, key.data(), key.size());
        out->push_back('#');
        bool first = true;
        CookieSetIterator it(&set);
        ZUTF8String text;
        while (it.moveNext() != 0) {
            const Cookie* c = it.getConstCurrent();
            // Skipped before the separator is written, so a nameless cookie leaves no empty piece
            // between two others.
            if (c->name.isEmpty()) {
                continue;
            }
            if (!first) {
                out->append(";;");
            }
            first = false;
            // Escaping works on a copy; the cookie in the jar keeps its plain texts.
            Cookie escaped(*c);
            if (!forEachText(&escaped, [](ZUTF8String* f) {
                    std::string e;
                    appendEscaped(&e, f->c_str(), f->length());
                    *f = e.c_str();
                    return true;
                })) {
                continue;
            }
            text.clear();
            escaped.appendToString(&text);
            out->append(text.c_str(), text.length());
        }
        out->append(";;;");
    };
    if (kind == 1) {
        // The key "reset" just fills the key position: reading kind 1 back decodes it but puts the
        // cookies into the managed set regardless.
        appendSet("reset", m_managed);
        return;
    }
    for (const auto& bucket : m_stored) {
        for (const auto& entry : bucket) {
            if (entry.second != nullptr) {
                appendSet(entry.first, *entry.second);
            }
        }
    }
}

// The caller must hold the write lock, and the text must not be null. The old contents of that
// kind are dropped first, so the text replaces them rather than merging, and an empty text leaves
// nothing. On an error the sections read before it stay in the jar.
unsigned long VXCookieJar::deserializeItem(uint32_t kind, const char* text) {
    if (kind == 1) {
        m_managed.empty();
    } else {
        for (auto& bucket : m_stored) {
            for (auto& entry : bucket) {
                delete entry.second;
            }
            bucket.clear();
        }
    }
    std::string key;
    std::string piece;
    const char* p = text;
    for (;;) {
        // Text without a further "#" ends the reading with success. Keys cannot contain a raw "#"
        // because appendEscaped writes it as "%23".
        const char* hash = std::strchr(p, '#');
        if (hash == nullptr) {
            break;
        }
        if (!unescape(p, static_cast<size_t>(hash - p), &key)) {
            return VX_JAR_CODEC_ERROR;
        }
        const char* body = hash + 1;
        const char* end = std::strstr(body, ";;;");
        if (end == nullptr) {
            return VX_JAR_CODEC_ERROR;
        }
        CookieSet* set = &m_managed;
        if (kind == 0) {
            // A key that appears twice keeps the later section, as newSet replaces the earlier
            // set.
            set = newSet(key);
            if (set == nullptr) {
                return VX_JAR_NO_MEMORY;
            }
        }
        const char* c = body;
        while (c < end) {
            // For the last cookie this search stops at the section's own ";;;", giving sep equal
            // to end. With "k#a;;b;;;" the pieces are "a" and then "b".
            const char* sep = std::strstr(c, ";;");
            if (sep == nullptr || sep > end) {
                sep = end;
            }
            piece.assign(c, static_cast<size_t>(sep - c));
            Cookie* cookie = Cookie::make();
            if (cookie == nullptr) {
                return VX_JAR_NO_MEMORY;
            }
            cookie->fromString(piece.c_str());
            // Unescaping comes after the text has been split and parsed; done earlier, a decoded
            // semicolon inside a value would be taken for a separator.
            if (!forEachText(cookie, [](ZUTF8String* f) {
                    std::string u;
                    if (!unescape(f->c_str(), f->length(), &u)) {
                        return false;
                    }
                    *f = u.c_str();
                    return true;
                })) {
                Cookie::release(cookie);
                return VX_JAR_CODEC_ERROR;
            }
            set->put(cookie, CookieSet::replaceByNamePathDomain, nullptr);
            c = sep == end ? end : sep + 2;
        }
        // Steps over the three semicolons to the next section's key.
        p = end + 3;
    }
    return 0;
}

VXCookieJar::SessionData::SessionData(VXSessionDataTable* table, uint32_t index, VXCookieJar* jar,
                                      uint32_t kind)
    : VXSessionData(table, index, VXSessionDataPriority1), m_jar(jar), m_kind(kind) {}

// The text is kept in the item, so the pointer stays usable after the lock is released, until
// serializeDone, clear or the next serialize changes it. If locking fails, the text stays null.
void VXCookieJar::SessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = nullptr;
    if (m_jar->lockRead() != 0) {
        return;
    }
    m_jar->serializeItem(m_kind, &m_text);
    m_jar->unlock();
    *text = m_text.c_str();
}

void VXCookieJar::SessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    // A null text leaves the jar unchanged, unlike an empty one, which clears the item's sets.
    if (text == nullptr) {
        return;
    }
    int rc = m_jar->lockWrite();
    if (rc != 0) {
        *status = static_cast<unsigned long>(rc);
        return;
    }
    unsigned long st = m_jar->deserializeItem(m_kind, text);
    if (st == 0) {
        // The jar now matches the received text, so there is nothing to send back. After a failed
        // parse the flag keeps its earlier state.
        setHasChanged(0);
    }
    rc = m_jar->unlock();
    *status = st != 0 ? st : static_cast<unsigned long>(rc);
}

uint32_t VXCookieJarRef::reset() {
    if (m_jar == nullptr) {
        return 0;
    }
    VXCookieJar* jar = m_jar;
    // The holder is emptied before the release, which may delete the jar, so it does not keep a
    // dangling pointer. Calling reset again is then harmless.
    m_jar = nullptr;
    return jar->release();
}

uint32_t VXCookieJarRef::assign(VXCookieJar* jar) {
    // Assigning the jar already held must change nothing: the reset below could otherwise drop its
    // last reference and delete it before addRef runs.
    if (jar == m_jar) {
        return 0;
    }
    uint32_t st = reset();
    if (st != 0) {
        return st;
    }
    if (jar != nullptr) {
        st = jar->addRef();
        if (st == 0) {
            m_jar = jar;
        }
    }
    return st;
}

// Clears the value first, so a false result comes with an empty string. A true result can also
// carry an empty value when the cookie itself has none.
bool VXCookieJarRef::getCookieValue(const char* name, std::string* value) const {
    value->clear();
    if (m_jar == nullptr) {
        return false;
    }
    Cookie* c = nullptr;
    if (m_jar->findCookie(name, &c) != 0 || c == nullptr) {
        return false;
    }
    value->assign(c->value.c_str(), c->value.length());
    // findCookie returned a copy that belongs to this method, so it is released once its value has
    // been taken.
    Cookie::release(c);
    return true;
}
