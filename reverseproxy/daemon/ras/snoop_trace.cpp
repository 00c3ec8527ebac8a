/*
 * Turns HTTP message heads and free text into entries of the debug trace component, and makes the
 * two runtime trace handles at start-up. Each exported snoop function picks its banner and goes
 * through request_dump or response_dump to dump, which checks the level and a null message inline.
 * Only then does dump_to build the text in a memory buffer, mask it and hand it over as one trace
 * entry. debug_log_text shares the level check and traces its text as given.
 */
#include "reverseproxy/daemon/ras/snoop_trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "webruntime/webcore/snoop.h"
#include "webruntime/webmsg/webmsg.h"

ks_trace_component_public* g_vx_debug_trace = nullptr;
vrwtrace_s_t* g_vx_ssl_trace = nullptr;
vrwtrace_s_t* g_vx_authn_trace = nullptr;

ks_trace_component_public* vx_debug_trace_component() {
    // The static is initialised once, on the first call, even when g_vx_debug_trace is already
    // set. A failed registration is kept as null and not tried again.
    static ks_trace_component_public* registered = [] {
        ks_trace_component_public* r = nullptr;
        return ks_trace_register_component("ksweb.debug", &r) == 0 ? r : nullptr;
    }();
    return g_vx_debug_trace != nullptr ? g_vx_debug_trace : registered;
}

void web_trace_init() {
    vrwtrace_setup();
    g_vx_ssl_trace = vrwtrace_init(wnd_svc_handle, 6);
    SSLConnection::setTrvTraceComp(g_vx_ssl_trace);
    g_vx_authn_trace = vrwtrace_init(wnd_svc_handle, 19);
}

namespace {

// Folds "no component" and "level too low" into one null result, so callers test a single pointer.
ks_trace_component_public* debug_at(uint32_t level) {
    ks_trace_component_public* c = vx_debug_trace_component();
    return c != nullptr && c->level.load(std::memory_order_relaxed) >= level ? c : nullptr;
}

const char kTrailer[] = "---------------------------------------------------\n\n";

// The dump itself, out of the callers' line: the level is looked at first, inline.
template <typename Message, typename Writer>
[[gnu::noinline, gnu::cold]] void dump_to(ks_trace_component_public* c, const char* banner,
                                          Message* message, Writer write) {
    BufferStream buffer;
    buffer.doWrite(banner);
    char thread[48];
    snprintf(thread, sizeof thread, "Thread_ID:%u\r\n", static_cast<unsigned>(syscall(SYS_gettid)));
    buffer.doWrite(thread);
    HTTPWriter writer;
    write(writer, message, &buffer);
    buffer.doWrite(kTrailer);
    // Masking edits the gathered text itself, so it must follow the last message write and precede
    // ks_trace.
    vrw_snoop_mask(buffer.getBuffer(), buffer.getLength());
    // Appends one zero byte, the terminator that "%s" needs; coming after the mask, it stays out
    // of the masked length.
    buffer.doWrite("", 1);
    ks_trace(c, __FILE__, __LINE__, 2, "%s", buffer.getBuffer());
}

template <typename Message, typename Writer>
inline void dump(const char* banner, Message* message, Writer write) {
    ks_trace_component_public* c = debug_at(2);
    if (c != nullptr && message != nullptr) [[unlikely]] {
        dump_to(c, banner, message, write);
    }
}

inline void request_dump(const char* banner, HTTPRequest* request) {
    dump(banner, request, [](HTTPWriter& w, HTTPRequest* m, OutByteStream* out) {
        w.writeRequestHead(m, out);
    });
}

inline void response_dump(const char* banner, HTTPResponse* response) {
    dump(banner, response, [](HTTPWriter& w, HTTPResponse* m, OutByteStream* out) {
        w.writeResponseHead(m, out);
    });
}

}  // namespace

void debug_log_text(const char* text, int32_t length) {
    if (text == nullptr || length < 0) {
        return;
    }
    ks_trace_component_public* c = debug_at(2);
    if (c == nullptr) {
        return;
    }
    // A positive length is an upper bound: "abcdef" with 4 gives "abcd", "ab" with 4 gives "ab".
    // The copy supplies the terminator.
    size_t n = length == 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    std::string copy(text, n);
    ks_trace(c, __FILE__, __LINE__, 2, "%s", copy.c_str());
}

void snoop_client_request(HTTPRequest* request) {
    request_dump("----------------- Browser ===> KS -----------------\n", request);
}

void snoop_jct_request(HTTPRequest* request) {
    request_dump("----------------- KS ===> BackEnd -----------------\n", request);
}

void snoop_client_response(HTTPResponse* response) {
    response_dump("----------------- Browser <=== KS -----------------\n", response);
}

void snoop_jct_response(HTTPResponse* response) {
    response_dump("----------------- KS <=== BackEnd -----------------\n", response);
}
