// The IIS request adapter and the host parse over a fixed IIS context: the raw request text,
// cooked paths and queries, cookies, the connection identity, body collection and the Host
// values that name a server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/plugin/iis/module/iis7_fake_context_test_util.h"
#include "webplugin/plugin/iis/module/iis7_request.h"

namespace {

// The 80 passed to the parser is the port for a host that names none. A written port must be a
// whole decimal number from 1 to 65535, so 0, 65536, an empty port and "80x" are refused. An IPv6
// address keeps its brackets in the name, which separates its colons from the one before the port.
TEST(IIS7HostParse, NamesAddressesAndPorts) {
    struct Case {
        const char* host;
        uint32_t status;
        const char* name;
        int port;
    } cases[] = {
        {"www.example", 0, "www.example", 80},
        {"www.example:8080", 0, "www.example", 8080},
        {"10.1.2.3:443", 0, "10.1.2.3", 443},
        {"[::1]:8443", 0, "[::1]", 8443},
        {"[::1]", 0, "[::1]", 80},
        {"www.example:0", 0x35F02002u, "", 0},
        {"www.example:65536", 0x35F02002u, "", 0},
        {"www.example:", 0x35F02002u, "", 0},
        {"www.example:80x", 0x35F02002u, "", 0},
        {"evil.example/path", 0x35F02002u, "", 0},
        {"a b", 0x35F02002u, "", 0},
        {"[zz]:80", 0x35F02002u, "", 0},
        {"[::1", 0x35F02002u, "", 0},
        {"", 0x35F02002u, "", 0},
    };
    for (const auto& c : cases) {
        GTWString name;
        int port = 0;
        EXPECT_EQ(gtw_iis7_parse_host(GTWStringRef(c.host), 80, &name, &port), c.status) << c.host;
        // The name and port are compared only for accepted hosts; for a refused one the status
        // alone is checked.
        if (c.status == 0) {
            EXPECT_STREQ(name.getData(), c.name);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(IIS7Status, ResultsMapToPluginStatuses) {
    EXPECT_EQ(gtw_iis7_status_from_hresult(S_OK), 0u);
    EXPECT_EQ(gtw_iis7_status_from_hresult(HRESULT_FROM_WIN32(8)), 0x35F0200Cu);
    EXPECT_EQ(gtw_iis7_status_from_hresult(HRESULT_FROM_WIN32(13)), 0x35F023C2u);
    EXPECT_EQ(gtw_iis7_status_from_hresult(HRESULT_FROM_WIN32(38)), 0x35F02002u);
    EXPECT_EQ(gtw_iis7_status_from_hresult(HRESULT_FROM_WIN32(87)), 0x35F02035u);
    EXPECT_EQ(gtw_iis7_status_from_hresult(E_NOTIMPL), 0x35F02012u);
    // Checks the macro itself: 87 is 0x57 and sits in the low 16 bits below 0x8007. The mappings
    // above rely on that layout.
    EXPECT_EQ(HRESULT_FROM_WIN32(87), static_cast<HRESULT>(0x80070057u));
}

// Gives each test a fresh fake context with an allocator and a request that both point to it. The
// request is declared last, so it is destroyed before the allocator and context it uses.
class IIS7RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        allocator.setContext(&context);
        request = std::make_unique<GTWIIS7Request>(nullptr, nullptr, nullptr, &allocator);
        request->setContext(&context);
    }
    std::string raw() {
        GTWBuffer b;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a string.
        EXPECT_EQ(request->getHTTPBuffer(&b), 0u);
        return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getLen()));
    }
    GTWFakeIISContext context;
    GTWIIS7Allocator allocator;
    std::unique_ptr<GTWIIS7Request> request;
};

// The fake holds the decoded path and a query with its "?". getURI returns the path with its
// blank, getQuery drops the "?", and the raw text encodes the blank as %20 again.
TEST_F(IIS7RequestTest, CookedURLRawTextCookiesAndIdentity) {
    context.request.path = u"/a b/c";
    context.request.query = u"?x=1";
    // The third argument is the length of the value, so it has to change together with the text: 8
    // for the cookies and 11 for the host.
    context.request.SetHeader("Cookie", "s=1; t=2", 8, 0);
    context.request.SetHeader("Host", "www.example", 11, 0);
    GTWStringRef uri, query;
    ASSERT_EQ(request->getURI(&uri), 0u);
    EXPECT_EQ(std::string(uri.getData(), static_cast<size_t>(uri.getLen())), "/a b/c");
    ASSERT_EQ(request->getQuery(&query), 0u);
    EXPECT_EQ(std::string(query.getData(), static_cast<size_t>(query.getLen())), "x=1");
    EXPECT_EQ(raw(), "GET /a%20b/c?x=1 HTTP/1.1\r\nCookie: s=1; t=2\r\nHost: www.example\r\n\r\n");

    GTWNCPStringRef value;
    ASSERT_EQ(request->getCookie("t", &value, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(std::string(value.getData(), static_cast<size_t>(value.getLen())), "2");
    EXPECT_EQ(request->getCookie("u", &value, nullptr, nullptr, nullptr), 0x35F02002u);

    GTWStringRef id;
    ASSERT_EQ(request->getConnectionID(&id), 0u);
    // The identity is local address, local port, remote address and remote port. The ports appear
    // as stored in network byte order, so on a little-endian machine 80 is written as 20480 and
    // 40000 as 16540.
    EXPECT_EQ(std::string(id.getData(), static_cast<size_t>(id.getLen())),
              "127.0.0.1-" + std::to_string(htons(80)) + "-127.0.0.1-" + std::to_string(htons(40000)));

    // setURI reaches IIS only at finalizeHeader.
    EXPECT_EQ(request->setURI("/new path"), 0u);
    EXPECT_EQ(context.request.setURL, "");
    EXPECT_EQ(request->finalizeHeader(), 0u);
    // The new path is encoded and the request's own query is put back behind it, although setURI
    // was given a path alone.
    EXPECT_EQ(context.request.setURL, "/new%20path?x=1");

    EXPECT_EQ(request->setVersion("1.0"), 0x35F02001u);
    EXPECT_EQ(request->getPostData(nullptr), 0x35F02001u);
    // A header value beyond a 16-bit count is refused, not cut.
    GTWRequest& base = *request;
    // 70000 is above 65535 and would shrink to 4464 in 16 bits. The check after it makes sure that
    // no part of the value was stored.
    EXPECT_EQ(base.setHeader("X-Big", std::string(70000, 'a').c_str()), 0x35F02035u);
    EXPECT_EQ(context.request.GetHeader("X-Big", nullptr), nullptr);
}

// Each request's server reads its own host: a thread's last host is taken again only for the
// same text and the same scheme (whose default port differs).
TEST_F(IIS7RequestTest, ServerNameAndPortOfEachRequest) {
    struct Case {
        const char16_t* host;
        bool secure;
        const char* name;
        int port;
    };
    // The order of the rows matters. The second repeats the first to allow reuse, the fourth
    // changes only the scheme and must move from port 80 to 443, and the sixth returns to a host
    // after another one came between.
    const Case cases[] = {
        {u"www.example:8080", false, "www.example", 8080},
        {u"www.example:8080", false, "www.example", 8080},
        {u"www.example", false, "www.example", 80},
        {u"www.example", true, "www.example", 443},
        {u"other.example", true, "other.example", 443},
        {u"www.example", true, "www.example", 443},
        {u"[::1]:81", false, "[::1]", 81},
    };
    for (const Case& c : cases) {
        context.request.host = c.host;
        context.request.secure = c.secure;
        // A new server object for each row means that anything carried over can come only from
        // what the thread keeps, not from the object.
        GTWIIS7Server server(nullptr, nullptr, &allocator);
        server.setContext(&context);
        GTWStringRef name;
        int port = 0;
        ASSERT_EQ(server.getName(&name), 0u);
        EXPECT_EQ(std::string(name.getData(), static_cast<size_t>(name.getLen())), c.name);
        ASSERT_EQ(server.getPort(&port), 0u);
        EXPECT_EQ(port, c.port);
    }
}

// The addresses cover both extremes and parts of one, two and three digits: 0x0A00C809 splits into
// 0A, 00, C8 and 09, which is 10.0.200.9. The same text must also appear as the remote part of the
// connection identity.
TEST_F(IIS7RequestTest, ClientAddressIsDottedDecimal) {
    const struct {
        uint32_t address;
        const char* text;
    } cases[] = {{0x00000000, "0.0.0.0"},
                 {0xFFFFFFFF, "255.255.255.255"},
                 {0x0A00C809, "10.0.200.9"},
                 {0xC0A86401, "192.168.100.1"}};
    for (const auto& c : cases) {
        // htonl puts the address into network byte order, which is how a socket address stores it.
        context.request.remote.sin_addr.s_addr = htonl(c.address);
        GTWIIS7Request fresh(nullptr, nullptr, nullptr, &allocator);
        fresh.setContext(&context);
        GTWStringRef ip;
        ASSERT_EQ(fresh.getClientIP(ip), 0u);
        EXPECT_EQ(std::string(ip.getData(), static_cast<size_t>(ip.getLen())), c.text);
        GTWStringRef id;
        ASSERT_EQ(fresh.getConnectionID(&id), 0u);
        EXPECT_EQ(std::string(id.getData(), static_cast<size_t>(id.getLen())),
                  "127.0.0.1-" + std::to_string(htons(80)) + "-" + c.text + "-" +
                      std::to_string(htons(40000)));
    }
}

// With a piece size of 600, a body of 1000 bytes does not fit in one piece, so it must be joined
// in order behind the headers. The second half asks for 1000 bytes when only 5 exist; that must
// end as a complete body and not as an error.
TEST_F(IIS7RequestTest, BodyInPiecesAndShortBodies) {
    context.request.method = "POST";
    context.request.body = std::string(1000, 'b');
    context.request.piece = 600;
    ASSERT_EQ(request->retrieveBody(1000), 0u);
    EXPECT_EQ(raw(), "POST / HTTP/1.1\r\n\r\n" + std::string(1000, 'b'));

    IIS7RequestTest::TearDown();
    // Only the request is replaced. The context stays, which is why the second raw text still
    // begins with POST.
    request = std::make_unique<GTWIIS7Request>(nullptr, nullptr, nullptr, &allocator);
    request->setContext(&context);
    context.request.body = "short";
    ASSERT_EQ(request->retrieveBody(1000), 0u);
    EXPECT_TRUE(request->bodyComplete());
    EXPECT_EQ(raw(), "POST / HTTP/1.1\r\n\r\nshort");
}

// In these inputs "%w" and "%t" disappear, "%x" leaves its "x", and a lone "%" at the end stays.
// So "form%x%t%" becomes "form", "x", nothing and "%", that is "formx%".
TEST_F(IIS7RequestTest, WebLogUserDropsItsKey) {
    ASSERT_EQ(request->setWebLogUser("alice%w", "", "form%x%t%"), 0u);
    EXPECT_STREQ(request->webLogUser().getData(), "alice");
    EXPECT_STREQ(request->webLogAuthType().getData(), "formx%");
}

// A client certificate is negotiated when IIS has none yet and decodes to the names that
// openssl shows; none, or bytes that are no certificate, are reported.
TEST_F(IIS7RequestTest, ClientCertificateOnDemand) {
    GTWSSLSession* ssl = request->getSSLSession();
    EXPECT_EQ(ssl->requestClientCert(), 0x35F02002u);
    EXPECT_EQ(context.request.negotiations, 1);

    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const std::string dir = ::testing::TempDir() + "/iis7cert" + std::to_string(getpid());
    // The comma in the organisation name has to be escaped in RFC 2253 form, so this subject tests
    // the escaping as well as the order of the parts. The command needs openssl on the path.
    const std::string cmd = "mkdir -p " + dir + " && cd " + dir +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -keyout k.pem -days 2 -subj '/O=Example, Inc./CN=alice' "
                            "-out c.pem 2>/dev/null && openssl x509 -in c.pem -outform DER -out c.der"
                            " && openssl x509 -in c.pem -noout -subject -nameopt RFC2253 > names";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream der(dir + "/c.der", std::ios::binary), names(dir + "/names");
    context.request.cert.assign(std::istreambuf_iterator<char>(der), {});
    std::string shown;
    std::getline(names, shown);
    // Clears the mark left by the first attempt, so that the new certificate is negotiated as if
    // none had been asked for.
    context.request.certNegotiated = 0;
    ASSERT_EQ(ssl->requestClientCert(), 0u);
    GTWStringRef subject, issuer;
    ASSERT_EQ(ssl->getClientCert()->getSubjectDN(&subject), 0u);
    ASSERT_EQ(ssl->getClientCert()->getIssuerDN(&issuer), 0u);
    EXPECT_EQ("subject=" + std::string(subject.getData(), static_cast<size_t>(subject.getLen())), shown);
    // The certificate is self-signed, so issuer and subject must give the same text.
    EXPECT_EQ(std::string(issuer.getData(), static_cast<size_t>(issuer.getLen())),
              std::string(subject.getData(), static_cast<size_t>(subject.getLen())));

    context.request.cert = "not a certificate";
    EXPECT_EQ(ssl->requestClientCert(), 0x35F022B2u);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// A site asked again is answered from the thread's last look-up only while the map is the one
// that answered it: another map never gets the first one's answer, and once a miss has loaded
// a file that spells the host otherwise, the same site gets the new spelling.
TEST(IIS7SiteMap, ASiteAskedAgainFollowsItsMapAndReloads) {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a literal.
    char tmpl[] = "/tmp/gtw_sitemap_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string conf = dir + "/kswebgtw.conf";
    auto write = [&](const char* host, long mtime) {
        std::ofstream(conf) << "[ksweb-plugins]\nvirtual-host = " << host << "\n";
        // The modification time is set explicitly, 100 seconds apart between writes, so each
        // version of the file has a different time however fast the test runs.
        const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(conf.c_str(), times), 0);
    };
    GTWConfigMgr config;
    GTWIIS7Logger log;
    GTWString id;
    auto expect = [&](GTWIIS7SiteMap& map, const char* spelled) {
        ASSERT_EQ(map.lookup(u"WWW.example", &id), 0u);
        EXPECT_STREQ(id.getData(), spelled);
    };
    write("www.example", 1000000000);
    ASSERT_EQ(config.initialize(conf.c_str()), 0u);
    GTWIIS7SiteMap first;
    ASSERT_EQ(first.initialize(&config, &log), 0u);
    expect(first, "www.example");
    // The repeated question covers the answer taken from the thread's last look-up and must agree
    // with the first.
    expect(first, "www.example");

    // The second map reads the new spelling while the first keeps its old one, so the same
    // question has two right answers on one thread.
    write("www.EXAMPLE", 1000000100);
    GTWIIS7SiteMap second;
    ASSERT_EQ(second.initialize(&config, &log), 0u);
    expect(second, "www.EXAMPLE");

    expect(first, "www.example");  // not loaded again: its own answer
    write("WWW.Example", 1000000200);
    EXPECT_NE(first.lookup(u"missing.example", &id), 0u);  // a miss reads the file again
    expect(first, "WWW.Example");
    expect(first, "WWW.Example");
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
