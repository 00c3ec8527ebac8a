// The cookie sets of a request ("Cookie" header) and of a response ("Set-Cookie" headers).
// A set owns its cookies, in a singly linked list. Name, domain and path identify a cookie: one
// given again replaces it. Cookies of one name stand together, longest path first, those of
// paths of one length in the order given. Names compare without regard to case, domains without
// regard to case or a leading dot, paths byte for byte; a missing path counts as "/". In a
// request set a cookie without a domain matches any domain (the Cookie header names none), and
// a name repeated in the header is another cookie behind the first. Parsed cookies refer into
// the header text, which must outlive the set.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/http/cookie.h"

// The list rules shared by both sets. Derived supplies newNode (a node holding the given cookie
// or a copy of it; no memory, or a copy that would carry a line break, is its failure),
// releaseNode, replaceCookie (a cookie of the same name, path and domain is given again; with
// handOver it takes the given cookie) and kDomainlessMatchesAny (whether a cookie without a domain
// matches one with a domain).
template <class Derived, class Cookie, class Node>
class GTWCookieListT {
  public:
    class Iterator {
      public:
        explicit Iterator(Node* node = nullptr) : m_node(node) {}
        Cookie* operator*() const { return m_node != nullptr ? m_node->m_cookiePtr : nullptr; }
        Cookie* operator->() const { return **this; }
        Iterator& operator++() {
            if (m_node != nullptr) {
                m_node = m_node->m_next;
            }
            return *this;
        }
        bool operator==(const Iterator& o) const { return m_node == o.m_node; }
        bool operator!=(const Iterator& o) const { return m_node != o.m_node; }

      protected:
        Node* m_node;
    };

    // Walks the cookies of one name.
    class NameIterator : public Iterator {
      public:
        NameIterator(Node* node, const GTWStringRef& name) : Iterator(node), m_name(name) {
            skip();
        }
        NameIterator& operator++() {
            Iterator::operator++();
            skip();
            return *this;
        }

      private:
        void skip() {
            while (this->m_node != nullptr && !sameName(this->m_node->m_cookiePtr, m_name)) {
                this->m_node = this->m_node->m_next;
            }
        }
        GTWStringRef m_name;
    };

    Iterator begin() const { return Iterator(m_head); }
    Iterator end() const { return Iterator(nullptr); }
    NameIterator beginName(const GTWStringRef& name) const { return NameIterator(m_head, name); }

    // With repeatsStay, a cookie of the same name, path and domain goes behind the one there
    // (a header's repeat) instead of replacing it.
    int setCookie(Cookie* cookie, bool handOver, bool repeatsStay = false);
    // Cookies of one name a set holds at most; a further one is refused (0x35F02057).
    static constexpr uint32_t kMaxOfAName = 64;
    int setCookieByName(Cookie* cookie, bool handOver);
    int removeCookie(const GTWStringRef& name, const GTWStringRefT<char>* path);

    uint32_t getFlags() const { return m_flags; }
    // Releases every cookie and clears the flags.
    void clear() { clearList(); }

  protected:
    explicit GTWCookieListT(GTWAllocator* allocator)
        : m_flags(0),
          m_text(allocator, &gtw_strcmp, &gtw_string_hasher),
          m_allocator(allocator),
          m_head(nullptr) {}

    // Releases every cookie and clears the flags.
    void clearList() {
        releaseAll();
        m_flags = 0;
    }
    // Starts over with a header value to parse.
    void holdText(const GTWStringRefT<char>& value) {
        clearList();
        m_text.set(value);
        m_flags = Derived::TEXT;
    }
    // The held header value no longer describes the list.
    void textChanged() { m_flags &= ~static_cast<uint32_t>(Derived::TEXT); }
    // Becomes a copy of another set: its flags, held text, allocator and copies of its
    // cookies. A partial copy (no memory) does not pass for the header it came from.
    void copySet(const GTWCookieListT& other) {
        releaseAll();
        m_allocator = other.m_allocator;
        m_flags = other.m_flags;
        m_text.set(other.m_text);
        if (copyFrom(other) != 0) {
            m_flags &= ~static_cast<uint32_t>(Derived::TEXT | Derived::PARSED);
        }
    }

    // The list's names for a run of insertions (a header being parsed); defined where used.
    class NameIndex;

    static bool sameName(Cookie* cookie, const GTWStringRef& name);
    static bool sameDomain(Cookie* existing, Cookie* given);
    // The cookie's path, "/" when it has none; 0 or the failure of reading it.
    static int pathOf(Cookie* cookie, GTWStringRefT<char>* out);
    void releaseAll();
    // The rest of setCookie once the first node of the cookie's name is found (first, the
    // link to it; null when there is none; end, the link at the list's end): replaces the
    // node of the same path and domain or links a new one among those of the name, or at
    // end. A new node is given in fresh, the link that now holds it in at (left alone
    // otherwise).
    int place(Cookie* cookie, bool handOver, bool repeatsStay, Node** first, Node** end,
              Node** fresh, Node*** at);
    // Appends nodes holding copies of the other list's cookies, in its order.
    int copyFrom(const GTWCookieListT& other);
    // Adds (or, byName, replaces by name) a copy of a cookie made from the arguments.
    template <class... Args>
    int addCopy(bool byName, const Args&... args) {
        Cookie temp(args...);
        return byName ? setCookieByName(&temp, false) : setCookie(&temp, false);
    }

    uint32_t m_flags;
    GTWStringRefT<char> m_text;  // the header value the set was given (a reference)
    GTWAllocator* m_allocator;   // for nodes and copies; null is the process heap
    Node* m_head;

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

struct GTWReqCookieSetNode {
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWReqCookieSetNode* m_next = nullptr;
    GTWReqCookie m_cookie;
    GTWReqCookie* m_cookiePtr = nullptr;
};

struct GTWRespCookieSetNode {
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWRespCookieSetNode* m_next = nullptr;
    GTWRespCookie* m_cookiePtr = nullptr;
};

class GTWReqCookieSet : public GTWCookieListT<GTWReqCookieSet, GTWReqCookie,
                                              GTWReqCookieSetNode> {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    enum Flags : uint32_t { HAS_VERSION = 1u << 0, TEXT = 1u << 1, PARSED = 1u << 2 };

    using Node = GTWReqCookieSetNode;

    explicit GTWReqCookieSet(GTWAllocator* allocator = nullptr);
    GTWReqCookieSet(const GTWStringRefT<char>& text, GTWAllocator* allocator = nullptr);
    GTWReqCookieSet(const GTWReqCookieSet& other);
    GTWReqCookieSet& operator=(const GTWReqCookieSet& other);
    virtual ~GTWReqCookieSet();

    int setFromHeaderValue(const GTWStringRefT<char>& value);
    int parseString();
    int getVersion(int* out);
    int setVersion(int version);
    int getLen(int* length);
    int getHeaderValue(char* buffer);
    int getHeaderValue(GTWNCPString* out);

    using GTWCookieListT::setCookie;
    using GTWCookieListT::setCookieByName;
    int setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                  const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain);
    int setCookie(const GTWStringRefT<char>& text);
    int setCookieByName(const GTWStringRef& name, const GTWStringRefT<char>& value,
                        const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain);
    int setCookieByName(const GTWStringRefT<char>& text);

    static const char* const CookieHeader;
    static const unsigned int CookieHeaderLen;
    static const char* const Version;
    static const unsigned int VersionLen;

  private:
    friend class GTWCookieListT<GTWReqCookieSet, GTWReqCookie, GTWReqCookieSetNode>;
    static constexpr bool kDomainlessMatchesAny = true;
    int newNode(GTWReqCookie* cookie, bool handOver, Node** out);
    void releaseNode(Node* node);
    int replaceCookie(Node* node, GTWReqCookie* given, bool handOver);
    int parseIfHeld();
    // A new node in spare room, from a new block of nodes when none is left; null when no
    // memory.
    Node* spareNode();
    // Ends a node past the first and keeps its room for reuse.
    void keepSpare(Node* node);
    void freeBlocks();

    int32_t m_version;
    GTWReqCookieSetNode m_firstNode;
    // Nodes past the first live in blocks, each taken from the allocator of its time and
    // freed with the set; the room of released nodes waits in the spare chain.
    struct NodeBlock;
    struct SpareRoom;
    NodeBlock* m_blocks = nullptr;
    SpareRoom* m_spare = nullptr;
    uint32_t m_blockNodes = 0;  // nodes in the newest block
};

class GTWRespCookieSet : public GTWCookieListT<GTWRespCookieSet, GTWRespCookie,
                                               GTWRespCookieSetNode> {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    enum Flags : uint32_t { TEXT = 1u << 0, PARSED = 1u << 1 };

    using Node = GTWRespCookieSetNode;

    explicit GTWRespCookieSet(GTWAllocator* allocator = nullptr);
    GTWRespCookieSet(const GTWRespCookieSet& other);
    GTWRespCookieSet& operator=(const GTWRespCookieSet& other);
    virtual ~GTWRespCookieSet();

    int setFromHeaderValue(const GTWStringRefT<char>& value);
    int addFromHeaderValue(const GTWStringRefT<char>& value);

    using GTWCookieListT::setCookie;
    using GTWCookieListT::setCookieByName;
    int setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                  const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                  const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                  int secure, int version);
    int setCookie(const GTWStringRefT<char>& text);
    int setCookieByName(const GTWStringRef& name, const GTWStringRefT<char>& value,
                        const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                        const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                        int secure, int version);
    int setCookieByName(const GTWStringRefT<char>& text);

    static const char* const SetCookieHeader;
    static const unsigned int SetCookieHeaderLen;

  private:
    friend class GTWCookieListT<GTWRespCookieSet, GTWRespCookie, GTWRespCookieSetNode>;
    static constexpr bool kDomainlessMatchesAny = false;
    int newNode(GTWRespCookie* cookie, bool handOver, Node** out);
    void releaseNode(Node* node);
    int replaceCookie(Node* node, GTWRespCookie* given, bool handOver);
    int parseText(const GTWStringRefT<char>& text);
};
