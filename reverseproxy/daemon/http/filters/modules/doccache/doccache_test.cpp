/*
 * Drives the document cache through the path of a real request: an Exchange builds a request, runs
 * the request side, takes the body from the cached copy or a pretend back end, and pushes it
 * through the compression and cache filters into a Sink. Tests chain exchanges, the first filling
 * the cache and later ones showing whether a copy is used. The store is global state shared by the
 * tests, so each test sets it up afresh and resets it. Other tests call the store, the cache
 * filter or the header readers directly, for states an Exchange can't reach, such as a half-filled
 * object or several threads.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/compression/compresscheck.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/cache_filter.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/cachecheck.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/lnsplit.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/http_date.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Owns the strings behind a config_stanza_entries, which itself holds bare pointers. A Stanza must
// outlive the use of its entries, and a copied one would still point into the buffers of the
// first.
struct Stanza {
    std::vector<std::string> texts;
    std::vector<config_stanza_entry> rows;
    config_stanza_entries entries{};

    explicit Stanza(const Entries& list) {
        texts.reserve(list.size() * 2);
        for (const auto& [name, value] : list) {
            texts.push_back(name);
            texts.push_back(value);
        }
        // Pointers are taken in a second pass, once texts has stopped growing: a short string may
        // keep its characters inside the string object, so moving it would leave data() dangling.
        // Entry i has its name at 2i and its value at 2i + 1, so entry 1 uses texts 2 and 3.
        for (size_t i = 0; i < list.size(); ++i) {
            rows.push_back({texts[2 * i].data(), texts[2 * i + 1].data(),
                            static_cast<uint32_t>(texts[2 * i].size()),
                            static_cast<uint32_t>(texts[2 * i + 1].size())});
        }
        entries.count = static_cast<uint32_t>(rows.size());
        // Set after the last push_back into rows, which could have moved the array. An empty list
        // gives a count of 0 and null for both start and end.
        entries.entries = rows.empty() ? nullptr : rows.data();
        entries.end = entries.entries != nullptr ? entries.entries + rows.size() : nullptr;
    }
};

// Replaces whatever store an earlier test or loop round left. st starts at 1, so the check passes
// only if objcache_init really writes 0. A failed ASSERT returns from this helper, not from the
// test that called it.
void init_cache(const Entries& entries) {
    objcache_reset();
    Stanza s(entries);
    uint32_t st = 1;
    objcache_init(&s.entries, &st);
    ASSERT_EQ(st, 0u);
}

std::string http_date(int64_t t) {
    // An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" takes 29 characters and a terminator,
    // so 32 bytes are enough.
    char buf[32];
    format_http_date(buf, sizeof buf, t, nullptr);
    return buf;
}

// The last element of a pipe, collecting the bytes the client would get, still compressed if they
// are. The element keeps this as its context, so a Sink must stay where it was built. Each write
// is consumed whole and reported as a success.
struct Sink {
    std::string bytes;
    filter_pipe element{};
    Sink() { filter_pipe_init(&element, nullptr, this, nullptr, data, nullptr); }
    static uint32_t data(void* ctx, filter_pipe*, const char* p, uint64_t n, uint64_t* consumed,
                         uint32_t* status) {
        static_cast<Sink*>(ctx)->bytes.append(p, n);
        *consumed = n;
        *status = 0;
        return 0;
    }
};

// What the back end answers.
struct Backend {
    uint32_t code = 200;
    Entries headers = {{"content-type", "text/html"}};
    std::string body = "<html>page</html>";
    bool length = true;  // a content-length header (else the body ends with the close)
};

struct Request {
    std::string method = "GET";
    std::string path = "/app/page.html";
    // Goes into the request's URL but not into the object name handed to the request side, which
    // is path alone.
    std::string query;
    Entries headers = {{"host", "www.example.com"}};
    uint32_t popFlags = 0;
};

// One request through the request side and, unless it was answered from the cache, the back
// end; then the response pipe of compression and cache filters.
struct Exchange {
    // Exactly one of served and forwarded is true once the constructor is done.
    bool served = false;
    bool forwarded = false;
    uint32_t status = 0;
    uint32_t code = 0;
    std::string body;  // as the client receives it
    HTTPResponse response;

    // Reads the headers as the filters left them. A missing header gives "(none)", so tests can
    // compare strings without a null check.
    std::string header(const char* name) const {
        const char* v = response.getHeaders().get(name);
        return v != nullptr ? v : "(none)";
    }

    Exchange(const Request& r, const Backend& b = Backend{}) {
        HTTPRequest request;
        request.setMethod(r.method.c_str());
        request.setHTTPVersion("HTTP/1.1");
        std::string target = r.path + (r.query.empty() ? "" : "?" + r.query);
        EXPECT_EQ(request.getUrl().set(target.c_str()), 0u);
        for (const auto& [n, v] : r.headers) {
            request.getHeaders().put(n.c_str(), v.c_str());
        }
        ClientConnection connection;
        connection.addPopFlags(r.popFlags);
        // The flag has to be set before the request side runs, and is read again below to decide
        // whether a cache filter goes into the pipe.
        connection.setCacheable(objcache_is_enabled());
        // Interface type 1 is HTTP and there is no junction, which is why the keys used in the
        // tests below start with /HTTP.
        cachecheck_handle_request(nullptr, nullptr, &request, r.path.c_str(), &connection,
                                  &response, connection.getPopFlags(), 1, &status);
        served = connection.isServedFromCache();
        std::string source;
        if (served) {
            char buf[4096];
            uint64_t n = 0;
            do {
                // Cleared before each read, so a read that leaves n untouched ends the loop as an
                // empty one does. Answers without a body, to HEAD or with 304, leave source empty.
                n = 0;
                response.getMessageBody().doRead(buf, sizeof buf, &n);
                source.append(buf, n);
            } while (n > 0);
        } else {
            forwarded = true;
            response.setStatusCode(b.code);
            response.setStatusMsg("OK");
            response.setHTTPVersion("HTTP/1.1");
            for (const auto& [n, v] : b.headers) {
                response.getHeaders().put(n.c_str(), v.c_str());
            }
            // A content-length given by the test is kept. With length false none is added, so the
            // filters can't learn the size before the body has passed.
            if (b.length && response.getHeaders().get("content-length") == nullptr) {
                response.getHeaders().put("content-length", static_cast<uint32_t>(b.body.size()));
            }
            source = b.body;
        }
        Sink sink;
        filter_pipe cache{};
        filter_pipe compress{};
        // The pipe is built from its end: sink first, then the cache filter, then compression in
        // front. Data flows the other way, so the cache filter sees bytes already compressed and
        // can store the gzip variant as it was sent.
        filter_pipe* head = &sink.element;
        // Both filters are given the address of this one variable, so it has to live until the
        // pipe is closed.
        int compressed = 0;
        uint32_t st = 0;
        if (connection.isCacheable()) {
            cache_filter_init(&cache, head, served, &compressed, &st);
            // Without a key from the request side the filter stays in the pipe but is given
            // nothing to store the answer under.
            if (connection.getCacheKey() != nullptr) {
                cache_filter_set_key(filter_pipe_get_context(&cache), connection.getCacheKey(),
                                     connection.getCacheFlags());
            }
            head = &cache;
        }
        if (compressCheckRequest(&request, &response, &connection, &compress, head, &compressed,
                                 &st)) {
            head = &compress;
        }
        // The header goes through before any body byte, and the close comes last. Results are read
        // after the close, since a compressing filter may hold back its final bytes until then.
        EXPECT_EQ(filter_pipe_header(head, &response, nullptr), 0u);
        // The body in pieces, as a back end's reads give it.
        for (size_t at = 0; at < source.size(); at += 1000) {
            // The last piece is cut to what is left: 2500 bytes go as 1000, 1000 and 500. An empty
            // source causes no write at all.
            filter_pipe_write(head, source.data() + at, std::min<size_t>(1000, source.size() - at),
                              &st);
        }
        uint32_t cs = 0;
        filter_pipe_close(head, 0, &cs);
        code = response.getStatusCode();
        body = sink.bytes;
        // Unpacked according to the response header, so a test can compare body with the back
        // end's page whichever variant was sent. The wire bytes remain gzip.
        if (response.getHeaders().get("content-encoding") != nullptr &&
            std::string(response.getHeaders().get("content-encoding")) == "gzip") {
            body = gunzip(sink.bytes);
        }
    }

    static std::string gunzip(const std::string& in) {
        z_stream z{};
        // 15 is zlib's largest window and the added 16 makes it expect a gzip header and trailer
        // instead of the zlib format.
        inflateInit2(&z, 16 + 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        std::string out;
        char buf[4096];
        int rc = Z_OK;
        // inflate returns Z_OK while there is more to do. Input cut short ends in Z_BUF_ERROR and
        // damaged input in Z_DATA_ERROR; both leave the loop and give "(not gzip)", which then
        // fails the comparison with the page.
        while (rc == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        }
        inflateEnd(&z);
        return rc == Z_STREAM_END ? out : "(not gzip)";
    }
};

Request with(std::initializer_list<std::pair<const std::string, std::string>> extra,
             const char* method = "GET") {
    Request r;
    r.method = method;
    for (const auto& e : extra) {
        // Added behind the default host header. A name given twice becomes a second entry here,
        // not a replacement.
        r.headers.emplace_back(e.first, e.second);
    }
    return r;
}

Request method(const char* m) {
    Request r;
    r.method = m;
    return r;
}

Request policy(uint32_t flags) {
    Request r;
    r.popFlags = flags;
    return r;
}

Backend answering(Entries extra, uint32_t code = 200) {
    Backend b;
    b.code = code;
    for (auto& e : extra) {
        b.headers.push_back(std::move(e));
    }
    return b;
}

class DocCache : public ::testing::Test {
  protected:
    // Gives each test the same rules: compression refused for user agents matching *OldBrowser*, a
    // text/html cache of 1024 KB with the default lifetime of 3600 seconds, and a 64 KB cache for
    // other types with 60 seconds. The stanzas are gone when this returns.
    void SetUp() override {
        std::string reason;
        std::string entry;
        Stanza agents(Entries{{"*OldBrowser*", "no"}});
        Stanza mime({{"text/*", "0"}, {"*/*", "-1"}});
        ASSERT_TRUE(compresscheck_load(&agents.entries, &mime.entries, &reason, &entry));
        init_cache({{"text/html", "memory:1024"}, {"*/*", "memory:64:60"}});
    }
    void TearDown() override { objcache_reset(); }
};

TEST_F(DocCache, SecondGetIsServedFromTheCopyWithAge) {
    Exchange first(Request{});
    EXPECT_TRUE(first.forwarded);
    // This back end would answer 500, so a code of 200 can only come from the stored copy.
    Exchange second(Request{}, answering({}, 500));
    EXPECT_TRUE(second.served);
    EXPECT_EQ(second.code, 200u);
    EXPECT_EQ(second.body, Backend{}.body);
    EXPECT_NE(second.header("age"), "(none)");
    EXPECT_EQ(second.header("content-length"), std::to_string(Backend{}.body.size()));
    // HEAD is answered from the copy too, without a body.
    Exchange head(method("HEAD"));
    EXPECT_TRUE(head.served);
    EXPECT_EQ(head.body, "");
}

TEST_F(DocCache, ResponsesThatAreNeverStored) {
    const int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        Request request;
        Backend backend;
    };
    Request query;
    // The object name leaves the query out, so an answer stored for ?a=1 would sit under the plain
    // page's key. The plain request at the end of the loop would then be served it.
    query.query = "a=1";
    // An authorization header makes the answer one user's. Neither the cache's default lifetime
    // nor an expires date in the future is enough to share it; the next test shows what is.
    Request alice = with({{"authorization", "Basic YWxpY2U6cHc="}});
    const Case cases[] = {
        {"query string", query, Backend{}},
        {"vary", Request{}, answering({{"vary", "accept-language"}})},
        {"private", Request{}, answering({{"cache-control", "private, max-age=100"}})},
        {"no-store", Request{}, answering({{"cache-control", "no-store"}})},
        {"pragma", Request{}, answering({{"pragma", "no-cache"}})},
        {"content-range", Request{}, answering({{"content-range", "bytes 0-16/100"}})},
        {"not 200", Request{}, answering({}, 203)},
        {"404", Request{}, answering({}, 404)},
        {"expires no date", Request{}, answering({{"expires", "0"}})},
        {"expires before date", Request{}, answering({{"expires", http_date(now - 10)}})},
        {"max-age 0", Request{}, answering({{"cache-control", "max-age=0"}})},
        {"for one user, only expires", alice, answering({{"expires", http_date(now + 600)}})},
        {"for one user", alice, Backend{}},
        {"client no-store", with({{"cache-control", "no-store"}}), Backend{}},
        {"HEAD", method("HEAD"), Backend{}},
        {"OPTIONS", method("OPTIONS"), Backend{}},
        {"policy no-cache", policy(POP_CACHE_NO_CACHE), Backend{}},
    };
    for (const Case& c : cases) {
        // A new store for each case, so the object count of 0 speaks for this case alone.
        objcache_reset();
        init_cache({{"text/html", "memory:1024"}, {"*/*", "memory:64:60"}});
        Exchange fill(c.request, c.backend);
        EXPECT_TRUE(fill.forwarded) << c.what;
        EXPECT_EQ(fill.body, c.backend.body) << c.what;
        EXPECT_EQ(objcache_get_counters().objects, 0u) << c.what;
        // Nobody else gets that answer either.
        Exchange other(Request{}, answering({{"x-fresh", "1"}}));
        EXPECT_TRUE(other.forwarded) << c.what;
    }
}

TEST_F(DocCache, AuthenticatedPagesAreSharedOnlyWhenPublic) {
    Request alice = with({{"authorization", "Basic YWxpY2U6cHc="}});
    Request bob = with({{"authorization", "Basic Ym9iOnB3"}});
    Exchange fill(alice, answering({{"cache-control", "public, max-age=600"}}));
    Exchange second(bob);
    // Bob sends other credentials than Alice, so the copy made from her request is shared between
    // users.
    EXPECT_TRUE(second.served);
    // The policy's public (the request side sets no marker) does the same.
    Request path2 = alice;
    path2.path = "/app/other.html";
    path2.popFlags = POP_CACHE_PUBLIC;
    Exchange byPolicy(path2);
    // Bob's request carries no policy flags. Public matters when the answer is stored; a copy
    // already in the cache needs no flag to be used.
    Request again = bob;
    again.path = path2.path;
    EXPECT_TRUE(Exchange(again).served);
}

TEST_F(DocCache, AnotherHostIsAnotherPage) {
    Exchange fill(Request{}, answering({{"x-made-for", "www.example.com"}}));
    Request other;
    other.headers = {{"host", "evil.example.net"}};
    Exchange second(other);
    EXPECT_TRUE(second.forwarded);
    Request sameButCase;
    sameButCase.headers = {{"host", "WWW.Example.COM"}};
    EXPECT_TRUE(Exchange(sameButCase).served);
    // A Host with characters no host name has is not cached at all.
    Request odd;
    odd.headers = {{"host", "www.example.com @x"}};
    Exchange weird(odd);
    EXPECT_TRUE(weird.forwarded);
    // The first odd request would be forwarded in any event; the second one shows that nothing was
    // stored.
    EXPECT_TRUE(Exchange(odd).forwarded);
}

TEST_F(DocCache, VariantsPerEncodingAndPostRemovesThemAll) {
    Request gzip = with({{"accept-encoding", "gzip"}});
    Request plain;
    Request oldBrowser = with({{"accept-encoding", "gzip"}, {"user-agent", "OldBrowser/1"}});
    Exchange fillGzip(gzip);
    EXPECT_EQ(fillGzip.header("content-encoding"), "gzip");
    Exchange fillPlain(plain);
    EXPECT_TRUE(fillPlain.forwarded);  // only the gzip variant was cached
    std::vector<std::string> variants;
    objcache_variants("/HTTP/app/page.html @www.example.com", &variants);
    // The comparison is sensitive to order, gzip before identity.
    EXPECT_EQ(variants, (std::vector<std::string>{"gzip", "identity"}));
    struct Case {
        const char* what;
        Request request;
        const char* encoding;
    };
    // Both variants are stored by now, so each case tests only the choice between them. A coding
    // without q weighs 1: "identity;q=0.5, gzip" is 0.5 against 1 and gives gzip, while
    // "gzip;q=0.5, identity" gives the plain copy. Unknown codings such as br are passed over, and
    // names match in either case.
    const Case cases[] = {
        {"gzip client", gzip, "gzip"},
        {"identity client", plain, "(none)"},
        {"refused user agent", oldBrowser, "(none)"},
        {"unknown coding first", with({{"accept-encoding", "br, GZIP;q=0.5"}}), "gzip"},
        {"gzip refused", with({{"accept-encoding", "gzip;q=0"}}), "(none)"},
        {"gzip refused, identity", with({{"accept-encoding", "gzip;q=0, identity"}}), "(none)"},
        {"identity refused", with({{"accept-encoding", "identity;q=0, gzip;q=0.1"}}), "gzip"},
        {"gzip weighed above identity", with({{"accept-encoding", "identity;q=0.5, gzip"}}), "gzip"},
        {"identity weighed above gzip", with({{"accept-encoding", "gzip;q=0.5, identity"}}), "(none)"},
    };
    for (const Case& c : cases) {
        Exchange x(c.request);
        EXPECT_TRUE(x.served) << c.what;
        EXPECT_EQ(x.header("content-encoding"), c.encoding) << c.what;
        EXPECT_EQ(x.body, Backend{}.body) << c.what;
    }
    // The lower-case method name must remove copies just as POST does.
    Exchange post(method("post"));
    EXPECT_TRUE(post.forwarded);
    // variants still holds the two names from before, so an empty result also shows that the call
    // clears the list.
    objcache_variants("/HTTP/app/page.html @www.example.com", &variants);
    EXPECT_TRUE(variants.empty());
    EXPECT_TRUE(Exchange(gzip).forwarded);
}

TEST_F(DocCache, ConditionalAndFreshnessRequests) {
    const int64_t now = std::time(nullptr);
    std::string modified = http_date(now - 3600);
    Exchange fill(Request{}, answering({{"last-modified", modified}, {"age", "100"},
                                        {"cache-control", "max-age=1000"}}));
    // The text after the semicolon must not spoil the date. It equals last-modified, so the
    // client's copy is current and the answer is 304.
    Exchange notModified(with({{"if-modified-since", modified + "; length=17"}}));
    EXPECT_TRUE(notModified.served);
    EXPECT_EQ(notModified.code, 304u);
    EXPECT_EQ(notModified.body, "");
    // The answer was already 100 seconds old when stored, so its age counts on from 100 and not
    // from 0.
    EXPECT_GE(std::stoi(notModified.header("age")), 100);
    Exchange older(with({{"if-modified-since", http_date(now - 7200)}}));
    EXPECT_EQ(older.code, 200u);
    EXPECT_EQ(older.body, Backend{}.body);
    // no-cache skips the copy but stores the new answer.
    Exchange refresh(with({{"pragma", "no-cache"}}), answering({{"x-v", "2"}, {"age", "50"}}));
    EXPECT_TRUE(refresh.forwarded);
    // The default back end sends no x-v, so a forwarded request would give "(none)". Each such
    // check therefore proves both that the copy was used and which answer it holds.
    EXPECT_EQ(Exchange(Request{}).header("x-v"), "2");
    // The copy's age (at least 0 now) is above a max-age of 0: removed, and the answer stored
    // again. A min-fresh beyond the lifetime does the same.
    Exchange tooOld(with({{"cache-control", "max-age=0"}}), answering({{"x-v", "3"}}));
    // The refreshed answer came with an age of 50, so the copy is at least 50 seconds old even if
    // no second has passed, and 50 is over 0.
    EXPECT_TRUE(tooOld.forwarded);
    EXPECT_EQ(Exchange(Request{}).header("x-v"), "3");
    // The copy has the default lifetime of 3600 seconds, far short of the 999999 that must remain.
    Exchange notFresh(with({{"cache-control", "min-fresh=999999"}}), answering({{"x-v", "4"}}));
    EXPECT_TRUE(notFresh.forwarded);
    EXPECT_EQ(Exchange(Request{}).header("x-v"), "4");
}

TEST_F(DocCache, LifetimeRules) {
    const int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        Entries headers;
        uint32_t ttl;
    };
    // Worked values: expires minus date is 500; a last change 10000 seconds before date gives a
    // tenth, 1000; one 9000000 seconds before would give 900000 and is cut to 86400. Sending date
    // explicitly keeps these differences exact.
    const Case cases[] = {
        {"default of the cache", {}, 3600},
        {"default of the all-types cache", {{"content-type", "application/json"}}, 60},
        {"max-age", {{"cache-control", "max-age=120"}}, 120},
        {"s-maxage wins", {{"cache-control", "max-age=120, s-maxage=30"}}, 30},
        {"expires - date", {{"date", http_date(now)}, {"expires", http_date(now + 500)}}, 500},
        {"a tenth of the age of the last change",
         {{"date", http_date(now)}, {"last-modified", http_date(now - 10000)}}, 1000},
        {"at most a day", {{"date", http_date(now)}, {"last-modified", http_date(now - 9000000)}}, 86400},
    };
    for (const Case& c : cases) {
        objcache_reset();
        init_cache({{"text/html", "memory:1024"}, {"*/*", "memory:64:60"}});
        Backend b = answering(c.headers);
        for (auto& h : b.headers) {
            // answering() appends to the default headers, so a case's content-type would stand
            // beside text/html. Both entries are given the case's type, leaving no doubt about
            // which cache is used.
            if (h.first == "content-type" && c.headers.size() == 1 &&
                c.headers[0].first == "content-type") {
                h.second = c.headers[0].second;
            }
        }
        Exchange fill(Request{}, b);
        objcache_hit hit;
        ASSERT_EQ(objcache_lookup("/HTTP/app/page.html @www.example.com", nullptr, false, nullptr,
                                  now, &hit),
                  0u)
            << c.what;
        // One second of tolerance, as the clock may tick between taking now and storing the
        // answer.
        EXPECT_NEAR(hit.ttl, c.ttl, 1) << c.what;
        // A successful lookup holds a reference that must be given back. The check above is an
        // EXPECT, so a wrong lifetime doesn't skip this.
        objcache_release(hit.object);
    }
}

TEST_F(DocCache, BadResponseHeadersFailTheResponse) {
    struct Case {
        const char* what;
        Entries headers;
        uint32_t status;
    };
    const Case cases[] = {
        {"date", {{"date", "yesterday-ish"}}, 0x38cf07a0},
        {"max-age", {{"cache-control", "max-age=soon"}}, 0x38cf07a0},
        {"age", {{"age", "-3"}}, 0x38cf07a0},
        {"content-length", {{"content-length", "-5"}}, 0x38cf07ac},
    };
    for (const Case& c : cases) {
        // The filter is driven by hand because Exchange expects the header step to succeed. No
        // request side runs, so the key is set directly.
        HTTPResponse response;
        response.setStatusCode(200);
        response.getHeaders().put("content-type", "text/html");
        for (const auto& [n, v] : c.headers) {
            response.getHeaders().put(n.c_str(), v.c_str());
        }
        Sink sink;
        filter_pipe cache{};
        int compressed = 0;
        uint32_t st = 0;
        cache_filter_init(&cache, &sink.element, false, &compressed, &st);
        cache_filter_set_key(filter_pipe_get_context(&cache), "/HTTP/x @h", 0);
        EXPECT_EQ(filter_pipe_header(&cache, &response, nullptr), c.status) << c.what;
        uint32_t cs = 0;
        // Closed with 1, where a completed Exchange closes with 0.
        filter_pipe_close(&cache, 1, &cs);
    }
}

TEST_F(DocCache, TooBigObjectsReachTheClientButAreNotStored) {
    // A text/html cache of 1024 KB takes objects of at most 64 KB, with or without a length.
    for (bool withLength : {true, false}) {
        objcache_reset();
        init_cache({{"text/html", "memory:1024"}});
        Backend big;
        // 70000 bytes is over the limit of 65536, and the 60000 used below is under it. Without a
        // length the excess shows only at the 66th piece of 1000 bytes, after earlier pieces have
        // already passed.
        big.body.assign(70000, 'b');
        big.length = withLength;
        Exchange fill(Request{}, big);
        // Compared inside EXPECT_TRUE so that a failure doesn't print both 70000-byte bodies.
        EXPECT_TRUE(fill.body == big.body) << withLength;
        EXPECT_TRUE(Exchange(Request{}, big).forwarded) << withLength;
        EXPECT_EQ(objcache_get_counters().objects, 0u) << withLength;
        EXPECT_GE(objcache_get_counters().too_big, 1u) << withLength;
        Backend fits = big;
        fits.body.assign(60000, 'f');
        Exchange fill2(Request{}, fits);
        Exchange hit(Request{});
        EXPECT_TRUE(hit.served) << withLength;
        EXPECT_TRUE(hit.body == fits.body) << withLength;
    }
}

TEST_F(DocCache, ObjectBeingFilledIsAMissAndNotStoredTwice) {
    const int64_t now = std::time(nullptr);
    const char* key = "/HTTP/app/page.html @www.example.com";
    // Allocated with new because a successful reserve takes the head over; the caller has to
    // delete it only when reserve fails.
    auto* head = new HTTPResponse;
    head->setStatusCode(200);
    head->getHeaders().put("content-type", "text/html");
    objcache_object* filling = nullptr;
    ASSERT_EQ(objcache_reserve("text/html", key, now + 100, 100, head, 5, now, &filling), 0u);
    // All five announced bytes are in, yet the object stays a miss until objcache_complete is
    // called.
    ASSERT_EQ(objcache_append(filling, "hello", 5, now), 0u);
    // A second client of the URL does not wait for the first one's (slow) client: it is
    // forwarded, and its answer is not stored over the one being filled.
    Exchange second(Request{}, answering({{"x-second", "1"}}));
    EXPECT_TRUE(second.forwarded);
    EXPECT_EQ(objcache_get_counters().concurrent, 1u);
    objcache_complete(filling);
    Exchange third(Request{});
    EXPECT_TRUE(third.served);
    // The page is the first filler's, which shows that the second answer did not replace it.
    EXPECT_EQ(third.body, "hello");
}

TEST_F(DocCache, ConcurrentReadersFillersAndRemovers) {
    const int64_t now = std::time(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    auto fill = [&](int n) {
        for (int i = 0; i < 300; ++i) {
            // The offset n starts the three fillers on different keys, but with seven keys shared
            // by all of them they still collide. Filler 0 at round 1 and filler 1 at round 0 both
            // use k1.
            std::string key = "/HTTP/k" + std::to_string((i + n) % 7) + " @h";
            auto* head = new HTTPResponse;
            head->getHeaders().put("content-type", "text/html");
            objcache_object* o = nullptr;
            // Reserve may fail here, for instance while another thread is filling the same key.
            // The head then still belongs to this thread and has to be deleted.
            if (objcache_reserve("text/html", key.c_str(), now + 100, 100, head, 0, now, &o) != 0) {
                delete head;
                continue;
            }
            std::string body(2000 + i, 'x');
            objcache_append(o, body.data(), static_cast<uint32_t>(body.size()), now);
            // A reserved object has to end in exactly one of abandon or complete. Every fifth is
            // given up after its bytes were appended, so readers must not find it.
            if (i % 5 == 0) {
                objcache_abandon(o);
            } else {
                objcache_complete(o);
            }
        }
    };
    auto read = [&]() {
        while (!stop) {
            for (int k = 0; k < 7; ++k) {
                std::string key = "/HTTP/k" + std::to_string(k) + " @h";
                objcache_hit hit;
                if (objcache_lookup(key.c_str(), "gzip", false, nullptr, now, &hit) == 0) {
                    // The buffer of a complete object stays put while referenced, and so
                    // does its head, which hits copy side by side without the store's lock.
                    EXPECT_EQ(hit.data[hit.length - 1], 'x');
                    HTTPResponse copy;
                    EXPECT_EQ(objcache_copy_head(hit.object, &copy), 0u);
                    const char* type = copy.getHeaders().get("content-type");
                    EXPECT_STREQ(type != nullptr ? type : "(none)", "text/html");
                    if (k == 3) {
                        // Removal happens while this thread, and perhaps the other reader, still
                        // holds the object. The release below is still due: removing an object
                        // doesn't give back the reference.
                        objcache_remove(hit.object);
                    }
                    objcache_release(hit.object);
                    ++served;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n) {
        threads.emplace_back(fill, n);
    }
    std::thread r1(read);
    std::thread r2(read);
    std::thread flusher([&] {
        for (int i = 0; i < 20; ++i) {
            uint32_t st = 0;
            objcache_flush_all(&st);
            std::this_thread::yield();
        }
    });
    // Fillers and flusher are joined first so that the readers run against them to the end. The
    // readers loop until stop is set, so joining them before that would hang.
    for (auto& t : threads) {
        t.join();
    }
    flusher.join();
    stop = true;
    r1.join();
    r2.join();
    uint32_t st = 0;
    // No thread holds a reference any more, so this flush must bring all three counts to 0. A
    // forgotten release or a leaked buffer would leave one above it.
    objcache_flush_all(&st);
    objcache_counters c = objcache_get_counters();
    EXPECT_EQ(c.objects, 0u);
    EXPECT_EQ(c.bytes_used, 0u);
    EXPECT_EQ(c.pending_deletes, 0u);
}

TEST(DocCacheConfig, EntriesOrderAndBadEntries) {
    init_cache({{"*/*", "memory:10:7"},
                {"text/*", "memory:20:8"},
                {"TEXT/HTML", "memory:30:9"},
                {"image/png", "disk:30"},       // bad, kept as read
                {"image/gif", "memory:0"},      // no size: left out
                {"*/html", "memory:10"},        // left out
                {"*/*", "memory:10:1"},         // a second all-types cache: left out
                {"nosplit", "memory:10"},       // left out
                {"a/b/c", "memory:10"},         // left out
                {"text/plain", "memory:5:x"}});  // bad age: the default
    struct Case {
        const char* type;
        bool cached;
        uint32_t maxAge;
        uint32_t status;
    };
    const Case cases[] = {
        {"text/html", true, 9, 0},     {"Text/HTML", true, 9, 0},
        {"text/css", true, 8, 0},      {"application/json", true, 7, 0},
        {"image/png", true, 3600, 0},  {"image/gif", true, 7, 0},
        {"text/plain", true, 3600, 0}, {"html", false, 3600, 0x38cf0384},
        {"a/b/c", false, 3600, 0x38cf0384},
    };
    for (const Case& c : cases) {
        bool cached = false;
        uint32_t age = 0;
        EXPECT_EQ(objcache_type_info(c.type, &cached, &age), c.status) << c.type;
        EXPECT_EQ(cached, c.cached) << c.type;
        EXPECT_EQ(age, c.maxAge) << c.type;
    }
    uint32_t st = 0;
    objcache_init(nullptr, &st);
    EXPECT_EQ(st, 0x38cf038eu);
    // This test has no fixture to clean up after it, so it resets the store itself. A lookup in
    // the disabled store must return a status, and there is then no object to release.
    objcache_reset();
    EXPECT_FALSE(objcache_is_enabled());
    objcache_hit hit;
    EXPECT_EQ(objcache_lookup("/x", nullptr, false, nullptr, 0, &hit), 0x38cf038du);
}

TEST(DocCacheDirectives, RequestAndResponseReaders) {
    struct Case {
        Entries headers;
        bool lookup, store;
        int32_t maxAge, minFresh;
    };
    // -1 stands for a directive that is absent. An unreadable max-age counts as 0, the strictest
    // value, a min-fresh without a number is ignored, and a number too large is held at INT32_MAX.
    // A range request may not use a copy, though its directives still permit storing.
    const Case requests[] = {
        {{}, true, true, -1, -1},
        {{{"pragma", "x, No-Cache"}}, false, true, -1, -1},
        {{{"cache-control", " NO-STORE"}}, false, false, -1, -1},
        {{{"cache-control", "max-age = 5,\tmin-fresh=7"}}, true, true, 5, 7},
        {{{"cache-control", "max-age=abc, min-fresh"}}, true, true, 0, -1},
        {{{"cache-control", "max-age=99999999999"}}, true, true, INT32_MAX, -1},
        {{{"range", "bytes=0-1"}}, false, true, -1, -1},
    };
    for (const Case& c : requests) {
        HTTPRequest r;
        for (const auto& [n, v] : c.headers) {
            r.getHeaders().put(n.c_str(), v.c_str());
        }
        cache_request_directives d;
        cache_read_request_directives(r.getHeaders(), &d);
        std::string what = c.headers.empty() ? "none" : c.headers[0].second;
        EXPECT_EQ(d.lookup, c.lookup) << what;
        EXPECT_EQ(d.store, c.store) << what;
        EXPECT_EQ(d.max_age, c.maxAge) << what;
        EXPECT_EQ(d.min_fresh, c.minFresh) << what;
    }
    struct Answer {
        const char* cacheControl;
        const char* giveUp;
        bool isPublic;
        int32_t maxAge, sMaxAge;
        uint32_t status;
    };
    // Responses are read more strictly than requests: a max-age that is missing its number or
    // negative is an error, and the field stays at -1. A directive with an argument, such as
    // PRIVATE="x", still counts by its name.
    const Answer answers[] = {
        {"public, max-age=60", nullptr, true, 60, -1, 0},
        {"s-maxage=5", nullptr, false, -1, 5, 0},
        {"Must-Revalidate", "must-revalidate", false, -1, -1, 0},
        {"max-age", nullptr, false, -1, -1, 0x38cf07a0},
        {"max-age=-1", nullptr, false, -1, -1, 0x38cf07a0},
        {"foo=bar, PRIVATE=\"x\"", "private", false, -1, -1, 0},
    };
    for (const Answer& a : answers) {
        HTTPResponse r;
        r.getHeaders().put("cache-control", a.cacheControl);
        cache_response_directives d;
        EXPECT_EQ(cache_read_response_directives(r.getHeaders(), &d), a.status) << a.cacheControl;
        // give_up is null when nothing forbids storing; EXPECT_STREQ accepts null on both sides as
        // equal.
        EXPECT_STREQ(d.give_up, a.giveUp) << a.cacheControl;
        EXPECT_EQ(d.is_public, a.isPublic) << a.cacheControl;
        EXPECT_EQ(d.max_age, a.maxAge) << a.cacheControl;
        EXPECT_EQ(d.s_maxage, a.sMaxAge) << a.cacheControl;
    }
}

}  // namespace
