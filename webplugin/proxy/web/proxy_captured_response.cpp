#include "webplugin/proxy/web/proxy_captured_response.h"

#include <cstring>

#include "webplugin/core/html/html_parser.h"
#include "webplugin/core/http/media_type.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"

namespace {

// The parse uses the flags of the raw-request view.
using View = GTWHTTPRequest;

constexpr uint32_t kCookieSetBroken = 0x35F02100u;  // QLBIC0256E

enum { kHtml = 1, kHtmlEnd, kHead, kHeadEnd, kMeta };
enum { kCharset = 1, kHttpEquiv, kContent };
const GTWHTMLParser::TagListEntry kTags[] = {{"html", 4, kHtml},   {"/html", 5, kHtmlEnd},
                                             {"head", 4, kHead},   {"/head", 5, kHeadEnd},
                                             {"meta", 4, kMeta},   {nullptr, 0, GTWHTMLParser::UNKNOWN}};
const GTWHTMLParser::TagListEntry kAttrs[] = {{"charset", 7, kCharset},
                                              {"http-equiv", 10, kHttpEquiv},
                                              {"content", 7, kContent},
                                              {nullptr, 0, GTWHTMLParser::UNKNOWN}};

enum class MetaMode { none, setCookie, contentType, charset, other };

// One pair of equal surrounding quotes removed; a lone quote is empty.
GTWNCPStringRef unquoted(const GTWNCPStringRef& value) {
    const char* d = value.getData();
    int32_t n = value.getLen();
    if (n == 1 && (d[0] == '"' || d[0] == '\''))
        return GTWNCPStringRef("", 0, true);
    if (n >= 2 && (d[0] == '"' || d[0] == '\'') && d[n - 1] == d[0])
        return GTWNCPStringRef(d + 1, n - 2);
    return GTWNCPStringRef(d, n);
}

bool isHTML(const GTWStringRefT<char>& text) {
    return gtw_media_type_is(text.getData(), static_cast<size_t>(text.getLen()), "text/html");
}

}  // namespace

GTWProxyCapturedResponse::GTWProxyCapturedResponse(GTWCachingAllocator* allocator)
    : GTWProxyResponse(allocator),
      m_headers(allocator),
      m_capturedCookies(nullptr),
      m_contentType("text/html", -1, allocator) {}

uint32_t GTWProxyCapturedResponse::initialize(const GTWWebRspQuestion* question,
                                              GTWWebTransAnswerMarshaller* answer) {
    m_question = question;
    if (uint32_t st = GTWProxyResponse::initialize(answer, false))
        return st;
    if (uint32_t st = question->getRawResponse(&m_raw))
        return st;
    // The plug-in gives back the capture key: the session id and the capturing transaction's
    // number.
    GTWStringRef key;
    if (uint32_t st = question->getSessionID(&key))
        return st;
    if (!m_captureKey.assign(key))
        return GTW_S_NO_MEMORY;
    if (uint32_t st = setSessionID(captureSessionID(key)))
        return st;
    m_cursor.set(m_raw);
    m_parseFlags = View::TEXT;
    beginNew();
    return recoverMetaData();
}

void GTWProxyCapturedResponse::parseStatusLine() {
    if (m_parseFlags & (View::LINE_PARSED | View::LINE_FAILED))
        return;
    if (!(m_parseFlags & View::TEXT)) {
        m_parseFlags |= View::LINE_FAILED;
        return;
    }
    int rc = GTWHTTPParser::parseStatusLine(m_cursor, &m_version, &m_codeText, &m_reason);
    if (rc == 0 || static_cast<uint32_t>(rc) == GTW_S_HTTP_METHOD_UNKNOWN)
        m_parseFlags = (m_parseFlags | View::LINE_PARSED) & ~static_cast<uint32_t>(View::LINE_FAILED);
    else
        m_parseFlags |= View::LINE_FAILED;
}

void GTWProxyCapturedResponse::parseHeaders() {
    if (m_parseFlags & (View::HEADERS_PARSED | View::HEADERS_FAILED))
        return;
    parseStatusLine();
    if ((m_parseFlags & View::LINE_FAILED) || !(m_parseFlags & View::TEXT)) {
        m_parseFlags |= View::HEADERS_FAILED;
        return;
    }
    if (GTWHTTPParser::parseHeaderSet(m_cursor, &m_headers) == 0)
        m_parseFlags = (m_parseFlags | View::HEADERS_PARSED) & ~static_cast<uint32_t>(View::HEADERS_FAILED);
    else
        m_parseFlags |= View::HEADERS_FAILED;
}

void GTWProxyCapturedResponse::locateBody() {
    if (m_parseFlags & View::BODY_LOCATED)
        return;
    parseHeaders();
    if (!(m_parseFlags & View::HEADERS_PARSED))
        return;
    if (!GTWHTTPParser::wasteTerminator(m_cursor)) {
        m_cursor.reset();
        return;
    }
    m_cursor.commit();
    m_body = GTWBuffer(m_cursor.getData(), m_cursor.getLen());
    m_parseFlags |= View::BODY_LOCATED;
}

uint32_t GTWProxyCapturedResponse::lookUp(const GTWStringRef& name, GTWNCPStringRef* value) {
    parseHeaders();
    if (!(m_parseFlags & View::HEADERS_PARSED))
        return GTW_S_NOT_AVAILABLE;
    return m_headers.find(name, *value);
}

uint32_t GTWProxyCapturedResponse::lookUpNext(GTWNCPStringRef* value) {
    parseHeaders();
    if (!(m_parseFlags & View::HEADERS_PARSED))
        return GTW_S_NOT_AVAILABLE;
    return m_headers.findNext(*value);
}

// Header values are handed out as the raw bytes for both code-page forms.
uint32_t GTWProxyCapturedResponse::getUTF8Header(const GTWStringRef& name, GTWStringRef* value) {
    GTWNCPStringRef found;
    uint32_t st = lookUp(name, &found);
    if (st == 0)
        value->set(found.getData(), found.getLen());
    return st;
}

uint32_t GTWProxyCapturedResponse::getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) {
    return lookUp(name, value);
}

uint32_t GTWProxyCapturedResponse::getNextUTF8Header(GTWStringRef* value) {
    GTWNCPStringRef found;
    uint32_t st = lookUpNext(&found);
    if (st == 0)
        value->set(found.getData(), found.getLen());
    return st;
}

uint32_t GTWProxyCapturedResponse::getNextNCPHeader(GTWNCPStringRef* value) {
    return lookUpNext(value);
}

uint32_t GTWProxyCapturedResponse::getHeaderSet(GTWHTTPHeaderTable** headers) {
    parseHeaders();
    if (!(m_parseFlags & View::HEADERS_PARSED))
        return GTW_S_NOT_AVAILABLE;
    *headers = &m_headers;
    return 0;
}

uint32_t GTWProxyCapturedResponse::getBody(GTWBuffer* body) {
    locateBody();
    if (!(m_parseFlags & View::BODY_LOCATED))
        return GTW_S_NOT_AVAILABLE;
    body->set(m_body);
    return 0;
}

uint32_t GTWProxyCapturedResponse::getHTTPBuffer(GTWBuffer* raw) {
    raw->set(m_raw);
    return 0;
}

uint32_t GTWProxyCapturedResponse::getCode(int* code) {
    parseStatusLine();
    if (!(m_parseFlags & View::LINE_PARSED))
        return GTW_S_NOT_AVAILABLE;
    // Leading decimal digits; the status line allows three, so no overflow is possible past
    // a handful of digits, which bounds the loop.
    int value = 0;
    const char* d = m_codeText.getData();
    for (int32_t i = 0; i < m_codeText.getLen() && i < 9 && d[i] >= '0' && d[i] <= '9'; ++i)
        value = value * 10 + (d[i] - '0');
    *code = value;
    return 0;
}

uint32_t GTWProxyCapturedResponse::getContentType(GTWNCPStringRef* type) {
    uint32_t st = lookUp(GTWStringRef("Content-Type"), type);
    if (st != 0 && m_typeRecovered) {
        type->set(m_contentType.getData(), m_contentType.getLen(), true);
        return 0;
    }
    return st;
}

uint32_t GTWProxyCapturedResponse::reset() {
    return beginNew();
}

uint32_t GTWProxyCapturedResponse::parseCookies() {
    if (!m_cookiesParsed && !m_cookiesFailed) {
        GTWNCPStringRef header;
        GTWHTTPHeaderTable::Cursor search;
        parseHeaders();
        if (!(m_parseFlags & View::HEADERS_PARSED) ||
            m_headers.find(GTWStringRef("Set-Cookie"), header, &search) != 0) {
            m_cookiesParsed = true;
            return 0;
        }
        int rc = m_capturedCookies.setFromHeaderValue(header);
        if (rc == 0) {
            m_cookiesParsed = true;
        } else if (static_cast<uint32_t>(rc) == GTW_S_NO_MEMORY) {
            return GTW_S_NO_MEMORY;
        } else {
            m_cookiesFailed = true;
            m_cookieFailure = static_cast<uint32_t>(rc);
            return m_cookieFailure;
        }
        return 0;
    }
    if (m_cookiesFailed) {
        const uint32_t first = m_cookieFailure;
        m_cookieFailure = kCookieSetBroken;
        return first;
    }
    return 0;
}

uint32_t GTWProxyCapturedResponse::getCookie(const GTWStringRef& name, GTWNCPStringRef* value,
                                             GTWNCPStringRef* path, GTWNCPStringRef* domain,
                                             int* version) {
    if (uint32_t st = parseCookies(); !m_cookiesParsed)
        return st != 0 ? st : kCookieSetBroken;
    m_cookieCursor = m_capturedCookies.beginName(name);
    return readCurrentCookie(value, path, domain, version);
}

uint32_t GTWProxyCapturedResponse::getNextCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                                                 GTWNCPStringRef* domain, int* version) {
    if (!m_cookiesParsed)
        return GTW_S_NOT_AVAILABLE;
    return readCurrentCookie(value, path, domain, version);
}

uint32_t GTWProxyCapturedResponse::readCurrentCookie(GTWNCPStringRef* value,
                                                     GTWNCPStringRef* path,
                                                     GTWNCPStringRef* domain, int* version) {
    GTWRespCookie* cookie = *m_cookieCursor;
    if (cookie == nullptr)
        return GTW_S_NOT_AVAILABLE;
    auto read = [](int rc, GTWNCPStringRef* out) -> uint32_t {
        if (static_cast<uint32_t>(rc) == GTW_S_NOT_AVAILABLE) {
            out->set("", 0, true);
            return 0;
        }
        return static_cast<uint32_t>(rc);
    };
    uint32_t st = 0;
    if (value != nullptr)
        st = read(cookie->getValue(value), value);
    if (st == 0 && path != nullptr)
        st = read(cookie->getPath(path), path);
    if (st == 0 && domain != nullptr)
        st = read(cookie->getDomain(domain), domain);
    if (st == 0 && version != nullptr) {
        int rc = cookie->getVersion(version);
        if (static_cast<uint32_t>(rc) == GTW_S_NOT_AVAILABLE)
            *version = -1;
        else
            st = static_cast<uint32_t>(rc);
    }
    if (st == 0)
        ++m_cookieCursor;
    return st;
}

bool GTWProxyCapturedResponse::recoverType(const GTWNCPStringRef& text, bool append) {
    if (append) {
        GTWString grown(m_contentType);
        if (!grown.append("; charset=") || !grown.append(text.getData(), text.getLen()))
            return false;
        m_contentType.assign(grown);
    } else {
        GTWString replaced(m_contentType.getAllocator());
        if (!replaced.assign(text.getData(), text.getLen()))
            return false;
        m_contentType.assign(replaced);
    }
    m_typeRecovered = true;
    return true;
}

// Only an HTML page (or one without a Content-Type) is scanned, and only its head: the first
// meta that declares a content type or charset counts, a declared type other than HTML ends
// the scan, and every Set-Cookie meta becomes a Set-Cookie header of the answer.
uint32_t GTWProxyCapturedResponse::recoverMetaData() {
    parseHeaders();
    if (!(m_parseFlags & View::HEADERS_PARSED))
        return 0;
    GTWNCPStringRef header;
    GTWHTTPHeaderTable::Cursor search;
    uint32_t st = m_headers.find(GTWStringRef("Content-Type"), header, &search);
    if (st != 0 && st != GTW_S_NOT_AVAILABLE)
        return st;
    const bool haveHeader = st == 0;
    if (haveHeader && !isHTML(header))
        return 0;
    GTWBuffer body;
    if (uint32_t bst = getBody(&body))
        return bst;

    GTWHTMLParser parser(body);
    bool inHead = false;
    bool stop = false;
    MetaMode mode = MetaMode::none;
    uint32_t result = 0;
    while (result == 0 && !stop && !parser.end()) {
        GTWNCPStringRef item;
        const int kind = parser.tag(kTags, item);
        if (kind == kHtmlEnd || kind == kHeadEnd) {
            stop = true;
        } else if (kind == kHead) {
            inHead = true;
        } else if (kind == kMeta && inHead) {
            // Each attribute moves the parser on within the tag; the item's length bounds the
            // number of attributes.
            for (int32_t guard = item.getLen(); result == 0 && !stop && !parser.tagEnd() && guard > 0;
                 --guard) {
                GTWStringRef name;
                GTWNCPStringRef raw;
                const int attr = parser.attribute(kAttrs, name, raw);
                const GTWNCPStringRef value = unquoted(raw);
                const bool useCharset =
                    attr == kCharset || (attr == kContent && mode == MetaMode::charset);
                if (useCharset) {
                    if (!haveHeader && !m_typeRecovered && !recoverType(value, true))
                        result = GTW_S_NO_MEMORY;
                } else if (attr == kHttpEquiv) {
                    if (GTWHTMLParser::compare(value, "Set-Cookie") && value.getLen() == 10)
                        mode = MetaMode::setCookie;
                    else if (GTWHTMLParser::compare(value, "Content-Type") && value.getLen() == 12)
                        mode = MetaMode::contentType;
                    else if (GTWHTMLParser::compare(value, "charset") && value.getLen() == 7)
                        mode = MetaMode::charset;
                    else
                        mode = MetaMode::other;
                } else if (attr == kContent && mode == MetaMode::setCookie) {
                    result = addHeader(GTWStringRef("Set-Cookie"), value);
                } else if (attr == kContent && mode == MetaMode::contentType) {
                    if (!haveHeader && !m_typeRecovered) {
                        if (!recoverType(value, false))
                            result = GTW_S_NO_MEMORY;
                        else if (!isHTML(value))
                            stop = true;
                    }
                } else if (attr == GTWHTMLParser::UNKNOWN && name.getLen() == 0) {
                    break;  // nothing more in the tag
                }
            }
        }
        parser.commit();
    }
    return result;
}
