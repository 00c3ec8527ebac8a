/*
 * Runs whole responses through the compression filter into a collecting last element and inflates
 * the result with zlib, so the checks look at what a client would receive. A test describes a
 * response in an Exchange and hands it to a Pass, whose constructor does the candidate check,
 * header pass, body writes and close in that order and leaves the outcome in its members. The
 * rules come from tables that load fills and that stay in force for later tests, so each test
 * using them loads its own, in the fixture's SetUp or at its start. Further tests hold gzip_crc32
 * against zlib's crc32 and check which configuration entries load refuses.
 */
#include "reverseproxy/daemon/http/filters/modules/compression/compresscheck.h"
#include "reverseproxy/daemon/http/filters/modules/compression/gzip_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Stanza entries over owned texts.
struct Stanza {
    // Two strings per entry: entry i has its name at 2 * i and its value at 2 * i + 1. The rows
    // point into these strings, so they must not change once the rows exist.
    std::vector<std::string> texts;
    std::vector<config_stanza_entry> rows;
    // Points into rows, so it is good only while this Stanza lives and rows does not grow.
    config_stanza_entries entries{};

    explicit Stanza(const Entries& list) {
        texts.reserve(list.size() * 2);
        for (const auto& [name, value] : list) {
            texts.push_back(name);
            texts.push_back(value);
        }
        // A second loop, because pointers may be taken only when all texts are in place: if texts
        // grew, its strings would move, and short strings keep their characters inside the object.
        for (size_t i = 0; i < list.size(); ++i) {
            rows.push_back({texts[2 * i].data(), texts[2 * i + 1].data(),
                            static_cast<uint32_t>(texts[2 * i].size()),
                            static_cast<uint32_t>(texts[2 * i + 1].size())});
        }
        // end is one past the last row; an empty list gives a count of 0 and two null pointers.
        entries.count = static_cast<uint32_t>(rows.size());
        entries.entries = rows.empty() ? nullptr : rows.data();
        entries.end = rows.empty() ? nullptr : rows.data() + rows.size();
    }
};

bool load(const Entries& agents, const Entries& mime, std::string* reason = nullptr,
          std::string* entry = nullptr) {
    // Both stanzas die on return, so every test that runs a response after load also relies on the
    // tables keeping no pointer into them.
    Stanza a(agents);
    Stanza m(mime);
    std::string r;
    std::string e;
    bool ok = compresscheck_load(&a.entries, &m.entries, &r, &e);
    if (reason != nullptr) {
        *reason = r;
    }
    if (entry != nullptr) {
        *entry = e;
    }
    return ok;
}

// The last element: keeps what reaches it, with each flush as a mark.
struct Sink {
    std::string bytes;
    std::vector<size_t> flushes;  // sizes of bytes at each flush
    filter_pipe element{};

    // The element hands this back to data as its context, so a Sink must stay at the address where
    // it was built.
    Sink() {
        filter_pipe_init(&element, nullptr, this, nullptr, data, nullptr);
    }
    static uint32_t data(void* ctx, filter_pipe*, const char* p, uint64_t n, uint64_t* consumed,
                         uint32_t* status) {
        auto* s = static_cast<Sink*>(ctx);
        // A write of length 0 is a flush. The append below then adds nothing, so each mark is the
        // offset up to which bytes had arrived when the flush came through.
        if (n == 0) {
            s->flushes.push_back(s->bytes.size());
        }
        s->bytes.append(p, n);
        *consumed = n;
        *status = 0;
        return 0;
    }
};

// The defaults describe a response that compresses under the fixture's tables, so a test changes
// just the field it is about. An empty contentType, acceptEncoding or userAgent leaves that header
// out instead of sending it empty.
struct Exchange {
    std::string contentType = "text/html";
    std::string acceptEncoding = "gzip, deflate";
    std::string userAgent = "curl/7.88";
    std::string method = "GET";
    uint32_t code = 200;
    uint32_t popFlags = 0;
    Entries extra;  // more response headers
};

// Runs the candidate check and, when the filter was added, the header pass, the body in
// blocks (0: flush) and the close.
struct Pass {
    bool added = false;
    int compressed = 0;
    HTTPResponse response;
    Sink sink;

    // The request, the connection and the filter's element are locals, so the pipe is finished
    // when the constructor returns; response and sink are members because the tests read them
    // afterwards.
    Pass(const Exchange& x, const std::vector<std::string>& blocks, bool abort = false) {
        HTTPRequest request;
        request.setMethod(x.method.c_str());
        request.setHTTPVersion("HTTP/1.1");
        if (!x.acceptEncoding.empty()) {
            request.getHeaders().put("accept-encoding", x.acceptEncoding.c_str());
        }
        if (!x.userAgent.empty()) {
            request.getHeaders().put("user-agent", x.userAgent.c_str());
        }
        response.setStatusCode(x.code);
        if (!x.contentType.empty()) {
            response.getHeaders().put("content-type", x.contentType.c_str());
        }
        for (const auto& [name, value] : x.extra) {
            response.getHeaders().put(name.c_str(), value.c_str());
        }
        ClientConnection connection;
        connection.addPopFlags(x.popFlags);
        filter_pipe element{};
        // Starts at 1 so that the check after the call proves the status was written as 0, for
        // refusals too.
        uint32_t st = 1;
        added = compressCheckRequest(&request, &response, &connection, &element, &sink.element,
                                     &compressed, &st);
        EXPECT_EQ(st, 0u);
        // A refused response goes straight to the sink: its bytes arrive unchanged and compressed
        // stays 0.
        filter_pipe* head = added ? &element : &sink.element;
        // Must come before the first write, since the filter settles in its header callback
        // whether the body is compressed at all.
        EXPECT_EQ(filter_pipe_header(head, &response, nullptr), 0u);
        // An empty string in blocks becomes a flush, while an empty blocks vector writes nothing,
        // which is how an empty body is run.
        for (const std::string& b : blocks) {
            EXPECT_EQ(filter_pipe_write(head, b.data(), b.size(), &st), 0u);
            EXPECT_EQ(st, 0u);
        }
        uint32_t cs = 0;
        // The member is complete only after this call, which ends it with its trailer; an abort
        // leaves it cut off.
        filter_pipe_close(head, abort ? 1 : 0, &cs);
    }
};

// Inflates a whole gzip member (header and trailer checked by zlib); false when it is not one.
bool gunzip(const std::string& in, std::string* out) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer and
    // check the CRC and length itself.
    if (inflateInit2(&z, 16 + 15) != Z_OK) {
        return false;
    }
    // The cast only suits zlib's non-const field; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    out->clear();
    int rc = Z_OK;
    char buf[4096];
    // Goes on only while inflate makes progress. Input that ends too early gives Z_BUF_ERROR and
    // damaged input Z_DATA_ERROR, so both leave the loop; out then holds whatever was inflated up
    // to there.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out->append(buf, sizeof buf - z.avail_out);
    }
    // Bytes left over after the trailer count as failure too, so a second member or stray output
    // is noticed.
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

// Makes a missing header comparable: null becomes "(none)", which differs from a header that is
// present but empty.
std::string text_of(const char* p) { return p != nullptr ? p : "(none)"; }

// Reloads the tables before each test, so what another test loaded has no effect here.
class Compression : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(load({{"*MSIE 6*", "no"}, {"*", "yes"}},
                         {{"text/*", "0"}, {"Text/HTML", "0:9"}, {"application/json", "100"},
                          {"image/*", "-1"}, {"*/*", "-1"}}));
    }
};

TEST_F(Compression, BodiesInAnyPiecesInflateBackWhole) {
    // The fixed seed gives the same bodies and cuts in every run, so a failing size can be
    // repeated.
    std::mt19937 rng(7);
    for (size_t size : {size_t{0}, size_t{1}, size_t{6143}, size_t{6144}, size_t{16384},
                        size_t{300000}}) {
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Half text, half noise, so that output both shrinks and overflows the buffer.
            body[i] = i % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(rng());
        }
        std::vector<std::string> blocks;
        for (size_t at = 0; at < size;) {
            // Pieces are 1 to 20000 bytes, clipped to what is left, and never 0, because an empty
            // piece would be a flush.
            size_t n = std::min<size_t>(size - at, 1 + rng() % 20000);
            blocks.push_back(body.substr(at, n));
            at += n;
        }
        Pass run(Exchange{}, blocks);
        ASSERT_TRUE(run.added);
        EXPECT_EQ(run.compressed, 1);
        EXPECT_EQ(text_of(run.response.getHeaders().get("content-encoding")), "gzip");
        std::string back;
        ASSERT_TRUE(gunzip(run.sink.bytes, &back)) << size;
        EXPECT_EQ(back, body) << size;
        // The ten fixed header bytes: magic 1f 8b, method 8 (deflate), no flags, time 0, no extra
        // flags, and ff for an unknown system. The explicit length 10 is needed because the
        // literal contains zero bytes.
        EXPECT_EQ(run.sink.bytes.compare(0, 10, std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)),
                  0);
        if (size == 0) {
            // Header, the final empty block, and a trailer of CRC 0 and length 0.
            EXPECT_EQ(run.sink.bytes.size(), 20u);
            // Skips the 10 header bytes and the 2 bytes of the empty final block; the remaining 8
            // are the trailer, 10 + 2 + 8 = 20.
            EXPECT_EQ(run.sink.bytes.substr(12), std::string(8, '\0'));
        }
    }
}

// Noise is stored as it is, so over these sizes the member's last bytes fall on every position
// around the edge of the filter's output buffer, the trailer split from the data or not.
TEST_F(Compression, MembersEndingAroundTheOutputBufferEdgeInflate) {
    std::mt19937 rng(11);
    std::string noise(16500, '\0');
    for (char& c : noise) {
        c = static_cast<char>(rng());
    }
    // Sizes rise one byte at a time over a common prefix of the noise, so each step moves the
    // member's end by about a byte.
    for (size_t size = 16300; size <= 16420; ++size) {
        const std::string body = noise.substr(0, size);
        Pass run(Exchange{}, {body});
        std::string back;
        ASSERT_TRUE(gunzip(run.sink.bytes, &back)) << size;
        EXPECT_EQ(back, body) << size;
    }
}

TEST_F(Compression, FlushGivesSyncFlushedBlockAndPassesOn) {
    std::string first(5000, 'x');
    Pass run(Exchange{}, {first, "", "tail"});
    ASSERT_EQ(run.sink.flushes.size(), 1u);
    std::string sofar = run.sink.bytes.substr(0, run.sink.flushes[0]);
    // A sync flush ends with an empty stored block; what came before inflates to all input.
    ASSERT_GE(sofar.size(), 14u);
    // The size check above, 10 header bytes plus this 4-byte marker, keeps this substr and the +
    // 10 below inside the string.
    EXPECT_EQ(sofar.substr(sofar.size() - 4), std::string("\0\0\xff\xff", 4));
    z_stream z{};
    // Negative window bits mean raw deflate without header or trailer: the header is skipped by
    // hand below, and the trailer has not been written at this point.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(sofar.data() + 10);
    z.avail_in = static_cast<uInt>(sofar.size() - 10);
    // The 16 spare bytes keep inflate from stopping on a full buffer, and would show any output
    // beyond the 5000 bytes expected.
    std::string out(first.size() + 16, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_OK and not Z_STREAM_END, because the final block comes only with the close.
    EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_EQ(out, first);
    std::string back;
    ASSERT_TRUE(gunzip(run.sink.bytes, &back));
    EXPECT_EQ(back, first + "tail");
}

TEST_F(Compression, CandidateDecisions) {
    struct Case {
        const char* what;
        Exchange x;
        bool added;
    };
    // Applies one change to a default Exchange, so every refusal in the table is due to that
    // change alone.
    auto with = [](auto change) {
        Exchange x;
        change(x);
        return x;
    };
    const Case cases[] = {
        {"html", Exchange{}, true},
        {"type compared without case", with([](Exchange& x) { x.contentType = "Text/HTML; charset=utf-8"; }), true},
        {"family entry", with([](Exchange& x) { x.contentType = "text/css"; }), true},
        {"disabled family", with([](Exchange& x) { x.contentType = "image/png"; }), false},
        {"default -1", with([](Exchange& x) { x.contentType = "application/pdf"; }), false},
        {"no content-type: unknown/unknown", with([](Exchange& x) { x.contentType = ""; }), false},
        {"type without slash", with([](Exchange& x) { x.contentType = "html"; }), false},
        {"GZIP in any case", with([](Exchange& x) { x.acceptEncoding = "deflate, GZIP"; }), true},
        {"no gzip token", with([](Exchange& x) { x.acceptEncoding = "deflate, br, xgzip"; }), false},
        {"no accept-encoding", with([](Exchange& x) { x.acceptEncoding = ""; }), false},
        {"gzip refused", with([](Exchange& x) { x.acceptEncoding = "gzip;q=0"; }), false},
        {"gzip refused, identity", with([](Exchange& x) { x.acceptEncoding = "gzip;q=0, identity"; }), false},
        {"all but identity refused", with([](Exchange& x) { x.acceptEncoding = "*;q=0, identity"; }), false},
        {"gzip weighed below identity", with([](Exchange& x) { x.acceptEncoding = "gzip;q=0.5, identity"; }), false},
        {"any coding", with([](Exchange& x) { x.acceptEncoding = "*"; }), true},
        {"x-gzip", with([](Exchange& x) { x.acceptEncoding = "x-gzip"; }), true},
        {"refused user agent", with([](Exchange& x) { x.userAgent = "Mozilla/4.0 (MSIE 6.0)"; }), false},
        {"HEAD", with([](Exchange& x) { x.method = "HEAD"; }), false},
        {"304", with([](Exchange& x) { x.code = 304; }), false},
        {"204", with([](Exchange& x) { x.code = 204; }), false},
        {"policy", with([](Exchange& x) { x.popFlags = POP_NO_COMPRESSION; }), false},
    };
    for (const Case& c : cases) {
        Pass run(c.x, {"body"});
        EXPECT_EQ(run.added, c.added) << c.what;
        std::string back;
        // Refused rows never meet the filter, so the sink must hold the body exactly as written.
        if (!c.added) {
            EXPECT_EQ(run.sink.bytes, "body") << c.what;
        }
    }
}

TEST_F(Compression, HeaderDecisionsPassBodiesUnchanged) {
    struct Case {
        const char* what;
        Exchange x;
        bool compressed;
    };
    // application/json is the default type because of its minimum of 100, which the length rows
    // need. All rows pass the candidate check; what differs is the decision in the header
    // callback.
    auto with = [](Entries extra, const char* type = "application/json") {
        Exchange x;
        x.contentType = type;
        x.extra = std::move(extra);
        return x;
    };
    const Case cases[] = {
        {"below the minimum", with({{"content-length", "99"}}), false},
        {"at the minimum", with({{"content-length", "100"}}), true},
        {"the length the HTML filter kept", with({{"x-old-content-length", "12"}}), false},
        {"no length at all", with({}), true},
        {"encoded already", with({{"content-encoding", "br"}}), false},
        {"transfer coding", with({{"transfer-encoding", "chunked"}}), false},
    };
    // Always 150 bytes, even where the headers say 99 or 12: the size check goes by the declared
    // length, not by what is written later.
    const std::string body(150, 'j');
    for (const Case& c : cases) {
        Pass run(c.x, {body});
        ASSERT_TRUE(run.added) << c.what;
        EXPECT_EQ(run.compressed, c.compressed ? 1 : 0) << c.what;
        if (c.compressed) {
            // The declared length counted the uncompressed body and would be wrong for the gzip
            // member, so it has to be gone.
            EXPECT_EQ(run.response.getHeaders().get("content-length"), nullptr) << c.what;
            std::string back;
            EXPECT_TRUE(gunzip(run.sink.bytes, &back)) << c.what;
            EXPECT_EQ(back, body) << c.what;
        } else {
            EXPECT_EQ(run.sink.bytes, body) << c.what;
            EXPECT_NE(text_of(run.response.getHeaders().get("content-encoding")), "gzip");
        }
    }
}

// A compressed answer names Accept-Encoding in its vary, once, after the back end's names;
// "*" already covers it. An answer left as it is keeps its vary as it was.
TEST_F(Compression, CompressedAnswersVaryOnAcceptEncoding) {
    // Each row holds a description, the content type, the back end's vary (null: none) and the
    // vary expected after the run.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"no vary", "application/json", nullptr, "Accept-Encoding"},
        {"the back end's", "application/json", "Accept-Language",
         "Accept-Language, Accept-Encoding"},
        {"listed already", "application/json", "cookie, accept-encoding", "cookie, accept-encoding"},
        {"everything", "application/json", "*", "*"},
        {"not compressed", "image/png", "Accept-Language", "Accept-Language"},
        {"not compressed, no vary", "image/png", nullptr, "(none)"},
    };
    for (const auto& [what, type, vary, expected] : cases) {
        Exchange x;
        x.contentType = type;
        if (vary != nullptr) {
            x.extra = {{"vary", vary}};
        }
        // No content-length is sent, so the minimum of 100 for application/json cannot refuse the
        // body. The image/png rows are turned down at the candidate check already.
        Pass run(x, {std::string(200, 'v')});
        EXPECT_EQ(text_of(run.response.getHeaders().get("vary")), expected) << what;
    }
}

TEST_F(Compression, AbortWritesNoTrailer) {
    Pass run(Exchange{}, {std::string(1000, 'a')}, true);
    std::string back;
    // The cut-off member must not inflate as a whole one, so a receiver can tell that the body is
    // incomplete.
    EXPECT_FALSE(gunzip(run.sink.bytes, &back));
}

// Filter states and their deflate streams are kept from one response for the next: whatever
// came before (another level, an abort mid-body, a refusal in the header pass, a flush), the
// next member is a fresh one, byte for byte the one the same body gets after a clean member.
TEST_F(Compression, KeptStatesCarryNothingIntoTheNextMember) {
    std::mt19937 rng(3);
    std::string body(40000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = i % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 11);
    }
    const std::vector<std::string> blocks = {body.substr(0, 4096), body.substr(4096)};
    auto css = [] {
        Exchange x;
        x.contentType = "text/css";  // the family entry's level, not text/html's 9
        return x;
    };
    // An encoded body is still a candidate: the filter is added and its header callback then
    // declines, so a state is taken and given back without compressing.
    auto encoded = [] {
        Exchange x;
        x.extra = {{"content-encoding", "br"}};
        return x;
    };
    struct Case {
        const char* what;
        // Run just before the checked response and on the same thread. The lambdas capture the
        // locals above by reference, so those must outlive the loop.
        std::function<void()> before;
    };
    const Case cases[] = {
        {"a clean member", [&] { Pass(Exchange{}, blocks); }},
        {"another level", [&] { Pass(css(), blocks); }},
        {"an abort mid-body", [&] { Pass(Exchange{}, {body.substr(0, 30000)}, true); }},
        {"a body passed unchanged", [&] { Pass(encoded(), blocks); }},
        {"a flush",
         [&] {
             Pass(Exchange{}, {"abc", "", "def"});
         }},
        {"an empty body", [&] { Pass(Exchange{}, {}); }},
    };
    std::string first;
    for (const Case& c : cases) {
        c.before();
        Pass run(Exchange{}, blocks);
        std::string back;
        ASSERT_TRUE(gunzip(run.sink.bytes, &back)) << c.what;
        EXPECT_EQ(back, body) << c.what;
        // The first row sets the reference for all later ones, so the clean member must stay at
        // the head of the table.
        if (first.empty()) {
            first = run.sink.bytes;
        }
        // Stricter than inflating back: a level or history left over from the previous response
        // could still give a valid member, but with other bytes.
        EXPECT_EQ(run.sink.bytes, first) << c.what;
    }
}

// Responses compressed side by side share the kept states without mixing their streams.
TEST_F(Compression, ConcurrentResponsesEachGetTheirOwnMember) {
    std::vector<std::thread> threads;
    // One int per thread, written only by its own thread and read after the joins, so no lock is
    // needed. A vector<bool> would not do, as its neighbouring elements share a word.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 40; ++i) {
                // Lengths run from 2000 to 13964 bytes before the number is added. The thread's
                // letter and the number, for example "3005" for t = 3 and i = 5, make each body
                // unique, so bytes from another response cannot pass unnoticed.
                std::string body(2000 + 997 * ((t + i) % 13), static_cast<char>('a' + t));
                body += std::to_string(t * 1000 + i);
                Exchange x;
                // Alternates between text/html's level 9 and the family entry's level, so a state
                // may have to change level between two responses.
                if ((t + i) % 2 == 0) {
                    x.contentType = "text/css";
                }
                // Every seventh response, five of the 40 per thread, is aborted. Its output is not
                // checked; it is there to leave a state stopped mid-member for the responses after
                // it.
                Pass run(x, {body.substr(0, 1000), body.substr(1000)}, i % 7 == 6);
                std::string back;
                if (i % 7 != 6 && (!gunzip(run.sink.bytes, &back) || back != body)) {
                    ++bad[t];
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// The members' CRC equals zlib's over every length around the 16- and 64-byte folding steps,
// at every alignment, from any running value and continued across cuts.
TEST(GzipCrc, EqualsZlibsCrc32) {
    std::mt19937 rng(5);
    std::vector<unsigned char> bytes(200000);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    // Below 64 bytes zlib does all the work; from 64 on the folding, where the processor has it,
    // takes the largest multiple of 16 and zlib the rest. A length of 100 is split into 96 and 4.
    for (size_t length = 0; length < 300; ++length) {
        for (size_t offset = 0; offset < 16; ++offset) {
            // A random start stands for the CRC of bytes that came before, so continuing is tested
            // as well as starting from 0.
            const uint32_t start = rng();
            const unsigned char* p = bytes.data() + offset;
            ASSERT_EQ(gzip_crc32(start, p, length), crc32(start, p, static_cast<uInt>(length)))
                << length << " at " << offset;
        }
    }
    // Most of these lengths are folded without remainder, but 111303 leaves 7 bytes and 199997
    // leaves 13. The last is shortened by 3 because the data starts at offset 3, so reading ends
    // exactly at the buffer's end.
    for (size_t length : {size_t{4096}, size_t{65536}, size_t{111303}, bytes.size() - 3}) {
        const unsigned char* p = bytes.data() + 3;
        const uint32_t whole = gzip_crc32(0, p, length);
        EXPECT_EQ(whole, crc32(0, p, static_cast<uInt>(length))) << length;
        uint32_t pieces = 0;
        for (size_t at = 0; at < length;) {
            size_t n = std::min<size_t>(length - at, 1 + rng() % 5000);
            // The value returned goes back in as it is: pieces of 1 to 5000 bytes, some too short
            // to be folded, must end at the same CRC as one call.
            pieces = gzip_crc32(pieces, p + at, n);
            at += n;
        }
        EXPECT_EQ(pieces, whole) << length;
    }
}

TEST(CompressionConfig, BadEntriesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        {"text/html", "", "No minimum size specified"},
        {"text/html", ":5", "No minimum size specified"},
        {"text/html", "10k", "Invalid minimum size"},
        {"text/html", " 10", "Invalid minimum size"},
        {"text/html", "-2", "Minimum size out of range"},
        {"text/html", "10:x", "Invalid compression level"},
        {"text/html", "10:10", "Compression level out of range"},
        {"text/html", "10:-1", "Compression level out of range"},
        {"html", "10", "Invalid mime-type"},
        {"*/html", "10", "Invalid mime-type"},
    };
    // Puts known tables in force first, so that the checks after the loop can tell whether a
    // refused load changed them.
    ASSERT_TRUE(load({}, {{"text/html", "0"}}));
    for (const Case& c : cases) {
        std::string reason;
        std::string entry;
        // The valid text/plain entry precedes the bad one, so a load that took entries over one by
        // one would leave it behind and be caught below.
        EXPECT_FALSE(load({}, {{"text/plain", "0"}, {c.name, c.value}}, &reason, &entry))
            << c.value;
        EXPECT_EQ(reason, c.reason) << c.name << " = " << c.value;
        // The refused entry is reported with its section, for example "[compress-mime-types]
        // text/html = 10k".
        EXPECT_EQ(entry, std::string("[compress-mime-types] ") + c.name + " = " + c.value);
    }
    // The earlier tables stay: text/html still compresses, text/plain (only in the refused
    // load) does not.
    Exchange html;
    EXPECT_TRUE(Pass(html, {"x"}).added);
    Exchange plain;
    plain.contentType = "text/plain";
    EXPECT_FALSE(Pass(plain, {"x"}).added);
    // "*" alone is the default: the embedded configuration's "* = -1:0" turns gzip off.
    ASSERT_TRUE(load({}, {{"*", "0:0"}}));
    EXPECT_TRUE(Pass(plain, {"x"}).added);
    ASSERT_TRUE(load({}, {{"*", "-1:0"}}));
    // A successful load replaces the tables as a whole: the text/html entry from the start of the
    // test no longer counts, and "*" alone decides.
    EXPECT_FALSE(Pass(html, {"x"}).added);
    // Both ends of the level range, 0 and 9, are accepted, and so is a colon with no level after
    // it.
    for (const char* good : {"-1", "0", "0:0", "5:1", "5:9", "7:"}) {
        EXPECT_TRUE(load({}, {{"text/html", good}})) << good;
    }
}

TEST(CompressionConfig, UserAgentRulesFirstMatchDecides) {
    // The mime table plays no part here, as the rules are asked directly without running a
    // response. They are tried in the order listed, and an agent that none of them matches is
    // allowed.
    ASSERT_TRUE(load({{"*Bad*", "no"}, {"*Bad*Good*", "yes"}, {"", "no"}}, {{"*/*", "0"}}));
    struct Case {
        const char* agent;
        bool allowed;
    };
    const Case cases[] = {
        {"Some Bad Good agent", false},  // the earlier rule wins
        {"curl/8", true},                // no rule matches
        {nullptr, false},                // absent: the empty text, matched by ""
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compress_user_agent_allowed("/", c.agent), c.allowed)
            << (c.agent != nullptr ? c.agent : "null");
    }
}

}  // namespace
