#include "webplugin/core/encoders/cert.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Indefinite-length elements may nest; real certificates never do so deeply.
constexpr int kMaxNesting = 32;

struct Element {
    const unsigned char* content = nullptr;
    uint32_t length = 0;
    unsigned char tag = 0;
    bool indefinite = false;
    unsigned char headerLength = 0;
    // Bytes the element takes, header and end-of-contents included.
    size_t total() const { return headerLength + size_t(length) + (indefinite ? 2 : 0); }
};

bool readElement(const unsigned char* at, size_t remaining, Element& e, int depth);

// Reads elements up to an end-of-contents element; the content length covers the elements.
bool readIndefinite(const unsigned char* at, size_t remaining, uint32_t& length, int depth) {
    if (depth >= kMaxNesting) {
        return false;
    }
    size_t used = 0;
    for (;;) {
        if (remaining - used < 2) {
            return false;
        }
        if (at[used] == 0 && at[used + 1] == 0) {
            length = static_cast<uint32_t>(used);
            return true;
        }
        Element inner;
        if (!readElement(at + used, remaining - used, inner, depth + 1)) {
            return false;
        }
        used += inner.total();
        if (used > 0xFFFFFFFFu) {
            return false;
        }
    }
}

bool readElement(const unsigned char* at, size_t remaining, Element& e, int depth) {
    e = Element();
    if (at == nullptr) {
        return true;
    }
    if (remaining < 2) {
        return false;
    }
    e.tag = at[0];
    unsigned char first = at[1];
    size_t header = 2;
    if (first < 0x80) {
        e.length = first;
    } else if (first == 0x80) {
        if ((e.tag & 0x20) == 0) {
            return false;  // only constructed elements can have an indefinite length
        }
        e.indefinite = true;
        if (!readIndefinite(at + header, remaining - header, e.length, depth)) {
            return false;
        }
    } else if (first <= 0x84) {
        size_t n = first - 0x80;
        if (remaining < header + n) {
            return false;
        }
        uint64_t len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = (len << 8) | at[header + i];
        }
        if (len > 0xFFFFFFFFu) {
            return false;
        }
        e.length = static_cast<uint32_t>(len);
        header += n;
    } else {
        return false;
    }
    e.headerLength = static_cast<unsigned char>(header);
    e.content = at + header;
    if (e.total() > remaining) {
        return false;
    }
    if ((e.tag == 5 && e.length != 0) || (e.tag == 1 && e.length != 1)) {
        return false;
    }
    return true;
}

// The elements of a SEQUENCE or SET, at most maxCount of them.
bool readElements(const Element& outer, size_t maxCount, std::vector<Element>& out) {
    out.clear();
    if ((outer.tag & 0x20) == 0 || ((outer.tag & 0x1F) != 16 && (outer.tag & 0x1F) != 17)) {
        return false;
    }
    size_t used = 0;
    while (used < outer.length) {
        if (out.size() >= maxCount) {
            return false;
        }
        Element e;
        if (!readElement(outer.content + used, outer.length - used, e, 0)) {
            return false;
        }
        used += e.total();
        out.push_back(e);
    }
    return used == outer.length;
}

class Memory {
  public:
    explicit Memory(const gtw_cert_mem_funcs* m) : m_(m) {}
    void* allocate(size_t n) { return m_ ? m_->allocate(m_->context, n) : malloc(n); }
    void free(void* p) {
        if (p == nullptr)
            return;
        if (m_) {
            m_->free(m_->context, p);
        } else {
            ::free(p);
        }
    }
    void* reallocate(void* p, size_t oldSize, size_t newSize) {
        return m_ ? m_->reallocate(m_->context, p, oldSize, newSize) : realloc(p, newSize);
    }

  private:
    const gtw_cert_mem_funcs* m_;
};

// A text in a block of the caller's memory that grows by 256 bytes at a time.
class Text {
  public:
    explicit Text(Memory& mem) : mem_(mem) {}
    ~Text() { mem_.free(data_); }
    bool start() {
        data_ = static_cast<char*>(mem_.allocate(256));
        if (data_ == nullptr)
            return false;
        capacity_ = 256;
        data_[0] = '\0';
        return true;
    }
    bool append(const char* s, size_t n) {
        if (!data_)
            return false;
        while (size_ + n + 1 > capacity_) {
            char* grown = static_cast<char*>(mem_.reallocate(data_, capacity_, capacity_ + 256));
            if (grown == nullptr)
                return false;
            data_ = grown;
            capacity_ += 256;
        }
        memcpy(data_ + size_, s, n);
        size_ += n;
        data_[size_] = '\0';
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
    char* release() {
        char* d = data_;
        data_ = nullptr;
        return d;
    }

  private:
    Memory& mem_;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct AttributeType {
    const unsigned char* oid;
    size_t length;
    const char* name;
};

const unsigned char kCN[] = {0x55, 0x04, 0x03};
const unsigned char kC[] = {0x55, 0x04, 0x06};
const unsigned char kL[] = {0x55, 0x04, 0x07};
const unsigned char kST[] = {0x55, 0x04, 0x08};
const unsigned char kO[] = {0x55, 0x04, 0x0A};
const unsigned char kOU[] = {0x55, 0x04, 0x0B};
const unsigned char kE[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

const AttributeType kTypes[] = {
    {kCN, sizeof kCN, "CN"}, {kC, sizeof kC, "C"},    {kL, sizeof kL, "L"}, {kST, sizeof kST, "ST"},
    {kO, sizeof kO, "O"},    {kOU, sizeof kOU, "OU"}, {kE, sizeof kE, "E"},
};

const char* typeName(const Element& oid) {
    if (oid.tag != 6)
        return nullptr;
    for (const auto& t : kTypes) {
        if (t.length == oid.length && memcmp(t.oid, oid.content, t.length) == 0)
            return t.name;
    }
    return nullptr;
}

void appendUtf8(std::vector<char>& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// BMPString: big-endian UTF-16, little-endian after a FF FE mark.
bool bmpToUtf8(const Element& v, std::vector<char>& out) {
    const unsigned char* p = v.content;
    size_t n = v.length;
    if (n % 2 != 0)
        return false;
    bool little = false;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        little = true;
        p += 2;
        n -= 2;
    }
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = little ? (p[i] | p[i + 1] << 8) : (p[i] << 8 | p[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= n)
                return false;
            uint32_t l = little ? (p[i + 2] | p[i + 3] << 8) : (p[i + 2] << 8 | p[i + 3]);
            if (l < 0xDC00 || l > 0xDFFF)
                return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        appendUtf8(out, u);
    }
    return true;
}

// RFC 4514 escaping, and "=" as well, so that a value can never read as a further attribute.
bool appendEscaped(Text& text, const char* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                       c == ';' || c == '=' || (i == 0 && (c == ' ' || c == '#')) ||
                       (i + 1 == n && c == ' ');
        if (c == '\0') {
            if (!text.append("\\00", 3))
                return false;
        } else if (special) {
            char esc[2] = {'\\', static_cast<char>(c)};
            if (!text.append(esc, 2))
                return false;
        } else if (!text.append(v + i, 1)) {
            return false;
        }
    }
    return true;
}

char* nameToText(const Element& name, Memory& mem) {
    std::vector<Element> sets;
    if (!readElements(name, SIZE_MAX, sets))
        return nullptr;
    Text text(mem);
    if (!text.start())
        return nullptr;
    for (size_t s = sets.size(); s-- > 0;) {
        if ((sets[s].tag & 0x1F) != 17)
            return nullptr;
        std::vector<Element> attrs;
        if (!readElements(sets[s], SIZE_MAX, attrs))
            return nullptr;
        for (const Element& a : attrs) {
            std::vector<Element> tv;
            if ((a.tag & 0x1F) != 16 || !readElements(a, 2, tv) || tv.size() != 2)
                return nullptr;
            const char* type = typeName(tv[0]);
            if (type == nullptr)
                return nullptr;
            if (!text.append(type) || !text.append("=", 1))
                return nullptr;
            const Element& v = tv[1];
            unsigned tagNumber = v.tag & 0x1F;
            if (tagNumber == 28)
                return nullptr;  // UniversalString
            if (tagNumber == 30) {
                std::vector<char> utf8;
                if (!bmpToUtf8(v, utf8) || !appendEscaped(text, utf8.data(), utf8.size())) {
                    return nullptr;
                }
            } else if (!appendEscaped(text, reinterpret_cast<const char*>(v.content), v.length)) {
                return nullptr;
            }
            if (s != 0 && !text.append(",", 1))
                return nullptr;
        }
    }
    return text.release();
}

char* serialToText(const Element& serial, Memory& mem) {
    if ((serial.tag & 0x1F) != 2 || serial.length == 0)
        return nullptr;
    char* out = static_cast<char*>(mem.allocate(size_t(serial.length) * 3));
    if (out == nullptr)
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    char* p = out;
    for (uint32_t i = 0; i < serial.length; ++i) {
        if (i > 0)
            *p++ = '.';
        *p++ = hex[serial.content[i] >> 4];
        *p++ = hex[serial.content[i] & 0xF];
    }
    *p = '\0';
    return out;
}

}  // namespace

int gtw_decode_certificate(const unsigned char* der, int32_t length,
                           const gtw_cert_mem_funcs* memory, gtw_cert_texts* out) {
    if (der == nullptr || length <= 0 || out == nullptr)
        return 0;
    Memory mem(memory);
    Element cert;
    std::vector<Element> top, tbs;
    if (!readElement(der, static_cast<size_t>(length), cert, 0) || !readElements(cert, 3, top) ||
        top.empty() || !readElements(top[0], 10, tbs)) {
        return 0;
    }
    size_t first = 0;
    if (!tbs.empty() && tbs[0].tag == 0xA0) {
        Element version;
        if (!readElement(tbs[0].content, tbs[0].length, version, 0) || version.tag != 2 ||
            version.total() != tbs[0].length) {
            return 0;
        }
        first = 1;
    }
    if (first + 4 >= tbs.size())
        return 0;
    char* serial = serialToText(tbs[first], mem);
    char* issuer = serial ? nameToText(tbs[first + 2], mem) : nullptr;
    char* subject = issuer ? nameToText(tbs[first + 4], mem) : nullptr;
    if (subject == nullptr) {
        mem.free(serial);
        mem.free(issuer);
        return 0;
    }
    out->serial_number = serial;
    out->issuer_dn = issuer;
    out->subject_dn = subject;
    return 1;
}
