// The HTML rewriting filters through the response pipe, over a live junction table of the test
// kind and its URL map: the rewriting rules as a table of pages (both variants), BASE and META
// REFRESH, the client's Host, streaming (every HTML page of the installed documentation gives
// the same output in one write, in 1-byte and in random pieces), encoded URLs, pass-through,
// the cookie script's place, and the tag tables.
#include "reverseproxy/daemon/http/filters/modules/html/html_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/html_encodings.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

using vrwebtest::TempDir;

// A stanza as the configuration loader delivers it.
struct Stanza {
    // The table handed out holds raw pointers into this object's own strings and vector, so a
    // Stanza must stay in place and unchanged while a table taken from it is in use. A copied
    // Stanza would still point at the strings of its source.
    explicit Stanza(std::vector<std::pair<std::string, std::string>> e) : items(std::move(e)) {
        // The loop binds by reference on purpose: the entry must point at the characters stored in
        // items, not at a loop copy that is gone after each turn.
        for (auto& [k, v] : items) {
            entries.push_back(config_stanza_entry{k.data(), v.data(),
                                                  static_cast<uint32_t>(k.size()),
                                                  static_cast<uint32_t>(v.size())});
        }
        // Set after the loop because push_back may move the vector's storage; a pointer taken
        // earlier could dangle. An empty list gives count 0 and two null pointers, while a filled
        // one has end one past the last entry, so end - entries equals count.
        table.count = static_cast<uint32_t>(entries.size());
        table.entries = entries.empty() ? nullptr : entries.data();
        table.end = entries.empty() ? nullptr : entries.data() + entries.size();
    }
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<config_stanza_entry> entries;
    config_stanza_entries table{};
};

// Takes the place of the browser at the end of the pipe. It appends each piece to the string given
// as the element's context and reports all of it as consumed, so the filter before it has nothing
// to offer again.
uint32_t capture_data(void* ctx, filter_pipe*, const char* data, uint64_t length,
                      uint64_t* consumed, uint32_t* status) {
    static_cast<std::string*>(ctx)->append(data, length);
    *consumed = length;
    *status = 0;
    return 0;
}

// What one run through the filter leaves behind. The response sits on the heap, so its address
// stays the same when the Result is moved or returned.
struct Result {
    std::string body;
    std::unique_ptr<HTTPResponse> response = std::make_unique<HTTPResponse>();
    // Nonzero when the filter refused the headers. In that case no body byte was written, so an
    // empty body next to it says nothing about rewriting.
    uint32_t headerStatus = 0;
};

// Sets up the global state the filter reads: the settings in vx_cfg, the junction factory, a table
// of junctions and the URL map over it. The filter is given only its junction, scheme and host, so
// a test changes the rest by editing vx_cfg or calling configure() before it runs a page.
class HtmlFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the first change, because TearDown puts the whole structure back for the
        // tests that follow.
        m_saved = vx_cfg;
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        // The name shown in place of a client Host that fails the check;
        // PreservedBaseCarriesTheCheckedHost expects exactly this one.
        vx_cfg.server_web_host_name = const_cast<char*>("www.example");
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        m_factory.addFactory(new TestJunctionFactory({1, 2, 3, 4, 5, 6}));
        // Installed before the table is loaded and before add() creates junctions.
        jct_set_factory(&m_factory);
        m_table = std::make_unique<JunctionTable>(m_dir.path.c_str(), false);
        ASSERT_EQ(m_table->loadFromDatabase(nullptr), 0u);
        add("/j", "srv", 80);
        add("/s", "srv", 443, JCT_TYPE_SSL);
        add("/t", "tsrv", 80, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
        add("/c", "csrv", 80, JCT_TYPE_TCP, JCT_SCRIPTCOOKIE);
        add("/ch", "chsrv", 80, JCT_TYPE_TCP, JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIEHEAD);
        add("/ce", "cesrv", 80, JCT_TYPE_TCP, JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIETRAILER);
        // This host and the next two are real names that occur as links in installed
        // documentation, so the pages read by the documentation test hold URLs that map to a
        // junction.
        add("/d", "www.debian.org", 80);
        add("/w", "www.w3.org", 80);
        add("/x", "xmlsoft.org", 80);
        add("/m", "msrv", 80, JCT_TYPE_MUTUAL);
        add("/", "root", 80);
        // Made once all junctions are in the table. It is not passed to any filter call, yet its
        // presence matters: RootJunctionWithAnEmptyMapChangesNothing drops it to get an empty map.
        m_map = std::make_unique<URLMap>(m_table.get());
        configure();
    }
    // The order matters. Held junctions go back while their table still exists, and the map goes
    // before the table it was built on. The settings are restored before the last url_filter_init,
    // so the filter tables are built from the saved settings and not from stanzas about to be
    // destroyed with the fixture.
    void TearDown() override {
        for (Junction* j : m_held) {
            m_table->releaseJunction(j);
        }
        m_map.reset();
        m_table.reset();
        jct_set_factory(nullptr);
        vx_cfg = m_saved;
        url_filter_init();
    }
    // The filter tables: the usual URL attributes, events, schemes and types.
    void configure(std::vector<std::pair<std::string, std::string>> encodings = {}) {
        // The last pair is a conditional rule: the value attribute of a param tag counts as a URL
        // only when its name attribute matches movie.
        m_url = std::make_unique<Stanza>(std::vector<std::pair<std::string, std::string>>{
            {"a", "href"}, {"img", "src"}, {"script", "src"}, {"link", "href"},
            {"form", "action"}, {"iframe", "src"}, {"param", "<name=movie>value"}});
        m_events = std::make_unique<Stanza>(
            std::vector<std::pair<std::string, std::string>>{{"a", "onclick"}, {"body", "onload"}});
        // One scheme is given without its colon and one with it, so that TagTables can check that
        // both end up with exactly one.
        m_schemes = std::make_unique<Stanza>(
            std::vector<std::pair<std::string, std::string>>{{"scheme", "ftp"}, {"scheme", "file:"}});
        m_types = std::make_unique<Stanza>(std::vector<std::pair<std::string, std::string>>{
            {"type", "text/html"}, {"type", "text/vnd.wap.wml"}, {"type", "text/xml"}});
        // With no pairs given the stanza is empty, and the filter still knows percent, backslash
        // and entity forms, as EncodedUrls shows. Pairs given here take their place.
        m_encodings = std::make_unique<Stanza>(std::move(encodings));
        // These assignments copy only the small table structures; the entries stay in the Stanza
        // members. A second configure() call replaces those members, so all five settings are
        // assigned again before url_filter_init reads them.
        vx_cfg.filter_url = m_url->table;
        vx_cfg.filter_events = m_events->table;
        vx_cfg.filter_schemes = m_schemes->table;
        vx_cfg.filter_content_types = m_types->table;
        vx_cfg.filter_advanced_encodings = m_encodings->table;
        url_filter_init();
    }
    // Creates a junction from the test definition with its first server redirected to the given
    // host and port, and puts it in the table. A failed assertion here leaves only this function,
    // so SetUp would go on to its next step.
    void add(const char* point, const char* host, uint32_t port, uint32_t type = JCT_TYPE_TCP,
             uint32_t flags = 0) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags);
        // The definition owns its host as a C heap string, so the old one is freed and the new one
        // is a heap copy; storing the caller's literal would hand the definition memory it cannot
        // free.
        free(d.remote.servers[0].host);
        d.remote.servers[0].host = xstrdup(host);
        d.remote.servers[0].port = port;
        Junction* j = nullptr;
        ASSERT_EQ(d.createJunction(&j), 0u) << point;
        ASSERT_EQ(m_table->addJunction(j), 0u) << point;
    }
    // Looks a junction up and notes it for release in TearDown. Each lookup is recorded
    // separately, so a junction used in a hundred runs is released a hundred times, matching the
    // number of getJunction calls.
    Junction* junction(const char* point) {
        Junction* j = nullptr;
        EXPECT_EQ(m_table->getJunction(point, &j), 0u) << point;
        m_held.push_back(j);
        return j;
    }

    // One request and response as the filter sees them. The defaults describe an HTML page fetched
    // over https through /j with the advanced filter and no script scanning, and a test overrides
    // just what it is about. A null type means the response has no content-type header.
    struct Run {
        const char* point = "/j";
        bool advanced = true;
        bool script = false;
        const char* type = "text/html";
        const char* host = "proxy.example";
        const char* scheme = "https";
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // The body written through the filter in pieces (sizes cycling through steps; empty: one
    // write).
    Result filter(const Run& run, const std::string& body, std::vector<size_t> steps = {}) {
        Result r;
        std::string out;
        filter_pipe capture{};
        // The capturing element comes last and is set up first, since the filter's init needs its
        // address as the next element. The string out is its context and so must live until the
        // pipe is closed.
        filter_pipe_init(&capture, nullptr, &out, nullptr, capture_data, nullptr);
        filter_pipe html{};
        uint32_t st = 0;
        Junction* j = junction(run.point);
        (run.advanced ? html2_filter_init : html_filter_init)(&html, &capture, run.script, j,
                                                              run.scheme, run.host, &st);
        EXPECT_EQ(st, 0u);
        // Status and headers are set before the header call, because that is where the filter sees
        // them and decides; the cookie script, for one, is placed for status 200 but not for 302
        // or 404.
        r.response->setStatusCode(static_cast<uint32_t>(run.status));
        if (run.type != nullptr) {
            r.response->getHeaders().put("content-type", run.type);
        }
        for (auto& [k, v] : run.headers) {
            r.response->getHeaders().put(k.c_str(), v.c_str());
        }
        // The header call comes before any write. A nonzero result, as for a malformed
        // content-length, skips the body and turns the close below into an abort.
        r.headerStatus = filter_pipe_header(&html, r.response.get(), nullptr);
        if (r.headerStatus == 0) {
            size_t i = 0;
            size_t k = 0;
            while (i < body.size()) {
                // The step sizes repeat, and the last piece is cut to what is left: an 8-byte body
                // with steps {2, 3} is written as 2, 3, 2 and 1 bytes. Steps must be positive, as
                // a zero would not advance i. An empty body makes no write at all.
                size_t n = steps.empty() ? body.size() : std::min(steps[k++ % steps.size()],
                                                                  body.size() - i);
                filter_pipe_write(&html, body.data() + i, n, &st);
                EXPECT_EQ(st, 0u);
                i += n;
            }
        }
        uint32_t closeStatus = 0;
        // Closing is part of the output: an unfinished tag and a cookie script meant for the end
        // come out only here, so the captured string is read after it. The flag is 1 when the
        // header call failed, which marks the response as aborted.
        filter_pipe_close(&html, r.headerStatus != 0 ? 1 : 0, &closeStatus);
        r.body = out;
        return r;
    }
    std::string page(const Run& run, const std::string& body) { return filter(run, body).body; }

    vx_config_settings m_saved;
    TempDir m_dir, m_cfg;
    CompoundJunctionFactory m_factory;
    std::unique_ptr<JunctionTable> m_table;
    std::unique_ptr<URLMap> m_map;
    // Junctions obtained through junction(), one entry per lookup, given back in TearDown.
    std::vector<Junction*> m_held;
    // Held by pointer so that configure() can replace one as a whole without its strings moving
    // under the entries that point at them.
    std::unique_ptr<Stanza> m_url, m_events, m_schemes, m_types, m_encodings;
};

struct Case {
    const char* name;
    const char* point;
    const char* in;
    const char* out;
};

// Runs every row through both variants with script filtering off, so each expected output is one
// on which the basic and the advanced filter agree.
TEST_F(HtmlFilterTest, RewritingRulesInBothVariants) {
    const Case cases[] = {
        {"absolute", "/j", R"X(<a href="http://srv/a.html">x</a>)X", R"X(<a href="/j/a.html">x</a>)X"},
        {"case and port", "/j", R"X(<A HREF='HTTP://SRV:80/a'>)X", R"X(<A HREF='/j/a'>)X"},
        {"unquoted", "/j", R"X(<img src=http://srv/i.gif alt=x>)X", R"X(<img src=/j/i.gif alt=x>)X"},
        {"javascript", "/j", R"X(<a href="javascript:window.open('http://srv/w')">)X",
         R"X(<a href="javascript:window.open('/j/w')">)X"},
        {"two in an event", "/j", R"X(<a onclick="go('http://srv/1'); go('https://srv/2')">)X",
         R"X(<a onclick="go('/j/1'); go('/s/2')">)X"},
        {"server-relative", "/j", R"X(<img src="/i/a.gif">)X", R"X(<img src="/j/i/a.gif">)X"},
        {"scheme-relative via ssl", "/s", R"X(<a href="//srv/x">)X", R"X(<a href="/s/x">)X"},
        {"scheme-relative via tcp", "/j", R"X(<a href="//srv/x">)X", R"X(<a href="/j/x">)X"},
        {"ftp stays", "/j", R"X(<a href="ftp://srv/f">)X", R"X(<a href="ftp://srv/f">)X"},
        {"unmapped stays", "/j", R"X(<a href="http://other/x">)X", R"X(<a href="http://other/x">)X"},
        {"near name stays", "/j", R"X(<a href="http://srvx/x">)X", R"X(<a href="http://srvx/x">)X"},
        {"relative stays", "/j", R"X(<a href="b.html">)X", R"X(<a href="b.html">)X"},
        {"unlisted tag", "/j", R"X(<p href="http://srv/x">)X", R"X(<p href="http://srv/x">)X"},
        {"unlisted attr", "/j", R"X(<a title="http://srv/x" href="/y">)X",
         R"X(<a title="http://srv/x" href="/j/y">)X"},
        {"comment", "/j", R"X(<!-- <a href="http://srv/a"> -->)X", R"X(<!-- <a href="http://srv/a"> -->)X"},
        {"transparent", "/t", R"X(<img src="/x.gif"><a href="http://tsrv/y">)X",
         R"X(<img src="/x.gif"><a href="/y">)X"},
        {"root junction", "/", R"X(<img src="/x.gif"><a href="http:/y">)X",
         R"X(<img src="/x.gif"><a href="http:/y">)X"},
        {"text untouched", "/j", "see http://srv/x here", "see http://srv/x here"},
        {"refresh url=", "/j", R"X(<meta http-equiv="Refresh" content="5; URL='http://srv/n'">)X",
         R"X(<meta http-equiv="Refresh" content="5; URL='/j/n'">)X"},
        {"refresh bare", "/j", R"X(<meta http-equiv="refresh" content="0;http://srv/n">)X",
         R"X(<meta http-equiv="refresh" content="0;/j/n">)X"},
        {"refresh other word", "/j", R"X(<meta http-equiv="refresh" content="0; to=http://srv/n">)X",
         R"X(<meta http-equiv="refresh" content="0; to=http://srv/n">)X"},
        {"meta not refresh", "/j", R"X(<meta name="x" content="0; url=http://srv/n">)X",
         R"X(<meta name="x" content="0; url=http://srv/n">)X"},
        {"refresh in capitals", "/j", R"X(<META HTTP-EQUIV="REFRESH" CONTENT="0; URL=http://srv/n">)X",
         R"X(<META HTTP-EQUIV="REFRESH" CONTENT="0; URL=/j/n">)X"},
        {"refresh word elsewhere", "/j", R"X(<meta name="refresh" content="0; url=http://srv/n">)X",
         R"X(<meta name="refresh" content="0; url=http://srv/n">)X"},
        {"base off", "/j", R"X(<base href="http://srv/dir/page.html"><img src="img.gif"><img src="/r.gif">)X",
         R"X(<base><img src="/j/dir/img.gif"><img src="/j/r.gif">)X"},
        {"base ftp", "/j", R"X(<base href="ftp://srv/d/"><a href="ftp://srv/x">)X",
         R"X(<base><a href="ftp://srv/x">)X"},
    };
    for (bool advanced : {false, true}) {
        for (const Case& c : cases) {
            Run run;
            run.point = c.point;
            run.advanced = advanced;
            EXPECT_EQ(page(run, c.in), c.out) << c.name << (advanced ? " (advanced)" : " (basic)");
        }
    }
}

// A META tag is read for its refresh URL only where the word "refresh" stands in it: the word
// found at every offset from the tag's start (it is looked for sixteen, then eight bytes at a
// time), also last before the '>', and not taken from a tag of other words with many r's.
TEST_F(HtmlFilterTest, RefreshWordFoundAtEveryOffset) {
    for (bool advanced : {false, true}) {
        // Eighteen shifts are more than one full group of sixteen bytes, so the word starts at
        // each position within a group and also straddles the border between two groups.
        for (size_t shift = 0; shift < 18; ++shift) {
            const std::string blanks(shift, ' ');
            // The first three pairs hold the word and are rewritten, also when content comes
            // before http-equiv, so the decision needs the whole tag. The last two must stay:
            // rrefresh contains the word but is not equal to it, and the run of r's ending in
            // refres lacks the final letter.
            const std::pair<std::string, std::string> cases[] = {
                {"<meta" + blanks + R"X( http-equiv="rEfResh" content="0;http://srv/n">)X",
                 "<meta" + blanks + R"X( http-equiv="rEfResh" content="0;/j/n">)X"},
                {"<meta" + blanks + R"X( content="0;http://srv/n" http-equiv=REFRESH>)X",
                 "<meta" + blanks + R"X( content="0;/j/n" http-equiv=REFRESH>)X"},
                {"<meta" + blanks + R"X( name=ar http-equiv=refresh content="0;http://srv/n">)X",
                 "<meta" + blanks + R"X( name=ar http-equiv=refresh content="0;/j/n">)X"},
                {"<meta" + blanks + R"X( content="0;http://srv/n" http-equiv=rrefresh>)X",
                 "<meta" + blanks + R"X( content="0;http://srv/n" http-equiv=rrefresh>)X"},
                {"<meta" + blanks + R"X( content="0;http://srv/n" name=rrrrrrrrrefres>)X",
                 "<meta" + blanks + R"X( content="0;http://srv/n" name=rrrrrrrrrefres>)X"},
            };
            for (const auto& [in, out] : cases) {
                Run run;
                run.advanced = advanced;
                EXPECT_EQ(page(run, in), out) << in << (advanced ? " (advanced)" : " (basic)");
            }
        }
    }
}

TEST_F(HtmlFilterTest, PreservedBaseCarriesTheCheckedHost) {
    // With this setting the base tag stays in the page and carries the proxy's address, so the
    // browser resolves relative links itself. That is why img.gif is left alone here, although the
    // same page gives /j/dir/img.gif when the base is dropped.
    vx_cfg.server_preserve_base_href = 1;
    const std::string in =
        R"X(<base href="http://srv/dir/page.html"><img src="img.gif"><img src="/r.gif">)X";
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        EXPECT_EQ(page(run, in),
                  R"X(<base href="https://proxy.example/j/dir/"><img src="img.gif"><img src="/j/r.gif">)X");
        // A forged Host never reaches the page: one the Host check refuses gives way to the web
        // host name, and what passes it is escaped.
        const std::pair<const char*, const char*> hosts[] = {
            {R"X(x"><script>alert(1)</script>)X", "www.example"},
            {"a b", "www.example"},
            {"x'y", "x%27y"}};
        // The first two hosts are refused and replaced by the web host name. The third passes, but
        // its quote is written as %27 so that it cannot end a quoted attribute value.
        for (const auto& [forged, shown] : hosts) {
            run.host = forged;
            EXPECT_EQ(page(run, in), std::string(R"X(<base href="https://)X") + shown +
                                         R"X(/j/dir/"><img src="img.gif"><img src="/j/r.gif">)X")
                << forged;
        }
    }
    // From here on the mapped links themselves carry scheme and host, so the Host check is tried
    // on an ordinary link as well. The pages below have no base tag, so the setting made above
    // plays no part in them.
    vx_cfg.script_filtering_rewrite_absolute_with_absolute = 1;
    Run run;
    run.host = "proxy.example:8443";
    EXPECT_EQ(page(run, R"X(<a href="http://srv/a">)X"),
              R"X(<a href="https://proxy.example:8443/j/a">)X");
    run.host = R"X(x"><script>)X";
    EXPECT_EQ(page(run, R"X(<a href="http://srv/a">)X"), R"X(<a href="https://www.example/j/a">)X");
}

// With rewrite-absolute-with-absolute the proxy's address goes in front in each URL's own
// encoding (for a mutual junction the URL's scheme, that encoding's "://" and the client host).
// Those forms are made once per response and encoding: one page with several encodings, each
// more than once, shows each URL in its own form.
TEST_F(HtmlFilterTest, AbsoluteProxyAddressInEachUrlsEncoding) {
    vx_cfg.script_filtering_rewrite_absolute_with_absolute = 1;
    Run run;
    // Needed for the backslash form, which stands in a script block; without script filtering that
    // block would pass unchanged.
    run.script = true;
    // The port puts a colon inside the host, which has to be encoded like the one after the
    // scheme: %3a8443 in percent form, &#x3a;8443 in entity form, and plain in the backslash form,
    // where only the slashes are escaped.
    run.host = "proxy.example:8443";
    const std::string percent = R"X(<a href="http%3A%2F%2Fsrv%2Fa">)X";
    // What the filter inserts has lower-case escapes, and what it keeps from the page stays as
    // written. So %2fj comes from the filter, while the %2F before the a is the page's own.
    const std::string percentOut = R"X(<a href="https%3a%2f%2fproxy.example%3a8443%2fj%2Fa">)X";
    const std::string hex = R"X(<a href="http&#x3A;&#x2F;&#x2F;srv/e">)X";
    const std::string hexOut =
        R"X(<a href="https&#x3a;&#x2f;&#x2f;proxy.example&#x3a;8443&#x2f;j/e">)X";
    const std::string plain = R"X(<a href="http://srv/x">)X";
    const std::string plainOut = R"X(<a href="https://proxy.example:8443/j/x">)X";
    const std::string script = R"X(<script>u="http:\/\/srv\/p";</script>)X";
    const std::string scriptOut = R"X(<script>u="https:\/\/proxy.example:8443\/j\/p";</script>)X";
    // Each form occurs twice, and the second round has another order than the first. A form kept
    // from the URL before, or stored under the wrong encoding, would therefore show up in the
    // output.
    EXPECT_EQ(
        filter(run, percent + hex + plain + script + percent + plain + hex + script, {7}).body,
        percentOut + hexOut + plainOut + scriptOut + percentOut + plainOut + hexOut + scriptOut);
    // A mutual junction keeps the scheme of the URL, so http stays http although the client came
    // by https. The plain link between two percent-escaped ones again checks that the forms do not
    // mix.
    run.point = "/m";
    EXPECT_EQ(page(run, R"X(<a href="http%3A%2F%2Fmsrv%2Fa"><a href="http://msrv/b">)X"
                        R"X(<a href="http%3A%2F%2Fmsrv%2Fc">)X"),
              R"X(<a href="http%3a%2f%2fproxy.example%3a8443%2fm%2Fa">)X"
              R"X(<a href="http://proxy.example:8443/m/b">)X"
              R"X(<a href="http%3a%2f%2fproxy.example%3a8443%2fm%2Fc">)X");
}

// Entry and exit lines at level 8 of the HTTP trace: the init and the tag-table calls of other
// parts as entry points (CEI), the filter's steps named by variant (CII); none below level 8.
TEST_F(HtmlFilterTest, TraceLinesOfTheFilterSteps) {
    // A static local runs its initialiser once per process, so the message program is registered a
    // single time even if this test is repeated.
    static const bool registered = [] {
        kswrte_msg_init("vxdaemon_html_filter_test", nullptr);
        return true;
    }();
    ASSERT_TRUE(registered);
    // One tag for each step whose trace is expected: the base tag for filter_base_tag, the link
    // for rewrite_tag and rewrite_url, and the refresh tag for url_filter_meta_refresh.
    const std::string in = R"X(<base href="http://srv/d/"><a href="http://srv/a">)X"
                           R"X(<meta http-equiv="refresh" content="0; url=http://srv/m">)X";
    // Runs the page with the trace at the given level and returns what went to standard error.
    // Routing is set before the capture starts, and tracing is turned off again at the end, so
    // later tests run without it.
    auto traced = [&](int level, bool advanced) {
        error_status_t est = 0;
        ks_svc_debug_routing(("wwa:http." + std::to_string(level) + ":STDERR:-").c_str(), &est);
        EXPECT_EQ(est, 0u);
        Run run;
        run.advanced = advanced;
        testing::internal::CaptureStderr();
        const std::string body = page(run, in);
        // The table functions are called directly within the capture, because their trace lines
        // are expected too and the fixture has already built the filter's own tables by this time.
        url_filter_table* t = nullptr;
        url_filter_create_table(&t);
        url_filter_add_tag_attr(t, "form", "action", nullptr);
        url_filter_free_table(t);
        std::string out = testing::internal::GetCapturedStderr();
        ks_svc_debug_routing("wwa:http.0:STDERR:-", &est);
        // The rewriting has to be the same at both trace levels.
        EXPECT_EQ(body,
                  R"X(<base><a href="/j/a"><meta http-equiv="refresh" content="0; url=/j/m">)X");
        return out;
    };
    // Level 7 is the highest that must stay silent; level 8 below must give all the lines.
    EXPECT_EQ(traced(7, true).find("Entry"), std::string::npos);
    for (bool advanced : {false, true}) {
        const std::string out = traced(8, advanced);
        const std::string v = advanced ? "html2_" : "html_";
        for (const std::string& line :
             {"CEI Entry: " + v + "filter_init",
              "CEI EXIT " + v + "filter_init with status:  0x00000000",
              "CII Entry: " + v + "filter_base_tag", "CII EXIT " + v + "filter_base_tag",
              "CII Entry: " + v + "filter_rewrite_tag", "CII Entry: " + v + "rewrite_url",
              "CII EXIT " + v + "rewrite_url with status:  0x00000000",
              std::string("CII Entry: url_filter_meta_refresh"),
              std::string("CEI Entry: url_filter_create_table"),
              std::string("CEI EXIT url_filter_add_tag_attr with status:  0x00000000")}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        // The names must not leak from one variant into the other. The text html_filter_init does
        // not occur inside html2_filter_init, because of the 2, so the search in the advanced
        // trace cannot hit by accident.
        EXPECT_EQ(out.find(advanced ? "html_filter_init" : "html2_"), std::string::npos) << out;
    }
}

TEST_F(HtmlFilterTest, ConditionalAttributesOnlyInTheAdvancedFilter) {
    const std::string in = R"X(<param name="movie1" value="http://srv/m.swf">)X"
                           R"X(<param name="other" value="http://srv/o.swf">)X";
    Run run;
    // The condition asks for movie, and movie1 satisfies it, so the value need not be equal. With
    // name other the same attribute is not a URL and stays.
    EXPECT_EQ(page(run, in), R"X(<param name="movie1" value="/j/m.swf">)X"
                             R"X(<param name="other" value="http://srv/o.swf">)X");
    run.advanced = false;
    // The basic filter does not apply conditional rules, so even the matching param tag keeps its
    // URL.
    EXPECT_EQ(page(run, in), in);
}

TEST_F(HtmlFilterTest, ScriptBlocksAreScannedWithScriptFiltering) {
    // Three places for the same kind of URL: script text, plain page text and style text. With
    // script filtering the first and the last are rewritten, while the one between the blocks
    // stays, because text outside such blocks is copied untouched.
    const std::string in = "<script>var u = \"http://srv/a\";</script> http://srv/b "
                           "<style>x{background:url(http://srv/c)}</style>";
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        EXPECT_EQ(page(run, in), in);
        run.script = true;
        EXPECT_EQ(page(run, in), "<script>var u = \"/j/a\";</script> http://srv/b "
                                 "<style>x{background:url(/j/c)}</style>");
    }
    vx_cfg.script_filtering_support_cdata_in_scripts = 1;
    Run run;
    run.script = true;
    EXPECT_EQ(page(run, "<script><![CDATA[ '</script>' http://srv/a ]]> http://srv/b</script>"
                        " http://srv/c"),
              "<script><![CDATA[ '</script>' /j/a ]]> /j/b</script> http://srv/c");
}

TEST_F(HtmlFilterTest, EncodedUrls) {
    Run run;
    run.script = true;
    // Percent-escaped "://": the prefix goes in as percent escapes, the path stays as it was.
    EXPECT_EQ(page(run, R"X(<a href="http%3A%2F%2Fsrv%2Fdir%2Fa.html">)X"),
              R"X(<a href="%2fj%2Fdir%2Fa.html">)X");
    // The form of the inserted prefix follows the way the "://" is written, not the path: the path
    // has a plain slash here, yet the prefix begins with %2f.
    EXPECT_EQ(page(run, R"X(<a href="http%3a%2f%2fsrv/x">)X"), R"X(<a href="%2fj/x">)X");
    // Backslash-escaped slashes in script text, rewritten in the same form.
    EXPECT_EQ(page(run, R"X(<script>u="http:\/\/srv\/p\/q";</script>)X"),
              R"X(<script>u="\/j\/p\/q";</script>)X");
    // Entities.
    EXPECT_EQ(page(run, R"X(<a href="http&#x3A;&#x2F;&#x2F;srv/e">)X"), R"X(<a href="&#x2f;j/e">)X");
    // Decimal entities are answered with decimal ones, as the hexadecimal form above is with
    // hexadecimal.
    EXPECT_EQ(page(run, R"X(<a href="http&#58;&#47;&#47;srv/e">)X"), R"X(<a href="&#47;j/e">)X");
    // The entity lies beyond the replaced part of the URL and must survive as &amp;, not decoded
    // to a bare ampersand.
    EXPECT_EQ(page(run, R"X(<a href="http://srv/a?x=1&amp;y=2">)X"), R"X(<a href="/j/a?x=1&amp;y=2">)X");
    // An entity above 255 is copied unchanged, and no URL starts there.
    EXPECT_EQ(page(run, R"X(<a href="http&#314;//srv/e">)X"), R"X(<a href="http&#314;//srv/e">)X");
    html_decoded d;
    // Of the two entities only &#65; is decoded, to A; &#300; does not fit in a byte and is copied
    // as six characters. The 13 input bytes thus become 9.
    html_decode_value(&d, HTML_ENC_AMP_DEC, "a&#300;b&#65;", 13);
    EXPECT_EQ(d.text, "a&#300;bA");
    // There is one offset more than there are decoded bytes, so the end of the last byte can also
    // be mapped back. Here offsets[8] = 8 is where the A's entity starts in the input, and
    // offsets[9] = 13 is the end of the input.
    ASSERT_EQ(d.offsets.size(), d.text.size() + 1);
    EXPECT_EQ(d.offsets[8], 8u);
    EXPECT_EQ(d.offsets[9], 13u);
    // The basic filter knows no encodings.
    run.advanced = false;
    EXPECT_EQ(page(run, R"X(<a href="http%3A%2F%2Fsrv%2Fa">)X"), R"X(<a href="http%3A%2F%2Fsrv%2Fa">)X");
}

TEST_F(HtmlFilterTest, ConfiguredEncodings) {
    // An unknown name acts as "ampersand" with its own byte set.
    configure({{"percent", "^a-zA-Z0-9."}, {"no-such-kind", "/"}});
    // Configured encodings replace the built-in table instead of adding to it; the accesses by
    // index below rely on there being two.
    ASSERT_EQ(html_encodings().size(), 2u);
    EXPECT_EQ(html_encodings()[1].kind, HTML_ENC_AMPERSAND);
    // The separator is "://" written in this encoding. Its byte set holds only the slash, so the
    // colon stays plain and each slash becomes &#x2f;.
    EXPECT_EQ(html_encodings()[1].separator, ":&#x2f;&#x2f;");
    // The default is used where a URL has no "://" to show its encoding: the plain /x in the last
    // check gets its prefix as &#x2f;j although its own slash is kept.
    EXPECT_EQ(html_default_encoding(), 1);
    Run run;
    // The two slashes are written with different letter case in the page and are still recognised
    // as one separator.
    EXPECT_EQ(page(run, R"X(<a href="http:&#x2F;&#x2f;srv/x">)X"), R"X(<a href="&#x2f;j/x">)X");
    EXPECT_EQ(page(run, R"X(<a href="/x">)X"), R"X(<a href="&#x2f;j/x">)X");
}

TEST_F(HtmlFilterTest, StreamingEdges) {
    const std::string in = R"X(<a hr)X"
                           R"X(ef="http://srv/a">t</a><!-- <a href="http://srv/b"> --)X"
                           R"X(><img src="http://srv/c">)X";
    const std::string want = R"X(<a href="/j/a">t</a><!-- <a href="http://srv/b"> --><img src="/j/c">)X";
    for (bool advanced : {false, true}) {
        Run run;
        // A step of 5 ends the first write after "<a hr", and single-byte writes cut between all
        // characters of the comment's end. Both the held tag and the comment state therefore have
        // to survive from one write to the next.
        run.advanced = advanced;
        // Cut inside the attribute name, and just before the comment's "-->".
        for (std::vector<size_t> steps : {std::vector<size_t>{5}, {1}, {2, 3}, {54, 1, 100}}) {
            EXPECT_EQ(filter(run, in, steps).body, want);
        }
        // A document that ends inside a tag is written to its last byte.
        EXPECT_EQ(filter(run, R"X(ok <a href="http://srv/x)X", {3}).body, R"X(ok <a href="http://srv/x)X");
        // An oversized tag passes as it came.
        std::string big = "<a title=\"" + std::string(5000, 'x') + "\" href=\"http://srv/y\">";
        EXPECT_EQ(filter(run, big + "<a href=\"/z\">", {700}).body, big + "<a href=\"/j/z\">");
    }
}

// Text and tags that nothing changes pass without the held copy when a write holds them whole;
// tags that only look like the ones read by name, a comment's near misses and tags at the
// held-size bound must come out as byte by byte writes give them.
TEST_F(HtmlFilterTest, WholeWritesReadTagsAsPieceByPieceWritesDo) {
    // The fixed part of the tag is 12 bytes, ten before the x's and two after them, so these two
    // strings are exactly at the held-size bound and one byte above it.
    const std::string at4096 = "<i title=\"" + std::string(4096 - 12, 'x') + "\">";
    const std::string at4097 = "<i title=\"" + std::string(4097 - 12, 'x') + "\">";
    ASSERT_EQ(at4096.size(), 4096u);
    // In the rows with an expected output the link after the odd tag matters as much as the tag
    // itself. For example, a tag that opens with fewer than two dashes is not a comment, so the
    // link behind it must be rewritten; and a "<" inside a quoted value must not start a new tag.
    const struct {
        std::string in;
        const char* out;  // null: only the same output both ways
    } cases[] = {
        {"<TABLE><TR><TD>1</TD></TR></TABLE>", "<TABLE><TR><TD>1</TD></TR></TABLE>"},
        {"<headline><a href=\"http://srv/a\">", "<headline><a href=\"/j/a\">"},
        {"<basement href=\"http://srv/b\"><A HREF=http://srv/a>",
         "<basement href=\"http://srv/b\"><A HREF=/j/a>"},
        {"<!-x><!><!-><a href=\"http://srv/a\">", "<!-x><!><!-><a href=\"/j/a\">"},
        {"<x y=\"a<b\"><img src=http://srv/i>t", "<x y=\"a<b\"><img src=/j/i>t"},
        {"<td/><br/><a\nhref='http://srv/n'>", "<td/><br/><a\nhref='/j/n'>"},
        {"<scripts>http://srv/s</scripts><a href=\"http://srv/a\">", nullptr},
        {"<Style>a{b:url(http://srv/u)}</style><p>http://srv/p</p>", nullptr},
        {"<meta http-equiv=\"refresh\" content=\"0; url=http://srv/m\"><meta>", nullptr},
        {"<head><title>t</title></head><Base href=\"http://srv/d/\"><a href=x>", nullptr},
        {"<!-- <a href=\"http://srv/c\"> --><a href=\"http://srv/a\">",
         "<!-- <a href=\"http://srv/c\"> --><a href=\"/j/a\">"},
        {at4096 + "<a href=\"http://srv/z\">", nullptr},
        {at4097 + "<a href=\"http://srv/z\">", nullptr},
        {"<b>x</b><s>y</s><H1>z</H1><td1></td1><abcdefghijklmnopq><p><a href=http://srv/a></p>",
         "<b>x</b><s>y</s><H1>z</H1><td1></td1><abcdefghijklmnopq><p><a href=/j/a></p>"},
        {"<p></HEAD><body></>< ><><script>http://srv/s</script><tr>", nullptr},
        {"text only, no tag at all", "text only, no tag at all"},
        {"<a href=\"http://srv/a\"", "<a href=\"http://srv/a\""},
    };
    for (bool advanced : {false, true}) {
        for (bool script : {false, true}) {
            Run run;
            run.advanced = advanced;
            run.script = script;
            for (const auto& c : cases) {
                // The page written in one piece is the reference. Single-byte writes can never
                // hold a whole tag, so they go through the held copy, and both ways have to agree
                // before the fixed text is compared.
                const std::string whole = filter(run, c.in).body;
                EXPECT_EQ(filter(run, c.in, {1}).body, whole) << c.in.substr(0, 60);
                if (c.out != nullptr) {
                    EXPECT_EQ(whole, c.out) << advanced << script;
                }
            }
        }
    }
}

// A whole write is read in fixed windows: each tag, wherever it begins or ends relative to
// them (after k bytes of text or of a table row), comes out as byte by byte writes give it.
TEST_F(HtmlFilterTest, TagsAnywhereInAWholeWrite) {
    const struct {
        const char* point;
        const char* in;
        const char* out;
    } cases[] = {
        {"/j", "<tr><td>1</td></tr>\n", "<tr><td>1</td></tr>\n"},
        {"/j", "<abcdefghijklmnop></abcdefghijklmnopq><td/>", nullptr},
        {"/j", "<a href=\"http://srv/a\">x</a>", "<a href=\"/j/a\">x</a>"},
        {"/j", "<img\nsrc=http://srv/i><b>", "<img\nsrc=/j/i><b>"},
        {"/j", "<head><title>t</title></HEAD><base href=\"http://srv/b/\">", nullptr},
        {"/j", "<!-- <a href=\"http://srv/c\"> --><p>", "<!-- <a href=\"http://srv/c\"> --><p>"},
        {"/j", "<script>http://srv/s</script><style>", nullptr},
        {"/j", "< ><><x y=\"a<b>\"></>", "< ><><x y=\"a<b>\"></>"},
        // Cut off by the end: the tag goes out as it came.
        {"/j", "<td>a</td><a href=\"http://srv/e\"", "<td>a</td><a href=\"http://srv/e\""},
        {"/ch", "<head><td></head><p>", nullptr},
        // Plain tags around the names read by name, and names that only begin like them.
        {"/ch", "<td></td><p><HEAD><td></td><b></hEad><body></BODY>", nullptr},
        // Names that end at a blank, at '=', or run on past a '/'.
        {"/j", "</a\thref=http://srv/a><a=b><img/src=http://srv/i><p2 x>", nullptr},
        {"/j", "<hr><he><BASE><ba><bASe><sub><Script>http://srv/s</script><style><sx><span>",
         nullptr},
    };
    // Ordinary table text of 72 bytes that no rule changes. It serves both as a lead cut after k
    // bytes and as what follows a case.
    const std::string row =
        "<tr><td>7</td><td>item 7919</td><td>a row of the page's table</td></tr>\n";
    for (bool advanced : {false, true}) {
        for (bool script : {false, true}) {
            Run run;
            run.advanced = advanced;
            run.script = script;
            for (const auto& c : cases) {
                run.point = c.point;
                for (size_t k = 0; k <= 130; ++k) {
                    // Two leads for each k: k bytes of text without a tag, and the first k bytes
                    // of the row. The row lead stops growing at 72 bytes, as substr returns at
                    // most the whole string, while the text lead moves the case on up to offset
                    // 130.
                    for (const std::string& lead : {std::string(k, 'x'), row.substr(0, k)}) {
                        // A tag left open ends the page; after any other case a row follows.
                        const bool open = c.out != nullptr && c.out[strlen(c.out) - 1] != '>';
                        const std::string tail = open ? "" : row;
                        const std::string in = lead + c.in + tail;
                        const std::string whole = filter(run, in).body;
                        EXPECT_EQ(filter(run, in, {1}).body, whole) << c.in << " after " << k;
                        // A cut row may leave a tag open, which the case's bytes then join.
                        if (c.out != nullptr && lead.find('<') == std::string::npos) {
                            // Compared with fixed text only for leads free of "<", that is the
                            // text leads and the empty row lead. Other row leads are checked for
                            // equal output in both ways of writing.
                            EXPECT_EQ(whole, lead + c.out + tail) << c.in << " after " << k;
                        }
                    }
                    // Stops at the first lead that fails; a single broken rule would otherwise be
                    // reported for a great many offsets.
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Every HTML page of the installed documentation: one write, 1-byte writes and random pieces
// give the same output, in both variants, with script filtering on.
TEST_F(HtmlFilterTest, DocumentationPagesDoNotDependOnHowTheyAreCut) {
    std::vector<std::string> pages;
    // With an error code the walk does not throw. A missing directory gives no pages, and an error
    // on the way ends the walk with the pages read so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (it->is_regular_file(ec) && (p.ends_with(".html") || p.ends_with(".htm"))) {
            std::ifstream f(p, std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            pages.push_back(s.str());
        }
    }
    if (pages.empty()) {
        GTEST_SKIP() << "no HTML documentation installed";
    }
    // A fixed seed gives the same piece sizes on each run over the same pages, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    size_t rewritten = 0;
    for (bool advanced : {false, true}) {
        Run run;
        run.point = "/d";
        run.advanced = advanced;
        run.script = true;
        for (const std::string& body : pages) {
            // The single write is the reference for the other two ways. What the output should be
            // is not known for arbitrary pages, only that it may not depend on the cuts.
            std::string whole = filter(run, body).body;
            if (whole != body) {
                ++rewritten;
            }
            EXPECT_EQ(filter(run, body, {1}).body, whole);
            std::vector<size_t> steps;
            for (int i = 0; i < 64; ++i) {
                // Sizes from 1 to 300; the 64 of them are used over and over until the page ends.
                steps.push_back(1 + rng() % 300);
            }
            EXPECT_EQ(filter(run, body, steps).body, whole);
            if (HasFailure()) {
                return;
            }
        }
    }
    // Without this the test would also pass if the filter changed nothing at all and merely copied
    // its input.
    EXPECT_GT(rewritten, 0u);
}

// On the root junction with an empty URL map, preserve-base-href and disable-IZ13881, no page
// changes, whatever it holds.
TEST_F(HtmlFilterTest, RootJunctionWithAnEmptyMapChangesNothing) {
    // Dropping the map is what makes it empty; the junctions themselves stay in the table, and the
    // root junction is still looked up there. TearDown's own reset then has nothing left to do.
    m_map.reset();
    vx_cfg.server_preserve_base_href = 1;
    vx_cfg.server_disable_iz13881 = 1;
    std::vector<std::string> pages = {
        R"X(<base href="http://srv/d/p.html"><a href="x.html"><img src="/i.gif"><a href="http:/q">)X",
        R"X(<a href="http%3A%2F%2Fsrv%2Fp" onclick="f('http://srv/x')"><!-- <a href=/c> -->)X",
        R"X(<script>u="http:\/\/srv\/p"; v='https://srv/';</script><a href="javascript:go('http://srv/')">)X",
        R"X(<meta http-equiv="refresh" content="0; url=http://srv/n"><base href="ftp://srv/"><a href=ftp://srv/x>)X",
        R"X(<a href="rel"><a href=//srv/x><param name=movie value=/m.swf><a href="http://srv/unterminated)X"};
    std::error_code ec;
    // The limit counts the five pages written out above, so at most 35 documentation pages are
    // added.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && pages.size() < 40;
         it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().string().ends_with(".html")) {
            std::ifstream f(it->path(), std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            pages.push_back(s.str());
        }
    }
    for (bool advanced : {false, true}) {
        for (bool script : {false, true}) {
            Run run;
            run.point = "/";
            run.advanced = advanced;
            run.script = script;
            for (const std::string& p : pages) {
                // The output must equal the input itself, not just the output of another run. The
                // mixed steps send the pages through both short and longer pieces.
                EXPECT_EQ(filter(run, p, {13, 1, 200}).body, p) << p.substr(0, 120);
            }
        }
    }
}

TEST_F(HtmlFilterTest, PassThroughAndHeaders) {
    // The body is exactly 23 bytes long, which is the content-length given with it below.
    const std::string in = R"X(<a href="http://srv/a">)X";
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        // An encoded body cannot be read as HTML, so it passes as it came and its content-length
        // remains true.
        run.headers = {{"content-length", "23"}, {"content-encoding", "gzip"}};
        Result r = filter(run, in, {4});
        EXPECT_EQ(r.body, in);
        ASSERT_NE(r.response->getHeaders().get("content-length"), nullptr);
        EXPECT_STREQ(r.response->getHeaders().get("content-length"), "23");

        // Rewriting shortens the body from 23 to 15 bytes. The length is not known when the
        // headers go out, so content-length has to be removed; its old value is kept under another
        // name.
        run.headers = {{"content-length", "23"}};
        run.type = "TEXT/HTML; charset=utf-8";
        r = filter(run, in);
        EXPECT_EQ(r.body, R"X(<a href="/j/a">)X");
        EXPECT_EQ(r.response->getHeaders().get("content-length"), nullptr);
        ASSERT_NE(r.response->getHeaders().get("x-old-content-length"), nullptr);
        EXPECT_STREQ(r.response->getHeaders().get("x-old-content-length"), "23");

        // A length over 32 bits is kept as it is.
        run.headers = {{"content-length", "8589934592"}};
        // The number is 2 to the power 33; its lower 32 bits are all zero, so a value cut to 32
        // bits would come out as 0.
        r = filter(run, in);
        EXPECT_STREQ(r.response->getHeaders().get("x-old-content-length"), "8589934592");

        run.headers = {{"content-length", "12x"}};
        // A length with trailing characters is refused at the header call, so nothing of the body
        // is written.
        r = filter(run, in);
        EXPECT_EQ(r.headerStatus, HTML_FILTER_S_BAD_LENGTH);

        // Other types, configured (XML without script filtering) or not, and none at all.
        run.headers = {{"content-length", "23"}};
        // The cast gives the list a single element type; a bare nullptr next to the string
        // literals would not let the compiler deduce one.
        for (const char* type : {"text/xml", "image/png", static_cast<const char*>(nullptr)}) {
            run.type = type;
            r = filter(run, in, {3});
            EXPECT_EQ(r.body, in) << (type != nullptr ? type : "none");
            EXPECT_NE(r.response->getHeaders().get("content-length"), nullptr);
        }
        // With script filtering, a configured non-HTML body is scanned as script text.
        run.type = "text/xml";
        run.script = true;
        EXPECT_EQ(filter(run, "<u>http://srv/x</u>").body, "<u>/j/x</u>");
    }
}

// The configured types that are filtered as HTML, in any case and with parameters; another
// configured type passes without script filtering.
TEST_F(HtmlFilterTest, HtmlTypesInAnyCase) {
    const std::string in = R"X(<a href="http://srv/a">)X";
    const std::string rewritten = R"X(<a href="/j/a">)X";
    // The type is compared from its start without regard to case, and what follows the configured
    // value does not matter, so TEXT/HTMLX counts as HTML. A text/html that stands later, in a
    // parameter, does not.
    const struct {
        const char* type;
        bool html;
    } cases[] = {
        {"text/html", true},          {"Text/Html;charset=utf-8", true},
        {"TEXT/HTMLX", true},         {"text/vnd.wap.wml", true},
        {"TEXT/VND.WAP.WML", true},   {"text/xml", false},
        {"text/xml; x=text/html", false},
    };
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        for (const auto& c : cases) {
            run.type = c.type;
            EXPECT_EQ(filter(run, in).body, c.html ? rewritten : in) << c.type;
        }
    }
}

// A thread keeps its filter state for the next response: whatever a response leaves behind
// (a base in force, an open comment, an oversized tag, script scanning, a held tag, an abort)
// must not reach the next one.
TEST_F(HtmlFilterTest, EachResponseStartsAfresh) {
    // Each part of the probe would show something left behind: the relative image a base still in
    // force, the link an open comment or an oversized tag, and any extra text a held tag or a
    // cookie script.
    const std::string probe = R"X(<img src="img.gif"><a href="http://srv/a"><!-- c --><p>t</p>)X";
    const std::string want = R"X(<img src="img.gif"><a href="/j/a"><!-- c --><p>t</p>)X";
    struct Leftover {
        const char* what;
        const char* point;
        bool script;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // Most bodies end in the middle of something, so the filter is closed while that state is
    // still set. In the last row the bad length fails the header call, and the response is aborted
    // before its body is written.
    const Leftover leftovers[] = {
        {"a base in force", "/j", false, {}, R"X(<base href="http://srv/dir/"><img src="i.gif">)X"},
        {"an open comment", "/j", false, {}, "<p>x</p><!-- never closed"},
        {"an oversized tag", "/j", false, {}, "<a title=\"" + std::string(5000, 'x')},
        {"script scanning", "/j", true, {}, "<script>var u = 'http://srv"},
        {"a held tag", "/j", false, {}, R"X(<a href="http://srv/held)X"},
        {"a pending cookie script", "/ce", false, {}, "<html><head>"},
        {"an aborted response", "/j", false, {{"content-length", "12x"}}, "<!-- x"},
    };
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        // Checked once before any leftover, so that a later mismatch can be put down to the
        // response that ran just before it.
        ASSERT_EQ(filter(run, probe, {5}).body, want);
        for (const Leftover& l : leftovers) {
            Run first = run;
            first.point = l.point;
            first.script = l.script;
            first.headers = l.headers;
            // The result is ignored: this run serves only to leave its state on the thread, and
            // the run after it uses the same thread.
            filter(first, l.body, {7});
            EXPECT_EQ(filter(run, probe).body, want) << l.what << (advanced ? " (advanced)" : "");
        }
    }
}

TEST_F(HtmlFilterTest, CookieScriptPlacement) {
    std::string script;
    // The expected script is made by the same function for the same junction, so the test checks
    // where it is placed and not its wording. Were it empty, the comparisons below would prove
    // nothing, hence the assertion.
    makeJctCookieScript(junction("/c"), &script);
    ASSERT_FALSE(script.empty());
    const std::string in = "<html><head><title>t</title></head><body>b</body></html>";
    for (bool advanced : {false, true}) {
        Run run;
        run.advanced = advanced;
        run.point = "/c";
        // Without a placement flag the script goes before the first byte of the page.
        EXPECT_EQ(filter(run, in, {7}).body, script + in);
        run.status = 302;
        // Only the status differs from the run above. A redirect gets no script, and neither does
        // the type text/xml in the next run.
        EXPECT_EQ(filter(run, in).body, in);
        run.status = 200;
        run.type = "text/xml";
        EXPECT_EQ(filter(run, in).body, in);
        run.type = "text/html";
        // With the head flag the script goes just before the closing head tag, which is met here
        // in pieces of three bytes.
        run.point = "/ch";
        std::string head;
        makeJctCookieScript(junction("/ch"), &head);
        EXPECT_EQ(filter(run, in, {3}).body,
                  "<html><head><title>t</title>" + head + "</head><body>b</body></html>");
        // Without a closing head, the end of the body.
        EXPECT_EQ(filter(run, "<p>x</p>").body, "<p>x</p>" + head);
        run.point = "/ce";
        std::string end;
        makeJctCookieScript(junction("/ce"), &end);
        // With the trailer flag it follows the very last byte, behind the closing html tag, so it
        // can be written only when the pipe is closed.
        EXPECT_EQ(filter(run, in, {1}).body, in + end);
        run.status = 404;
        EXPECT_EQ(filter(run, in).body, in);
    }
}

TEST_F(HtmlFilterTest, TagTables) {
    // The first two entries name the same attribute in different case, and the last is a rule
    // whose condition has no attribute name.
    Stanza url({{"A", "HREF"}, {"a", "href"}, {"PARAM", "<NAME=movie>VALUE"}, {"bad", "<=x>y"}});
    url_filter_table* t = nullptr;
    url_filter_create_table(&t);
    url_filter_load_stanza(t, &url.table, URL_ATTR_URL);
    // The table was loaded with HREF and href, and the lookup uses a third spelling, so names are
    // matched without regard to case.
    const url_filter_attr_record* a = url_filter_lookup(t, "a", 1, "HrEf", 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, URL_ATTR_URL);
    const url_filter_attr_record* v = url_filter_lookup(t, "param", 5, "value", 5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, URL_ATTR_CONDITIONAL);
    ASSERT_EQ(v->conditions.size(), 1u);
    // The condition keeps the spelling of the configuration, although lookups disregard case.
    EXPECT_EQ(v->conditions[0].attr, "NAME");
    EXPECT_EQ(v->conditions[0].value, "movie");
    // The attribute named in a condition gets an entry of its own, so a walk over the tag can tell
    // that its value is needed to judge the other one.
    EXPECT_EQ(url_filter_lookup(t, "param", 5, "name", 4)->kind, URL_ATTR_CONDITION);
    // A malformed rule is one attribute name.
    EXPECT_NE(url_filter_lookup(t, "bad", 3, "<=x>y", 5), nullptr);
    // A plain entry after the rule makes VALUE an ordinary URL attribute.
    Stanza plain(std::vector<std::pair<std::string, std::string>>{{"param", "value"}});
    url_filter_load_stanza(t, &plain.table, URL_ATTR_URL);
    EXPECT_EQ(url_filter_lookup(t, "param", 5, "value", 5)->kind, URL_ATTR_URL);

    // The walk over a buffer, stopping at a listed closing tag.
    url_filter_attr_record r{URL_ATTR_URL, {}};
    url_filter_add_tag_attr(t, "form", "action", &r);
    // A closing tag is listed under its name with the slash and without an attribute; this is what
    // allows the walk below to stop there.
    url_filter_add_tag_attr(t, "/form", nullptr, nullptr);
    expbuf b{};
    expbuf_new(&b, 64);
    const std::string html = R"X(x<a href='p'><form action="/login" id=1></form><a href=q>)X";
    expbuf_set(&b, html.data(), html.size());
    url_find_result* found = nullptr;
    uint32_t count = 0;
    int closing = 0;
    // With the stop flag set the walk ends at the closing form tag: it reports p and /login, sets
    // closing to 1 and never reaches the link to q.
    url_filter_find_urls(t, &b, &found, &count, 1, &closing);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(closing, 1);
    // Offset and length mark the bare value in the buffer, without its quotes. The quote field
    // tells them apart: 1 for single and 2 for double.
    EXPECT_EQ(html.substr(found[0].offset, found[0].length), "p");
    EXPECT_EQ(found[0].quote, 1);
    EXPECT_EQ(html.substr(found[1].offset, found[1].length), "/login");
    EXPECT_EQ(found[1].quote, 2);
    // The result array belongs to the caller, so it is freed before the pointer is used for the
    // next walk.
    free(found);
    // Without the stop flag the same buffer gives all three URLs, the unquoted q included, and
    // closing is 0.
    url_filter_find_urls(t, &b, &found, &count, 0, &closing);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(closing, 0);
    free(found);
    expbuf_free(&b);
    url_filter_free_table(t);

    // Schemes get their colon; a type prefix covers every type under it.
    ASSERT_EQ(url_filter_schemes().size(), 2u);
    EXPECT_EQ(url_filter_schemes()[0], "ftp:");
    EXPECT_EQ(url_filter_schemes()[1], "file:");
    EXPECT_TRUE(is_filter_content_type("Text/HTML"));
    EXPECT_FALSE(is_filter_content_type(nullptr));
    // The second entry has a key other than type. It is reported once as a configuration error,
    // yet its value still takes effect, as the Image/SVG row shows.
    Stanza types({{"type", "text/"}, {"kind", "image/svg"}});
    vx_cfg.filter_content_types = types.table;
    // Cleared right before the tables are built, so the count covers this one load only.
    jct_logged_reset();
    url_filter_init();
    EXPECT_EQ(jct_logged_count(URL_FILTER_S_CONFIG_ERROR), 1);
    // Given its length, a type is read alike: exact bytes, other cases, shorter than a value.
    const struct {
        const char* type;
        bool filtered;
    } cases[] = {{"text/plain", true},        {"TEXT/", true},        {"Image/SVG", true},
                 {"image/sv", false},         {"text", false},        {"", false},
                 {"application/json", false}, {"image/svg+xml", true}};
    // Both forms of the call must agree. A type matches when it begins with a configured value:
    // image/svg+xml does, while text is shorter than text/ and does not.
    for (const auto& c : cases) {
        EXPECT_EQ(is_filter_content_type(c.type), c.filtered) << c.type;
        EXPECT_EQ(is_filter_content_type(c.type, strlen(c.type)), c.filtered) << c.type;
    }
    EXPECT_FALSE(is_filter_content_type(nullptr, 0));
}

}  // namespace

namespace {

// The shipped instance file's filter stanzas make working tables.
TEST_F(HtmlFilterTest, ShippedConfigurationRewritesTheUsualAttributes) {
    std::istringstream in(vrwebtest::slurp(std::string(KS_SOURCE_DIR) +
                                           "/data/vexgardd/vexgardd.conf"));
    std::ostringstream out;
    std::string line;
    // Copies the shipped file line by line and replaces two settings, one of them the log path,
    // which is moved into the test's temporary directory.
    while (std::getline(in, line)) {
        // The server password is each installation's own: the shipped file has none.
        out << (line.starts_with("config-data-log = ")
                    ? "config-data-log = " + (m_cfg / "config_data.log")
                    : line.starts_with("#ks-user-pwd = ") ? std::string("ks-user-pwd = test-pwd")
                                                          : line)
            << "\n";
    }
    config_read_items(m_cfg.write("shipped.conf", out.str()).c_str());
    static vx_config_settings loaded;  // keeps what the load allocated reachable
    loaded = vx_cfg;
    // The load changes only the settings; the filter's tables are rebuilt from them here,
    // replacing those that SetUp made from the fixture's stanzas.
    url_filter_init();
    Run run;
    // One link for each kind of entry: plain attributes, an event, a form action, the conditional
    // param rule and a poster. The mailto link has a listed attribute but no server to map, so it
    // stays.
    EXPECT_EQ(page(run, R"X(<A HREF="http://srv/a"><img src='http://srv/i' onload="f('http://srv/o')">)X"
                        R"X(<form action="/f"><a href="mailto:me@srv">)X"
                        R"X(<param name="movie" value="http://srv/m"><video poster="/p.png">)X"),
              R"X(<A HREF="/j/a"><img src='/j/i' onload="f('/j/o')">)X"
              R"X(<form action="/j/f"><a href="mailto:me@srv">)X"
              R"X(<param name="movie" value="/j/m"><video poster="/j/p.png">)X");
    EXPECT_TRUE(is_filter_content_type("application/xhtml+xml; charset=utf-8"));
    EXPECT_FALSE(is_filter_content_type("image/png"));
    EXPECT_EQ(url_filter_schemes().size(), 5u);
    EXPECT_EQ(html_encodings().size(), 5u);  // the built-in table
}

}  // namespace
