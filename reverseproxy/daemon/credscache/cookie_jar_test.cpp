// The cookie jar, fed Set-Cookie lines as nginx sends them (add_header Set-Cookie): stored
// cookies taken out of responses and added to later requests, managed cookies noted and reset,
// and the replicated text of both sets, whatever the cookie values hold.
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"

#include <gtest/gtest.h>

#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"

namespace {

// Captured from nginx 1.22 with add_header Set-Cookie (curl -si).
const char* const kNginxLines[] = {
    "JSESSIONID=abc123; Path=/app; HttpOnly",
    "LtpaToken=tok%3Bval; Domain=example.com; Path=/; Secure",
    "prefs=dark; Max-Age=3600; Path=/",
    "RESETME=1; Path=/",
    "other=x",
};
const char* const kNginxLogout = "JSESSIONID=; Max-Age=0; Path=/app";

void respond(HTTPResponse& r, std::initializer_list<const char*> lines) {
    for (const char* l : lines) {
        addSetCookieToSet(r, ZUTF8String(l));
    }
}

std::string names(const CookieSet* set) {
    std::string out;
    if (set == nullptr) {
        return "(none)";
    }
    CookieSetIterator it(set);
    while (it.moveNext() != 0) {
        out += std::string(out.empty() ? "" : ",") + it.getConstCurrent()->name.c_str();
    }
    return out;
}

std::string texts(const CookieSet* set) {
    std::string out;
    CookieSetIterator it(set);
    ZUTF8String t;
    while (it.moveNext() != 0) {
        t.clear();
        it.getConstCurrent()->appendToString(&t);
        out += std::string(t.c_str()) + "\n";
    }
    return out;
}

class Jar {
  public:
    Jar() : jar(new VXCookieJar(nullptr, nullptr)) { ref.assign(jar); }
    ~Jar() { ref.reset(); }
    VXCookieJar* jar;
    VXCookieJarRef ref{};
};

struct JarTest : ::testing::Test {
    void SetUp() override { patterns.load("jsessionid,LTPA*,prefs", "reset*, other"); }
    VXCookieJarPatterns patterns;
    Jar j;
    VXCookieJarJunction app{"/app", false, &patterns};
};

TEST(CookieJarPatterns, LoweredNotTrimmed) {
    VXCookieJarPatterns p;
    p.load("A*,,b", " c,D");
    EXPECT_TRUE(p.isManaged("abc"));
    EXPECT_TRUE(p.isManaged("B"));
    EXPECT_FALSE(p.isManaged("c"));
    EXPECT_FALSE(p.isReset("c"));  // the pattern is " c"
    EXPECT_TRUE(p.isReset("d"));
}

TEST_F(JarTest, ManagedCookiesStoredAndStrippedResetOnesNoted) {
    HTTPResponse r;
    respond(r, {kNginxLines[0], kNginxLines[1], kNginxLines[2], kNginxLines[3], kNginxLines[4]});
    j.jar->processResponse(&r, &app);
    // The browser sees only the cookies the jar does not keep.
    EXPECT_EQ(names(&r.getCookies()), "RESETME,other");
    EXPECT_EQ(names(j.jar->storedSet("/app")), "JSESSIONID,LtpaToken,prefs");
    EXPECT_EQ(names(&j.jar->managedSet()), "RESETME");
    EXPECT_EQ(j.jar->storedItem().hasChanged(), 1u);

    // A later request to the junction gets them; the secure one only through an SSL junction.
    HTTPRequest plain;
    j.jar->prepareRequest(&plain, "www.example.com", "/app/x", &app, false, 1, 1);
    EXPECT_EQ(names(&plain.getCookies()), "JSESSIONID,prefs");
    HTTPRequest ssl;
    j.jar->prepareRequest(&ssl, "www.example.com", "/app/x", &app, true, 1, 1);
    EXPECT_EQ(names(&ssl.getCookies()), "JSESSIONID,LtpaToken,prefs");
    // Another junction has its own (empty) set; the path of JSESSIONID is /app.
    VXCookieJarJunction other{"/other", false, &patterns};
    HTTPRequest elsewhere;
    j.jar->prepareRequest(&elsewhere, "www.example.com", "/other/x", &other, true, 1, 1);
    EXPECT_EQ(names(&elsewhere.getCookies()), "");
    HTTPRequest outside;
    j.jar->prepareRequest(&outside, "www.example.com", "/", &app, false, 1, 1);
    EXPECT_EQ(names(&outside.getCookies()), "prefs");

    // Max-Age=0 from the back end removes the stored one, and the browser does not see it.
    HTTPResponse logout;
    respond(logout, {kNginxLogout});
    j.jar->processResponse(&logout, &app);
    EXPECT_EQ(names(&logout.getCookies()), "");
    EXPECT_EQ(names(j.jar->storedSet("/app")), "LtpaToken,prefs");
}

TEST_F(JarTest, SharedCookiesGoToEveryJunction) {
    VXCookieJarJunction a{"/a", true, &patterns};
    VXCookieJarJunction b{"/b", true, &patterns};
    HTTPResponse r;
    respond(r, {kNginxLines[2]});
    j.jar->processResponse(&r, &a);
    EXPECT_EQ(names(j.jar->storedSet("all")), "prefs");
    HTTPRequest req;
    j.jar->prepareRequest(&req, "h", "/b/page", &b, false, 1, 1);
    EXPECT_EQ(names(&req.getCookies()), "prefs");
}

TEST_F(JarTest, ExpiredStoredCookieDroppedAtTheNextRequest) {
    HTTPResponse r;
    respond(r, {"prefs=old; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Path=/"});
    j.jar->processResponse(&r, &app);
    ASSERT_EQ(names(j.jar->storedSet("/app")), "prefs");
    // Make the stored copy due, as time passing would.
    auto* set = const_cast<CookieSet*>(j.jar->storedSet("/app"));
    CookieSetIterator it(set);
    ASSERT_EQ(it.moveNext(), 1);
    it.getCurrent()->expires = "Thu, 01 Jan 2015 00:00:00 GMT";
    it.getCurrent()->expiryTime = 0;
    HTTPRequest req;
    j.jar->prepareRequest(&req, "h", "/app", &app, false, 1, 1);
    EXPECT_EQ(names(&req.getCookies()), "");
    EXPECT_EQ(names(j.jar->storedSet("/app")), "");
}

TEST_F(JarTest, ManagedNotedOnceAndResetAtLogout) {
    HTTPRequest client;
    addCookieToSet(client, ZUTF8String("resetA=1; resetB=2; keep=3"));
    ASSERT_EQ(j.jar->processClientRequest(&patterns, &client), 0u);
    Cookie again;
    again.name = "resetA";
    again.path = "/elsewhere";
    ASSERT_EQ(j.jar->addManagedCookie(&again), 0u);
    EXPECT_EQ(names(&j.jar->managedSet()), "resetA,resetB");
    std::string value;
    EXPECT_TRUE(j.ref.getCookieValue("resetB", &value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(j.ref.getCookieValue("RESETB", &value));

    HTTPResponse out;
    ASSERT_EQ(j.jar->resetManagedCookies(&out), 0u);
    EXPECT_EQ(names(&out.getCookies()), "resetA,resetB");
    CookieSetIterator it(&out.getCookies());
    while (it.moveNext() != 0) {
        EXPECT_STREQ(it.getConstCurrent()->maxAge.c_str(), "0");
        EXPECT_TRUE(it.getCurrent()->value.isEmpty());
    }
    EXPECT_EQ(names(&j.jar->managedSet()), "resetA,resetB");  // still in the jar
}

TEST_F(JarTest, ClearStoredCookiesEmptiesTheSetAndTheRequest) {
    HTTPResponse r;
    respond(r, {kNginxLines[0], kNginxLines[2]});
    j.jar->processResponse(&r, &app);
    HTTPRequest req;
    addCookieToSet(req, ZUTF8String("JSESSIONID=stale; unrelated=1"));
    ASSERT_EQ(j.jar->clearStoredCookies(app, {"jsessionid"}, &req), 0u);
    EXPECT_EQ(names(&req.getCookies()), "unrelated");
    EXPECT_EQ(names(j.jar->storedSet("/app")), "");
}

// The replicated texts of a two-junction jar whose values hold the text's own separators read
// back to the same sets, and plant nothing under another key.
TEST(CookieJarText, TwoJunctionsWithSeparatorsInValuesReadBack) {
    VXSessionDataRegistry registry;
    VXCookieJar::setupData(&registry);
    VXSessionDataTable table(&registry);
    Jar src;
    VXCookieJarPatterns p;
    p.load("*", "");
    VXCookieJarJunction a{"/a", false, &p};
    VXCookieJarJunction b{"/b#x", false, &p};
    HTTPResponse ra;
    respond(ra, {"one=v1; Path=/", "two=plain"});
    src.jar->processResponse(&ra, &a);
    HTTPResponse rb;
    respond(rb, {"three=x; Path=/p; Secure; HttpOnly"});
    src.jar->processResponse(&rb, &b);
    // Values as a back end could hand them over (a quoted value may hold ';').
    auto* setA = const_cast<CookieSet*>(src.jar->storedSet("/a"));
    CookieSetIterator it(setA);
    ASSERT_EQ(it.moveNext(), 1);
    it.getCurrent()->value = "\"x;;;/b#evil=1;;\"";
    ASSERT_EQ(it.moveNext(), 1);
    it.getCurrent()->value = "50%;#%3B";
    Cookie managed;
    managed.name = "m";
    managed.value = "a;;b#c";
    managed.path = "/";
    src.jar->addManagedCookie(&managed);

    const char* stored = nullptr;
    const char* reset = nullptr;
    unsigned long st = 1;
    src.jar->storedItem().serialize(&stored, &st);
    ASSERT_EQ(st, 0u);
    src.jar->managedItem().serialize(&reset, &st);
    ASSERT_EQ(st, 0u);
    const std::string storedText = stored;
    EXPECT_EQ(storedText.find(";;;/b#evil"), std::string::npos);

    VXCookieJar* dst = new VXCookieJar(&table, &registry);
    VXCookieJarRef holder{};
    holder.assign(dst);
    dst->storedItem().deserialize(storedText.c_str(), &st);
    ASSERT_EQ(st, 0u);
    dst->managedItem().deserialize(reset, &st);
    ASSERT_EQ(st, 0u);
    src.jar->storedItem().serializeDone();
    src.jar->managedItem().serializeDone();
    EXPECT_EQ(texts(dst->storedSet("/a")), texts(src.jar->storedSet("/a")));
    EXPECT_EQ(texts(dst->storedSet("/b#x")), texts(src.jar->storedSet("/b#x")));
    EXPECT_EQ(dst->storedSet("/b"), nullptr);
    EXPECT_EQ(texts(&dst->managedSet()), texts(&src.jar->managedSet()));
    EXPECT_EQ(texts(dst->storedSet("/a")),
              "one=\"x;;;/b#evil=1;;\"; Path=/\ntwo=50%;#%3B\n");

    // Broken texts give the codec status.
    for (const char* bad : {"/a#one=1", "/a#one=%3", "/a#one=%41;;;"}) {
        dst->storedItem().deserialize(bad, &st);
        EXPECT_EQ(st, VX_JAR_CODEC_ERROR) << bad;
    }
    holder.reset();
}

TEST(CookieJar, ZeroedHolderHoldsNothingAndAssignCounts) {
    alignas(VXCookieJarRef) unsigned char bytes[sizeof(VXCookieJarRef)] = {};
    auto* zeroed = reinterpret_cast<VXCookieJarRef*>(bytes);
    EXPECT_EQ(zeroed->get(), nullptr);
    EXPECT_EQ(zeroed->reset(), 0u);
    std::string v;
    EXPECT_FALSE(zeroed->getCookieValue("x", &v));
    auto* jar = new VXCookieJar(nullptr, nullptr);
    VXCookieJarRef a{};
    VXCookieJarRef b{};
    a.assign(jar);
    b.assign(jar);
    b.assign(jar);
    a.reset();
    b.reset();  // the last reference: deleted (ASan would report a leak otherwise)
}

}  // namespace
