#include "webplugin/core/http/auth_hdr.h"

#include <cstring>

#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_status.h"

namespace {

constexpr size_t kStackBuffer = 1024;

// A coding buffer: the stack one when it is large enough, else a heap block.
class CodingBuffer {
  public:
    explicit CodingBuffer(size_t size) : m_heap(nullptr), m_data(m_stack) {
        if (size > kStackBuffer) {
            m_heap = static_cast<unsigned char*>(GTWAllocator::allocate(nullptr, size));
            m_data = m_heap;
        }
    }
    ~CodingBuffer() {
        if (m_heap != nullptr) {
            GTWAllocator::deallocate(nullptr, m_heap);
        }
    }
    CodingBuffer(const CodingBuffer&) = delete;
    CodingBuffer& operator=(const CodingBuffer&) = delete;
    unsigned char* data() { return m_data; }

  private:
    unsigned char m_stack[kStackBuffer];
    unsigned char* m_heap;
    unsigned char* m_data;
};

}  // namespace

const GTWHTTPAuthHdr::gtw_auth_qualifiers_s GTWHTTPAuthHdr::m_validQualifiers[2] = {
    {"Basic ", 6}, {"ldappwd ", 8}};

GTWHTTPAuthHdr::GTWHTTPAuthHdr() : m_qualifier(GTW_AUTH_BASIC) {}

int GTWHTTPAuthHdr::set(gtw_auth_qualifier_e scheme, const GTWStringRefT<char>& userName,
                        const GTWStringRefT<char>& password) {
    if (static_cast<int>(scheme) < 0 || static_cast<int>(scheme) > 1) {
        return GTW_S_SYS_INVALID;
    }
    GTWString plain;
    if (!plain.append(userName) || !plain.append(':') || !plain.append(password)) {
        return GTW_S_NO_MEMORY;
    }
    size_t encodedSize = gtw_base64_encoded_size(static_cast<size_t>(plain.getLen()));
    CodingBuffer buffer(encodedSize);
    if (buffer.data() == nullptr) {
        return GTW_S_NO_MEMORY;
    }
    char* encoded = reinterpret_cast<char*>(buffer.data());
    gtw_base64_std_encode(reinterpret_cast<const unsigned char*>(plain.getData()),
                          static_cast<size_t>(plain.getLen()), encoded, encodedSize);
    GTWString header;
    GTWString user;
    GTWString pass;
    const gtw_auth_qualifiers_s& q = m_validQualifiers[scheme];
    if (!header.append(q.prefix, q.length) || !header.append(encoded) || !user.assign(userName) ||
        !pass.assign(password)) {
        return GTW_S_NO_MEMORY;
    }
    if (!m_authHdr.assign(header) || !m_userName.assign(user) || !m_password.assign(pass)) {
        return GTW_S_NO_MEMORY;
    }
    m_qualifier = scheme;
    return 0;
}

int GTWHTTPAuthHdr::set(const GTWStringRef& header) {
    const char* text = header.getData();
    int32_t length = header.getLen();
    int scheme = -1;
    for (int i = 0; i < 2; ++i) {
        const gtw_auth_qualifiers_s& q = m_validQualifiers[i];
        if (length >= q.length &&
            gtw_http::asciiNCaseCompare(text, q.prefix, static_cast<size_t>(q.length)) == 0) {
            scheme = i;
            break;
        }
    }
    if (scheme < 0) {
        return GTW_S_NOT_AVAILABLE;
    }
    const char* credentials = text + m_validQualifiers[scheme].length;
    size_t encodedLength = static_cast<size_t>(length - m_validQualifiers[scheme].length);
    if (encodedLength == 0) {
        return GTW_S_AUTHN_INFO_INVALID;
    }
    CodingBuffer buffer(encodedLength + 1);
    if (buffer.data() == nullptr) {
        return GTW_S_NO_MEMORY;
    }
    unsigned char* decoded = buffer.data();
    size_t decodedLength = 0;
    gtw_base64_std_decode(credentials, encodedLength, decoded, encodedLength + 1, &decodedLength);
    const char* bytes = reinterpret_cast<const char*>(decoded);
    GTWString user;
    GTWString pass;
    if (scheme == GTW_AUTH_BASIC) {
        const void* colon = std::memchr(bytes, ':', decodedLength);
        // A NUL would let the name checked here differ from the one a back end reads.
        if (colon == nullptr || std::memchr(bytes, '\0', decodedLength) != nullptr) {
            return GTW_S_AUTHN_INFO_INVALID;
        }
        size_t userLength = static_cast<size_t>(static_cast<const char*>(colon) - bytes);
        if (!user.assign(bytes, static_cast<int32_t>(userLength)) ||
            !pass.assign(bytes + userLength + 1,
                         static_cast<int32_t>(decodedLength - userLength - 1))) {
            return GTW_S_NO_MEMORY;
        }
    } else {
        // Length byte, one unused byte, the name, two unused bytes, the password.
        size_t nameLength = decodedLength > 0 ? decoded[0] : 0;
        if (decodedLength < nameLength + 4) {
            return GTW_S_AUTHN_INFO_INVALID;
        }
        if (!user.assign(bytes + 2, static_cast<int32_t>(nameLength)) ||
            !pass.assign(bytes + nameLength + 4,
                         static_cast<int32_t>(decodedLength - nameLength - 4))) {
            return GTW_S_NO_MEMORY;
        }
    }
    GTWString copy;
    if (!copy.assign(header)) {
        return GTW_S_NO_MEMORY;
    }
    if (!m_userName.assign(user) || !m_password.assign(pass) || !m_authHdr.assign(copy)) {
        return GTW_S_NO_MEMORY;
    }
    m_qualifier = static_cast<gtw_auth_qualifier_e>(scheme);
    return 0;
}

namespace {

int refer(const GTWString& s, GTWStringRefT<char>* out) {
    if (s.getLen() == 0) {
        return GTW_S_NOT_AVAILABLE;
    }
    out->set(s.getData(), s.getLen(), true);
    return 0;
}

}  // namespace

GTWHTTPAuthHdr::~GTWHTTPAuthHdr() {
    for (GTWString* text : {&m_password, &m_authHdr}) {
        if (text->getLen() > 0)
            explicit_bzero(text->getData(), static_cast<size_t>(text->getLen()));
    }
}

int GTWHTTPAuthHdr::getUserName(GTWStringRefT<char>* out) const {
    return refer(m_userName, out);
}
int GTWHTTPAuthHdr::getPassword(GTWStringRefT<char>* out) const {
    return refer(m_password, out);
}
int GTWHTTPAuthHdr::getAuthHdr(GTWStringRef* out) const {
    return refer(m_authHdr, out);
}
