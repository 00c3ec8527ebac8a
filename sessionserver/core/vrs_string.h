// Byte strings of vrdsess-core: VRSString owns its text (inline up to 29 bytes, then a heap
// buffer kept until reset), VRSStringRef views bytes it does not own (a terminated copy made on
// demand belongs to the view), VRSStringIter splits a text on one separator, and VRSHashTable
// chains values under VRSString keys. None of them locks: one thread uses an object at a time.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <new>

class VRSStringRef;

class VRSString {
  public:
    // The conversion of appended characters: copied, UTF-8 to the local code page, or the
    // local code page to UTF-8.
    enum conversion_e { CONV_NONE = 0, CONV_UTF8_TO_LOCAL = 1, CONV_LOCAL_TO_UTF8 = 2 };

    VRSString();
    VRSString(const char* chars, int len = -1, conversion_e conv = CONV_NONE);
    VRSString(const VRSString& other);
    explicit VRSString(const VRSStringRef& ref);
    virtual ~VRSString();
    VRSString& operator=(const VRSString& other);

    // False only when memory cannot be had; the string is then unchanged. A length of -1 means
    // up to the terminating 0.
    bool append(const char* chars, int len = -1, conversion_e conv = CONV_NONE);
    bool append(const VRSString& other);
    bool append(const VRSStringRef& ref);
    bool append(char c);
    bool set(const char* chars, int len = -1, conversion_e conv = CONV_NONE);
    bool set(const VRSString& other);
    bool set(const VRSStringRef& ref);
    void reset();

    const char* getData() const { return m_data; }
    int getLen() const { return static_cast<int>(m_len); }
    unsigned capacity() const { return m_heapCapacity < kInline ? kInline : m_heapCapacity; }
    // The buffer a caller may write into (capacity() bytes), then assertBuffer with the length
    // written (-1: up to its terminator).
    char* buffer() { return m_heapCapacity < kInline + 1 ? m_inline : m_heap; }
    void assertBuffer(int len);
    // Room for n bytes and a terminator.
    bool expand(int n);

    uint32_t hash() const;
    int compare(const VRSString& other) const;
    int compare(const VRSStringRef& ref) const;
    int compare(const char* chars, int len) const;
    bool operator==(const VRSString& other) const { return compare(other) == 0; }
    bool operator==(const VRSStringRef& ref) const { return compare(ref) == 0; }
    char operator[](int i) const { return m_data[i]; }
    char& operator[](int i) { return m_data[i]; }

  private:
    static constexpr uint32_t kInline = 30;
    bool grow_and_add(const char* src, uint32_t n, conversion_e conv);

    char m_inline[kInline];
    char* m_heap;
    uint32_t m_heapCapacity;
    char* m_data;
    uint32_t m_len;
};

class VRSStringRef {
  public:
    static constexpr uint32_t kUnmeasured = 0xFFFFFFFFu;

    VRSStringRef();
    VRSStringRef(const char* data, uint32_t len = kUnmeasured, bool nullTerminated = false);
    VRSStringRef(const VRSString& s);
    VRSStringRef(const VRSStringRef& other);
    virtual ~VRSStringRef();
    VRSStringRef& operator=(const VRSStringRef& other);
    VRSStringRef& operator=(const VRSString& s);

    // Repoint the view; always 0.
    int set(const char* data, uint32_t len, bool nullTerminated);
    int set(const VRSStringRef& other);
    int set(const VRSString& s);

    const char* getData() const { return m_data; }
    uint32_t getLen() const;
    bool isNullTerminated() const { return m_nullTerminated; }
    // The bytes followed by a 0: the data itself when terminated, else a copy kept by the view
    // (null when memory runs out).
    const char* getNullTermData() const;

    int compare(const VRSStringRef& other) const;
    int compare(const VRSString& s) const;
    int compare(const char* chars, int len = -1) const;
    int icompare(const VRSStringRef& other) const;
    int icompare(const VRSString& s) const;
    int icompare(const char* chars, int len = -1) const;
    uint32_t hash() const;
    bool operator==(const VRSStringRef& other) const { return compare(other) == 0; }
    char operator[](int i) const { return m_data[i]; }

  private:
    int compare_with(const VRSStringRef& other, bool nocase) const;
    int compare_with(const VRSString& s, bool nocase) const;
    void drop_copy();

    const char* m_data;
    bool m_nullTerminated;
    mutable uint32_t m_len;
    mutable char* m_termCopy;
};

class VRSStringIter {
  public:
    VRSStringIter();
    // A modifiable iterator writes a 0 over each separator it passes in the string's buffer.
    VRSStringIter(VRSString& s, char separator, bool readOnly);
    VRSStringIter(const VRSStringRef& ref, char separator);
    VRSStringIter(const VRSStringIter& other) = default;
    VRSStringIter& operator=(const VRSStringIter& other) = default;
    virtual ~VRSStringIter();
    void initialize(VRSString& s, char separator, bool readOnly);
    void initialize(const VRSStringRef& ref, char separator);

    // The next token (leading blanks skipped, trailing ones kept); false when none is left.
    bool next(VRSStringRef& token);
    // The number of tokens of the whole text, counted once.
    int entries();
    // A token from the current position on equals text; the iterator does not move.
    bool contains(const VRSStringRef& text) const;

  private:
    char m_separator;
    bool m_readOnly;
    int m_entries;
    const char* m_start;
    uint32_t m_total;
    const char* m_pos;
    char* m_writePos;
    int m_remaining;
};

// The bucket of a hash among n buckets: the hash folded by the bucket count's size, modulo n.
uint32_t vrs_hash_bucket(uint32_t h, uint32_t n);

// A chained hash table of values under keys (VRSString); the owning table destroys its keys
// and values when cleared or destroyed.
template <class K, class V>
class VRSHashTable {
  public:
    struct Node {
        Node* next;
        K* key;
        V* value;
    };

    VRSHashTable() : m_buckets(nullptr), m_bucketCount(0), m_owning(0), m_count(0) {}
    VRSHashTable(const VRSHashTable&) = delete;
    VRSHashTable& operator=(const VRSHashTable&) = delete;
    virtual ~VRSHashTable() {
        clear();
        free(m_buckets);
    }

    // 0, or 0x38C52097 when memory runs out.
    uint32_t setup(uint32_t buckets, bool owning) {
        clear();
        free(m_buckets);
        m_buckets = nullptr;
        m_bucketCount = 0;
        m_owning = owning ? 1 : 0;
        m_count = 0;
        if (buckets == 0)
            return 0x38C52097u;
        m_buckets = static_cast<Node**>(calloc(buckets, sizeof(Node*)));
        if (m_buckets == nullptr)
            return 0x38C52097u;
        m_bucketCount = buckets;
        return 0;
    }

    V* find(const K& key) const {
        const Node* n =
            m_bucketCount ? m_buckets[vrs_hash_bucket(key.hash(), m_bucketCount)] : nullptr;
        for (; n != nullptr; n = n->next)
            if (n->key->compare(key) == 0)
                return n->value;
        return nullptr;
    }

    // At the head, or the tail, of the key's chain; 0 or 0x38C52097.
    uint32_t insert(K* key, V* value) { return add(key, value, false); }
    uint32_t append(K* key, V* value) { return add(key, value, true); }

    void clear() {
        for (uint32_t i = 0; i < m_bucketCount; ++i) {
            Node* n = m_buckets[i];
            while (n != nullptr) {
                Node* next = n->next;
                if (m_owning) {
                    delete n->key;
                    delete n->value;
                }
                free(n);
                n = next;
            }
            m_buckets[i] = nullptr;
        }
        m_count = 0;
    }

    uint32_t count() const { return m_count; }

    // Every entry, buckets in index order, each chain from its head.
    class Iterator {
      public:
        explicit Iterator(const VRSHashTable& t) : m_table(t), m_bucket(0), m_node(nullptr) {}
        bool next(K*& key, V*& value) {
            if (m_node != nullptr)
                m_node = m_node->next;
            while (m_node == nullptr && m_bucket < m_table.m_bucketCount)
                m_node = m_table.m_buckets[m_bucket++];
            if (m_node == nullptr)
                return false;
            key = m_node->key;
            value = m_node->value;
            return true;
        }

      private:
        const VRSHashTable& m_table;
        uint32_t m_bucket;
        const Node* m_node;
    };

  private:
    uint32_t add(K* key, V* value, bool atTail) {
        if (m_bucketCount == 0)
            return 0x38C52097u;
        Node* node = static_cast<Node*>(malloc(sizeof(Node)));
        if (node == nullptr)
            return 0x38C52097u;
        node->next = nullptr;
        node->key = key;
        node->value = value;
        Node** slot = &m_buckets[vrs_hash_bucket(key->hash(), m_bucketCount)];
        if (atTail) {
            while (*slot != nullptr)
                slot = &(*slot)->next;
        } else {
            node->next = *slot;
        }
        *slot = node;
        ++m_count;
        return 0;
    }

    Node** m_buckets;
    uint32_t m_bucketCount;
    unsigned char m_owning;
    uint32_t m_count;
};
