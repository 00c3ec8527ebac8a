#include "reverseproxy/daemon/http/filters/modules/compression/compresscheck.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/compression/gzip_crc.h"
#include "reverseproxy/daemon/http/protocol/http_header_token_iterator.h"
#include "reverseproxy/daemon/http/protocol/http_io_trace.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/accept_list.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// The output gathers here across data calls and goes on when full, at a flush and at the
// end, so a page leaves in a few large pieces rather than one per deflate block.
constexpr size_t kOutSize = 16384;
// Raw deflate (the member's header and trailer are ours) over a 32 KB window, memory level 8
// (zlib's default: a 32,768-entry hash table, 16,384 symbols a block), as common gzip servers
// use. Level 7 halves the table and is about 5% faster at level 1, but its output is some
// tenths of a percent larger on most HTML, CSS and script files.
constexpr int kMemLevel = 8;
// The RFC 1952 member header: deflate, no flags, no time, no extra flags, unknown OS.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};

struct compress_state {
    compress_mime_entry entry;
    uint32_t crc = 0;
    bool header_pending = true;
    bool started = false;
    bool failed = false;  // deflate failed: the stream is ended, not kept
    int* compressed = nullptr;
    bool trace = false;
    std::string url;  // for the trace lines, kept only while tracing
    int z_level = -1;  // the level z is set up for, -1 while it is not
    z_stream z{};
    unsigned char out[kOutSize];
};

// Filter states kept between responses with their deflate streams set up. deflateInit2
// allocates about 260 KB (window, hash chains, pending output) that deflateEnd frees again;
// instead a response takes a kept state (one of its level when there is one) and gives it
// back reset. At most kKeep states stay idle (about 18 MB); a state over that is ended. The
// pool is never destroyed, so a worker still running at exit cannot reach a freed one.
constexpr size_t kKeep = 64;
struct state_pool {
    std::mutex mu;
    std::vector<compress_state*> idle;
};

state_pool& pool() {
    static state_pool* p = new state_pool;
    return *p;
}

void end_stream(compress_state* s) {
    if (s->z_level >= 0) {
        deflateEnd(&s->z);
        s->z_level = -1;
    }
}

// A state for a response of the level: a kept one with its stream as it is, else a new one.
compress_state* take_state(int level) {
    state_pool& p = pool();
    compress_state* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (!p.idle.empty()) {
            size_t i = p.idle.size() - 1;
            for (size_t j = p.idle.size(); j-- > 0;) {
                if (p.idle[j]->z_level == level) {
                    i = j;
                    break;
                }
            }
            s = p.idle[i];
            p.idle[i] = p.idle.back();
            p.idle.pop_back();
        }
    }
    if (s == nullptr) {
        return new compress_state;
    }
    s->crc = 0;
    s->header_pending = true;
    s->started = false;
    s->failed = false;
    s->compressed = nullptr;
    s->trace = false;
    s->url.clear();
    return s;
}

// Back to the pool with a reset stream (a stream that did not start is reset already), or
// freed (a failed stream, a full pool).
void give_state(compress_state* s) {
    if (s->z_level >= 0 && s->started && (s->failed || deflateReset(&s->z) != Z_OK)) {
        end_stream(s);
    }
    state_pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.idle.size() < kKeep) {
            p.idle.push_back(s);
            return;
        }
    }
    end_stream(s);
    delete s;
}

void log_zlib(uint32_t id, int code, const char* text) {
    VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, id, "%d%s", code,
              text != nullptr ? text : "(null)");
}

// One trace line with the request's URL for the "%s".
void trace(const compress_state* s, const char* format) {
    if (s->trace) {
        http_trace_detail(format, s->url.c_str());
    }
}

// Writes what the output buffer holds and empties it; false (status set) on a write error.
bool drain(compress_state* s, filter_pipe* next, uint32_t* status) {
    size_t produced = kOutSize - s->z.avail_out;
    s->z.next_out = s->out;
    s->z.avail_out = kOutSize;
    if (produced == 0) {
        return true;
    }
    filter_pipe_write(next, reinterpret_cast<const char*>(s->out), produced, status);
    return *status == 0;
}

// The member header opens the output buffer, before the first deflate output.
void start_member(compress_state* s) {
    s->header_pending = false;
    std::memcpy(s->out, kGzipHeader, sizeof kGzipHeader);
    s->z.next_out = s->out + sizeof kGzipHeader;
    s->z.avail_out = kOutSize - sizeof kGzipHeader;
}

// Runs deflate with the flush mode until it wants more input (or, for a flush, has emptied
// itself), writing the buffer each time it fills; a flush also writes what is left. False
// with the status on a failure.
bool run_deflate(compress_state* s, filter_pipe* next, int flush, uint32_t* status) {
    for (;;) {
        int rc = deflate(&s->z, flush);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            log_zlib(COMPRESS_S_FAILED, rc, s->z.msg);
            s->failed = true;
            *status = COMPRESS_S_ERROR;
            return false;
        }
        if (s->z.avail_out != 0) {
            break;
        }
        if (!drain(s, next, status)) {
            return false;
        }
    }
    return flush == Z_NO_FLUSH || drain(s, next, status);
}

int compress_header(void* ctx, HTTPMessage* message, uint32_t* status) {
    auto* s = static_cast<compress_state*>(ctx);
    trace(s, "[%s] last check of response headers");
    HTTPHeaderSet& headers = message->getHeaders();
    const char* length = headers.get(HTTP_HDR_CONTENT_LENGTH);
    if (length == nullptr) {
        length = headers.get(HTTP_HDR_X_OLD_CONTENT_LENGTH);
    }
    if (length != nullptr) {
        char* end = nullptr;
        long long n = std::strtoll(length, &end, 10);
        if (end != length && n < s->entry.min_size) {
            trace(s, "[%s] no compress: response too short");
            return 1;
        }
    } else {
        trace(s, "[%s] no content-length, compression OK");
    }
    if (headers.get(HTTP_HDR_CONTENT_ENCODING) != nullptr ||
        headers.get(HTTP_HDR_TRANSFER_ENCODING) != nullptr) {
        trace(s, "[%s] no compress: encoded already");
        return 1;
    }
    if (s->z_level != s->entry.level) {
        end_stream(s);
        s->z = z_stream{};
        int rc =
            deflateInit2(&s->z, s->entry.level, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            log_zlib(COMPRESS_S_INIT_FAILED, rc, s->z.msg);
            *status = COMPRESS_S_ERROR;
            return 1;
        }
        s->z_level = s->entry.level;
    }
    s->started = true;
    headers.remove(HTTP_HDR_CONTENT_LENGTH);
    headers.put(HTTP_HDR_CONTENT_ENCODING, "gzip");
    // The body now depends on the request's accept-encoding: caches are told so, after any
    // names the back end gave.
    const char* vary = headers.get(HTTP_HDR_VARY);
    if (vary == nullptr || *vary == '\0') {
        headers.put(HTTP_HDR_VARY, "Accept-Encoding");
    } else if (HTTPHeaderTokenIterator(vary, 0).hasToken("*") == 0 &&
               HTTPHeaderTokenIterator(vary, 0).hasTokenIgnoreCase("accept-encoding") == 0) {
        headers.append(HTTP_HDR_VARY, "Accept-Encoding", 0);
    }
    if (s->compressed != nullptr) {
        *s->compressed = 1;
    }
    trace(s, "[%s] compression OK, adding headers");
    return 0;
}

int compress_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                  uint64_t* consumed, uint32_t* status) {
    auto* s = static_cast<compress_state*>(ctx);
    *consumed = length;
    if (s->header_pending) {
        start_member(s);
    }
    if (length == 0) {
        s->z.next_in = nullptr;
        s->z.avail_in = 0;
        if (run_deflate(s, next, Z_SYNC_FLUSH, status)) {
            filter_pipe_write(next, data, 0, status);
        }
        return 0;
    }
    // zlib counts input in 32 bits: feed larger blocks in parts.
    while (length > 0) {
        uInt part = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        s->crc = gzip_crc32(s->crc, reinterpret_cast<const unsigned char*>(data), part);
        s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        s->z.avail_in = part;
        if (!run_deflate(s, next, Z_NO_FLUSH, status)) {
            return 0;
        }
        data += part;
        length -= part;
    }
    return 0;
}

void put_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Ends the member; false when it could not be written whole.
bool finish(compress_state* s, filter_pipe* next) {
    uint32_t status = 0;
    if (s->header_pending) {
        trace(s, "[%s]: writing gzip header for 0 length doc!");
        start_member(s);
    }
    s->z.next_in = nullptr;
    s->z.avail_in = 0;
    for (;;) {
        int rc = deflate(&s->z, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            log_zlib(COMPRESS_S_FAILED, rc, s->z.msg);
            s->failed = true;
            return false;
        }
        if (rc == Z_STREAM_END) {
            break;
        }
        if (s->z.avail_out == 0 && !drain(s, next, &status)) {
            return false;
        }
    }
    // The trailer goes with the last of the output when it fits.
    if (s->z.avail_out < 8 && !drain(s, next, &status)) {
        return false;
    }
    put_le32(s->z.next_out, static_cast<uint32_t>(s->crc));
    put_le32(s->z.next_out + 4, static_cast<uint32_t>(s->z.total_in));
    s->z.next_out += 8;
    s->z.avail_out -= 8;
    return drain(s, next, &status);
}

void compress_close(common_filter* record, uint8_t abort, uint32_t*) {
    auto* s = static_cast<compress_state*>(record->filter_ctx);
    if (!s->started) {
        trace(s, "[%s]: cleaning up for no compression");
    } else {
        trace(s, abort != 0 ? "[%s]: source I/O error aborting compression."
                            : "[%s]: finishing compression.");
        if (abort == 0 && !finish(s, record->next) && s->z_level >= 0) {
            // A member cut short: its stream is ended here, as an unfinished one.
            int rc = deflateEnd(&s->z);
            s->z_level = -1;
            if (rc != Z_OK) {
                log_zlib(COMPRESS_S_END_FAILED, rc, s->z.msg);
            }
        }
    }
    give_state(s);
}

}  // namespace

bool compress_accepted(const char* acceptEncoding) {
    static constexpr std::string_view kChoices[] = {"gzip", "identity"};
    return accept_encoding_choose(acceptEncoding, kChoices, 2) == 0;
}

bool compressCheckRequest(HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* connection, filter_pipe* element, filter_pipe* next,
                          int* compressed, uint32_t* status) {
    *status = 0;
    if (!compress_anything()) {
        return false;
    }
    const bool tracing = http_trace_on(9);
    const char* url = request->getUrl().getPath().c_str();
    auto refuse = [&](const char* format) {
        if (tracing) {
            http_trace_detail(format, url);
        }
        return false;
    };
    if (tracing) {
        http_trace_detail("[%s] compressCheckRequest", url);
    }
    const char* contentType = response->getHeaders().get(HTTP_HDR_CONTENT_TYPE);
    HTTPHeaderTokenIterator type(contentType != nullptr && *contentType != '\0'
                                     ? contentType
                                     : "unknown/unknown",
                                 0);
    compress_mime_entry entry{};
    if (!type.hasMore() || !compress_mime_entry_for(type.getToken(), &entry)) {
        return refuse("[%s] no compress: mime-type disabled");
    }
    if (responseHasBody(request, response) == 0) {
        return refuse("[%s] no compress: response can't have body");
    }
    if ((connection->getPopFlags() & POP_NO_COMPRESSION) != 0) {
        return refuse("[%s] no compress: policy");
    }
    if (!compress_accepted(request->getHeaders().get(HTTP_HDR_ACCEPT_ENCODING))) {
        return refuse("[%s] no compress: accept-encoding invalid");
    }
    if (!compress_user_agent_allowed(url, request->getHeaders().get(HTTP_HDR_USER_AGENT))) {
        return refuse("[%s] no compress: buggy user-agent");
    }
    compress_state* s = take_state(entry.level);
    s->entry = entry;
    s->compressed = compressed;
    if (tracing) {
        s->trace = true;
        s->url = url;
        http_trace_detail("[%s] initial compression checks OK.", url);
    }
    common_filter_add(element, next, compress_header, compress_data, compress_close, s);
    return true;
}
