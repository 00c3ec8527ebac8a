// Encoded URLs for the advanced HTML filter: pages write links with the "://" and other bytes
// as backslash escapes, percent escapes or character entities. Each encoding of the table
// ([filter-advanced-encodings], else a built-in one) has a kind (how a byte is written), a
// byte set (which bytes are written encoded) and its form of "://". A URL is found by its
// encoded "://", decoded for the rewriting rules, and what is inserted is encoded the same
// way, so that the page's own code still reads it. Built once at start-up, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : int {
    HTML_ENC_ESCAPED = 0,     // \B
    HTML_ENC_PERCENT = 1,     // %hh
    HTML_ENC_AMP_HEX = 2,     // &#xhh;
    HTML_ENC_AMP_DEC = 3,     // &#d;
    HTML_ENC_AMPERSAND = 4,   // &quot; &amp; &lt; &gt;, else &#xhh;
    HTML_ENC_ESCAPED_U = 5,   // \u00hh
    HTML_ENC_PERCENT_U = 6,   // %u00hh
    HTML_ENC_ESCAPED_X = 7,   // \xhh
};

struct html_encoding {
    int kind = HTML_ENC_AMPERSAND;
    bool encode[256] = {};  // the byte is written encoded
    std::string separator;  // "://" in this encoding
};

// The decoded bytes of a value and, per decoded byte, the offset of its first encoded byte
// (one more for the end).
struct html_decoded {
    std::string text;
    std::vector<uint32_t> offsets;
};

// The kind of an encoding name (case ignored); an unknown name is "ampersand".
int html_encoding_kind(const char* name);
// Parses a byte set ("^" complement, single bytes, ranges "a-z") into encode.
void html_encoding_set(html_encoding* encoding, const char* set, size_t length);
// Builds the table from [filter-advanced-encodings], else the built-in one.
void html_encodings_init();
const std::vector<html_encoding>& html_encodings();
// The encoding of a URL attribute whose value shows no encoded "://".
int html_default_encoding();

// The text with every byte of the set encoded.
std::string html_encode_set(const std::string& text, const html_encoding& encoding);
// Whether the byte starts an escape sequence of the kind.
bool html_is_introducer(int kind, char c);
// The escape sequence at p (n bytes available; atEnd: no more will come): its length with
// *byte the decoded (non-zero) byte; 0 when it is no sequence; -1 when more bytes are needed.
int html_decode_sequence(int kind, const char* p, size_t n, bool atEnd, unsigned char* byte);
// Decodes the bytes with the encoding into out.
void html_decode_value(html_decoded* out, int kind, const char* p, size_t n);
// The first position at or after from (only from itself with onlyAt) where "http" or "https"
// is followed by some encoding's "://" (table order, case ignored): *at and *encoding.
bool html_find_encoded_url(const char* value, size_t length, size_t from, bool onlyAt,
                           size_t* at, int* encoding);
