/*
 * Drives hand-built chains of filter_pipe elements and checks three things: the order of the
 * callbacks, the bytes that reach a scripted wire, and the status handed back. Chains are built
 * back to front, because each element is given the address of the next, and the client element,
 * where there is one, comes last. The stub elements share one Log and pass body bytes on
 * themselves with filter_pipe_write, so a single string shows the whole pass. The later tests put
 * a ClientOutputStream on top of such chains and check the flag and cache key rules of
 * ClientConnection.
 */
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

// What the elements of one pipe saw, in order: "H<name>" header, "D<name><length>" data,
// "C<name><abort>" close, "f<name><length>" a common filter's data function.
struct Log {
    std::string text;
    void add(const std::string& s) { text += text.empty() ? s : " " + s; }
};

// A plain element that records its calls and forwards every byte to next; take limits the
// bytes it consumes per call.
struct Recorder {
    std::string name;
    Log* log;
    // The default takes everything offered. The partial-input case sets this by position, as in
    // {"a", &log, 4}, so the order of the fields matters.
    uint64_t take = ~0ull;
    uint32_t failHeader = 0;
    uint32_t failData = 0;
};

// Failure is reported through status alone; the return value stays 0 in both cases.
int rec_header(void* ctx, HTTPResponse*, uint32_t* status) {
    auto* r = static_cast<Recorder*>(ctx);
    r->log->add("H" + r->name);
    *status = r->failHeader;
    return 0;
}

uint32_t rec_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                  uint64_t* consumed, uint32_t* status) {
    auto* r = static_cast<Recorder*>(ctx);
    r->log->add("D" + r->name + std::to_string(length));
    // The call is logged before this test, so a failing element still shows up in the log (Db3)
    // although it consumes and forwards nothing.
    if (r->failData != 0) {
        *status = r->failData;
        *consumed = 0;
        return 0;
    }
    // With take 4 and 10 bytes offered, n is 4, then 4 of the remaining 6, then the last 2.
    uint64_t n = length < r->take ? length : r->take;
    *consumed = n;
    // Forwards just the n bytes reported as consumed; the rest is offered again, so sending it
    // here would duplicate it on the wire.
    filter_pipe_write(next, data, n, status);
    return 0;
}

void rec_close(void* ctx, uint8_t abort, uint32_t*) {
    auto* r = static_cast<Recorder*>(ctx);
    // std::to_string prints the uint8_t as a number, giving "0" or "1" rather than a control
    // character.
    r->log->add("C" + r->name + std::to_string(abort));
}

// A common filter's own state: its header and data answers, recorded calls, a freed mark.
struct Wrapped {
    std::string name;
    Log* log;
    // What wrap_header returns: 0 keeps the filter in the data path, 1 takes it out, and another
    // value such as 2 leaves its present mode alone.
    int headerAnswer = 0;
    int dataAnswer = 0;
    bool* freed = nullptr;
};

int wrap_header(void* ctx, HTTPMessage*, uint32_t*) {
    auto* w = static_cast<Wrapped*>(ctx);
    w->log->add("H" + w->name);
    return w->headerAnswer;
}

int wrap_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
              uint64_t* consumed, uint32_t* status) {
    auto* w = static_cast<Wrapped*>(ctx);
    w->log->add("f" + w->name + std::to_string(length));
    *consumed = length;
    // Forwards before answering, so the bytes of the very call that answers 1 still reach the next
    // element.
    filter_pipe_write(next, data, length, status);
    return w->dataAnswer;
}

void wrap_close(common_filter* record, uint8_t abort, uint32_t*) {
    // Unlike rec_close, this gets the filter's record, and finds its own state in filter_ctx.
    auto* w = static_cast<Wrapped*>(record->filter_ctx);
    w->log->add("C" + w->name + std::to_string(abort));
    if (w->freed != nullptr) {
        *w->freed = true;
    }
}

// The client side: a request context whose client stream records what reaches the wire.
struct Client {
    ScriptStream wire;
    // Declared after wire so that it is destroyed first and does not outlive the stream it points
    // to.
    BufferedDuplexStream stream{&wire, false};
    h_s_t context{};
    filter_pipe element{};
    Client() {
        context.client_stream = &stream;
        // Starts at 1 so that the check below proves the call itself stored 0; other tests here
        // use the same trick.
        uint32_t st = 1;
        client_pipe_init(&element, &context, &st);
        EXPECT_EQ(0u, st);
    }
    std::string sent() {
        // Output may still sit in the buffer, so it is pushed out before reading. A test that
        // cares whether a flush happened must look at wire directly instead.
        stream.flushOutput();
        return wire.written;
    }
};

struct ElementCase {
    const char* what;
    // Builds the pipe in front of the client element and drives it; returns the log.
    std::function<void(Log&, Client&)> run;
    const char* log;
    const char* wire;  // the bytes after the response head
};

}  // namespace

TEST(FilterPipe, ElementCases) {
    const ElementCase cases[] = {
        {"a head without a data callback sends writes to the first element that has one",
         [](Log& log, Client& c) {
             Recorder b{"b", &log};
             filter_pipe eb{};
             filter_pipe_init(&eb, &c.element, &b, rec_header, rec_data, rec_close);
             Recorder a{"a", &log};
             filter_pipe ea{};
             filter_pipe_init(&ea, &eb, &a, rec_header, nullptr, rec_close);
             uint32_t st = 1;
             // The write enters at ea, which has no data callback, so the log shows Db5 and no
             // Da5, while the close still visits both elements in pipe order.
             filter_pipe_write(&ea, "hello", 5, &st);
             EXPECT_EQ(0u, st);
             uint32_t cs = 0;
             filter_pipe_close(&ea, 0, &cs);
         },
         "Db5 Ca0 Cb0", "hello"},
        {"a pipe without data callbacks swallows writes with status 0",
         [](Log& log, Client&) {
             Recorder a{"a", &log};
             filter_pipe ea{};
             // There is no next element at all, so the write has to end here without reaching the
             // client's wire.
             filter_pipe_init(&ea, nullptr, &a, rec_header, nullptr, rec_close);
             uint32_t st = 1;
             filter_pipe_write(&ea, "lost", 4, &st);
             EXPECT_EQ(0u, st);
         },
         "", ""},
        {"a zero-length write reaches the first data callback once and passes on as a flush",
         [](Log& log, Client& c) {
             Recorder b{"b", &log};
             filter_pipe eb{};
             filter_pipe_init(&eb, &c.element, &b, nullptr, rec_data, nullptr);
             Wrapped w{"w", &log, 1};
             filter_pipe ew{};
             common_filter_add(&ew, &eb, wrap_header, wrap_data, wrap_close, &w);
             // Sets pass mode directly, with no header pass, so the log has no Hw and the write
             // goes straight to b.
             filter_pipe_set_pass(&ew);
             uint32_t st = 1;
             filter_pipe_write(&ew, "", 0, &st);
             EXPECT_EQ(0u, st);
             // Adds both counters, so either a flush or a write call on the wire satisfies it, but
             // not both. It has to come before sent(), which flushes again.
             EXPECT_EQ(1, c.wire.flushes + c.wire.writes) << "one flush on the client stream";
             uint32_t cs = 0;
             filter_pipe_close(&ew, 0, &cs);
         },
         "Db0 Cw0", ""},
        {"a filter whose header function answers 1 never sees the body; pieces stay as they were",
         [](Log& log, Client& c) {
             Recorder b{"b", &log};
             filter_pipe eb{};
             filter_pipe_init(&eb, &c.element, &b, rec_header, rec_data, nullptr);
             Wrapped w{"w", &log, 1};
             filter_pipe ew{};
             common_filter_add(&ew, &eb, wrap_header, wrap_data, wrap_close, &w);
             HTTPResponse r;
             r.setStatusCode(200);
             EXPECT_EQ(0u, filter_pipe_header(&ew, &r, nullptr));
             // Drops any part of the head already on the wire; a head still buffered is cut off
             // later by the search for the blank line.
             c.wire.written.clear();
             uint32_t st = 0;
             filter_pipe_write(&ew, "abc", 3, &st);
             filter_pipe_write(&ew, "de", 2, &st);
             uint32_t cs = 0;
             filter_pipe_close(&ew, 0, &cs);
         },
         "Hw Hb Db3 Db2 Cw0", "abcde"},
        {"a filter whose data function answers 1 gets no more data, and its close still runs",
         [](Log& log, Client& c) {
             bool freed = false;
             // By position: headerAnswer 0, dataAnswer 1, and the mark that wrap_close sets.
             Wrapped w{"w", &log, 0, 1, &freed};
             filter_pipe ew{};
             common_filter_add(&ew, &c.element, wrap_header, wrap_data, wrap_close, &w);
             uint32_t st = 0;
             filter_pipe_write(&ew, "one", 3, &st);
             // w left the data path after "one", so "two" passes it by: the log has a single fw3
             // while the wire gets "onetwo".
             filter_pipe_write(&ew, "two", 3, &st);
             uint32_t cs = 0;
             filter_pipe_close(&ew, 1, &cs);
             EXPECT_TRUE(freed);
         },
         "fw3 Cw1", "onetwo"},
        {"an element that takes part of its input is called again with the rest",
         [](Log& log, Client& c) {
             Recorder a{"a", &log, 4};
             filter_pipe ea{};
             filter_pipe_init(&ea, &c.element, &a, nullptr, rec_data, nullptr);
             uint32_t st = 0;
             filter_pipe_write(&ea, "0123456789", 10, &st);
         },
         "Da10 Da6 Da2", "0123456789"},
        {"a failing header callback stops the pass before the head is written",
         [](Log& log, Client& c) {
             Recorder b{"b", &log};
             filter_pipe eb{};
             filter_pipe_init(&eb, &c.element, &b, rec_header, rec_data, rec_close);
             Recorder a{"a", &log};
             a.failHeader = 0x38cf07ac;
             filter_pipe ea{};
             filter_pipe_init(&ea, &eb, &a, rec_header, rec_data, rec_close);
             HTTPResponse r;
             r.setStatusCode(200);
             filter_pipe* failed = nullptr;
             EXPECT_EQ(0x38cf07acu, filter_pipe_header(&ea, &r, &failed));
             // The caller learns which element failed, not just the status. b's header callback
             // did not run, so the log has no Hb.
             EXPECT_EQ(&ea, failed);
             EXPECT_EQ("", c.sent());
             uint32_t cs = 0;
             // Close reaches b as well, even though the header pass stopped before it.
             filter_pipe_close(&ea, 1, &cs);
         },
         "Ha Ca1 Cb1", ""},
        {"a failing data callback stops the write; every close runs after it",
         [](Log& log, Client& c) {
             Recorder b{"b", &log};
             b.failData = 0x38cf0096;
             filter_pipe eb{};
             filter_pipe_init(&eb, &c.element, &b, nullptr, rec_data, rec_close);
             Recorder a{"a", &log};
             filter_pipe ea{};
             filter_pipe_init(&ea, &eb, &a, nullptr, rec_data, rec_close);
             uint32_t st = 0;
             filter_pipe_write(&ea, "xyz", 3, &st);
             // The status set by b travels back through the nested filter_pipe_write in rec_data
             // to the outermost write.
             EXPECT_EQ(0x38cf0096u, st);
             uint32_t cs = 0;
             filter_pipe_close(&ea, 1, &cs);
         },
         "Da3 Db3 Ca1 Cb1", ""},
    };
    for (const ElementCase& c : cases) {
        // A fresh log and client for each case, so that neither buffered bytes nor log text
        // carries over.
        Log log;
        Client client;
        c.run(log, client);
        EXPECT_EQ(c.log, log.text) << c.what;
        std::string wire = client.sent();
        size_t head = wire.find("\r\n\r\n");
        // The 4 skips the blank line's "\r\n\r\n" itself. Cases that send no head are compared
        // whole.
        EXPECT_EQ(c.wire, head == std::string::npos ? wire : wire.substr(head + 4)) << c.what;
    }
}

TEST(FilterPipe, ClientElementWritesTheHeadAndFlushesAtCloseUnlessAborting) {
    for (uint8_t abort : {0, 1}) {
        Client c;
        HTTPResponse r;
        r.setStatusCode(200);
        r.setStatusMsg("OK");
        r.getHeaders().put("content-length", "2");
        uint32_t st = 1;
        EXPECT_EQ(0u, filter_pipe_header(&c.element, &r, nullptr));
        filter_pipe_write(&c.element, "ok", 2, &st);
        EXPECT_EQ(0u, st);
        // Reads wire.written rather than sent(), whose flush would make this check meaningless.
        EXPECT_EQ("", c.wire.written) << "still buffered";
        uint32_t cs = 0;
        filter_pipe_close(&c.element, abort, &cs);
        // With abort 1 the buffered head and body are dropped, so the client does not get a reply
        // that looks complete.
        EXPECT_EQ(abort == 0 ? "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok" : "",
                  c.wire.written)
            << "abort " << int(abort);
    }
}

TEST(ClientOutputStream, RewindOnlyBeforeAnyWriteAndModesFromTheConnection) {
    Log log;
    Client c;
    Wrapped cacheState{"k", &log, 0};
    filter_pipe cache{};
    common_filter_add(&cache, &c.element, wrap_header, wrap_data, wrap_close, &cacheState);
    Wrapped htmlState{"h", &log, 0};
    filter_pipe html{};
    common_filter_add(&html, &cache, wrap_header, wrap_data, wrap_close, &htmlState);
    ClientConnection connection;
    connection.addPopFlags(POP_RESPONSE_STREAMING);
    // Not filtering content and not cacheable: both elements pass until their header says.
    ClientOutputStream out(&html, &html, &cache, &connection);
    EXPECT_TRUE(out.flushEach());
    EXPECT_TRUE(out.rewindOutput());
    HTTPResponse r;
    r.setStatusCode(200);
    htmlState.headerAnswer = 2;  // neither 0 nor 1: the mode set at construction stays
    cacheState.headerAnswer = 0;  // the cache filter's own decision replaces it
    EXPECT_EQ(0u, out.writeHeader(&r));
    EXPECT_FALSE(out.headRefused());
    EXPECT_TRUE(out.rewindOutput()) << "the head alone is no write";
    // Starts at 9 so that the 0 checked below must have been stored by doWrite.
    uint64_t n = 9;
    EXPECT_EQ(0u, out.doWrite("", 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_FALSE(out.rewindOutput()) << "a flush counts as a write";
    EXPECT_EQ(0u, out.doWrite("body", 4, &n));
    EXPECT_EQ(4u, n);
    uint32_t cs = 0;
    filter_pipe_close(&html, 0, &cs);
    // Both header functions run, but html stays in pass mode, so there is no fh0 or fh4; the cache
    // element answered 0 and sees the flush as well as the body.
    EXPECT_EQ("Hh Hk fk0 fk4 Ch0 Ck0", log.text);

    // Without POP_RESPONSE_STREAMING there is no flush per write; the two filter elements may be
    // null.
    ClientConnection plain;
    ClientOutputStream unstreamed(&c.element, nullptr, nullptr, &plain);
    EXPECT_FALSE(unstreamed.flushEach());
}

TEST(ClientOutputStream, AFilterRefusingTheHeadIsToldApartFromAFailingClientWrite) {
    Log log;
    Client c;
    Recorder a{"a", &log};
    a.failHeader = 0x38cf0431;
    filter_pipe ea{};
    filter_pipe_init(&ea, &c.element, &a, rec_header, rec_data, nullptr);
    ClientConnection connection;
    HTTPResponse r;
    r.setStatusCode(200);
    ClientOutputStream refusing(&ea, nullptr, nullptr, &connection);
    EXPECT_EQ(0x38cf0431u, refusing.writeHeader(&r));
    EXPECT_TRUE(refusing.headRefused());

    // The client element's own failure (the head could not be written) is no refusal.
    Client broken;
    broken.wire.failWrite = 0x38cfc1a0;
    // The client's own stream would hold the head in its buffer and hide the failure until a later
    // flush; this one lets it surface within writeHeader.
    BufferedDuplexStream unbuffered(&broken.wire, 1, 1, false);
    broken.context.client_stream = &unbuffered;
    ClientOutputStream failing(&broken.element, nullptr, nullptr, &connection);
    // Checks for any failure status, since what matters here is that headRefused stays false.
    EXPECT_NE(0u, failing.writeHeader(&r));
    EXPECT_FALSE(failing.headRefused());
}

TEST(ClientConnection, CacheKeyAndFlagsOnlyWhenCacheable) {
    ClientConnection c;
    c.setCacheKey("/a");
    c.addCacheFlags(4);
    // Key and flags set before setCacheable(true) are dropped, not kept for later, so they have to
    // be set again afterwards.
    EXPECT_EQ(nullptr, c.getCacheKey());
    EXPECT_EQ(0u, c.getCacheFlags());
    c.setCacheable(true);
    c.setCacheKey("/a");
    c.setCacheKey("/b");
    c.addCacheFlags(4);
    c.addCacheFlags(1);
    EXPECT_STREQ("/b", c.getCacheKey());
    // Flags accumulate, 4 | 1 = 5, whereas a second key replaces the first.
    EXPECT_EQ(5u, c.getCacheFlags());
    c.addPopFlags(POP_NO_AUDIT);
    c.addPopFlags(POP_NO_COMPRESSION);
    EXPECT_EQ(0x28u, c.getPopFlags());
}
