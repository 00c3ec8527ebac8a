// Cookie and Set-Cookie parsing, the cookie set and its iterator, the text form, and the
// expiry, path and domain tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// Checks cookie parsing, the cookie set and its iterator, the text form and the matching rules by
// comparing results with expected rows. A typical parsing test feeds one header to a fresh set,
// and expectCookies walks that set through cookies() and compares it row by row, in order. Tests
// of the set build their cookies with named() and hand them over with put, after which the set
// owns them. Some tests change global settings in vx_cfg and put the old value back at the end,
// because the tests share one process.
struct Want {
    std::string name;
    std::string value;
    // The empty defaults let a row stop at its last interesting field, but rows are positional:
    // {"a", "1", "", "", "", 1} needs three empty texts to reach secure. Reordering these fields
    // would silently change the meaning of the tables and of the push_back in cookies().
    std::string path = "";
    std::string domain = "";
    std::string version = "";
    uint8_t secure = 0;
    uint8_t httpOnly = 0;
};

// Lists the set in its own order, so a comparison checks positions as well as contents. Comment,
// Max-Age and Expires are not captured; tests that care about them read the cookie directly.
std::vector<Want> cookies(const CookieSet& set) {
    std::vector<Want> out;
    CookieSetIterator it(&set);
    while (it.moveNext()) {
        const Cookie* c = it.getConstCurrent();
        // Building std::string members from c_str() copies the text, so the rows stay valid after
        // the set is changed or destroyed.
        out.push_back({c->name.c_str(), c->value.c_str(), c->path.c_str(), c->domain.c_str(), c->version.c_str(),
                       c->secure, c->httpOnly});
    }
    return out;
}

void expectCookies(const CookieSet& set, const std::vector<Want>& want, const std::string& what) {
    auto got = cookies(set);
    // A size mismatch returns from this helper before got is indexed past its end. ASSERT leaves
    // only the helper, so the calling test carries on with its next case.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << what << " #" << i;
        EXPECT_EQ(got[i].value, want[i].value) << what << " #" << i;
        EXPECT_EQ(got[i].path, want[i].path) << what << " #" << i;
        EXPECT_EQ(got[i].domain, want[i].domain) << what << " #" << i;
        EXPECT_EQ(got[i].version, want[i].version) << what << " #" << i;
        EXPECT_EQ(got[i].secure, want[i].secure) << what << " #" << i;
        EXPECT_EQ(got[i].httpOnly, want[i].httpOnly) << what << " #" << i;
    }
}

struct ParseCase {
    const char* header;
    std::vector<Want> want;
};

TEST(CookieHeader, RequestValues) {
    // The '$' names belong to the cookie before them: $Path and $Domain land on a. With no cookie
    // yet, $Version makes a nameless entry of its own while $Path is dropped, and an unknown one
    // such as $Ab is an ordinary cookie. "a=1; " yields an extra empty cookie but "a=1;" does not,
    // so the trailing blank matters. Commas do not separate cookies.
    const ParseCase cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1; a=2", {{"a", "1"}, {"a", "2"}}},
        {"$Version=1; a=b; $Path=/x; $Domain=.d", {{"", "", "", "", "1"}, {"a", "b", "/x", ".d"}}},
        {"a=1; ", {{"a", "1"}, {"", ""}}},
        {"a=1;", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"=v", {{"", "v"}}},
        {"a=1; $Secure", {{"a", "1", "", "", "", 1}}},
        {"a=1; Path=/", {{"a", "1"}, {"Path", "/"}}},
        {"$Ab=1", {{"$Ab", "1"}}},
        {"a=\"x;y\"; b=2", {{"a", "\"x;y\""}, {"b", "2"}}},
        {"a=\"unclosed; b=2", {{"a", "\"unclosed; b=2"}}},
        {"  sid = abc  ;\tlang=en ", {{"sid", "abc"}, {"lang", "en"}}},
        {"$Path=/ignored; a=1", {{"a", "1"}}},
        {"a=1, b=2", {{"a", "1, b=2"}}},
        {"a=;b=2", {{"a", ""}, {"b", "2"}}},
        {"a= 1;b =2", {{"a", "1"}, {"b", "2"}}},
        {"a==b;c=d=e", {{"a", "=b"}, {"c", "d=e"}}},
        {"a=1 ;b=2\t", {{"a", "1"}, {"b", "2"}}},
        {"a=\"q\"x; b=2", {{"a", "\"q\"x"}, {"b", "2"}}},
    };
    for (const ParseCase& c : cases) {
        CookieSet set;
        addCookieToSet(set, c.header, std::strlen(c.header));
        expectCookies(set, c.want, c.header);
        // The header parser's form (its values never hold a NUL) reads the same.
        CookieSet parsed;
        addParsedCookieToSet(parsed, c.header, std::strlen(c.header));
        expectCookies(parsed, c.want, c.header);
    }
    // Values of every length up to 80 end at their ';' (one a step longer than the scan's
    // 16 bytes too, and past its first two steps), the last at the end of the header; names of
    // 1 to 20 bytes, the last ones close to the header's end.
    for (size_t n = 0; n <= 80; ++n) {
        std::string a(n, 'x');
        // For n = 3 the header has a name of 4 k's, a value of 3 x's, a b value of 20 y's and a
        // last name of 11 z's. The offset of 7 below keeps the first and last names at different
        // lengths in every round.
        std::string b(n + 17, 'y');
        std::string name(1 + n % 20, 'k');
        std::string last(1 + (n + 7) % 20, 'z');
        // The blank before the second ';' must be trimmed from b's value, and the last name,
        // having no '=', must come back with an empty value.
        std::string header = name + "=" + a + ";b=" + b + " ; c=" + a + "; " + last;
        CookieSet set;
        addCookieToSet(set, header.data(), header.size());
        expectCookies(set, {{name, a}, {"b", b}, {"c", a}, {last, ""}}, header);
    }
    // Names of 1 to 40 bytes end at '=' (the plain form), at a blank or tab before it, or at
    // ';' (a name alone), wherever that falls against the 16-byte scan.
    for (size_t n = 1; n <= 40; ++n) {
        std::string name;
        for (size_t i = 0; i < n; ++i) {
            // Cycling through both cases, a digit and punctuation puts different legal name bytes
            // at each scan position; n = 10 gives "aZ9-_.!xaZ". None of them may be taken for the
            // end of the name.
            name += "aZ9-_.!x"[i % 8];
        }
        // The last form starts the name at offset 4 instead of 0, which moves its end against the
        // scan's blocks.
        const std::pair<std::string, std::vector<Want>> forms[] = {
            {name + "=v", {{name, "v"}}},
            {name + " =v", {{name, "v"}}},
            {name + "\t=v", {{name, "v"}}},
            {name + ";x=1", {{name, ""}, {"x", "1"}}},
            {"x=1;" + name + "=v", {{"x", "1"}, {name, "v"}}},
        };
        for (const auto& [header, want] : forms) {
            CookieSet set;
            addCookieToSet(set, header.data(), header.size());
            expectCookies(set, want, header);
        }
    }
    // The value ends at its first NUL byte.
    CookieSet nul;
    // The length is given by hand because strlen would stop after 8 bytes. The 15 bytes take in
    // the embedded NUL, the "; c=3" behind it and the literal's own terminator, so c is really
    // offered to the parser and must be ignored.
    addCookieToSet(nul, "a=1; b=2\0; c=3", 15);
    expectCookies(nul, {{"a", "1"}, {"b", "2"}}, "NUL");
    CookieSet none;
    addCookieToSet(none, "", 0);
    EXPECT_EQ(none.numEntries(), 0u);
}

TEST(CookieHeader, PreFourTenHandlingReplacesInPlace) {
    int32_t saved = vx_cfg.server_pre_410_cookie_handling;
    // With the setting on, the second a overwrites the first where it stands, so a=2 comes before
    // b. The "a=1; a=2" case in RequestValues expects both cookies, which is why the old value has
    // to be restored.
    vx_cfg.server_pre_410_cookie_handling = 1;
    CookieSet set;
    const char* header = "a=1; b=x; a=2";
    addCookieToSet(set, header, std::strlen(header));
    expectCookies(set, {{"a", "2"}, {"b", "x"}}, header);
    vx_cfg.server_pre_410_cookie_handling = saved;
}

TEST(CookieHeader, SetCookieValues) {
    int32_t saved = vx_cfg.junction_pass_http_only_cookie_attr;
    // Only the first pair names the cookie, even when it is called Path; what follows a ';' is an
    // attribute. Attribute names match in any case, a repeated one takes the last value, and
    // Secure counts even when written with a value.
    const ParseCase plain[] = {
        {"SID=abc; Path=/; Secure; HttpOnly", {{"SID", "abc", "/", "", "", 1, 0}}},
        {"a=1; path=/a; PATH=/b", {{"a", "1", "/b"}}},
        {"a=1, b=2", {{"a", "1, b=2"}}},
        {"Path=/; a=1", {{"Path", "/"}}},
        {"lone", {{"lone", ""}}},
        {"a=1; Domain=.Example.COM; Version=1; Comment=hi", {{"a", "1", "", ".Example.COM", "1"}}},
        {"a=1; Secure=yes; Expires", {{"a", "1", "", "", "", 1}}},
    };
    // The first row contains HttpOnly yet expects the flag to be 0, which holds only with this
    // setting off. The same header is parsed again below with the setting at 1 and then expects 1.
    vx_cfg.junction_pass_http_only_cookie_attr = 0;
    for (const ParseCase& c : plain) {
        CookieSet set;
        addSetCookieToSet(set, c.header, std::strlen(c.header));
        expectCookies(set, c.want, c.header);
        CookieSet parsed;
        addParsedSetCookieToSet(parsed, c.header, std::strlen(c.header));
        expectCookies(parsed, c.want, c.header);
    }
    vx_cfg.junction_pass_http_only_cookie_attr = 1;
    CookieSet set;
    const char* h = "SID=abc; Path=/; Secure; HttpOnly";
    addSetCookieToSet(set, h, std::strlen(h));
    expectCookies(set, {{"SID", "abc", "/", "", "", 1, 1}}, h);
    vx_cfg.junction_pass_http_only_cookie_attr = saved;

    CookieSet full;
    // The date holds a comma and blanks, so this shows that an attribute value runs to the next
    // ';' and is kept as text.
    const char* e = "id=a3fWa; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=2592000";
    addSetCookieToSet(full, e, std::strlen(e));
    EXPECT_STREQ(full.getByName("id")->expires.c_str(), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_STREQ(full.getByName("id")->maxAge.c_str(), "2592000");
}

// RFC 6265's Set-Cookie examples (section 3.1), one header value each.
TEST(CookieHeader, Rfc6265Examples) {
    // The expiry text has its own column because Want does not carry it. The row with HttpOnly
    // expects a clear flag, so it depends on junction_pass_http_only_cookie_attr being 0 when the
    // test runs.
    struct Rfc {
        const char* header;
        Want want;
        const char* expires;
    } cases[] = {
        {"SID=31d4d96e407aad42", {"SID", "31d4d96e407aad42"}, ""},
        {"SID=31d4d96e407aad42; Path=/; Domain=example.com", {"SID", "31d4d96e407aad42", "/", "example.com"}, ""},
        {"SID=31d4d96e407aad42; Path=/; Secure; HttpOnly", {"SID", "31d4d96e407aad42", "/", "", "", 1}, ""},
        {"lang=en-US; Path=/; Domain=example.com", {"lang", "en-US", "/", "example.com"}, ""},
        {"lang=en-US; Expires=Wed, 09 Jun 2021 10:18:14 GMT", {"lang", "en-US"}, "Wed, 09 Jun 2021 10:18:14 GMT"},
        {"lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT", {"lang", ""}, "Sun, 06 Nov 1994 08:49:37 GMT"},
    };
    for (const Rfc& c : cases) {
        CookieSet set;
        addSetCookieToSet(set, c.header, std::strlen(c.header));
        expectCookies(set, {c.want}, c.header);
        EXPECT_STREQ(set.getByName(c.want.name.c_str())->expires.c_str(), c.expires);
    }
    // The request side: "Cookie: SID=31d4d96e407aad42; lang=en-US".
    CookieSet req;
    const char* r = "SID=31d4d96e407aad42; lang=en-US";
    addCookieToSet(req, r, std::strlen(r));
    expectCookies(req, {{"SID", "31d4d96e407aad42"}, {"lang", "en-US"}}, r);
}

// The caller owns the returned cookie until it is put in a set; one that is never put must go to
// Cookie::release.
Cookie* named(const char* name, const char* value = "", const char* path = "", const char* domain = "") {
    Cookie* c = Cookie::make();
    c->name = name;
    c->value = value;
    c->path = path;
    c->domain = domain;
    return c;
}

TEST(CookieSet, ReplaceRulesAndRemoval) {
    CookieSet set;
    // Starting at 9, a value no check expects, proves that put writes the flag even when nothing
    // was replaced.
    uint8_t replaced = 9;
    set.put(named("SID", "1"), CookieSet::replaceByName, &replaced);
    EXPECT_EQ(replaced, 0);
    set.put(named("other", "x"), CookieSet::appendAlways, &replaced);
    // Replacement ignores the case of the name, and the new cookie keeps its own spelling in the
    // old one's place. getByName is exact, so "SID" is no longer found afterwards.
    set.put(named("sid", "2"), CookieSet::replaceByName, &replaced);
    EXPECT_EQ(replaced, 1);
    expectCookies(set, {{"sid", "2"}, {"other", "x"}}, "replaceByName");
    EXPECT_EQ(set.getByName("SID"), nullptr);

    // The existing sid has an empty path, so name and path together do not match and this one is
    // appended. The next put, SID with the same path, matches it despite the case.
    set.put(named("sid", "3", "/a"), CookieSet::replaceByNamePath, &replaced);
    EXPECT_EQ(replaced, 0);
    set.put(named("SID", "4", "/a"), CookieSet::replaceByNamePath, &replaced);
    EXPECT_EQ(replaced, 1);
    // The SID cookie with path /a has no domain, so adding the domain to the comparison makes this
    // a fourth entry: sid=2, other=x, SID=4, sid=5.
    set.put(named("sid", "5", "/a", "d"), CookieSet::replaceByNamePathDomain, &replaced);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(set.numEntries(), 4u);

    // Removal by name is exact and takes every match: both sid cookies go and SID stays.
    set.removeByName("sid");
    expectCookies(set, {{"other", "x"}, {"SID", "4", "/a"}}, "removeByName");
    Cookie* mine = set.getByName("other");
    // This only unlinks the cookie. It is the caller's again, hence the release below, which must
    // come after the unlinking because a set's linked cookies are not released.
    set.removeSpecificCookie(mine);
    EXPECT_EQ(set.numEntries(), 1u);
    Cookie::release(mine);
    set.put(named("tail", "t"), CookieSet::appendAlways, nullptr);
    expectCookies(set, {{"SID", "4", "/a"}, {"tail", "t"}}, "append after removal");

    CookieSet copy;
    copy.put(named("gone"), CookieSet::appendAlways, nullptr);
    copy.copyFrom(&set);
    // Changing the original after the copy shows that the copy holds its own text. The "gone"
    // cookie put in beforehand shows that copyFrom discards the target's old contents.
    set.getByName("tail")->value = "changed";
    expectCookies(copy, {{"SID", "4", "/a"}, {"tail", "t"}}, "copy");
    // The size is the sum of the text lengths without separators: SID, 4, /a, tail and t give 11.
    EXPECT_EQ(copy.getSize(), 3u + 1 + 2 + 4 + 1);
}

TEST(CookieSet, CopyLeavesOutTheNamesGiven) {
    CookieSet set;
    // The repeated keep checks that an excluded name removes every cookie carrying it, and the SID
    // and sid pair checks that exclusion respects case.
    for (const char* name : {"keep", "SID", "sid", "drop", "keep"}) {
        set.put(named(name, name, "/p"), CookieSet::appendAlways, nullptr);
    }
    struct Case {
        std::vector<const char*> except;
        std::vector<Want> want;
    } cases[] = {
        {{}, {{"keep", "keep", "/p"}, {"SID", "SID", "/p"}, {"sid", "sid", "/p"},
              {"drop", "drop", "/p"}, {"keep", "keep", "/p"}}},
        // Exact names only; null and empty names match nothing.
        {{nullptr, "", "sid", "drop"}, {{"keep", "keep", "/p"}, {"SID", "SID", "/p"},
                                        {"keep", "keep", "/p"}}},
        {{"keep", "SID", "sid", "drop"}, {}},
        {{"kee", "keeps"}, {{"keep", "keep", "/p"}, {"SID", "SID", "/p"}, {"sid", "sid", "/p"},
                            {"drop", "drop", "/p"}, {"keep", "keep", "/p"}}},
    };
    for (const Case& c : cases) {
        CookieSet copy;
        copy.put(named("old"), CookieSet::appendAlways, nullptr);
        // The first case passes a count of 0, for which data() may be null; it must copy
        // everything. Names that are merely a prefix or an extension of keep, such as kee and
        // keeps, exclude nothing.
        copy.copyFrom(&set, c.except.data(), c.except.size());
        expectCookies(copy, c.want, std::to_string(c.except.size()) + " names");
    }
}

// Emptied cookies go back to the thread's free list with their texts and are cleared when taken
// again: neither Cookie::make nor the parsers may hand out a cookie with an old attribute.
TEST(CookieSet, ReusedCookiesComeBackClear) {
    const char* full = "old=v; Comment=c; Domain=.d.example; Max-Age=9; Expires=Tue, 19-Jan-2038 03:14:07 GMT; "
                       "Path=/p; Version=1; Secure; HttpOnly";
    int32_t savedHttpOnly = vx_cfg.junction_pass_http_only_cookie_attr;
    vx_cfg.junction_pass_http_only_cookie_attr = 1;
    for (int round = 0; round < 3; ++round) {
        CookieSet set;
        // Four full cookies are more than the three that the longest request below needs, so its
        // cookies can all come from used ones.
        for (int i = 0; i < 4; ++i) {
            addSetCookieToSet(set, full, std::strlen(full));
        }
        ASSERT_EQ(set.numEntries(), 4u);
        Cookie* c = set.getByName("old");
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->maxAge.c_str(), "9");
        EXPECT_EQ(c->httpOnly, 1);
        EXPECT_EQ(c->hasExpired(), 0u);
        // Unlike empty() on a standard container, this removes the cookies; numEntries is what
        // tells whether there are any.
        set.empty();
        // The rounds cover three ways a request creates a cookie: plain pairs, the nameless entry
        // made by a leading $Version, and a name without '='. Each must start from a cleared
        // cookie.
        const char* request = round == 0 ? "a=1; b=2; c=3" : round == 1 ? "$Version=2; a=1" : "a";
        addCookieToSet(set, request, std::strlen(request));
        CookieSetIterator it(&set);
        while (it.moveNext()) {
            const Cookie* r = it.getConstCurrent();
            for (const ZUTF8String* t : {&r->comment, &r->domain, &r->maxAge, &r->expires, &r->path}) {
                EXPECT_TRUE(t->isEmpty()) << request << ": " << t->c_str();
            }
            EXPECT_EQ(r->secure + r->httpOnly, 0) << request;
            EXPECT_EQ(r->expiryTime, 0) << request;
        }
        expectCookies(set,
                      round == 0   ? std::vector<Want>{{"a", "1"}, {"b", "2"}, {"c", "3"}}
                      : round == 1 ? std::vector<Want>{{"", "", "", "", "2"}, {"a", "1"}}
                                   : std::vector<Want>{{"a", ""}},
                      request);
        set.empty();
        Cookie* made = Cookie::make();
        EXPECT_EQ(made->getSize(), 0u);
        EXPECT_EQ(made->secure + made->httpOnly, 0);
        Cookie::release(made);
    }
    vx_cfg.junction_pass_http_only_cookie_attr = savedHttpOnly;
}

// A thread's free list at the thread's end: a set of a thread_local made before the list kept
// anything is destroyed after the list's cookies were deleted, and its cookies (given back to
// the gone list) are deleted too; a set made after gives its cookies back while the list is
// there. The sanitizer builds see a leak or a use after free.
TEST(CookieSet, ThreadEndWithSetsBeforeAndAfterTheFreeList) {
    // A new thread starts with its own free list, untouched by the earlier tests, and join makes
    // its thread_local destructors finish before the test returns.
    std::thread([] {
        // Thread_local objects are destroyed in the reverse order of their construction, so the
        // place of each declaration is what is being tested. Moving this one below the inner scope
        // would lose the case of a set that outlives the list.
        thread_local CookieSet before;
        before.put(named("b1"), CookieSet::appendAlways, nullptr);
        before.put(named("b2"), CookieSet::appendAlways, nullptr);
        {
            CookieSet first;
            first.put(named("kept"), CookieSet::appendAlways, nullptr);
        }  // the first cookie kept: the list's reaper is made here
        thread_local CookieSet after;
        after.put(named("a1"), CookieSet::appendAlways, nullptr);
        Cookie* spare = Cookie::make();
        Cookie::release(spare);
    }).join();
}

// A replacement takes the old cookie's place at the head, middle or tail; the set's tail stays
// right for the next append, and a copy of a linked cookie is not linked anywhere.
TEST(CookieSet, ReplacementKeepsItsPlace) {
    for (const char* which : {"a", "b", "c"}) {
        CookieSet set;
        for (const char* n : {"a", "b", "c"}) {
            set.put(named(n, "old"), CookieSet::replaceByName, nullptr);
        }
        uint8_t replaced = 0;
        set.put(named(which, "new"), CookieSet::replaceByName, &replaced);
        EXPECT_EQ(replaced, 1);
        // This append exposes a stale tail: if replacing c left the set pointing at the old
        // cookie, d would not show up after the new one.
        set.put(named("d", "x"), CookieSet::appendAlways, nullptr);
        std::vector<Want> want = {{"a", "old"}, {"b", "old"}, {"c", "old"}, {"d", "x"}};
        want[static_cast<size_t>(which[0] - 'a')].value = "new";
        expectCookies(set, want, which);
        Cookie copy(*set.getByName("a"));
        CookieSet other;
        // The assignment must copy the texts but not the membership that came with the set's a.
        // put ignores a cookie that counts as linked, so a copied link would leave other empty.
        Cookie* moved = Cookie::make();
        *moved = copy;
        other.put(moved, CookieSet::appendAlways, nullptr);
        expectCookies(other, {{"a", want[0].value}}, "copy");
    }
}

// A set owns its linked cookies: Cookie::release of one still linked (at the head, middle or
// tail), of one the free list already holds, and a put of a cookie that a set holds, are left
// alone. The chain, the count and the tail stay right, and the free list never hands out a
// cookie twice.
TEST(CookieSet, ReleasingALinkedCookieLeavesTheSetWhole) {
    for (const char* which : {"a", "b", "c"}) {
        CookieSet set;
        for (const char* n : {"a", "b", "c"}) {
            set.put(named(n, "v"), CookieSet::appendAlways, nullptr);
        }
        Cookie* linked = set.getByName(which);
        Cookie::release(linked);
        set.put(linked, CookieSet::appendAlways, nullptr);  // already in this set
        CookieSet other;
        other.put(linked, CookieSet::appendAlways, nullptr);  // ... and so in no other
        EXPECT_EQ(other.numEntries(), 0u) << which;
        set.put(named("d", "x"), CookieSet::appendAlways, nullptr);
        expectCookies(set, {{"a", "v"}, {"b", "v"}, {"c", "v"}, {"d", "x"}}, which);
        std::vector<Cookie*> taken;
        // The cookies are held until all eight are taken; released one by one, the same cookie
        // could satisfy every turn and the check would prove little.
        for (int i = 0; i < 8; ++i) {
            taken.push_back(Cookie::make());
            EXPECT_NE(taken.back(), linked) << which;
        }
        for (Cookie* c : taken) {
            Cookie::release(c);
        }
        // Emptied into the free list: releasing one again does not link the list into a loop.
        set.empty();
        Cookie::release(linked);
        // Both are held at once, so a free list that had been linked to itself would show up as
        // the same pointer twice.
        Cookie* first = Cookie::make();
        Cookie* second = Cookie::make();
        EXPECT_NE(first, second) << which;
        Cookie::release(first);
        Cookie::release(first);  // twice: the second is left alone
        Cookie* again = Cookie::make();
        Cookie* next = Cookie::make();
        EXPECT_NE(again, next) << which;
        // first is not released again here: it went back above, and again or next may now be that
        // very cookie.
        Cookie::release(again);
        Cookie::release(next);
        Cookie::release(second);
    }
}

TEST(CookieSetIterator, RemovingKeepsTheWalk) {
    CookieSet set;
    for (const char* n : {"a", "b", "c", "d"}) {
        set.put(named(n), CookieSet::appendAlways, nullptr);
    }
    // The iterator starts before the first cookie, so moveNext has to succeed before there is a
    // current one.
    CookieSetIterator it(&set);
    ASSERT_TRUE(it.moveNext());
    // removeCurrent hands the cookie to the caller, who must release it, while
    // removeDestroyCurrent leaves nothing to release. After either, moveNext goes to the cookie
    // behind the removed one, so b is not skipped.
    Cookie* first = it.removeCurrent();
    EXPECT_EQ(first->name.c_str(), std::string("a"));
    Cookie::release(first);
    ASSERT_TRUE(it.moveNext());
    EXPECT_STREQ(it.getCurrent()->name.c_str(), "b");
    ASSERT_TRUE(it.moveNext());
    it.removeDestroyCurrent();  // c
    ASSERT_TRUE(it.moveNext());
    EXPECT_STREQ(it.getCurrent()->name.c_str(), "d");
    it.removeDestroyCurrent();  // d, the tail
    EXPECT_FALSE(it.moveNext());
    // With the tail d removed through the iterator, the set must have moved its tail back to b, or
    // this append would be lost.
    set.put(named("e"), CookieSet::appendAlways, nullptr);
    expectCookies(set, {{"b", ""}, {"e", ""}}, "after iterator removal");
}

TEST(Cookie, PathRuleEndsAtASlash) {
    // A prefix is not enough: /app is a prefix of /apple, but the next byte is not a slash, so it
    // does not match. A cookie path that itself ends in a slash needs no further one, an empty
    // path matches any request, and case counts.
    struct Case {
        const char* cookiePath;
        const char* request;
        uint32_t match;
    } cases[] = {
        {"/a", "/a", 1},        {"/a", "/a/b", 1},       {"/a", "/abc", 0},     {"/a", "/", 0},
        {"/app/", "/app/x", 1}, {"/app", "/apple", 0},   {"", "/anything", 1},  {"/", "/x", 1},
        {"/a/b", "/a", 0},      {"/A", "/a", 0},
    };
    for (const Case& c : cases) {
        Cookie k;
        k.path = c.cookiePath;
        ZUTF8String request(c.request);
        EXPECT_EQ(k.matchPath(&request), c.match) << c.cookiePath << " for " << c.request;
    }
}

TEST(Cookie, DomainAgainstHost) {
    // A mismatch drops the cookie and leaves its domain text alone. b.com fails for ab.com because
    // the suffix does not begin after a dot. On a match keep decides whether a wider domain such
    // as .b.com survives, but a domain equal to the host is cleared even with keep at 1, and so is
    // .b.com for the dotless localhost.
    struct Case {
        const char* domain;
        const char* host;
        uint32_t keep;
        bool drop;
        const char* after;
    } cases[] = {
        {"", "a.b.com", 0, false, ""},
        {".b.com", "localhost", 0, false, ""},
        {"www.example.com", "b.com", 0, true, "www.example.com"},
        {"localdomain", "x.localdomain", 0, true, "localdomain"},
        {"a.b.com", "a.b.com", 1, false, ""},
        {".b.com", "a.b.com", 0, false, ""},
        {".b.com", "a.b.com", 1, false, ".b.com"},
        {"b.com", "a.b.com", 1, false, "b.com"},
        {"b.com", "ab.com", 0, true, "b.com"},
        {".c.com", "a.b.com", 0, true, ".c.com"},
    };
    for (const Case& c : cases) {
        Cookie k;
        k.domain = c.domain;
        // Mind the sense of the result: true means the cookie does not belong to the host and is
        // to be dropped. The call may also clear k.domain, which the next check looks at.
        EXPECT_EQ(k.domainMatchesHost(c.host, static_cast<int32_t>(k.domain.length()), c.keep), c.drop)
            << c.domain << " / " << c.host;
        EXPECT_STREQ(k.domain.c_str(), c.after) << c.domain << " / " << c.host;
    }
    Cookie k;
    k.path = "/app";
    k.domain = ".c.com";
    ZUTF8String path("/app/x");
    ZUTF8String host("a.b.com");
    // The path fits and the domain does not, so the two calls differ only in the last argument,
    // which switches the domain check on.
    EXPECT_EQ(k.validate(&path, &host, 0, 0), 1u);
    EXPECT_EQ(k.validate(&path, &host, 0, 1), 0u);
    k.domain = ".b.com";
    k.maxAge = "0";
    // Path and domain both fit now, which leaves the Max-Age of 0 as the reason for the refusal.
    EXPECT_EQ(k.match(&path, &host, 1, 1), 0u);
}

TEST(Cookie, MaxAgeExpiryAndComparisons) {
    // Text that is not a number is as invalid as zero or a negative age, whereas an empty Max-Age,
    // below, means no limit and is valid.
    for (const char* bad : {"0", "-5", "abc"}) {
        Cookie k;
        k.maxAge = bad;
        EXPECT_EQ(k.maxAgeValid(), 0u) << bad;
    }
    for (const char* good : {"10", ""}) {
        Cookie k;
        k.maxAge = good;
        EXPECT_EQ(k.maxAgeValid(), 1u) << good;
    }
    Cookie clear;
    clear.makeClearCookie();
    // The quote marks are part of the stored text, and hasExpired must still read the date inside
    // them as past.
    EXPECT_STREQ(clear.expires.c_str(), "\"Sun, 01-Jan-1995 01:00:00 GMT\"");
    EXPECT_EQ(clear.hasExpired(), 1u);
    Cookie max;
    max.makeMaxExpiry();
    EXPECT_STREQ(max.expires.c_str(), "Tue, 19-Jan-2038 03:14:07 GMT");
    Cookie later;
    later.expires = "Sat, 01 Sep 2040 00:00:00 GMT";  // beyond 32-bit time
    EXPECT_EQ(later.hasExpired(), 0u);
    // hasExpired fills in expiryTime, so the field is read after the call. The bound lies above
    // 2147483647, the largest signed 32-bit value, so a time cut to that size cannot pass.
    EXPECT_GT(later.expiryTime, int64_t{2208988800});
    Cookie junk;
    junk.expires = "not a date";
    // An unreadable date counts as expired and leaves -1, while a cookie with no Expires at all,
    // below, is not expired.
    EXPECT_EQ(junk.hasExpired(), 1u);
    EXPECT_EQ(junk.expiryTime, -1);
    Cookie none;
    EXPECT_EQ(none.hasExpired(), 0u);

    Cookie a;
    a.name = "n";
    a.path = "/x";
    Cookie b;
    b.name = "N";
    b.path = "/y";
    EXPECT_EQ(a.hasChanged(nullptr), 0u);
    EXPECT_EQ(a.hasChanged(&b), 0u);
    EXPECT_EQ(a.isEqual(&b), 0u);
    b.path = "/x";
    EXPECT_EQ(a.isEqual(&b), 1u);
    // The two were just found equal by name, in any case, and path. Only the value differs now,
    // and that is what hasChanged reports.
    b.value = "v";
    EXPECT_EQ(a.hasChanged(&b), 1u);
}

TEST(Cookie, TextFormRoundTrips) {
    Cookie k;
    k.name = "n";
    k.value = "v";
    k.comment = "c";
    k.domain = "d";
    // Placeholders such as m and e show that the texts are written out and read back without being
    // checked as numbers or dates.
    k.maxAge = "m";
    k.expires = "e";
    k.path = "p";
    k.version = "1";
    k.secure = 1;
    k.httpOnly = 1;
    ZUTF8String text;
    k.appendToString(&text);
    EXPECT_STREQ(text.c_str(), "n=v; Comment=c; Domain=d; Max-Age=m; Expires=e; Path=p; Version=1; Secure; HttpOnly");
    Cookie back;
    back.fromString(text.c_str());
    EXPECT_STREQ(back.name.c_str(), "n");
    EXPECT_STREQ(back.value.c_str(), "v");
    EXPECT_STREQ(back.comment.c_str(), "c");
    EXPECT_STREQ(back.domain.c_str(), "d");
    EXPECT_STREQ(back.maxAge.c_str(), "m");
    EXPECT_STREQ(back.expires.c_str(), "e");
    EXPECT_STREQ(back.path.c_str(), "p");
    // Version does not survive the trip: appendToString writes it but fromString does not store
    // it.
    EXPECT_STREQ(back.version.c_str(), "");
    EXPECT_EQ(back.secure, 1);
    EXPECT_EQ(back.httpOnly, 1);

    struct Trip {
        const char* text;
        const char* path;
        uint8_t secure;
    } trips[] = {{"SID=abc; Path=/; Secure", "/", 1}, {"a=", "", 0}, {"=v; Path=/x", "/x", 0},
                 {"k=v; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/", "/", 0}};
    for (const Trip& t : trips) {
        Cookie c;
        c.fromString(t.text);
        ZUTF8String again;
        c.appendToString(&again);
        // The text must come back byte for byte, so a new row has to list its attributes in the
        // order appendToString writes them, for example Expires before Path.
        EXPECT_STREQ(again.c_str(), t.text);
        EXPECT_STREQ(c.path.c_str(), t.path);
        EXPECT_EQ(c.secure, t.secure);
    }

    // A quoted value (or attribute text) is read as one: a ';' inside the quotes does not end
    // it, and what looks like an attribute inside it is not one.
    struct Quoted {
        // The quotes stay in the stored value, and text after the closing quote up to the ';'
        // still belongs to it. A quote that is never closed takes the rest of the text.
        const char* text;
        const char* value;
        const char* path;
        const char* comment;
        uint8_t secure;
    } quoted[] = {
        {"n=\"a;b\"; Path=/", "\"a;b\"", "/", "", 0},
        {"n=\"a;b\"", "\"a;b\"", "", "", 0},
        {"n=\"a; Path=/evil; Secure\"; Path=/ok", "\"a; Path=/evil; Secure\"", "/ok", "", 0},
        {"n=\"\"; Secure", "\"\"", "", "", 1},
        {"n=\"a;b\"x; Path=/p", "\"a;b\"x", "/p", "", 0},
        {"n=\"open;ended", "\"open;ended", "", "", 0},
        {"n=v; Comment=\"a; Path=/c\"; Path=/p; Secure", "v", "/p", "\"a; Path=/c\"", 1},
    };
    for (const Quoted& q : quoted) {
        SCOPED_TRACE(q.text);
        Cookie c;
        c.fromString(q.text);
        EXPECT_STREQ(c.name.c_str(), "n");
        EXPECT_STREQ(c.value.c_str(), q.value);
        EXPECT_STREQ(c.path.c_str(), q.path);
        EXPECT_STREQ(c.comment.c_str(), q.comment);
        EXPECT_EQ(c.secure, q.secure);
        ZUTF8String again;
        c.appendToString(&again);
        EXPECT_STREQ(again.c_str(), q.text);
    }
    Cookie noEquals;
    noEquals.fromString("justname");
    EXPECT_STREQ(noEquals.name.c_str(), "justname");
    // A null target must simply be tolerated; the check is that the call returns.
    k.appendToString(nullptr);
}

}  // namespace
