/*
 * Checks the method and reason lookups of GTWHTTP and the header names of GTWHTTPHdrNameRef. The
 * lookups run over small tables of cases, mostly edge cases where a fallback applies. The header
 * name tests cover the hash and the comparison built around it, the use of the shared constants
 * from several threads, and a name's independence from its source text after setAllocator.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_hdr_name.h"

namespace {

// Copies by length, so the referenced text needs no closing zero.
std::string str(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

TEST(GTWHTTPTest, MethodsAreExactNames) {
    struct Case {
        const char* text;
        int method;
    } cases[] = {{"OPTIONS", 0}, {"GET", 1},  {"PROPPATCH", 7}, {"MOVE", 10},
                 {"Get", -1},    {"GETX", -1}, {"", -1},         {"PROPPATC", -1}};
    // The second column is the position in the method table, with -1 for unrecognized, so
    // reordering the table breaks these rows.
    for (const Case& c : cases) {
        EXPECT_EQ(GTWHTTP::getMethod(GTWStringRef(c.text)), c.method) << c.text;
    }
    GTWStringRef name;
    GTWHTTP::getMethodName(GTW_HTTP_PROPFIND, &name);
    EXPECT_EQ(str(name), "PROPFIND");
    GTWHTTP::getMethodName(GTW_HTTP_UNRECOGNIZED, &name);
    EXPECT_EQ(str(name), "unrecognized");
}

TEST(GTWHTTPTest, ReasonPhrasesFallBackWithinAndAcrossClasses) {
    struct Case {
        int code;
        const char* reason;
    } cases[] = {{404, "Not Found"},   {500, "Server Error"}, {302, "Moved Temporarily"},
                 {299, "OK"},          {207, "OK"},           {418, "Bad Request"},
                 {0, "Server Error"},  {99, "Server Error"},  {600, "Server Error"},
                 {101, "Switching Protocols"}, {415, "Unsupported Media Type"},
                 {505, "HTTP Version Not Supported"}, {-404, "Server Error"}};
    for (const Case& c : cases) {
        GTWStringRef r;
        GTWHTTP::getReason(c.code, &r);
        EXPECT_EQ(str(r), c.reason) << c.code;
    }
}

TEST(GTWHTTPHdrNameRefTest, HashFoldsCaseOverEveryFourthCharacter) {
    GTWHTTPHdrNameRef a(GTWStringRef("content-type"));
    GTWHTTPHdrNameRef b(GTWStringRef("Content-Type"));
    EXPECT_EQ(a.compare(b), 0);
    EXPECT_EQ(a.compare(gtw_hdr_content_type), 0);
    EXPECT_EQ(GTWHTTPHdrNameRef(GTWStringRef("Host")).compare(GTWHTTPHdrNameRef(GTWStringRef("Hosts"))), -1);
    // Equal length, differing only at positions the hash skips: same hash, still different.
    GTWHTTPHdrNameRef x(GTWStringRef("Xabc"));
    // Both names have length 4 and share the X at position 0, the one position the hash reads
    // here, so compare has to look at the characters themselves.
    GTWHTTPHdrNameRef y(GTWStringRef("Xdef"));
    EXPECT_EQ(x.hash(), y.hash());
    EXPECT_EQ(x.compare(y), -1);
    EXPECT_EQ(GTWHTTPHdrNameRef(GTWStringRef("")).hash(), 5381u);
    EXPECT_EQ(GTWHTTPHdrNameRef(GTWStringRef("")).compare(GTWHTTPHdrNameRef(GTWStringRef(""))), 0);
    // Bucket numbers the header table relies on.
    EXPECT_EQ(gtw_hdr_host.hash() % 17, 14u);
    // Bucket 4 comes before bucket 14, which is why a rebuilt header set lists Content-Type ahead
    // of Host.
    EXPECT_EQ(gtw_hdr_content_type.hash() % 17, 4u);
    EXPECT_EQ(str(gtw_hdr_www_authenticate.getRef()), "WWW-authenticate");
}

TEST(GTWHTTPHdrNameRefTest, ConstantsAreHashedBeforeAnyThreadUsesThem) {
    // Every thread only reads the constants: their hashes exist from load time on.
    GTWHTTPHdrNameRef probe(GTWStringRef("HOST"));
    uint32_t expected = probe.hash();
    std::vector<std::thread> threads;
    // Elements of type int are separate objects, so each thread can write its own without a lock;
    // a vector of bool would pack them into shared words.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            int good = 1;
            for (int i = 0; i < 1000; ++i) {
                good &= gtw_hdr_host.hash() == expected && gtw_hdr_host.compare(probe) == 0;
            }
            ok[t] = good;
        });
    }
    // Joining comes first: only then are the results complete and may be read here.
    for (auto& th : threads) {
        th.join();
    }
    for (int v : ok) {
        EXPECT_EQ(v, 1);
    }
}

TEST(GTWHTTPHdrNameRefTest, SetAllocatorKeepsAPrivateCopy) {
    char text[] = "X-Custom";
    // The length 8 leaves out the closing zero of the array.
    GTWHTTPHdrNameRef name(GTWStringRef(text, 8));
    ASSERT_TRUE(name.setAllocator(nullptr));
    // Changing the source shows whether the name still refers to it.
    text[0] = 'Y';
    EXPECT_EQ(std::string(name.getData(), 8), "X-Custom");
}

}  // namespace
