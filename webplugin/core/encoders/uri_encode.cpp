#include "webplugin/core/encoders/uri_encode.h"

#include <array>
#include <cstring>

namespace {

enum Mode { URI, FORM, QUERY, ASCII, MACRO, MODES };

enum Action : uint8_t { KEEP, ESCAPE, PLUS };

constexpr bool is_unreserved(unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

constexpr bool in_set(unsigned c, const char* set) {
    for (; *set != '\0'; ++set) {
        if (static_cast<unsigned char>(*set) == c) {
            return true;
        }
    }
    return false;
}

constexpr const char* kUriSet = "<>#%\"{}|\\^[]`";
constexpr const char* kMacroSet = "<>:'\"\\";

using Table = std::array<std::array<Action, 256>, MODES>;

constexpr Table make_tables() {
    Table t{};
    for (int m = 0; m < MODES; ++m) {
        for (unsigned c = 0; c < 256; ++c) {
            Action a = ESCAPE;
            if (c == ' ') {
                a = m == FORM ? PLUS : ESCAPE;
            } else if (c < 0x21 || c >= 0x7F || c == '%') {
                a = ESCAPE;
            } else if (is_unreserved(c)) {
                a = KEEP;
            } else {
                switch (m) {
                    case URI:
                        a = in_set(c, kUriSet) ? ESCAPE : KEEP;
                        break;
                    case MACRO:
                        a = in_set(c, kMacroSet) ? ESCAPE : KEEP;
                        break;
                    case ASCII:
                        a = KEEP;
                        break;
                    default:
                        a = ESCAPE;
                        break;
                }
            }
            t[m][c] = a;
        }
    }
    return t;
}

constexpr Table kTables = make_tables();
constexpr char kHex[] = "0123456789ABCDEF";

// Writes the encoding of one byte; returns its length.
inline int encode_byte(Action a, unsigned char c, char* out) {
    if (a == KEEP) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (a == PLUS) {
        out[0] = '+';
        return 1;
    }
    out[0] = '%';
    out[1] = kHex[c >> 4];
    out[2] = kHex[c & 15];
    return 3;
}

bool encode(Mode mode, GTWStringT<char>* out, const char* text, int32_t length) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    const auto& table = kTables[mode];
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // Encoded in chunks; when a chunk cannot be appended, its bytes are
    // appended one by one so that the string keeps every byte that fitted.
    constexpr size_t kChunk = 128;
    char buf[kChunk * 3];
    for (size_t i = 0; i < n;) {
        const size_t end = n - i < kChunk ? n : i + kChunk;
        int32_t len = 0;
        for (size_t k = i; k < end; ++k) {
            len += encode_byte(table[in[k]], in[k], buf + len);
        }
        if (!out->append(buf, len)) {
            for (size_t k = i; k < end; ++k) {
                char one[3];
                if (!out->append(one, encode_byte(table[in[k]], in[k], one))) {
                    return false;
                }
            }
        }
        i = end;
    }
    return true;
}

}  // namespace

int gtw_hex_value(unsigned char c) {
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

bool gtw_uri_encode(GTWStringT<char>* out, const char* text, int32_t length) {
    return encode(URI, out, text, length);
}

bool gtw_uri_encode_form_arg(GTWStringT<char>* out, const char* text, int32_t length) {
    return encode(FORM, out, text, length);
}

bool gtw_uri_encode_query(GTWStringT<char>* out, const char* text, int32_t length) {
    return encode(QUERY, out, text, length);
}

bool gtw_uri_encode_ascii(GTWStringT<char>* out, const char* text, int32_t length) {
    return encode(ASCII, out, text, length);
}

bool gtw_uri_encode_macro(GTWStringT<char>* out, const char* text, int32_t length) {
    return encode(MACRO, out, text, length);
}

bool gtw_uri_decode_macro(GTWStringT<char>* out, const char* text, int32_t length) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (n > static_cast<size_t>(INT32_MAX) - 1 - static_cast<size_t>(out->getLen()) ||
        !out->grow(out->getLen() + static_cast<int32_t>(n))) {
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t run = 0;  // start of the bytes not yet appended
    size_t i = 0;
    while (i < n) {
        if (in[i] == '%' && i + 2 < n) {
            const int hi = gtw_hex_value(in[i + 1]);
            const int lo = gtw_hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const unsigned v = static_cast<unsigned>(hi * 16 + lo);
                if (v < 0x21 || v >= 0x7F || v == '%' || in_set(v, kMacroSet)) {
                    const char byte = static_cast<char>(v);
                    if (!out->append(text + run, static_cast<int32_t>(i - run)) ||
                        !out->append(&byte, 1)) {
                        return false;
                    }
                    i += 3;
                    run = i;
                    continue;
                }
            }
        }
        ++i;
    }
    return out->append(text + run, static_cast<int32_t>(n - run));
}
