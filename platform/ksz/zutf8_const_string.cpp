#include "platform/ksz/zutf8_const_string.h"

#include <cstring>
#include <string_view>

namespace {

int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

int lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

}  // namespace

uint32_t ZUTF8ConstString_7_0_0::hash() const {
    return ksz_text_hash(m_chars, m_length);
}

int ZUTF8ConstString_7_0_0::compare(const ZObject_7_0_0& other) const {
    if (const auto* s = dynamic_cast<const ZUTF8ConstString_7_0_0*>(&other)) {
        return compareTo(s->getChars());
    }
    if (const auto* s = dynamic_cast<const ZUTF8String_7_0_0*>(&other)) {
        return compareTo(s->getChars());
    }
    return ZObject_7_0_0::compare(other);
}

ZObject_7_0_0* ZUTF8ConstString_7_0_0::clone() const {
    return new ZUTF8ConstString_7_0_0(getChars());
}

bool ZUTF8ConstString_7_0_0::equals(const ZObject_7_0_0& other) const {
    bool text = dynamic_cast<const ZUTF8ConstString_7_0_0*>(&other) != nullptr ||
                dynamic_cast<const ZUTF8String_7_0_0*>(&other) != nullptr;
    return text && compare(other) == 0;
}

int ZUTF8ConstString_7_0_0::compareTo(const char* text) const {
    return sign(std::strcmp(getChars(), or_empty(text)));
}

int ZUTF8ConstString_7_0_0::compareToIgnoreCase(const char* text) const {
    const auto* a = reinterpret_cast<const unsigned char*>(getChars());
    const auto* b = reinterpret_cast<const unsigned char*>(or_empty(text));
    while (*a != 0 && lower(*a) == lower(*b)) {
        ++a;
        ++b;
    }
    return sign(lower(*a) - lower(*b));
}

const char* ZUTF8ConstString_7_0_0::getChars() const {
    return m_chars;
}

void ZUTF8ConstString_7_0_0::setChars(const char* text) {
    m_chars = or_empty(text);
    m_length = std::strlen(m_chars);
}

size_t ZUTF8ConstString_7_0_0::length() const {
    return m_length;
}

size_t ZUTF8ConstString_7_0_0::charCount() const {
    size_t n = 0;
    for (size_t i = 0; i < m_length; ++i) {
        // Every byte but a continuation byte (10xxxxxx) starts a character.
        n += (static_cast<unsigned char>(m_chars[i]) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

bool ZUTF8ConstString_7_0_0::contains(const char* text) const {
    return indexOf(text, 0) >= 0;
}

bool ZUTF8ConstString_7_0_0::contains(char c) const {
    return indexOf(c, 0) >= 0;
}

long ZUTF8ConstString_7_0_0::indexOf(const char* text, size_t from) const {
    size_t at = std::string_view(m_chars, m_length).find(or_empty(text), from);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

long ZUTF8ConstString_7_0_0::indexOf(char c, size_t from) const {
    size_t at = std::string_view(m_chars, m_length).find(c, from);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

long ZUTF8ConstString_7_0_0::indexOfOneOf(const char* const* texts, size_t from) const {
    long best = -1;
    for (const char* const* t = texts; t != nullptr && *t != nullptr; ++t) {
        long at = indexOf(*t, from);
        if (at >= 0 && (best < 0 || at < best)) {
            best = at;
        }
    }
    return best;
}

long ZUTF8ConstString_7_0_0::lastIndexOf(const char* text) const {
    size_t at = std::string_view(m_chars, m_length).rfind(or_empty(text));
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

long ZUTF8ConstString_7_0_0::lastIndexOf(char c) const {
    size_t at = std::string_view(m_chars, m_length).rfind(c);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

bool ZUTF8ConstString_7_0_0::beginsWith(const char* text) const {
    return std::string_view(m_chars, m_length).starts_with(or_empty(text));
}

bool ZUTF8ConstString_7_0_0::endsWith(const char* text) const {
    return std::string_view(m_chars, m_length).ends_with(or_empty(text));
}

bool ZUTF8ConstString_7_0_0::equals(const char* text) const {
    return compareTo(text) == 0;
}

bool ZUTF8ConstString_7_0_0::isEmpty() const {
    return m_length == 0;
}

const char* ZUTF8ConstString_7_0_0::toText() const {
    return getChars();
}

const void* ZUTF8ConstString_7_0_0::data() const {
    return getChars();
}

const char* ZUTF8ConstString_7_0_0::codeSet() const {
    return "UTF8";
}

uint32_t ZLCString_7_0_0::hash() const {
    return ksz_text_hash(m_text.data(), m_text.size());
}

int ZLCString_7_0_0::compare(const ZObject_7_0_0& other) const {
    const auto* s = dynamic_cast<const ZLCString_7_0_0*>(&other);
    return s == nullptr ? ZObject_7_0_0::compare(other) : sign(m_text.compare(s->m_text));
}

ZObject_7_0_0* ZLCString_7_0_0::clone() const {
    return new ZLCString_7_0_0(*this);
}

bool ZLCString_7_0_0::equals(const ZObject_7_0_0& other) const {
    const auto* s = dynamic_cast<const ZLCString_7_0_0*>(&other);
    return s != nullptr && s->m_text == m_text;
}
