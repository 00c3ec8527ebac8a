#include "webplugin/core/html/html.h"

#include <cstring>

#include "webplugin/core/msg/status.h"

namespace {

struct Entity {
    char character;
    const char* text;
    int32_t length;
};

// In the order unescape tests them.
const Entity kEntities[] = {{'&', "&amp;", 5}, {'>', "&gt;", 4}, {'<', "&lt;", 4}, {'"', "&quot;", 6}};

// "&#" decimal ";" for a byte.
int32_t numericReference(unsigned char b, char* out) {
    char digits[4];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + b % 10);
        b = static_cast<unsigned char>(b / 10);
    } while (b != 0);
    int32_t k = 0;
    out[k++] = '&';
    out[k++] = '#';
    while (n > 0) {
        out[k++] = digits[--n];
    }
    out[k++] = ';';
    return k;
}

}  // namespace

bool GTWHTML::tainted(const GTWStringRefT<char>& text) {
    const char* s = text.getData();
    for (int32_t i = 0, n = text.getLen(); i < n; ++i) {
        if (s[i] == '<' || s[i] == '>' || s[i] == '"') {
            return true;
        }
    }
    return false;
}

int GTWHTML::escape(const GTWStringRefT<char>& text, GTWStringT<char>* out, bool strict) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.getData());
    int32_t n = text.getLen();
    if (static_cast<int64_t>(out->getLen()) + n >= INT32_MAX || !out->grow(out->getLen() + n)) {
        return GTW_S_NO_MEMORY;
    }
    int32_t run = 0;  // bytes passed unchanged since the last escape
    for (int32_t i = 0; i <= n; ++i) {
        const char* replacement = nullptr;
        int32_t length = 0;
        char numeric[8];
        if (i < n) {
            unsigned char b = s[i];
            switch (b) {
                case '"':
                    replacement = "&quot;";
                    length = 6;
                    break;
                case '&':
                    replacement = "&amp;";
                    length = 5;
                    break;
                case '<':
                    replacement = "&lt;";
                    length = 4;
                    break;
                case '>':
                    replacement = "&gt;";
                    length = 4;
                    break;
                default:
                    if (b < 0x20 || b == '\'' || (strict && (b == ':' || b == '\\'))) {
                        length = numericReference(b, numeric);
                        replacement = numeric;
                    }
                    break;
            }
            if (replacement == nullptr) {
                ++run;
                continue;
            }
        }
        if (run > 0 && !out->append(reinterpret_cast<const char*>(s + i - run), run)) {
            return GTW_S_NO_MEMORY;
        }
        run = 0;
        if (replacement != nullptr && !out->append(replacement, length)) {
            return GTW_S_NO_MEMORY;
        }
    }
    return 0;
}

int GTWHTML::unescape(const GTWStringRefT<char>& text, GTWStringT<char>* out) {
    const char* s = text.getData();
    int32_t n = text.getLen();
    if (static_cast<int64_t>(out->getLen()) + n >= INT32_MAX || !out->grow(out->getLen() + n)) {
        return GTW_S_NO_MEMORY;
    }
    int32_t i = 0;
    while (i < n) {
        const void* amp = std::memchr(s + i, '&', static_cast<size_t>(n - i));
        int32_t next = amp != nullptr ? static_cast<int32_t>(static_cast<const char*>(amp) - s) : n;
        if (next > i && !out->append(s + i, next - i)) {
            return GTW_S_NO_MEMORY;
        }
        if (next >= n) {
            break;
        }
        i = next;
        const Entity* found = nullptr;
        for (const Entity& e : kEntities) {
            if (n - i >= e.length && std::memcmp(s + i, e.text, static_cast<size_t>(e.length)) == 0) {
                found = &e;
                break;
            }
        }
        if (!out->append(found != nullptr ? found->character : '&')) {
            return GTW_S_NO_MEMORY;
        }
        i += found != nullptr ? found->length : 1;
    }
    return 0;
}
