// Walks the parts of one header value text in place: in token mode the value is cut at the HTTP
// separator characters and a token directly followed by '=' gets the text after it as its
// value (text/html; charset=utf-8 gives text/html, then charset with utf-8); in element mode it
// is cut into the elements of a comma-separated list (each www-authenticate challenge). The
// caller's text must stay unchanged while the iterator reads it; the iterator keeps the current
// token and value in strings of its own and belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksz/ksz.h"

class HTTPHeaderTokenIterator {
  public:
    // Null text is taken as empty; the first token is current at once.
    HTTPHeaderTokenIterator(const char* text, uint8_t elementMode);
    HTTPHeaderTokenIterator(const HTTPHeaderTokenIterator&) = default;
    HTTPHeaderTokenIterator& operator=(const HTTPHeaderTokenIterator&) = default;
    ~HTTPHeaderTokenIterator() = default;

    void moveNext();
    uint8_t hasMore() const { return m_token.isEmpty() ? 0 : 1; }
    const char* getToken() const { return m_token.c_str(); }
    size_t getTokenLen() const { return m_token.length(); }
    const char* getValue() const { return m_value.c_str(); }
    size_t getValueLen() const { return m_value.length(); }
    // From the current token on: the first token equal to text stays current (1); otherwise
    // the walk ends (0).
    uint8_t hasToken(const char* text);
    uint8_t hasTokenIgnoreCase(const char* text);

  private:
    static bool isEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }
    static bool isSep(char c, uint8_t withSpace);
    bool skippable(char c) const;
    void setToken(int32_t from, int32_t to);
    void setValue(int32_t from, int32_t to);
    uint8_t findToken(const char* text, bool ignoreCase);

    uint8_t m_elementMode;
    const char* m_text;
    int32_t m_position = 0;
    ZUTF8String m_token;
    ZUTF8String m_value;
};
