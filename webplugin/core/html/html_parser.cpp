#include "webplugin/core/html/html_parser.h"

#include <cstring>

#include "webplugin/core/http/http_chars.h"

using gtw_http::asciiNCaseCompare;

const GTWHTMLParser::TagListEntry GTWHTMLParser::m_specialTags[3] = {
    {"script", 6, SCRIPT}, {"!--", 3, COMMENT}, {nullptr, 0, UNKNOWN}};

namespace {

const char* chars(const unsigned char* p) {
    return reinterpret_cast<const char*>(p);
}

}  // namespace

GTWHTMLParser::GTWHTMLParser(const GTWBuffer& document)
    : m_cursor(document), m_itemStart(m_cursor.getData()), m_itemLength(0), m_attrIndex(0) {}

bool GTWHTMLParser::isWhite(unsigned char b) {
    return b == '\t' || b == '\n' || b == '\r' || b == ' ';
}

int GTWHTMLParser::lookup(const TagListEntry* list, const char* name, int32_t length) {
    if (list == nullptr) {
        return UNKNOWN;
    }
    for (const TagListEntry* e = list; e->id != UNKNOWN; ++e) {
        if (e->name != nullptr && e->length == length &&
            asciiNCaseCompare(e->name, name, static_cast<size_t>(length)) == 0) {
            return e->id;
        }
    }
    return UNKNOWN;
}

int GTWHTMLParser::tag(const TagListEntry* list, GTWNCPStringRef& item) {
    m_cursor.reset();
    const unsigned char* d = m_cursor.getData();
    int32_t len = m_cursor.getLen();
    int32_t skip = 0;
    while (skip < len && isWhite(d[skip])) {
        ++skip;
    }
    m_cursor.advance(skip);
    m_cursor.commit();
    d += skip;
    len -= skip;
    m_itemStart = d;
    m_attrIndex = 0;
    if (len == 0) {
        m_itemLength = 0;
        item.set(chars(d), 0);
        return TEXT;
    }
    if (d[0] != '<') {
        int32_t n = 1;
        while (n < len && d[n] != '<') {
            ++n;
        }
        m_itemLength = n;
        item.set(chars(d), n);
        return TEXT;
    }
    int32_t nameEnd = 1;
    while (nameEnd < len && d[nameEnd] != '>' && !isWhite(d[nameEnd])) {
        ++nameEnd;
    }
    if (nameEnd >= len) {
        m_itemLength = len;
        item.set(chars(d), len);
        return TEXT;
    }
    const char* name = chars(d + 1);
    int32_t nameLength = nameEnd - 1;
    m_attrIndex = nameEnd;
    int32_t close = nameEnd;
    while (close < len && d[close] != '>') {
        ++close;
    }
    int32_t tagLength = close < len ? close + 1 : len;
    m_itemLength = tagLength;

    if (nameLength >= 6 && asciiNCaseCompare(name, "script", 6) == 0 &&
        (d[7] == '>' || isWhite(d[7]))) {
        // The block runs through the matching end tag.
        int32_t end = len;
        for (int32_t i = tagLength; i + 9 <= len; ++i) {
            if (d[i] == '<' && asciiNCaseCompare(chars(d + i), "</script>", 9) == 0) {
                end = i + 9;
                break;
            }
        }
        m_itemLength = end;
        item.set(chars(d), end);
        return SCRIPT;
    }
    if (nameLength >= 3 && asciiNCaseCompare(name, "!--", 3) == 0) {
        // Pairs of dashes close and open the comment in turn; a closing pair followed by '>'
        // ends it.
        bool open = true;
        for (int32_t i = 4; i + 1 < len;) {
            if (d[i] != '-' || d[i + 1] != '-') {
                ++i;
                continue;
            }
            i += 2;
            if (!open) {
                open = true;
                continue;
            }
            open = false;
            int32_t q = i;
            while (q < len && isWhite(d[q])) {
                ++q;
            }
            if (q < len && d[q] == '>') {
                m_itemLength = q + 1;
                break;
            }
        }
        item.set(chars(d), m_itemLength);
        return COMMENT;
    }
    item.set(chars(d), tagLength);
    return lookup(list, name, nameLength);
}

int GTWHTMLParser::attribute(const TagListEntry* list, GTWStringRef& name, GTWNCPStringRef& value) {
    const unsigned char* d = m_itemStart;
    int32_t len = m_itemLength;
    int32_t start0 = m_attrIndex;
    int32_t i = m_attrIndex;
    while (i < len && isWhite(d[i])) {
        ++i;
    }
    int32_t nameStart = i;
    while (i < len && !isWhite(d[i]) && d[i] != '=' && d[i] != '>') {
        ++i;
    }
    name.set(chars(d + nameStart), i - nameStart);
    int32_t afterName = i;
    while (i < len && isWhite(d[i])) {
        ++i;
    }
    if (i >= len || d[i] != '=') {
        value.set(nullptr, 0);
        m_attrIndex = afterName;
    } else {
        ++i;
        while (i < len && isWhite(d[i])) {
            ++i;
        }
        int32_t start = i;
        if (i < len && (d[i] == '"' || d[i] == '\'')) {
            unsigned char quote = d[i++];
            while (i < len && d[i] != quote) {
                ++i;
            }
            if (i < len) {
                ++i;
            }
        } else if (i < len) {
            ++i;  // the first byte, whatever it is
            while (i < len && !isWhite(d[i]) && d[i] != '>') {
                ++i;
            }
        }
        value.set(chars(d + start), i - start);
        m_attrIndex = i;
    }
    if (m_attrIndex <= start0) {
        // Nothing could be read here (the '>' of a script's opening tag): the tag is done.
        m_attrIndex = m_itemLength;
    }
    return lookup(list, name.getData(), name.getLen());
}

bool GTWHTMLParser::tagEnd() const {
    return m_attrIndex >= m_itemLength - 1;
}

void GTWHTMLParser::commit() {
    m_cursor.reset();
    m_cursor.advance(m_itemLength);
    m_cursor.commit();
    m_itemLength = 0;
}

bool GTWHTMLParser::end() const {
    return m_cursor.getLen() <= 0;
}

namespace {

// The value without the quotes around it.
void unquote(const GTWNCPStringRef& value, const char*& s, int32_t& n) {
    s = value.getData();
    n = value.getLen();
    if (n >= 2 && (s[0] == '"' || s[0] == '\'') && s[n - 1] == s[0]) {
        ++s;
        n -= 2;
    }
}

}  // namespace

bool GTWHTMLParser::compare(const GTWNCPStringRef& value, const char* text) {
    const char* s = nullptr;
    int32_t n = 0;
    unquote(value, s, n);
    int32_t textLength = static_cast<int32_t>(std::strlen(text));
    return textLength >= n && asciiNCaseCompare(s, text, static_cast<size_t>(n)) == 0;
}

bool GTWHTMLParser::compare(const GTWNCPStringRef& value, const char* text, int length) {
    const char* s = value.getData();
    int32_t n = value.getLen();
    if (n > 0 && (s[0] == '"' || s[0] == '\'')) {
        ++s;
        --n;
    }
    return length >= 0 && n >= length && asciiNCaseCompare(s, text, static_cast<size_t>(length)) == 0;
}
