// Messages, requests and responses: content length and chunked states, the method tables, copy
// types, clearing for reuse, the response timer, and the body stream over a real buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

// Each text goes into a request and a response under two spellings of the header name. The row
// without a header is the one where the two kinds differ: both give 0, known for the request and
// not known for the response.
TEST(HTTPMessage, ContentLengthIsPlainDecimalDigits) {
    struct Case {
        const char* value;  // null: no header
        uint64_t length;
        uint8_t requestKnown;
        uint8_t responseKnown;
    } cases[] = {
        {nullptr, 0, 1, 0},
        {"0", 0, 1, 1},
        {"12", 12, 1, 1},
        {"4294967296", 4294967296ull, 1, 1},
        {"18446744073709551615", 18446744073709551615ull, 1, 1},
        {"18446744073709551616", 0, 0, 0},
        {"9999999999999999999", 9999999999999999999ull, 1, 1},
        {"99999999999999999999", 0, 0, 0},
        {"00000000000000000000000012", 12, 1, 1},
        {"12abc", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"+5", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"5 ", 0, 0, 0},
        {"", 0, 0, 0},
        {"1,1", 0, 0, 0},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        HTTPResponse response;
        if (c.value != nullptr) {
            request.getHeaders().put("Content-Length", c.value);
            response.getHeaders().put("content-length", c.value);
        }
        // Neither 0 nor 1, so a call that forgot to set known would show.
        uint8_t known = 9;
        EXPECT_EQ(request.getContentLength(known), c.length) << (c.value ? c.value : "none");
        EXPECT_EQ(known, c.requestKnown) << (c.value ? c.value : "none");
        EXPECT_EQ(response.getContentLength(known), c.length);
        EXPECT_EQ(known, c.responseKnown) << (c.value ? c.value : "none");
    }
}

// The value is put by header index in the request and by name in the response, so the test also
// shows that both ways reach the header isChunked looks up. "chunked, gzip" is false because gzip
// is the last coding.
TEST(HTTPMessage, ChunkedMeansTheFinalCoding) {
    struct Case {
        const char* value;
        bool chunked;
    } cases[] = {
        {"chunked", true},   {"Chunked", true},        {"CHUNKED", true},          {"gzip, chunked", true},
        {"gzip,chunked ", true}, {"chunked, gzip", false}, {"gzip", false},       {"xchunked", false},
        {"chunked;q=1", false}, {"", false},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        HTTPResponse response;
        request.getHeaders().put(HTTP_HDR_TRANSFER_ENCODING, c.value);
        response.getHeaders().put("Transfer-Encoding", c.value);
        EXPECT_EQ(request.isChunked(), c.chunked) << c.value;
        EXPECT_EQ(response.isChunked(), c.chunked) << c.value;
    }
    HTTPRequest none;
    EXPECT_FALSE(none.isChunked());
}

TEST(HTTPRequest, MethodTables) {
    // verifyMethod fills the tables once, on its first call, from the loaded settings.
    int32_t saved = vx_cfg.content_http_delete_allow_body;
    // Must be set before the tables are filled: it makes DELETE in the HTTP/1.1 table a method
    // that may carry a body, as its row expects. The HTTP/1.0 row still expects 1.
    vx_cfg.content_http_delete_allow_body = 1;
    struct Case {
        const char* method;
        HTTPRequest::http_version_e version;
        uint32_t found;
        uint32_t noBody;
    } cases[] = {
        {"GET", HTTPRequest::http_1_0, 1, 1},
        {"get", HTTPRequest::http_1_0, 0, 7},
        {"GET", HTTPRequest::http_1_1, 1, 1},
        {"GETS", HTTPRequest::http_1_1, 0, 7},
        {"PATCH", HTTPRequest::http_1_0, 0, 7},
        {"PATCH", HTTPRequest::http_1_1, 1, 0},
        {"DELETE", HTTPRequest::http_1_0, 1, 1},
        {"DELETE", HTTPRequest::http_1_1, 1, 0},
        {"POST", HTTPRequest::http_1_0, 1, 0},
        {"RPC_OUT_DATA", HTTPRequest::http_1_0, 1, 0},
        {"TRACE", HTTPRequest::http_1_1, 1, 1},
        {"BASELINE-CONTROL", HTTPRequest::http_1_1, 1, 0},
        {"UPDATEDIRECTREF", HTTPRequest::http_1_1, 1, 0},
        {"CONNECT", HTTPRequest::http_1_1, 0, 7},
        {"", HTTPRequest::http_1_1, 0, 7},
    };
    for (const Case& c : cases) {
        ZUTF8String method(c.method);
        HTTPRequest::http_version_e version = c.version;
        // 7 is no flag value; rows with found 0 expect it back, which shows that a failed lookup
        // leaves noBody alone.
        uint32_t noBody = 7;
        EXPECT_EQ(HTTPRequest::verifyMethod(&method, version, noBody), c.found) << c.method << " " << c.version;
        EXPECT_EQ(noBody, c.noBody) << c.method << " " << c.version;
        // The version is passed by a non-const reference, so the test makes sure that the lookup
        // does not change it.
        EXPECT_EQ(version, c.version);
    }
    // Restores the setting for later tests; the tables keep the DELETE flag they were filled with.
    vx_cfg.content_http_delete_allow_body = saved;
}

// Gives each part of the request a value that differs from the empty state, so that a copy or a
// clear that misses one is seen. Content-Length must be put before setMessageBody, which takes the
// body's length from the headers. The last argument 1 hands the stream over to the request.
void fillRequest(HTTPRequest* r, const std::string& body) {
    r->setMethod("POST");
    r->getUrl().set("/form?x=1");
    r->getHeaders().put("Content-Length", std::to_string(body.size()).c_str());
    r->getHeaders().put("X-Custom", "1");
    const char* cookies = "a=1; b=2";
    addCookieToSet(r->getCookies(), cookies, std::strlen(cookies));
    r->removeAcceptRanges(1);
    r->hasPostArgs(1);
    r->setProtocol(HTTPRequest::https);
    r->getPostArgs().put("user", "me");
    r->setMessageBody(new BufferInStream(body.data(), body.size(), false), 1);
}

// The 64-byte buffer makes longer bodies take several reads: 500 bytes need at least eight. A
// failed read ends the loop like the end of the body does, and its status is lost, so tests that
// care about the status call doRead once more.
std::string readAll(InByteStream& in) {
    std::string out;
    char buf[64];
    uint64_t n = 0;
    while (in.doRead(buf, sizeof buf, &n) == 0 && n > 0) {
        out.append(buf, n);
    }
    return out;
}

TEST(HTTPRequest, CopyTypes) {
    std::string body(500, 'b');
    HTTPRequest request;
    HTTPRequest* source = &request;
    fillRequest(source, body);

    HTTPRequest noBody;
    // The copy without cookies or body. Content-Length is gone from the headers, and the body has
    // the known length 0 rather than an unknown one.
    noBody.copyFrom(source, HTTPMessage::copyNoCookies);
    EXPECT_EQ(noBody.getHeaders().get("content-length"), nullptr);
    EXPECT_STREQ(noBody.getHeaders().get("x-custom"), "1");
    EXPECT_EQ(noBody.getCookies().numEntries(), 0u);
    EXPECT_EQ(noBody.getRealMessageBody().hasContentLength(), 1);
    EXPECT_EQ(noBody.getRealMessageBody().getContentLength(), 0u);
    EXPECT_EQ(readAll(noBody.getMessageBody()), "");
    EXPECT_STREQ(noBody.getMethod().c_str(), "POST");
    EXPECT_STREQ(noBody.getUrl().getURI().c_str(), "/form?x=1");
    EXPECT_EQ(noBody.removeAcceptRanges(), 1);
    // The source has the flag set, the protocol https and one form argument; the copy keeps its
    // own defaults for all three.
    EXPECT_EQ(noBody.hasPostArgs(), 0);
    EXPECT_EQ(noBody.getProtocol(), HTTPRequest::http);
    EXPECT_EQ(noBody.getPostArgs().numEntries(), 0);

    HTTPRequest keep;
    const char* own = "mine=1";
    // The target has a cookie of its own before the copy, which must survive copyKeepCookies.
    addCookieToSet(keep.getCookies(), own, std::strlen(own));
    keep.copyFrom(source, HTTPMessage::copyKeepCookies);
    EXPECT_NE(keep.getCookies().getByName("mine"), nullptr);
    HTTPRequest withCookies;
    // Takes both cookies of the source, while the body is empty although the source has 500 bytes.
    withCookies.copyFrom(source, HTTPMessage::copyCookiesNoBody);
    EXPECT_EQ(withCookies.getCookies().numEntries(), 2u);
    EXPECT_EQ(withCookies.getRealMessageBody().getContentLength(), 0u);

    {
        // The copy lives in a block of its own, so that it is destroyed before the checks on the
        // source below. It reads the whole body without being the one to delete the stream.
        HTTPRequest shared;
        shared.copyFrom(source, HTTPMessage::copyShareBody);
        EXPECT_EQ(shared.getCookies().numEntries(), 2u);
        EXPECT_EQ(shared.getRealMessageBody().willDeleteRealStream(), 0);
        EXPECT_EQ(readAll(shared.getMessageBody()), body);
    }
    // The copy is gone and did not take the stream with it: the source still owns it.
    EXPECT_EQ(source->getRealMessageBody().willDeleteRealStream(), 1);
    EXPECT_EQ(source->getRealMessageBody().hasStream(), 1);
}

// The copy with a request-line text and skipped headers makes what the plain copy, then
// setRequestURI and removing those headers make, into a fresh request or one reused after
// another request (its kept strings hold other values).
TEST(HTTPRequest, CopyWithRequestURIAndSkippedHeaders) {
    // One bit of skip stands for one well-known header, at the position of its index; 0 skips
    // none.
    struct Case {
        uint64_t skip;
        const char* requestURI;
    };
    const Case cases[] = {
        {0, "/form?x=1"},
        {uint64_t{1} << HTTP_HDR_HOST | uint64_t{1} << HTTP_HDR_CONNECTION, "/mapped"},
        {uint64_t{1} << HTTP_HDR_CONTENT_LENGTH, ""},
    };
    const std::string body = "body";
    HTTPRequest source;
    fillRequest(&source, body);
    source.setHTTPVersion("HTTP/1.0");
    source.getHeaders().put("Host", "client.example");
    source.getHeaders().put("Connection", "close");
    // Supplies the old values for the reused target: another path, another method and another
    // Host, each of which would show if the copy failed to replace it.
    HTTPRequest earlier;
    earlier.getUrl().set("/earlier/path?y=2");
    earlier.setMethod("GET");
    earlier.getHeaders().put("Host", "backend.example");
    for (const Case& c : cases) {
        for (bool reused : {false, true}) {
            HTTPRequest expected;
            HTTPRequest copy;
            if (reused) {
                // Filling and then clearing leaves the target empty, but with strings and header
                // slots that have been used before.
                copy.copyFrom(&earlier, HTTPMessage::copyShareBodyKeepCookies);
                copy.clear();
            }
            // The expected request is made the long way: a plain copy first, then the new
            // request-line text, then the removal of each header whose bit is set.
            expected.copyFrom(&source, HTTPMessage::copyShareBodyKeepCookies);
            expected.getUrl().setRequestURI(c.requestURI);
            for (uint32_t i = 1; i < HTTP_HDR_COUNT; ++i) {
                // The shift binds tighter than &, so this tests bit i of skip.
                if ((c.skip >> i & 1) != 0) {
                    expected.getHeaders().remove(i);
                }
            }
            copy.copyFrom(&source, HTTPMessage::copyShareBodyKeepCookies, c.requestURI, c.skip);
            const HTTPUrl& a = copy.getUrl();
            const HTTPUrl& b = expected.getUrl();
            // Runs the seven text getters of HTTPUrl through member pointers, so that raw and
            // decoded parts are compared alike.
            for (auto part : {&HTTPUrl::getURI, &HTTPUrl::getRawRequestURI, &HTTPUrl::getRequestURI,
                              &HTTPUrl::getRawPath, &HTTPUrl::getPath, &HTTPUrl::getRawQuery,
                              &HTTPUrl::getQuery}) {
                EXPECT_STREQ((a.*part)().c_str(), (b.*part)().c_str()) << c.requestURI;
            }
            EXPECT_EQ(a.getHasQuery(), b.getHasQuery());
            EXPECT_EQ(a.getHasDecodedQuery(), b.getHasDecodedQuery());
            EXPECT_EQ(a.getHasURI(), b.getHasURI());
            EXPECT_EQ(a.getIsParsed(), b.getIsParsed());
            EXPECT_STREQ(copy.getMethod().c_str(), expected.getMethod().c_str());
            EXPECT_STREQ(copy.getHTTPVersion().c_str(), "HTTP/1.0");
            const HTTPHeaderSet& h = copy.getHeaders();
            // An assertion that ends the test, because the loop below asks both sets for the value
            // of each index that is present in the copy.
            ASSERT_EQ(h.presentIndexes(), expected.getHeaders().presentIndexes()) << c.requestURI;
            // bits & (bits - 1) drops the lowest set bit, and counting trailing zeros gives its
            // index: 1010 in binary yields 1, then 1000 yields 3, then the loop ends.
            for (uint64_t bits = h.presentIndexes(); bits != 0; bits &= bits - 1) {
                const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(bits));
                EXPECT_STREQ(h.presentValue(i).c_str(),
                             expected.getHeaders().presentValue(i).c_str());
            }
            // Not a well-known header, so no bit of skip can name it and it must be there in each
            // case.
            EXPECT_STREQ(h.get("x-custom"), "1");
            // In the last case the Content-Length header is skipped; the state of the shared body
            // must still match that of the long way.
            EXPECT_EQ(copy.getRealMessageBody().hasContentLength(),
                      expected.getRealMessageBody().hasContentLength());
            EXPECT_EQ(copy.getRealMessageBody().getContentLength(),
                      expected.getRealMessageBody().getContentLength());
            EXPECT_EQ(copy.removeAcceptRanges(), 1);
            EXPECT_EQ(copy.hasPostArgs(), 0);
        }
    }
}

// A copy that shares the body keeps it whole however the original goes on: cleared (its
// wrapper would become its spare), cleared and refilled with another body (the spare reused),
// or destroyed. The last of them to let the body go releases it (ASan sees any other way).
TEST(HTTPRequest, ASharedBodyOutlivesTheOriginal) {
    const std::string body = "the shared body";
    // Four ways for the original to let go: 0 clears it, 1 clears it and gives it a new body, 2
    // replaces the stream twice, 3 destroys it.
    for (int how = 0; how < 4; ++how) {
        // On the heap, so that way 3 can destroy it while the copy is still in use.
        auto* source = new HTTPRequest;
        fillRequest(source, body);
        HTTPRequest shared;
        shared.copyFrom(source, HTTPMessage::copyShareBody);
        if (how == 0) {
            source->clear();
        } else if (how == 1) {
            source->clear();
            std::string other = "other body";
            source->getHeaders().put("Content-Length", std::to_string(other.size()).c_str());
            source->setMessageBody(new BufferInStream(other.data(), other.size(), false), 1);
            // The new body is read to its end before the shared one, so a wrapper used by both
            // would spoil the check below.
            EXPECT_EQ(readAll(source->getMessageBody()), other);
        } else if (how == 2) {
            // The spare is taken: the wrapper would be deleted rather than kept.
            source->getRealMessageBody().setStream(nullptr, 0, 1);
            source->getRealMessageBody().setStream(nullptr, 0, 0);
        } else {
            delete source;
            // Makes the delete at the end of the loop do nothing for this way.
            source = nullptr;
        }
        EXPECT_EQ(readAll(shared.getMessageBody()), body) << how;
        EXPECT_EQ(shared.getRealMessageBody().hasStream(), 1) << how;
        delete source;
    }
}

// A body reused for messages of both kinds, plain and chunked: each owned source goes when
// its message lets the body go, and each later body of the parked kind reads whole.
TEST(HTTPMsgBody, ReusedWrappersReleaseEachSourceOnce) {
    // Adds one to a counter outside the object when it is deleted, so a source that leaks or goes
    // too late changes the number. The counter must outlive each source.
    struct CountedSource : BufferInStream {
        CountedSource(const std::string& text, int* deleted)
            : BufferInStream(text.data(), text.size(), false), m_deleted(deleted) {}
        ~CountedSource() override { ++*m_deleted; }
        int* m_deleted;
    };
    const std::string plain = "plain body";
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    // 0 is a plain body, 1 a chunked one. Two rows stay with one kind and two alternate, so a
    // wrapper is reused both directly and after a body of the other kind.
    const uint8_t kinds[][3] = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 0, 1}};
    for (const auto& order : kinds) {
        int deleted = 0;
        {
            HTTPMsgBody body(0);
            for (int i = 0; i < 3; ++i) {
                const uint8_t kind = order[i];
                body.setStream(new CountedSource(kind ? chunked : plain, &deleted), 1, kind);
                // A chunked body is read with its chunk sizes and line ends still in it; an
                // ordinary read does not decode the framing.
                EXPECT_EQ(readAll(body), kind ? chunked : plain) << i;
                body.clear();
                // Counted directly after clear: the source must go then, and not when the next
                // body arrives.
                EXPECT_EQ(deleted, i + 1) << i;
            }
            // Left attached on purpose: the destructor of body must release this fourth source,
            // which the count after the block checks.
            body.setStream(new CountedSource(plain, &deleted), 1, 0);
        }
        EXPECT_EQ(deleted, 4);
    }
}

TEST(HTTPRequest, ClearReturnsToEmptyForReuse) {
    std::string body = "abc";
    HTTPRequest request;
    HTTPRequest* r = &request;
    fillRequest(r, body);
    r->setHTTPVersion("HTTP/1.0");
    r->clear();
    // The version is the one value that survives clear; it differs from the default HTTP/1.1, so a
    // reset would be seen.
    EXPECT_STREQ(r->getHTTPVersion().c_str(), "HTTP/1.0");
    EXPECT_TRUE(r->getMethod().isEmpty());
    EXPECT_FALSE(r->getUrl().getHasURI());
    EXPECT_EQ(r->getHeaders().getSize(), 0u);
    EXPECT_EQ(r->getCookies().numEntries(), 0u);
    EXPECT_EQ(r->getPostArgs().numEntries(), 0);
    EXPECT_EQ(r->hasPostArgs(), 0);
    EXPECT_EQ(r->removeAcceptRanges(), 0);
    EXPECT_EQ(r->getProtocol(), HTTPRequest::http);
    EXPECT_EQ(r->getRealMessageBody().hasStream(), 0);
    uint8_t known = 0;
    EXPECT_EQ(r->getContentLength(known), 0u);
    // With the header gone, the request's empty-body default applies again: length 0, and known.
    EXPECT_EQ(known, 1);
    // All other parts count 0, so the size is the 8 characters of the version.
    EXPECT_EQ(r->getSize(), std::strlen("HTTP/1.0"));
}

TEST(HTTPResponse, TimerRunsOnceAndClearKeepsTheRecord) {
    vx_stats_jct_stat_t_s record{};
    HTTPResponse response;
    response.setStatusCode(200);
    response.setStatusMsg("OK");
    response.setStats(&record);
    response.startTimer();
    response.stopTimer();
    EXPECT_EQ(record.timed_count.load(), 1u);
    // The first stop forgot the record, so this one must not count a second time.
    response.stopTimer();
    EXPECT_EQ(record.timed_count.load(), 1u);
    // Set again because stopTimer dropped it. clear then keeps it, which is why the next start and
    // stop bring the count to 2.
    response.setStats(&record);
    response.clear();
    EXPECT_EQ(response.getStatusCode(), 0u);
    EXPECT_TRUE(response.getStatusMsg().isEmpty());
    response.startTimer();
    response.stopTimer();
    EXPECT_EQ(record.timed_count.load(), 2u);

    HTTPResponse copy;
    response.setStatusCode(404);
    response.setStatusMsg("Not Found");
    copy.copyFrom(&response, HTTPMessage::copyNoCookies);
    EXPECT_EQ(copy.getStatusCode(), 404u);
    // 8 characters of version and 9 of reason text make 17; the status code is a number and adds
    // nothing, and there are no headers or cookies.
    EXPECT_EQ(copy.getSize(), std::strlen("HTTP/1.1") + std::strlen("Not Found"));
}

// A body over bytes that the fixture holds itself. data is declared before body and so is
// destroyed after it, which keeps the bytes in place for as long as the stream may read them.
struct BodyFixture {
    std::string data;
    HTTPMsgBody body;
    BodyFixture(const std::string& bytes, uint8_t peek, int64_t length, bool chunked = false)
        : data(bytes), body(peek) {
        // A negative length leaves the body's length unknown. It is set ahead of the stream, in
        // the same order as in setMessageBody.
        if (length >= 0) {
            body.setContentLength(static_cast<uint64_t>(length));
        }
        body.setStream(new BufferInStream(data.data(), data.size(), false), 1, chunked ? 1 : 0);
    }
};

TEST(HTTPMsgBody, LengthStopsAndShortBodiesFail) {
    // 15 bytes are there but the length is 10: reading stops at 10, and the next read is a normal
    // end with status 0 and no bytes.
    BodyFixture longer(std::string(15, 'x'), 0, 10);
    EXPECT_EQ(readAll(longer.body), std::string(10, 'x'));
    uint64_t n = 9;
    char buf[8];
    EXPECT_EQ(longer.body.doRead(buf, sizeof buf, &n), 0u);
    EXPECT_EQ(n, 0u);

    // 6 of 10 bytes: they are delivered first, and the read after them fails, so a body cut short
    // differs from one that is complete. The read that lends a pointer gives the same status.
    BodyFixture shorter("abcdef", 0, 10);
    EXPECT_EQ(readAll(shorter.body), "abcdef");
    EXPECT_EQ(shorter.body.doRead(buf, sizeof buf, &n), 0x38cf043du);
    EXPECT_EQ(shorter.body.getNumRead(), 6u);
    const char* lent = nullptr;
    EXPECT_EQ(shorter.body.doRead(&lent, &n), 0x38cf043du);

    // Without a length the end of the stream is the end of the body, and no error.
    BodyFixture open("to the end", 0, -1);
    EXPECT_EQ(readAll(open.body), "to the end");
    EXPECT_EQ(open.body.doRead(buf, sizeof buf, &n), 0u);
    EXPECT_EQ(n, 0u);
}

TEST(HTTPMsgBody, PeekRewindAndDechunk) {
    int32_t saved = vx_cfg.server_request_body_max_read;
    // Bounds what a peek may hold. The small body of 300 bytes fits below it, the large one of
    // 10000 does not.
    vx_cfg.server_request_body_max_read = 4096;
    const char* data = nullptr;
    uint64_t len = 0;
    bool complete = false;

    BodyFixture small(std::string(300, 's'), 1, 300);
    ASSERT_EQ(small.body.peekBody(&data, &len, &complete), 0u);
    EXPECT_EQ(len, 300u);
    EXPECT_TRUE(complete);
    // The peek used nothing up: an ordinary read still gives all 300 bytes.
    EXPECT_EQ(readAll(small.body), std::string(300, 's'));

    std::string big(10000, 'b');
    // Marks the first byte, so that a rewind to a wrong place shows in the comparison below.
    big[0] = 'B';
    BodyFixture large(big, 1, -1);
    ASSERT_EQ(large.body.peekBody(&data, &len, &complete), 0u);
    EXPECT_EQ(len, 4096u);
    EXPECT_FALSE(complete);
    char head[100];
    uint64_t n = 0;
    // Reads 100 bytes out of the 4096 that were peeked, then goes back to 0. The full read that
    // follows must join the kept bytes and the rest of the stream without a gap or a repeat.
    ASSERT_EQ(large.body.doRead(head, sizeof head, &n), 0u);
    EXPECT_EQ(large.body.getNumRead(), 100u);
    EXPECT_TRUE(large.body.rewindInput(0));
    EXPECT_EQ(large.body.getNumRead(), 0u);
    EXPECT_EQ(readAll(large.body), big);

    // Built with peekBuffered 0: the peek succeeds but has no bytes to show.
    BodyFixture unbuffered("abc", 0, 3);
    ASSERT_EQ(unbuffered.body.peekBody(&data, &len, &complete), 0u);
    EXPECT_EQ(len, 0u);

    // Two chunks of 5 and 6 bytes and the closing chunk of size 0: the dechunked peek gives the 11
    // bytes "hello world".
    std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    BodyFixture framed(chunked, 1, -1, true);
    ASSERT_EQ(framed.body.peekDechunkedBody(&data, &len, &complete), 0u);
    EXPECT_EQ(std::string(data, len), "hello world");
    EXPECT_TRUE(complete);
    // Decoding for the peek leaves the body as it was, so a read still delivers the original
    // framing.
    EXPECT_EQ(readAll(framed.body), chunked);

    HTTPMsgBody bare(1);
    // There is no stream to take over, so asking for its deletion leaves both flags at 0.
    bare.deleteRealStream(1);
    EXPECT_EQ(bare.willDeleteRealStream(), 0);
    EXPECT_EQ(bare.willDeleteStream(), 0);
    vx_cfg.server_request_body_max_read = saved;
}

}  // namespace
