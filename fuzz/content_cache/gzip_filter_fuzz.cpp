// The first bytes choose the level and the piece sizes; the rest is the body. The filter's
// output must be one gzip member that inflates to the body.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/compression/compresscheck.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"

namespace {

// Takes the whole piece and reports success, so a short write or an error seen by the filter never
// starts here. ctx must be the std::string given to filter_pipe_init.
uint32_t sink(void* ctx, filter_pipe*, const char* p, uint64_t n, uint64_t* consumed,
              uint32_t* status) {
    static_cast<std::string*>(ctx)->append(p, n);
    *consumed = n;
    *status = 0;
    return 0;
}

// The loaded table outlives one input, so it is rebuilt only when the level changes. The level is
// remembered only after a successful load.
void load_level(int level) {
    static int loaded = -1;
    if (loaded == level) {
        return;
    }
    std::string name = "*/*";
    std::string value = "0:" + std::to_string(level);
    config_stanza_entry e{name.data(), value.data(), static_cast<uint32_t>(name.size()),
                          static_cast<uint32_t>(value.size())};
    // The one entry is passed as a begin and end pointer pair, &e and &e + 1. It points into name
    // and value, which live until the load returns.
    config_stanza_entries mime{nullptr, 1, &e, &e + 1};
    config_stanza_entries agents{nullptr, 0, nullptr, nullptr};
    std::string reason;
    std::string entry;
    if (!compresscheck_load(&agents, &mime, &reason, &entry)) {
        std::abort();
    }
    loaded = level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Keeps the level within 1 to 9: a byte of 8 gives 9, a byte of 9 gives 1 again.
    load_level(1 + data[0] % 9);
    uint8_t pieces = data[1];
    data += 2;
    size -= 2;
    HTTPRequest request;
    request.setMethod("GET");
    request.getHeaders().put("accept-encoding", "gzip");
    HTTPResponse response;
    response.setStatusCode(200);
    response.getHeaders().put("content-type", "text/html");
    ClientConnection connection;
    std::string out;
    filter_pipe last{};
    filter_pipe_init(&last, nullptr, &out, nullptr, sink, nullptr);
    filter_pipe element{};
    int compressed = 0;
    uint32_t st = 0;
    if (!compressCheckRequest(&request, &response, &connection, &element, &last, &compressed,
                              &st) ||
        filter_pipe_header(&element, &response, nullptr) != 0 || compressed != 1) {
        std::abort();
    }
    // Piece sizes from the second byte's bits; a zero-length piece is a flush.
    size_t at = 0;
    // The pattern repeats every eight steps, and the eighth takes all that is left if its bit is
    // clear, so the loop ends even when pieces is 0. A piece never exceeds the remainder. With
    // size 10 and pieces 0x01, the steps are 4 bytes, six flushes, then 6 bytes.
    for (int i = 0; at < size; ++i) {
        size_t n = ((pieces >> (i % 8)) & 1) != 0 ? 1 + (size - at) / 3 : 0;
        if (i % 8 == 7 && n == 0) {
            n = size - at;
        }
        filter_pipe_write(&element, reinterpret_cast<const char*>(data) + at, n, &st);
        if (st != 0) {
            std::abort();
        }
        at += n;
    }
    uint32_t cs = 0;
    filter_pipe_close(&element, 0, &cs);
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper; 15 is the largest
    // window.
    inflateInit2(&z, 16 + 15);
    z.next_in = reinterpret_cast<Bytef*>(out.data());
    z.avail_in = static_cast<uInt>(out.size());
    // The spare byte lets output longer than the body show up as a wrong count.
    std::vector<unsigned char> back(size + 1);
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    int rc = inflate(&z, Z_FINISH);
    size_t got = back.size() - z.avail_out;
    // Input left over after the stream's end would mean trailing bytes or a second member.
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole || got != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) {
        std::abort();
    }
    return 0;
}
