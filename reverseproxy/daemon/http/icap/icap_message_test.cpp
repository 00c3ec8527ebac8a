// The bytes of ICAP requests (RFC 3507's examples: encapsulation offsets and bodies, the body
// framings) and the reading of ICAP answers (RFC 3507's example answers, refused answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/icap/icap_parser.h"
#include "reverseproxy/daemon/http/icap/icap_writer.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

// Turns each "\n" into CR LF, so the examples read as plain lines while their lengths count wire
// bytes. The input must not hold CR LF already: "\r\n" would come out as "\r\r\n".
std::string crlf(const std::string& lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A stream over the text that lends at most step bytes per read; owned by the message.
BufferedDuplexStream* input(const std::string& text, uint64_t step = ~0ULL) {
    return new BufferedDuplexStream(new ScriptStream(text, step), true);
}

// The last argument 1 gives the stream to the message, so nothing here frees it. ASSERT_EQ returns
// from this helper only: after a failed parse the calling test runs on with whatever the request
// holds.
void parse_request(const std::string& text, HTTPRequest* request) {
    HTTPParser parser(65536);
    ASSERT_EQ(0u, parser.parseRequest(input(text), request, 1));
}

void parse_response(const std::string& text, HTTPResponse* response, uint64_t step = ~0ULL) {
    HTTPParser parser(65536);
    ASSERT_EQ(0u, parser.parseResponse(input(text, step), response, 1));
}

// Reads until a read fails or gives zero bytes and returns what came so far. The two endings look
// alike to the caller, so a broken stream shows up as a text that is too short.
std::string read_all(InByteStream& in) {
    std::string out;
    char buffer[512];
    for (;;) {
        uint64_t n = 0;
        if (in.doRead(buffer, sizeof buffer, &n) != 0 || n == 0) {
            return out;
        }
        out.append(buffer, n);
    }
}

// The lines of a head, sorted, header names in lower case: the writer keeps its own header
// order, and well-known names go out in lower case (names compare without case).
std::vector<std::string> sorted_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::istringstream in(head);
    // getline cuts at "\n" and leaves the "\r" on the line, so comparing two sorted lists still
    // notices a missing CR.
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        // Lowers only the part before the first colon; values must match exactly. Lines without a
        // colon, such as "GET / HTTP/1.1", stay as they are.
        if (colon != std::string::npos && line.compare(0, 5, "HTTP/") != 0) {
            std::transform(line.begin(), line.begin() + static_cast<long>(colon), line.begin(),
                           ::tolower);
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Written {
    std::string icapHead;   // up to the empty line
    std::string encapsulated;
    std::string rest;       // the encapsulated heads and the body
};

// Cuts the wire bytes after the first empty line, which ends the ICAP head; the 4 keeps that CR LF
// CR LF with the head. The text must hold a complete head with an Encapsulated header, as the find
// results are used directly.
Written split(const std::string& wire) {
    Written w;
    size_t end = wire.find("\r\n\r\n");
    w.icapHead = wire.substr(0, end + 4);
    w.rest = wire.substr(end + 4);
    size_t at = w.icapHead.find("Encapsulated: ");
    size_t eol = w.icapHead.find("\r\n", at);
    // 14 is the length of "Encapsulated: ", so what remains is the bare list, such as "req-hdr=0,
    // req-body=170".
    w.encapsulated = w.icapHead.substr(at + 14, eol - at - 14);
    return w;
}

// RFC 3507 section 4.8.3, first example: the request head, 170 bytes. Its value-less cookie
// "ff39fk3jur@4ii0e02i" would come back from the cookie layer as "ff39fk3jur@4ii0e02i=": a
// pair of the same length stands in for it.
const char* kRfcGet =
    "GET / HTTP/1.1\n"
    "Host: www.origin-server.com\n"
    "Accept: text/html, text/plain\n"
    "Accept-Encoding: compress\n"
    "Cookie: ff39fk3jur=4ii0e02i\n"
    "If-None-Match: \"xyzzy\", \"r2d2xxxx\"\n"
    "\n";

// Section 4.8.3, second example: a POST whose 30 bytes arrive as one chunk.
const char* kRfcPostHead =
    "POST /origin-resource/form.pl HTTP/1.1\n"
    "Host: www.origin-server.com\n"
    "Accept: text/html, text/plain\n"
    "Accept-Encoding: compress\n"
    "Pragma: no-cache\n"
    "\n";
// 1e is 30 in hexadecimal. The zero chunk and the empty line after it end the body.
const char* kRfcPostBody = "1e\nI am posting this information.\n0\n\n";

// Section 4.9.3: the request and the origin server's response.
const char* kRfcRespmodRequest =
    "GET /origin-resource HTTP/1.1\n"
    "Host: www.origin-server.com\n"
    "Accept: text/html, text/plain, image/gif\n"
    "Accept-Encoding: gzip, compress\n"
    "\n";
// With CR LF line ends this head is 159 bytes. It follows the request head of 137 bytes, so the
// list says res-hdr=137 and res-body=296 (137 + 159).
const char* kRfcRespmodResponseHead =
    "HTTP/1.1 200 OK\n"
    "Date: Mon, 10 Jan 2000 09:52:22 GMT\n"
    "Server: Apache/1.3.6 (Unix)\n"
    "ETag: \"63840-1ab7-378d415b\"\n"
    "Content-Type: text/html\n"
    "Content-Length: 51\n"
    "\n";
// Hexadecimal 33 is 51, the Content-Length of the head above. The response arrives with a plain
// body, so this chunk framing has to come from the writer.
const char* kRfcRespmodBody = "33\nThis is data that was returned by an origin server.\n0\n\n";

// Feeds each message through HTTPParser, writes it with ICAPWriter into a ScriptStream and takes
// the captured bytes apart. For the POST, the inserted Transfer-Encoding line lands just before
// the head's closing empty line (strlen - 1 is the position of the last "\n"), so the request
// arrives chunked while the expected head, still 147 bytes, lacks that line.
TEST(ICAPWriter, RfcExamplesGiveTheRfcOffsetsHeadsAndBodies) {
    struct Case {
        const char* name;
        std::string request;       // the client's request as it arrived
        std::string response;      // empty: REQMOD
        std::string requestHead;   // the head the RFC encapsulates
        std::string responseHead;
        std::string encapsulated;
        std::string body;
    } cases[] = {
        // A GET has no body, yet its empty body goes as the last chunk.
        {"4.8.3 GET", crlf(kRfcGet), "", crlf(kRfcGet), "", "req-hdr=0, req-body=170",
         "0\r\n\r\n"},
        // The chunked body goes on as it came; transfer-encoding stays out of the head.
        {"4.8.3 POST",
         crlf(std::string(kRfcPostHead).insert(strlen(kRfcPostHead) - 1,
                                              "Transfer-Encoding: chunked\n")) +
             crlf(kRfcPostBody),
         "", crlf(kRfcPostHead), "", "req-hdr=0, req-body=147", crlf(kRfcPostBody)},
        {"4.9.3 RESPMOD", crlf(kRfcRespmodRequest),
         crlf(kRfcRespmodResponseHead) + "This is data that was returned by an origin server.",
         crlf(kRfcRespmodRequest), crlf(kRfcRespmodResponseHead),
         "req-hdr=0, res-hdr=137, res-body=296", crlf(kRfcRespmodBody)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request;
        HTTPResponse response;
        parse_request(c.request, &request);
        ScriptStream out;
        ICAPWriter writer("icap://icap.example.org/satisf", "icap.example.org");
        if (c.response.empty()) {
            ASSERT_EQ(0u, writer.writeReqmod(&request, &out));
        } else {
            parse_response(c.response, &response);
            ASSERT_EQ(0u, writer.writeRespmod(&request, &response, &out));
        }
        Written w = split(out.written);
        // The ICAP head is compared byte for byte, header order included, unlike the encapsulated
        // heads, whose lines are sorted first.
        EXPECT_EQ(std::string(c.response.empty() ? "REQMOD" : "RESPMOD") +
                      " icap://icap.example.org/satisf ICAP/1.0\r\nHost: icap.example.org\r\n"
                      "Connection: close\r\nEncapsulated: " +
                      c.encapsulated + "\r\n\r\n",
                  w.icapHead);
        // The expected lengths are the cutting points, so a head of another size spills into its
        // neighbour or into the body and fails. In REQMOD s is 0: both response slices are empty
        // and the body starts right at r.
        const size_t r = c.requestHead.size();
        const size_t s = c.responseHead.size();
        // substr throws when its start lies past the end, so a short output must stop the test
        // here.
        ASSERT_GE(w.rest.size(), r + s);
        EXPECT_EQ(sorted_lines(c.requestHead), sorted_lines(w.rest.substr(0, r)));
        EXPECT_EQ(sorted_lines(c.responseHead), sorted_lines(w.rest.substr(r, s)));
        EXPECT_EQ(c.body, w.rest.substr(r + s));
        EXPECT_GE(out.flushes, 1);
    }
}

// Varies the back end's answer while the request stays a GET. A filled body field is the exact
// framing expected; an empty one marks the case whose chunk limits depend on the reads, so its
// decoded content is checked instead.
TEST(ICAPWriter, BodyFramings) {
    const std::string thousand(1000, 'x');
    struct Case {
        const char* name;
        std::string response;  // after a GET
        uint64_t step;         // bytes per read of the back end
        std::string body;
        bool bodiless = false;  // the junction took the body away (HEAD, 304)
    } cases[] = {
        {"1000 bytes of a known length are one chunk",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + thousand, ~0ULL,
         "3e8\r\n" + thousand + "\r\n0\r\n\r\n"},
        {"an empty body is the last chunk alone", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         ~0ULL, "0\r\n\r\n"},
        {"the answer to HEAD has no body whatever its length says",
         "HTTP/1.1 200 OK\r\nContent-Length: 5120\r\n\r\n", ~0ULL, "0\r\n\r\n", true},
        // Ended by the close: every block read becomes a chunk, none is lost.
        {"a body of unknown length",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(700, 'y'), 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request;
        HTTPResponse response;
        parse_request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", &request);
        parse_response(c.response, &response, c.step);
        // The head announces 5120 bytes that never arrive. With the body cleared first, the writer
        // must produce the last chunk alone instead of trying to read them.
        if (c.bodiless) {
            response.clearMessageBody();
        }
        ScriptStream out;
        ICAPWriter writer("icap://h/s", "h");
        ASSERT_EQ(0u, writer.writeRespmod(&request, &response, &out));
        Written w = split(out.written);
        // The request line ends in "HTTP/1.1" and a CR, so searching with a trailing space finds
        // the status line first. The next empty line ends the response head, and the 4 steps over
        // it to the first chunk.
        std::string body = w.rest.substr(w.rest.find("\r\n\r\n", w.rest.find("HTTP/1.1 ")) + 4);
        if (!c.body.empty()) {
            EXPECT_EQ(c.body, body);
            continue;
        }
        // Dechunked by the stream layer's decoder, the chunks give the body back whole.
        BufferedDuplexStream in(new ScriptStream(body), true);
        // Decoding is switched on before the first read; bytes read earlier would still carry the
        // size lines.
        uint8_t on = 1;
        in.IOCtlInput(IOCTL_CHUNKED, &on);
        // 700 bytes in reads of at most 64 take at least 11 of them (10 x 64 = 640, then 60), so
        // this joins many chunks.
        EXPECT_EQ(std::string(700, 'y'), read_all(in));
        // read_all cannot tell a proper end from a failed read, so the closing chunk is looked up
        // in the raw bytes; the leading CR LF belongs to the chunk before it.
        EXPECT_NE(std::string::npos, body.find("\r\n0\r\n\r\n"));
    }
}

TEST(ICAPWriter, HopByHopHeadersStayOutOfTheHeads) {
    HTTPRequest request;
    HTTPResponse response;
    parse_request(
        "POST /f HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
        "Upgrade: h2c\r\nTransfer-Encoding: chunked\r\nX-Kept: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        &request);
    parse_response(
        "HTTP/1.1 200 OK\r\nPublic: GET\r\nProxy-Authenticate: Basic\r\nConnection: close\r\n"
        "Content-Length: 2\r\n\r\nok",
        &response);
    ScriptStream out;
    ICAPWriter writer("icap://h/s", "h");
    ASSERT_EQ(0u, writer.writeRespmod(&request, &response, &out));
    Written w = split(out.written);
    // Takes both heads, from the start to the empty line after the response's status line.
    // Searching for "HTTP/1.1 200" first skips the empty line that ends the request head.
    std::string heads = w.rest.substr(0, w.rest.find("\r\n\r\n", w.rest.find("HTTP/1.1 200")));
    for (const char* name : {"connection:", "keep-alive:", "upgrade:", "transfer-encoding:",
                             "public:", "proxy-authenticate:"}) {
        std::string lower = heads;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The leading "\n" ties the name to the start of a line, so "connection:" does not match
        // the end of a longer name such as "proxy-connection:".
        EXPECT_EQ(std::string::npos, lower.find(std::string("\n") + name)) << name;
    }
    // An ordinary header must survive, otherwise heads without any headers would pass the loop
    // above.
    EXPECT_NE(std::string::npos, heads.find("x-kept: 1"));
}

// The code given to the stream must come back unchanged from the writer, and the single counted
// write shows that nothing more is sent after the failure.
TEST(ICAPWriter, WriteFailureStopsAndIsReturned) {
    HTTPRequest request;
    parse_request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", &request);
    ScriptStream out;
    out.failWrite = 0x38ad5423;
    ICAPWriter writer("icap://h/s", "h");
    EXPECT_EQ(0x38ad5423u, writer.writeReqmod(&request, &out));
    EXPECT_EQ(1, out.writes);
}

// The answers of RFC 3507 (sections 4.8.3 and 4.9.3), with their ICAP heads.
const char* kIcapOk =
    "ICAP/1.0 200 OK\n"
    "Date: Mon, 10 Jan 2000  09:55:21 GMT\n"
    "Server: ICAP-Server-Software/1.0\n"
    "Connection: close\n"
    "ISTag: \"W3E4R7U9-L2E4-2\"\n";

struct Answer {
    const char* name;
    std::string answer;
    bool responded;
    std::string firstLine;   // method and path, or status code
    std::string header;      // "name=value" the message carries
    std::string body;        // dechunked
};

// Each answer is applied to a request and a response that already hold other content, so values
// wrongly left over from before show up.
TEST(ICAPParser, ReadsTheRfcAnswers) {
    const Answer answers[] = {
        {"4.8.3 modified GET, null-body",
         crlf(std::string(kIcapOk) + "Encapsulated: req-hdr=0, null-body=231\n\n"
                                     "GET /modified-path HTTP/1.1\n"
                                     "Host: www.origin-server.com\n"
                                     "Via: 1.0 icap-server.net (ICAP Example ReqMod Service 1.1)\n"
                                     "Accept: text/html, text/plain, image/gif\n"
                                     "Accept-Encoding: gzip, compress\n"
                                     "If-None-Match: \"xyzzy\", \"r2d2xxxx\"\n\n"),
         false, "GET /modified-path", "accept-encoding=gzip, compress", ""},
        {"4.8.3 modified POST",
         crlf(std::string(kIcapOk) + "Encapsulated: req-hdr=0, req-body=244\n\n"
                                     "POST /origin-resource/form.pl HTTP/1.1\n"
                                     "Host: www.origin-server.com\n"
                                     "Via: 1.0 icap-server.net (ICAP Example ReqMod Service 1.1)\n"
                                     "Accept: text/html, text/plain, image/gif\n"
                                     "Accept-Encoding: gzip, compress\n"
                                     "Pragma: no-cache\n"
                                     "Content-Length: 45\n\n"
                                     "2d\nI am posting this information.  ICAP powered!\n0\n\n"),
         false, "POST /origin-resource/form.pl", "transfer-encoding=chunked",
         "I am posting this information.  ICAP powered!"},
        {"4.8.3 REQMOD answered with a response",
         crlf(std::string(kIcapOk) +
              "Encapsulated: res-hdr=0, res-body=213\n\n"
              "HTTP/1.1 403 Forbidden\n"
              "Date: Wed, 08 Nov 2000 16:02:10 GMT\n"
              "Server: Apache/1.3.12 (Unix)\n"
              "Last-Modified: Thu, 02 Nov 2000 13:51:37 GMT\n"
              "ETag: \"63600-1989-3a017169\"\n"
              "Content-Length: 58\n"
              "Content-Type: text/html\n\n"
              "3a\nSorry, you are not allowed to access that naughty content.\n0\n\n"),
         true, "403", "content-type=text/html",
         "Sorry, you are not allowed to access that naughty content."},
        {"4.9.3 RESPMOD",
         crlf(std::string(kIcapOk) +
              "Encapsulated: res-hdr=0, res-body=222\n\n"
              "HTTP/1.1 200 OK\n"
              "Date: Mon, 10 Jan 2000  09:55:21 GMT\n"
              "Via: 1.0 icap.example.org (ICAP Example RespMod Service 1.1)\n"
              "Server: Apache/1.3.6 (Unix)\n"
              "ETag: \"63840-1ab7-378d415b\"\n"
              "Content-Type: text/html\n"
              "Content-Length: 92\n\n"
              // The RFC's text gives these 92 bytes (its Content-Length) the size 5d.
              "5c\nThis is data that was returned by an origin server, but with\n"
              "value added by an ICAP server.\n0\n\n"),
         true, "200", "etag=\"63840-1ab7-378d415b\"",
         "This is data that was returned by an origin server, but with\r\nvalue added by an "
         "ICAP server."},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        // Runs once with unlimited reads and once with 7 bytes per read, which splits lines and
        // chunk sizes: "ICAP/1.0" is already cut after "ICAP/1.".
        for (uint64_t step : {~0ULL, 7ULL}) {
            HTTPRequest request;
            HTTPResponse response;
            parse_request(
                "POST /before HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n"
                "Content-Length: 3\r\n\r\nabc",
                &request);
            parse_response("HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Old: 1\r\n\r\n",
                           &response);
            ICAPParser parser;
            // Starts as the opposite of the expected value, so a parser that does not set it
            // fails.
            bool responded = !a.responded;
            // The text "after" stands behind the answer's end and must not turn up in a body. The
            // stream is not freed here: on success the parser hands it to the message or deletes
            // it.
            BufferedDuplexStream* in = input(a.answer + "after", step);
            ASSERT_EQ(0u, parser.parseICAPResponse(in, &request, &response, &responded));
            EXPECT_EQ(a.responded, responded);
            HTTPMessage* target = a.responded ? static_cast<HTTPMessage*>(&response) : &request;
            if (a.responded) {
                EXPECT_EQ(a.firstLine, std::to_string(response.getStatusCode()));
                EXPECT_EQ(nullptr, response.getHeaders().get("x-old"));
                // The hop-by-hop value of the replaced message stays; its length never does.
                EXPECT_STREQ("close", response.getHeaders().get("connection"));
                EXPECT_EQ(nullptr, response.getHeaders().get("content-length"));
            } else {
                EXPECT_EQ(a.firstLine, std::string(request.getMethod().c_str()) + " " +
                                           request.getUrl().getRawRequestURI().c_str());
                EXPECT_STREQ("keep-alive", request.getHeaders().get("connection"));
                EXPECT_EQ(nullptr, request.getHeaders().get("content-length"));
            }
            // Splits at the first "=", so the expected value may itself contain more of them.
            size_t eq = a.header.find('=');
            const char* value = target->getHeaders().get(a.header.substr(0, eq).c_str());
            EXPECT_STREQ(a.header.substr(eq + 1).c_str(), value != nullptr ? value : "(none)");
            std::string body = read_all(target->getMessageBody());
            // A null-body request skips the decoder: there are no chunks to decode, and the body
            // has to be empty as read.
            if (!a.responded && !a.body.empty()) {
                // A request keeps its chunks' framing for the back end.
                BufferedDuplexStream dechunk(new ScriptStream(body), true);
                uint8_t on = 1;
                dechunk.IOCtlInput(IOCTL_CHUNKED, &on);
                body = read_all(dechunk);
            }
            EXPECT_EQ(a.body, body);
        }
    }
}

// The cases fail at different steps. The first has a valid ICAP head but no list; "null-body=0"
// alone contains no "res-" and is taken for a request, whose head then cannot be read; "SMTP/1.0"
// fails at the version, as "S" is no version character; the last two run out of input.
TEST(ICAPParser, RefusedAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        uint32_t status;  // 0: any failure
    } cases[] = {
        {"no Encapsulated header", "ICAP/1.0 200 OK\r\nISTag: \"x\"\r\n\r\n", ICAP_S_BAD_RESPONSE},
        // An error answer without a head where one is expected.
        {"only null-body", "ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n", 0},
        {"not ICAP at all", "SMTP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", 0},
        {"the connection ends in the head", "ICAP/1.0 200 OK\r\nEncaps", 0},
        {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request;
        HTTPResponse response;
        parse_request("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", &request);
        ICAPParser parser;
        // Starts as true, so the parser must write false even when it fails.
        bool responded = true;
        // On these failures the parser leaves the stream with its caller, unlike after a success,
        // so the test has to own it.
        std::unique_ptr<BufferedDuplexStream> in(input(c.answer));
        uint32_t st = parser.parseICAPResponse(in.get(), &request, &response, &responded);
        if (c.status != 0) {
            EXPECT_EQ(c.status, st);
        } else {
            EXPECT_NE(0u, st);
        }
        EXPECT_FALSE(responded);
    }
}

}  // namespace
