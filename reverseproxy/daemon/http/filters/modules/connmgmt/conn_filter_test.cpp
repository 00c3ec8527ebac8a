/*
 * Sends whole responses through the chunking filter and a client element into a scripted wire,
 * then checks the bytes and the context that the run leaves. A PipeRun holds the inputs, and go()
 * performs the run and fills in the results, with the wire split into head and body. The tests
 * compare these with tables of cases: chunk sizes, framing against closing, refused heads, and
 * runs that abort or fail. A run builds its own streams, request and pipe, but the chunk-responses
 * setting is global, so go() sets it every time.
 */
#include "reverseproxy/daemon/http/filters/modules/connmgmt/conn_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

// One response through the pipe chunking filter -> client element.
struct PipeRun {
    std::string version = "HTTP/1.1";
    std::string method = "GET";
    std::string connection;  // the request's Connection header ("" none)
    uint32_t code = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Each number is the length of one doWrite call, so {300, 0, 200} writes 300 bytes, flushes,
    // then writes 200.
    std::vector<size_t> blocks;  // body writes; 0 is a flush
    bool chunkResponses = true;
    bool abort = false;
    uint32_t failWriteAfter = 0;  // the wire fails once it holds this many bytes (0: never)

    uint32_t headerStatus = 0;
    uint32_t writeStatus = 0;
    std::string head;
    std::string body;
    uint32_t length = 0;
    bool keepAlive = false;

    // Sends head, body blocks and close in that order, then copies the results out while context
    // and wire still exist. The streams and the pipe are locals, so the members may keep no
    // pointer to them.
    PipeRun& go() {
        vx_cfg.server_chunk_responses = chunkResponses ? 1 : 0;
        ScriptStream wire;
        BufferedDuplexStream stream(&wire, 1, 1, false);
        h_s_t context{};
        // The flag starts set, so a false keepAlive afterwards shows that the run cleared it.
        context.flags = HST_KEEP_ALIVE;
        context.client_stream = &stream;
        HTTPRequest request;
        request.setHTTPVersion(version.c_str());
        request.setMethod(method.c_str());
        if (!connection.empty()) {
            request.getHeaders().put("connection", connection.c_str());
        }
        HTTPResponse response;
        response.setStatusCode(code);
        response.setStatusMsg("OK");
        for (const auto& [name, value] : headers) {
            response.getHeaders().put(name.c_str(), value.c_str());
        }
        filter_pipe client{};
        filter_pipe chunk{};
        // Starts at 1 so that the check below cannot pass unless an init call wrote 0.
        uint32_t st = 1;
        client_pipe_init(&client, &context, &st);
        conn_filter_init(&chunk, &client, &context, &request, &st);
        EXPECT_EQ(0u, st);
        // From here this name hides the string member connection, which has already been used for
        // the request header above.
        ClientConnection connection;
        ClientOutputStream out(&chunk, nullptr, nullptr, &connection);
        headerStatus = out.writeHeader(&response);
        std::string data;
        for (size_t n : blocks) {
            // Stops at the first failure, so writeStatus keeps that status and no block follows a
            // refused head.
            if (headerStatus != 0 || writeStatus != 0) {
                break;
            }
            // The fill letter comes from the size of the block before: 'a' at first, then after
            // 100 bytes 100 % 26 = 22, which gives 'w'.
            data.assign(n, static_cast<char>('a' + data.size() % 26));
            if (failWriteAfter != 0 && wire.written.size() >= failWriteAfter) {
                wire.failWrite = 0x38cfc1a0;
            }
            uint64_t taken = 0;
            writeStatus = out.doWrite(data.data(), n, &taken);
        }
        uint32_t cs = 0;
        // Closing has to come before the wire is read, since a normal close sends the remaining
        // buffered bytes and the last chunk.
        filter_pipe_close(&chunk, abort ? 1 : 0, &cs);
        size_t end = wire.written.find("\r\n\r\n");
        head = end == std::string::npos ? wire.written : wire.written.substr(0, end + 4);
        body = end == std::string::npos ? "" : wire.written.substr(end + 4);
        length = context.response_bytes;
        keepAlive = (context.flags & HST_KEEP_ALIVE) != 0;
        return *this;
    }
};

size_t total(const std::vector<size_t>& blocks) {
    size_t n = 0;
    for (size_t b : blocks) {
        n += b;
    }
    return n;
}

// The chunk sizes of a chunked body, up to and with its last chunk (0); {} when it is not
// framed as chunks ending in "0\r\n\r\n".
std::vector<size_t> chunk_sizes(const std::string& body) {
    std::vector<size_t> sizes;
    size_t at = 0;
    for (;;) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) {
            return {};
        }
        // Sizes are hexadecimal. For "12c" at 0 the line end is at 3 and n is 300, so the data
        // runs from 5 to 304 and its closing CRLF must be at 305.
        size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
        sizes.push_back(n);
        at = eol + 2 + n;
        if (body.compare(at, 2, "\r\n") != 0) {
            return {};
        }
        at += 2;
        if (n == 0) {
            // Bytes after the last chunk make the whole body invalid, not just its tail.
            return at == body.size() ? sizes : std::vector<size_t>{};
        }
    }
}

}  // namespace

// The expected sizes follow from the 5120-byte minimum: 100-byte blocks first reach it at 52
// blocks, 5200 bytes, so 12000 bytes give 5200, 5200 and a rest of 1600.
TEST(ConnFilter, ChunkSizes) {
    struct Case {
        const char* what;
        std::vector<size_t> blocks;
        std::vector<size_t> sizes;
        const char* firstLine;
    };
    const Case cases[] = {
        {"100-byte blocks: chunks of at least 5120 bytes, the first 5200, a short last one",
         std::vector<size_t>(120, 100), {5200, 5200, 1600, 0}, "1450\r\n"},
        {"one block of 10000 bytes is one chunk", {10000}, {10000, 0}, "2710\r\n"},
        {"a flush sends what is buffered at once", {300, 0, 200}, {300, 200, 0}, "12c\r\n"},
        {"a flush with nothing buffered sends no empty chunk", {0, 5120, 0}, {5120, 0}, "1400\r\n"},
        {"an empty body is the last chunk alone", {}, {0}, "0\r\n"},
    };
    for (const Case& c : cases) {
        PipeRun r;
        r.blocks = c.blocks;
        r.go();
        EXPECT_EQ(0u, r.headerStatus) << c.what;
        EXPECT_NE(std::string::npos, r.head.find("transfer-encoding: chunked\r\n")) << r.head;
        EXPECT_EQ(std::string::npos, r.head.find("connection:")) << c.what;
        EXPECT_EQ(c.sizes, chunk_sizes(r.body)) << c.what;
        // rfind from position 0 tests for a prefix. The size line is hexadecimal: 1450 is 5200 and
        // 2710 is 10000.
        EXPECT_EQ(0u, r.body.rfind(c.firstLine, 0)) << c.what;
        EXPECT_EQ(total(c.blocks), r.length) << c.what;
        EXPECT_TRUE(r.keepAlive) << c.what;
    }
}

// The cases vary a plain HTTP/1.1 GET and check whether the body is framed and whether the
// connection survives. Where the length is unknown and chunks are not possible, closing is the
// only end mark the client gets.
TEST(ConnFilter, ConnectionAndFraming) {
    struct Case {
        const char* what;
        PipeRun run;
        const char* inHead;     // a line the head holds ("" none)
        const char* notInHead;  // a text it does not hold
        bool keepAlive;
        bool raw;  // the body went out as written
    };
    // The default body is 6000 + 100 = 6100 bytes, the number that the content-length cases
    // announce.
    auto with = [](auto change) {
        PipeRun r;
        r.blocks = {6000, 100};
        change(r);
        return r;
    };
    const Case cases[] = {
        {"HTTP/1.0 with an unknown length: no chunks, the connection closes after the body",
         with([](PipeRun& r) { r.version = "HTTP/1.0"; }), "connection: close\r\n",
         "transfer-encoding", false, true},
        {"HTTP/1.0 keep-alive with an unknown length still closes",
         with([](PipeRun& r) {
             r.version = "HTTP/1.0";
             r.connection = "Keep-Alive";
         }),
         "connection: close\r\n", "chunked", false, true},
        {"chunk-responses off: unframed and closing",
         with([](PipeRun& r) { r.chunkResponses = false; }), "connection: close\r\n",
         "transfer-encoding", false, true},
        {"a valid content-length passes through and keeps the connection",
         with([](PipeRun& r) {
             r.headers = {{"content-length", "6100"}};
         }),
         "content-length: 6100\r\n", "transfer-encoding", true, true},
        {"HTTP/1.0 keep-alive with a known length stays open",
         with([](PipeRun& r) {
             r.version = "HTTP/1.0";
             r.connection = "keep-alive";
             r.headers = {{"content-length", "6100"}};
         }),
         "connection: keep-alive\r\n", "transfer-encoding", true, true},
        {"a response to HEAD is not chunked",
         with([](PipeRun& r) {
             r.method = "HEAD";
             r.blocks = {};
         }),
         "", "transfer-encoding", true, true},
        {"a 304 is not chunked",
         with([](PipeRun& r) {
             r.code = 304;
             r.blocks = {};
         }),
         "", "transfer-encoding", true, true},
    };
    for (const Case& c : cases) {
        // go() writes its results into the object, so the constant case is copied first.
        PipeRun r = c.run;
        r.go();
        EXPECT_EQ(0u, r.headerStatus) << c.what;
        if (*c.inHead != '\0') {
            EXPECT_NE(std::string::npos, r.head.find(c.inHead)) << c.what << "\n" << r.head;
        }
        EXPECT_EQ(std::string::npos, r.head.find(c.notInHead)) << c.what << "\n" << r.head;
        EXPECT_EQ(c.keepAlive, r.keepAlive) << c.what;
        if (c.raw) {
            EXPECT_EQ(total(r.blocks), r.body.size()) << c.what;
        }
        uint32_t expected = static_cast<uint32_t>(total(r.blocks));
        for (const auto& [name, value] : r.headers) {
            if (name == "content-length") {
                expected = static_cast<uint32_t>(std::stoul(value));
            }
        }
        EXPECT_EQ(expected, r.length) << c.what;
    }
}

TEST(ConnFilter, HeadsThatCannotBeFramedAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        uint32_t status;
    };
    const Case cases[] = {
        {"a negative content-length", "HTTP/1.1", {{"content-length", "-1"}}, 0x38cf07ac},
        {"a content-length that is no number", "HTTP/1.1", {{"content-length", "12abc"}},
         0x38cf07ac},
        {"an empty content-length", "HTTP/1.1", {{"content-length", ""}}, 0x38cf07ac},
        {"a content-length past 64 bits", "HTTP/1.1",
         {{"content-length", "99999999999999999999999"}}, 0x38cf07ac},
        {"transfer codings kept for an HTTP/1.0 client", "HTTP/1.0",
         {{"transfer-encoding", "gzip"}}, 0x38cf0431},
    };
    for (const Case& c : cases) {
        PipeRun r;
        r.version = c.version;
        r.headers = c.headers;
        // This block must not go out: go() breaks off after the failed head, so length stays 0
        // too.
        r.blocks = {10};
        r.go();
        EXPECT_EQ(c.status, r.headerStatus) << c.what;
        EXPECT_EQ("", r.head) << c.what;
        EXPECT_EQ(0u, r.length) << c.what;
    }
    // The same codings towards HTTP/1.1 stay, chunked last.
    PipeRun ok;
    ok.headers = {{"transfer-encoding", "gzip"}};
    ok.blocks = {10};
    ok.go();
    EXPECT_EQ(0u, ok.headerStatus);
    EXPECT_NE(std::string::npos, ok.head.find("transfer-encoding: gzip, chunked\r\n")) << ok.head;
}

TEST(ConnFilter, AbortAndWriteFailuresEndTheChunks) {
    PipeRun aborted;
    // 200 bytes stay below the 5120-byte minimum, so they are still in the filter's buffer when
    // the abort comes.
    aborted.blocks = {100, 100};
    aborted.abort = true;
    aborted.go();
    EXPECT_EQ("", aborted.body) << "buffered bytes and the last chunk are dropped";

    PipeRun failing;
    failing.blocks = {6000, 6000, 6000};
    failing.failWriteAfter = 1;
    failing.go();
    EXPECT_NE(0u, failing.writeStatus);
    // A last chunk would tell the client that the cut-off body is complete. The size line of a
    // 6000-byte chunk, 1770, also ends in 0, but data and no second CRLF follows it, so only a
    // last chunk can match.
    EXPECT_EQ(std::string::npos, failing.body.find("0\r\n\r\n"));
}
