#include "reverseproxy/daemon/http/protocol/http_writer.h"

#include <strings.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"
#include "reverseproxy/daemon/http/protocol/http_header_token_iterator.h"
#include "reverseproxy/daemon/http/protocol/http_io_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ras/translog.h"

namespace {

constexpr char kCrlf[] = "\r\n";

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Whether a word holds CR, LF or NUL (exact: no false hits).
inline bool word_unsafe(uint64_t w) {
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (zero(w) | zero(w ^ ('\r' * kOnes)) | zero(w ^ ('\n' * kOnes))) != 0;
}

inline uint64_t load8(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

#if defined(__SSE2__)
// Whether a byte of v is at or below CR (13): NUL, LF and CR are, and few other bytes of a
// head. Blocks are folded into their bytewise minimum first, one instruction a block.
inline bool has_low_byte(__m128i v) {
    const __m128i cr = _mm_set1_epi8('\r');
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, cr), v)) != 0;
}
#endif

// Whether the n bytes at p hold CR, LF or NUL. The text is looked at sixteen bytes at a time
// (eight without SSE2), the last piece overlapping the one before it, so nothing past the
// text is read.
[[gnu::noinline]] bool unsafe_bytes_exact(const char* p, size_t n);

// CR, LF or NUL would end or split a head line.
bool unsafe_bytes(const char* p, size_t n) {
#if defined(__SSE2__)
    // Sixteen bytes and more: the exact look only when some byte is at or below CR.
    if (n >= 16) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        for (size_t i = 0; i + 16 <= n; i += 16) {
            low = _mm_min_epu8(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        }
        return has_low_byte(low) && unsafe_bytes_exact(p, n);
    }
#endif
    return unsafe_bytes_exact(p, n);
}

bool unsafe_bytes_exact(const char* p, size_t n) {
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') {
                return true;
            }
        }
        return false;
    }
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i nul = _mm_setzero_si128();
        auto hit = [&](const char* q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i m = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
            return _mm_movemask_epi8(m) != 0;
        };
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            if (hit(p + i)) {
                return true;
            }
        }
        return i < n && hit(p + n - 16);
    }
#endif
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (word_unsafe(load8(p + i))) {
            return true;
        }
    }
    return i < n && word_unsafe(load8(p + n - 8));
}

bool unsafe(const ZUTF8String& s) {
    return unsafe_bytes(s.c_str(), s.length());
}

// Copies n bytes from `from` to `to` and tells whether they hold CR, LF or NUL (the check of
// unsafe_bytes on the way): sixteen bytes at a time where SSE2 is there, the last piece
// overlapping the one before it, so nothing outside the n bytes is read or written. Four to
// fifteen bytes go as two overlapping pieces of four or eight, checked together in one
// vector.
[[gnu::always_inline]] inline bool copy_unsafe(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    auto special = [&](__m128i v) {
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                            _mm_cmpeq_epi8(v, nul));
    };
    if (n >= 16) {
        // The bytewise minimum of the blocks; the exact look over the text only when a byte is
        // at or below CR.
        __m128i low = _mm_set1_epi8(-1);
        auto move = [&](size_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
            low = _mm_min_epu8(low, v);
        };
        size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            move(i);
            move(i + 16);
        }
        if (i + 16 <= n) {
            move(i);
            i += 16;
        }
        if (i < n) {
            move(n - 16);
        }
        return has_low_byte(low) && unsafe_bytes_exact(from, n);
    }
    if (n >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + n - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n - 8), b);
        return _mm_movemask_epi8(special(_mm_unpacklo_epi64(a, b))) != 0;
    }
    if (n >= 4) {
        uint32_t a;
        uint32_t b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + n - 4, &b, 4);
        // The two pieces fill the vector's low eight bytes: only those are looked at.
        const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)),
                                             _mm_cvtsi32_si128(static_cast<int>(b)));
        return (_mm_movemask_epi8(special(v)) & 0xFF) != 0;
    }
#endif
    if (n >= 8) {
        bool hit = false;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w = load8(from + i);
            memcpy(to + i, &w, 8);
            hit |= word_unsafe(w);
        }
        if (i < n) {
            uint64_t w = load8(from + n - 8);
            memcpy(to + n - 8, &w, 8);
            hit |= word_unsafe(w);
        }
        return hit;
    }
    if (n >= 4) {
        // Two overlapping words, checked as one.
        uint32_t a;
        uint32_t b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + n - 4, &b, 4);
        return word_unsafe(static_cast<uint64_t>(a) | static_cast<uint64_t>(b) << 32);
    }
    bool hit = false;
    for (size_t i = 0; i < n; ++i) {
        char c = from[i];
        to[i] = c;
        hit |= c == '\r' || c == '\n' || c == '\0';
    }
    return hit;
}

// Gathers the pieces of a message head and hands them to out in one write (more when the
// head outgrows the buffer), instead of a write through the stream chain per piece. After a
// failed write every later write answers that status.
class HeadBuffer final : public OutByteStream {
  public:
    using OutByteStream::doWrite;

    explicit HeadBuffer(OutByteStream* out) : out_(out) {}
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        *count = 0;
        if (length > kSize - used_) {
            if (finish() != 0) {
                return st_;
            }
            if (length > kSize) {
                fail(out_->doWrite(data, length));
                if (st_ == 0) {
                    *count = length;
                }
                return st_;
            }
        }
        if (st_ != 0) {
            return st_;
        }
        memcpy(buffer_ + used_, data, length);
        used_ += length;
        *count = length;
        return 0;
    }
    uint32_t flushOutput() override { return finish(); }
    // Room for n (at least 1) bytes in the buffer (what is gathered goes out first when they
    // do not fit), for commit to take; null when n does not fit at all or a write failed. 32
    // bytes from the room on may always be written.
    char* room(size_t n) {
        if (n > room_ - used_ && finish() != 0) {
            return nullptr;
        }
        return n <= room_ - used_ ? buffer_ + used_ : nullptr;
    }
    void commit(size_t n) { used_ += n; }
    // Writes what is gathered.
    uint32_t finish() {
        const size_t n = used_;
        used_ = 0;
        if (st_ == 0 && n != 0) {
            fail(out_->doWrite(buffer_, n));
        }
        return st_;
    }
    uint32_t status() const { return st_; }
    // Adds the bytes: copied when they fit, else through doWrite.
    uint32_t append(const char* data, size_t length) {
        if (length <= kSize - used_ && st_ == 0) {
            memcpy(buffer_ + used_, data, length);
            used_ += length;
            return 0;
        }
        uint64_t taken = 0;
        return doWrite(data, length, &taken);
    }
    // out as a head buffer, or null.
    static HeadBuffer* of(OutByteStream* out) {
        return out != nullptr && typeid(*out) == typeid(HeadBuffer) ? static_cast<HeadBuffer*>(out)
                                                                    : nullptr;
    }

  private:
    // A write's status kept; a failed one leaves room() no room (used_ is 0 by then), so room
    // needs no look at the status.
    void fail(uint32_t st) {
        st_ = st;
        if (st != 0) {
            room_ = 0;
        }
    }

    static constexpr size_t kSize = 4096;
    OutByteStream* out_;
    uint32_t st_ = 0;
    size_t used_ = 0;
    size_t room_ = kSize;  // the bytes room() may hand out: kSize, 0 after a failed write
    // Past the room that room() hands out, 32 bytes that a writer may scribble on: a line
    // start is stored as one 32-byte block whatever its length.
    char buffer_[kSize + 32];
};

bool cookie_unsafe(const Cookie* c) {
    return unsafe(c->name) || unsafe(c->value) || unsafe(c->comment) || unsafe(c->domain) ||
           unsafe(c->maxAge) || unsafe(c->expires) || unsafe(c->path) || unsafe(c->version);
}

// prefix and the text at q, the text checked for CR, LF and NUL as it is copied; q moves
// past what was written.
[[gnu::noinline]] bool put_attr(char*& q, const char* prefix, size_t prefixLength,
                                const ZUTF8String& text) {
    memcpy(q, prefix, prefixLength);
    q += prefixLength;
    const bool hit = copy_unsafe(q, text.c_str(), text.length());
    q += text.length();
    return hit;
}

enum class LineResult { kWritten, kUnsafe, kNoRoom };

// The whole Set-Cookie line of c, CRLF included, laid into the head buffer's room in one go,
// its texts checked for CR, LF and NUL as they are copied: the same bytes writeCookie and the
// CRLF give. A cookie with any of them is not kept (kUnsafe). kNoRoom when the line does not fit
// or the buffer failed: the caller writes it piece by piece.
LineResult put_set_cookie_line(HeadBuffer* head, const Cookie* c) {
    constexpr char kStart[] = "Set-Cookie: ";
    constexpr size_t kStartLength = sizeof kStart - 1;
    const bool pair = !c->name.isEmpty() || !c->value.isEmpty();
    auto attrLength = [](size_t prefixLength, const ZUTF8String& text) {
        return text.isEmpty() ? 0 : prefixLength + text.length();
    };
    const size_t n = kStartLength + (pair ? c->name.length() + 1 + c->value.length() : 0) +
                     attrLength(10, c->comment) + attrLength(10, c->maxAge) +
                     attrLength(10, c->version) + attrLength(9, c->domain) +
                     attrLength(7, c->path) + attrLength(10, c->expires) +
                     (c->secure == 1 ? 8 : 0) + (c->httpOnly == 1 ? 10 : 0) + 2;
    char* const p = head->room(n);
    if (p == nullptr) {
        return LineResult::kNoRoom;
    }
    char* q = p;
    memcpy(q, kStart, kStartLength);
    q += kStartLength;
    bool hit = false;
    if (pair) {
        hit |= copy_unsafe(q, c->name.c_str(), c->name.length());
        q += c->name.length();
        *q++ = '=';
        hit |= copy_unsafe(q, c->value.c_str(), c->value.length());
        q += c->value.length();
    }
    auto attr = [&](const char* prefix, size_t prefixLength, const ZUTF8String& text) {
        if (!text.isEmpty()) {
            hit |= put_attr(q, prefix, prefixLength, text);
        }
    };
    attr("; Comment=", 10, c->comment);
    attr("; Max-Age=", 10, c->maxAge);
    attr("; Version=", 10, c->version);
    attr("; Domain=", 9, c->domain);
    attr("; Path=", 7, c->path);
    attr("; Expires=", 10, c->expires);
    if (hit) {
        return LineResult::kUnsafe;
    }
    if (c->secure == 1) {
        memcpy(q, "; Secure", 8);
        q += 8;
    }
    if (c->httpOnly == 1) {
        memcpy(q, "; HttpOnly", 10);
        q += 10;
    }
    memcpy(q, kCrlf, 2);
    q += 2;
    head->commit(static_cast<size_t>(q - p));
    return LineResult::kWritten;
}

// Writes pieces in order, stopping at the first failure.
// Pieces bound for a head buffer are copied into it straight away.
struct Out {
    OutByteStream* out;
    HeadBuffer* head = HeadBuffer::of(out);
    uint32_t st = 0;
    Out& operator<<(const char* text) {
        write(text, strlen(text));
        return *this;
    }
    Out& operator<<(const ZUTF8String& text) {
        write(text.c_str(), text.length());
        return *this;
    }
    void write(const char* text, size_t length) {
        if (st == 0 && length != 0) {
            st = head != nullptr ? head->append(text, length) : out->doWrite(text, length);
        }
    }
    // prefix and the text, when the text is not empty.
    void attr(const char* prefix, const ZUTF8String& text) {
        if (!text.isEmpty()) {
            *this << prefix << text;
        }
    }
};

// Passes writes on to out and counts the bytes out took.
class CountingOutStream final : public OutByteStream {
  public:
    using OutByteStream::doWrite;

    explicit CountingOutStream(OutByteStream* out) : out_(out) {}
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        uint64_t taken = 0;
        uint32_t st = out_->doWrite(data, length, &taken);
        counted_ += taken;
        *count = taken;
        return st;
    }
    uint32_t flushOutput() override { return out_->flushOutput(); }
    uint64_t counted() const { return counted_; }

  private:
    OutByteStream* out_;
    uint64_t counted_ = 0;
};

bool is_bodiless_status(uint32_t code) {
    return (code >= 100 && code <= 199) || code == 204 || code == 205 || code == 304;
}

// "HEAD" in any case: four bytes, each letter compared with its case bit set.
bool method_is_head(const HTTPRequest* request) {
    const ZUTF8String& method = request->getMethod();
    if (method.length() != 4) {
        return false;
    }
    uint32_t w;
    memcpy(&w, method.c_str(), 4);
    uint32_t head;
    memcpy(&head, "head", 4);
    return (w | 0x20202020u) == head;
}

}  // namespace

uint32_t HTTPWriter::writeStatusLine(HTTPResponse* response, OutByteStream* out) {
    // Three digits: the code modulo 1000, zero-padded.
    uint32_t value = response->getStatusCode() % 1000u;
    char code[4] = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                    static_cast<char>('0' + value % 10), '\0'};
    Out o{out};
    const ZUTF8String& text = response->getStatusMsg();
    if (HeadBuffer* head = o.head) {
        // The text checked as it is copied; left out when it holds CR, LF or NUL.
        size_t textLength = text.length();
        if (char* p = head->room(15 + textLength)) {
            memcpy(p, "HTTP/1.1 ", 9);
            memcpy(p + 9, code, 3);
            p[12] = ' ';
            if (copy_unsafe(p + 13, text.c_str(), textLength)) {
                http_trace_detail("Status text left out: it holds CR, LF or NUL.");
                textLength = 0;
            }
            p[13 + textLength] = '\r';
            p[14 + textLength] = '\n';
            head->commit(15 + textLength);
            return 0;
        }
    }
    const bool textUnsafe = unsafe(text);
    if (textUnsafe) {
        http_trace_detail("Status text left out: it holds CR, LF or NUL.");
    }
    o << "HTTP/1.1 " << code << " ";
    if (!textUnsafe) {
        o << text;
    }
    o << kCrlf;
    return o.st;
}

namespace {

void trace_left_out(const ZUTF8String& name) {
    http_trace_detail("Header '%.64s' left out: an empty name, or CR, LF or NUL in it.",
                      unsafe(name) ? "?" : name.c_str());
}

// One header line (index 0 for a header that is not well known).
uint32_t write_header_line(const ZUTF8String& name, uint32_t index, const ZUTF8String& value,
                           OutByteStream* out) {
    // A well-known header's name is the table's own text.
    if (name.isEmpty() || (index == 0 && unsafe(name)) || unsafe(value)) {
        trace_left_out(name);
        return 0;
    }
    Out o{out};
    if (index == HTTP_HDR_WWW_AUTHENTICATE) {
        for (HTTPHeaderTokenIterator t(value.c_str(), 1); t.hasMore() != 0; t.moveNext()) {
            o << name << ": ";
            o.write(t.getToken(), t.getTokenLen());
            o << kCrlf;
        }
        return o.st;
    }
    const char* shown = name.c_str();
    size_t shownLength = name.length();
    if (index == HTTP_HDR_CONTENT_LENGTH && vx_cfg.server_capitalize_content_length != 0) {
        shown = "Content-Length";
        shownLength = strlen(shown);
    }
    // The line in one write when it is short, as most are; into a head buffer's room when
    // out is one.
    char line[512];
    size_t length = shownLength + 2 + value.length() + 2;
    HeadBuffer* head = o.head;
    char* start = head != nullptr ? head->room(length) : length <= sizeof line ? line : nullptr;
    if (start != nullptr) {
        char* p = start;
        memcpy(p, shown, shownLength);
        p += shownLength;
        *p++ = ':';
        *p++ = ' ';
        if (!value.isEmpty()) {
            memcpy(p, value.c_str(), value.length());
            p += value.length();
        }
        *p++ = '\r';
        *p++ = '\n';
        if (head != nullptr) {
            head->commit(length);
        } else {
            o.write(line, length);
        }
        return o.st;
    }
    if (head != nullptr && head->status() != 0) {
        return head->status();
    }
    o.write(shown, shownLength);
    o << ": " << value << kCrlf;
    return o.st;
}

// A plain header line (start: "name: ") straight into the head buffer's room; the line is
// committed only when the value holds no CR, LF or NUL. When the buffer has no room for it,
// the general writer takes it.
// The name (for the general writer and the trace) is looked up only on those roads.
uint32_t put_header_line(HeadBuffer* head, const http_header_line_start& start, uint32_t index,
                         const ZUTF8String& value) {
    const size_t n = value.length();
    const size_t startLength = start.length;
    const size_t length = startLength + n + 2;
    char* p = head->room(length);
    if (p == nullptr) {
        return write_header_line(*http_header_lc_names[index], index, value, head);
    }
    // The whole 32-byte start (its padding is overwritten by the value or left uncommitted).
    static_assert(sizeof start.text == 32);
    memcpy(p, start.text, 32);
    if (copy_unsafe(p + startLength, value.c_str(), n)) {
        trace_left_out(*http_header_lc_names[index]);
        return 0;
    }
    p[startLength + n] = '\r';
    p[startLength + n + 1] = '\n';
    head->commit(length);
    return 0;
}

}  // namespace

uint32_t HTTPWriter::writeHeader(HTTPHeaderSetIterator* it, OutByteStream* out) {
    return write_header_line(it->getHeaderName(), it->getHeaderIndex(), it->getHeaderValue(), out);
}

uint32_t HTTPWriter::writeHeaders(HTTPMessage* message, OutByteStream* out) {
    HeadBuffer* head = HeadBuffer::of(out);
    if (head == nullptr) {
        HTTPHeaderSetIterator it(&message->getHeaders());
        while (it.moveNext() != 0) {
            uint32_t st = writeHeader(&it, out);
            if (st != 0) {
                return st;
            }
        }
        return 0;
    }
    // Into a head buffer: the present slots by their bits, each line begun with its
    // pre-formatted "name: ", the value checked as it is copied; the lines that are written
    // another way (www-authenticate split into its challenges, a capitalized content-length)
    // go through the general writer.
    const HTTPHeaderSet& headers = message->getHeaders();
    // The slots written another way, as bits.
    const uint64_t general = uint64_t{1} << HTTP_HDR_WWW_AUTHENTICATE |
                             (vx_cfg.server_capitalize_content_length != 0
                                  ? uint64_t{1} << HTTP_HDR_CONTENT_LENGTH
                                  : 0);
    // The tables' addresses once (the lines' stores could be taken to change them).
    const http_header_line_start* const starts = http_header_line_starts.start;
    for (uint64_t bits = headers.presentIndexes(); bits != 0; bits &= bits - 1) {
        const uint32_t index = static_cast<uint32_t>(std::countr_zero(bits));
        const ZUTF8String& value = headers.presentValue(index);
        uint32_t st = 0;
        if ((general >> index & 1) != 0) {
            st = write_header_line(*http_header_lc_names[index], index, value, head);
        } else {
            st = put_header_line(head, starts[index], index, value);
        }
        if (st != 0) {
            return st;
        }
    }
    return headers.forEachOther([head](const ZUTF8String& name, const ZUTF8String& value) {
        return write_header_line(name, 0, value, head);
    });
}

uint32_t HTTPWriter::writeCookie(uint8_t first, uint8_t setCookieForm, Cookie* cookie,
                                 OutByteStream* out) {
    Out o{out};
    bool pair = !cookie->name.isEmpty() || !cookie->value.isEmpty();
    if (setCookieForm != 0) {
        o << "Set-Cookie: ";
        if (pair) {
            o << cookie->name << "=" << cookie->value;
        }
        o.attr("; Comment=", cookie->comment);
        o.attr("; Max-Age=", cookie->maxAge);
        o.attr("; Version=", cookie->version);
        o.attr("; Domain=", cookie->domain);
        o.attr("; Path=", cookie->path);
        o.attr("; Expires=", cookie->expires);
        if (cookie->secure == 1) {
            o << "; Secure";
        }
        if (cookie->httpOnly == 1) {
            o << "; HttpOnly";
        }
        return o.st;
    }
    if (first != 0) {
        o << "Cookie: ";
        if (!cookie->version.isEmpty()) {
            o << (vx_cfg.junction_leave_dollar_off_version != 0 ? "Version=" : "$Version=")
              << cookie->version;
            if (pair) {
                o << "; ";
            }
        }
    } else {
        o << "; ";
    }
    if (pair) {
        o << cookie->name << "=" << cookie->value;
    }
    o.attr("; $Path=", cookie->path);
    o.attr("; $Domain=", cookie->domain);
    return o.st;
}

uint32_t HTTPWriter::writeRequestCookies(HTTPRequest* request, OutByteStream* out) {
    CookieSetIterator it(static_cast<const CookieSet*>(&request->getCookies()));
    uint8_t first = 1;
    while (it.moveNext() != 0) {
        Cookie* c = it.getCurrent();
        if (cookie_unsafe(c)) {
            http_trace_detail("Cookie '%.64s' left out: CR, LF or NUL in it.",
                              unsafe(c->name) ? "?" : c->name.c_str());
            continue;
        }
        uint32_t st = writeCookie(first, 0, c, out);
        if (st != 0) {
            return st;
        }
        first = 0;
    }
    return first == 0 ? out->doWrite(kCrlf, 2) : 0;
}

uint32_t HTTPWriter::writeResponseCookies(HTTPResponse* response, OutByteStream* out) {
    CookieSetIterator it(static_cast<const CookieSet*>(&response->getCookies()));
    HeadBuffer* head = HeadBuffer::of(out);
    while (it.moveNext() != 0) {
        Cookie* c = it.getCurrent();
        LineResult put = head != nullptr ? put_set_cookie_line(head, c) : LineResult::kNoRoom;
        if (put == LineResult::kWritten) {
            continue;
        }
        if (put == LineResult::kUnsafe || cookie_unsafe(c)) {
            http_trace_detail("Set-Cookie '%.64s' left out: CR, LF or NUL in it.",
                              unsafe(c->name) ? "?" : c->name.c_str());
            continue;
        }
        uint32_t st = writeCookie(0, 1, c, out);
        if (st == 0) {
            st = out->doWrite(kCrlf, 2);
        }
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t HTTPWriter::writeRequestHead(HTTPRequest* request, OutByteStream* out) {
    HeadBuffer head(out);
    Out o{&head};
    // The request line in one piece when it fits the buffer.
    const ZUTF8String& method = request->getMethod();
    const ZUTF8String& uri = request->getUrl().getRawRequestURI();
    const ZUTF8String& version = request->getHTTPVersion();
    const size_t lineLength = method.length() + uri.length() + version.length() + 4;
    if (char* p = head.room(lineLength)) {
        memcpy(p, method.c_str(), method.length());
        p += method.length();
        *p++ = ' ';
        memcpy(p, uri.c_str(), uri.length());
        p += uri.length();
        *p++ = ' ';
        memcpy(p, version.c_str(), version.length());
        p += version.length();
        *p++ = '\r';
        *p = '\n';
        head.commit(lineLength);
    } else {
        o << method << " " << uri << " " << version << kCrlf;
    }
    if (o.st == 0) {
        o.st = writeHeaders(request, &head);
    }
    if (o.st == 0) {
        o.st = writeRequestCookies(request, &head);
    }
    o.write(kCrlf, 2);
    if (o.st == 0) {
        o.st = head.finish();
    }
    return o.st;
}

uint32_t HTTPWriter::writeResponseHead(HTTPResponse* response, OutByteStream* out) {
    HeadBuffer head(out);
    uint32_t st = writeStatusLine(response, &head);
    if (st == 0) {
        st = writeHeaders(response, &head);
    }
    if (st == 0) {
        st = writeResponseCookies(response, &head);
    }
    if (st == 0) {
        st = head.append(kCrlf, 2);
    }
    if (st == 0) {
        st = head.finish();
    }
    return st;
}

uint32_t HTTPWriter::writeRequest(HTTPRequest* request, OutByteStream* out) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPWriter::writeRequest", &st);
    snoop_jct_request(request);
    translog_event(9);
    st = writeRequestHead(request, out);
    if (st == 0) {
        st = out->doWrite(&request->getMessageBody(), request->isStreaming() != 0);
    }
    if (st == 0) {
        st = out->flushOutput();
    }
    if (st == 0) {
        translog_event(10);
    }
    return st;
}

uint32_t HTTPWriter::writeResponse(HTTPResponse* response, OutByteStream* out,
                                   uint64_t* bodyBytes) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPWriter::writeResponse", &st);
    translog_event(13);
    struct StopTimer {
        HTTPResponse* r;
        ~StopTimer() { r->stopTimer(); }
    } stop{response};
    // ClientOutputStream is final: its dynamic type tells it.
    auto* pipe = typeid(*out) == typeid(ClientOutputStream) ? static_cast<ClientOutputStream*>(out)
                                                            : nullptr;
    st = pipe != nullptr ? pipe->writeHeader(response) : writeResponseHead(response, out);
    if (st != 0) {
        return st;
    }
    snoop_client_response(response);
    bool flushEach = pipe != nullptr && pipe->flushEach();
    if (bodyBytes != nullptr && pipe != nullptr) {
        // The pipe takes every byte it is given and counts them itself.
        *bodyBytes = 0;
        st = pipe->doWrite(&response->getMessageBody(), flushEach);
        *bodyBytes = pipe->bytesTaken();
    } else if (bodyBytes != nullptr) {
        *bodyBytes = 0;
        CountingOutStream counting(out);
        st = counting.doWrite(&response->getMessageBody(), flushEach);
        *bodyBytes = counting.counted();
    } else {
        st = out->doWrite(&response->getMessageBody(), flushEach);
    }
    if (st == 0) {
        st = out->flushOutput();
    }
    translog_event(14);
    return st;
}

namespace {

// Whether a Transfer-Encoding list names chunked anywhere (any case, blanks around it).
bool names_chunked(const char* text, size_t length) {
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != ',') {
            ++end;
        }
        if (http_final_coding_is_chunked(text + start, end - start)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

uint8_t responseHasBody(const HTTPRequest* request, const HTTPResponse* response) {
    return is_bodiless_status(response->getStatusCode()) || method_is_head(request) ? 0 : 1;
}

void setResponseConnection(HTTPRequest* request, HTTPResponse* response, uint8_t* chunked,
                           uint8_t* close) {
    HTTPHeaderSet& out = response->getHeaders();
    if (chunked != nullptr) {
        *chunked = 0;
    }
    auto closeIt = [&] {
        *close = 1;
        out.put(HTTP_HDR_CONNECTION, "close");
    };
    uint8_t known = 0;
    uint64_t length = response->getContentLength(known);
    if (vx_cfg.server_enable_ie6_2gb_downloads != 0) {
        const char* agent = request->getHeaders().get(HTTP_HDR_USER_AGENT);
        if (agent != nullptr && strstr(agent, "MSIE 6.") != nullptr && known != 0 &&
            length >= 2147483648ull) {
            closeIt();
            return;
        }
    }
    const ZUTF8String& versionText = request->getHTTPVersion();
    const char* version = versionText.c_str();
    const bool http11 = versionText.length() == 8 && memcmp(version, "HTTP/1.1", 8) == 0;
    bool keepAlive = *close == 0;
    if (keepAlive) {
        const char* connection = request->getHeaders().get(HTTP_HDR_CONNECTION);
        // HTTP/1.1 first: nearly every client speaks it.
        if (http11) {
            keepAlive = connection == nullptr || strcasecmp(connection, "close") != 0;
        } else if (strcmp(version, "HTTP/1.0") == 0) {
            keepAlive = connection != nullptr && strcasecmp(connection, "keep-alive") == 0;
        } else {
            keepAlive = strcmp(version, "HTTP/0.9") != 0;
        }
    }
    // A body of unknown length goes chunked to an HTTP/1.1 client, also on the connection's
    // last answer: a body that ends only at the close cannot be told from a cut one.
    if (!is_bodiless_status(response->getStatusCode()) && !method_is_head(request) && known == 0) {
        ZUTF8String* codings = out.getZString(HTTP_HDR_TRANSFER_ENCODING);
        if (chunked != nullptr && http11 && codings != nullptr && !codings->isEmpty() &&
            !response->isChunked() && names_chunked(codings->c_str(), codings->length())) {
            // Codings that applied chunked before another one cannot take it again: the body
            // ends at the close.
            keepAlive = false;
        } else if (chunked != nullptr && http11) {
            *chunked = 1;
            // The codings the back end applied stay; chunked comes last.
            if (codings == nullptr || codings->isEmpty()) {
                out.put(HTTP_HDR_TRANSFER_ENCODING, "chunked", 7);
            } else if (!response->isChunked()) {
                codings->append(", chunked");
            }
        } else {
            keepAlive = false;
        }
    }
    if (!keepAlive) {
        closeIt();
        return;
    }
    *close = 0;
    if (!http11 && strcmp(version, "HTTP/1.0") == 0) {
        out.put(HTTP_HDR_CONNECTION, "keep-alive");
    }
}
