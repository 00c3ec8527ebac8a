#include "reverseproxy/daemon/http/filters/modules/connmgmt/conn_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kBadGateway = 0x38cf0431;  // HTTP 502

// The bytes of a chunk being gathered, with room before them for its size line and after
// them for the chunk's end and the last chunk, so that a chunk written at a flush or at the end
// leaves as one write. Fewer than CONN_FILTER_CHUNK_SIZE bytes are ever gathered.
constexpr size_t kLineRoom = 18;  // 16 hex digits, CR LF
constexpr size_t kTailRoom = 7;   // CR LF "0" CR LF CR LF
constexpr size_t kChunkRoom = kLineRoom + CONN_FILTER_CHUNK_SIZE + kTailRoom;

struct kept_room;

struct conn_filter_state {
    h_s_t* context;
    HTTPRequest* request;
    bool chunking;
    kept_room* keptFrom;  // the thread's kept room that room is, or null (room is its own)
    char* room;           // kChunkRoom bytes, taken when chunking is switched on
    size_t gathered;
    kept_room* stateFrom;  // the thread's record whose state this is, or null (allocated)
};

// Each thread keeps one filter state and one chunk room for the answers it writes (one at a
// time, normally); a second answer while one is taken gets its own.
struct kept_room {
    char* room = nullptr;
    bool taken = false;
    bool stateTaken = false;
    conn_filter_state state{};
    ~kept_room() { free(room); }
};

// Not inlined: a caller keeps the record's address, where an inlined thread_local would be
// looked up again after every call.
[[gnu::noinline]] kept_room* thread_room() {
    thread_local kept_room kept KS_STARTUP_TLS;
    return &kept;
}

bool take_room(conn_filter_state* s) {
    kept_room* kept = thread_room();
    if (!kept->taken) {
        if (kept->room == nullptr) {
            kept->room = static_cast<char*>(malloc(kChunkRoom));
        }
        if (kept->room != nullptr) {
            kept->taken = true;
            s->room = kept->room;
            s->keptFrom = kept;
            return true;
        }
    }
    s->room = static_cast<char*>(malloc(kChunkRoom));
    s->keptFrom = nullptr;
    return s->room != nullptr;
}

void give_room(conn_filter_state* s) {
    if (s->room == nullptr) {
        return;
    }
    if (s->keptFrom == nullptr) {
        free(s->room);
    } else {
        s->keptFrom->taken = false;
    }
    s->room = nullptr;
}

// Writes the chunk's size line (lower-case hex) to end just before at; returns its start.
char* put_size_line(char* at, uint64_t size) {
    static const char kHex[] = "0123456789abcdef";
    *--at = '\n';
    *--at = '\r';
    do {
        *--at = kHex[size & 15];
        size >>= 4;
    } while (size != 0);
    return at;
}

// An unsigned decimal number of at most 19 digits (no sign, blanks after it allowed).
bool parse_length(const char* text, uint64_t* value) {
    const char* p = text;
    uint64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 19) {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    *value = v;
    return digits > 0 && *p == '\0';
}

void decide(conn_filter_state* s, HTTPResponse* response, uint8_t* chunked) {
    uint8_t close = (s->context->flags & HST_KEEP_ALIVE) == 0 ? 1 : 0;
    setResponseConnection(s->request, response, chunked, &close);
    if (close != 0) {
        s->context->flags &= ~HST_KEEP_ALIVE;
    }
}

int conn_header(void* ctx, HTTPMessage* message, uint32_t* status) {
    auto* s = static_cast<conn_filter_state*>(ctx);
    auto* response = static_cast<HTTPResponse*>(message);
    s->context->response_bytes = 0;
    // The length the HTML filter kept for the compression's size check is the pipe's own:
    // no client gets it.
    response->getHeaders().remove(HTTP_HDR_X_OLD_CONTENT_LENGTH);
    bool body = responseHasBody(s->request, response) != 0;
    // Transfer codings a back end applied can reach only an HTTP/1.1 client.
    const char* codings = response->getHeaders().get(HTTP_HDR_TRANSFER_ENCODING);
    if (body && codings != nullptr && *codings != '\0' &&
        strcmp(s->request->getHTTPVersion().c_str(), "HTTP/1.1") != 0) {
        *status = kBadGateway;
        return 1;
    }
    const char* length = response->getHeaders().get(HTTP_HDR_CONTENT_LENGTH);
    if (length != nullptr) {
        uint64_t value = 0;
        if (!parse_length(length, &value)) {
            *status = CONN_FILTER_BAD_CONTENT_LENGTH;
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, CONN_FILTER_BAD_CONTENT_LENGTH, "");
            return 1;
        }
        s->context->response_bytes = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
        decide(s, response, nullptr);
        return 1;
    }
    if (!body) {
        decide(s, response, nullptr);
        return 1;
    }
    uint8_t chunked = 0;
    decide(s, response, vx_cfg.server_chunk_responses != 0 ? &chunked : nullptr);
    if (chunked != 0) {
        if (!take_room(s)) {
            *status = 0x38cf0096;  // NTXWA0150E, no memory
            return 1;
        }
        s->chunking = true;
    }
    return 0;
}

// One chunk of the gathered bytes and then data, and (last) the last chunk after it; false
// when a write failed.
bool write_chunk(conn_filter_state* s, filter_pipe* next, const char* data, uint64_t length,
                 bool last, uint32_t* status) {
    char* gathered = s->room + kLineRoom;
    char* line = put_size_line(gathered, s->gathered + length);
    char* tail = gathered + s->gathered;
    size_t first = static_cast<size_t>(tail - line);
    if (length == 0) {
        // Nothing follows the gathered bytes: the chunk's end (and the last chunk) go with them.
        memcpy(tail, last ? "\r\n0\r\n\r\n" : "\r\n", last ? 7 : 2);
        first += last ? 7 : 2;
        filter_pipe_write(next, line, first, status);
    } else {
        filter_pipe_write(next, line, first, status);
        if (*status == 0) {
            filter_pipe_write(next, data, length, status);
        }
        if (*status == 0) {
            filter_pipe_write(next, last ? "\r\n0\r\n\r\n" : "\r\n", last ? 7 : 2, status);
        }
    }
    s->gathered = 0;
    return *status == 0;
}

int conn_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
              uint64_t* consumed, uint32_t* status) {
    auto* s = static_cast<conn_filter_state*>(ctx);
    *consumed = length;
    uint64_t total = uint64_t{s->context->response_bytes} + length;
    s->context->response_bytes = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    if (!s->chunking) {
        filter_pipe_write(next, data, length, status);
        return *status != 0 ? 1 : 0;
    }
    uint64_t t = s->gathered + length;
    if (t >= CONN_FILTER_CHUNK_SIZE || (length == 0 && t > 0)) {
        if (!write_chunk(s, next, data, length, false, status)) {
            return 1;
        }
    } else if (length > 0) {
        memcpy(s->room + kLineRoom + s->gathered, data, length);
        s->gathered += length;
    }
    if (length == 0) {
        filter_pipe_write(next, nullptr, 0, status);
        if (*status != 0) {
            return 1;
        }
    }
    return 0;
}

void conn_close(common_filter* record, uint8_t abort, uint32_t*) {
    auto* s = static_cast<conn_filter_state*>(record->filter_ctx);
    if (s->chunking) {
        if (abort == 0) {
            uint32_t status = 0;
            if (s->gathered > 0) {
                write_chunk(s, record->next, nullptr, 0, true, &status);
            } else {
                filter_pipe_write(record->next, "0\r\n\r\n", 5, &status);
            }
        }
        give_room(s);
    }
    if (s->stateFrom != nullptr) {
        s->stateFrom->stateTaken = false;
    } else {
        free(s);
    }
}

}  // namespace

void conn_filter_init(filter_pipe* element, filter_pipe* next, h_s_t* context,
                      HTTPRequest* request, uint32_t* status) {
    kept_room* kept = thread_room();
    conn_filter_state* s = &kept->state;
    if (kept->stateTaken) {
        s = static_cast<conn_filter_state*>(xmalloc(sizeof(conn_filter_state)));
        s->stateFrom = nullptr;
    } else {
        kept->stateTaken = true;
        s->stateFrom = kept;
    }
    s->context = context;
    s->request = request;
    s->chunking = false;
    s->keptFrom = nullptr;
    s->room = nullptr;
    s->gathered = 0;
    common_filter_add(element, next, conn_header, conn_data, conn_close, s);
    *status = 0;
}
