// The parser over real buffered streams: requests as curl and Chromium send them, the refused
// request shapes (from memory and over loopback TCP), responses, header blocks, form bodies.
#include "reverseproxy/daemon/http/protocol/http_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/tcp_connection.h"

namespace {

std::string header(HTTPMessage& m, const char* name) {
    const char* v = m.getHeaders().get(name);
    return v != nullptr ? v : "<none>";
}

// Heads in the form curl and headless Chromium send them (the captures themselves are read
// from the corpus below).
const char kCurlRequest[] =
    "GET /index.html?q=1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Cookie: SID=abc; lang=en\r\n"
    "\r\n";
const char kChromiumRequest[] =
    "GET /app/page HTTP/1.1\r\n"
    "Host: localhost:8443\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "HeadlessChrome/120.0.6099.224 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: KS-ID=00ff; pref=dark\r\n"
    "\r\n";

// Steps 1, 7 and 4096 set how much input a block holds. With 1 no line lies whole in a block, so
// the character readers do the work; with 4096 the entire head lies in one block and the line
// scans take it; 7 cuts words and line ends in between.
TEST(HTTPParserRequest, ClientCapturesParseAndLeaveTheNextByte) {
    for (uint64_t step : {1ull, 7ull, 4096ull}) {
        {
            ScriptedInput in(std::string(kCurlRequest) + "NEXT", step);
            HTTPRequest r;
            HTTPParser p(32768);
            ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0)) << step;
            EXPECT_STREQ("GET", r.getMethod().c_str());
            EXPECT_STREQ("/index.html?q=1", r.getUrl().getRawRequestURI().c_str());
            EXPECT_STREQ("HTTP/1.1", r.getHTTPVersion().c_str());
            EXPECT_EQ("127.0.0.1:8080", header(r, "host"));
            EXPECT_EQ("curl/7.88.1", header(r, "user-agent"));
            // A request's Cookie line is taken apart into the cookie set and is not kept as a
            // header, so looking it up as a header must find nothing.
            EXPECT_EQ("<none>", header(r, "cookie"));
            // The pointer is asserted before it is used: a lost cookie then ends the test with a
            // message instead of a crash.
            ASSERT_NE(nullptr, r.getCookies().getByName("SID"));
            EXPECT_STREQ("abc", r.getCookies().getByName("SID")->value.c_str());
            EXPECT_STREQ("en", r.getCookies().getByName("lang")->value.c_str());
            // The parser reads ahead while it looks for the end of the head. The rest being
            // exactly "NEXT" shows that it gave back what it had not consumed and took nothing
            // past the blank line.
            EXPECT_EQ("NEXT", in.rest());
        }
        {
            ScriptedInput in(std::string(kChromiumRequest) + "X", step);
            HTTPRequest r;
            HTTPParser p(32768);
            ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0));
            EXPECT_STREQ("/app/page", r.getUrl().getRawRequestURI().c_str());
            // Quotes, commas, semicolons and question marks in a value are plain text to the
            // parser: the value is stored as it was sent.
            EXPECT_EQ("\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"", header(r, "sec-ch-ua"));
            EXPECT_EQ("gzip, deflate, br", header(r, "accept-encoding"));
            EXPECT_EQ("?1", header(r, "sec-fetch-user"));
            EXPECT_STREQ("00ff", r.getCookies().getByName("KS-ID")->value.c_str());
            EXPECT_EQ("X", in.rest());
        }
    }
}

// A file that cannot be opened gives an empty string. The caller then finds no blank line in it
// and fails there with the name of the capture.
std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string out;
    if (f != nullptr) {
        char buf[4096];
        // fread returns 0 at the end of the file and on an error, and both end the loop. The last
        // short block is appended with its real length n.
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
            out.append(buf, n);
        }
        fclose(f);
    }
    return out;
}

// The expected values are cut out of the capture by the test's own simple splitting, so the parser
// is checked against an independent reading of the same bytes.
TEST(HTTPParserRequest, CapturedRequestsParseIntoTheirLinesHeadersAndCookies) {
    for (const char* name : {"curl_get_cookie_auth.txt", "curl_post_form.txt",
                             "chromium_navigate.txt", "chromium_cookie.txt",
                             "chromium_favicon.txt"}) {
        std::string capture = read_file(std::string(VX_CAPTURES) + "/" + name);
        // end is the place of the CR that closes the last header line. Adding 4 takes in that line
        // end and the blank line; whatever body the capture has is dropped and "NEXT" stands in
        // its place.
        size_t end = capture.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << name;
        std::string head = capture.substr(0, end + 4);
        ScriptedInput in(head + "NEXT", 5);
        HTTPRequest r;
        HTTPParser p(32768);
        ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0)) << name;
        std::string line = head.substr(0, head.find("\r\n"));
        // Joining the three parts with single blanks must give the line back byte for byte, which
        // also shows that the target is kept raw, without decoding.
        EXPECT_EQ(line, std::string(r.getMethod().c_str()) + " " +
                            r.getUrl().getRawRequestURI().c_str() + " " +
                            r.getHTTPVersion().c_str())
            << name;
        size_t pos = line.size() + 2;
        // The blank line starts at end + 2, so the loop stops there. For "L\r\nH: a\r\n\r\n" pos
        // starts at 3 and end is 7; after the one header pos is 9, which is end + 2.
        while (pos < end + 2) {
            size_t eol = head.find("\r\n", pos);
            std::string h = head.substr(pos, eol - pos);
            pos = eol + 2;
            size_t colon = h.find(':');
            std::string field = h.substr(0, colon);
            // The value begins at the first character after the colon that is not a blank. The
            // captures must have a value on each header line: with none, find_first_not_of gives
            // npos and substr throws.
            std::string value = h.substr(h.find_first_not_of(' ', colon + 1));
            // The name is lowered so that the comparison with "cookie" holds for any spelling. The
            // cast to unsigned char matters because tolower is undefined for negative values other
            // than EOF.
            for (char& c : field) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            if (field == "cookie") {
                // Every name=value pair is in the cookie set.
                for (size_t at = 0; at < value.size();) {
                    size_t semi = value.find(';', at);
                    std::string pair = value.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
                    // For "a=1; b=2" the first pair ends at 3 and the next one starts at 5; the
                    // second has no semicolon, so at becomes 8, the size, and the loop ends. After
                    // a trailing "; " the search gives npos, which is not below the size either.
                    at = semi == std::string::npos ? value.size() : value.find_first_not_of(' ', semi + 1);
                    size_t eq = pair.find('=');
                    Cookie* c = r.getCookies().getByName(pair.substr(0, eq).c_str());
                    ASSERT_NE(nullptr, c) << name << " " << pair;
                    EXPECT_EQ(pair.substr(eq + 1), c->value.c_str()) << name;
                }
                // Cookie lines are not among the headers, so the lookup below would fail for them.
                continue;
            }
            EXPECT_NE(std::string::npos, header(r, field.c_str()).find(value)) << name << " " << h;
        }
        EXPECT_EQ("NEXT", in.rest()) << name;
    }
}

// What a parse leaves: status, consumed count, the message written back, the unread rest.
std::string parse_outcome(const std::string& input, uint64_t step, bool request) {
    // A deleteStream of 0 in the calls below leaves the stream with this function. The message
    // objects are gone before in.rest() runs, so they must not take the stream with them.
    ScriptedInput in(input, step);
    HTTPParser p(32768);
    HTTPWriter writer;
    BufferStream out;
    uint32_t st = 0;
    if (request) {
        HTTPRequest r;
        st = p.parseRequest(&in.stream, &r, 0);
        // The head is written back only after a success. For a refused input the outcome is the
        // status, the consumed count and the unread rest, so two runs must also stop at the same
        // byte to be equal.
        if (st == 0) {
            writer.writeRequestHead(&r, &out);
        }
    } else {
        HTTPResponse r;
        st = p.parseResponse(&in.stream, &r, 0);
        if (st == 0) {
            writer.writeResponseHead(&r, &out);
        }
    }
    // The status and count come first, then the written head, then the rest after a "--" line, so
    // that a failed comparison shows which part differs.
    return std::to_string(st) + " " + std::to_string(p.consumed) + "\n" + readAll(&out) +
           "\n--\n" + in.rest();
}

// The case table mixes accepted and refused inputs. The blank before a colon, the folded line and
// the bare LF are refused in a request, while the response case carries the same forms and is
// read, so both outcomes are compared across block sizes.
TEST(HTTPParserRequest, TheSameAnswerWhereverTheBlocksEnd) {
    // Lines that lie in one block are taken whole, the others character by character: every
    // block size, so that each line and line end is cut at every place, gives one answer.
    struct Case {
        std::string in;
        bool request;
    } cases[] = {
        {std::string(kChromiumRequest) + "NEXT", true},
        {"GET /a?b=c HTTP/1.1\r\nHost : h\r\nX-E:\r\nX-T:\t v \t\r\nCookie: a=1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  2\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nB: x\r\r\nSet-Cookie: s=1; Path=/\nC : y\r\n"
         "Content-Length: 2\r\n\r\nab",
         false},
    };
    for (const Case& c : cases) {
        // A step of ~0ULL hands over the whole input as one block. This outcome is the reference
        // that the smaller blocks must reproduce.
        std::string whole = parse_outcome(c.in, ~0ULL, c.request);
        // Steps from 1 to the full size put a block end after each byte of the input at least
        // once, because a step of n ends its first block after n bytes.
        for (uint64_t step = 1; step <= c.in.size(); step++) {
            ASSERT_EQ(whole, parse_outcome(c.in, step, c.request)) << c.in << " step " << step;
        }
    }
    // Every byte value in a name, a value and the target, early, late and near the line end
    // of a long run (the scans go 16 and 8 bytes at a time), in one block and byte by byte.
    for (int b = 0; b < 256; b++) {
        // The odd byte stands at offset 1, 20 or 9 of the run. Offset 1 falls into the first 16
        // bytes, 20 into the next 16, and with only two characters after offset 9 the scan meets
        // the byte close to the end of the run.
        for (auto [before, after] : {std::pair<size_t, size_t>{1, 40}, {20, 40}, {9, 2}}) {
            std::string run = std::string(before, 'a') + static_cast<char>(b) + std::string(after, 'z');
            for (const std::string& in :
                 {"GET / HTTP/1.1\r\nX" + run + ": v\r\n\r\n", "GET / HTTP/1.1\r\nX: " + run + "\r\n\r\n",
                  "GET /" + run + " HTTP/1.1\r\nHost: h\r\n\r\n"}) {
                for (bool request : {true, false}) {
                    // The response form keeps everything from the first CR LF on and puts a status
                    // line in front. For the third input the odd byte leaves with the request
                    // line, so its response form is the same for all 256 values.
                    std::string head = request ? in : "HTTP/1.1 200 OK" + in.substr(in.find("\r\n"));
                    ASSERT_EQ(parse_outcome(head, ~0ULL, request), parse_outcome(head, 1, request))
                        << "byte " << b << " in " << head;
                }
            }
        }
    }
}

// The name is more than a label for messages: shape_head chooses the head of one row by it, so
// renaming that row in the table alone would change what is sent.
struct Shape {
    const char* name;
    const char* head;  // refused
    const char* accepted;  // the accepted counterpart, or null
};

// Where a row has an accepted form, it differs from the refused one in little more than the point
// tested. For example one empty CR LF line before the request line is accepted, while a bare LF
// there or two empty lines are refused. Both orders of Content-Length and Transfer-Encoding are
// listed, because the clash can only be noticed at the second of the two headers.
const Shape kShapes[] = {
    {"CL.TE", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"},
    {"TE.CL", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"},
    {"two equal CL", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"},
    {"two CL", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", nullptr},
    {"CL sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", nullptr},
    {"CL list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", nullptr},
    {"CL trailing text", "POST / HTTP/1.1\r\nContent-Length: 5abc\r\n\r\n", nullptr},
    {"CL empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", nullptr},
    {"TE gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     "POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n"},
    {"TE identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", nullptr},
    {"TE empty", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", nullptr},
    {"TE twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     nullptr},
    {"obs-fold", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", "GET / HTTP/1.1\r\nX-A: 1 2\r\n\r\n"},
    {"fold first", "GET / HTTP/1.1\r\n X-A: 1\r\n\r\n", nullptr},
    {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
    {"tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", nullptr},
    {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", nullptr},
    {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
    {"bare LF in headers", "GET / HTTP/1.1\r\nHost: a\n\r\n", nullptr},
    {"bare LF at end", "GET / HTTP/1.1\r\nHost: a\r\n\n", nullptr},
    {"bare CR", "GET / HTTP/1.1\rHost: a\r\n\r\n", nullptr},
    {"CR CR LF", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", nullptr},
    {"leading bare LF", "\nGET / HTTP/1.1\r\n\r\n", "\r\nGET / HTTP/1.1\r\n\r\n"},
    {"two empty lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", nullptr},
    {"NUL in request line", "", nullptr},
    {"control byte in request line", "GET /\x01 HTTP/1.1\r\n\r\n", nullptr},
    {"tab in request line", "GET\t/ HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
    {"blank in target", "GET /a b HTTP/1.1\r\n\r\n", "GET /a%20b HTTP/1.1\r\n\r\n"},
    {"no version", "GET /\r\n\r\n", nullptr},
    {"NUL in a value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", nullptr},
    {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", nullptr},
};

// A head with a NUL byte cannot come from the table: building a string from a const char* stops at
// the first NUL and would leave "GET /". The string for this row is therefore made with an
// explicit length, and the row's own head stays empty.
std::string shape_head(const Shape& s) {
    return strcmp(s.name, "NUL in request line") == 0 ? std::string("GET /\0 HTTP/1.1\r\n\r\n", 20)
                                                      : std::string(s.head);
}

// Each head is read byte by byte and in one block, so a shape has to be refused by the character
// readers as well as by the line scans.
TEST(HTTPParserRequest, RefusedShapesGiveBadRequestAndNoBody) {
    for (const Shape& s : kShapes) {
        for (uint64_t step : {1ull, 4096ull}) {
            // "hello" lies where a body would begin. For the row without a blank line it runs into
            // the header block instead, as a line that has no end.
            ScriptedInput in(shape_head(s) + "hello", step);
            HTTPRequest r;
            HTTPParser p(32768);
            EXPECT_EQ(VX_HTTP_BAD_REQUEST, p.parseRequest(&in.stream, &r, 0)) << s.name;
            // A refused request must not offer a body: its framing is in doubt, so nobody may read
            // the following bytes as content.
            EXPECT_EQ(0, r.getRealMessageBody().hasStream()) << s.name;
        }
        if (s.accepted != nullptr) {
            ScriptedInput in(std::string(s.accepted) + "hello", 3);
            HTTPRequest r;
            HTTPParser p(32768);
            EXPECT_EQ(0u, p.parseRequest(&in.stream, &r, 0)) << s.name << " (accepted form)";
            // An accepted request has a body stream even when it carries neither Content-Length
            // nor Transfer-Encoding, as the plain GET rows show. hasStream therefore tells
            // accepted from refused, not whether content was sent.
            EXPECT_EQ(1, r.getRealMessageBody().hasStream()) << s.name;
        }
    }
}

// Client and server walk the same table in the same order, one connection per row. They stay in
// step because the client waits for the close of its connection before it opens the next.
TEST(HTTPParserRequest, RefusedShapesOverLoopbackTcp) {
    sockaddr_in addr{};
    int listener = kswLoopbackListener(&addr, 64);
    ASSERT_GE(listener, 0);
    // The thread uses addr and kShapes while the loop below accepts. addr is captured by
    // reference, so the thread has to be joined before this function returns.
    std::thread client([&] {
        for (const Shape& s : kShapes) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                std::string head = shape_head(s);
                // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise
                // SIGPIPE would end the whole test process. The result is ignored, as the verdict
                // is reached on the server's side.
                ssize_t ignored = send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                (void)ignored;
                // Closing the sending side gives the parser an end of input. Without it the head
                // that has no blank line would leave the server waiting for more bytes while the
                // client waits for the close.
                shutdown(fd, SHUT_WR);
                char b;
                ignored = recv(fd, &b, 1, 0);  // until the server closes
            }
            close(fd);
        }
    });
    for (const Shape& s : kShapes) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The stream lives for one turn of the loop. Its end has to close the accepted connection,
        // since that releases the client from its recv and lets the next row start.
        BufferedDuplexStream stream(new TCPConnection(static_cast<uint64_t>(fd)), true);
        HTTPRequest r;
        HTTPParser p(32768);
        EXPECT_EQ(VX_HTTP_BAD_REQUEST, p.parseRequest(&stream, &r, 0)) << s.name;
        EXPECT_EQ(0, r.getRealMessageBody().hasStream()) << s.name;
    }
    client.join();
    close(listener);
}

// The head itself is in order, so parseRequest succeeds; a bad size line shows only once the body
// is read. Chunk sizes are hexadecimal: the first one has 17 digits with a leading 1, which needs
// 65 bits and does not fit a 64-bit count.
TEST(HTTPParserRequest, ChunkSizesTheStreamsRefuseFailWhenTheBodyIsRead) {
    for (const char* size : {"12345678901234567", "-5", "+5", "xyz"}) {
        std::string in = std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") +
                         size + "\r\nhello\r\n0\r\n\r\n";
        ScriptedInput input(in, 5);
        HTTPRequest r;
        HTTPParser p(32768);
        ASSERT_EQ(0u, p.parseRequest(&input.stream, &r, 0)) << size;
        uint8_t on = 1;
        // The test turns on chunk decoding for the request body itself. Without it the size lines
        // would be read as content and no size would be checked. Response bodies further down come
        // out decoded without this step.
        r.getMessageBody().IOCtlInput(IOCTL_CHUNKED, &on);
        uint32_t st = 0;
        readAll(&r.getMessageBody(), &st);
        EXPECT_NE(0u, st) << size;
    }
    // The same steps with a proper size line must deliver the content with status 0, so the
    // failures above come from the sizes and not from the way the body is read.
    ScriptedInput good("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 2);
    HTTPRequest r;
    HTTPParser p(32768);
    ASSERT_EQ(0u, p.parseRequest(&good.stream, &r, 0));
    uint8_t on = 1;
    r.getMessageBody().IOCtlInput(IOCTL_CHUNKED, &on);
    uint32_t st = 0;
    EXPECT_EQ("hello", readAll(&r.getMessageBody(), &st));
    EXPECT_EQ(0u, st);
}

// A chunked body whose connection ends before its last chunk (inside a chunk's data, right
// after a size line) is an error for whoever reads it: the request road reading a request
// body, and the writer forwarding a junction's response, which then reports the failure.
TEST(HTTPParser, ChunkedBodiesCutShortFailWhenReadOrForwarded) {
    // The four bodies end with two of five bytes missing, right after a size line, with two of
    // four bytes missing in a second chunk, and after a complete chunk with no zero chunk behind
    // it. The last loses no data, yet it is an error, because the reader cannot know that nothing
    // more was to come.
    const char* const cut[] = {"5\r\nhel", "5\r\n", "3\r\nabc\r\n4\r\nde", "3\r\nabc\r\n"};
    for (const char* body : cut) {
        for (uint64_t step : {1ull, 5ull, ~0ull}) {
            SCOPED_TRACE(std::string(body) + " step " + std::to_string(step));
            ScriptedInput request(
                std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body, step);
            HTTPRequest q;
            HTTPParser p(32768);
            ASSERT_EQ(0u, p.parseRequest(&request.stream, &q, 0));
            uint8_t on = 1;
            q.getMessageBody().IOCtlInput(IOCTL_CHUNKED, &on);
            uint32_t st = 0;
            readAll(&q.getMessageBody(), &st);
            EXPECT_NE(0u, st);

            ScriptedInput back(
                std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body, step);
            HTTPResponse r;
            HTTPParser rp(65536);
            // The parse of the response succeeds too: its head is complete, and the missing bytes
            // are noticed when the writer reads the body.
            ASSERT_EQ(0u, rp.parseResponse(&back.stream, &r, 0));
            BufferStream client;
            HTTPWriter w;
            EXPECT_NE(0u, w.writeResponse(&r, &client));
            // After a body that was cut short the position in the connection is unknown, so the
            // stream must not be marked for reuse; the next response would be read from the wrong
            // place.
            EXPECT_FALSE(back.stream.getReturnToPool());
        }
    }
    ScriptedInput whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 3);
    HTTPResponse r;
    HTTPParser rp(65536);
    ASSERT_EQ(0u, rp.parseResponse(&whole.stream, &r, 0));
    BufferStream client;
    HTTPWriter w;
    EXPECT_EQ(0u, w.writeResponse(&r, &client));
    std::string sent(client.getBuffer(), client.getLength());
    // Output that ends in "hello" shows that the body was written decoded: with the chunk framing
    // the last bytes would be those of the zero chunk.
    EXPECT_EQ("hello", sent.substr(sent.size() - 5));
    // Only reading through the zero chunk leaves the connection at a message boundary, and then it
    // may go back to the pool.
    EXPECT_TRUE(whole.stream.getReturnToPool());
}

// The first block pins how words and values are stored: method and version in capitals, leading
// white space of a value dropped but trailing blanks kept, a repeated Accept joined with ", ", and
// a repeated Content-Type replaced by the last one.
TEST(HTTPParserRequest, LineWordsValuesAndLimits) {
    {
        ScriptedInput in("get /x http/1.0\r\nX-V: a\tb \xE9  \r\nAccept: a\r\nAccept: b\r\n"
                         "Content-Type: t1\r\nContent-Type: t2\r\n\r\n");
        HTTPRequest r;
        HTTPParser p(32768);
        ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0));
        EXPECT_STREQ("GET", r.getMethod().c_str());
        EXPECT_STREQ("HTTP/1.0", r.getHTTPVersion().c_str());
        EXPECT_EQ("a\tb \xE9  ", header(r, "x-v"));
        EXPECT_EQ("a, b", header(r, "accept"));
        EXPECT_EQ("t2", header(r, "content-type"));
    }
    {
        ScriptedInput in("");
        HTTPRequest r;
        HTTPParser p(32768);
        // Input that ends before the first byte has its own status, so a caller can tell a
        // connection closed between requests from a malformed head.
        EXPECT_EQ(VX_HTTP_BAD_REQUEST_LINE, p.parseRequest(&in.stream, &r, 0));
    }
    {
        std::string big = "GET / HTTP/1.1\r\nX-A: " + std::string(200, 'a') + "\r\n\r\n";
        ScriptedInput in(big, 16);
        HTTPRequest r;
        HTTPParser p(64);
        // The head is 225 bytes long and comes in blocks of 16, so the limit of 64 is passed while
        // the long value is still being read. The status is the same as for a malformed head.
        EXPECT_EQ(VX_HTTP_BAD_REQUEST, p.parseRequest(&in.stream, &r, 0));
        // The status does not say why the head was refused; this comparison is how a caller finds
        // out that the limit was the reason.
        EXPECT_GE(p.consumed, p.maxChars);
        // A head that fits the first block is read whole even beyond the limit.
        ScriptedInput whole(big, 4096);
        HTTPRequest r2;
        HTTPParser p2(64);
        // next() moves through a block without looking at maxChars, so 225 bytes that are already
        // in one block get through with a limit of 64. The limit is therefore not an exact bound
        // on the size of a head.
        EXPECT_EQ(0u, p2.parseRequest(&whole.stream, &r2, 0));
    }
}

// Neighbouring rows are chosen to differ little: PROPFIND and PROPFINE in the last letter, then
// HTTP/1.0 and HTTP/1.1 in the last digit. If a stored word were kept because its length or its
// first bytes match, one of these rows would show the value of the row before.
TEST(HTTPParserRequest, AReusedRequestTakesEachLinesMethodAndVersion) {
    // One request object in turn, as a connection's requests reuse it: each method and version
    // replaces the last one, also when only one byte of an equally long word differs.
    struct Case {
        const char* line;
        const char* method;
        const char* version;
    } cases[] = {
        {"GET / HTTP/1.1", "GET", "HTTP/1.1"},
        {"GEt / HTTP/1.1", "GET", "HTTP/1.1"},
        {"PUT / HTTP/1.1", "PUT", "HTTP/1.1"},
        {"put / hTTP/1.0", "PUT", "HTTP/1.0"},
        {"PROPFIND / HTTP/1.0", "PROPFIND", "HTTP/1.0"},
        {"PROPFINE / HTTP/1.0", "PROPFINE", "HTTP/1.0"},
        {"PROPFINE / HTTP/1.1", "PROPFINE", "HTTP/1.1"},
        {"MKCALENDAR / HTTP/1.10", "MKCALENDAR", "HTTP/1.10"},
        {"MKCALENDAX / http/1.11", "MKCALENDAX", "HTTP/1.11"},
        {"X / HTTP/2.0", "X", "HTTP/2.0"},
        {"Y / Http/2.0", "Y", "HTTP/2.0"},
    };
    HTTPRequest r;
    for (const Case& c : cases) {
        // clear() has to run before the object is used again, and the parser is made anew for each
        // line, since its count and state belong to one message.
        r.clear();
        ScriptedInput in(std::string(c.line) + "\r\nHost: x\r\n\r\n");
        HTTPParser p(32768);
        ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0)) << c.line;
        EXPECT_STREQ(c.method, r.getMethod().c_str()) << c.line;
        EXPECT_STREQ(c.version, r.getHTTPVersion().c_str()) << c.line;
    }
}

TEST(HTTPParserRequest, AReusedRequestReadsEachBodyAndReleasesItsSource) {
    // Pipelined requests into one request object, cleared in between: plain, chunked, plain,
    // chunked bodies each read whole from where the head ended.
    ScriptedInput in("POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /2 HTTP/1.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\nPOST /3 HTTP/1.1\r\n"
                     "Content-Length: 5\r\n\r\nthreePOST /4 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                     "\r\n4\r\nfour\r\n0\r\n\r\n",
                     7);
    // The four requests share one stream and one request object. Each body has to be read to its
    // end, the zero chunk and its blank line included, before the next parse, because the next
    // request line begins at exactly that byte.
    HTTPRequest r;
    for (const char* body : {"one", "two", "three", "four"}) {
        r.clear();
        HTTPParser p(32768);
        ASSERT_EQ(0u, p.parseRequest(&in.stream, &r, 0)) << body;
        // The plain bodies are bounded by their Content-Length; the decoding is switched on for
        // chunked ones alone, as otherwise "one" would be taken for a size line.
        if (r.isChunked() != 0) {
            uint8_t on = 1;
            r.getMessageBody().IOCtlInput(IOCTL_CHUNKED, &on);
        }
        uint32_t st = 0;
        EXPECT_EQ(body, readAll(&r.getMessageBody(), &st)) << body;
        EXPECT_EQ(0u, st) << body;
    }
    // A source the body owns goes when the request is cleared, as when it is destroyed.
    struct Owned : public BufferInStream {
        Owned(const char* t, bool* gone) : BufferInStream(t, strlen(t), false), gone_(gone) {}
        // The destructor reports through a flag outside the object, since the object itself cannot
        // be asked once it is gone. The flag has to outlive the stream.
        ~Owned() override { *gone_ = true; }
        bool* gone_;
    };
    // The second round repeats this with the same request object, so that giving up one owned
    // source leaves the request able to own and release another.
    for (int round = 0; round < 2; round++) {
        bool gone = false;
        auto* source = new Owned("GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", &gone);
        r.clear();
        HTTPParser p(32768);
        // The last argument, 1, hands the stream to the request; for that reason the test creates
        // it with new and does not delete it.
        ASSERT_EQ(0u, p.parseRequest(source, &r, 1));
        EXPECT_EQ("x", readAll(&r.getMessageBody()));
        // Reading the body to its end does not release the source; the clear() that follows does.
        // Anything still using the stream must be finished before that call.
        EXPECT_FALSE(gone);
        r.clear();
        EXPECT_TRUE(gone) << round;
    }
}

// The table shows how much more lenient responses are than requests: bare LF, CR CR LF, a blank
// before the colon and two equal Content-Length lines pass here. A tab before the colon, two
// different lengths and a length such as "1x" still fail.
TEST(HTTPParserResponse, StatusLinesHeadersAndFraming) {
    struct Case {
        const char* in;
        uint32_t status;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 200, "OK"},
        {"HTTP/1.1 200\r\n\r\n", 0, 200, "was"},
        {"HTTP/1.1 99 OK\r\n\r\n", VX_HTTP_BAD_STATUS_CODE, 0, nullptr},
        {"HTTP/1.1 200OK\r\n\r\n", VX_HTTP_BAD_STATUS_LINE, 0, nullptr},
        {"HTTP/2 200 OK\r\n\r\n", 0, 200, "OK"},
        {"ICAP/1.0 200 OK\r\n\r\n", VX_HTTP_BAD_STATUS_LINE, 0, nullptr},
        {"HTTP/1.1 200 OK\nA: 1\n\n", 0, 200, "OK"},
        {"HTTP/1.1 200 OK\r\r\nA: 1\r\r\n\r\n", 0, 200, "OK"},
        {"HTTP/1.1 200 OK\r\nHost : a\r\n\r\n", 0, 200, "OK"},
        {"HTTP/1.1 200 OK\r\nA\t: 1\r\n\r\n", VX_HTTP_BAD_HEADERS, 200, "OK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", VX_HTTP_BAD_HEADERS, 200, "OK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", VX_HTTP_BAD_HEADERS,
         200, "OK"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 0, 200, "OK"},
    };
    for (const Case& c : cases) {
        ScriptedInput in(c.in, 3);
        HTTPResponse r;
        // The message is set beforehand to show that a status line without text leaves it alone:
        // the row "HTTP/1.1 200" expects "was". A caller that reuses a response has to clear it to
        // lose the old text.
        r.setStatusMsg("was");
        HTTPParser p(65536);
        EXPECT_EQ(c.status, p.parseResponse(&in.stream, &r, 0)) << c.in;
        // With bad headers the status line had already been read and stored, so code and text are
        // checked in that case too. For a bad status line there is no promised value to compare.
        if (c.status == 0 || c.status == VX_HTTP_BAD_HEADERS) {
            EXPECT_EQ(c.code, r.getStatusCode()) << c.in;
            EXPECT_STREQ(c.text, r.getStatusMsg().c_str()) << c.in;
        }
    }
    {
        ScriptedInput in("HTTP/1.1 100 Continue\r\nX-I: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n"
                         " 2\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                         "5\r\nhello\r\n0\r\n\r\n",
                         4);
        HTTPResponse r;
        HTTPParser p(65536);
        ASSERT_EQ(0u, p.parseResponse(&in.stream, &r, 0));
        EXPECT_EQ(200u, r.getStatusCode());
        // X-I came with the interim 100 response; it must not show up among the headers of the
        // final one.
        EXPECT_EQ("<none>", header(r, "x-i"));
        EXPECT_EQ("1 2", header(r, "x-a"));
        EXPECT_EQ("<none>", header(r, "transfer-encoding"));
        EXPECT_EQ("<none>", header(r, "content-length"));
        // Transfer-Encoding wins over the Content-Length of 3 beside it. If the length were used,
        // the body would be the raw bytes "5\r\n" instead of "hello".
        EXPECT_EQ("hello", readAll(&r.getMessageBody()));
    }
    {
        // CGI output: a header block only; Set-Cookie goes to the cookie set.
        ScriptedInput in("Content-Type: text/plain\nSet-Cookie: a=1; Path=/\nStatus: 200\n\nbody");
        // There is no status line here, and "Status: 200" is a header line like the others to the
        // parser. The lines end in a bare LF, which is accepted because isRequest is 0.
        HTTPResponse r;
        HTTPParser p(65536);
        ASSERT_EQ(0u, p.parseHeaderSet(&in.stream, &r, 0));
        EXPECT_EQ("text/plain", header(r, "content-type"));
        EXPECT_EQ("<none>", header(r, "set-cookie"));
        ASSERT_NE(nullptr, r.getCookies().getByName("a"));
        // The block ends with its blank line, and the program's output after it stays in the
        // stream for whoever sends the body.
        EXPECT_EQ("body", in.rest());
    }
}

// Status lines taken whole from a block and read character by character give one answer:
// status, version, code, text, the bytes consumed and what is left, for usual and odd lines
// and for every byte value in the version, after the code and in the text.
TEST(HTTPParserResponse, ReusedResponseJoinsRepeatsAndStripsChallenges) {
    // One response object, cleared between the heads as the road does: a header's kept value
    // is replaced, repeats are joined, and with [server] strip-www-authenticate-headers on the
    // Negotiate and NTLM challenges of a back end are dropped.
    const int32_t saved = vx_cfg.server_strip_www_authenticate_headers;
    // In the first row the dropped Negotiate comes first, and the kept challenge must stand alone
    // without a leading comma. The row with "ntlm" shows that the scheme is matched without regard
    // to case, and the row with strip 0 keeps both, joined in order.
    struct Case {
        int32_t strip;
        const char* lines;
        const char* vary;
        const char* challenges;  // null: no www-authenticate
    } cases[] = {
        {1, "Vary: a\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=x\r\n", "a",
         "Basic realm=x"},
        {1, "Vary: b\r\nVary: c\r\nWWW-Authenticate: NTLM\r\n", "b, c", nullptr},
        {0, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=x\r\nVary: d\r\n", "d",
         "Negotiate, Basic realm=x"},
        {1, "Vary: e\r\nWWW-Authenticate: ntlm\r\n", "e", nullptr},
        {1, "Vary: f\r\n", "f", nullptr},
    };
    HTTPResponse r;
    for (const Case& c : cases) {
        // vx_cfg is shared by the whole process, so the setting is changed before each parse and
        // the saved value is put back after the loop.
        vx_cfg.server_strip_www_authenticate_headers = c.strip;
        r.clear();
        ScriptedInput in(std::string("HTTP/1.1 200 OK\r\n") + c.lines + "Content-Length: 0\r\n\r\n");
        HTTPParser p(65536);
        ASSERT_EQ(0u, p.parseResponse(&in.stream, &r, 0)) << c.lines;
        EXPECT_EQ(c.vary, header(r, "vary")) << c.lines;
        // A null in the table means that no such header may be left at all: stripping the only
        // challenge must not leave an empty header behind.
        EXPECT_EQ(c.challenges != nullptr ? c.challenges : "<none>", header(r, "www-authenticate"))
            << c.lines;
    }
    vx_cfg.server_strip_www_authenticate_headers = saved;
}

// Every byte value at every place of every well-known name, under the request and the
// response rules: a header line taken whole from the block lands where the character readers
// put it (the slot of its name, the other headers, the cookies) or fails as they fail.
TEST(HTTPParser, HeaderNamesTheSameWhereverTheBlocksEnd) {
    // The loop below walks http_header_name_table, so the set-up of the header tables is run and
    // its status asserted first.
    ASSERT_EQ(http_header_tables_init(), 0u);
    auto outcome = [](const std::string& input, uint64_t step, uint8_t isRequest) {
        ScriptedInput in(input, step);
        HTTPResponse r;
        HTTPParser p(65536);
        // An HTTPResponse receives the lines under both settings: the flag picks the rules for the
        // lines, and the message class does not.
        std::string out = std::to_string(p.parseHeaderSet(&in.stream, &r, isRequest));
        HTTPHeaderSetIterator it(&r.getHeaders());
        while (it.moveNext() != 0) {
            // The index is part of the outcome, so a name recognised as well-known by one way of
            // reading and stored as an ordinary name by the other makes the two strings differ,
            // even with equal text.
            out += " [" + std::to_string(it.getHeaderIndex()) + " " +
                   it.getHeaderName().c_str() + ": " + it.getHeaderValue().c_str() + "]";
        }
        return out + " cookies " + std::to_string(r.getCookies().numEntries()) + " " +
               std::to_string(p.consumed);
    };
    // An entry with a null name ends the table, so new names are covered without a change here.
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        for (size_t at = 0; e->name[at] != '\0'; ++at) {
            // The printable bytes and a few others of each kind.
            std::string bytes = std::string("\t\r\n\x80\xc1\xda\xff", 7) + '\0';
            // The bytes 0xc1 and 0xda in the list above are 'A' and 'Z' plus 0x80. They catch a
            // comparison of names that folds case without looking at the top bit.
            for (int b = 0x20; b < 0x80; ++b) {
                bytes += static_cast<char>(b);
            }
            for (char b : bytes) {
                std::string name = e->name;
                // One byte is replaced at a time. Some replacements change the shape of the line:
                // a colon at the third place of "host" gives the name "ho" and the value "t: a=1",
                // and an LF splits the line in two.
                name[at] = b;
                // The first line fetches the block; the name's line has sixteen bytes and
                // more from its start.
                const std::string in =
                    "X-A: 1\r\n" + name + ": a=1\r\nX-B: 0123456789abcdef\r\n\r\n";
                // The value "a=1" has the form of a cookie pair, so a Cookie line under the
                // request rules moves the cookie count in the outcome and not the list of headers.
                for (uint8_t isRequest : {0, 1}) {
                    ASSERT_EQ(outcome(in, 1, isRequest), outcome(in, ~0ULL, isRequest))
                        << e->name << " byte " << +static_cast<unsigned char>(b) << " at " << at
                        << " request " << +isRequest;
                }
            }
        }
    }
}

TEST(HTTPParserResponse, StatusLinesTheSameWhereverTheBlocksEnd) {
    // The outcome includes version, code and text after a failure as well, so both ways of reading
    // must also leave the same half-filled response behind.
    auto outcome = [](const std::string& input, uint64_t step) {
        ScriptedInput in(input, step);
        HTTPResponse r;
        r.setStatusMsg("was");
        HTTPParser p(65536);
        uint32_t st = p.parseResponse(&in.stream, &r, 0);
        return std::to_string(st) + " " + r.getHTTPVersion().c_str() + " " +
               std::to_string(r.getStatusCode()) + " [" + r.getStatusMsg().c_str() + "] " +
               std::to_string(p.consumed) + " " + in.rest();
    };
    std::vector<std::string> lines = {
        "HTTP/1.1 200 OK",      "HTTP/1.0 404 Not Found", " \tHTTP/1.1\t 301 \t Moved \t",
        "HTTP/1.1 200",         "HTTP/1.1 200 ",          "HTTP/1.1 099 X",
        "HTTP/1.1 2000 X",      "HTTP/1.1 20 X",          "HTTP/1.1 200OK",
        "HTTP/1.1200 OK",       "HTTP 200 OK",            "HTTP/ 200 OK",
        "http/1.1 200 OK",      "HTTP/1.1A 200 OK",       "ICAP/1.0 200 OK",
        "HTTP/1.1 200 a\x7f b", "HTTP/1.1 200 \xe9t\xe9", "HTTP/1.1 999 Z",
    };
    // The three places are the dot of the version, the blank after the code and a character inside
    // the text. These are where a scan has to decide that a part ends or that the line is not of
    // the usual shape.
    for (int b = 0; b < 256; b++) {
        std::string c(1, static_cast<char>(b));
        lines.push_back("HTTP/1" + c + "1 200 OK");
        lines.push_back("HTTP/1.1 200" + c + "OK");
        lines.push_back("HTTP/1.1 200 O" + c + "K");
    }
    for (const std::string& line : lines) {
        // There are 18 + 3 * 256 = 786 lines, and five endings make 3930 inputs, each parsed once
        // for every block size up to its length. Adding lines or lengthening the tail makes this
        // test slower in proportion.
        for (const char* end : {"\r\n", "\n", "\r\r\n", "\r", "\r\r\r\n"}) {
            // The header line and "rest" after the status line show where reading went on: an
            // ending taken differently would move the bytes consumed or the text that is left.
            std::string in = line + end + "A: 1\r\n\r\nrest";
            std::string whole = outcome(in, ~0ULL);
            for (uint64_t step = 1; step <= in.size(); step++) {
                // The first failure stops the test, and its message names the input and the block
                // size needed to repeat it.
                ASSERT_EQ(whole, outcome(in, step)) << in << " step " << step;
            }
        }
    }
}

// Every interim response (1xx but 101) before the final one is skipped with its headers and
// cookies, wherever the blocks end; 101 is final (the connection switches protocols).
TEST(HTTPParserResponse, InterimResponsesAreSkipped) {
    const std::string final200 = "HTTP/1.1 200 OK\r\nX-F: 1\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        std::string in;
        uint32_t code;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nSet-Cookie: e=1\r\n\r\n" +
             final200,
         200, "ok"},
        {"HTTP/1.1 102 Processing\r\n\r\n" + final200, 200, "ok"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
         "HTTP/1.1 199 Misc\r\nX-M: 1\r\n\r\n" + final200,
         200, "ok"},
        {"HTTP/1.1 103\nLink: <a>\n\n" + final200, 200, "ok"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         101, ""},
        {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
         101, ""},
    };
    // One case has three interim responses in a row, so skipping has to repeat and not stop after
    // the first. Another has LF line ends and no text after the code, so the lenient forms hold
    // for interim heads too.
    for (const Case& c : cases) {
        for (uint64_t step : {1ull, 5ull, ~0ull}) {
            ScriptedInput in(c.in, step);
            HTTPResponse r;
            HTTPParser p(65536);
            ASSERT_EQ(0u, p.parseResponse(&in.stream, &r, 0)) << c.in << " step " << step;
            EXPECT_EQ(c.code, r.getStatusCode()) << c.in;
            EXPECT_EQ("<none>", header(r, "link")) << c.in;
            EXPECT_EQ("<none>", header(r, "x-m")) << c.in;
            // Cookies are kept apart from the headers, so the Set-Cookie of an early 103 has to be
            // dropped separately; otherwise it would reach the client with the final response.
            EXPECT_EQ(nullptr, r.getCookies().getByName("e")) << c.in;
            if (c.code == 200) {
                EXPECT_EQ("1", header(r, "x-f")) << c.in;
                // "ok" is right only if the framing comes from the final head: the interim heads
                // have no Content-Length and their blank lines must not be taken for the start of
                // the body.
                EXPECT_EQ(c.body, readAll(&r.getMessageBody())) << c.in;
            } else {
                // The 101 response keeps its own headers, because they carry the agreement on the
                // new protocol.
                EXPECT_NE("<none>", header(r, "upgrade")) << c.in;
            }
        }
    }
    // The input ending after an interim response is no response.
    ScriptedInput cut("HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n");
    HTTPResponse r;
    HTTPParser p(65536);
    // After the skipped head the parser looks for another status line and finds the end of the
    // input. The interim response must not be handed out as the answer.
    EXPECT_NE(0u, p.parseResponse(&cut.stream, &r, 0));
}

// The transfer codings of a response: chunked, when it is the final one, is removed and
// decoded here and the others are kept for the client; without a final chunked the body runs
// to the end of the connection. A Content-Length beside any Transfer-Encoding is dropped; a
// chunked applied twice is refused. The writer then adds chunked to the codings it keeps.
TEST(HTTPParserResponse, TransferCodingsOtherThanChunkedAreKept) {
    const char* chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
    // "xchunked" is in the table because codings are compared as whole words, not by their ending.
    // "GZIP ,  Chunked " shows that case and blanks around the comma do not matter, and that the
    // kept part loses the blank before the comma.
    struct Case {
        const char* te;
        const char* body;
        uint32_t status;
        const char* keptTe;  // the Transfer-Encoding left for the client
        const char* read;    // the body as the response delivers it
    } cases[] = {
        {"chunked", chunkedBody, 0, "<none>", "hello"},
        {"gzip, chunked", chunkedBody, 0, "gzip", "hello"},
        {"GZIP ,  Chunked ", chunkedBody, 0, "GZIP", "hello"},
        {"x-a, deflate,chunked", chunkedBody, 0, "x-a, deflate", "hello"},
        {"gzip", "raw gzip to the end", 0, "gzip", "raw gzip to the end"},
        {"chunked, gzip", "to the end", 0, "chunked, gzip", "to the end"},
        {"xchunked", "to the end", 0, "xchunked", "to the end"},
        {"chunked, chunked", chunkedBody, VX_HTTP_BAD_HEADERS, nullptr, nullptr},
        {"gzip, chunked, chunked", chunkedBody, VX_HTTP_BAD_HEADERS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each head also carries a Content-Length of 3, which has to be ignored: if it were used,
        // "raw gzip to the end" would be cut to "raw".
        std::string in = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + c.te +
                         "\r\nContent-Length: 3\r\n\r\n" + c.body;
        ScriptedInput input(in, 4);
        HTTPResponse r;
        HTTPParser p(65536);
        ASSERT_EQ(c.status, p.parseResponse(&input.stream, &r, 0)) << c.te;
        // The refused rows have null in their last two columns, which must not reach the
        // comparisons below.
        if (c.status != 0) {
            continue;
        }
        EXPECT_EQ(c.keptTe, header(r, "transfer-encoding")) << c.te;
        EXPECT_EQ("<none>", header(r, "content-length")) << c.te;
        EXPECT_EQ(c.read, readAll(&r.getMessageBody())) << c.te;
    }
    // On to an HTTP/1.1 client: chunked joins the kept codings, unless they applied it before
    // another one (it is applied once: the body ends at the close); HTTP/1.0 gets a close.
    struct Onward {
        // The first two members are the input and the other three the expected result. The
        // response has no Content-Length, so something else has to mark the end of its body: in
        // each row exactly one of chunked and close is 1.
        const char* version;
        const char* kept;
        uint8_t chunked;
        uint8_t close;
        const char* te;
    } onward[] = {
        {"HTTP/1.1", "gzip", 1, 0, "gzip, chunked"},
        {"HTTP/1.0", "gzip", 0, 1, "gzip"},
        {"HTTP/1.1", "chunked, gzip", 0, 1, "chunked, gzip"},
        {"HTTP/1.1", "x-a, Chunked , gzip", 0, 1, "x-a, Chunked , gzip"},
        {"HTTP/1.1", "xchunked", 1, 0, "xchunked, chunked"},
    };
    for (const Onward& o : onward) {
        HTTPRequest q;
        q.setMethod("GET");
        q.setHTTPVersion(o.version);
        // The client asks to keep the connection open, so a close of 1 comes from the framing of
        // the response and not from the client's wish.
        q.getHeaders().put("Connection", "keep-alive");
        HTTPResponse r;
        r.setStatusCode(200);
        r.getHeaders().put(HTTP_HDR_TRANSFER_ENCODING, o.kept);
        uint8_t chunked = 0;
        uint8_t close = 0;
        setResponseConnection(&q, &r, &chunked, &close);
        EXPECT_EQ(o.chunked, chunked) << o.version << " " << o.kept;
        EXPECT_EQ(o.close, close) << o.version << " " << o.kept;
        EXPECT_EQ(o.te, header(r, "transfer-encoding")) << o.version << " " << o.kept;
    }
}

// Pairs read before the fault stay in the set when a body is refused: "a=1&&b=2" gives the error
// and still leaves a=1. Callers must go by the status and not by what the set holds. partial
// excuses a name without '=' only at the end of the input, so "a=1&b" passes with it.
TEST(HTTPParserForm, BodiesAsTables) {
    struct Case {
        const char* body;
        uint8_t partial;
        uint8_t allowMalformed;
        uint32_t status;
        const char* pairs;  // "name=value;" for each pair, in order
    } cases[] = {
        {"a=1&b=2", 0, 0, 0, "a=1;b=2;"},
        {"a=1&b", 0, 0, VX_HTTP_BAD_REQUEST, "a=1;"},
        {"a=1&b", 1, 0, 0, "a=1;"},
        {"a=&b=2", 0, 0, 0, "a=;b=2;"},
        {"a=1&", 0, 0, 0, "a=1;"},
        {"a=1=2", 0, 0, VX_HTTP_BAD_REQUEST, ""},
        {"a+b=c%20d", 0, 0, 0, "a b=c d;"},
        {"a=%zz", 0, 0, VX_HTTP_BAD_REQUEST, ""},
        {"a=%zz", 0, 1, 0, "a=;"},
        {"%zz=1", 0, 0, VX_HTTP_BAD_REQUEST, ""},
        {"%zz=1", 0, 1, 0, "=1;"},
        {"a=1\r\n", 0, 0, 0, "a=1;"},
        {"   ", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        // A control or 8-bit byte anywhere else refuses the body instead of ending it early.
        {"a=1\r\nb=2", 0, 0, VX_HTTP_BAD_REQUEST, "a=1;"},
        {"a=1\x01&b=2", 0, 0, VX_HTTP_BAD_REQUEST, "a=1;"},
        {"a=\xE9&b=2", 0, 0, VX_HTTP_BAD_REQUEST, "a=;"},
        {"a=1&&b=2", 0, 0, VX_HTTP_BAD_REQUEST, "a=1;"},
        {"=1&a=2", 0, 0, VX_HTTP_BAD_REQUEST, ""},
        {"a==&b=1", 0, 0, VX_HTTP_BAD_REQUEST, ""},
    };
    for (const Case& c : cases) {
        for (uint64_t step : {1ull, 4096ull}) {
            ScriptedInput in(c.body, step);
            HTTPPostArgsSet set(0, 1);
            HTTPParser p(65536);
            EXPECT_EQ(c.status, p.parsePostArgsSet(&in.stream, 1, c.partial, c.allowMalformed, &set))
                << c.body;
            std::string got;
            HTTPPostArgsSet* s = &set;
            // The set keeps put order per name; the bodies above use distinct names.
            for (const char* name : {"a", "b", "a b", ""}) {
                for (int32_t i = 0; i < s->getNumValues(name); i++) {
                    got += std::string(name) + "=" + s->get(name, i) + ";";
                }
            }
            std::string want = c.pairs;
            // Both strings are put into character order, so the order in which the loop above asks
            // for the names does not have to match the order of the pairs in the table.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(want, got) << c.body;
        }
    }
}

TEST(HTTPParserForm, ReadFailureAndLimitAreErrors) {
    {
        // The stream fails after the first block: never taken for the end of the body.
        struct Fail : public InByteStream {
            explicit Fail(InByteStream* inner) : inner_(inner) {}
            uint32_t doRead(const char** d, uint64_t* n) override {
                // The first read passes and the second fails with no data and a status other than
                // 0. The bytes of the body thus arrive intact, and the failure comes where the end
                // of the input would be expected.
                if (++reads_ > 1) {
                    *n = 0;
                    return 0x1234;
                }
                return inner_->doRead(d, n);
            }
            uint32_t doRead(char* b, uint64_t size, uint64_t* n) override {
                return inner_->doRead(b, size, n);
            }
            // The inner stream is not owned; in the loop below it is declared before the failing
            // one and so outlives it.
            InByteStream* inner_;
            int reads_ = 0;
        };
        // With partial set, "a=1&" and "a=1" would both be accepted at a true end of input, so
        // they pass here only if the failed read is told apart from the end. The third body fails
        // between the CR and the LF of its final line end.
        for (const char* body : {"a=1&", "a=1", "a=1\r"}) {
            BufferInStream inner(body, strlen(body), false);
            Fail failing(&inner);
            HTTPPostArgsSet set(0, 1);
            HTTPParser p(65536);
            EXPECT_EQ(VX_HTTP_BAD_REQUEST, p.parsePostArgsSet(&failing, 1, 1, 0, &set)) << body;
        }
    }
    {
        // The body has 102 bytes in blocks of 8 and the limit is 16, so the limit is reached
        // inside the value. The value read so far must not be stored as if it were complete.
        ScriptedInput in("a=" + std::string(100, 'x'), 8);
        HTTPPostArgsSet set(0, 1);
        HTTPParser p(16);
        EXPECT_EQ(VX_HTTP_BAD_REQUEST, p.parsePostArgsSet(&in.stream, 1, 0, 0, &set));
        EXPECT_GE(p.consumed, p.maxChars);
    }
    // The pointer starts with a value other than null, so the null checked at the end must have
    // been written by the call. It is compared and not followed.
    JSONOBJECT* tree = reinterpret_cast<JSONOBJECT*>(1);
    HTTPParser p(16);
    // The status is 0 even for text that is not JSON, so a caller has to look at the tree to learn
    // whether the text was parsed.
    EXPECT_EQ(0u, p.parseJSONRequest("not json", 8, &tree));
    EXPECT_EQ(nullptr, tree);
}

}  // namespace
