#include "webplugin/core/http/cookie_set.h"

#include <cstring>
#include <new>

#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"

namespace {

using Ref = GTWStringRefT<char>;

Ref makeRef(GTWAllocator* allocator) {
    return Ref(allocator, &gtw_strcmp, &gtw_string_hasher);
}

bool equalNames(const GTWStringRef& a, const GTWStringRef& b) {
    return gtw_http::asciiNCaseEquals(a.getData(), a.getLen(), b.getData(), b.getLen());
}

bool equalBytes(const Ref& a, const Ref& b) {
    return a.getLen() == b.getLen() &&
           std::memcmp(a.getData(), b.getData(), static_cast<size_t>(a.getLen())) == 0;
}

// Domains compare without regard to case or a leading dot (".example.com" is "example.com").
bool equalDomains(const GTWNCPStringRef& a, const GTWNCPStringRef& b) {
    const char* x = a.getData();
    int32_t xn = a.getLen();
    const char* y = b.getData();
    int32_t yn = b.getLen();
    if (xn > 0 && x[0] == '.') {
        ++x;
        --xn;
    }
    if (yn > 0 && y[0] == '.') {
        ++y;
        --yn;
    }
    return gtw_http::asciiNCaseEquals(x, xn, y, yn);
}

// True when text begins with prefix.
bool beginsWith(const Ref& text, const Ref& prefix) {
    return text.getLen() >= prefix.getLen() &&
           std::memcmp(text.getData(), prefix.getData(), static_cast<size_t>(prefix.getLen())) == 0;
}

void skipWhite(GTWBufferCursor& c) {
    GTWHTTPParser::wasteWhiteSpace(c);
    c.commit();
}

// After a cookie: skips white space; true (and the terminator committed) when the header
// value ends here.
bool headerEnds(GTWBufferCursor& c) {
    skipWhite(c);
    if (c.getLen() <= 0) {
        return true;
    }
    if (GTWHTTPParser::wasteTerminator(c)) {
        c.commit();
        return true;
    }
    return false;
}

// The separators (';' and ',') left in the header: about how many more cookies it holds.
uint32_t separatorCount(const GTWBufferCursor& c) {
    int32_t len = c.getLen();
    if (len <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(gtw_http::countEither(c.getData(), len, ';', ','));
}

}  // namespace

// ---- Shared list rules ----------------------------------------------------------------------

template <class D, class C, class N>
bool GTWCookieListT<D, C, N>::sameName(C* cookie, const GTWStringRef& name) {
    GTWStringRef own;
    return cookie->getName(&own) == 0 && equalNames(own, name);
}

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::pathOf(C* cookie, Ref* out) {
    GTWNCPStringRef path;
    int rc = cookie->getPath(&path);
    if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
        out->set("/", 1, true);
        return 0;
    }
    if (rc == 0) {
        out->set(path);
    }
    return rc;
}

template <class D, class C, class N>
bool GTWCookieListT<D, C, N>::sameDomain(C* existing, C* given) {
    GTWNCPStringRef a;
    GTWNCPStringRef b;
    const bool hasA = existing->getDomain(&a) == 0 && a.getLen() > 0;
    const bool hasB = given->getDomain(&b) == 0 && b.getLen() > 0;
    if (!hasA || !hasB) {
        return D::kDomainlessMatchesAny ? true : hasA == hasB;
    }
    return equalDomains(a, b);
}

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::setCookie(C* cookie, bool handOver, bool repeatsStay) {
    N** first = nullptr;
    N** link = &m_head;
    GTWStringRef givenName;
    for (N* node = m_head; node != nullptr; link = &node->m_next, node = node->m_next) {
        GTWStringRef nodeName;
        int rc = node->m_cookiePtr->getName(&nodeName);
        if (rc == 0 && node == m_head) {
            rc = cookie->getName(&givenName);
        }
        if (rc != 0) {
            return rc;
        }
        if (equalNames(nodeName, givenName)) {
            first = link;
            break;
        }
    }
    N* fresh = nullptr;
    N** at = nullptr;
    return place(cookie, handOver, repeatsStay, first, link, &fresh, &at);
}

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::place(C* cookie, bool handOver, bool repeatsStay, N** first,
                                   N** end, N** fresh, N*** at) {
    N** position = end;
    if (first != nullptr) {
        GTWStringRef givenName;
        Ref givenPath = makeRef(nullptr);
        int rc = cookie->getName(&givenName);
        if (rc == 0) {
            rc = pathOf(cookie, &givenPath);
        }
        if (rc != 0) {
            return rc;
        }
        // The cookies of the name, longest path first: the one of the same path and domain
        // is replaced (unless repeats stay); a new one goes before the first shorter path,
        // else behind the last of the name.
        N** shorter = nullptr;
        N** link = first;
        uint32_t ofTheName = 0;
        for (N* node = *link; node != nullptr && sameName(node->m_cookiePtr, givenName);
             link = &node->m_next, node = node->m_next, ++ofTheName) {
            Ref existingPath = makeRef(nullptr);
            if ((rc = pathOf(node->m_cookiePtr, &existingPath)) != 0) {
                return rc;
            }
            if (!repeatsStay && equalBytes(existingPath, givenPath) &&
                sameDomain(node->m_cookiePtr, cookie)) {
                rc = self().replaceCookie(node, cookie, handOver);
                self().textChanged();
                return rc;
            }
            if (shorter == nullptr && existingPath.getLen() < givenPath.getLen()) {
                shorter = link;
            }
        }
        // A name given more often than any browser keeps it is refused: the walk above stays
        // short however long the header.
        if (ofTheName >= kMaxOfAName) {
            return GTW_S_COOKIE_BAD_PATH;
        }
        position = shorter != nullptr ? shorter : link;
    }
    int made = self().newNode(cookie, handOver, fresh);
    if (made != 0) {
        self().textChanged();
        return made;
    }
    (*fresh)->m_next = *position;
    *position = *fresh;
    *at = position;
    self().textChanged();
    return 0;
}

// For each name of the list, the link to its first node, in an open-addressed table keyed by
// the name's case-folded hash; and the link at the list's end. setCookie through the index
// does what the list's setCookie does without walking the list. The index holds while only
// it changes the list. A list whose names cannot all be read, or an index that cannot grow,
// leaves the walk to the list's setCookie.
template <class D, class C, class N>
class GTWCookieListT<D, C, N>::NameIndex {
  public:
    explicit NameIndex(GTWCookieListT& list) : m_list(list), m_end(&list.m_head) {
        for (N* node = list.m_head; node != nullptr && m_usable; node = node->m_next) {
            GTWStringRef name;
            if (node->m_cookiePtr->getName(&name) != 0) {
                m_usable = false;
                break;
            }
            uint32_t hash = hashName(name);
            if (find(name, hash) == nullptr) {
                m_usable = add(hash, m_end);
            }
            m_end = &node->m_next;
        }
    }
    ~NameIndex() {
        if (m_slots != m_inline) {
            GTWAllocator::deallocate(m_list.m_allocator, m_slots);
        }
    }
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    // Sizes the table once for about names more names (a header's separators tell), so a
    // large header does not grow it step by step. Without memory it grows as it goes.
    void expect(uint32_t names) {
        uint64_t wanted = (uint64_t{m_count} + names) * 2;
        if (!m_usable || wanted <= m_capacity || wanted > (uint64_t{1} << 20)) {
            return;
        }
        uint32_t capacity = m_capacity;
        while (capacity < wanted) {
            capacity *= 2;
        }
        grow(capacity);
    }

    int setCookie(C* cookie, bool handOver, bool repeatsStay) {
        GTWStringRef name;
        if (!m_usable || cookie->getName(&name) != 0) {
            m_usable = false;
            return m_list.setCookie(cookie, handOver, repeatsStay);
        }
        uint32_t hash = hashName(name);
        Slot* slot = find(name, hash);
        N** first = slot != nullptr ? slot->link : nullptr;
        N* fresh = nullptr;
        N** at = nullptr;
        int rc = m_list.place(cookie, handOver, repeatsStay, first, m_end, &fresh, &at);
        if (at == nullptr) {
            return rc;
        }
        if (first == nullptr) {
            m_usable = add(hash, at);
        } else if (at != first && fresh->m_next != nullptr) {
            // Linked behind the first of its name: a name whose first node stood there is
            // now reached through the new node.
            GTWStringRef nextName;
            if (fresh->m_next->m_cookiePtr->getName(&nextName) != 0) {
                m_usable = false;
            } else {
                relink(hashName(nextName), at, &fresh->m_next);
            }
        }
        if (fresh->m_next == nullptr) {
            m_end = &fresh->m_next;
        }
        return rc;
    }

  private:
    struct Slot {
        uint32_t hash = 0;
        N** link = nullptr;  // null: a free slot
    };
    static constexpr uint32_t kInline = 32;

    // FNV-1a over the name with ASCII letters folded, as names compare.
    static uint32_t hashName(const GTWStringRef& name) {
        uint32_t h = 2166136261u;
        const char* d = name.getData();
        for (int32_t i = 0; i < name.getLen(); ++i) {
            h = (h ^ gtw_http::asciiLower(static_cast<unsigned char>(d[i]))) * 16777619u;
        }
        return h;
    }

    Slot* find(const GTWStringRef& name, uint32_t hash) {
        for (uint32_t i = hash & (m_capacity - 1); m_slots[i].link != nullptr;
             i = (i + 1) & (m_capacity - 1)) {
            GTWStringRef own;
            if (m_slots[i].hash == hash && (*m_slots[i].link)->m_cookiePtr->getName(&own) == 0 &&
                equalNames(own, name)) {
                return &m_slots[i];
            }
        }
        return nullptr;
    }

    // The name of hash whose first node the link from held now has it at to (the link from
    // already holds another node, so the name cannot be compared).
    void relink(uint32_t hash, N** from, N** to) {
        for (uint32_t i = hash & (m_capacity - 1); m_slots[i].link != nullptr;
             i = (i + 1) & (m_capacity - 1)) {
            if (m_slots[i].link == from) {
                m_slots[i].link = to;
                return;
            }
        }
    }

    // Enters a name not yet held; false when the table would be too full and cannot grow.
    bool add(uint32_t hash, N** link) {
        if ((m_count + 1) * 2 > m_capacity && !grow(m_capacity * 2)) {
            return false;
        }
        enter(hash, link);
        ++m_count;
        return true;
    }

    // Moves the names to a table of capacity slots (a power of two above the count).
    bool grow(uint32_t capacity) {
        auto* slots = static_cast<Slot*>(
            GTWAllocator::allocate(m_list.m_allocator, uint64_t{capacity} * sizeof(Slot)));
        if (slots == nullptr) {
            return false;
        }
        for (uint32_t i = 0; i < capacity; ++i) {
            new (&slots[i]) Slot;
        }
        Slot* old = m_slots;
        uint32_t oldCapacity = m_capacity;
        m_slots = slots;
        m_capacity = capacity;
        for (uint32_t i = 0; i < oldCapacity; ++i) {
            if (old[i].link != nullptr) {
                enter(old[i].hash, old[i].link);
            }
        }
        if (old != m_inline) {
            GTWAllocator::deallocate(m_list.m_allocator, old);
        }
        return true;
    }

    void enter(uint32_t hash, N** link) {
        uint32_t i = hash & (m_capacity - 1);
        while (m_slots[i].link != nullptr) {
            i = (i + 1) & (m_capacity - 1);
        }
        m_slots[i].hash = hash;
        m_slots[i].link = link;
    }

    GTWCookieListT& m_list;
    Slot m_inline[kInline];
    Slot* m_slots = m_inline;
    uint32_t m_capacity = kInline;
    uint32_t m_count = 0;
    N** m_end;
    bool m_usable = true;
};

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::setCookieByName(C* cookie, bool handOver) {
    GTWStringRef givenName;
    int rc = cookie->getName(&givenName);
    if (rc != 0) {
        return rc;
    }
    N* found = nullptr;
    for (N* node = m_head; node != nullptr; node = node->m_next) {
        GTWStringRef name;
        rc = node->m_cookiePtr->getName(&name);
        if (rc != 0) {
            return rc;
        }
        if (equalNames(name, givenName)) {
            found = node;
            break;
        }
    }
    if (found == nullptr) {
        N* fresh = nullptr;
        rc = self().newNode(cookie, handOver, &fresh);
        if (rc != 0) {
            self().textChanged();
            return rc;
        }
        fresh->m_next = m_head;
        m_head = fresh;
        self().textChanged();
        return 0;
    }
    C* target = found->m_cookiePtr;
    GTWNCPStringRef part;
    bool givenPath = false;
    if (cookie->getValue(&part) == 0 && (rc = target->setValue(part)) != 0) {
        return rc;
    }
    if (cookie->getPath(&part) == 0) {
        givenPath = true;
        if ((rc = target->setPath(part)) != 0) {
            return rc;
        }
    }
    if (cookie->getDomain(&part) == 0 && (rc = target->setDomain(part)) != 0) {
        return rc;
    }
    if (handOver) {
        rc = target->takeOwnership();
        delete cookie;
        if (rc != 0) {
            return rc;
        }
    }
    self().textChanged();
    Ref noted = makeRef(nullptr);
    noted.set("/", 1, true);
    if (givenPath) {
        GTWNCPStringRef own;
        target->getPath(&own);
        noted.set(own);
    }
    N* previous = found;
    for (N* node = found->m_next; node != nullptr;) {
        GTWStringRef name;
        rc = node->m_cookiePtr->getName(&name);
        if (rc != 0) {
            return rc;
        }
        if (!equalNames(name, givenName)) {
            break;
        }
        Ref path = makeRef(nullptr);
        rc = pathOf(node->m_cookiePtr, &path);
        if (rc != 0) {
            return rc;
        }
        N* next = node->m_next;
        if (path.getLen() > noted.getLen() && beginsWith(path, noted)) {
            previous->m_next = next;
            self().releaseNode(node);
        } else {
            previous = node;
        }
        node = next;
    }
    return 0;
}

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::removeCookie(const GTWStringRef& name, const Ref* path) {
    bool nameFound = false;
    N** link = &m_head;
    while (*link != nullptr) {
        N* node = *link;
        GTWStringRef own;
        if (node->m_cookiePtr->getName(&own) != 0) {
            link = &node->m_next;
            continue;
        }
        if (equalNames(own, name)) {
            nameFound = true;
            if (path == nullptr) {
                *link = node->m_next;
                self().releaseNode(node);
                continue;
            }
            Ref ownPath = makeRef(nullptr);
            if (pathOf(node->m_cookiePtr, &ownPath) == 0 && equalBytes(ownPath, *path)) {
                *link = node->m_next;
                self().releaseNode(node);
                break;
            }
            link = &node->m_next;
            continue;
        }
        if (nameFound) {
            break;
        }
        link = &node->m_next;
    }
    return 0;
}

template <class D, class C, class N>
void GTWCookieListT<D, C, N>::releaseAll() {
    while (m_head != nullptr) {
        N* node = m_head;
        m_head = node->m_next;
        self().releaseNode(node);
    }
}

template <class D, class C, class N>
int GTWCookieListT<D, C, N>::copyFrom(const GTWCookieListT& other) {
    N** tail = &m_head;
    while (*tail != nullptr) {
        tail = &(*tail)->m_next;
    }
    for (N* node = other.m_head; node != nullptr; node = node->m_next) {
        N* fresh = nullptr;
        int rc = self().newNode(node->m_cookiePtr, false, &fresh);
        if (rc != 0) {
            return rc;
        }
        *tail = fresh;
        tail = &fresh->m_next;
    }
    return 0;
}

template class GTWCookieListT<GTWReqCookieSet, GTWReqCookie, GTWReqCookieSetNode>;
template class GTWCookieListT<GTWRespCookieSet, GTWRespCookie, GTWRespCookieSetNode>;

// ---- GTWReqCookieSet ------------------------------------------------------------------------

const char* const GTWReqCookieSet::CookieHeader = "Cookie";
const unsigned int GTWReqCookieSet::CookieHeaderLen = 6;
const char* const GTWReqCookieSet::Version = "$Version";
const unsigned int GTWReqCookieSet::VersionLen = 8;

GTWReqCookieSet::GTWReqCookieSet(GTWAllocator* allocator)
    : GTWCookieListT(allocator), m_version(0) {}

GTWReqCookieSet::GTWReqCookieSet(const Ref& text, GTWAllocator* allocator)
    : GTWReqCookieSet(allocator) {
    m_text.set(text);
    m_flags = TEXT;
}

GTWReqCookieSet::GTWReqCookieSet(const GTWReqCookieSet& other)
    : GTWReqCookieSet(other.m_allocator) {
    *this = other;
}

GTWReqCookieSet& GTWReqCookieSet::operator=(const GTWReqCookieSet& other) {
    if (this != &other) {
        copySet(other);
        m_version = other.m_version;
    }
    return *this;
}

GTWReqCookieSet::~GTWReqCookieSet() {
    releaseAll();
    freeBlocks();
}

struct GTWReqCookieSet::NodeBlock {
    NodeBlock* m_next;
    GTWAllocator* m_allocator;
    // Room for nodes follows, aligned for a node.
    static constexpr size_t roomOffset() {
        return (sizeof(NodeBlock) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
    }
    char* room() { return reinterpret_cast<char*>(this) + roomOffset(); }
};

// The room of one node while no node lives in it.
struct GTWReqCookieSet::SpareRoom {
    SpareRoom* m_next;
};

GTWReqCookieSet::Node* GTWReqCookieSet::spareNode() {
    static_assert(sizeof(SpareRoom) <= sizeof(Node) && alignof(SpareRoom) <= alignof(Node));
    if (m_spare == nullptr) {
        // Blocks grow from 4 to 64 nodes: few allocations for a large header, little room
        // for a small one.
        uint32_t count = m_blockNodes == 0 ? 4 : (m_blockNodes < 64 ? m_blockNodes * 2 : 64);
        void* memory = GTWAllocator::allocate(
            m_allocator, NodeBlock::roomOffset() + uint64_t{count} * sizeof(Node));
        if (memory == nullptr) {
            return nullptr;
        }
        auto* block = static_cast<NodeBlock*>(memory);
        block->m_next = m_blocks;
        block->m_allocator = m_allocator;
        m_blocks = block;
        m_blockNodes = count;
        for (uint32_t i = count; i-- > 0;) {
            m_spare = new (block->room() + i * sizeof(Node)) SpareRoom{m_spare};
        }
    }
    void* room = m_spare;
    m_spare = m_spare->m_next;
    return new (room) Node;
}

void GTWReqCookieSet::keepSpare(Node* node) {
    node->~Node();
    m_spare = new (static_cast<void*>(node)) SpareRoom{m_spare};
}

void GTWReqCookieSet::freeBlocks() {
    while (m_blocks != nullptr) {
        NodeBlock* block = m_blocks;
        m_blocks = block->m_next;
        GTWAllocator::deallocate(block->m_allocator, block);
    }
    m_spare = nullptr;
    m_blockNodes = 0;
}

int GTWReqCookieSet::newNode(GTWReqCookie* cookie, bool handOver, Node** out) {
    Node* node = nullptr;
    if (m_firstNode.m_cookiePtr == nullptr) {
        node = &m_firstNode;
    } else {
        node = spareNode();
        if (node == nullptr) {
            return GTW_S_NO_MEMORY;
        }
    }
    node->m_next = nullptr;
    int rc = 0;
    if (handOver) {
        node->m_cookiePtr = cookie;
    } else {
        if (node == &m_firstNode) {
            node->m_cookie = GTWReqCookie();  // a spare node's cookie is already blank
        }
        rc = node->m_cookie.copyFieldsFrom(*cookie);
        node->m_cookiePtr = rc == 0 ? &node->m_cookie : nullptr;
    }
    if (rc != 0 && node != &m_firstNode) {
        keepSpare(node);
    }
    *out = rc == 0 ? node : nullptr;
    return rc;
}

void GTWReqCookieSet::releaseNode(Node* node) {
    if (node->m_cookiePtr != &node->m_cookie) {
        delete node->m_cookiePtr;
    }
    if (node == &m_firstNode) {
        node->m_cookiePtr = nullptr;
        node->m_next = nullptr;
    } else {
        keepSpare(node);
    }
}

int GTWReqCookieSet::replaceCookie(Node* node, GTWReqCookie* given, bool handOver) {
    GTWReqCookie* existing = node->m_cookiePtr;
    GTWNCPStringRef part;
    int rc = 0;
    if (given->getValue(&part) == 0) {
        rc = existing->setValue(part);
    }
    if (rc == 0 && given->getDomain(&part) == 0) {
        rc = existing->setDomain(part);
    }
    if (rc == 0 && handOver) {
        // The given cookie's texts now live on in the existing one.
        rc = existing->takeOwnership();
        delete given;
    }
    return rc;
}

int GTWReqCookieSet::setFromHeaderValue(const Ref& value) {
    holdText(value);
    m_version = 0;
    return parseString();
}

int GTWReqCookieSet::parseString() {
    if (!(m_flags & TEXT)) {
        return GTW_S_NOT_AVAILABLE;
    }
    if (m_flags & PARSED) {
        return 0;
    }
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(m_text));
    skipWhite(cursor);
    Ref token = makeRef(nullptr);
    bool cookies = true;
    if (GTWHTTPParser::parseToken(cursor, &token) != 0) {
        if (cursor.getLen() > 1) {
            cursor.advance(1);
            cursor.commit();
            skipWhite(cursor);
        } else {
            cookies = false;
        }
    } else if (!gtw_http::asciiNCaseEquals(token.getData(), token.getLen(), Version,
                                           static_cast<int32_t>(VersionLen))) {
        cursor.set(GTWBuffer(m_text));
    } else {
        skipWhite(cursor);
        Ref value = makeRef(nullptr);
        bool ok = false;
        if (cursor.getLen() > 0 && cursor[0] == '=') {
            cursor.advance(1);
            cursor.commit();
            if (GTWHTTPParser::parseCookieValue(cursor, &value) == 0) {
                uint32_t v = 0;
                ok = true;
                for (int32_t i = 0; i < value.getLen(); ++i) {
                    unsigned char b = static_cast<unsigned char>(value.getData()[i]);
                    if (!gtw_http::isDigit(b)) {
                        ok = false;
                        break;
                    }
                    v = v * 10 + (b - '0');
                }
                m_version = ok ? static_cast<int32_t>(v) : 0;
            }
        }
        if (ok) {
            m_flags |= HAS_VERSION;
        } else {
            // A missing or malformed version is dropped; the cookies still count.
            m_flags &= ~HAS_VERSION;
            m_version = 0;
        }
        if (headerEnds(cursor)) {
            cookies = false;
        } else if (cursor[0] == ';' || cursor[0] == ',') {
            cursor.advance(1);
            cursor.commit();
            skipWhite(cursor);
        } else {
            return GTW_S_COOKIE_BAD_DELIMITER;
        }
    }
    NameIndex index(*this);
    index.expect(separatorCount(cursor));
    GTWReqCookie temp;  // each set() starts it over; the set keeps copies
    while (cookies) {
        int rc = temp.set(cursor);
        if (rc == 0) {
            // A browser sends the cookies of one name longest path first and never says the
            // path: a repeat of the name is another cookie, and the first one stays first.
            rc = index.setCookie(&temp, false, true);
            if (rc != 0) {
                return rc;
            }
            if (headerEnds(cursor)) {
                break;
            }
        } else if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
            if (cursor.getLen() > 1) {
                cursor.advance(1);
                cursor.commit();
                skipWhite(cursor);
            } else {
                break;
            }
        } else {
            return rc;
        }
    }
    // Adding cookies cleared TEXT; the list is what the held text says.
    m_flags |= TEXT | PARSED;
    return 0;
}

int GTWReqCookieSet::parseIfHeld() {
    if ((m_flags & TEXT) && !(m_flags & PARSED)) {
        return parseString();
    }
    return 0;
}

int GTWReqCookieSet::getVersion(int* out) {
    if (!(m_flags & HAS_VERSION)) {
        int rc = parseIfHeld();
        if (rc != 0) {
            return rc;
        }
    }
    if (!(m_flags & HAS_VERSION)) {
        return GTW_S_NOT_AVAILABLE;
    }
    *out = m_version;
    return 0;
}

int GTWReqCookieSet::setVersion(int version) {
    int rc = (m_flags & HAS_VERSION) ? 0 : parseIfHeld();
    bool had = (m_flags & HAS_VERSION) != 0;
    if (version == -1) {
        if (had) {
            m_flags &= ~(HAS_VERSION | TEXT);
        }
    } else if (!had || m_version != version) {
        m_version = version;
        m_flags |= HAS_VERSION;
        m_flags &= ~TEXT;
    }
    return rc;
}

int GTWReqCookieSet::getLen(int* length) {
    int rc = parseIfHeld();
    if (rc != 0) {
        return rc;
    }
    int64_t n = 0;
    bool first = true;
    if (m_flags & HAS_VERSION) {
        n += 9 + gtw_cookie_digits(static_cast<uint32_t>(m_version));
        first = false;
    }
    for (Node* node = m_head; node != nullptr; node = node->m_next) {
        int len = 0;
        rc = node->m_cookiePtr->getLen(&len);
        if (rc != 0) {
            return rc;
        }
        n += len + (first ? 0 : 2);
        first = false;
    }
    if (n >= INT32_MAX) {
        return GTW_S_NO_MEMORY;
    }
    *length = static_cast<int>(n);
    return 0;
}

int GTWReqCookieSet::getHeaderValue(char* buffer) {
    int rc = parseIfHeld();
    if (rc != 0) {
        return rc;
    }
    char* p = buffer;
    bool first = true;
    if (m_flags & HAS_VERSION) {
        std::memcpy(p, "$Version=", 9);
        p += 9;
        char digits[16];
        int k = 0;
        uint32_t v = static_cast<uint32_t>(m_version);
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) {
            *p++ = digits[--k];
        }
        *p = '\0';
        first = false;
    }
    for (Node* node = m_head; node != nullptr; node = node->m_next) {
        int len = 0;
        rc = node->m_cookiePtr->getLen(&len);
        if (rc != 0) {
            return rc;
        }
        if (!first) {
            *p++ = ';';
            *p++ = ' ';
        }
        rc = node->m_cookiePtr->get(p);
        if (rc != 0) {
            return rc;
        }
        p += len;
        first = false;
    }
    return 0;
}

int GTWReqCookieSet::getHeaderValue(GTWNCPString* out) {
    return gtw_write_sized(
        out, [this](int* length) { return getLen(length); },
        [this](char* buffer) { return getHeaderValue(buffer); });
}

int GTWReqCookieSet::setCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                               const Ref* domain) {
    return addCopy(false, name, value, path, domain);
}

int GTWReqCookieSet::setCookie(const Ref& text) {
    return addCopy(false, text);
}

int GTWReqCookieSet::setCookieByName(const GTWStringRef& name, const Ref& value,
                                     const Ref* path, const Ref* domain) {
    return addCopy(true, name, value, path, domain);
}

int GTWReqCookieSet::setCookieByName(const Ref& text) {
    return addCopy(true, text);
}

// ---- GTWRespCookieSet -----------------------------------------------------------------------

const char* const GTWRespCookieSet::SetCookieHeader = "Set-Cookie";
const unsigned int GTWRespCookieSet::SetCookieHeaderLen = 10;

GTWRespCookieSet::GTWRespCookieSet(GTWAllocator* allocator) : GTWCookieListT(allocator) {}

GTWRespCookieSet::GTWRespCookieSet(const GTWRespCookieSet& other)
    : GTWRespCookieSet(other.m_allocator) {
    *this = other;
}

GTWRespCookieSet& GTWRespCookieSet::operator=(const GTWRespCookieSet& other) {
    if (this != &other) {
        copySet(other);
    }
    return *this;
}

GTWRespCookieSet::~GTWRespCookieSet() {
    releaseAll();
}

int GTWRespCookieSet::newNode(GTWRespCookie* cookie, bool handOver, Node** out) {
    Node* node = new (m_allocator) Node;
    if (node == nullptr) {
        return GTW_S_NO_MEMORY;
    }
    if (handOver) {
        node->m_cookiePtr = cookie;
        *out = node;
        return 0;
    }
    GTWRespCookie* copy = new (m_allocator) GTWRespCookie(static_cast<GTWAllocator*>(nullptr));
    if (copy == nullptr) {
        delete node;
        return GTW_S_NO_MEMORY;
    }
    int rc = copy->copyFieldsFrom(*cookie);
    GTWNCPStringRef part;
    int number = 0;
    bool flag = false;
    if (rc == 0 && cookie->getComment(&part) == 0) {
        rc = copy->setComment(part);
    }
    if (rc == 0 && cookie->getMaxAge(&part) == 0) {
        rc = copy->setMaxAge(part);
    }
    if (rc == 0 && cookie->getExpires(&part) == 0) {
        rc = copy->setExpires(part);
    }
    if (rc == 0 && cookie->getVersion(&number) == 0) {
        copy->setVersion(number);
    }
    if (rc == 0 && cookie->getSecure(&flag) == 0) {
        copy->setSecure(flag);
    }
    if (rc == 0 && cookie->getHttpOnly(&flag) == 0 && flag) {
        copy->setHttpOnly(true);
    }
    if (rc != 0) {
        delete copy;
        delete node;
        return rc;
    }
    node->m_cookiePtr = copy;
    *out = node;
    return 0;
}

void GTWRespCookieSet::releaseNode(Node* node) {
    delete node->m_cookiePtr;
    delete node;
}

int GTWRespCookieSet::replaceCookie(Node* node, GTWRespCookie* given, bool handOver) {
    // The later cookie replaces the earlier one whole, with its own attributes (a Max-Age=0
    // that deletes it among them).
    Node* made = nullptr;
    int rc = newNode(given, handOver, &made);
    if (rc != 0) {
        return rc;
    }
    GTWRespCookie* old = node->m_cookiePtr;
    node->m_cookiePtr = made->m_cookiePtr;
    made->m_cookiePtr = old;
    releaseNode(made);
    return 0;
}

int GTWRespCookieSet::setFromHeaderValue(const Ref& value) {
    holdText(value);
    return parseText(m_text);
}

int GTWRespCookieSet::addFromHeaderValue(const Ref& value) {
    m_flags &= ~TEXT;
    return parseText(value);
}

int GTWRespCookieSet::parseText(const Ref& text) {
    bool held = (m_flags & TEXT) != 0;
    if (held && (m_flags & PARSED)) {
        return 0;
    }
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(text));
    NameIndex index(*this);
    index.expect(separatorCount(cursor));
    for (;;) {
        GTWRespCookie temp(static_cast<GTWAllocator*>(nullptr));
        int rc = temp.set(cursor);
        if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
            break;
        }
        if (rc == 0) {
            rc = index.setCookie(&temp, false, false);
        }
        if (rc != 0) {
            return rc;
        }
        if (headerEnds(cursor)) {
            break;
        }
        if (cursor[0] != ';' && cursor[0] != ',') {
            return GTW_S_COOKIE_BAD_DELIMITER;
        }
        cursor.advance(1);
        cursor.commit();
        skipWhite(cursor);
    }
    if (held) {
        m_flags |= TEXT | PARSED;
    }
    return 0;
}

int GTWRespCookieSet::setCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                                const Ref* domain, const Ref* comment, const Ref* maxAge,
                                int secure, int version) {
    return addCopy(false, name, value, path, domain, comment, maxAge, secure, version, nullptr);
}

int GTWRespCookieSet::setCookie(const Ref& text) {
    return addCopy(false, text, nullptr);
}

int GTWRespCookieSet::setCookieByName(const GTWStringRef& name, const Ref& value,
                                      const Ref* path, const Ref* domain, const Ref* comment,
                                      const Ref* maxAge, int secure, int version) {
    return addCopy(true, name, value, path, domain, comment, maxAge, secure, version, nullptr);
}

int GTWRespCookieSet::setCookieByName(const Ref& text) {
    return addCopy(true, text, nullptr);
}
