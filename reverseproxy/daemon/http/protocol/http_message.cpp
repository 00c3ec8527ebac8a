// HTTP messages, requests, responses and the request-method tables.
#include "reverseproxy/daemon/http/protocol/http_message.h"

#include <cstring>

#include "reverseproxy/daemon/init/config_settings.h"

// The number is stored in *value only after the last character has passed, so a failure in either
// loop leaves the 0 set at the start. Leading zeros count towards length: twenty-four zeros and
// "12" take the second loop and still give 12.
bool http_parse_content_length(const char* text, size_t length, uint64_t* value) {
    *value = 0;
    if (text == nullptr || length == 0) {
        return false;
    }
    uint64_t n = 0;
    // Nineteen digits never overflow: only longer texts need the overflow test, in a loop of
    // their own.
    if (length <= 19) {
        for (size_t i = 0; i < length; ++i) {
            // A character below '0' wraps to a huge unsigned number, so the one test d > 9 refuses
            // both sides of the digit range: '-' is 45, and 45 - 48 ends far above 9.
            unsigned d = static_cast<unsigned char>(text[i]) - '0';
            if (d > 9) {
                return false;
            }
            n = n * 10 + d;
        }
        *value = n;
        return true;
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned d = static_cast<unsigned char>(text[i]) - '0';
        // Tested before the multiplication, since a wrapped n could no longer be told from a good
        // one. With n = 1844674407370955161 the digit 5 gives a limit equal to n and passes
        // (18446744073709551615), while the digit 6 lowers the limit to 1844674407370955160 and
        // fails.
        if (d > 9 || n > (UINT64_MAX - d) / 10) {
            return false;
        }
        n = n * 10 + d;
    }
    *value = n;
    return true;
}

// Works from the end, because only the last coding of the list counts. For "gzip, chunked " end
// drops the trailing blank, start runs back to just after the comma, and the blank there is
// skipped, which leaves "chunked".
bool http_final_coding_is_chunked(const char* text, size_t length) {
    if (text == nullptr) {
        return false;
    }
    size_t end = length;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    size_t start = end;
    while (start > 0 && text[start - 1] != ',') {
        --start;
    }
    while (start < end && (text[start] == ' ' || text[start] == '\t')) {
        ++start;
    }
    static const char kChunked[] = "chunked";
    // The equal length lets the loop below read seven characters from start without a bound test,
    // and it refuses "xchunked" and "chunked;q=1".
    if (end - start != sizeof kChunked - 1) {
        return false;
    }
    for (size_t i = 0; i < sizeof kChunked - 1; ++i) {
        char c = text[start + i];
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != kChunked[i]) {
            return false;
        }
    }
    return true;
}

// ---- HTTPMessage ----

HTTPMessage::HTTPMessage(uint8_t emptyBodyDefault, uint8_t peekBuffered)
    : m_emptyBodyDefault(emptyBodyDefault), m_version("HTTP/1.1"), m_body(peekBuffered) {}

HTTPMessage::~HTTPMessage() {
    m_cookies.empty();
}

uint64_t HTTPMessage::getContentLength(uint8_t& known) const {
    known = 1;
    const ZUTF8String* cl = m_headers.getZString(HTTP_HDR_CONTENT_LENGTH);
    if (cl == nullptr) {
        // Requests are built with the default 1 and responses with 0: a request without the header
        // has an empty body, a response without it a body of unknown length.
        known = m_emptyBodyDefault ? 1 : 0;
        return 0;
    }
    uint64_t n = 0;
    if (!http_parse_content_length(cl->c_str(), cl->length(), &n)) {
        known = 0;
        return 0;
    }
    return n;
}

bool HTTPMessage::isChunked() const {
    const ZUTF8String* te = m_headers.getZString(HTTP_HDR_TRANSFER_ENCODING);
    return te != nullptr && http_final_coding_is_chunked(te->c_str(), te->length());
}

// A malformed value arrives here as not known and clears the length, so it is not mistaken for a
// body of length 0.
void HTTPMessage::lengthFromHeaders() {
    uint8_t known = 0;
    uint64_t n = getContentLength(known);
    if (known) {
        m_body.setContentLength(n);
    } else {
        m_body.clearContentLength();
    }
}

// The headers must be complete before this call, as both the framing and the length are read from
// them here. Chunked wins: a Content-Length header beside it is not used for the body.
void HTTPMessage::setMessageBody(InByteStream* stream, uint8_t deleteStream) {
    bool chunked = isChunked();
    if (chunked) {
        m_body.clearContentLength();
    } else {
        lengthFromHeaders();
    }
    m_body.setStream(stream, deleteStream, chunked ? 1 : 0);
}

// Reads no header. A null length means that the header is absent, so a request gets length 0 and a
// response an unknown length, the same choice that getContentLength makes.
void HTTPMessage::setPlainMessageBody(InByteStream* stream, uint8_t deleteStream,
                                      const uint64_t* length) {
    if (length != nullptr) {
        m_body.setContentLength(*length);
    } else if (m_emptyBodyDefault) {
        m_body.setContentLength(0);
    } else {
        m_body.clearContentLength();
    }
    m_body.setStream(stream, deleteStream, 0);
}

// Changes the body object only; a Content-Length or Transfer-Encoding header stays in the header
// set.
void HTTPMessage::clearMessageBody() {
    m_body.setStream(nullptr, 0, isChunked() ? 1 : 0);
    m_body.setContentLength(0);
}

size_t HTTPMessage::getSize() const {
    return m_version.length() + m_headers.getSize() + m_cookies.getSize();
}

// Version and headers are copied for each type; the type then decides about cookies and body. A
// null source or the message itself changes nothing.
void HTTPMessage::copyFrom(const HTTPMessage* other, CopyType type, uint64_t skipHeaders) {
    if (other == nullptr || other == this) {
        return;
    }
    setHTTPVersion(other->m_version.c_str(), other->m_version.length());
    m_headers.copyFrom(&other->m_headers, skipHeaders);
    if (type == copyShareBody || type == copyShareBodyKeepCookies) {
        if (type == copyShareBody) {
            m_cookies.copyFrom(&other->m_cookies);
        }
        m_body.copyFrom(&other->m_body);
        // Reached when the source's body has neither a length nor chunked framing. The headers
        // were copied above, so the length is worked out from the copy's own set, in which a
        // skipped header counts as absent.
        if (!m_body.hasContentLength() && !m_body.isChunked()) {
            lengthFromHeaders();
        }
        return;
    }
    if (type == copyCookiesNoBody) {
        m_cookies.copyFrom(&other->m_cookies);
    } else if (type != copyKeepCookies) {
        // Reached for copyNoCookies: a reused target must not keep the cookies of its earlier
        // message. copyKeepCookies passes by both branches and leaves them.
        m_cookies.empty();
    }
    // The copy has no body, so the source's length must not remain in its headers.
    m_headers.remove(HTTP_HDR_CONTENT_LENGTH);
    m_body.setStream(nullptr, 0, isChunked() ? 1 : 0);
    m_body.setContentLength(0);
}

// The version is left as it was, so a reused message shows the previous one until setHTTPVersion
// is called.
void HTTPMessage::clear() {
    m_headers.removeAll();
    m_body.clear();
    m_cookies.empty();
}

// ---- HTTPRequest ----

HTTPRequest::HTTPRequest() : HTTPMessage(1, 1), m_postArgs(0, 0) {}

HTTPRequest::~HTTPRequest() = default;

size_t HTTPRequest::getSize() const {
    return HTTPMessage::getSize() + m_url.getSize() + m_method.length();
}

void HTTPRequest::copyFrom(const HTTPRequest* other, CopyType type) {
    if (other == nullptr || other == this) {
        return;
    }
    HTTPMessage::copyFrom(other, type);
    m_url = other->m_url;
    copyRequestParts(other);
}

void HTTPRequest::copyFrom(const HTTPRequest* other, CopyType type, const char* requestURI,
                           uint64_t skipHeaders) {
    // Without another request to copy from, just the request-line text is replaced and the rest of
    // this request stays.
    if (other == nullptr || other == this) {
        m_url.setRequestURI(requestURI);
        return;
    }
    HTTPMessage::copyFrom(other, type, skipHeaders);
    m_url.copyFrom(other->m_url, requestURI);
    copyRequestParts(other);
}

void HTTPRequest::copyRequestParts(const HTTPRequest* other) {
    m_method = other->m_method;
    m_removeAcceptRanges = other->m_removeAcceptRanges;
    // The form arguments are not copied, so the flag must not announce the source's arguments in
    // the copy.
    m_hasPostArgs = 0;
}

void HTTPRequest::clear() {
    m_url.clear();
    m_postArgs.clear();
    m_method.clear();
    m_hasPostArgs = 0;
    m_removeAcceptRanges = 0;
    m_protocol = http;
    HTTPMessage::clear();
}

namespace {

using MethodTable = hashTable<ZUTF8String, unsigned int>;

// The numbers that verifyMethod hands out as noBody: 1 for a method that must not carry a body, 0
// for one that may.
unsigned int kBody = 0;
unsigned int kNoBody = 1;

MethodTable* v1_0_methods_h_t = nullptr;
MethodTable* v1_1_methods_h_t = nullptr;

// A method is accepted only for the tables it is put in: PATCH is in the HTTP/1.1 table alone,
// CONNECT in neither. The tables are function statics, so the two pointers stay valid after the
// return.
void http_method_tables_init() {
    static MethodTable v10(67, false);
    static MethodTable v11(10, false);
    for (const char* m : {"GET", "HEAD", "DELETE", "LINK", "UNLINK"}) {
        v10.put(ZUTF8String(m), &kNoBody);
    }
    for (const char* m : {"POST", "PUT", "RPC_IN_DATA", "RPC_OUT_DATA"}) {
        v10.put(ZUTF8String(m), &kBody);
    }
    for (const char* m : {"GET", "HEAD", "TRACE", "LINK", "UNLINK"}) {
        v11.put(ZUTF8String(m), &kNoBody);
    }
    // The setting is read once, while the table is filled; a later change has no effect on DELETE.
    // The HTTP/1.0 table does not look at it.
    v11.put(ZUTF8String("DELETE"), vx_cfg.content_http_delete_allow_body != 0 ? &kBody : &kNoBody);
    for (const char* m :
         {"POST",        "PUT",           "OPTIONS",       "PATCH",          "SEARCH",          "PROPPATCH",
          "MOVE",        "MKCOL",         "COPY",          "LOCK",           "UNLOCK",          "POLL",
          "BMOVE",       "SUBSCRIBE",     "BDELETE",       "BPROPPATCH",     "BCOPY",           "UNSUBSCRIBE",
          "SUBSCRIPTIONS", "NOTIFY",      "ACL",           "PROPFIND",       "CHECKIN",         "CHECKOUT",
          "UNCHECKOUT",  "VERSIONCONTROL", "BIND",         "REBIND",         "UNBIND",          "BASELINE-CONTROL",
          "LABEL",       "MERGE",         "MKACTIVITY",    "MKREDIRECTREF",  "MKWORKSPACE",     "ORDERPATCH",
          "REPORT",      "UPDATE",        "UPDATEDIRECTREF", "RPC_IN_DATA",  "RPC_OUT_DATA"}) {
        v11.put(ZUTF8String(m), &kBody);
    }
    v1_0_methods_h_t = &v10;
    v1_1_methods_h_t = &v11;
}

}  // namespace

// The tables are made ahead of the null test, so even a call with a null method fills them.
// Threads that arrive during the first call wait until the static is initialized and then find
// both tables complete.
uint32_t HTTPRequest::verifyMethod(const ZUTF8String* method, http_version_e& version, uint32_t& noBody) {
    // Made at the first call (a function's static: one load once made, no thread-local
    // state as std::call_once has).
    static const bool made = (http_method_tables_init(), true);
    (void)made;
    if (method == nullptr) {
        return 0;
    }
    // GET, in both tables without a body, is most requests' method.
    if (method->length() == 3 && std::memcmp(method->c_str(), "GET", 3) == 0) {
        // This shortcut passes by the tables, so a change to GET's entry there has no effect
        // unless it is made here too.
        noBody = kNoBody;
        return 1;
    }
    const MethodTable* table = version == http_1_0 ? v1_0_methods_h_t : v1_1_methods_h_t;
    const unsigned int* flag = table->get(*method);
    if (flag == nullptr) {
        return 0;
    }
    noBody = *flag;
    return 1;
}

// ---- HTTPResponse ----

HTTPResponse::HTTPResponse() : HTTPMessage(0, 0) {}

HTTPResponse::~HTTPResponse() = default;

void HTTPResponse::startTimer() {
    if (m_stats != nullptr) {
        vx_stats_jct_time_start(m_stats, &m_timer);
    }
}

void HTTPResponse::stopTimer() {
    if (m_stats != nullptr) {
        vx_stats_jct_time_stop(m_stats, &m_timer);
        // Forgetting the record makes a second stop do nothing; another measurement needs setStats
        // again before startTimer.
        m_stats = nullptr;
    }
}

size_t HTTPResponse::getSize() const {
    return HTTPMessage::getSize() + m_statusMsg.length();
}

// The statistics record and the timer are not copied, so the original alone goes on timing the
// back end.
void HTTPResponse::copyFrom(const HTTPResponse* other, CopyType type) {
    if (other == nullptr || other == this) {
        return;
    }
    HTTPMessage::copyFrom(other, type);
    m_statusMsg = other->m_statusMsg;
    m_statusCode = other->m_statusCode;
}

void HTTPResponse::clear() {
    m_statusMsg.clear();
    m_statusCode = 0;
    HTTPMessage::clear();
}
