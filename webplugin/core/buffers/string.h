// Owned strings (GTWStringT) and string references (GTWStringRefT) of the plug-in side.
//
// A string keeps up to 255 units in a buffer inside the object and moves to one heap block of
// its own allocator beyond that. A reference names text that lives elsewhere, measures it on
// first use and makes one private terminated copy only when asked for one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "webplugin/core/buffers/comparator.h"
#include "webplugin/core/memory/allocator.h"

inline constexpr uint32_t GTW_STATUS_NO_MEMORY = 0x35F0200C;

template <class C>
class GTWStringRefT;

// Length of a terminated text of any unit; a null text measures 0.
template <class C>
inline int32_t gtw_text_length(const C* text) {
    if (text == nullptr) {
        return 0;
    }
    if constexpr (sizeof(C) == 1) {
        return static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(text)));
    } else {
        const C* p = text;
        while (*p != 0) {
            ++p;
        }
        return static_cast<int32_t>(p - text);
    }
}

// A block of units units of C from the allocator; null when out of memory.
template <class C>
inline C* gtw_allocate_units(GTWAllocator* allocator, uint64_t units) {
    return static_cast<C*>(GTWAllocator::allocate(allocator, units * sizeof(C)));
}

// The block resized from oldUnits to units units of C, its units kept; null (the block left as
// it was) when out of memory.
template <class C>
inline C* gtw_reallocate_units(GTWAllocator* allocator, C* block, uint64_t oldUnits,
                               uint64_t units) {
    return static_cast<C*>(
        GTWAllocator::reallocate(allocator, block, oldUnits * sizeof(C), units * sizeof(C)));
}

// Compares own text (ownLength units) with text (length units) by the comparator: the first
// differing unit decides, else the shorter text is the lesser.
template <class C>
inline int gtw_text_compare(const C* own, int32_t ownLength, const C* text, int32_t length,
                            const GTWStringComparatorT<C>* cmp) {
    int32_t n = ownLength < length ? ownLength : length;
    int tie = ownLength > length ? 1 : (ownLength < length ? -1 : 0);
    int r = n > 0 ? cmp->compare(own, text, static_cast<uint32_t>(n)) : 0;
    return r != 0 ? r : tie;
}

// The accessors of a string's allocator, comparator and hasher (members m_allocator,
// m_comparator, m_hasher, m_hashValid); a new hasher drops the kept hash value.
// clang-format off
#define GTW_STRING_POLICY_ACCESSORS(C)                                                           \
    GTWAllocator* getAllocator() const { return m_allocator; }                                   \
    const GTWStringComparatorT<C>* getComparator() const { return m_comparator; }                \
    const GTWStringHasherT<C>* getHasher() const { return m_hasher; }                            \
    void setComparator(const GTWStringComparatorT<C>* comparator) { m_comparator = comparator; } \
    void setHasher(const GTWStringHasherT<C>* hasher) {                                          \
        m_hasher = hasher;                                                                       \
        m_hashValid = false;                                                                     \
    }
// clang-format on

template <class C>
class GTWStringT {
  public:
    using unit_type = C;
    static constexpr int32_t kInlineUnits = 256;

    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWStringT(GTWAllocator* allocator, const GTWStringComparatorT<C>* comparator,
               const GTWStringHasherT<C>* hasher)
        : m_heap(nullptr),
          m_capacity(0),
          m_data(m_inline),
          m_length(0),
          m_allocator(allocator),
          m_comparator(comparator),
          m_hasher(hasher),
          m_hashValid(false),
          m_hash(0) {
        m_inline[0] = 0;
    }
    GTWStringT(const GTWStringT& other)
        : GTWStringT(other.m_allocator, other.m_comparator, other.m_hasher) {
        append(other.m_data, other.m_length);
    }
    GTWStringT& operator=(const GTWStringT& other) {
        if (this != &other) {
            assign(other.m_data, other.m_length);
        }
        return *this;
    }
    ~GTWStringT() {
        if (m_heap != nullptr) {
            GTWAllocator::deallocate(m_allocator, m_heap);
        }
    }

    // Beyond this many units a string grows by half again what it needs, so that building a
    // large text in small steps does not copy it at every step.
    static constexpr int64_t kExactGrowthLimit = 4096;

    // Ensures room for n units and a terminator. Growth is exact up to kExactGrowthLimit.
    bool grow(int32_t n) {
        int64_t need = static_cast<int64_t>(n) + 1;
        if (need <= kInlineUnits || need <= static_cast<int64_t>(m_capacity)) {
            return true;
        }
        if (need > INT32_MAX) {
            return false;
        }
        if (need > kExactGrowthLimit) {
            need = std::min<int64_t>(need + need / 2, INT32_MAX);
        }
        if (m_heap == nullptr) {
            C* block = gtw_allocate_units<C>(m_allocator, static_cast<uint64_t>(need));
            if (block == nullptr) {
                return false;
            }
            std::memcpy(block, m_inline, (static_cast<size_t>(m_length) + 1) * sizeof(C));
            m_heap = block;
        } else {
            C* block = gtw_reallocate_units(m_allocator, m_heap, static_cast<uint64_t>(m_capacity),
                                            static_cast<uint64_t>(need));
            if (block == nullptr) {
                return false;
            }
            m_heap = block;
        }
        m_data = m_heap;
        m_capacity = static_cast<uint32_t>(need);
        return true;
    }

    bool append(C unit) { return append(&unit, 1); }
    bool append(const C* text, int32_t length = -1) {
        if (text == nullptr) {
            return true;  // a null text is empty
        }
        if (length < 0) {
            length = gtw_text_length(text);
        }
        if (length < 1) {
            return true;
        }
        if (static_cast<int64_t>(length) + m_length > INT32_MAX - 1 || !grow(length + m_length)) {
            return false;
        }
        std::memmove(m_data + m_length, text, static_cast<size_t>(length) * sizeof(C));
        m_length += length;
        m_data[m_length] = 0;
        m_hashValid = false;
        return true;
    }
    bool append(const GTWStringT& other) { return append(other.m_data, other.m_length); }
    bool append(const GTWStringRefT<C>& ref);

    bool assign(const C* text, int32_t length = -1) {
        if (text == m_data && (length < 0 || length <= m_length)) {
            // Assigning (a prefix of) our own text.
            setLength(length < 0 ? m_length : length);
            return true;
        }
        int32_t old = m_length;
        m_length = 0;
        if (!append(text, length)) {
            m_length = old;
            return false;
        }
        m_hashValid = false;
        if (m_length == 0) {
            m_data[0] = 0;
        }
        return true;
    }
    bool assign(const GTWStringT& other) { return assign(other.m_data, other.m_length); }
    bool assign(const GTWStringRefT<C>& ref);

    void clear() {
        m_length = 0;
        m_data[0] = 0;
        m_hashValid = false;
    }

    bool appendNumber(uint32_t value, int base, int width) {
        if (base < 2 || base > 36) {
            return false;
        }
        char scratch[65];
        int pos = 65;
        if (value == 0) {
            scratch[--pos] = '0';
        } else {
            while (value != 0 && pos > 0) {
                uint32_t digit = value % static_cast<uint32_t>(base);
                value /= static_cast<uint32_t>(base);
                scratch[--pos] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
            }
        }
        while (65 - pos < width && pos > 0) {
            scratch[--pos] = '0';
        }
        return appendAscii(scratch + pos, 65 - pos);
    }
    bool appendNumber(int32_t value, int base, int width) {
        if (value < 0) {
            if (base < 2 || base > 36) {
                return false;
            }
            int32_t old = m_length;
            uint32_t magnitude = 0u - static_cast<uint32_t>(value);
            if (!append(static_cast<C>('-')) || !appendNumber(magnitude, base, width)) {
                setLength(old);
                return false;
            }
            return true;
        }
        return appendNumber(static_cast<uint32_t>(value), base, width);
    }
    bool assignNumber(int32_t value, int base, int width) {
        clear();
        return appendNumber(value, base, width);
    }

    int compare(const C* text, int32_t length,
                const GTWStringComparatorT<C>* comparator = nullptr) const {
        if (length < 0) {
            length = gtw_text_length(text);
        }
        return gtw_text_compare(m_data, m_length, text, length,
                                comparator != nullptr ? comparator : m_comparator);
    }
    int compare(const GTWStringT& other,
                const GTWStringComparatorT<C>* comparator = nullptr) const {
        return compare(other.m_data, other.m_length, comparator);
    }
    int compare(const GTWStringRefT<C>& ref,
                const GTWStringComparatorT<C>* comparator = nullptr) const;

    bool setAllocator(GTWAllocator* allocator) {
        if (allocator == m_allocator) {
            return true;
        }
        if (m_heap != nullptr) {
            C* block = gtw_allocate_units<C>(allocator, static_cast<uint64_t>(m_capacity));
            if (block == nullptr) {
                return false;
            }
            std::memcpy(block, m_heap, static_cast<size_t>(m_capacity) * sizeof(C));
            GTWAllocator::deallocate(m_allocator, m_heap);
            m_heap = block;
            m_data = block;
        }
        m_allocator = allocator;
        return true;
    }

    // The hasher's value over the text, kept until the text changes.
    uint32_t hash() const {
        if (!m_hashValid) {
            m_hash = m_hasher->hash(m_data, static_cast<uint32_t>(m_length));
            m_hashValid = true;
        }
        return m_hash;
    }

    const C* getData() const { return m_data; }
    C* getData() { return m_data; }
    int32_t getLen() const { return m_length; }
    uint32_t getCapacity() const { return m_capacity; }
    GTW_STRING_POLICY_ACCESSORS(C)
    bool isHashValid() const { return m_hashValid; }

    // Units the string can hold without growing, terminator excluded.
    int32_t room() const {
        return m_heap != nullptr ? static_cast<int32_t>(m_capacity) - 1 : kInlineUnits - 1;
    }
    // Sets the length after the caller wrote units into the buffer (at most room()).
    void setLength(int32_t length) {
        m_length = length;
        m_data[length] = 0;
        m_hashValid = false;
    }

  private:
    bool appendAscii(const char* text, int32_t length) {
        if constexpr (sizeof(C) == 1) {
            return append(reinterpret_cast<const C*>(text), length);
        } else {
            if (!grow(m_length + length)) {
                return false;
            }
            for (int32_t i = 0; i < length; ++i) {
                m_data[m_length + i] = static_cast<C>(text[i]);
            }
            setLength(m_length + length);
            return true;
        }
    }

    C m_inline[kInlineUnits];
    C* m_heap;
    uint32_t m_capacity;
    C* m_data;
    int32_t m_length;
    GTWAllocator* m_allocator;
    const GTWStringComparatorT<C>* m_comparator;
    const GTWStringHasherT<C>* m_hasher;
    mutable bool m_hashValid;
    mutable uint32_t m_hash;
};

template <class C>
class GTWStringRefT {
  public:
    using unit_type = C;

    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWStringRefT(GTWAllocator* allocator, const GTWStringComparatorT<C>* comparator,
                  const GTWStringHasherT<C>* hasher)
        : m_text(emptyText()),
          m_terminated(true),
          m_length(0),
          m_termText(nullptr),
          m_copyCapacity(0),
          m_copy(nullptr),
          m_allocator(allocator),
          m_comparator(comparator),
          m_hasher(hasher),
          m_hashValid(false),
          m_hash(0) {}
    // A copy refers to the same text; it never shares the other's copy block.
    GTWStringRefT(const GTWStringRefT& other)
        : GTWStringRefT(other.m_allocator, other.m_comparator, other.m_hasher) {
        set(other);
    }
    GTWStringRefT& operator=(const GTWStringRefT& other) {
        if (this != &other) {
            set(other);
        }
        return *this;
    }
    ~GTWStringRefT() {
        if (m_copy != nullptr) {
            GTWAllocator::deallocate(m_allocator, m_copy);
        }
    }

    void set(const C* text, int32_t length = -1, bool terminated = false) {
        if (text == nullptr) {
            // A null text is the empty text, whatever length came with it.
            m_text = emptyText();
            m_length = 0;
            m_terminated = true;
        } else {
            m_text = text;
            m_length = length < 0 ? -1 : length;
            m_terminated = terminated || length < 0;
        }
        m_termText = nullptr;
        m_hashValid = false;
    }
    void set(const GTWStringRefT& other) {
        m_text = other.m_text;
        m_length = other.m_length;
        m_terminated = other.m_terminated;
        m_termText = nullptr;
        m_hashValid = false;
    }
    void set(const GTWStringT<C>& string) { set(string.getData(), string.getLen(), true); }

    const C* getData() const { return m_text; }
    int32_t getLen() const {
        if (m_length < 0) {
            m_length = gtw_text_length(m_text);
        }
        return m_length;
    }
    bool isTerminated() const { return m_terminated; }

    // A terminated form of the text: the text itself when terminated, else one private copy.
    const C* getNullTermData() {
        if (m_terminated) {
            return m_text;
        }
        if (m_termText != nullptr) {
            return m_termText;
        }
        int32_t length = getLen();
        int32_t need = length + 1;
        if (m_copy != nullptr && m_copyCapacity < need) {
            C* block =
                gtw_reallocate_units(m_allocator, m_copy, static_cast<uint64_t>(m_copyCapacity),
                                     static_cast<uint64_t>(need));
            if (block == nullptr) {
                return nullptr;
            }
            m_copy = block;
            m_copyCapacity = need;
        } else if (m_copy == nullptr) {
            C* block = gtw_allocate_units<C>(m_allocator, static_cast<uint64_t>(need));
            if (block == nullptr) {
                return nullptr;
            }
            m_copy = block;
            m_copyCapacity = need;
        }
        std::memmove(m_copy, m_text, static_cast<size_t>(length) * sizeof(C));
        m_copy[length] = 0;
        m_termText = m_copy;
        return m_termText;
    }

    int compare(const C* text, int32_t length,
                const GTWStringComparatorT<C>* comparator = nullptr) const {
        if (length < 0) {
            length = gtw_text_length(text);
        }
        int32_t own = getLen();
        if (text == m_text && length == own) {
            return 0;
        }
        return gtw_text_compare(m_text, own, text, length,
                                comparator != nullptr ? comparator : m_comparator);
    }
    int compare(const GTWStringRefT& other,
                const GTWStringComparatorT<C>* comparator = nullptr) const {
        return compare(other.getData(), other.getLen(), comparator);
    }
    int compare(const GTWStringT<C>& string,
                const GTWStringComparatorT<C>* comparator = nullptr) const {
        return compare(string.getData(), string.getLen(), comparator);
    }

    // True when the given text begins with this reference's text.
    bool isPrefixOf(const C* text, int32_t length,
                    const GTWStringComparatorT<C>* comparator = nullptr) const {
        if (length < 0) {
            length = gtw_text_length(text);
        }
        int32_t own = getLen();
        if (own > length) {
            return false;
        }
        return compare(text, own, comparator) == 0;
    }
    bool isPrefixOf(const GTWStringRefT& other,
                    const GTWStringComparatorT<C>* comparator = nullptr) const {
        return isPrefixOf(other.getData(), other.getLen(), comparator);
    }

    bool setAllocator(GTWAllocator* allocator) {
        if (allocator == m_allocator) {
            return true;
        }
        if (m_copy != nullptr && m_copy != m_text) {
            GTWAllocator::deallocate(m_allocator, m_copy);
            if (m_termText == m_copy) {
                m_termText = nullptr;
            }
            m_copy = nullptr;
            m_copyCapacity = 0;
        } else if (m_copy != nullptr) {
            int32_t length = getLen();
            C* block = terminatedCopy(allocator, length);
            if (block == nullptr) {
                return false;
            }
            adoptCopy(block, length);
        }
        m_allocator = allocator;
        return true;
    }

    // Makes the reference own a terminated copy of the text (its copy block is the text).
    bool takeCopy() {
        int32_t length = getLen();
        C* block = terminatedCopy(m_allocator, length);
        if (block == nullptr) {
            return false;
        }
        adoptCopy(block, length);
        m_terminated = true;
        m_hashValid = false;
        return true;
    }

    uint32_t hash() const {
        if (!m_hashValid) {
            m_hash = m_hasher->hash(m_text, static_cast<uint32_t>(getLen()));
            m_hashValid = true;
        }
        return m_hash;
    }

    GTW_STRING_POLICY_ACCESSORS(C)

  private:
    // A terminated copy of the text's first length units from the allocator; null when out of
    // memory.
    C* terminatedCopy(GTWAllocator* allocator, int32_t length) const {
        C* block = gtw_allocate_units<C>(allocator, static_cast<uint64_t>(length) + 1);
        if (block == nullptr) {
            return nullptr;
        }
        std::memmove(block, m_text, static_cast<size_t>(length) * sizeof(C));
        block[length] = 0;
        return block;
    }

    // Makes block (a terminated copy of length units) the copy block and the text; the old copy
    // block goes back to the current allocator.
    void adoptCopy(C* block, int32_t length) {
        if (m_copy != nullptr) {
            GTWAllocator::deallocate(m_allocator, m_copy);
        }
        m_copy = block;
        m_copyCapacity = length + 1;
        m_text = block;
        m_termText = block;
    }

    static const C* emptyText() {
        static const C empty[1] = {0};
        return empty;
    }

    const C* m_text;
    bool m_terminated;
    mutable int32_t m_length;
    const C* m_termText;
    int32_t m_copyCapacity;
    C* m_copy;
    GTWAllocator* m_allocator;
    const GTWStringComparatorT<C>* m_comparator;
    const GTWStringHasherT<C>* m_hasher;
    mutable bool m_hashValid;
    mutable uint32_t m_hash;
};

template <class C>
inline bool GTWStringT<C>::append(const GTWStringRefT<C>& ref) {
    return append(ref.getData(), ref.getLen());
}
template <class C>
inline bool GTWStringT<C>::assign(const GTWStringRefT<C>& ref) {
    return assign(ref.getData(), ref.getLen());
}
template <class C>
inline int GTWStringT<C>::compare(const GTWStringRefT<C>& ref,
                                  const GTWStringComparatorT<C>* comparator) const {
    return compare(ref.getData(), ref.getLen(), comparator);
}

// ---- Named kinds -------------------------------------------------------------------------

#define GTW_STRING_KIND_TAG(Tag, Unit, Comparator, Hasher)                            \
    struct Tag {                                                                      \
        using unit = Unit;                                                            \
        static const GTWStringComparatorT<Unit>* comparator() { return &Comparator; } \
        static const GTWStringHasherT<Unit>* hasher() { return &Hasher; }             \
    };

GTW_STRING_KIND_TAG(GTWKindUTF8, char, gtw_strcmp, gtw_string_hasher)
GTW_STRING_KIND_TAG(GTWKindCase, char, gtw_icase_strcmp, gtw_icase_string_hasher)
GTW_STRING_KIND_TAG(GTWKindLCP, char, gtw_strcmp, gtw_string_hasher)
GTW_STRING_KIND_TAG(GTWKindLCPCase, char, gtw_lcp_icase_strcmp, gtw_lcp_icase_string_hasher)
GTW_STRING_KIND_TAG(GTWKindNCP, char, gtw_strcmp, gtw_string_hasher)
GTW_STRING_KIND_TAG(GTWKindBinary, unsigned char, gtw_memcmp, gtw_binary_hasher)
GTW_STRING_KIND_TAG(GTWKindW, gtw_unichar_t, gtw_unichar_t_strcmp, gtw_unichar_t_hasher)
GTW_STRING_KIND_TAG(GTWKindSysW, gtw_syswchar_t, gtw_wchar_t_strcmp, gtw_wchar_t_hasher)
#undef GTW_STRING_KIND_TAG
#undef GTW_STRING_POLICY_ACCESSORS

template <class Kind>
class GTWStringRefKindT;

template <class Kind>
class GTWStringKindT : public GTWStringT<typename Kind::unit> {
  public:
    using C = typename Kind::unit;
    using Base = GTWStringT<C>;

    explicit GTWStringKindT(GTWAllocator* allocator = nullptr)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {}
    GTWStringKindT(const C* text, int32_t length = -1, GTWAllocator* allocator = nullptr)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {
        if (!this->append(text, length)) {
            this->clear();
        }
    }
    GTWStringKindT(const GTWStringRefT<C>& ref, GTWAllocator* allocator = nullptr)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {
        if (!this->append(ref)) {
            this->clear();
        }
    }
    GTWStringKindT(const GTWStringT<C>& other, GTWAllocator* allocator)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {
        if (!this->append(other)) {
            this->clear();
        }
    }
    GTWStringKindT(const GTWStringKindT& other)
        : Base(other.getAllocator(), Kind::comparator(), Kind::hasher()) {
        if (!this->append(other)) {
            this->clear();
        }
    }
    GTWStringKindT& operator=(const GTWStringKindT& other) {
        if (this != &other) {
            this->assign(other);
        }
        return *this;
    }

    // A GTWString made from local-code-page text, converted to UTF-8.
    GTWStringKindT(const GTWStringKindT<GTWKindLCP>& lcp,
                   GTWAllocator* allocator) requires std::is_same_v<Kind, GTWKindUTF8>
        : Base(allocator, Kind::comparator(), Kind::hasher()) {
        if (!assignConvertedCPToUTF8(lcp)) {
            this->clear();
        }
    }

    // Conversions between UTF-8 and the local code page (defined with the converters).
    bool assignConvertedCPToUTF8(
        const GTWStringT<char>& lcp) requires std::is_same_v<Kind, GTWKindUTF8>;
    bool assignConvertedCPToUTF8(
        const GTWStringRefT<char>& lcp) requires std::is_same_v<Kind, GTWKindUTF8>;
    bool assignConvertedUTF8ToCP(
        const GTWStringT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP>;
    bool assignConvertedUTF8ToCP(
        const GTWStringRefT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP>;
    bool appendConvertedUTF8ToCP(
        const GTWStringRefT<char>& utf8) requires std::is_same_v<Kind, GTWKindLCP>;
};

template <class Kind>
class GTWStringRefKindT : public GTWStringRefT<typename Kind::unit> {
  public:
    using C = typename Kind::unit;
    using Base = GTWStringRefT<C>;

    explicit GTWStringRefKindT(GTWAllocator* allocator = nullptr)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {}
    GTWStringRefKindT(const C* text, int32_t length = -1, bool terminated = false,
                      GTWAllocator* allocator = nullptr)
        : Base(allocator, Kind::comparator(), Kind::hasher()) {
        this->set(text, length, terminated);
    }
    GTWStringRefKindT(const GTWStringT<C>& string)  // NOLINT: references name strings freely
        : Base(string.getAllocator(), Kind::comparator(), Kind::hasher()) {
        this->set(string);
    }
    GTWStringRefKindT(const GTWStringRefT<C>& other)  // NOLINT
        : Base(other.getAllocator(), Kind::comparator(), Kind::hasher()) {
        this->set(other);
    }
    GTWStringRefKindT(const GTWStringRefKindT& other)
        : Base(other.getAllocator(), Kind::comparator(), Kind::hasher()) {
        this->set(other);
    }
    GTWStringRefKindT& operator=(const GTWStringRefKindT& other) {
        if (this != &other) {
            this->set(other);
        }
        return *this;
    }
};

using GTWString = GTWStringKindT<GTWKindUTF8>;
using GTWCaseString = GTWStringKindT<GTWKindCase>;
using GTWLCPString = GTWStringKindT<GTWKindLCP>;
using GTWLCPCaseString = GTWStringKindT<GTWKindLCPCase>;
using GTWNCPString = GTWStringKindT<GTWKindNCP>;
using GTWBinaryString = GTWStringKindT<GTWKindBinary>;
using GTWWString = GTWStringKindT<GTWKindW>;
using GTWSysWString = GTWStringKindT<GTWKindSysW>;

using GTWStringRef = GTWStringRefKindT<GTWKindUTF8>;
using GTWCaseStringRef = GTWStringRefKindT<GTWKindCase>;
using GTWLCPStringRef = GTWStringRefKindT<GTWKindLCP>;
using GTWLCPCaseStringRef = GTWStringRefKindT<GTWKindLCPCase>;
using GTWNCPStringRef = GTWStringRefKindT<GTWKindNCP>;
using GTWBinaryStringRef = GTWStringRefKindT<GTWKindBinary>;
using GTWWStringRef = GTWStringRefKindT<GTWKindW>;
using GTWSysWStringRef = GTWStringRefKindT<GTWKindSysW>;
