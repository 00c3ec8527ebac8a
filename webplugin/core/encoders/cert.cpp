#include "webplugin/core/encoders/cert.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trvkit/trv_cert_info.h"

namespace {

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

// The attribute types a name may hold, by the toolkit's NID, and their short names.
const char* typeName(int nid) {
    switch (nid) {
        case NID_commonName:
            return "CN";
        case NID_countryName:
            return "C";
        case NID_localityName:
            return "L";
        case NID_stateOrProvinceName:
            return "ST";
        case NID_organizationName:
            return "O";
        case NID_organizationalUnitName:
            return "OU";
        case NID_pkcs9_emailAddress:
            return "E";
        default:
            return nullptr;
    }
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
bool bmpToUtf8(const std::string& v, std::vector<char>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    size_t n = v.size();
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

// The name from its last relative distinguished name to its first, a comma between every two
// values (also between the values of one name).
char* nameToText(const trvkit::CertName& sets, Memory& mem) {
    Text text(mem);
    if (!text.start())
        return nullptr;
    bool first = true;
    for (size_t s = sets.size(); s-- > 0;) {
        for (const auto& a : sets[s]) {
            const char* type = typeName(a.nid);
            if (type == nullptr)
                return nullptr;
            if (!first && !text.append(",", 1))
                return nullptr;
            first = false;
            if (!text.append(type) || !text.append("=", 1))
                return nullptr;
            if (a.string_type == V_ASN1_UNIVERSALSTRING)
                return nullptr;
            if (a.string_type == V_ASN1_BMPSTRING) {
                std::vector<char> utf8;
                if (!bmpToUtf8(a.value, utf8) || !appendEscaped(text, utf8.data(), utf8.size())) {
                    return nullptr;
                }
            } else if (!appendEscaped(text, a.value.data(), a.value.size())) {
                return nullptr;
            }
        }
    }
    return text.release();
}

// The serial number's octets in hexadecimal, separated by dots.
char* serialToText(const std::string& serial, Memory& mem) {
    if (serial.empty())
        return nullptr;
    char* out = static_cast<char*>(mem.allocate(serial.size() * 3));
    if (out == nullptr)
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    char* p = out;
    for (size_t i = 0; i < serial.size(); ++i) {
        auto c = static_cast<unsigned char>(serial[i]);
        if (i > 0)
            *p++ = '.';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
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
    trvkit::CertNames names;
    if (!trvkit::cert_names_from_der(der, static_cast<size_t>(length), &names))
        return 0;
    char* serial = serialToText(names.serial, mem);
    char* issuer = serial ? nameToText(names.issuer, mem) : nullptr;
    char* subject = issuer ? nameToText(names.subject, mem) : nullptr;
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
