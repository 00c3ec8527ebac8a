// GTWHTTPRequestT: the raw-request view of the authorization server. Given the raw HTTP
// request text that travels in a web-request question, it hands out the request line, the
// header table, the header block, the body and the POST data, each parsed on first demand and
// at most once. It never copies the text: every piece refers into the buffer it was given,
// which the caller keeps alive. The server-side request embeds one view.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"

template <class S, class Q>
class GTWHTTPRequestT {
  public:
    enum Flags : uint32_t {
        TEXT = 0x0001,
        LINE_PARSED = 0x0002,
        HEADERS_PARSED = 0x0004,
        LINE_FAILED = 0x0008,
        HEADERS_FAILED = 0x0010,
        POST_PARSED = 0x0080,
        POST_FAILED = 0x0100,
        BODY_LOCATED = 0x0200,
        HEADER_BLOCK_LOCATED = 0x1000,
    };

    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWHTTPRequestT(GTWAllocator* allocator = nullptr)
        : m_method(GTW_HTTP_UNRECOGNIZED),
          m_methodText(allocator),
          m_uri(allocator),
          m_version(allocator),
          m_headers(allocator),
          m_postData(allocator),
          m_query(allocator) {}
    // The tables own entries that point into the text; a copy would alias both.
    GTWHTTPRequestT(const GTWHTTPRequestT&) = delete;
    GTWHTTPRequestT& operator=(const GTWHTTPRequestT&) = delete;
    virtual ~GTWHTTPRequestT() = default;

    // New text: what was parsed from the earlier text is forgotten (table entries are kept
    // for reuse).
    void setBuffer(const GTWBuffer& text) {
        if (m_flags & POST_PARSED)
            m_postData.clear();
        if (m_flags & HEADERS_PARSED)
            m_headers.clear();
        m_query.clear();
        m_cursor.set(text);
        m_text = text;
        m_body = GTWBuffer();
        m_bodyLength = 0;
        m_flags = TEXT;
    }

    // The request line: 0, or 0x35F02002 when there is no text or it cannot be parsed. An
    // unknown method still counts as parsed.
    uint32_t parseRequestLine() {
        if (!(m_flags & (LINE_PARSED | LINE_FAILED))) {
            if (m_flags & TEXT) {
                int rc = GTWHTTPParser::parseRequestLine(m_cursor, &m_method, &m_methodText, &m_uri,
                                                         &m_version);
                if (rc == 0 || static_cast<uint32_t>(rc) == GTW_S_HTTP_METHOD_UNKNOWN)
                    m_flags = (m_flags | LINE_PARSED) & ~static_cast<uint32_t>(LINE_FAILED);
                else
                    m_flags |= LINE_FAILED;
            } else {
                m_flags |= LINE_FAILED;
            }
        }
        return (m_flags & LINE_PARSED) ? 0 : GTW_STATUS_NOT_AVAILABLE;
    }

    // The request line and the header lines: 0, or 0x35F02002.
    uint32_t parse() {
        if (m_flags & (HEADERS_PARSED | HEADERS_FAILED))
            return (m_flags & HEADERS_PARSED) ? 0 : GTW_STATUS_NOT_AVAILABLE;
        parseRequestLine();
        if (!(m_flags & LINE_FAILED) && (m_flags & TEXT)) {
            if (GTWHTTPParser::parseHeaderSet(m_cursor, &m_headers) == 0)
                m_flags = (m_flags | HEADERS_PARSED) & ~static_cast<uint32_t>(HEADERS_FAILED);
            else
                m_flags |= HEADERS_FAILED;
        } else {
            m_flags |= HEADERS_FAILED;
        }
        return (m_flags & HEADERS_PARSED) ? 0 : GTW_STATUS_NOT_AVAILABLE;
    }

    // The header block: request line, header lines and the empty line that ends them.
    uint32_t getHTTPHeader(GTWBuffer* header) {
        locateHeaderBlock();
        if (!(m_flags & HEADER_BLOCK_LOCATED))
            return GTW_STATUS_NOT_AVAILABLE;
        header->set(m_text);
        return 0;
    }

    // The body: as many bytes after the header block as Content-Length says and the text
    // holds, or all of them without Content-Length. A Content-Length that is not plain decimal
    // digits within 32 bits, or two that differ, leave the body unavailable: the web server
    // and this view would not agree on where the body ends.
    uint32_t getBody(GTWBuffer* body) {
        if (!(m_flags & BODY_LOCATED)) {
            locateHeaderBlock();
            if (m_flags & HEADER_BLOCK_LOCATED)
                locateBody();
        }
        if (!(m_flags & BODY_LOCATED))
            return GTW_STATUS_NOT_AVAILABLE;
        body->set(m_body);
        return 0;
    }

    // The form fields of the body: 0 and the table, 0x35F02002 when the body is unavailable
    // or not form data, 0x35F0200C when memory ran out (a later call tries again).
    uint32_t getPostDataSet(GTWPostArgTable** table) {
        if (!(m_flags & (POST_PARSED | POST_FAILED))) {
            GTWBuffer body;
            if (getBody(&body) != 0) {
                m_flags |= POST_FAILED;
            } else {
                GTWBufferCursor cursor(body);
                int rc = GTWHTTPParser::parsePostDataSet(cursor, &m_postData);
                if (rc == 0) {
                    m_flags = (m_flags | POST_PARSED) & ~static_cast<uint32_t>(POST_FAILED);
                } else if (static_cast<uint32_t>(rc) == GTW_STATUS_NO_MEMORY) {
                    m_postData.clear();
                    return GTW_STATUS_NO_MEMORY;
                } else {
                    m_flags |= POST_FAILED;
                }
            }
        }
        if (m_flags & POST_FAILED)
            return GTW_STATUS_NOT_AVAILABLE;
        *table = &m_postData;
        return 0;
    }

    // After a successful parse.
    GTWHTTPMethod getMethod() const { return m_method; }
    const S& getMethodText() const { return m_methodText; }
    const S& getURIText() const { return m_uri; }
    const S& getVersionText() const { return m_version; }
    GTWHTTPHeaderTable& getHeaders() { return m_headers; }
    uint32_t getBodyLength() const { return m_bodyLength; }
    Q& getQuerySet() { return m_query; }
    uint32_t getFlags() const { return m_flags; }

  private:
    void locateHeaderBlock() {
        if (m_flags & HEADER_BLOCK_LOCATED)
            return;
        if (parse() != 0)
            return;
        if (!GTWHTTPParser::wasteTerminator(m_cursor)) {
            m_cursor.reset();
            return;
        }
        m_cursor.commit();
        int32_t blockLength = static_cast<int32_t>(m_cursor.getData() - m_text.getData());
        m_text = GTWBuffer(m_text.getData(), blockLength);
        m_flags |= HEADER_BLOCK_LOCATED;
    }

    void locateBody() {
        int32_t remaining = m_cursor.getLen();
        GTWNCPStringRef value;
        GTWHTTPHeaderTable::Cursor search;  // leaves the table's own search to the caller
        if (m_headers.find(gtw_hdr_content_length, value, &search) == 0) {
            unsigned int length = 0;
            if (!gtw_http_plain_decimal(value, &length))
                return;
            GTWNCPStringRef more;
            while (m_headers.findNext(more, &search) == 0) {
                unsigned int again = 0;
                if (!gtw_http_plain_decimal(more, &again) || again != length)
                    return;
            }
            m_bodyLength = length;
        } else {
            m_bodyLength = static_cast<uint32_t>(remaining);
        }
        uint32_t take = m_bodyLength < static_cast<uint32_t>(remaining)
                            ? m_bodyLength
                            : static_cast<uint32_t>(remaining);
        m_body = GTWBuffer(m_cursor.getData(), static_cast<int32_t>(take));
        m_flags |= BODY_LOCATED;
    }

    GTWBufferCursor m_cursor;
    uint32_t m_flags = 0;
    uint32_t m_bodyLength = 0;
    GTWHTTPMethod m_method;
    S m_methodText;
    S m_uri;
    S m_version;
    GTWBuffer m_text;
    GTWBuffer m_body;
    GTWHTTPHeaderTable m_headers;
    GTWPostArgTable m_postData;
    Q m_query;
};

// The view the server-side request embeds.
using GTWHTTPRequest = GTWHTTPRequestT<GTWStringRef, GTWArgTable>;
