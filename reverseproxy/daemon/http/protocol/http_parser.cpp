#include "reverseproxy/daemon/http/protocol/http_parser.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reverseproxy/daemon/http/protocol/http_header_names.h"
#include "reverseproxy/daemon/http/protocol/http_io_trace.h"
#include "reverseproxy/daemon/http/urls/request_line.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// A fault of what a client sent is the client's alone: traced at the verbose level, so that
// no client fills the server log; a back end's answer that cannot be read is an error.
void log_message(uint32_t id, uint8_t fromClient) {
    VRW_LOG(VRW_SVC_WWA, vxurl::kHttpTraceSub,
            fromClient != 0 ? VRW_SVC_NOTICE_VERBOSE : VRW_SVC_ERROR, id, "");
}

// 0 without a reason; otherwise the reason is traced, the message logged and status returned.
uint32_t refuse(const char* why, uint32_t message, uint32_t status, uint8_t fromClient) {
    if (why == nullptr) {
        return 0;
    }
    http_trace_detail("%s", why);
    log_message(message, fromClient);
    return status;
}

inline bool is_white(char c) { return c == ' ' || c == '\t'; }

// Whether the two bytes at p are CR LF, read as one 16-bit word.
inline bool is_crlf(const char* p) {
    uint16_t w;
    memcpy(&w, p, 2);
    return w == (std::endian::native == std::endian::little ? 0x0A0D : 0x0D0A);
}

// The codings of a response's Transfer-Encoding list: how many, how many are chunked, whether
// the last one is, and the others but a last chunked, joined with ", ".
struct transfer_codings {
    int count = 0;
    int chunkedCount = 0;
    bool lastChunked = false;
    std::string others;
};

transfer_codings split_transfer_codings(const char* text, size_t length) {
    transfer_codings out;
    size_t lastStart = 0;  // where the last coding begins in others
    size_t i = 0;
    while (i <= length) {
        size_t start = i;
        while (i < length && text[i] != ',') {
            ++i;
        }
        size_t end = i;
        ++i;
        while (start < end && is_white(text[start])) {
            ++start;
        }
        while (end > start && is_white(text[end - 1])) {
            --end;
        }
        if (start == end) {
            continue;  // an empty element of the list
        }
        bool chunked = end - start == 7 && strncasecmp(text + start, "chunked", 7) == 0;
        ++out.count;
        out.chunkedCount += chunked ? 1 : 0;
        out.lastChunked = chunked;
        lastStart = out.others.size();
        if (!out.others.empty()) {
            out.others.append(", ");
        }
        out.others.append(text + start, end - start);
    }
    if (out.lastChunked) {
        out.others.resize(lastStart);
    }
    return out;
}

// Text of a value or status text: tab, 0x20-0x7E and 8-bit bytes.
struct TextTable {
    bool text[256] = {};
    TextTable() {
        for (int c = 0; c < 256; c++) {
            text[c] = c == '\t' || (c >= 0x20 && c != 0x7F);
        }
    }
};
const TextTable kText;

struct IsText {
    bool operator()(unsigned char c) const { return kText.text[c]; }
};

// The first byte at or after p (before end) that is a control byte or DEL, tab included
// unless tabIsText; end when there is none. Sixteen bytes at a time where SSE2 is there, else
// eight bytes at a time (a word without a byte below 0x20 and without DEL has none).
template <bool tabIsText>
[[gnu::always_inline]] inline const char* scan_controls(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i ctlTop = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i tab = _mm_set1_epi8('\t');
    if (end - p >= 16) {
        // The blocks run while one starts at or before the last sixteen bytes.
        const char* const lastBlock = end - 16;
        do {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctlTop), v);
            if constexpr (tabIsText) {
                ctl = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), ctl);
            }
            int mask = _mm_movemask_epi8(_mm_or_si128(ctl, _mm_cmpeq_epi8(v, del)));
            if (mask != 0) {
                return p + __builtin_ctz(static_cast<unsigned>(mask));
            }
            p += 16;
        } while (p <= lastBlock);
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (;;) {
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;
            uint64_t x = w ^ (kOnes * 0x7F);
            uint64_t d = (x - kOnes) & ~x & kHigh;
            if ((low | d) != 0) {
                break;
            }
            p += 8;
        }
        // A flagged word (a tab may be text) or the tail, byte by byte.
        const char* stop = end - p > 8 ? p + 8 : end;
        while (p < stop) {
            unsigned char c = static_cast<unsigned char>(*p);
            if ((c < 0x20 && !(tabIsText && c == '\t')) || c == 0x7F) {
                return p;
            }
            p++;
        }
        if (p == end) {
            return p;
        }
    }
}

// The first byte at or after p (before end) that is not text; end when there is none.
inline const char* scan_text(const char* p, const char* end) { return scan_controls<true>(p, end); }

struct IsDigit {
    bool operator()(unsigned char c) const { return c >= '0' && c <= '9'; }
};
struct NotLineEnd {
    bool operator()(unsigned char c) const { return c != '\r' && c != '\n'; }
};

// Token characters of a header name: 0x21-0x7E without ':' and the separators.
struct TokenTable {
    bool token[256] = {};
    TokenTable() {
        for (int c = 0x21; c < 0x7F; c++) {
            token[c] = strchr("\"(),/;<=>?@[\\]{}:", c) == nullptr;
        }
    }
};
const TokenTable kTokens;

// The first byte at or after p (before end) that is not a token character; end when there is
// none. Sixteen bytes at a time where SSE2 is there: most names end in the first sixteen.
[[gnu::always_inline]] inline const char* scan_token(const char* p, const char* end) {
#if defined(__SSE2__)
    // Names are mostly letters, digits and '-' (all token characters) up to the colon: skip
    // those cheaply; any other byte they stop at is tested with the whole class.
    const __m128i fold = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i letter = _mm_sub_epi8(_mm_or_si128(v, fold), _mm_set1_epi8('a'));
        __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        __m128i plain = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
        int mask = _mm_movemask_epi8(plain) ^ 0xFFFF;
        if (mask != 0) {
            p += __builtin_ctz(static_cast<unsigned>(mask));
            if (*p == ':') {
                return p;
            }
            break;
        }
        p += 16;
    }
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Blanks and controls (up to 0x20), DEL and 8-bit bytes (0x7F and up).
        __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x7F)), v));
        // The separators: " ( ) , / : ; < = > ? @ [ \ ] { }
        auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        auto within = [&](char lo, char hi) {
            __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
            return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), d);
        };
        bad = _mm_or_si128(bad, _mm_or_si128(eq('"'), within('(', ')')));
        bad = _mm_or_si128(bad, _mm_or_si128(eq(','), eq('/')));
        bad = _mm_or_si128(bad, _mm_or_si128(within(':', '@'), within('[', ']')));
        bad = _mm_or_si128(bad, _mm_or_si128(eq('{'), eq('}')));
        int mask = _mm_movemask_epi8(bad);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (p < end && kTokens.token[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

inline bool is_version(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || c == 'H' || c == 'P' || c == 'T';
}


}  // namespace

HTTPParser::HTTPParser(uint64_t limit) : maxChars(limit) {}

HTTPParser::~HTTPParser() = default;

void HTTPParser::init(InByteStream* in) {
    stream = in;
    consumed = 0;
    putBack = 0;
    gotText = 0;
    atEnd = 0;
    readFailed = 0;
    cur = nullptr;
    last = nullptr;
    strictLines = 0;
    fromClient = 0;
    contentLengthLines = 0;
    contentLengthConflict = 0;
}

void HTTPParser::returnUnusedChars() {
    if (atEnd == 0 && cur != nullptr) {
        int64_t count = last - cur;
        if (putBack != 0) {
            count++;
            putBack = 0;
        }
        if (count != 0) {
            stream->rewindInput(count);
        }
    }
    cur = nullptr;
    last = nullptr;
}

uint8_t HTTPParser::extendedNextChar() {
    if (atEnd != 0) {
        return 0;
    }
    if (consumed >= maxChars) {
        http_trace_detail("Message is too long");
        return 0;
    }
    const char* data = nullptr;
    uint64_t count = 0;
    uint32_t st = stream->doRead(&data, &count);
    if (st != 0) {
        atEnd = 1;
        readFailed = 1;
        http_trace_detail("doRead failed with status = 0x%08lx", static_cast<unsigned long>(st));
        return 0;
    }
    if (count == 0) {
        atEnd = 1;
        http_trace_detail("End of data reached.");
        return 0;
    }
    cur = data;
    last = data + count - 1;
    consumed++;
    return 1;
}

uint8_t HTTPParser::nextChar() { return next() ? 1 : 0; }

void HTTPParser::putBackChar() { putBack = 1; }

template <typename Pred>
int HTTPParser::collect(Pred inClass) {
    text.clear();
    for (;;) {
        if (!next()) {
            return atEnd != 0 ? 0 : -1;
        }
        if (!inClass(static_cast<unsigned char>(*cur))) {
            putBack = 1;
            return 1;
        }
        const char* start = cur;
        if constexpr (std::is_same_v<Pred, IsText>) {
            cur = scan_text(cur + 1, last + 1) - 1;
        }
        while (cur < last && inClass(static_cast<unsigned char>(cur[1]))) {
            ++cur;
        }
        consumed += static_cast<uint64_t>(cur - start);
        text.append(start, static_cast<size_t>(cur - start) + 1);
    }
}

uint8_t HTTPParser::skipWhiteSpace(uint8_t requireOne) {
    gotText = 0;
    for (;;) {
        if (!next()) {
            if (atEnd == 0) {
                return 0;
            }
            break;
        }
        if (!is_white(*cur)) {
            putBack = 1;
            break;
        }
        gotText = 1;
    }
    return requireOne != 0 && gotText == 0 ? 0 : 1;
}

uint8_t HTTPParser::skipEndOfLine() {
    if (!next()) {
        return 0;
    }
    if (*cur == '\n') {
        return strictLines == 0 ? 1 : 0;
    }
    if (*cur != '\r' || !next()) {
        return 0;
    }
    if (*cur == '\n') {
        return 1;
    }
    if (strictLines != 0 || *cur != '\r' || !next()) {
        return 0;
    }
    return *cur == '\n' ? 1 : 0;
}

uint8_t HTTPParser::skipHeaderDelim() {
    delimColon = 0;
    if (skipWhiteSpace(0) == 0 || !next()) {
        return 0;
    }
    delimColon = *cur == ':' ? 1 : 0;
    return 1;
}

uint8_t HTTPParser::readOptionalText() {
    gotText = 0;
    int r = collect(IsText());
    if (r < 0) {
        return 0;
    }
    gotText = text.isEmpty() ? 0 : 1;
    return 1;
}

uint8_t HTTPParser::readStatusCode() {
    return collect(IsDigit()) >= 0 && !text.isEmpty() ? 1 : 0;
}

uint8_t HTTPParser::readOptionalToken() {
    gotText = 0;
    colonSeen = 0;
    badChar = 0;
    spaceSeen = 0;
    int r = collect([](unsigned char c) { return kTokens.token[c]; });
    if (r < 0) {
        return 0;
    }
    if (r == 1) {
        unsigned char c = static_cast<unsigned char>(*cur);
        if (c == ' ') {
            spaceSeen = 1;
        } else if (c == ':') {
            colonSeen = 1;
        } else if (c < 0x20 || c >= 0x7F) {
            badChar = 1;
        }
    }
    gotText = text.isEmpty() ? 0 : 1;
    return 1;
}

uint8_t HTTPParser::readHTTPVersion() {
    if (collect([](unsigned char c) { return is_version(static_cast<char>(c)); }) < 0) {
        return 0;
    }
    return strncmp(text.c_str(), "HTTP/", 5) == 0 ? 1 : 0;
}

bool HTTPParser::takeStatusLine(HTTPResponse* response) {
    const char* p = nextUnread();
    if (p == nullptr) {
        return false;
    }
    const char* end = last + 1;
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) {
        return false;
    }
    const char* q = p;
    const char* version = p;
    size_t versionLength = 8;
    if (lf - p > 9 && memcmp(p, "HTTP/1.1 ", 9) == 0) {
        // The usual version and its blank, read at once.
        q = p + 9;
    } else {
        while (q < lf && is_white(*q)) {
            ++q;
        }
        // The version ends at a blank: every reader of versions (also a subclass's wider one)
        // stops there.
        version = q;
        while (q < lf && is_version(*q)) {
            ++q;
        }
        if (q - version < 5 || memcmp(version, "HTTP/", 5) != 0 || q == lf || !is_white(*q)) {
            return false;
        }
        versionLength = static_cast<size_t>(q - version);
    }
    while (q < lf && is_white(*q)) {
        ++q;
    }
    // Three digits, from 100 (a code outside 100-999 gets its answer from the readers).
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (lf - q < 3 || !digit(q[0]) || !digit(q[1]) || !digit(q[2]) || digit(q[3]) || q[0] == '0') {
        return false;
    }
    const uint32_t code =
        static_cast<uint32_t>((q[0] - '0') * 100 + (q[1] - '0') * 10 + (q[2] - '0'));
    q += 3;
    const char* afterCode = q;
    while (q < lf && is_white(*q)) {
        ++q;
    }
    // Text only after a blank; it runs to the first byte that is not text. The LF is not
    // text: scanned up to the block's end the text stops at it or before, sixteen bytes at a
    // time where the block goes on (as it mostly does) instead of byte by byte.
    const char* textStart = q;
    const char* textEnd = q > afterCode ? scan_text(q, end) : q;
    // The line end: LF, CR LF or CR CR LF; only CR LF where lines are strict.
    const size_t before = static_cast<size_t>(lf - textEnd);
    const bool lineEnd = before == 1   ? textEnd[0] == '\r'
                         : before == 0 ? strictLines == 0
                                       : before == 2 && strictLines == 0 && textEnd[0] == '\r' &&
                                             textEnd[1] == '\r';
    if (!lineEnd) {
        return false;
    }
    response->setHTTPVersion(version, versionLength);
    response->setStatusCode(code);
    if (textEnd > textStart) {
        response->setStatusMsg(textStart, static_cast<size_t>(textEnd - textStart));
    }
    consumed += static_cast<uint64_t>(lf - cur);
    cur = lf;
    putBack = 0;
    return true;
}

uint32_t HTTPParser::doParseStatusLine(HTTPMessage* message) {
    uint32_t st = VX_HTTP_BAD_STATUS_LINE;
    http_trace_scope trace("HTTPParser::doParseStatusLine", &st, traceLevel >= 8);
    auto* response = static_cast<HTTPResponse*>(message);
    // The usual line straight from the block (the first byte fetched and put back for it).
    if (next()) {
        putBack = 1;
        if (takeStatusLine(response)) {
            st = 0;
            return st;
        }
    }
    if (skipWhiteSpace(0) == 0 || readHTTPVersion() == 0) {
        return st;
    }
    response->setHTTPVersion(text.c_str());
    if (skipWhiteSpace(1) == 0 || readStatusCode() == 0) {
        return st;
    }
    int code = atoi(text.c_str());
    if (code < 100 || code > 999) {
        st = VX_HTTP_BAD_STATUS_CODE;
        return st;
    }
    response->setStatusCode(static_cast<uint32_t>(code));
    if (skipWhiteSpace(0) == 0) {
        return st;
    }
    if (gotText != 0) {
        if (readOptionalText() == 0) {
            return st;
        }
        if (!text.isEmpty()) {
            response->setStatusMsg(text.c_str());
        }
    }
    if (skipEndOfLine() == 0) {
        return st;
    }
    st = 0;
    return st;
}

uint32_t HTTPParser::doParseRequestLine(HTTPRequest* request, bool* headFollows) {
    uint32_t st = VX_HTTP_BAD_REQUEST;
    *headFollows = false;
    http_trace_scope trace("HTTPParser::doParseRequestLine", &st, traceLevel >= 8);
    // One empty line (CR LF) before the request line is skipped.
    if (!next()) {
        if (atEnd != 0 && consumed == 0) {
            st = VX_HTTP_BAD_REQUEST_LINE;
        }
        return st;
    }
    if (*cur == '\r' || *cur == '\n') {
        bool crlf = *cur == '\r' && next() && *cur == '\n';
        if (!crlf || !next()) {
            return st;
        }
    }
    putBack = 1;
    // The line: every byte up to the first CR or LF; a control byte or DEL refuses it.
    const char* line = nullptr;
    size_t length = 0;
    bool taken = takeRequestLine(&line, &length);
    if (!taken) {
        int r = collect(NotLineEnd());
        if (r != 1) {
            return st;
        }
        line = text.c_str();
        length = text.length();
    }
    if (traceLevel >= 9) {
        http_trace_detail("Request line: %.*s", static_cast<int>(std::min<size_t>(length, 400)),
                          line);
    }
    // A line taken from the block holds no control byte; a collected one is checked here.
    bool refused = false;
    for (size_t i = 0; !taken && i < length && !refused; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            http_trace_detail("Control byte 0x%02x in the request line.", c);
            refused = true;
        }
    }
    request_line_words words{};
    refused = refused || request_line_split(line, length, &words) != 3;
    // A refused line that still reads as a method, a target and a version keeps its words as
    // received, for the records of the request.
    if (refused && !request_line_split_as_sent(line, length, &words)) {
        log_message(VX_HTTP_BAD_REQUEST_LINE, fromClient);
        return st;
    }
    // The method upper-cased, the version with "HTTP" upper-cased, each through a buffer on
    // the stack unless it is long; a word already in upper case (as nearly all are) is taken
    // from the line as it stands.
    auto upperCopy = [](const char* from, size_t n, size_t upTo, char* to) {
        for (size_t i = 0; i < n; i++) {
            char c = from[i];
            to[i] = i < upTo && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    };
    char small[64];
    std::string large;
    auto scratch = [&](size_t n) {
        if (n <= sizeof small) {
            return small;
        }
        large.resize(n);
        return large.data();
    };
    const char* method = line + words.method;
    for (size_t i = 0; i < words.method_length; i++) {
        if (method[i] >= 'a' && method[i] <= 'z') {
            char* upper = scratch(words.method_length);
            upperCopy(method, words.method_length, words.method_length, upper);
            method = upper;
            break;
        }
    }
    request->setMethod(method, words.method_length);
    // A split-off version has at least eight characters.
    const char* version = line + words.version;
    if (memcmp(version, "HTTP", 4) != 0) {
        char* upper = scratch(words.version_length);
        upperCopy(version, words.version_length, 4, upper);
        version = upper;
    }
    request->setHTTPVersion(version, words.version_length);
    if (refused) {
        log_message(VX_HTTP_BAD_REQUEST_LINE, fromClient);
        request->getUrl().setRefused(line + words.target, words.target_length);
        *headFollows = true;
        return st;
    }
    st = request->getUrl().set(line + words.target, words.target_length);
    *headFollows = st != 0;
    return st;
}

uint32_t HTTPParser::parseFoldedHeader(ZUTF8String* value) {
    if (readOptionalText() == 0) {
        return VX_HTTP_BAD_HEADERS;
    }
    if (headerPending != 0) {
        if (!text.isEmpty()) {
            value->append(text.c_str(), text.length());
            folded = 1;
        } else {
            endOfHeaders = 1;
        }
    }
    return skipEndOfLine() != 0 ? 0 : VX_HTTP_BAD_HEADERS;
}

uint32_t HTTPParser::parseHeader(ZUTF8String* name, ZUTF8String* value) {
    endOfHeaders = 0;
    colonSeen = 0;
    badChar = 0;
    delimColon = 0;
    folded = 0;
    const char* why = nullptr;
    if (skipWhiteSpace(0) == 0) {
        why = "Stream error when skipping white space.";
    } else if (gotText != 0) {
        if (strictLines != 0) {
            why = "Folded header line.";
        } else {
            return parseFoldedHeader(value);
        }
    } else if (readOptionalToken() == 0) {
        why = "Error reading token.";
    } else {
        if (colonSeen != 0) {
            next();
        }
        if (text.isEmpty() && badChar != 0) {
            if (skipEndOfLine() != 0) {
                endOfHeaders = 1;
                http_trace_detail("Empty line or line containing only LWS.");
                return 0;
            }
            why = "Found CTL char that is not '\\n' or '\\r'.";
        } else if (spaceSeen != 0 && strictLines != 0) {
            why = "Blank between the header name and its colon.";
        } else if (spaceSeen != 0 && skipHeaderDelim() == 0) {
            why = "skipHeaderDelim() returned an error.";
        } else if (colonSeen == 0 && delimColon == 0) {
            why = "Invalid header.  Found token but no colon.";
        } else if (text.isEmpty() && strictLines != 0) {
            why = "Empty header name.";
        } else {
            colonSeen = 1;
            name->append(text.c_str(), text.length());
            http_trace_detail("Header Name: %.200s", name->c_str());
            if (skipWhiteSpace(0) == 0) {
                why = "Stream error when skipping white space.";
            } else if (readOptionalText() == 0) {
                why = "Error reading optional text.";
            } else {
                if (!text.isEmpty()) {
                    value->append(text.c_str(), text.length());
                }
                if (skipEndOfLine() == 0) {
                    why = "Found CTL char that is not '\\n' or '\\r'.";
                }
            }
        }
    }
    return refuse(why, VX_HTTP_BAD_HEADERS, VX_HTTP_BAD_HEADERS, fromClient);
}

void HTTPParser::addHeaderToSet(HTTPMessage* message, const ZUTF8String& name,
                                const ZUTF8String& value, uint8_t isRequest) {
    storeHeader(message, http_header_names::lookup(name.c_str(), name.length()), name.c_str(),
                name.length(), value.c_str(), value.length(), isRequest);
}

void HTTPParser::storeHeader(HTTPMessage* message, uint32_t index, const char* name,
                             size_t nameLength, const char* value, size_t valueLength,
                             uint8_t isRequest) {
    HTTPHeaderSet& headers = message->getHeaders();
    // Most headers are well known and simply appended to their slot; the others as bits: not
    // well known (0), the cookie lines, Content-Length (counted) and Content-Type (replaced).
    constexpr uint64_t kOtherRoad = uint64_t{1} | uint64_t{1} << HTTP_HDR_COOKIE |
                                    uint64_t{1} << HTTP_HDR_SET_COOKIE |
                                    uint64_t{1} << HTTP_HDR_CONTENT_LENGTH |
                                    uint64_t{1} << HTTP_HDR_CONTENT_TYPE;
    static_assert(HTTP_HDR_COUNT <= 64);
    if ((kOtherRoad >> index & 1) == 0) {
        headers.appendKnown(index, value, valueLength);
        return;
    }
    if (isRequest != 0 && index == HTTP_HDR_COOKIE) {
        addParsedCookieToSet(message->getCookies(), value, valueLength);
        return;
    }
    if (isRequest == 0 && index == HTTP_HDR_SET_COOKIE) {
        addParsedSetCookieToSet(message->getCookies(), value, valueLength);
        return;
    }
    if (index == HTTP_HDR_CONTENT_LENGTH) {
        // A repeated line is a framing conflict for a request; a response may repeat one value.
        if (++contentLengthLines > 1) {
            const char* old = headers.get(HTTP_HDR_CONTENT_LENGTH);
            if (isRequest != 0 || old == nullptr || strlen(old) != valueLength ||
                memcmp(old, value, valueLength) != 0) {
                contentLengthConflict = 1;
            }
            return;
        }
    }
    if (index == HTTP_HDR_CONTENT_TYPE) {
        headers.remove(index);
    }
    if (index != 0) {
        headers.appendKnown(index, value, valueLength);
    } else {
        // Not well known (index 0): straight to the other headers.
        headers.appendOther(name, nameLength, value, valueLength);
    }
}

bool HTTPParser::takeHeaderLine(const char* p, const char* end, HeaderLine* line,
                                const char** lineFeed) const {
    const char* lf = nullptr;
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kTokens.token[c]) {
        if (end - p >= 2 && is_crlf(p)) {
            lf = p + 1;
        } else if (c == '\n' && strictLines == 0) {
            lf = p;
        } else {
            return false;
        }
        line->name = nullptr;
    } else {
        const char* name = p;
        uint32_t index = 0;
        bool lookedUp = false;
#if defined(__SSE2__)
        // Mostly a well-known name with its colon in the first sixteen bytes. The bytes before
        // the first colon that the look-up knows are a well-known name, so token characters
        // only: the name needs no scan of its own. Any other name is scanned up to its colon.
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned colons = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
            if (colons != 0) {
                const char* colon = p + __builtin_ctz(colons);
                lookedUp = true;
                index = http_header_names::lookupBlock(name, static_cast<size_t>(colon - name), v);
                if (index != 0) {
                    p = colon;
                }
            }
        }
#endif
        if (index == 0) {
            p = scan_token(p + 1, end);
            if (p == end || *p != ':') {
                return false;
            }
            if (!lookedUp) {
                index = http_header_names::lookup(name, static_cast<size_t>(p - name));
            }
        }
        line->index = index;
        line->name = name;
        line->nameLength = static_cast<size_t>(p - name);
        ++p;
        // Mostly one blank.
        if (p < end && *p == ' ') {
            ++p;
        }
        while (p < end && is_white(*p)) {
            ++p;
        }
        const char* value = p;
        p = scan_text(p, end);
        // Mostly CR LF; scan_text gives end when the block holds no line end.
        if (end - p >= 2 && is_crlf(p)) {
            lf = p + 1;
        } else if (p != end && *p == '\n' && strictLines == 0) {
            lf = p;
        } else {
            return false;
        }
        line->value = value;
        line->valueLength = static_cast<size_t>(p - value);
    }
    *lineFeed = lf;
    return true;
}

bool HTTPParser::takeRequestLine(const char** line, size_t* length) {
    if (putBack == 0 || cur == nullptr) {
        return false;
    }
    const char* end = last + 1;
    const char* stop = scan_controls<false>(cur, end);
    if (stop == end || (*stop != '\r' && *stop != '\n')) {
        return false;
    }
    *line = cur;
    *length = static_cast<size_t>(stop - cur);
    // The CR or LF becomes the current character, put back as the collecting reader leaves it.
    consumed += static_cast<uint64_t>(stop - cur);
    cur = stop;
    return true;
}

uint32_t HTTPParser::doParseHeaders(HTTPMessage* message, uint8_t isRequest) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::doParseHeader", &st, traceLevel >= 8);
    const bool detail = traceLevel >= 9;
    // Two name/value pairs used in turn by the character readers: the line being read and the
    // pending header. They are made only when a line is not taken whole from the block; a
    // pending header taken in place stays in the block until the character readers are needed.
    struct Pairs {
        ZUTF8String names[2];
        ZUTF8String values[2];
    };
    // Made in place on first use (an empty std::optional of them is zeroed on every call).
    struct LazyPairs {
        alignas(Pairs) unsigned char bytes[sizeof(Pairs)];
        Pairs* made = nullptr;
        LazyPairs() {}  // NOLINT: bytes stay unset until a Pairs is made in them
        LazyPairs(const LazyPairs&) = delete;
        LazyPairs& operator=(const LazyPairs&) = delete;
        ~LazyPairs() {
            if (made != nullptr) {
                made->~Pairs();
            }
        }
        Pairs* operator->() { return made; }
        explicit operator bool() const { return made != nullptr; }
        void emplace() { made = new (bytes) Pairs(); }
    };
    LazyPairs pairs;
    // The lines taken in place, in turn: the one being taken and the pending one.
    HeaderLine inBlock[2]{};
    HeaderLine* taking = &inBlock[0];
    HeaderLine* pending = &inBlock[1];
    bool pendingInBlock = false;
    int line = 0;
    headerPending = 0;
    for (;;) {
        // A run of lines taken in place, each from the byte after the line feed before it;
        // the parser's position moves past the run when it ends. The position before the run
        // (cur, or the put-back cur) stays as it is until then.
        const char* const blockLast = last;
        const char* lf = nullptr;
        bool blankLine = false;
        for (const char* p = nextUnread(); p != nullptr;
             p = lf < blockLast ? lf + 1 : nullptr) {
            HeaderLine& taken = *taking;
            if (!takeHeaderLine(p, blockLast + 1, &taken, &lf)) {
                break;
            }
            // The trace lines the character readers write for the same line. Their flags are
            // set by the readers before each use, so a line taken whole leaves them alone; the
            // blank line leaves them as the readers do at the end of the block.
            if (taken.name == nullptr) {
                folded = 0;
                delimColon = 0;
                spaceSeen = 0;
                endOfHeaders = 1;
                colonSeen = 0;
                badChar = 1;
                gotText = 0;
                text.clear();
                if (detail) {
                    http_trace_detail("Empty line or line containing only LWS.");
                }
            } else if (detail) {
                http_trace_detail("Header Name: %.*s",
                                  static_cast<int>(std::min<size_t>(taken.nameLength, 200)),
                                  taken.name);
            }
            if (headerPending != 0) {
                if (pendingInBlock) {
                    storeHeader(message, pending->index, pending->name, pending->nameLength,
                                pending->value, pending->valueLength, isRequest);
                } else {
                    addHeaderToSet(message, pairs->names[1 - line], pairs->values[1 - line],
                                   isRequest);
                }
            }
            if (taken.name == nullptr) {
                blankLine = true;
                break;
            }
            std::swap(taking, pending);
            pendingInBlock = true;
            headerPending = 1;
        }
        if (lf != nullptr) {
            // Everything after cur up to the last line feed is consumed (a put-back cur was
            // counted already).
            consumed += static_cast<uint64_t>(lf - cur);
            cur = lf;
            putBack = 0;
        }
        if (blankLine) {
            return st;
        }
        if (!pairs) {
            pairs.emplace();
        }
        ZUTF8String& name = pairs->names[line];
        ZUTF8String& value = pairs->values[line];
        ZUTF8String& pendingName = pairs->names[1 - line];
        ZUTF8String& pendingValue = pairs->values[1 - line];
        if (pendingInBlock) {
            // The readers may leave the block: the pending header gets its own copy.
            pendingName.assign(pending->name, pending->nameLength);
            pendingValue.assign(pending->value, pending->valueLength);
            pendingInBlock = false;
        }
        name.clear();
        value.clear();
        st = parseHeader(&name, &value);
        if (st != 0) {
            return st;
        }
        if (endOfHeaders != 0) {
            if (headerPending != 0) {
                addHeaderToSet(message, pendingName, pendingValue, isRequest);
            }
            return st;
        }
        if (folded != 0) {
            // A continuation joins its header with one blank (the line end is not kept).
            pendingValue.append(" ", 1);
            pendingValue.append(value.c_str(), value.length());
        } else if (colonSeen != 0) {
            if (headerPending != 0) {
                addHeaderToSet(message, pendingName, pendingValue, isRequest);
            }
            line = 1 - line;
            headerPending = 1;
        }
    }
}

uint32_t HTTPParser::checkRequestFraming(HTTPMessage* request, RequestFraming* framing) {
    HTTPHeaderSet& headers = request->getHeaders();
    const ZUTF8String* te = headers.getZString(HTTP_HDR_TRANSFER_ENCODING);
    const ZUTF8String* cl = headers.getZString(HTTP_HDR_CONTENT_LENGTH);
    const char* why = nullptr;
    uint64_t& length = framing->length;
    framing->chunked = te != nullptr;
    framing->hasLength = cl != nullptr;
    if (contentLengthConflict != 0) {
        why = "More than one Content-Length line.";
    } else if (te != nullptr && cl != nullptr) {
        why = "Content-Length together with Transfer-Encoding.";
    } else if (te != nullptr && strcasecmp(te->c_str(), "chunked") != 0) {
        why = "Transfer-Encoding other than chunked.";
    } else if (cl != nullptr && !http_parse_content_length(cl->c_str(), cl->length(), &length)) {
        why = "Content-Length that is not a plain number.";
    }
    return refuse(why, VX_HTTP_BAD_REQUEST_LINE, VX_HTTP_BAD_REQUEST, fromClient);
}

uint32_t HTTPParser::doParseRequest(HTTPMessage* message, uint8_t deleteStream) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::doParseRequest", &st, traceLevel >= 8);
    auto* request = static_cast<HTTPRequest*>(message);
    strictLines = 1;
    fromClient = 1;
    bool headFollows = false;
    st = doParseRequestLine(request, &headFollows);
    if (st != 0) {
        // The request stays refused; its head is read on, so that its records (the logs, the
        // audit, the error page) carry its own agent, referer and host.
        if (headFollows && skipEndOfLine() != 0) {
            doParseHeaders(request, 1);
        }
        return st;
    }
    if (skipEndOfLine() == 0) {
        http_trace_detail("Problem reading request line.");
        log_message(VX_HTTP_BAD_REQUEST_LINE, fromClient);
        st = VX_HTTP_BAD_REQUEST;
        return st;
    }
    if (doParseHeaders(request, 1) != 0) {
        http_trace_detail("Badly formatted request.");
        log_message(VX_HTTP_BAD_REQUEST_LINE, fromClient);
        st = VX_HTTP_BAD_REQUEST;
        return st;
    }
    RequestFraming framing;
    st = checkRequestFraming(request, &framing);
    if (st != 0) {
        return st;
    }
    // Without Transfer-Encoding the length just read frames the body.
    if (framing.chunked) {
        request->setMessageBody(stream, deleteStream);
    } else {
        request->setPlainMessageBody(stream, deleteStream,
                                     framing.hasLength ? &framing.length : nullptr);
    }
    return st;
}

uint32_t HTTPParser::doParseResponse(HTTPMessage* response, uint8_t deleteStream) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::doParseResponse", &st, traceLevel >= 8);
    translog_event(11);
    auto* r = static_cast<HTTPResponse*>(response);
    fromClient = 0;
    for (;;) {
        contentLengthLines = 0;
        contentLengthConflict = 0;
        st = doParseStatusLine(response);
        if (st == 0) {
            st = doParseHeaders(response, 0);
        }
        if (st != 0) {
            return st;
        }
        // Interim responses (100 Continue, 102, 103 Early Hints, ...) come before the final
        // one; 101 is final: the connection changes protocols after it.
        uint32_t code = r->getStatusCode();
        if (code < 100 || code > 199 || code == 101) {
            break;
        }
        http_trace_detail("Interim response code %u skipped.", code);
        snoop_jct_response(r);
        response->getHeaders().removeAll();
        response->getCookies().empty();
        r->setStatusMsg("");
    }
    HTTPHeaderSet& headers = response->getHeaders();
    const ZUTF8String* te = headers.getZString(HTTP_HDR_TRANSFER_ENCODING);
    transfer_codings codings;
    if (te != nullptr) {
        codings = split_transfer_codings(te->c_str(), te->length());
        if (codings.count == 0) {
            // An empty Transfer-Encoding says nothing: the Content-Length frames the body.
            headers.remove(HTTP_HDR_TRANSFER_ENCODING);
            te = nullptr;
        } else if (codings.chunkedCount > 1) {
            st = refuse("Transfer-Encoding applies chunked more than once.", VX_HTTP_BAD_HEADERS,
                        VX_HTTP_BAD_HEADERS, fromClient);
            return st;
        }
    }
    if (te != nullptr) {
        // The codings frame the body: a Content-Length beside them is dropped.
        headers.remove(HTTP_HDR_CONTENT_LENGTH);
        if (codings.lastChunked) {
            // chunked is decoded here; the codings before it stay for the client (the writer
            // adds chunked again, or closes the connection after the body).
            returnUnusedChars();
            uint8_t on = 1;
            stream->IOCtlInput(IOCTL_CHUNKED, &on);
            if (codings.others.empty()) {
                headers.remove(HTTP_HDR_TRANSFER_ENCODING);
            } else {
                headers.put(HTTP_HDR_TRANSFER_ENCODING, codings.others.c_str());
            }
        }
        // Without a final chunked the body runs to the end of the connection and every
        // coding goes on as it came.
    } else {
        const ZUTF8String* cl = headers.getZString(HTTP_HDR_CONTENT_LENGTH);
        uint64_t length = 0;
        if (contentLengthConflict != 0 ||
            (cl != nullptr && !http_parse_content_length(cl->c_str(), cl->length(), &length))) {
            http_trace_detail("Unusable Content-Length in the response.");
            log_message(VX_HTTP_BAD_HEADERS, fromClient);
            st = VX_HTTP_BAD_HEADERS;
            return st;
        }
        // The length just read frames the body.
        response->setPlainMessageBody(stream, deleteStream, cl != nullptr ? &length : nullptr);
        translog_event(12);
        return st;
    }
    response->setMessageBody(stream, deleteStream);
    translog_event(12);
    return st;
}

uint32_t HTTPParser::parseRequest(InByteStream* in, HTTPRequest* request, uint8_t deleteStream) {
    uint32_t st = 0;
    traceLevel = http_trace_level();
    http_trace_scope trace("HTTPParser::parseRequest", &st, traceLevel >= 8);
    init(in);
    st = doParseRequest(request, deleteStream);
    returnUnusedChars();
    stream = nullptr;
    if (st == 0) {
        snoop_client_request(request);
    }
    return st;
}

uint32_t HTTPParser::parseResponse(InByteStream* in, HTTPMessage* response, uint8_t deleteStream) {
    uint32_t st = 0;
    traceLevel = http_trace_level();
    http_trace_scope trace("HTTPParser::parseResponse", &st, traceLevel >= 8);
    init(in);
    st = doParseResponse(response, deleteStream);
    returnUnusedChars();
    stream = nullptr;
    if (st == 0) {
        snoop_jct_response(static_cast<HTTPResponse*>(response));
    }
    return st;
}

uint32_t HTTPParser::parseStatusLine(InByteStream* in, HTTPMessage* response) {
    uint32_t st = 0;
    traceLevel = http_trace_level();
    http_trace_scope trace("HTTPParser::parseStatusLine", &st, traceLevel >= 8);
    init(in);
    st = doParseStatusLine(response);
    returnUnusedChars();
    stream = nullptr;
    return st;
}

uint32_t HTTPParser::parseHeaderSet(InByteStream* in, HTTPMessage* message, uint8_t isRequest) {
    uint32_t st = 0;
    traceLevel = http_trace_level();
    http_trace_scope trace("HTTPParser::parseHeaderSet", &st, traceLevel >= 8);
    init(in);
    strictLines = isRequest;
    st = doParseHeaders(message, isRequest);
    returnUnusedChars();
    stream = nullptr;
    return st;
}

uint32_t HTTPParser::parseJSONRequest(const char* data, size_t length, JSONOBJECT** out) {
    uint32_t st = 0;
    http_trace_scope trace("HTTPParser::parseJSONRequest", &st);
    *out = parseJSONData(data, length);
    return st;
}
