#include "reverseproxy/daemon/http/filters/modules/html/html_encodings.h"

#include <strings.h>

#include <cstring>

#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/webcore/config_item.h"

namespace {

std::vector<html_encoding> g_encodings;
int g_default = 0;

const char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_hex2(std::string* out, unsigned char b) {
    *out += kHex[b >> 4];
    *out += kHex[b & 15];
}

void encode_byte(std::string* out, int kind, unsigned char b) {
    switch (kind) {
        case HTML_ENC_ESCAPED:
            *out += '\\';
            *out += static_cast<char>(b);
            return;
        case HTML_ENC_PERCENT:
            *out += '%';
            append_hex2(out, b);
            return;
        case HTML_ENC_AMP_DEC:
            *out += "&#" + std::to_string(b) + ";";
            return;
        case HTML_ENC_AMPERSAND:
            switch (b) {
                case '"':
                    *out += "&quot;";
                    return;
                case '&':
                    *out += "&amp;";
                    return;
                case '<':
                    *out += "&lt;";
                    return;
                case '>':
                    *out += "&gt;";
                    return;
                default:
                    break;
            }
            [[fallthrough]];
        case HTML_ENC_AMP_HEX:
            *out += "&#x";
            append_hex2(out, b);
            *out += ';';
            return;
        case HTML_ENC_ESCAPED_U:
            *out += "\\u00";
            append_hex2(out, b);
            return;
        case HTML_ENC_PERCENT_U:
            *out += "%u00";
            append_hex2(out, b);
            return;
        case HTML_ENC_ESCAPED_X:
            *out += "\\x";
            append_hex2(out, b);
            return;
        default:
            *out += static_cast<char>(b);
    }
}

// A fixed-length sequence: introducer, an optional marker byte (u or x, either case), then
// digits hex digits. Checks what is there so far.
int fixed_sequence(const char* p, size_t n, bool atEnd, char marker, int digits,
                   unsigned char* byte) {
    const size_t length = 1 + (marker != 0 ? 1 : 0) + static_cast<size_t>(digits);
    size_t i = 1;
    if (marker != 0) {
        if (n < 2) {
            return atEnd ? 0 : -1;
        }
        if (fold(p[1]) != marker) {
            return 0;
        }
        i = 2;
    }
    unsigned value = 0;
    for (; i < length; ++i) {
        if (i >= n) {
            return atEnd ? 0 : -1;
        }
        int h = hex_value(p[i]);
        if (h < 0) {
            return 0;
        }
        value = value * 16 + static_cast<unsigned>(h);
    }
    if (value == 0 || value > 255) {
        return 0;
    }
    *byte = static_cast<unsigned char>(value);
    return static_cast<int>(length);
}

// "&...;" with the semicolon within 6 bytes.
int entity_sequence(const char* p, size_t n, bool atEnd, unsigned char* byte) {
    size_t semi = 0;
    for (size_t i = 1; i < n && i < 6; ++i) {
        if (p[i] == ';') {
            semi = i;
            break;
        }
    }
    if (semi == 0) {
        return n >= 6 || atEnd ? 0 : -1;
    }
    const char* body = p + 1;
    size_t len = semi - 1;
    unsigned value = 0;
    if (len >= 2 && body[0] == '#' && fold(body[1]) == 'x') {
        if (len == 2) {
            return 0;
        }
        for (size_t i = 2; i < len; ++i) {
            int h = hex_value(body[i]);
            if (h < 0) {
                return 0;
            }
            value = value * 16 + static_cast<unsigned>(h);
        }
    } else if (len >= 2 && body[0] == '#') {
        for (size_t i = 1; i < len; ++i) {
            if (body[i] < '0' || body[i] > '9') {
                return 0;
            }
            value = value * 10 + static_cast<unsigned>(body[i] - '0');
        }
    } else {
        static const struct {
            const char* name;
            unsigned char byte;
        } names[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& e : names) {
            if (strlen(e.name) == len && strncasecmp(body, e.name, len) == 0) {
                value = e.byte;
            }
        }
    }
    if (value == 0 || value > 255) {
        return 0;
    }
    *byte = static_cast<unsigned char>(value);
    return static_cast<int>(semi + 1);
}

html_encoding make(int kind, const char* set) {
    html_encoding e;
    e.kind = kind;
    html_encoding_set(&e, set, strlen(set));
    e.separator = html_encode_set("://", e);
    return e;
}

}  // namespace

int html_encoding_kind(const char* name) {
    static const char* const names[] = {"escaped",   "percent",   "ampersand-hex",
                                        "ampersand-dec", "ampersand", "escaped-u",
                                        "percent-u", "escaped-x"};
    for (int i = 0; i < 8; ++i) {
        if (strcasecmp(name, names[i]) == 0) {
            return i;
        }
    }
    return HTML_ENC_AMPERSAND;
}

void html_encoding_set(html_encoding* encoding, const char* set, size_t length) {
    bool complement = length > 0 && set[0] == '^';
    bool in[256] = {};
    for (size_t i = complement ? 1 : 0; i < length; ++i) {
        auto from = static_cast<unsigned char>(set[i]);
        if (i + 2 < length && set[i + 1] == '-') {
            auto to = static_cast<unsigned char>(set[i + 2]);
            for (unsigned c = from; c <= to; ++c) {
                in[c] = true;
            }
            i += 2;
        } else {
            in[from] = true;
        }
    }
    for (int c = 0; c < 256; ++c) {
        encoding->encode[c] = in[c] != complement;
    }
}

void html_encodings_init() {
    g_encodings.clear();
    const config_stanza_entries& stanza = vx_cfg.filter_advanced_encodings;
    for (uint32_t i = 0; stanza.entries != nullptr && i < stanza.count; ++i) {
        const config_stanza_entry& e = stanza.entries[i];
        if (e.name == nullptr) {
            continue;
        }
        html_encoding enc;
        enc.kind = html_encoding_kind(e.name);
        html_encoding_set(&enc, e.value != nullptr ? e.value : "", e.value_length);
        enc.separator = html_encode_set("://", enc);
        g_encodings.push_back(enc);
    }
    g_default = 0;
    if (g_encodings.empty()) {
        g_encodings.push_back(make(HTML_ENC_AMPERSAND, "&<>\"'"));
        g_encodings.push_back(make(HTML_ENC_AMP_HEX, "^a-zA-Z0-9."));
        g_encodings.push_back(make(HTML_ENC_AMP_DEC, "^a-zA-Z0-9."));
        g_encodings.push_back(make(HTML_ENC_ESCAPED, "/"));
        g_encodings.push_back(make(HTML_ENC_PERCENT, "^a-zA-Z0-9."));
        return;
    }
    for (size_t i = 1; i < g_encodings.size(); ++i) {
        int k = g_encodings[i].kind;
        if ((k == HTML_ENC_AMP_HEX || k == HTML_ENC_AMP_DEC || k == HTML_ENC_AMPERSAND) &&
            g_encodings[static_cast<size_t>(g_default)].kind != HTML_ENC_AMPERSAND) {
            g_default = static_cast<int>(i);
        }
    }
}

const std::vector<html_encoding>& html_encodings() {
    if (g_encodings.empty()) {
        html_encodings_init();
    }
    return g_encodings;
}

int html_default_encoding() { return g_default; }

std::string html_encode_set(const std::string& text, const html_encoding& encoding) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (encoding.encode[b]) {
            encode_byte(&out, encoding.kind, b);
        } else {
            out += c;
        }
    }
    return out;
}

bool html_is_introducer(int kind, char c) {
    switch (kind) {
        case HTML_ENC_ESCAPED:
        case HTML_ENC_ESCAPED_U:
        case HTML_ENC_ESCAPED_X:
            return c == '\\';
        case HTML_ENC_PERCENT:
        case HTML_ENC_PERCENT_U:
            return c == '%';
        default:
            return c == '&';
    }
}

int html_decode_sequence(int kind, const char* p, size_t n, bool atEnd, unsigned char* byte) {
    if (n == 0 || !html_is_introducer(kind, p[0])) {
        return 0;
    }
    switch (kind) {
        case HTML_ENC_ESCAPED:
            if (n < 2) {
                return atEnd ? 0 : -1;
            }
            if (p[1] == '\0') {
                return 0;
            }
            *byte = static_cast<unsigned char>(p[1]);
            return 2;
        case HTML_ENC_PERCENT:
            return fixed_sequence(p, n, atEnd, 0, 2, byte);
        case HTML_ENC_ESCAPED_U:
        case HTML_ENC_PERCENT_U:
            return fixed_sequence(p, n, atEnd, 'u', 4, byte);
        case HTML_ENC_ESCAPED_X:
            return fixed_sequence(p, n, atEnd, 'x', 2, byte);
        default:
            return entity_sequence(p, n, atEnd, byte);
    }
}

void html_decode_value(html_decoded* out, int kind, const char* p, size_t n) {
    out->text.clear();
    out->offsets.clear();
    out->text.reserve(n);
    out->offsets.reserve(n + 1);
    const char introducer =
        kind == HTML_ENC_ESCAPED || kind == HTML_ENC_ESCAPED_U || kind == HTML_ENC_ESCAPED_X ? '\\'
        : kind == HTML_ENC_PERCENT || kind == HTML_ENC_PERCENT_U                             ? '%'
                                                                                             : '&';
    size_t i = 0;
    while (i < n) {
        // The bytes up to the next introducer are themselves.
        const void* hit = memchr(p + i, introducer, n - i);
        const size_t run =
            hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - (p + i)) : n - i;
        out->text.append(p + i, run);
        const size_t had = out->offsets.size();
        out->offsets.resize(had + run);
        for (size_t k = 0; k < run; ++k) {
            out->offsets[had + k] = static_cast<uint32_t>(i + k);
        }
        i += run;
        if (i == n) {
            break;
        }
        unsigned char b = 0;
        int used = html_decode_sequence(kind, p + i, n - i, true, &b);
        out->offsets.push_back(static_cast<uint32_t>(i));
        if (used > 0) {
            out->text += static_cast<char>(b);
            i += static_cast<size_t>(used);
        } else {
            out->text += p[i];
            ++i;
        }
    }
    out->offsets.push_back(static_cast<uint32_t>(n));
}

bool html_find_encoded_url(const char* value, size_t length, size_t from, bool onlyAt,
                           size_t* at, int* encoding) {
    const std::vector<html_encoding>& table = html_encodings();
    for (size_t p = from; p + 4 <= length; ++p) {
        if (strncasecmp(value + p, "http", 4) == 0) {
            size_t q = p + 4;
            if (q < length && fold(value[q]) == 's') {
                ++q;
            }
            for (size_t i = 0; i < table.size(); ++i) {
                const std::string& sep = table[i].separator;
                if (q + sep.size() <= length &&
                    strncasecmp(value + q, sep.data(), sep.size()) == 0) {
                    *at = p;
                    *encoding = static_cast<int>(i);
                    return true;
                }
            }
        }
        if (onlyAt) {
            break;
        }
    }
    return false;
}
