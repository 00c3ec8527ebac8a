#include "reverseproxy/daemon/ras/httplog.h"

#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/log_escape.h"
#include "platform/vraudutl/audit.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/audit/audit_filter.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/ras/request_user.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"

uint32_t httplog_state = 0;

namespace {

constexpr uint32_t kLoginPageOk = 0x38CF041A;
constexpr uint32_t kTraceFailed = 0x38CF0131;  // NTXWA0305E
constexpr size_t kMaxParameter = 39;
constexpr size_t kShortLine = 300;

const char* const kTraceComponents[] = {"ksweb.debug", "ksweb.snoop.client", "ksweb.snoop.jct",
                                        "ksweb.snoop.icap", "ksweb.url"};

// The audit sinks are the audit room's (vx_audit_sink), which the audit events write to.
struct log_sinks {
    VRAuditSink requests = nullptr;
    VRAuditSink referers = nullptr;
    VRAuditSink agents = nullptr;
    KSLogAgent request_agent = nullptr;
    KSLogAgent referer_agent = nullptr;
    KSLogAgent agent_agent = nullptr;
    ks_trace_component_public* trace[5] = {};
};
log_sinks g_sinks;
// Held while the agents are made or destroyed, and by a reopen.
std::mutex g_agents_mutex;

bool missing(const char* text) {
    return text == nullptr || *text == '\0';
}

// Whether any of the 8 bytes of word may need escaping: a control byte (below 0x20, or 0x7F),
// a quote, a backslash or a byte of a non-ASCII character. The borrow test of each byte
// against 0x20, zero tests of its XOR with 0x7F, the quote and the backslash, and the high bits.
inline bool needs_look(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto is = [word](uint64_t byte) {
        uint64_t x = word ^ (kOnes * byte);
        return (x - kOnes) & ~x;
    };
    uint64_t below = (word - kOnes * 0x20) & ~word;
    return ((below | is(0x7F) | is('"') | is('\\') | word) & kHigh) != 0;
}

// A line being written into a string: the string is sized to its capacity while the line is
// written and cut to what was written at the end, so that each piece is a copy into room
// already there, not a string append.
class line_out {
  public:
    explicit line_out(std::string* text) : text_(text), used_(text->size()) {
        text_->resize(text_->capacity());
    }
    ~line_out() { text_->resize(used_); }
    line_out(const line_out&) = delete;
    line_out& operator=(const line_out&) = delete;

    // Room for n more bytes at the end, filled by the caller and then taken by advance.
    char* room(size_t n) {
        if (n > text_->size() - used_) [[unlikely]] {
            grow(n);
        }
        return text_->data() + used_;
    }
    void advance(size_t n) { used_ += n; }
    void push_back(char c) {
        *room(1) = c;
        ++used_;
    }
    void append(const char* bytes, size_t n) {
        memcpy(room(n), bytes, n);
        used_ += n;
    }
    void append(const char* text) { append(text, strlen(text)); }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(size_t n, char c) {
        memset(room(n), c, n);
        used_ += n;
    }
    size_t size() const { return used_; }
    const char* data() const { return text_->data(); }

  private:
    // Out of line, so that the writers of the pieces stay small.
    [[gnu::noinline, gnu::cold]] void grow(size_t n) {
        text_->resize(std::max(2 * text_->size(), used_ + n + 64));
    }

    std::string* text_;
    size_t used_;
};

// Appends the value's bytes from `from` on, escaped as every log escapes what a client sent.
void put_escaped(line_out* out, const char* text, size_t from, size_t length) {
    out->advance(ks_log_escape(out->room(4 * (length - from)), text + from, length - from));
}

// Appends a logged value, escaped (platform/ksutil/log_escape.h). A value of plain ASCII
// (nearly all) is checked and copied eight bytes at a time, its last eight bytes read again for
// the end; from the first byte that may need escaping on, the escaping writes the rest.
// With terminated, text is a C string whose stored length is length: a byte found may be its
// end (a NUL within the stored bytes), so the escaping then runs to its strlen, as for the C
// string.
template <bool terminated>
void put_value_of(line_out* out, const char* text, size_t length) {
    // The bytes before `from` hold no control byte, so no NUL: strlen is at least from.
    auto escape_from = [out, text, length](size_t from) {
        out->advance(from);
        put_escaped(out, text, from, terminated ? strlen(text) : length);
    };
    char* to = out->room(length);
    if (length < 8) {
        if (length >= 4) {
            // Four to seven bytes: two four-byte words, overlapping in the middle.
            uint32_t head;
            uint32_t tail;
            memcpy(&head, text, sizeof head);
            memcpy(&tail, text + length - 4, sizeof tail);
            if (!needs_look(head | uint64_t{tail} << 32)) {
                memcpy(to, &head, sizeof head);
                memcpy(to + length - 4, &tail, sizeof tail);
                out->advance(length);
                return;
            }
        }
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (!ks_log_byte_plain(c)) {
                escape_from(i);
                return;
            }
            to[i] = static_cast<char>(c);
        }
        out->advance(length);
        return;
    }
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, sizeof word);
        if (needs_look(word)) {
            escape_from(i);
            return;
        }
        memcpy(to + i, &word, sizeof word);
    }
    if (i < length) {
        uint64_t word;
        memcpy(&word, text + length - 8, sizeof word);
        if (needs_look(word)) {
            escape_from(i);
            return;
        }
        memcpy(to + length - 8, &word, sizeof word);
    }
    out->advance(length);
}

void put_value(line_out* out, const char* text, size_t length) {
    put_value_of<false>(out, text, length);
}

// A string's text, as its C string would be written.
void put_value(line_out* out, const ZUTF8String& text) {
    put_value_of<true>(out, text.c_str(), text.length());
}

void put_value(line_out* out, const char* text) {
    put_value(out, text, strlen(text));
}

void put_value(std::string* out, const char* text, size_t length) {
    line_out line(out);
    put_value(&line, text, length);
}

void put_value(std::string* out, const char* text) {
    put_value(out, text, strlen(text));
}

// The value, or "-" when it is missing or empty.
void put_or_dash(line_out* out, const char* text) {
    if (missing(text)) {
        out->push_back('-');
    } else {
        put_value(out, text);
    }
}

// The value in decimal, zero-padded to at least width digits: the numbers put_unsigned does
// not write itself.
[[gnu::noinline]] void put_unsigned_wide(line_out* out, unsigned long long value, int width) {
    char buffer[24];
    size_t n = static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer);
    if (width > 0 && n < static_cast<size_t>(width)) {
        out->append(static_cast<size_t>(width) - n, '0');
    }
    out->append(buffer, n);
}

// The value in decimal, zero-padded to at least width digits. Inlined where it is used: status
// codes and sizes are written straight into the line, without a call's saved registers.
[[gnu::always_inline]] inline void put_unsigned(line_out* out, unsigned long long value,
                                                int width = 0) {
    if (width > 0 || value >= 1000000) [[unlikely]] {
        put_unsigned_wide(out, value, width);
        return;
    }
    unsigned v = static_cast<unsigned>(value);
    size_t n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : 6;
    // Two digits a step from a table of the pairs "00".."99".
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* to = out->room(n);
    size_t i = n;
    while (i >= 2) {
        const unsigned pair = v % 100;
        v /= 100;
        i -= 2;
        memcpy(to + i, kPairs + 2 * pair, 2);
    }
    if (i != 0) {
        to[0] = static_cast<char>('0' + v);
    }
    out->advance(n);
}

[[gnu::always_inline]] inline void put_number(line_out* out, long long value, int width = 0) {
    if (value < 0) {
        out->push_back('-');
        put_unsigned(out, 0ULL - static_cast<unsigned long long>(value), width - 1);
    } else {
        put_unsigned(out, static_cast<unsigned long long>(value), width);
    }
}

const char* request_header(const HTTPRequest* request, const char* name) {
    return request != nullptr ? request->getHeaders().get(name) : nullptr;
}
const char* request_header(const HTTPRequest* request, uint32_t index) {
    return request != nullptr ? request->getHeaders().get(index) : nullptr;
}

// The target of a request that was refused before its target decoded (a control byte, a
// blank, an escape or bytes that do not decode), as received; empty for a target that
// decoded, or none. Every directive that shows the target writes it so, escaped.
std::string_view refused_target(const HTTPRequest* request) {
    if (request == nullptr || !request->getUrl().getHasURI() || request->getUrl().getIsParsed()) {
        return {};
    }
    const ZUTF8String& uri = request->getUrl().getURI();
    return {uri.c_str(), uri.length()};
}

// The decoded URI, or the target as received when it did not decode; null without a target.
const char* decoded_uri(const HTTPRequest* request) {
    if (request == nullptr || !request->getUrl().getHasURI()) {
        return nullptr;
    }
    return request->getUrl().getIsParsed() ? request->getUrl().getRequestURI().c_str()
                                           : request->getUrl().getURI().c_str();
}

const char* version(const HTTPRequest* request) {
    return request != nullptr ? request->getHTTPVersion().c_str() : nullptr;
}

const char* method(const HTTPRequest* request) {
    return request != nullptr ? request->getMethod().c_str() : nullptr;
}

// The text of the last second this thread wrote, for the same format, zone and offset.
struct last_time {
    time_t when = -1;
    bool gmt = false;
    int32_t west = 0;
    bool standard = false;  // the format was the standard one (no parameter), not compared
    std::string format;
    std::string text;
};

last_time& thread_last_time() {
    thread_local last_time last_of_thread KS_STARTUP_TLS;
    return *thread_object(&last_of_thread);
}

// A second not written before: formatted, and kept as the thread's last.
[[gnu::noinline]] void put_new_time(line_out* out, last_time& last, time_t when, bool gmt,
                                    int32_t west, bool standard, const char* format) {
    struct tm parts {};
    if (gmt) {
        gmtime_r(&when, &parts);
    } else {
        localtime_r(&when, &parts);
    }
    char text[60];
    size_t n = strftime(text, sizeof text, format, &parts);
    text[n] = '\0';
    char result[128];
    if (gmt) {
        snprintf(result, sizeof result, "%s %s", text, "+0000");
    } else {
        int32_t offset = west < 0 ? -west : west;
        snprintf(result, sizeof result, "%s %c%02d%02d", text, west > 0 ? '-' : '+', offset / 60,
                 offset % 60);
    }
    size_t start = out->size();
    put_value(out, result);
    last.when = when;
    last.gmt = gmt;
    last.west = west;
    last.standard = standard;
    last.format = format;
    last.text.assign(out->data() + start, out->size() - start);
}

void put_time(line_out* out, const h_s_t* context, const char* parameter) {
    const bool standard = missing(parameter);
    const char* format = standard ? "%d/%b/%Y:%H:%M:%S" : parameter;
    time_t when = context != nullptr ? static_cast<time_t>(context->request_start.time) : 0;
    bool gmt = vx_cfg.logging_gmt_time != 0;
    int32_t west = context != nullptr ? context->request_start.tzone : 0;
    last_time& last = thread_last_time();
    if (last.when == when && last.gmt == gmt && last.west == west &&
        (standard ? last.standard : !last.standard && last.format == format)) {
        out->append(last.text);
        return;
    }
    put_new_time(out, last, when, gmt, west, standard, format);
}

[[gnu::noinline]] void put_elapsed(line_out* out, const h_s_t* context, bool seconds) {
    timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        out->append(seconds ? "1" : "n/a");
        return;
    }
    int64_t start_s = context != nullptr ? context->request_start.time : now.tv_sec;
    int64_t start_us = context != nullptr ? context->request_start.usec : now.tv_usec;
    int64_t s = now.tv_sec - start_s;
    int64_t us = now.tv_usec - start_us;
    if (us < 0) {
        us += 1000000;
        s -= 1;
    }
    if (seconds) {
        put_number(out, static_cast<long long>(s + 1));
        return;
    }
    int64_t total = s * 1000000 + us;
    if (total >= 100000000) {
        out->append("out of range");
    } else {
        put_number(out, static_cast<long long>(total), 9);
    }
}

[[gnu::noinline]] void put_credential_attribute(line_out* out, h_s_t* context, const char* name) {
    if (context == nullptr || missing(name)) {
        out->push_back('-');
        return;
    }
    azn_creds_h_t creds = context->client_ident.session_creds != AZN_C_INVALID_HANDLE
                              ? context->client_ident.session_creds
                              : context->client_ident.creds;
    azn_string_t value = nullptr;
    if (creds == AZN_C_INVALID_HANDLE ||
        azn_creds_get_attr_value_string(creds, 0, name, &value) != 0 || value == nullptr) {
        out->push_back('-');
        return;
    }
    put_or_dash(out, value);
    azn_release_string(&value);
}

[[gnu::noinline]] void put_cookie(line_out* out, const HTTPMessage* message, const char* name) {
    const Cookie* cookie =
        message != nullptr && !missing(name) ? message->getCookies().getByName(name) : nullptr;
    put_or_dash(out, cookie != nullptr ? cookie->value.c_str() : nullptr);
}

[[gnu::noinline]] void put_junction(line_out* out, const h_s_t* context, const HTTPRequest* request) {
    const Junction* junction = nullptr;
    Junction* found = nullptr;
    if (context != nullptr && context->virtual_host != nullptr) {
        junction = context->virtual_host->getVhJct();
    } else if (request != nullptr && request->getUrl().getIsParsed()) {
        uint32_t status = 0;
        jct_find_junction(request->getUrl().getPath().c_str(), &found, &status);
        junction = found;
    }
    put_or_dash(out, junction != nullptr ? junction->getPoint().c_str() : nullptr);
    jct_release_junction(found);
}

// Inlined into the line's loop: a call per directive would save and restore the registers each
// time; the rare directives' writers stay out of line.
[[gnu::always_inline]] inline void directive(line_out* out, char letter, const char* parameter,
                                             h_s_t* context, const HTTPRequest* request,
                                             const HTTPResponse* response) {
    VxConnector* connector = context != nullptr ? context->connector : nullptr;
    const HTTPUrl* url = request != nullptr ? &request->getUrl() : nullptr;
    switch (letter) {
        case 'a':
        case 'h':
            put_or_dash(out, connector != nullptr ? connector->getAddrString() : nullptr);
            break;
        case 'A': {
            const VxSockInfo* local = connector != nullptr ? connector->getLocalSockInfo() : nullptr;
            put_or_dash(out, local != nullptr ? local->getAddrString() : nullptr);
            break;
        }
        case 'b':
        case 'B': {
            uint32_t bytes = context != nullptr ? context->response_bytes : 0;
            if (bytes == 0) {
                out->push_back(letter == 'b' ? '-' : '0');
            } else {
                put_unsigned(out, bytes);
            }
            break;
        }
        case 'C':
            put_credential_attribute(out, context, parameter);
            break;
        case 'd':
            put_unsigned(out, context != nullptr ? context->session_tid : 0);
            break;
        case 'e':
            put_cookie(out, request, parameter);
            break;
        case 'E':
            put_cookie(out, response, parameter);
            break;
        case 'F':
            put_elapsed(out, context, false);
            break;
        case 'H':
            put_or_dash(out, version(request));
            break;
        case 'i':
            put_or_dash(out, missing(parameter) ? nullptr : request_header(request, parameter));
            break;
        case 'o':
            put_or_dash(out, missing(parameter) || response == nullptr
                                 ? nullptr
                                 : response->getHeaders().get(parameter));
            break;
        case 'j':
            put_junction(out, context, request);
            break;
        case 'l':
            out->push_back('-');
            break;
        case 'm':
            put_or_dash(out, method(request));
            break;
        case 'p': {
            VxInterface* interface = connector != nullptr && connector->getListener() != nullptr
                                         ? connector->getInterface()
                                         : nullptr;
            put_number(out, interface != nullptr ? interface->getWebPort() : 0);
            break;
        }
        case 'q':
        case 'Q': {
            const std::string_view refused = refused_target(request);
            if (!refused.empty()) {
                const size_t mark = refused.find('?');
                if (mark != std::string_view::npos) {
                    put_value(out, refused.data() + mark, refused.size() - mark);
                } else if (letter == 'q') {
                    out->push_back('-');
                }
            } else if (letter == 'q') {
                const char* uri = decoded_uri(request);
                put_or_dash(out, uri != nullptr ? strchr(uri, '?') : nullptr);
            } else if (url != nullptr && url->getHasQuery()) {
                out->push_back('?');
                put_value(out, url->getRawQuery().c_str());
            }
            break;
        }
        case 'r':
        case 'R': {
            const char* host = letter == 'R' ? request_header(request, HTTP_HDR_HOST) : "";
            const std::string_view refused = refused_target(request);
            if (missing(method(request)) || (refused.empty() && missing(decoded_uri(request))) ||
                missing(version(request)) || (letter == 'R' && missing(host))) {
                out->push_back('-');
                break;
            }
            put_value(out, request->getMethod());
            out->push_back(' ');
            if (letter == 'R') {
                out->append(connector != nullptr && connector->getListener() != nullptr &&
                                    connector->getWebType() == 2
                                ? "HTTPS://"
                                : "HTTP://");
                put_value(out, host);
            }
            if (refused.empty()) {
                put_value(out, request->getUrl().getRequestURI());
            } else {
                put_value(out, refused.data(), refused.size());
            }
            out->push_back(' ');
            put_value(out, request->getHTTPVersion());
            break;
        }
        case 's':
            put_number(out, response != nullptr ? response->getStatusCode() : 0);
            break;
        case 't':
            put_time(out, context, parameter);
            break;
        case 'T':
            put_elapsed(out, context, true);
            break;
        case 'u': {
            // The name the request's junction read already, when it did.
            if (const request_user_note* note = request_user_get(context)) {
                if (note->length <= 0) {
                    out->push_back('-');
                } else {
                    put_value(out, note->name, static_cast<size_t>(note->length));
                }
                break;
            }
            uint32_t status = 0;
            char room[256];
            char* own = nullptr;
            size_t length = 0;
            const char* user =
                context != nullptr ? client_ident_get_user_into(&context->client_ident, room,
                                                                sizeof room, &own, &length, &status)
                                   : nullptr;
            if (user == nullptr || length == 0) {
                out->push_back('-');
            } else {
                put_value(out, user, length);
            }
            free(own);
            break;
        }
        case 'U':
            if (const std::string_view refused = refused_target(request); !refused.empty()) {
                put_value(out, refused.data(), refused.size());
            } else {
                put_or_dash(out, decoded_uri(request));
            }
            break;
        case 'v':
            put_or_dash(out, request_header(request, HTTP_HDR_HOST));
            break;
        case 'z':
        case 'Z':
            if (url != nullptr && url->getIsParsed()) {
                put_value(out, (letter == 'z' ? url->getPath() : url->getRawPath()).c_str());
            } else if (const std::string_view refused = refused_target(request); !refused.empty()) {
                put_value(out, refused.data(), std::min(refused.find('?'), refused.size()));
            }
            break;
        default:
            break;
    }
}

void write_event(VRAuditSink sink, const char* data, size_t length) {
    uint32_t status = 0;
    KSLogPublish(sink, data, length, &status);
}

KSLogAgent configure_agent(const char* name, const char* path, const char* kind) {
    char config[1024];
    int n = snprintf(config, sizeof config,
                     "file path=%s,flush=%d,rollover=%lld,log=%s,buffer_size=8192,queue_size=48",
                     path != nullptr ? path : "", vx_cfg.logging_flush_time,
                     static_cast<long long>(vx_cfg.logging_max_size), kind);
    if (n < 0 || static_cast<size_t>(n) >= sizeof config) {
        // A path too long for the agent's text: the log stays off.
        return nullptr;
    }
    uint32_t status = 0;
    return KSLogConfigureAgent(name, config, &status);
}

void set_up_log(int32_t on, const char* name, const char* path, const char* kind,
                KSLogAgent* agent, VRAuditSink* sink, uint32_t bit) {
    if (on == 0) {
        return;
    }
    *agent = configure_agent(name, path, kind);
    if (KSLogPoolHasObservers(name) != 0) {
        uint32_t status = 0;
        *sink = KSLogAttachSink(name, &status);
        if (*sink != nullptr) {
            httplog_state |= bit;
        }
    }
}

}  // namespace

namespace {

// A format cut into its pieces: each the text before a directive, and the directive (a letter
// with its parameter); the last piece's text ends the line and has no directive.
struct format_piece {
    std::string text;       // the text before the directive
    char small[8] = {};     // that text when at most 8 bytes long, copied as one word
    char letter = '\0';     // '\0': no directive (the last piece)
    std::string parameter;  // the directive's parameter ("" when none or too long)
};

struct compiled_format {
    std::string source;
    bool compiled = false;
    std::vector<format_piece> pieces;
};

void add_text(compiled_format* f, char c) {
    if (f->pieces.empty() || f->pieces.back().letter != '\0') {
        f->pieces.emplace_back();
    }
    f->pieces.back().text.push_back(c);
}

void add_directive(compiled_format* f, char letter, std::string parameter) {
    if (f->pieces.empty() || f->pieces.back().letter != '\0') {
        f->pieces.emplace_back();
    }
    f->pieces.back().letter = letter;
    f->pieces.back().parameter = std::move(parameter);
}

// Cuts the format into pieces as the expansion reads it: a fault ends it there (the line then
// ends with what came before), and the line's CR LF is the last piece's text.
void compile_format(const char* format, compiled_format* f) {
    f->source = format;
    f->compiled = true;
    f->pieces.clear();
    const char* p = format;
    while (*p != '\0') {
        if (*p == '\\') {
            char c = p[1];
            if (c == '\0') {
                break;
            }
            switch (c) {
                case '%':
                case '\\':
                    add_text(f, c);
                    break;
                case 'n':
                    add_text(f, '\n');
                    break;
                case 'r':
                    add_text(f, '\r');
                    break;
                case 't':
                    add_text(f, '\t');
                    break;
                default:
                    add_text(f, '\\');
                    add_text(f, c);
                    break;
            }
            p += 2;
            continue;
        }
        if (*p != '%') {
            add_text(f, *p++);
            continue;
        }
        char c = p[1];
        if (c == '\0') {
            break;
        }
        if (c == '%') {
            // "%%" writes nothing; the character after it is ordinary text.
            if (p[2] != '\0') {
                add_text(f, p[2]);
                p += 3;
            } else {
                p += 2;
            }
            continue;
        }
        std::string parameter;
        const char* letter = p + 1;
        if (c == '{') {
            const char* close = strchr(p + 2, '}');
            if (close == nullptr || close[1] == '\0') {
                break;
            }
            size_t length = static_cast<size_t>(close - (p + 2));
            if (length <= kMaxParameter) {
                parameter.assign(p + 2, length);
            }
            letter = close + 1;
        }
        add_directive(f, *letter, std::move(parameter));
        p = letter + 1;
    }
    add_text(f, '\r');
    add_text(f, '\n');
    for (format_piece& piece : f->pieces) {
        if (piece.text.size() <= sizeof piece.small) {
            memcpy(piece.small, piece.text.data(), piece.text.size());
        }
    }
}

}  // namespace

void httplog_format_line(const char* format, h_s_t* context, const HTTPRequest* request,
                         const HTTPResponse* response, std::string* line) {
    // The thread's last format, compiled; the configuration's format rarely changes, so the
    // text is compared with the one compiled and cut again only when it differs.
    thread_local compiled_format compiled_of_thread KS_STARTUP_TLS;
    compiled_format& compiled = *thread_object(&compiled_of_thread);
    const char* text = format != nullptr ? format : "";
    // The source came from a C string (no NUL within): one strcmp compares the two.
    if (!compiled.compiled || strcmp(compiled.source.c_str(), text) != 0) {
        compile_format(text, &compiled);
    }
    line->clear();
    line_out out(line);
    for (const format_piece& piece : compiled.pieces) {
        size_t length = piece.text.size();
        if (length <= sizeof piece.small) {
            memcpy(out.room(sizeof piece.small), piece.small, sizeof piece.small);
            out.advance(length);
        } else {
            out.append(piece.text);
        }
        if (piece.letter != '\0') {
            directive(&out, piece.letter, piece.parameter.c_str(), context, request, response);
        }
    }
}

void httplog_init() {
    const char* instance = vx_cfg.vexgard_config_instance_name;
    vx_audit_attach_sinks(instance);
    if ((vx_audit_sink.http_successful != nullptr && VRAuditEventCheck(109, 0) != 0) ||
        (vx_audit_sink.http_unsuccessful != nullptr && VRAuditEventCheck(109, 1) != 0)) {
        httplog_state |= HTTPLOG_HTTP_AUDIT;
        httplog_http_audit_on = 1;
        if (KSLogPoolHasObservers("audit.http.successful") != 0 ||
            KSLogPoolHasObservers("audit.http.unsuccessful") != 0) {
            httplog_extended_audit = 1;
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_agents_mutex);
        set_up_log(vx_cfg.logging_requests, "http.clf", vx_cfg.logging_requests_file, "clf",
                   &g_sinks.request_agent, &g_sinks.requests, HTTPLOG_REQUESTS);
        set_up_log(vx_cfg.logging_referers, "http.ref", vx_cfg.logging_referers_file, "ref",
                   &g_sinks.referer_agent, &g_sinks.referers, HTTPLOG_REFERERS);
        set_up_log(vx_cfg.logging_agents, "http.agent", vx_cfg.logging_agents_file, "agent",
                   &g_sinks.agent_agent, &g_sinks.agents, HTTPLOG_AGENTS);
    }
    for (size_t i = 0; i < 5; ++i) {
        uint32_t st = ks_trace_register_component(kTraceComponents[i], &g_sinks.trace[i]);
        if (st != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                    kTraceFailed, "%s%s%ld", "ks_trace_register_component", kTraceComponents[i],
                    static_cast<long>(st));
            exit(1);
        }
    }
    log_filter_init();
}

void log_cleanup() {
    uint32_t status = 0;
    vx_audit_detach_sinks();
    KSLogDetachSink(&g_sinks.agents, &status);
    KSLogDetachSink(&g_sinks.referers, &status);
    KSLogDetachSink(&g_sinks.requests, &status);
    {
        std::lock_guard<std::mutex> guard(g_agents_mutex);
        KSLogDestroyAgent(&g_sinks.request_agent, &status);
        KSLogDestroyAgent(&g_sinks.referer_agent, &status);
        KSLogDestroyAgent(&g_sinks.agent_agent, &status);
    }
    httplog_state = 0;
    httplog_http_audit_on = 0;
    httplog_extended_audit = 0;
    log_filter_cleanup();
    translog_deregister();
}

void httplog_reopen() {
    std::lock_guard<std::mutex> guard(g_agents_mutex);
    for (KSLogAgent agent : {g_sinks.request_agent, g_sinks.referer_agent, g_sinks.agent_agent}) {
        KSLogReopenAgent(agent);
    }
}

void httplog_log_request(h_s_t* context, const HTTPRequest* request,
                         const HTTPResponse* response, uint32_t audit_indication,
                         uint32_t status, bool no_user) {
    if (httplog_state == 0) {
        return;
    }
    if (status == kLoginPageOk) {
        status = 0;
    }
    // The thread's texts for its request's log lines.
    struct log_texts {
        std::string request_text;
        std::string absolute_url;
        std::string line;
        std::string referer;
    };
    thread_local log_texts texts KS_STARTUP_TLS;
    log_texts& mine = *thread_object(&texts);
    std::string& request_text = mine.request_text;
    std::string& absolute_url = mine.absolute_url;
    std::string& line = mine.line;
    std::string& referer = mine.referer;
    request_text.clear();
    absolute_url.clear();
    VxConnector* connector = context != nullptr ? context->connector : nullptr;
    const char* uri_given =
        request != nullptr && request->getUrl().getHasURI() ? request->getUrl().getURI().c_str()
                                                            : nullptr;
    // The request's text and its absolute URL are for the audit record only.
    bool audit = httplog_http_audit_on != 0 || (httplog_state & HTTPLOG_HTTP_AUDIT) != 0;
    if (uri_given != nullptr && audit) {
        bool https = connector != nullptr && connector->getListener() != nullptr &&
                     connector->getWebType() == 2;
        const char* host = request_header(request, HTTP_HDR_HOST);
        request_text.append(method(request)).append(" ").append(missing(host) ? "-" : host);
        request_text.append(uri_given).append(" ").append(version(request));
        if ((httplog_state & HTTPLOG_HTTP_AUDIT) != 0) {
            absolute_url.append(https ? "HTTPS://" : "HTTP://")
                .append(missing(host) ? "-" : host)
                .append(uri_given);
        }
    }
    if (no_user) {
        if ((httplog_state & HTTPLOG_HTTP_AUDIT) != 0) {
            uint32_t st = 0;
            VRAuditEvent event = KSAuditEventStart(
                vx_audit_sink.http_unsuccessful, connector != nullptr && connector->getListener() != nullptr
                                         ? connector->getWebType()
                                         : 1,
                1, &st);
            if (event != nullptr) {
                ks_audit_common_fields_t common{};
                common.kind = 5;
                common.status = status;
                KSAuditEventAddCommon(event, &common, &st);
                KSLogEventCommit(&event, &st);
            }
        }
        return;
    }
    // The client address text is for the audit only.
    char client[96];
    client[0] = '\0';
    if (httplog_http_audit_on != 0) {
        const char* peer = connector != nullptr ? connector->getAddrString() : "unknown";
        if (vx_cfg.logging_log_client_port != 0 && connector != nullptr) {
            snprintf(client, sizeof client, "%s[%u]", peer,
                     static_cast<unsigned>(connector->getPort()));
        } else {
            snprintf(client, sizeof client, "%s", peer);
        }
    }
    referer.clear();
    // The referer text is for the referer log and the audit record.
    const char* given_referer = audit || (httplog_state & HTTPLOG_REFERERS) != 0
                                    ? request_header(request, HTTP_HDR_REFERER)
                                    : nullptr;
    if (given_referer != nullptr) {
        const char* slash = strchr(given_referer, '/');
        const char* colon = strchr(given_referer, ':');
        bool partial = slash != nullptr && (colon == nullptr || slash < colon);
        if (vx_cfg.logging_standardize_referer_headers != 0 && partial &&
            given_referer[0] != '/' && uri_given != nullptr) {
            referer.append(uri_given);
        }
        referer.append(given_referer);
    }
    const char* agent = "";
    azn_string_t browser = nullptr;
    // The browser information is looked up only for the agent log and the audit.
    bool want_agent = (httplog_state & HTTPLOG_AGENTS) != 0 || httplog_http_audit_on != 0;
    if (want_agent && context != nullptr && context->client_ident.creds != AZN_C_INVALID_HANDLE &&
        azn_creds_get_attr_value_string(context->client_ident.creds, 0, azn_cred_browser_info,
                                        &browser) == 0 &&
        browser != nullptr) {
        agent = browser;
    }
    if ((httplog_state & HTTPLOG_REQUESTS) != 0) {
        httplog_format_line(vx_cfg.logging_request_log_format, context, request, response, &line);
        if (line.size() > 2) {
            write_event(g_sinks.requests, line.data(), line.size());
        }
    }
    if ((httplog_state & HTTPLOG_REFERERS) != 0 && uri_given != nullptr) {
        line.clear();
        put_value(&line, referer.data(), referer.size());
        line.append(" -> ");
        put_value(&line, uri_given);
        if (referer.size() + strlen(uri_given) + 7 >= kShortLine) {
            KSLogEvent("http.ref", "%s\n", line.c_str());
        } else {
            line.append("\r\n");
            write_event(g_sinks.referers, line.data(), line.size());
        }
    }
    if ((httplog_state & HTTPLOG_AGENTS) != 0) {
        line.clear();
        put_value(&line, agent);
        if (strlen(agent) + 5 >= kShortLine) {
            KSLogEvent("http.agent", "%s\n", line.c_str());
        } else {
            line.append("\r\n");
            write_event(g_sinks.agents, line.data(), line.size());
        }
    }
    if (request != nullptr && httplog_http_audit_on != 0) {
        httplog_audit_request(context, request, response, audit_indication, status,
                              absolute_url.empty() ? nullptr : absolute_url.c_str(), client,
                              decoded_uri(request), request_text.c_str(), referer.c_str(), agent);
    }
    if (browser != nullptr) {
        azn_release_string(&browser);
    }
}
