// Both chunked decoders (the buffered duplex stream and the chunk-aware look-ahead stream) over
// one table of bodies: the same body and end position, or a refusal from both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/peek_in_stream.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

struct Decoded {
    std::string body;
    uint32_t status = 0;
    uint64_t end = 0;  // input bytes consumed by the decoder
    bool pool = true;
};

Decoded viaBuffered(const std::string& input, uint64_t step, uint64_t readSize,
                    uint64_t bufferSize = 4096) {
    ScriptStream inner(input, step);
    BufferedDuplexStream s(&inner, bufferSize, bufferSize, false);
    uint8_t on = 1;
    EXPECT_EQ(s.IOCtlInput(IOCTL_CHUNKED, &on), 0u);
    Decoded d;
    d.body = readAll(&s, &d.status, readSize);
    char rest[8192];
    uint64_t unread = 0;
    s.getBufferedData(rest, sizeof rest, &unread);
    d.end = inner.pos - unread;
    d.pool = s.getReturnToPool();
    return d;
}

Decoded viaPeek(const std::string& input, uint64_t step, uint64_t readSize, uint64_t peek) {
    ScriptStream inner(input, step);
    PeekInChunkedStream s(&inner, false, peek);
    uint8_t on = 1;
    EXPECT_EQ(s.IOCtlInput(IOCTL_CHUNKED, &on), 0u);
    Decoded d;
    if (peek > 0) {
        const char* p = nullptr;
        uint64_t n = 0;
        d.status = s.peekFirstBytes(&p, &n);
        if (d.status != 0) {
            return d;
        }
    }
    d.body = readAll(&s, &d.status, readSize);
    d.end = inner.pos;
    return d;
}

struct Case {
    const char* name;
    std::string input;
    bool refused;
    std::string body;  // when accepted
};

const std::string kBody31(31, 'x');

const Case kCases[] = {
    {"simple", "5\r\nhello\r\n0\r\n\r\n", false, "hello"},
    {"extension", "A;name=value\r\n0123456789\r\n0\r\n\r\n", false, "0123456789"},
    {"hex cases", "1F\r\n" + kBody31 + "\r\n1f\r\n" + kBody31 + "\r\n0\r\n\r\n", false,
     kBody31 + kBody31},
    {"blanks before extension", "5 \t;x\r\nhello\r\n0 \r\n\r\n", false, "hello"},
    {"trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", false, "hello"},
    {"fifteen digits", "000000000000005\r\nhello\r\n0\r\n\r\n", false, "hello"},
    {"cut in trailer", "5\r\nhello\r\n0\r\nX: 1", false, "hello"},
    {"empty size line", "\r\n", true, ""},
    {"empty after chunk", "5\r\nhello\r\n\r\n0\r\n\r\n", true, ""},
    {"not hex", "g\r\nhello\r\n0\r\n\r\n", true, ""},
    {"leading blank", " 5\r\nhello\r\n0\r\n\r\n", true, ""},
    {"sign", "-5\r\nhello\r\n0\r\n\r\n", true, ""},
    {"seventeen characters", "0000000000000005\r\nhello\r\n0\r\n\r\n", true, ""},
    {"long extension", "5;abcdefghijklmn\r\nhello\r\n0\r\n\r\n", true, ""},
    {"overflow", "ffffffffffffffffff\r\n", true, ""},
    {"data not followed by CR LF", "5\r\nhelloXY0\r\n\r\n", true, ""},
    {"bare LF size line", "5\nhello\r\n0\r\n\r\n", true, ""},
    {"bare LF last chunk", "5\r\nhello\r\n0\n\n", true, ""},
    {"bare CR in size line", "5\rX\nhello\r\n0\r\n\r\n", true, ""},
    {"bare LF in trailer", "5\r\nhello\r\n0\r\nX: y\n\r\n", true, ""},
    {"bare CR ending trailer", "5\r\nhello\r\n0\r\n\rX", true, ""},
    {"no input", "", true, ""},
    {"cut after chunk", "5\r\nhello\r\n", true, ""},
    {"cut before chunk end", "5\r\nhello", true, ""},
    {"cut in size line", "5\r\nhello\r\n0", true, ""},
    // The input ending inside a chunk's data (or right after its size line) is a body cut
    // short: refused, never delivered as a whole shorter body.
    {"cut in data", "5\r\nhel", true, ""},
    {"cut after size line", "5\r\n", true, ""},
    {"cut in second chunk", "3\r\nabc\r\n5\r\nhe", true, ""},
    {"cut in large chunk", "1000\r\n" + std::string(3000, 'y'), true, ""},
};

}  // namespace

TEST(ChunkedDecoders, AgreeOnEveryBody) {
    const std::string pipelined = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const Case& c : kCases) {
        for (uint64_t step : {1ull, 3ull, 7ull, ~0ull}) {
            for (uint64_t peek : {0ull, 6ull, 4096ull}) {
                SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) + " peek " +
                             std::to_string(peek));
                bool complete = !c.refused && c.name != std::string("cut in trailer");
                std::string input = complete ? c.input + pipelined : c.input;
                Decoded b = viaBuffered(input, step, 5);
                Decoded p = viaPeek(input, step, 5, peek);
                if (c.refused) {
                    EXPECT_EQ(b.status, kswstatus::kReadSocket);
                    EXPECT_FALSE(b.pool);
                    EXPECT_EQ(p.status, kswstatus::kBadPostBody);
                    continue;
                }
                EXPECT_EQ(b.status, 0u);
                EXPECT_EQ(p.status, 0u);
                EXPECT_EQ(b.body, c.body);
                EXPECT_EQ(p.body, c.body);
                if (complete) {
                    // The pipelined request stays unread in both.
                    EXPECT_EQ(b.end, c.input.size());
                    EXPECT_EQ(p.end, c.input.size());
                    EXPECT_TRUE(b.pool);
                }
            }
        }
    }
}

TEST(ChunkedDecoders, LookAheadStopsAtTheEndOfTheBody) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    ScriptStream inner(body + "GET / HTTP/1.1\r\n\r\n");
    PeekInChunkedStream s(&inner, false, 1 << 20);
    const char* p = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(s.peekFirstBytes(&p, &n), 0u);
    EXPECT_EQ(std::string(p, n), body);
    EXPECT_EQ(inner.pos, body.size());
    EXPECT_TRUE(s.completeStreamInBuffer());

    // Dechunked look-ahead: the data without framing, the same block every time.
    uint8_t on = 1;
    s.IOCtlInput(IOCTL_CHUNKED, &on);
    const char* d1 = nullptr;
    ASSERT_EQ(s.peekFirstBytes(&d1, &n), 0u);
    EXPECT_EQ(std::string(d1, n), "hello");
    const char* d2 = nullptr;
    s.peekFirstBytes(&d2, &n);
    EXPECT_EQ(d1, d2);
    void* flag = nullptr;
    EXPECT_EQ(s.getIOCtlInput(IOCTL_CHUNKED, &flag), 0u);
    EXPECT_EQ(*static_cast<bool*>(flag), true);
    EXPECT_EQ(readAll(&s), "hello");
    EXPECT_EQ(inner.pos, body.size());

    // Without dechunking the raw bytes come through, and nothing after them.
    ScriptStream raw(body + "XYZ");
    PeekInChunkedStream r(&raw, false, 0);
    EXPECT_EQ(readAll(&r), body);
    EXPECT_EQ(raw.pos, body.size());
}

TEST(BufferedDuplexStream, MissingLastChunkSetting) {
    struct {
        std::string input;
        uint32_t strict, lenient;
        std::string body;
    } rows[] = {
        {"5\r\nhello\r\n", kswstatus::kReadSocket, 0, "hello"},
        {"5\r\nhello", kswstatus::kReadSocket, kswstatus::kReadSocket, "hello"},
        {"5\r\nhello\r", kswstatus::kReadSocket, kswstatus::kReadSocket, "hello"},
        {"5\r\nhel", kswstatus::kReadSocket, kswstatus::kReadSocket, "hel"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(viaBuffered(row.input, ~0ull, 100).status, row.strict);
        BufferedDuplexStream::setIgnoreMissingLastChunk(true);
        Decoded d = viaBuffered(row.input, ~0ull, 100);
        BufferedDuplexStream::setIgnoreMissingLastChunk(false);
        EXPECT_EQ(d.status, row.lenient);
        EXPECT_EQ(d.body, row.body);
    }
}

// A body cut inside a chunk's data stays refused: a later read does not report a clean end.
TEST(ChunkedDecoders, CutBodyStaysRefused) {
    uint8_t on = 1;
    char buf[16];
    uint64_t got = 0;
    ScriptStream a("5\r\nhel");
    BufferedDuplexStream b(&a, false);
    b.IOCtlInput(IOCTL_CHUNKED, &on);
    uint32_t st = 0;
    EXPECT_EQ(readAll(&b, &st), "hel");
    EXPECT_EQ(st, kswstatus::kReadSocket);
    EXPECT_EQ(b.doRead(buf, sizeof buf, &got), kswstatus::kReadSocket);

    ScriptStream c("5\r\nhel");
    PeekInChunkedStream p(&c, false, 0);
    p.IOCtlInput(IOCTL_CHUNKED, &on);
    EXPECT_EQ(readAll(&p, &st), "hel");
    EXPECT_EQ(st, kswstatus::kBadPostBody);
    EXPECT_EQ(p.doRead(buf, sizeof buf, &got), kswstatus::kBadPostBody);
}

TEST(BufferedDuplexStream, TrailerAcrossReadsKeepsTheConnection) {
    const std::string body = "5\r\nhello\r\n0\r\nA-Long-Trailer: with a value\r\n\r\n";
    Decoded d = viaBuffered(body + "NEXT", 4, 100, 8);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.body, "hello");
    EXPECT_EQ(d.end, body.size());
    EXPECT_TRUE(d.pool);
}

TEST(BufferedDuplexStream, EndOfBodyIsStickyAndLeavesPipelinedBytes) {
    ScriptStream inner("3\r\nabc\r\n0\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    BufferedDuplexStream s(&inner, false);
    uint8_t on = 1;
    s.IOCtlInput(IOCTL_CHUNKED, &on);
    EXPECT_EQ(readAll(&s), "abc");
    EXPECT_TRUE(s.readFinished());
    uint64_t got = 9;
    char c;
    EXPECT_EQ(s.doRead(&c, 1, &got), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(s.getReturnToPool());
    // The next message on the connection is read plainly from what is buffered.
    uint8_t off = 0;
    s.IOCtlInput(IOCTL_CHUNKED, &off);
    EXPECT_EQ(readAll(&s), "GET /2 HTTP/1.1\r\n\r\n");
}

// reset prepares the stream for the next message without losing what is already buffered:
// a pipelined request read in with the first stays for the next read (and for a full rewind),
// and unsent output goes down. Inside an unfinished chunked body the buffered bytes are the
// body's rest, never a next message: reset refuses and the input ends.
TEST(BufferedDuplexStream, ResetKeepsPipelinedBytesAndRefusesInsideABody) {
    const std::string first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string second = "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
    ScriptStream inner(first + second);
    BufferedDuplexStream s(&inner, false);
    const char* p = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(s.doRead(&p, &n), 0u);
    ASSERT_EQ(n, first.size() + second.size());
    ASSERT_TRUE(s.rewindInput(static_cast<int64_t>(second.size())));  // the parser gives back
    EXPECT_EQ(s.doWrite("HTTP/1.1 200 OK\r\n\r\n", 19), 0u);
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(inner.written, "HTTP/1.1 200 OK\r\n\r\n");
    char head[5];
    ASSERT_EQ(s.doRead(head, sizeof head), 0u);
    EXPECT_TRUE(s.rewindInput(0));
    EXPECT_EQ(readAll(&s), second);
    EXPECT_TRUE(s.getReturnToPool());

    // After a complete chunked body the pipelined bytes are the next message.
    const std::string body = "3\r\nabc\r\n0\r\n\r\n";
    ScriptStream after(body + second);
    BufferedDuplexStream a(&after, false);
    uint8_t on = 1;
    a.IOCtlInput(IOCTL_CHUNKED, &on);
    EXPECT_EQ(readAll(&a), "abc");
    EXPECT_EQ(a.reset(), 0u);
    EXPECT_EQ(readAll(&a), second);

    // In the middle of a chunked body: refused, the rest is never read as a message.
    ScriptStream mid("5\r\nhello\r\n0\r\n\r\n" + second);
    BufferedDuplexStream m(&mid, false);
    m.IOCtlInput(IOCTL_CHUNKED, &on);
    char two[2];
    ASSERT_EQ(m.doRead(two, sizeof two), 0u);
    EXPECT_EQ(m.reset(), kswstatus::kReadSocket);
    EXPECT_FALSE(m.getReturnToPool());
    uint32_t st = 0;
    EXPECT_EQ(readAll(&m, &st), "");
}

TEST(BufferedDuplexStream, ZeroCopyReadAndGiveBack) {
    ScriptStream inner("GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY");
    BufferedDuplexStream s(&inner, false);
    const char* p = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(s.doRead(&p, &n), 0u);
    std::string lent(p, n);
    size_t head = lent.find("\r\n\r\n") + 4;
    EXPECT_TRUE(s.rewindInput(static_cast<int64_t>(n - head)));
    EXPECT_FALSE(s.rewindInput(static_cast<int64_t>(head + 1)));  // before the start
    EXPECT_EQ(readAll(&s), "BODY");
    EXPECT_EQ(s.IOCtlInput(static_cast<IOCtlActions>(1), nullptr), kswstatus::kNotSupported);
}

TEST(BufferedDuplexStream, RewindInsideAChunkOnly) {
    ScriptStream inner("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
    BufferedDuplexStream s(&inner, false);
    uint8_t on = 1;
    s.IOCtlInput(IOCTL_CHUNKED, &on);
    char buf[8];
    uint64_t got = 0;
    s.doRead(buf, 3, &got);
    s.doRead(buf, 2, &got);
    EXPECT_EQ(std::string(buf, got), "de");
    EXPECT_FALSE(s.rewindInput(3));  // would reach the framing
    EXPECT_TRUE(s.rewindInput(2));
    EXPECT_EQ(readAll(&s), "def");
}

TEST(BufferedDuplexStream, FullRewindReplaysRawBytesAndDropsStaleOnes) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    ScriptStream inner(body);
    BufferedDuplexStream s(&inner, false);
    uint8_t on = 1;
    s.IOCtlInput(IOCTL_CHUNKED, &on);
    char buf[3];
    uint64_t got = 0;
    s.doRead(buf, 3, &got);
    EXPECT_TRUE(s.rewindInput(0));
    EXPECT_EQ(readAll(&s), body);

    // Past the first buffer the inner stream is rewound and the buffer refilled from it.
    std::string input = "0123456789abcdefghij";
    ScriptStream deep(input, 4);
    deep.rewindable = true;
    BufferedDuplexStream d(&deep, 8, 8, false);
    char big[10];
    EXPECT_EQ(d.doRead(big, 10), 0u);
    EXPECT_TRUE(d.rewindInput(0));
    EXPECT_EQ(readAll(&d), input);

    ScriptStream fixed(input, 4);
    BufferedDuplexStream f(&fixed, 8, 8, false);
    f.doRead(big, 10);
    EXPECT_FALSE(f.rewindInput(0));
}

TEST(BufferedDuplexStream, WritesGatherAndBypass) {
    ScriptStream inner;
    BufferedDuplexStream s(&inner, false);
    std::string hundred(100, 'a');
    EXPECT_EQ(s.doWrite(hundred.data(), hundred.size()), 0u);
    EXPECT_EQ(inner.writes, 0);
    std::string big(5000, 'b');
    EXPECT_EQ(s.doWrite(big.data(), big.size()), 0u);
    EXPECT_EQ(inner.lengths, (std::vector<uint64_t>{100, 5000}));
    EXPECT_EQ(s.doWrite("xyz", 3), 0u);
    EXPECT_EQ(s.doWrite("", static_cast<uint64_t>(0)), 0u);
    EXPECT_EQ(inner.lengths, (std::vector<uint64_t>{100, 5000, 3, 0}));
    EXPECT_EQ(inner.written, hundred + big + "xyz");

    // A full buffer goes down at once; flushOutput drains and flushes the inner stream.
    ScriptStream small;
    BufferedDuplexStream t(&small, 4, 4, false);
    t.doWrite("ab", 2);
    t.doWrite("c", 1);
    t.doWrite("de", 2);
    EXPECT_EQ(small.written, "abcd");
    EXPECT_EQ(t.flushOutput(), 0u);
    EXPECT_EQ(small.written, "abcde");
    EXPECT_EQ(small.flushes, 1);

    // Before anything went down, rewindOutput drops the buffered bytes.
    ScriptStream fresh;
    BufferedDuplexStream u(&fresh, false);
    u.doWrite("drop", 4);
    EXPECT_TRUE(u.rewindOutput());
    u.flushOutput();
    EXPECT_EQ(fresh.written, "");

    ScriptStream failing;
    failing.failWrite = kswstatus::kWriteSocket;
    BufferedDuplexStream w(&failing, false);
    w.doWrite("abc", 3);
    EXPECT_EQ(w.flushOutput(), kswstatus::kWriteSocket);
}

TEST(BufferedDuplexStream, OwnedInnerIsClosedAndDeleted) {
    auto* inner = new ScriptStream("abc");
    auto* s = new BufferedDuplexStream(inner, true);
    s->doWrite("hi", 2);
    EXPECT_EQ(s->closeStream(), 0u);
    EXPECT_EQ(s->getInner(), nullptr);
    EXPECT_EQ(s->closeStream(), 0u);
    delete s;  // the inner stream went with closeStream; ASan would see a double delete
}

TEST(PeekInStream, LookAheadThenTheRest) {
    ScriptStream four("abcd");
    PeekInStream s(&four, false, 10);
    const char* p = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(s.peekFirstBytes(&p, &n), 0u);
    EXPECT_EQ(std::string(p, n), "abcd");
    EXPECT_EQ(readAll(&s), "abcd");

    ScriptStream stepped("abcdefgh", 3);
    PeekInStream st(&stepped, false, 10);
    st.setStreaming(true);
    st.peekFirstBytes(&p, &n);
    EXPECT_EQ(std::string(p, n), "abc");
    char buf[2];
    uint64_t got = 0;
    st.doRead(buf, 2, &got);
    EXPECT_TRUE(st.rewindInput(2));
    EXPECT_EQ(readAll(&st, nullptr, 2), "abcdefgh");
    EXPECT_FALSE(st.rewindInput(1));  // reads went past the look-ahead

    ScriptStream plain("xyz");
    PeekInStream off(&plain, false, 0);
    off.peekFirstBytes(&p, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(readAll(&off), "xyz");
    EXPECT_EQ(off.IOCtlInput(IOCTL_CHUNKED, nullptr), kswstatus::kNotSupported);

    ScriptStream broken("abc");
    broken.failRead = kswstatus::kReadSocket;
    PeekInStream b(&broken, false, 8);
    EXPECT_EQ(b.peekFirstBytes(&p, &n), kswstatus::kReadSocket);
}

// Gives its script, then fails every read.
class FailsAfterScript : public ScriptStream {
  public:
    using ScriptStream::doRead;
    FailsAfterScript(const std::string& input, uint64_t step)
        : ScriptStream(input, step), size_(input.size()) {}
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override {
        if (pos >= size_) {
            *count = 0;
            return kswstatus::kReadSocket;
        }
        return ScriptStream::doRead(buffer, size, count);
    }

  private:
    uint64_t size_;
};

// The inner stream fails while the look-ahead fills: the peek answers the failure (the
// look-ahead is cut short), and the bytes read ahead are still read, the failure after them.
TEST(PeekInStream, FailureWhileLookingAheadKeepsTheBytesRead) {
    const struct {
        const char* name;
        std::string input;
        bool chunked;  // a chunk-aware stream that removes the framing
        uint64_t peek;
        uint32_t peekStatus;
        std::string peeked;  // when the peek succeeds
        std::string read;
    } cases[] = {
        {"fails inside the look-ahead", "abcdef", false, 10, kswstatus::kReadSocket, "",
         "abcdef"},
        {"fails after a full look-ahead", "abcdef", false, 4, 0, "abcd", "abcdef"},
        {"chunked body cut by the failure", "5\r\nhello\r\n", true, 64, kswstatus::kReadSocket,
         "", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailsAfterScript inner(c.input, 2);
        std::unique_ptr<PeekInStream> s;
        if (c.chunked) {
            s = std::make_unique<PeekInChunkedStream>(&inner, false, c.peek);
            uint8_t on = 1;
            ASSERT_EQ(s->IOCtlInput(IOCTL_CHUNKED, &on), 0u);
        } else {
            s = std::make_unique<PeekInStream>(&inner, false, c.peek);
        }
        const char* p = nullptr;
        uint64_t n = 0;
        EXPECT_EQ(s->peekFirstBytes(&p, &n), c.peekStatus);
        if (c.peekStatus == 0) {
            EXPECT_EQ(std::string(p, n), c.peeked);
        }
        uint32_t st = 0;
        EXPECT_EQ(readAll(s.get(), &st, 3), c.read);
        EXPECT_EQ(st, kswstatus::kReadSocket);
    }
}

TEST(PeekInStream, BufferedDataCountsLookAheadAndInner) {
    ScriptStream inner("abcdefgh");
    BufferedDuplexStream buffered(&inner, false);
    char first[2];
    uint64_t got = 0;
    buffered.doRead(first, 2, &got);  // "cdefgh" stays buffered below
    PeekInStream s(&buffered, false, 3);
    const char* p = nullptr;
    uint64_t n = 0;
    s.peekFirstBytes(&p, &n);
    char out[16];
    s.getBufferedData(out, sizeof out, &got);
    EXPECT_EQ(std::string(out, got), "cdefgh");
    auto* owner = new PeekInStream(new ScriptStream("q"), true, 4);
    EXPECT_TRUE(owner->willDeleteStream());
    delete owner;
}

// Lent buffers carry the reads and writes; a second stream in the same buffers starts from
// nothing of the first's, and neither frees them.
TEST(BufferedDuplexStream, LentBuffersAreUsedAndLeftToTheLender) {
    std::string read_buffer(8, '\0');
    std::string write_buffer(8, '\0');
    for (const char* text : {"first request bytes", "second"}) {
        ScriptStream inner(text);
        {
            BufferedDuplexStream s(&inner, 8, 8, false);
            s.lendBuffers(read_buffer.data(), write_buffer.data());
            const char* p = nullptr;
            uint64_t n = 0;
            ASSERT_EQ(s.doRead(&p, &n), 0u);
            EXPECT_EQ(p, read_buffer.data());
            EXPECT_EQ(std::string(p, n), std::string(text).substr(0, 8));
            EXPECT_EQ(readAll(&s), std::string(text).substr(n));
            uint64_t w = 0;
            ASSERT_EQ(s.doWrite("abc", 3, &w), 0u);
            EXPECT_EQ(write_buffer.substr(0, 3), "abc");
            EXPECT_EQ(s.flushOutput(), 0u);
        }
        EXPECT_EQ(inner.written, "abc");
    }
    // A null buffer lends nothing: the stream makes its own.
    ScriptStream inner("xyz");
    BufferedDuplexStream s(&inner, false);
    s.lendBuffers(nullptr, write_buffer.data());
    EXPECT_EQ(readAll(&s), "xyz");
}
