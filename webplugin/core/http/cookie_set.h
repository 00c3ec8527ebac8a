// The cookie sets of a request ("Cookie" header) and of a response ("Set-Cookie" headers).
// A set owns its cookies, in a singly linked list. Cookies of one name stand in the order of
// their paths, longest first, each path beginning with the paths after it; names compare
// without regard to case, paths byte for byte, and a missing path counts as "/". Parsed cookies
// refer into the header text, which must outlive the set.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/http/cookie.h"

// The list rules shared by both sets. Derived supplies newNode (a node holding the given cookie
// or a copy of it; null when out of memory), releaseNode, updateSamePath (a cookie of the same
// name and path is given again) and textChanged (the held header text no longer describes the
// list).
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

    int setCookie(Cookie* cookie, bool handOver);
    int setCookieByName(Cookie* cookie, bool handOver);
    int removeCookie(const GTWStringRef& name, const GTWStringRefT<char>* path);

  protected:
    GTWCookieListT() : m_head(nullptr) {}

    static bool sameName(Cookie* cookie, const GTWStringRef& name);
    // The cookie's path, "/" when it has none; 0 or the failure of reading it.
    static int pathOf(Cookie* cookie, GTWStringRefT<char>* out);
    void releaseAll();
    // Appends nodes holding copies of the other list's cookies, in its order.
    int copyFrom(const GTWCookieListT& other);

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

    void clear();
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

    uint32_t getFlags() const { return m_flags; }

    static const char* const CookieHeader;
    static const unsigned int CookieHeaderLen;
    static const char* const Version;
    static const unsigned int VersionLen;

  private:
    friend class GTWCookieListT<GTWReqCookieSet, GTWReqCookie, GTWReqCookieSetNode>;
    Node* newNode(GTWReqCookie* cookie, bool handOver);
    void releaseNode(Node* node);
    int updateSamePath(GTWReqCookie* existing, GTWReqCookie* given);
    void textChanged() { m_flags &= ~TEXT; }
    int parseIfHeld();

    uint32_t m_flags;
    GTWStringRefT<char> m_text;
    int32_t m_version;
    GTWAllocator* m_allocator;
    GTWReqCookieSetNode m_firstNode;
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

    void clear();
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

    uint32_t getFlags() const { return m_flags; }

    static const char* const SetCookieHeader;
    static const unsigned int SetCookieHeaderLen;

  private:
    friend class GTWCookieListT<GTWRespCookieSet, GTWRespCookie, GTWRespCookieSetNode>;
    Node* newNode(GTWRespCookie* cookie, bool handOver);
    void releaseNode(Node* node);
    int updateSamePath(GTWRespCookie* existing, GTWRespCookie* given);
    void textChanged() { m_flags &= ~TEXT; }
    int parseText(const GTWStringRefT<char>& text);

    uint32_t m_flags;
    GTWStringRefT<char> m_text;
    GTWAllocator* m_allocator;
};
