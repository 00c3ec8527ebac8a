#include "webplugin/core/sundry/tokenizer.h"

#include "serviceability/nqs/nqs.h"

namespace {

struct Char {
    int len;  // bytes, or -1 when the character does not decode (or is a NUL)
    bool space;
    char first;
};

// The character at p in the default code set, with at most n bytes.
Char next_char(const char* p, size_t n) {
    nqs_wchar wc = 0;
    const int k = nqs_mbtowc(nullptr, &wc, p, n);
    if (k <= 0) {
        return {-1, false, 0};
    }
    return {k, nqs_iswspace(wc), *p};
}

bool is_mark(const Char& c, char mark) {
    return c.len == 1 && c.first == mark;
}

}  // namespace

uint32_t GTWTokenizer::tokenize(const GTWStringRef& text, GTWList<GTWStringRef>* out) {
    out->clear();
    const char* data = text.getData();
    const size_t n = static_cast<size_t>(text.getLen());
    size_t pos = 0;
    uint32_t status = 0;
    while (status == 0 && pos < n) {
        Char c = next_char(data + pos, n - pos);
        while (c.len > 0 && c.space) {
            pos += static_cast<size_t>(c.len);
            if (pos == n) {
                break;
            }
            c = next_char(data + pos, n - pos);
        }
        if (pos == n) {
            break;
        }
        if (c.len < 0) {
            status = kBadCharacter;
            break;
        }
        if (is_mark(c, '#')) {
            break;
        }
        size_t start;
        size_t end;
        if (is_mark(c, '"')) {
            start = ++pos;
            for (;;) {
                if (pos == n) {
                    status = kNotAvailable;
                    break;
                }
                c = next_char(data + pos, n - pos);
                if (c.len < 0) {
                    status = kBadCharacter;
                    break;
                }
                if (is_mark(c, '"')) {
                    break;
                }
                pos += static_cast<size_t>(c.len);
            }
            if (status != 0) {
                break;
            }
            end = pos++;
        } else {
            start = pos;
            while (pos < n) {
                c = next_char(data + pos, n - pos);
                if (c.len < 0) {
                    status = kBadCharacter;
                    break;
                }
                if (c.space || is_mark(c, '#') || is_mark(c, '"')) {
                    break;
                }
                pos += static_cast<size_t>(c.len);
            }
            if (status != 0) {
                break;
            }
            end = pos;
        }
        GTWStringRef* word = new (m_allocator)
            GTWStringRef(data + start, static_cast<int32_t>(end - start), false, m_allocator);
        if (word == nullptr) {
            status = kNoMemory;
            break;
        }
        status = out->append(word);
        if (status != 0) {
            delete word;
        }
    }
    if (status != 0) {
        if (!out->owns()) {
            for (auto it = out->begin(); !it.atEnd(); ++it) {
                delete *it;
            }
        }
        out->clear();
    }
    return status;
}
