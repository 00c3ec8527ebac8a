// The reverse proxy's in-memory HTTP messages. HTTPMessage holds the protocol version, the
// headers, the cookies and the body stream; HTTPRequest adds the method, the URL, the form
// arguments and a few request flags; HTTPResponse adds the status, the reason text and the
// hooks that time a back-end response for the junction statistics. The parser fills these
// objects, the writer writes them back, and authentication, junctions, filters and
// administration read and change them in between. A message is used by one thread at a time
// and is reused per connection: clear keeps the strings, header slots and table nodes, and the
// cookies go to a per-thread free list, so refilling a request makes no allocation. The two
// static method tables of HTTPRequest decide which methods are accepted and which may carry a
// body; they are filled once. The destructors are not virtual: messages are destroyed through
// their own (final) type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/protocol/http_msg_body.h"
#include "reverseproxy/daemon/http/protocol/http_post_args_set.h"
#include "reverseproxy/daemon/http/urls/http_url.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"

// A Content-Length value: decimal digits only, into 64 bits. False (and *length 0) for any
// other text: a sign, blanks, trailing text, no digits, or a number beyond 64 bits.
bool http_parse_content_length(const char* text, size_t length, uint64_t* value);
// Whether the final transfer coding of a Transfer-Encoding value is "chunked" (any case).
bool http_final_coding_is_chunked(const char* text, size_t length);

class HTTPMessage {
  public:
    enum CopyType : int32_t {
        copyShareBody = 1,
        copyNoCookies = 2,
        copyKeepCookies = 3,
        copyCookiesNoBody = 4,
        // copyShareBody with the cookie set left as it is, for the caller's own copy of them.
        copyShareBodyKeepCookies = 5,
    };

    HTTPMessage(uint8_t emptyBodyDefault, uint8_t peekBuffered);
    HTTPMessage(const HTTPMessage&) = delete;
    HTTPMessage& operator=(const HTTPMessage&) = delete;
    ~HTTPMessage();

    const ZUTF8String& getHTTPVersion() const { return m_version; }
    void setHTTPVersion(const char* version) {
        if (version == nullptr) {
            m_version = version;
            return;
        }
        setHTTPVersion(version, std::strlen(version));
    }
    void setHTTPVersion(const char* version, size_t length) {
        if (version == nullptr || !http_same_text(m_version, version, length)) {
            m_version.assign(version, length);
        }
    }
    HTTPHeaderSet& getHeaders() { return m_headers; }
    const HTTPHeaderSet& getHeaders() const { return m_headers; }
    CookieSet& getCookies() { return m_cookies; }
    const CookieSet& getCookies() const { return m_cookies; }
    InByteStream& getMessageBody() { return m_body; }
    const InByteStream& getMessageBody() const { return m_body; }
    HTTPMsgBody& getRealMessageBody() { return m_body; }
    const HTTPMsgBody& getRealMessageBody() const { return m_body; }

    // Attaches a body stream; the length comes from the headers (chunked: unknown).
    void setMessageBody(InByteStream* stream, uint8_t deleteStream);
    // setMessageBody for a message without Transfer-Encoding whose Content-Length the caller
    // has read already: *length, or none when length is null.
    void setPlainMessageBody(InByteStream* stream, uint8_t deleteStream, const uint64_t* length);
    // An empty body of known length 0.
    void clearMessageBody();
    // The Content-Length header's value (known 1). Without the header: 0, known as the
    // empty-body default says. A value that is no plain decimal number: 0, known 0.
    uint64_t getContentLength(uint8_t& known) const;
    // The final transfer coding is chunked.
    bool isChunked() const;
    size_t getSize() const;
    void copyFrom(const HTTPMessage* other, CopyType type) { copyFrom(other, type, 0); }
    virtual void clear();

  protected:
    // The copy without the well-known headers whose indexes are bits of skipHeaders.
    void copyFrom(const HTTPMessage* other, CopyType type, uint64_t skipHeaders);

  private:
    void lengthFromHeaders();

    uint8_t m_emptyBodyDefault;
    ZUTF8String m_version;
    HTTPHeaderSet m_headers;
    HTTPMsgBody m_body;
    CookieSet m_cookies;
};

class HTTPRequest final : public HTTPMessage {
  public:
    enum http_protocol_e : int32_t { http = 0, https = 1 };
    // 0 selects the HTTP/1.0 method table, any other value the HTTP/1.1 table.
    enum http_version_e : int32_t { http_1_0 = 0, http_1_1 = 1 };

    HTTPRequest();
    ~HTTPRequest();

    HTTPUrl& getUrl() { return m_url; }
    const HTTPUrl& getUrl() const { return m_url; }
    const ZUTF8String& getMethod() const { return m_method; }
    void setMethod(const char* method) {
        if (method == nullptr) {
            m_method = method;
            return;
        }
        setMethod(method, std::strlen(method));
    }
    void setMethod(const char* method, size_t length) {
        if (m_method.isEmpty()) {
            // Cleared with the request: appended to, the cheaper copy.
            m_method.append(method, length);
        } else if (method == nullptr || !http_same_text(m_method, method, length)) {
            m_method.assign(method, length);
        }
    }
    HTTPPostArgsSet& getPostArgs() { return m_postArgs; }
    const HTTPPostArgsSet& getPostArgs() const { return m_postArgs; }
    uint8_t hasPostArgs() const { return m_hasPostArgs; }
    void hasPostArgs(uint8_t on) { m_hasPostArgs = on; }
    uint8_t removeAcceptRanges() const { return m_removeAcceptRanges; }
    void removeAcceptRanges(uint8_t on) { m_removeAcceptRanges = on; }
    http_protocol_e getProtocol() const { return m_protocol; }
    void setProtocol(http_protocol_e protocol) { m_protocol = protocol; }
    uint8_t isStreaming() { return getRealMessageBody().isPeekStreaming(); }
    void setStreaming(uint8_t on) { getRealMessageBody().setPeekStreaming(on); }
    size_t getSize() const;
    // The message part, the whole URL, the method and remove-accept-ranges; not the form
    // arguments or the protocol.
    void copyFrom(const HTTPRequest* other, CopyType type);
    // The same copy with requestURI as the URL's request-line text (HTTPUrl::copyFrom) and
    // without the well-known headers whose indexes are bits of skipHeaders (absent from the
    // copy: for headers the caller removes or sets next).
    void copyFrom(const HTTPRequest* other, CopyType type, const char* requestURI,
                  uint64_t skipHeaders);
    void clear() override;

    // 1 when the method is in the version's table (noBody: whether it must not carry a body),
    // 0 when it is not (noBody unchanged). The tables are filled on the first call.
    static uint32_t verifyMethod(const ZUTF8String* method, http_version_e& version, uint32_t& noBody);

  private:
    void copyRequestParts(const HTTPRequest* other);

    HTTPUrl m_url;
    ZUTF8String m_method;
    uint8_t m_hasPostArgs = 0;
    uint8_t m_removeAcceptRanges = 0;
    HTTPPostArgsSet m_postArgs;
    http_protocol_e m_protocol = http;
};

class HTTPResponse final : public HTTPMessage {
  public:
    HTTPResponse();
    ~HTTPResponse();

    uint32_t getStatusCode() const { return m_statusCode; }
    void setStatusCode(uint32_t code) { m_statusCode = code; }
    const ZUTF8String& getStatusMsg() const { return m_statusMsg; }
    void setStatusMsg(const char* text) { m_statusMsg = text; }
    void setStatusMsg(const char* text, size_t length) {
        if (m_statusMsg.isEmpty()) {
            // Cleared with the response: appended to, the cheaper copy.
            m_statusMsg.append(text, length);
        } else {
            m_statusMsg.assign(text, length);
        }
    }
    // The junction statistics record of the back end that sends this response (not owned).
    void setStats(vx_stats_jct_stat_t_s* record) { m_stats = record; }
    bool hasStats() const { return m_stats != nullptr; }
    void startTimer();
    // Stops the timer once: the record is forgotten afterwards.
    void stopTimer();
    size_t getSize() const;
    void copyFrom(const HTTPResponse* other, CopyType type);
    // Keeps the statistics record and the timer.
    void clear() override;

  private:
    uint32_t m_statusCode = 0;
    ZUTF8String m_statusMsg;
    vx_stats_jct_stat_t_s* m_stats = nullptr;
    vx_stats_timer m_timer{};
};
