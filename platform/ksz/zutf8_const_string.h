// The class library's constant UTF-8 string: an object that refers to a text it does not own
// (the caller keeps the text alive), with the library's string queries. Derived key classes
// rely on the order of its virtual slots, which follows the object base's five.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksz/ksz.h"

class ZUTF8ConstString_7_0_0 : public ZObject_7_0_0 {
  public:
    ZUTF8ConstString_7_0_0() = default;
    explicit ZUTF8ConstString_7_0_0(const char* text) { ZUTF8ConstString_7_0_0::setChars(text); }
    ZUTF8ConstString_7_0_0(const ZUTF8ConstString_7_0_0&) = default;
    ZUTF8ConstString_7_0_0& operator=(const ZUTF8ConstString_7_0_0&) = default;
    ~ZUTF8ConstString_7_0_0() override = default;

    // Object operations: the hash is ZUTF8String's (5381, × 33 + byte), so both kinds of
    // string with the same text hash alike and compare equal.
    uint32_t hash() const override;
    int compare(const ZObject_7_0_0& other) const override;
    ZObject_7_0_0* clone() const override;  // a new constant string on the same text
    bool equals(const ZObject_7_0_0& other) const override;

    // Comparisons with a text (null is the empty text): negative, 0 or positive.
    virtual int compareTo(const char* text) const;
    virtual int compareToIgnoreCase(const char* text) const;  // ASCII letters

    // Character access; setChars refers to the new text (null: the empty text).
    virtual const char* getChars() const;
    virtual void setChars(const char* text);
    virtual size_t length() const;     // bytes
    virtual size_t charCount() const;  // UTF-8 characters

    // Searches; the positions are byte offsets, -1 when there is no match.
    virtual bool contains(const char* text) const;
    virtual bool contains(char c) const;
    virtual long indexOf(const char* text, size_t from) const;
    virtual long indexOf(char c, size_t from) const;
    // The first position at or after from where one of the texts (a null-terminated array)
    // starts.
    virtual long indexOfOneOf(const char* const* texts, size_t from) const;
    virtual long lastIndexOf(const char* text) const;
    virtual long lastIndexOf(char c) const;

    // Tests.
    virtual bool beginsWith(const char* text) const;
    virtual bool endsWith(const char* text) const;
    virtual bool equals(const char* text) const;
    virtual bool isEmpty() const;

    // Conversion: the text itself, its bytes, and the name of its code set ("UTF8").
    virtual const char* toText() const;
    virtual const void* data() const;
    virtual const char* codeSet() const;

  private:
    const char* m_chars = "";
    size_t m_length = 0;
};
using ZUTF8ConstString = ZUTF8ConstString_7_0_0;

// A text in the local code page (the form handed to system calls), owned: the code set of the
// process's locale (nl_langinfo(CODESET) of the current LC_CTYPE). Made from local bytes as
// they are, or converted from UTF-8; toUTF8 converts back. A character the other code set
// cannot hold becomes "?"; where both code sets are the same (or no converter exists between
// them) the bytes are copied.
class ZLCString_7_0_0 : public ZObject_7_0_0 {
  public:
    ZLCString_7_0_0() = default;
    ZLCString_7_0_0(const char* text) : m_text(text != nullptr ? text : "") {}  // NOLINT
    explicit ZLCString_7_0_0(const ZUTF8String_7_0_0& utf8);
    ZUTF8String_7_0_0 toUTF8() const;
    ZLCString_7_0_0(const ZLCString_7_0_0&) = default;
    ZLCString_7_0_0& operator=(const ZLCString_7_0_0&) = default;
    ~ZLCString_7_0_0() override = default;

    uint32_t hash() const override;
    int compare(const ZObject_7_0_0& other) const override;
    ZObject_7_0_0* clone() const override;
    bool equals(const ZObject_7_0_0& other) const override;

    const char* getChars() const { return m_text.c_str(); }
    size_t length() const { return m_text.size(); }
    bool isEmpty() const { return m_text.empty(); }

  private:
    std::string m_text;
};
using ZLCString = ZLCString_7_0_0;
