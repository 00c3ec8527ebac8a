#include "platform/ksz/zutf8_const_string.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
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

namespace {

// The text converted from one code set to another; "?" for each character the target cannot
// hold or the source does not spell validly. The bytes as they are when both are the same or
// no converter exists between them.
std::string convert_code_set(const std::string& text, const char* from, const char* to) {
    if (strcasecmp(from, to) == 0) {
        return text;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char buffer[256];
    while (in_left > 0) {
        char* o = buffer;
        size_t o_left = sizeof(buffer);
        size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, sizeof(buffer) - o_left);
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: skip one character of the source (a whole UTF-8 sequence).
            out.push_back('?');
            size_t skip = 1;
            if (strcasecmp(from, "UTF-8") == 0) {
                while (skip < in_left && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) {
                    ++skip;
                }
            }
            in += skip;
            in_left -= skip;
        }
    }
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, sizeof(buffer) - o_left);
    iconv_close(cd);
    return out;
}

const char* local_code_set() {
    const char* cs = nl_langinfo(CODESET);
    return cs != nullptr && *cs != '\0' ? cs : "ANSI_X3.4-1968";
}

}  // namespace

ZLCString_7_0_0::ZLCString_7_0_0(const ZUTF8String_7_0_0& utf8)
    : m_text(convert_code_set(std::string(utf8.getChars(), utf8.length()), "UTF-8", local_code_set())) {}

ZUTF8String_7_0_0 ZLCString_7_0_0::toUTF8() const {
    std::string t = convert_code_set(m_text, local_code_set(), "UTF-8");
    return ZUTF8String_7_0_0(t.c_str(), t.size());
}
