#include "reverseproxy/daemon/http/transformation/xml_http_message.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/transformation/xform_trace.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

using sv = std::string_view;

// The parser's own way of storing a header it read (cookie lines go to the cookie set).
class HeaderStore : public HTTPParser {
  public:
    HeaderStore() : HTTPParser(0) {}
    void add(HTTPMessage* message, const char* name, const char* value, bool isRequest) {
        addHeaderToSet(message, ZUTF8String(name), ZUTF8String(value), isRequest ? 1 : 0);
    }
};

bool is_tag_end(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The position of the first start tag "<name" (name followed by a tag end) in text, or npos.
size_t find_start_tag(sv text, sv name, size_t from = 0) {
    for (size_t p = text.find('<', from); p != sv::npos; p = text.find('<', p + 1)) {
        if (text.compare(p + 1, name.size(), name) == 0) {
            size_t after = p + 1 + name.size();
            if (after < text.size() && is_tag_end(text[after])) {
                return p;
            }
        }
    }
    return sv::npos;
}

enum AttrResult { attrFound, attrMissing, attrUnterminated };

// The double-quoted value of the attribute in a start tag: name followed by "=" and a quote,
// the name at the tag's start or after white space.
AttrResult find_attribute(sv tag, sv name, sv* value) {
    for (size_t p = tag.find(name); p != sv::npos; p = tag.find(name, p + 1)) {
        char before = p == 0 ? ' ' : tag[p - 1];
        if (before != ' ' && before != '\t' && before != '\r' && before != '\n') {
            continue;
        }
        size_t eq = p + name.size();
        if (eq + 1 >= tag.size() || tag[eq] != '=' || tag[eq + 1] != '"') {
            continue;
        }
        size_t open = eq + 2;
        size_t close = tag.find('"', open);
        if (close == sv::npos) {
            return attrUnterminated;
        }
        *value = tag.substr(open, close - open);
        return attrFound;
    }
    return attrMissing;
}

// A start tag's action and name attributes; 0 or the failure (logged where it has a message).
uint32_t read_action_and_name(sv tag, const char* element, sv* action, sv* name) {
    static const char* const kNames[] = {"action", "name"};
    sv* outs[] = {action, name};
    for (int i = 0; i < 2; ++i) {
        AttrResult r = find_attribute(tag, kNames[i], outs[i]);
        if (r == attrMissing) {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_ATTRIBUTE_MISSING, "%s%s", kNames[i], element);
            return XFORM_S_INVALID_DOCUMENT;
        }
        if (r == attrUnterminated) {
            return XFORM_S_INVALID_DOCUMENT;
        }
    }
    return 0;
}

// The content of the change element whose start tag ends at gt (empty when the tag closes
// itself) and the position after it; XFORM_S_INVALID_DOCUMENT, with `missing` logged, when its
// end tag is not there.
uint32_t read_element_value(sv all, size_t gt, const char* element, const char* missing,
                            sv* value, size_t* next) {
    *value = sv();
    *next = gt + 1;
    if (all[gt - 1] == '/') {
        return 0;
    }
    const std::string end = std::string("</") + element + ">";
    size_t close = all.find(end, gt + 1);
    if (close == sv::npos) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_ELEMENT_MISSING, "%s", missing);
        return XFORM_S_INVALID_DOCUMENT;
    }
    *value = all.substr(gt + 1, close - gt - 1);
    *next = close + end.size();
    return 0;
}

// A decoded header value fit for a header line: no line break (NUL ends the text).
bool header_value_ok(const char* value) { return strpbrk(value, "\r\n") == nullptr; }

// A text fit for a head line: no line break and no NUL.
bool line_text_ok(sv text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == sv::npos; }

// A request-line or status-line word: printable, without blanks.
bool word_ok(sv text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// A header name fit for a header line: a non-empty token.
bool header_name_ok(sv name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) {
            return false;
        }
    }
    return true;
}

// Fills a cookie from the response form of a cookie change: "<name>text</name>" children.
// False (logged for an unknown name) when the change must be dropped.
bool fill_response_cookie(Cookie* cookie, sv text) {
    size_t p = 0;
    while ((p = text.find('<', p)) != sv::npos) {
        size_t gt = text.find('>', p);
        if (gt == sv::npos) {
            return false;
        }
        std::string name(text.substr(p + 1, gt - p - 1));
        size_t end = text.find('<', gt + 1);
        sv value = text.substr(gt + 1, end == sv::npos ? sv::npos : end - gt - 1);
        if (name.empty() || value.empty()) {
            return false;
        }
        if (!line_text_ok(value)) {
            // The field would break the Set-Cookie line.
            return false;
        }
        if (name == "Content") {
            cookie->value.assign(value.data(), value.size());
        } else if (name == "Path") {
            cookie->path.assign(value.data(), value.size());
        } else if (name == "Domain") {
            cookie->domain.assign(value.data(), value.size());
        } else if (name == "Expires") {
            cookie->expires.assign(value.data(), value.size());
            cookie->expiryTime = 0;
        } else if (name == "Secure") {
            cookie->secure = value[0] == '1' ? 1 : 0;
        } else if (name == "HTTPOnly") {
            cookie->httpOnly = value[0] == '1' ? 1 : 0;
        } else {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_UNKNOWN_COOKIE_ATTR, "%s", name.c_str());
            return false;
        }
        if (end == sv::npos) {
            break;
        }
        // Past the child's end tag (any end tag).
        size_t close = text.find('>', end);
        if (close == sv::npos) {
            break;
        }
        p = close + 1;
    }
    return true;
}

void append_headers(const HTTPMessage* message, std::string& out) {
    out += "<Headers>";
    HTTPHeaderSetIterator it(&message->getHeaders());
    while (it.moveNext() != 0) {
        const ZUTF8String& name = it.getHeaderName();
        const ZUTF8String& value = it.getHeaderValue();
        out += "<Header name=\"";
        XMLHTTPMessage::escape(name.c_str(), name.length(), out);
        out += "\">";
        XMLHTTPMessage::escape(value.c_str(), value.length(), out);
        out += "</Header>";
    }
    out += "</Headers>";
}

void append_element(std::string& out, const char* name, const ZUTF8String& text) {
    out += '<';
    out += name;
    out += '>';
    XMLHTTPMessage::escape(text.c_str(), text.length(), out);
    out += "</";
    out += name;
    out += '>';
}

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding='UTF-8'?>";

}  // namespace

void XMLHTTPMessage::escape(const char* text, size_t length, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                if ((c >= 0x01 && c <= 0x08) || c == 0x0b || c == 0x0c ||
                    (c >= 0x0e && c <= 0x1f)) {
                    out += "&#x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += ';';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

XMLHTTPMessage::ElementResult XMLHTTPMessage::getElementText(const char* text, size_t limit,
                                                             const char* name, bool topLevel,
                                                             size_t* start, size_t* length) {
    sv all(text, limit);
    sv n(name);
    size_t tag = find_start_tag(all, n);
    if (tag == sv::npos) {
        return elementMissing;
    }
    size_t gt = all.find('>', tag);
    if (gt == sv::npos) {
        return elementMissing;
    }
    if (all[gt - 1] == '/') {
        return elementSelfClosed;
    }
    size_t begin = gt + 1;
    std::string close = "</" + std::string(n) + ">";
    size_t end = all.find(close, begin);
    if (end == sv::npos) {
        if (!topLevel) {
            return elementMissing;
        }
        end = limit;
    }
    if (end == begin) {
        return elementMissing;
    }
    *start = begin;
    *length = end - begin;
    return elementFound;
}

bool xform_has_response_replacement(const char* output, size_t length) {
    sv all(output, length);
    size_t tag = find_start_tag(all, "HTTPResponseChange");
    if (tag == sv::npos) {
        return false;
    }
    size_t gt = all.find('>', tag);
    sv start = all.substr(tag, gt == sv::npos ? sv::npos : gt - tag);
    sv action;
    return find_attribute(start, "action", &action) == attrFound && action == "replace";
}

uint32_t XMLHTTPMessage::applyHeaderChanges(const char* text, size_t length, bool isRequest,
                                            bool* hostChanged) {
    sv all(text, length);
    size_t p = 0;
    while ((p = all.find("<Header", p)) != sv::npos) {
        size_t gt = all.find('>', p);
        if (gt == sv::npos) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        sv tag = all.substr(p, gt - p);
        sv action;
        sv name;
        uint32_t st = read_action_and_name(tag, "Header", &action, &name);
        if (st != 0) {
            return st;
        }
        sv value;
        size_t next = 0;
        if (st = read_element_value(all, gt, "Header", "Header", &value, &next); st != 0) {
            return st;
        }
        std::string headerName(name);
        std::string actionText(action);
        HTTPHeaderSet& headers = m_message->getHeaders();
        if (actionText == "add" || actionText == "update") {
            char* decoded = uridecode_utf8(std::string(value).c_str());
            // A value that does not decode, or would break the header line, changes nothing.
            if (decoded != nullptr && header_value_ok(decoded) && header_name_ok(name)) {
                if (actionText == "update") {
                    headers.remove(headerName.c_str());
                }
                HeaderStore().add(m_message, headerName.c_str(), decoded, isRequest);
                XFORM_TRACE(m_trace, 9, "XMLHTTPMessage::applyChanges %s header %s: %s",
                            actionText.c_str(), headerName.c_str(), decoded);
            }
            free(decoded);
        } else if (actionText == "remove") {
            headers.remove(headerName.c_str());
        } else {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_UNKNOWN_ACTION, "%s", actionText.c_str());
            return XFORM_S_INVALID_DOCUMENT;
        }
        if (hostChanged != nullptr && strcasecmp(headerName.c_str(), "host") == 0) {
            *hostChanged = true;
        }
        p = next;
    }
    return 0;
}

uint32_t XMLHTTPMessage::applyCookieChanges(const char* text, size_t length, bool isRequest) {
    sv all(text, length);
    CookieSet& cookies = m_message->getCookies();
    size_t p = 0;
    while ((p = all.find("<Cookie ", p)) != sv::npos) {
        size_t gt = all.find('>', p);
        if (gt == sv::npos) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        sv tag = all.substr(p, gt - p);
        sv action;
        sv name;
        uint32_t st = read_action_and_name(tag, "Cookie", &action, &name);
        if (st != 0) {
            return st;
        }
        std::string cookieName(name);
        std::string actionText(action);
        if (actionText == "remove") {
            cookies.removeByName(cookieName.c_str());
            p = gt + 1;
            continue;
        }
        sv value;
        size_t next = 0;
        if (st = read_element_value(all, gt, "Cookie", "Cookie value(s)", &value, &next); st != 0) {
            return st;
        }
        p = next;
        Cookie* existing = cookies.getByName(cookieName.c_str());
        if (actionText != "add" && actionText != "update") {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_UNKNOWN_ACTION, "%s", actionText.c_str());
            return XFORM_S_INVALID_DOCUMENT;
        }
        if (actionText == "add" && existing != nullptr) {
            JCT_LOG(VRW_SVC_WARNING, XFORM_S_COOKIE_EXISTS, "%s", cookieName.c_str());
            continue;
        }
        Cookie* cookie = Cookie::make();
        if (cookie == nullptr) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        if (actionText == "update" && existing != nullptr) {
            cookie->copyFrom(existing);
        }
        cookie->name.assign(cookieName.data(), cookieName.size());
        bool filled = true;
        if (isRequest) {
            cookie->value.assign(value.data(), value.size());
            filled = line_text_ok(value);
        } else {
            filled = fill_response_cookie(cookie, value);
        }
        if (!filled) {
            Cookie::release(cookie);
            continue;
        }
        cookies.put(cookie, actionText == "add" ? CookieSet::appendAlways : CookieSet::replaceByName,
                    nullptr);
    }
    return 0;
}

// ---- XMLHTTPRequest ----

HTTPRequest* XMLHTTPRequest::request() const { return static_cast<HTTPRequest*>(m_message); }

uint32_t XMLHTTPRequest::import(HTTPMessage* message) {
    m_message = message;
    const HTTPRequest* req = request();
    m_xml.clear();
    m_xml += kDeclaration;
    m_xml += "<HTTPRequest><RequestLine>";
    append_element(m_xml, "Method", req->getMethod());
    append_element(m_xml, "URI", req->getUrl().getURI());
    append_element(m_xml, "Version", req->getHTTPVersion());
    m_xml += "</RequestLine>";
    append_headers(req, m_xml);
    m_xml += "<Cookies>";
    CookieSetIterator it(&req->getCookies());
    while (it.moveNext() != 0) {
        const Cookie* c = it.getConstCurrent();
        m_xml += "<Cookie name=\"";
        escape(c->name.c_str(), c->name.length(), m_xml);
        m_xml += "\">";
        escape(c->value.c_str(), c->value.length(), m_xml);
        m_xml += "</Cookie>";
    }
    m_xml += "</Cookies></HTTPRequest>";
    return 0;
}

uint32_t XMLHTTPRequest::applyChanges(const char* output, size_t length) {
    if (xform_has_response_replacement(output, length)) {
        return XFORM_S_RESPONSE_GENERATED;
    }
    size_t start = 0;
    size_t len = 0;
    ElementResult found = getElementText(output, length, "HTTPRequestChange", true, &start, &len);
    if (found == elementSelfClosed) {
        return 0;
    }
    if (found == elementMissing) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_NO_REQUEST_CHANGE, "%s", "HTTPRequestChange");
        return XFORM_S_INVALID_DOCUMENT;
    }
    const char* change = output + start;
    HTTPRequest* req = request();
    size_t s = 0;
    size_t l = 0;
    // Texts that would break the request line to the back end fail the change.
    if (getElementText(change, len, "Method", false, &s, &l) == elementFound) {
        if (!header_name_ok(sv(change + s, l))) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        req->setMethod(change + s, l);
    }
    if (getElementText(change, len, "URI", false, &s, &l) == elementFound) {
        m_uriChanged = true;
        if (req->getUrl().set(change + s, l) != 0) {
            // A refused target must not travel on to a back end.
            return XFORM_S_INVALID_DOCUMENT;
        }
    }
    if (getElementText(change, len, "Version", false, &s, &l) == elementFound) {
        if (!word_ok(sv(change + s, l))) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        req->setHTTPVersion(std::string(change + s, l).c_str());
    }
    uint32_t st = applyHeaderChanges(change, len, true, &m_hostChanged);
    if (st != 0) {
        return st;
    }
    return applyCookieChanges(change, len, true);
}

// ---- XMLHTTPResponse ----

HTTPResponse* XMLHTTPResponse::response() const { return static_cast<HTTPResponse*>(m_message); }

void XMLHTTPResponse::setMessage(HTTPResponse* response) { m_message = response; }

uint32_t XMLHTTPResponse::import(HTTPMessage* message) {
    m_message = message;
    const HTTPResponse* rsp = response();
    m_xml.clear();
    m_xml += kDeclaration;
    m_xml += "<HTTPResponse><ResponseLine>";
    append_element(m_xml, "Version", rsp->getHTTPVersion());
    m_xml += "<StatusCode>";
    m_xml += std::to_string(rsp->getStatusCode() % 1000);
    m_xml += "</StatusCode>";
    append_element(m_xml, "Reason", rsp->getStatusMsg());
    m_xml += "</ResponseLine>";
    append_headers(rsp, m_xml);
    m_xml += "<Cookies>";
    CookieSetIterator it(&rsp->getCookies());
    while (it.moveNext() != 0) {
        const Cookie* c = it.getConstCurrent();
        m_xml += "<Cookie name=\"";
        escape(c->name.c_str(), c->name.length(), m_xml);
        m_xml += "\">";
        append_element(m_xml, "Value", c->value);
        append_element(m_xml, "Path", c->path);
        append_element(m_xml, "Domain", c->domain);
        append_element(m_xml, "Expires", c->expires);
        m_xml += c->secure != 0 ? "<Secure>1</Secure>" : "<Secure>0</Secure>";
        m_xml += c->httpOnly != 0 ? "<HTTPOnly>1</HTTPOnly>" : "<HTTPOnly>0</HTTPOnly>";
        m_xml += "</Cookie>";
    }
    m_xml += "</Cookies></HTTPResponse>";
    return 0;
}

uint32_t XMLHTTPResponse::applyChanges(const char* output, size_t length) {
    HTTPResponse* rsp = response();
    if (xform_has_response_replacement(output, length)) {
        XFORM_TRACE(m_trace, 9, "XMLHTTPResponse::applyChanges Clearing the existing response");
        rsp->clear();
    }
    size_t start = 0;
    size_t len = 0;
    ElementResult found = getElementText(output, length, "HTTPResponseChange", true, &start, &len);
    if (found == elementSelfClosed) {
        return 0;
    }
    if (found == elementMissing) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_NO_RESPONSE_CHANGE, "%s", "HTTPResponseChange");
        return XFORM_S_INVALID_DOCUMENT;
    }
    const char* change = output + start;
    size_t s = 0;
    size_t l = 0;
    // Texts that would break the status line fail the change.
    if (getElementText(change, len, "Version", false, &s, &l) == elementFound) {
        if (!word_ok(sv(change + s, l))) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        rsp->setHTTPVersion(std::string(change + s, l).c_str());
    }
    if (getElementText(change, len, "StatusCode", false, &s, &l) == elementFound) {
        uint32_t code = 0;
        for (size_t i = s; i < s + l && change[i] >= '0' && change[i] <= '9' && code < 100000; ++i) {
            code = code * 10 + static_cast<uint32_t>(change[i] - '0');
        }
        rsp->setStatusCode(code);
    }
    if (getElementText(change, len, "Reason", false, &s, &l) == elementFound) {
        if (!line_text_ok(sv(change + s, l))) {
            return XFORM_S_INVALID_DOCUMENT;
        }
        rsp->setStatusMsg(std::string(change + s, l).c_str());
    }
    uint32_t st = applyHeaderChanges(change, len, false, nullptr);
    if (st != 0) {
        return st;
    }
    if (getElementText(change, len, "Body", false, &s, &l) == elementFound) {
        std::string text(change + s, l);
        uint32_t decodedLength = 0;
        char* decoded = uridecode_full(text.c_str(), 1, 0, 0, &decodedLength);
        auto* body = new BufferStream();
        if (decoded != nullptr) {
            body->doWrite(decoded, decodedLength);
        } else {
            body->doWrite(text.data(), text.size());
        }
        free(decoded);
        HTTPHeaderSet& headers = rsp->getHeaders();
        headers.put(HTTP_HDR_CONTENT_LENGTH, static_cast<uint32_t>(body->getLength()));
        headers.put(HTTP_HDR_CONTENT_TYPE, "text/html;charset=UTF-8");
        headers.remove(HTTP_HDR_CONTENT_ENCODING);
        // The new body has a length of its own: an old chunked framing no longer applies.
        headers.remove(HTTP_HDR_TRANSFER_ENCODING);
        rsp->setMessageBody(body, 1);
    }
    return applyCookieChanges(change, len, false);
}
