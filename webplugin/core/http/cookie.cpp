#include "webplugin/core/http/cookie.h"

#include <cstring>

#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"

namespace {

using Ref = GTWStringRefT<char>;

Ref makeRef(GTWAllocator* allocator) {
    return Ref(allocator, &gtw_strcmp, &gtw_string_hasher);
}

bool isWord(const Ref& token, const char* word, unsigned int length) {
    return gtw_http::asciiNCaseEquals(token.getData(), token.getLen(), word,
                                      static_cast<int32_t>(length));
}

// Skips white space and commits.
void skipWhite(GTWBufferCursor& c) {
    GTWHTTPParser::wasteWhiteSpace(c);
    c.commit();
}

// "=" and a value at the cursor (white space around "=" skipped); hasEquals tells whether an
// "=" stood there, the result whether a value followed it.
bool readAssignedValue(GTWBufferCursor& c, Ref* value, bool* hasEquals) {
    *hasEquals = false;
    if (c.getLen() <= 0 || c[0] != '=') {
        return false;
    }
    *hasEquals = true;
    c.advance(1);
    c.commit();
    skipWhite(c);
    return GTWHTTPParser::parseCookieValue(c, value) == 0;
}

// An Expires date: a weekday name, ", " and the rest of the date up to the next ';', ',' or
// control byte. Takes the forms servers send ("Wed, 09 Jun 2021 10:18:14 GMT",
// "Wed, 09-Jun-2021 ...", "Thu, 31-Dec-37 ...", "Sunday, 06-Nov-94 ..."); anything else is
// read as an ordinary cookie value.
int readExpires(GTWBufferCursor& c, Ref* value) {
    const unsigned char* d = c.getData();
    int32_t len = c.getLen();
    int32_t i = 0;
    while (i < len && i < 10 && ((d[i] >= 'a' && d[i] <= 'z') || (d[i] >= 'A' && d[i] <= 'Z'))) {
        ++i;
    }
    if (i >= 3 && i + 2 < len && d[i] == ',' && d[i + 1] == ' ' && gtw_http::kCookieValue[d[i + 2]]) {
        int32_t n = i + 2;
        while (n < len && gtw_http::kCookieValue[d[n]]) {
            ++n;
        }
        value->set(reinterpret_cast<const char*>(d), n);
        c.advance(n);
        c.commit();
        return 0;
    }
    return GTWHTTPParser::parseCookieValue(c, value);
}

bool present(const Ref* r) {
    return r != nullptr && r->getLen() > 0;
}

// Takes an optional text of a cookie made from parts: given and not empty.
void takeIfPresent(Ref& field, uint32_t& flags, uint32_t flag, const Ref* text) {
    if (present(text)) {
        field.set(*text);
        flags |= flag;
    }
}

char* put(char* p, const char* text, int32_t n) {
    std::memcpy(p, text, static_cast<size_t>(n));
    return p + n;
}
char* putRef(char* p, const Ref& r) {
    return put(p, r.getData(), r.getLen());
}
// "; " word "=" text
char* putAttr(char* p, const char* word, unsigned int wordLen, const Ref& text) {
    p = put(p, "; ", 2);
    p = put(p, word, static_cast<int32_t>(wordLen));
    *p++ = '=';
    return putRef(p, text);
}
char* putNumber(char* p, uint32_t v) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

}  // namespace

int gtw_cookie_digits(uint32_t value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// ---- GTWCookie ------------------------------------------------------------------------------

GTWCookie::GTWCookie(GTWAllocator* allocator)
    : m_flags(0),
      m_text(makeRef(allocator)),
      m_name(allocator),
      m_value(makeRef(allocator)),
      m_path(makeRef(allocator)),
      m_domain(makeRef(allocator)),
      m_len(0) {}

GTWCookie::GTWCookie(const Ref& text, GTWAllocator* allocator) : GTWCookie(allocator) {
    m_text.set(text);
    m_flags = TEXT;
}

GTWCookie::GTWCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                     const Ref* domain, GTWAllocator* allocator)
    : GTWCookie(allocator) {
    initFromParts(name, value, path, domain);
}

void GTWCookie::initFromParts(const GTWStringRef& name, const Ref& value, const Ref* path,
                              const Ref* domain) {
    m_name.set(name);
    m_value.set(value);
    m_flags = FIXED | HAS_NAME | HAS_VALUE;
    takeIfPresent(m_path, m_flags, HAS_PATH, path);
    takeIfPresent(m_domain, m_flags, HAS_DOMAIN, domain);
}

GTWCookie::GTWCookie(const GTWCookie& other)
    : GTWCookie(static_cast<GTWAllocator*>(nullptr)) {
    *this = other;
}

GTWCookie& GTWCookie::operator=(const GTWCookie& other) {
    if (this != &other) {
        m_flags = other.m_flags;
        m_text.set(other.m_text);
        m_name.set(other.m_name);
        m_value.set(other.m_value);
        m_path.set(other.m_path);
        m_domain.set(other.m_domain);
        m_len = other.m_len;
    }
    return *this;
}

GTWCookie::~GTWCookie() = default;

int GTWCookie::set(const Ref& text) {
    m_text.set(text);
    m_len = m_text.getLen();
    m_flags = TEXT | LEN_KNOWN;
    return 0;
}

int GTWCookie::set(GTWBufferCursor& cursor) {
    Ref rest = makeRef(nullptr);
    rest.set(reinterpret_cast<const char*>(cursor.getData()), cursor.getLen());
    set(rest);
    int rc = parseString(cursor);
    if (rc != 0) {
        m_flags &= ~LEN_KNOWN;
    } else {
        m_flags |= PARSED;
    }
    return rc;
}

int GTWCookie::get(GTWNCPString* out) {
    return gtw_write_sized(
        out, [this](int* length) { return getLen(length); },
        [this](char* buffer) { return get(buffer); });
}

int GTWCookie::takeOwnership() {
    Ref* refs[] = {&m_text, &m_name, &m_value, &m_path, &m_domain};
    for (Ref* r : refs) {
        if (r->getLen() != 0 && !r->takeCopy()) {
            return GTW_S_NO_MEMORY;
        }
    }
    return 0;
}

int GTWCookie::parseString() {
    if (!(m_flags & TEXT)) {
        return GTW_S_NOT_AVAILABLE;
    }
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(m_text));
    int rc = parseString(cursor);
    if (rc == 0) {
        m_flags |= PARSED;
    }
    return rc;
}

int GTWCookie::parseOnDemand(uint32_t flag) {
    if ((m_flags & TEXT) && !(m_flags & (FIXED | PARSED)) && !(m_flags & flag)) {
        return parseString();
    }
    return 0;
}

int GTWCookie::textForm(int* length) {
    if ((m_flags & TEXT) && gtw_http_has_line_break(m_text.getData(), m_len)) {
        return GTW_S_SYS_INVALID;
    }
    *length = m_len;
    return 0;
}

int GTWCookie::lenFromText(int* length, bool* done,
                           std::initializer_list<const Ref*> fields) {
    *done = true;
    if (m_flags & LEN_KNOWN) {
        return textForm(length);
    }
    int rc = parseOnDemand(HAS_NAME);
    if (rc != 0) {
        return rc;
    }
    if (m_flags & LEN_KNOWN) {
        return textForm(length);
    }
    if (!(m_flags & HAS_NAME)) {
        return GTW_S_NOT_AVAILABLE;
    }
    for (const Ref* r : fields) {
        if (gtw_http_has_line_break(*r)) {
            return GTW_S_SYS_INVALID;
        }
    }
    *done = false;
    return 0;
}

int GTWCookie::storeLen(int64_t n, int* length) {
    if (n >= INT32_MAX) {
        return GTW_S_NO_MEMORY;
    }
    m_len = static_cast<int32_t>(n);
    m_flags |= LEN_KNOWN;
    *length = m_len;
    return 0;
}

bool GTWCookie::copyTextForm(char* buffer) {
    if (!(m_flags & TEXT) || !(m_flags & LEN_KNOWN)) {
        return false;
    }
    std::memcpy(buffer, m_text.getData(), static_cast<size_t>(m_len));
    buffer[m_len] = '\0';
    return true;
}

char* GTWCookie::putNameValue(char* buffer) {
    char* p = putRef(buffer, m_name);
    *p++ = '=';
    if (m_flags & HAS_VALUE) {
        p = putRef(p, m_value);
    }
    return p;
}

int GTWCookie::getText(const Ref& field, const uint32_t& flags, uint32_t flag, int parsed,
                       Ref* out) {
    if (parsed != 0) {
        return parsed;
    }
    if (!(flags & flag)) {
        return GTW_S_NOT_AVAILABLE;
    }
    out->set(field);
    return 0;
}

int GTWCookie::getName(GTWStringRef* out) {
    return getText(m_name, m_flags, HAS_NAME, parseOnDemand(HAS_NAME), out);
}
int GTWCookie::getValue(GTWNCPStringRef* out) {
    return getText(m_value, m_flags, HAS_VALUE, parseOnDemand(HAS_VALUE), out);
}
int GTWCookie::getPath(GTWNCPStringRef* out) {
    return getText(m_path, m_flags, HAS_PATH, parseOnDemand(HAS_PATH), out);
}
int GTWCookie::getDomain(GTWNCPStringRef* out) {
    return getText(m_domain, m_flags, HAS_DOMAIN, parseOnDemand(HAS_DOMAIN), out);
}

int GTWCookie::setText(Ref& field, uint32_t& flags, uint32_t flag, const Ref& text,
                       bool emptyClears, int parsed) {
    if (gtw_http_has_line_break(text)) {
        return GTW_S_SYS_INVALID;
    }
    if (parsed != 0) {
        return parsed;
    }
    if (text.getLen() > 0 || !emptyClears) {
        field.set(text);
        flags |= flag;
    } else {
        flags &= ~flag;
    }
    fieldsChanged();
    return 0;
}

int GTWCookie::setName(const GTWStringRef& name) {
    return setText(m_name, m_flags, HAS_NAME, name, false, parseOnDemand(HAS_NAME));
}
int GTWCookie::setValue(const Ref& value) {
    return setText(m_value, m_flags, HAS_VALUE, value, false, parseOnDemand(HAS_VALUE));
}
int GTWCookie::setPath(const Ref& path) {
    return setText(m_path, m_flags, HAS_PATH, path, true, parseOnDemand(HAS_PATH));
}
int GTWCookie::setDomain(const Ref& domain) {
    return setText(m_domain, m_flags, HAS_DOMAIN, domain, true, parseOnDemand(HAS_DOMAIN));
}

int GTWCookie::copyFieldsFrom(GTWCookie& source) {
    GTWStringRef name;
    GTWNCPStringRef part;
    int rc = 0;
    if (source.getName(&name) == 0) {
        rc = setName(name);
    }
    if (rc == 0 && source.getValue(&part) == 0) {
        rc = setValue(part);
    }
    if (rc == 0 && source.getPath(&part) == 0) {
        rc = setPath(part);
    }
    if (rc == 0 && source.getDomain(&part) == 0) {
        rc = setDomain(part);
    }
    return rc;
}

// ---- GTWReqCookie ---------------------------------------------------------------------------

const char* const GTWReqCookie::Version = "$Version";
const unsigned int GTWReqCookie::VersionLen = 8;
const char* const GTWReqCookie::Path = "$Path";
const unsigned int GTWReqCookie::PathLen = 5;
const char* const GTWReqCookie::Domain = "$Domain";
const unsigned int GTWReqCookie::DomainLen = 7;

GTWReqCookie::GTWReqCookie() : GTWCookie(static_cast<GTWAllocator*>(nullptr)) {}
GTWReqCookie::GTWReqCookie(const Ref& text) : GTWCookie(text, nullptr) {}
GTWReqCookie::GTWReqCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                           const Ref* domain)
    : GTWCookie(name, value, path, domain, nullptr) {}

int GTWReqCookie::parseString(GTWBufferCursor& cursor) {
    const unsigned char* start = cursor.getData();
    int rc = GTWHTTPParser::parseToken(cursor, &m_name);
    if (rc != 0) {
        return rc;
    }
    m_flags |= HAS_NAME;
    skipWhite(cursor);
    bool equals = false;
    if (readAssignedValue(cursor, &m_value, &equals)) {
        m_flags |= HAS_VALUE;
    }
    skipWhite(cursor);
    while (cursor.getLen() > 0 && (cursor[0] == ';' || cursor[0] == ',')) {
        cursor.advance(1);
        cursor.commit();
        skipWhite(cursor);
        GTWBufferCursor mark = cursor;
        Ref token = makeRef(nullptr);
        if (GTWHTTPParser::parseToken(cursor, &token) != 0) {
            continue;
        }
        bool domain = isWord(token, Domain, DomainLen);
        if (!domain && !isWord(token, Path, PathLen)) {
            // The next cookie's name.
            cursor = mark;
            break;
        }
        skipWhite(cursor);
        Ref value = makeRef(nullptr);
        bool hasValue = readAssignedValue(cursor, &value, &equals);
        if (domain) {
            if (hasValue) {
                m_domain.set(value);
                m_flags |= HAS_DOMAIN;
            } else {
                m_domain.set(nullptr, 0);
            }
        } else if (hasValue) {
            m_path.set(value);
            m_flags |= HAS_PATH;
        } else {
            m_path.set(nullptr, 0);
        }
    }
    if (m_flags & TEXT) {
        m_len = static_cast<int32_t>(cursor.getData() - start);
        m_flags |= LEN_KNOWN;
    }
    return 0;
}

int GTWReqCookie::getLen(int* length) {
    bool done = false;
    int rc = lenFromText(length, &done, {&m_name, &m_value, &m_path, &m_domain});
    if (done) {
        return rc;
    }
    int64_t n = m_name.getLen() + 1 + ((m_flags & HAS_VALUE) ? m_value.getLen() : 0);
    if ((m_flags & HAS_PATH) && m_path.getLen() > 0) {
        n += 8 + m_path.getLen();
    }
    if ((m_flags & HAS_DOMAIN) && m_domain.getLen() > 0) {
        n += 10 + m_domain.getLen();
    }
    return storeLen(n, length);
}

int GTWReqCookie::get(char* buffer) {
    if (copyTextForm(buffer)) {
        return 0;
    }
    if (!(m_flags & HAS_NAME)) {
        return GTW_S_NOT_AVAILABLE;
    }
    char* p = putNameValue(buffer);
    if ((m_flags & HAS_PATH) && m_path.getLen() > 0) {
        p = putAttr(p, Path, PathLen, m_path);
    }
    if ((m_flags & HAS_DOMAIN) && m_domain.getLen() > 0) {
        p = putAttr(p, Domain, DomainLen, m_domain);
    }
    *p = '\0';
    return 0;
}

// ---- GTWRespCookie --------------------------------------------------------------------------

const char* const GTWRespCookie::Comment = "Comment";
const unsigned int GTWRespCookie::CommentLen = 7;
const char* const GTWRespCookie::Domain = "Domain";
const unsigned int GTWRespCookie::DomainLen = 6;
const char* const GTWRespCookie::Expires = "Expires";
const unsigned int GTWRespCookie::ExpiresLen = 7;
const char* const GTWRespCookie::HttpOnly = "HttpOnly";
const unsigned int GTWRespCookie::HttpOnlyLen = 8;
const char* const GTWRespCookie::MaxAge = "Max-Age";
const unsigned int GTWRespCookie::MaxAgeLen = 7;
const char* const GTWRespCookie::Path = "Path";
const unsigned int GTWRespCookie::PathLen = 4;
const char* const GTWRespCookie::Secure = "Secure";
const unsigned int GTWRespCookie::SecureLen = 6;
const char* const GTWRespCookie::Version = "Version";
const unsigned int GTWRespCookie::VersionLen = 7;

GTWRespCookie::GTWRespCookie(GTWAllocator* allocator)
    : GTWCookie(allocator),
      m_attrFlags(0),
      m_comment(makeRef(allocator)),
      m_version(0),
      m_maxAge(makeRef(allocator)),
      m_expires(makeRef(allocator)),
      m_secure(false),
      m_httpOnly(false) {}

GTWRespCookie::GTWRespCookie(const Ref& text, GTWAllocator* allocator)
    : GTWRespCookie(allocator) {
    m_text.set(text);
    m_flags = TEXT;
}

GTWRespCookie::GTWRespCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                             const Ref* domain, const Ref* comment, const Ref* maxAge,
                             int secure, int version, GTWAllocator* allocator)
    : GTWRespCookie(name, value, path, domain, comment, maxAge, secure, false, version,
                    allocator) {}

GTWRespCookie::GTWRespCookie(const GTWStringRef& name, const Ref& value, const Ref* path,
                             const Ref* domain, const Ref* comment, const Ref* maxAge,
                             int secure, bool httpOnly, int version, GTWAllocator* allocator)
    : GTWRespCookie(allocator) {
    initFromParts(name, value, path, domain);
    initAttributes(comment, maxAge, secure, version);
    m_httpOnly = httpOnly;
}

void GTWRespCookie::initAttributes(const Ref* comment, const Ref* maxAge, int secure,
                                   int version) {
    if (secure != -1) {
        m_attrFlags |= HAS_SECURE;
        m_secure = secure != 0;
    }
    if (version != -1) {
        m_attrFlags |= HAS_VERSION;
        m_version = version;
    }
    takeIfPresent(m_comment, m_attrFlags, HAS_COMMENT, comment);
    takeIfPresent(m_maxAge, m_attrFlags, HAS_MAXAGE, maxAge);
}

GTWRespCookie::GTWRespCookie(const GTWRespCookie& other)
    : GTWRespCookie(static_cast<GTWAllocator*>(nullptr)) {
    *this = other;
}

GTWRespCookie& GTWRespCookie::operator=(const GTWRespCookie& other) {
    if (this != &other) {
        GTWCookie::operator=(other);
        m_attrFlags = other.m_attrFlags;
        m_comment.set(other.m_comment);
        m_version = other.m_version;
        m_maxAge.set(other.m_maxAge);
        m_expires.set(other.m_expires);
        m_secure = other.m_secure;
        m_httpOnly = other.m_httpOnly;
    }
    return *this;
}

GTWRespCookie::~GTWRespCookie() = default;

int GTWRespCookie::set(Ref& text) {
    GTWCookie::set(static_cast<const Ref&>(text));
    m_attrFlags = 0;
    return 0;
}

int GTWRespCookie::parseAttrOnDemand(uint32_t attrFlag) {
    if ((m_flags & TEXT) && !(m_flags & (FIXED | PARSED)) && !(m_attrFlags & attrFlag)) {
        return parseString();
    }
    return 0;
}

int GTWRespCookie::parseString(GTWBufferCursor& cursor) {
    if (!(m_flags & TEXT)) {
        return GTW_S_NOT_AVAILABLE;
    }
    const unsigned char* start = cursor.getData();
    int rc = GTWHTTPParser::parseToken(cursor, &m_name);
    if (rc != 0) {
        return rc;
    }
    m_flags |= HAS_NAME;
    skipWhite(cursor);
    if (cursor.getLen() <= 0) {
        return GTW_S_HTTP_UNEXPECTED_END;
    }
    bool equals = false;
    if (readAssignedValue(cursor, &m_value, &equals)) {
        m_flags |= HAS_VALUE;
    } else {
        m_flags &= ~HAS_VALUE;
    }
    skipWhite(cursor);
    while (cursor.getLen() > 0 && cursor[0] == ';') {
        cursor.advance(1);
        cursor.commit();
        skipWhite(cursor);
        Ref token = makeRef(nullptr);
        if (GTWHTTPParser::parseToken(cursor, &token) != 0) {
            return GTW_S_COOKIE_BAD_PARAM_NAME;
        }
        skipWhite(cursor);
        Ref value = makeRef(nullptr);
        bool hasValue = false;
        equals = cursor.getLen() > 0 && cursor[0] == '=';
        if (equals) {
            cursor.advance(1);
            cursor.commit();
            skipWhite(cursor);
            hasValue = (isWord(token, Expires, ExpiresLen) ? readExpires(cursor, &value)
                                                           : GTWHTTPParser::parseCookieValue(cursor, &value)) == 0;
        }
        if (isWord(token, HttpOnly, HttpOnlyLen)) {
            m_httpOnly = true;
        } else if (isWord(token, Secure, SecureLen)) {
            if (equals) {
                return GTW_S_COOKIE_SECURE_VALUE;
            }
            m_secure = true;
            m_attrFlags |= HAS_SECURE;
        } else {
            struct Attr {
                const char* word;
                unsigned int length;
                uint32_t missing;
            };
            static const Attr attrs[] = {
                {"Domain", 6, GTW_S_COOKIE_DOMAIN_NO_VALUE},  {"Path", 4, GTW_S_COOKIE_PATH_NO_VALUE},
                {"Version", 7, GTW_S_COOKIE_VERSION_NO_VALUE}, {"Max-Age", 7, GTW_S_COOKIE_MAXAGE_NO_VALUE},
                {"Expires", 7, GTW_S_COOKIE_EXPIRES_NO_VALUE}, {"Comment", 7, GTW_S_COOKIE_COMMENT_NO_VALUE}};
            int which = -1;
            for (int k = 0; k < 6; ++k) {
                if (isWord(token, attrs[k].word, attrs[k].length)) {
                    which = k;
                }
            }
            if (which >= 0) {
                if (equals && !hasValue) {
                    return GTW_S_COOKIE_BAD_PARAM_VALUE;
                }
                if (!equals) {
                    return static_cast<int>(attrs[which].missing);
                }
            }
            switch (which) {
                case 0:
                    m_domain.set(value);
                    m_flags |= HAS_DOMAIN;
                    break;
                case 1:
                    m_path.set(value);
                    m_flags |= HAS_PATH;
                    break;
                case 2: {
                    uint32_t v = 0;
                    for (int32_t k = 0; k < value.getLen(); ++k) {
                        unsigned char b = static_cast<unsigned char>(value.getData()[k]);
                        if (!gtw_http::isDigit(b)) {
                            return GTW_S_COOKIE_BAD_VERSION;
                        }
                        v = v * 10 + (b - '0');
                    }
                    m_version = static_cast<int32_t>(v);
                    m_attrFlags |= HAS_VERSION;
                    break;
                }
                case 3:
                    m_maxAge.set(value);
                    m_attrFlags |= HAS_MAXAGE;
                    break;
                case 4:
                    m_expires.set(value);
                    m_attrFlags |= HAS_EXPIRES;
                    break;
                case 5:
                    m_comment.set(value);
                    m_attrFlags |= HAS_COMMENT;
                    break;
                default:
                    break;  // SameSite and every other attribute: not kept
            }
        }
        skipWhite(cursor);
    }
    m_len = static_cast<int32_t>(cursor.getData() - start);
    m_flags |= LEN_KNOWN;
    return 0;
}

int GTWRespCookie::getLen(int* length) {
    bool done = false;
    int rc = lenFromText(length, &done,
                         {&m_name, &m_value, &m_path, &m_domain, &m_comment, &m_maxAge, &m_expires});
    if (done) {
        return rc;
    }
    int64_t n = m_name.getLen() + 1 + ((m_flags & HAS_VALUE) ? m_value.getLen() : 0);
    if (m_attrFlags & HAS_VERSION) {
        n += 10 + gtw_cookie_digits(static_cast<uint32_t>(m_version));
    }
    if (m_attrFlags & HAS_COMMENT) {
        n += 10 + m_comment.getLen();
    }
    if (m_flags & HAS_DOMAIN) {
        n += 9 + m_domain.getLen();
    }
    if (m_flags & HAS_PATH) {
        n += 7 + m_path.getLen();
    }
    if (m_attrFlags & HAS_MAXAGE) {
        n += 10 + m_maxAge.getLen();
    }
    if (m_attrFlags & HAS_EXPIRES) {
        n += 10 + m_expires.getLen();
    }
    if ((m_attrFlags & HAS_SECURE) && m_secure) {
        n += 8;
    }
    if (m_httpOnly) {
        n += 10;
    }
    return storeLen(n, length);
}

int GTWRespCookie::get(char* buffer) {
    if (copyTextForm(buffer)) {
        return 0;
    }
    if (!(m_flags & HAS_NAME)) {
        return GTW_S_NOT_AVAILABLE;
    }
    char* p = putNameValue(buffer);
    if (m_attrFlags & HAS_COMMENT) {
        p = putAttr(p, Comment, CommentLen, m_comment);
    }
    if (m_flags & HAS_DOMAIN) {
        p = putAttr(p, Domain, DomainLen, m_domain);
    }
    if (m_flags & HAS_PATH) {
        p = putAttr(p, Path, PathLen, m_path);
    }
    if (m_attrFlags & HAS_MAXAGE) {
        p = putAttr(p, MaxAge, MaxAgeLen, m_maxAge);
    }
    if (m_attrFlags & HAS_EXPIRES) {
        p = putAttr(p, Expires, ExpiresLen, m_expires);
    }
    if (m_attrFlags & HAS_VERSION) {
        p = put(p, "; Version=", 10);
        p = putNumber(p, static_cast<uint32_t>(m_version));
    }
    if ((m_attrFlags & HAS_SECURE) && m_secure) {
        p = put(p, "; Secure", 8);
    }
    if (m_httpOnly) {
        p = put(p, "; HttpOnly", 10);
    }
    *p = '\0';
    return 0;
}

int GTWRespCookie::takeOwnership() {
    Ref* refs[] = {&m_comment, &m_maxAge, &m_expires};
    for (Ref* r : refs) {
        if (r->getLen() != 0 && !r->takeCopy()) {
            return GTW_S_NO_MEMORY;
        }
    }
    return GTWCookie::takeOwnership();
}

int GTWRespCookie::getComment(GTWNCPStringRef* out) {
    return getText(m_comment, m_attrFlags, HAS_COMMENT, parseAttrOnDemand(HAS_COMMENT), out);
}
int GTWRespCookie::getMaxAge(GTWNCPStringRef* out) {
    return getText(m_maxAge, m_attrFlags, HAS_MAXAGE, parseAttrOnDemand(HAS_MAXAGE), out);
}
int GTWRespCookie::getExpires(GTWNCPStringRef* out) {
    return getText(m_expires, m_attrFlags, HAS_EXPIRES, parseAttrOnDemand(HAS_EXPIRES), out);
}

template <class T>
int GTWRespCookie::getAttr(uint32_t flag, const T& member, T* out) {
    int rc = parseAttrOnDemand(flag);
    if (rc != 0) {
        return rc;
    }
    if (!(m_attrFlags & flag)) {
        return GTW_S_NOT_AVAILABLE;
    }
    *out = member;
    return 0;
}

int GTWRespCookie::getVersion(int* out) {
    return getAttr(HAS_VERSION, m_version, out);
}

int GTWRespCookie::getSecure(bool* out) {
    return getAttr(HAS_SECURE, m_secure, out);
}

int GTWRespCookie::getHttpOnly(bool* out) {
    // HttpOnly has no presence flag: a text cookie is parsed once its name is needed.
    int rc = parseOnDemand(HAS_NAME);
    if (rc != 0) {
        return rc;
    }
    *out = m_httpOnly;
    return 0;
}

int GTWRespCookie::setComment(const Ref& comment) {
    return setText(m_comment, m_attrFlags, HAS_COMMENT, comment, true, parseAttrOnDemand(HAS_COMMENT));
}
int GTWRespCookie::setMaxAge(const Ref& maxAge) {
    return setText(m_maxAge, m_attrFlags, HAS_MAXAGE, maxAge, true, parseAttrOnDemand(HAS_MAXAGE));
}
int GTWRespCookie::setExpires(const Ref& expires) {
    return setText(m_expires, m_attrFlags, HAS_EXPIRES, expires, true, parseAttrOnDemand(HAS_EXPIRES));
}

int GTWRespCookie::setSecure(bool secure) {
    int rc = parseAttrOnDemand(HAS_SECURE);
    if (rc != 0) {
        return rc;
    }
    m_attrFlags |= HAS_SECURE;
    m_secure = secure;
    fieldsChanged();
    return 0;
}

int GTWRespCookie::setHttpOnly(bool httpOnly) {
    int rc = parseOnDemand(HAS_NAME);
    if (rc != 0) {
        return rc;
    }
    if (m_httpOnly != httpOnly) {
        m_httpOnly = httpOnly;
        fieldsChanged();
    }
    return 0;
}

int GTWRespCookie::setVersion(int version) {
    int rc = parseAttrOnDemand(HAS_VERSION);
    bool had = (m_attrFlags & HAS_VERSION) != 0;
    if (version == -1) {
        if (had) {
            m_attrFlags &= ~HAS_VERSION;
            fieldsChanged();
        }
    } else if (!had || m_version != version) {
        m_version = version;
        m_attrFlags |= HAS_VERSION;
        fieldsChanged();
    }
    return rc;
}
