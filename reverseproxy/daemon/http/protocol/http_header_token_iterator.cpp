// The header value token iterator.
#include "reverseproxy/daemon/http/protocol/http_header_token_iterator.h"

#include <cstring>

namespace {

// Cuts a header value into tokens with optional values, or in element mode into comma-separated
// elements, one for each moveNext() call. The constructor loads the first one, so callers test
// hasMore() before they advance. The text is read through the caller's pointer and must outlive
// the iterator.
bool asciiEqualIgnoreCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

HTTPHeaderTokenIterator::HTTPHeaderTokenIterator(const char* text, uint8_t elementMode)
    : m_elementMode(elementMode), m_text(text != nullptr ? text : "") {
    moveNext();
}

bool HTTPHeaderTokenIterator::isSep(char c, uint8_t withSpace) {
    if (isEnd(c)) {
        return true;
    }
    if (c == ' ' || c == '\t') {
        return withSpace != 0;
    }
    return std::strchr("\"(),:;<=>?@[\\]{}", c) != nullptr;
}

bool HTTPHeaderTokenIterator::skippable(char c) const {
    // The end must not be skippable, or the skip loops in moveNext would run past the text; isSep
    // does count it, so that token scans stop there.
    if (isEnd(c)) {
        return false;
    }
    if (m_elementMode) {
        return c == ' ' || c == '\t' || c == ',';
    }
    return isSep(c, 1);
}

void HTTPHeaderTokenIterator::setToken(int32_t from, int32_t to) {
    m_token.append(m_text + from, static_cast<size_t>(to - from));
}

void HTTPHeaderTokenIterator::setValue(int32_t from, int32_t to) {
    m_value.append(m_text + from, static_cast<size_t>(to - from));
}

void HTTPHeaderTokenIterator::moveNext() {
    m_token.clear();
    m_value.clear();
    int32_t p = m_position;
    if (isEnd(m_text[p])) {
        return;
    }
    while (skippable(m_text[p])) {
        ++p;
    }
    int32_t start = p;
    if (m_elementMode) {
        while (!isEnd(m_text[p]) && m_text[p] != ',') {
            ++p;
        }
        setToken(start, p);
    } else {
        while (!isSep(m_text[p], 1)) {
            ++p;
        }
        setToken(start, p);
        // For "charset=utf-8" the token is charset and the value utf-8. A quote after '=' stops
        // the value at once and leaves it empty.
        if (m_text[p] == '=') {
            int32_t v = ++p;
            while (!isSep(m_text[p], 1)) {
                ++p;
            }
            setValue(v, p);
        }
    }
    // Skipping ahead now leaves m_position on the next token or at the end.
    while (skippable(m_text[p])) {
        ++p;
    }
    m_position = p;
}

uint8_t HTTPHeaderTokenIterator::findToken(const char* text, bool ignoreCase) {
    if (text == nullptr) {
        // Runs to the end, the same state as after a failed search.
        while (hasMore()) {
            moveNext();
        }
        return 0;
    }
    size_t n = std::strlen(text);
    // Starts at the current token, so those already passed are not searched again.
    for (; hasMore(); moveNext()) {
        // The length test comes first because both comparisons read n bytes.
        if (m_token.length() == n &&
            (ignoreCase ? asciiEqualIgnoreCase(m_token.c_str(), text, n)
                        : std::memcmp(m_token.c_str(), text, n) == 0)) {
            return 1;
        }
    }
    return 0;
}

uint8_t HTTPHeaderTokenIterator::hasToken(const char* text) {
    return findToken(text, false);
}

uint8_t HTTPHeaderTokenIterator::hasTokenIgnoreCase(const char* text) {
    return findToken(text, true);
}
