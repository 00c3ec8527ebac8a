// General class library layer: the object base class and UTF-8 strings. Further classes of
// the library (lists, hash maps, stanza properties, time and address helpers) join here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Base of the library's objects. The virtual slots, in order: destructor, hash, compare,
// clone, equals; callers rely on that order.
class ZObject_7_0_0 {
  public:
    ZObject_7_0_0() = default;
    ZObject_7_0_0(const ZObject_7_0_0&) = default;
    ZObject_7_0_0& operator=(const ZObject_7_0_0&) = default;
    virtual ~ZObject_7_0_0() = default;
    virtual uint32_t hash() const;
    // Negative, 0 or positive; objects of different classes order by address.
    virtual int compare(const ZObject_7_0_0& other) const;
    // A new copy (delete it), or null.
    virtual ZObject_7_0_0* clone() const;
    virtual bool equals(const ZObject_7_0_0& other) const;
};
using ZObject = ZObject_7_0_0;

// The library's text hash: 5381, then × 33 + each byte (unsigned), wrapping at 32 bits.
uint32_t ksz_text_hash(const char* text, size_t length);

// An owned UTF-8 text.
class ZUTF8String_7_0_0 : public ZObject_7_0_0 {
  public:
    ZUTF8String_7_0_0() = default;
    ZUTF8String_7_0_0(const char* text) : m_text(text != nullptr ? text : "") {}  // NOLINT
    ZUTF8String_7_0_0(const char* text, size_t length) : m_text(text, length) {}
    ZUTF8String_7_0_0(const ZUTF8String_7_0_0&) = default;
    ZUTF8String_7_0_0& operator=(const ZUTF8String_7_0_0&) = default;
    ZUTF8String_7_0_0& operator=(const char* text) {
        m_text = text != nullptr ? text : "";
        return *this;
    }
    ~ZUTF8String_7_0_0() override = default;

    uint32_t hash() const override;
    int compare(const ZObject_7_0_0& other) const override;
    ZObject_7_0_0* clone() const override;
    bool equals(const ZObject_7_0_0& other) const override;

    const char* getChars() const { return m_text.c_str(); }
    const char* c_str() const { return m_text.c_str(); }
    size_t length() const { return m_text.size(); }
    bool isEmpty() const { return m_text.empty(); }
    ZUTF8String_7_0_0& append(const char* text);
    ZUTF8String_7_0_0& append(const char* text, size_t length);
    // Replace or extend the text in place; the storage is kept, so a string reused for texts
    // of similar size stops allocating.
    ZUTF8String_7_0_0& assign(const char* text, size_t length) {
        if (text == nullptr) {
            m_text.clear();
        } else {
            m_text.assign(text, length);
        }
        return *this;
    }
    ZUTF8String_7_0_0& prepend(const char* text);
    void clear() { m_text.clear(); }
    // Keeps the first length bytes; a length at or past the end changes nothing.
    void truncate(size_t length) {
        if (length < m_text.size()) {
            m_text.resize(length);
        }
    }
    // Lower-cases the ASCII letters; other characters stay as they are.
    ZUTF8String_7_0_0& toLowerCase();
    // Removes leading and trailing blanks (space, tab, CR, LF).
    ZUTF8String_7_0_0& trim();

  private:
    std::string m_text;
};
using ZUTF8String = ZUTF8String_7_0_0;

// Address conversion of the library: the text of an address of the family (2 IPv4, 23 IPv6)
// into its binary form, network byte order (4 or 16 bytes). 1 on success, 0 for a text that
// is no address of the family, -1 for an unknown family.
extern "C" int zinet_pton_7_0_0(int family, const char* text, void* address);
// The reverse: the text of a binary address of the family (4 or 16 bytes) into text (size
// bytes, at least 16 for IPv4 and 46 for IPv6); text, or null for an unknown family or a
// buffer too small.
extern "C" const char* zinet_ntop_7_0_0(int family, const void* address, char* text,
                                        size_t size);
