/*
 * Holds a base object that is compared by identity, a UTF-8 string derived from it that is
 * compared by content, and two functions that convert network addresses. The string overrides the
 * base's hash, compare, clone and equals together, so that equal strings also hash alike. Its
 * editing methods change the object and return it, so calls can be chained.
 */
#include "platform/ksz/ksz.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <functional>

// The address is the identity that equals tests, so the two agree.
uint32_t ZObject_7_0_0::hash() const {
    return static_cast<uint32_t>(std::hash<const void*>{}(this));
}

int ZObject_7_0_0::compare(const ZObject_7_0_0& other) const {
    return this < &other ? -1 : (this == &other ? 0 : 1);
}

// The base cannot copy itself and gives null, so code that clones through a base pointer has to
// expect it.
ZObject_7_0_0* ZObject_7_0_0::clone() const {
    return nullptr;
}

bool ZObject_7_0_0::equals(const ZObject_7_0_0& other) const {
    return this == &other;
}

uint32_t ksz_text_hash(const char* text, size_t length) {
    // h wraps modulo 2^32. "a" gives 5381 * 33 + 97 = 177670, and an empty text gives 5381.
    uint32_t h = 5381;
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, bytes from 0x80 up would count as negative where char is signed.
        h = h * 33 + static_cast<unsigned char>(text[i]);
    }
    return h;
}

uint32_t ZUTF8String_7_0_0::hash() const {
    return ksz_text_hash(m_text.data(), m_text.size());
}

int ZUTF8String_7_0_0::compare(const ZObject_7_0_0& other) const {
    const auto* s = dynamic_cast<const ZUTF8String_7_0_0*>(&other);
    // An object of another type has no text to compare, so the order falls back to the addresses.
    if (s == nullptr) {
        return ZObject_7_0_0::compare(other);
    }
    int c = m_text.compare(s->m_text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

ZObject_7_0_0* ZUTF8String_7_0_0::clone() const {
    // The caller owns the copy.
    return new ZUTF8String_7_0_0(*this);
}

bool ZUTF8String_7_0_0::equals(const ZObject_7_0_0& other) const {
    const auto* s = dynamic_cast<const ZUTF8String_7_0_0*>(&other);
    return s != nullptr && s->m_text == m_text;
}

ZUTF8String_7_0_0& ZUTF8String_7_0_0::append(const char* text) {
    if (text != nullptr) {
        m_text += text;
    }
    return *this;
}

ZUTF8String_7_0_0& ZUTF8String_7_0_0::append(const char* text, size_t length) {
    if (text != nullptr) {
        // Takes exactly length bytes, zero bytes included, where the other append stops at the
        // first zero.
        m_text.append(text, length);
    }
    return *this;
}

ZUTF8String_7_0_0& ZUTF8String_7_0_0::prepend(const char* text) {
    if (text != nullptr) {
        m_text.insert(0, text);
    }
    return *this;
}

ZUTF8String_7_0_0& ZUTF8String_7_0_0::toLowerCase() {
    for (char& c : m_text) {
        // Only ASCII letters change. The bytes of longer UTF-8 sequences are all 0x80 or above and
        // stay whole.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return *this;
}

ZUTF8String_7_0_0& ZUTF8String_7_0_0::trim() {
    const char* blanks = " \t\r\n";
    size_t b = m_text.find_first_not_of(blanks);
    // A text of blanks alone has no first character to keep, and npos must not reach substr.
    if (b == std::string::npos) {
        m_text.clear();
        return *this;
    }
    size_t e = m_text.find_last_not_of(blanks);
    m_text = m_text.substr(b, e - b + 1);
    return *this;
}

extern "C" int zinet_pton_7_0_0(int family, const char* text, void* address) {
    if (text == nullptr || address == nullptr) {
        return 0;
    }
    // The family numbers are this interface's own: 23 means IPv6 whatever AF_INET6 is here. An
    // unknown family gives -1, while null arguments give 0, like a text that is no address.
    if (family == 2) {
        return inet_pton(AF_INET, text, address);
    }
    if (family == 23) {
        return inet_pton(AF_INET6, text, address);
    }
    return -1;
}

extern "C" const char* zinet_ntop_7_0_0(int family, const void* address, char* text,
                                        size_t size) {
    if (address == nullptr || text == nullptr) {
        return nullptr;
    }
    if (family == 2) {
        // The result is text itself, or null when size is too small for the address.
        return inet_ntop(AF_INET, address, text, static_cast<socklen_t>(size));
    }
    if (family == 23) {
        return inet_ntop(AF_INET6, address, text, static_cast<socklen_t>(size));
    }
    return nullptr;
}
