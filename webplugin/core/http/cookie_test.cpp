/*
 * Checks how request and response cookies are parsed, changed and written back, singly and in
 * sets. Text goes in through a reference, a cursor or separate fields and comes out as a plain
 * string through the small helpers, so the comparisons pin order and spelling as well as values.
 * Parsed cookies refer into the text they were given, so a test keeps that text alive for as long
 * as a cookie or set is read. Each test builds its own cookies and sets and shares no state with
 * the others. Error codes are compared as exact numbers, so renumbering one breaks the tests that
 * name it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/http/cookie.h"
#include "webplugin/core/http/cookie_set.h"
#include "webplugin/core/http/http_status.h"

namespace {

using Ref = GTWStringRefT<char>;

// Copies by length, not up to a NUL: a name or value may lie in the middle of a header, where no
// NUL follows it.
std::string str(const Ref& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}
// Refers to the caller's characters, so the text must outlive what is built from the result.
// Literals do; the c_str() of a std::string is good only until that string changes or ends.
Ref ref(const char* text) {
    Ref r(nullptr, &gtw_strcmp, &gtw_string_hasher);
    r.set(text);
    return r;
}
// Covers the string by pointer and length, so pass a named string that stays unchanged while the
// cursor is in use.
GTWBufferCursor cursorOver(const std::string& s) {
    GTWBufferCursor c;
    c.set(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size()));
    return c;
}

// A failure is turned into "error N", N in decimal, so a comparison with the expected form fails
// and shows the code.
template <class Cookie>
std::string form(Cookie& c) {
    GTWNCPString out;
    int rc = c.get(&out);
    return rc == 0 ? std::string(out.getData(), static_cast<size_t>(out.getLen()))
                   : "error " + std::to_string(rc);
}

// Takes the set by non-const reference because writing the header may first have to parse the held
// text; a parse failure then shows up here as "error N".
std::string header(GTWReqCookieSet& set) {
    GTWNCPString out;
    int rc = set.getHeaderValue(&out);
    return rc == 0 ? std::string(out.getData(), static_cast<size_t>(out.getLen()))
                   : "error " + std::to_string(rc);
}

// Every cookie of a response set in its Set-Cookie form, one per header.
std::vector<std::string> headers(GTWRespCookieSet& set) {
    // Walks in list order, so the tests that compare the result also pin where the set placed each
    // cookie.
    std::vector<std::string> v;
    for (auto it = set.begin(); it != set.end(); ++it) {
        v.push_back(form(**it));
    }
    return v;
}

// ---- Request cookies ----------------------------------------------------------------------

TEST(GTWCookieTest, RequestCookieFields) {
    std::string text = "a=1; $Path=/x; $Domain=.example";
    GTWBufferCursor cursor = cursorOver(text);
    GTWReqCookie c;
    ASSERT_EQ(c.set(cursor), 0);
    GTWStringRef name;
    GTWNCPStringRef part;
    ASSERT_EQ(c.getName(&name), 0);
    EXPECT_EQ(str(name), "a");
    ASSERT_EQ(c.getPath(&part), 0);
    EXPECT_EQ(str(part), "/x");
    ASSERT_EQ(c.getDomain(&part), 0);
    EXPECT_EQ(str(part), ".example");
    ASSERT_EQ(c.setName(GTWStringRef("a")), 0);  // field state: the form is rebuilt
    EXPECT_EQ(form(c), "a=1; $Path=/x; $Domain=.example");

    // Spaces around the names and the equals signs are accepted, and the untouched text is written
    // back with them.
    GTWReqCookie spaced(ref("a = 1 ; $Path = /x"));
    int len = 0;
    ASSERT_EQ(spaced.getLen(&len), 0);
    EXPECT_EQ(form(spaced), "a = 1 ; $Path = /x");  // the text is its own form
    // The space after the equals sign is dropped, but the one before the semicolon stays part of
    // the value.
    ASSERT_EQ(spaced.getValue(&part), 0);
    EXPECT_EQ(str(part), "1 ");

    // The first read of a cookie held as text parses it and gives the field.
    GTWReqCookie held(ref("h=2; $Domain=d"));
    ASSERT_EQ(held.getName(&name), 0);
    EXPECT_EQ(str(name), "h");
    GTWRespCookie heldResponse(ref("r=3; Max-Age=9"), nullptr);
    ASSERT_EQ(heldResponse.getMaxAge(&part), 0);
    EXPECT_EQ(str(part), "9");

    // A name without an equals sign has no value to read, yet setting the name works and the
    // rebuilt form then has an empty value.
    GTWReqCookie bare(ref("a"));
    EXPECT_EQ(bare.getValue(&part), 0x35F02002);
    ASSERT_EQ(bare.setName(GTWStringRef("a")), 0);
    EXPECT_EQ(form(bare), "a=");

    // A null path and domain mean the cookie has none, so the form has no $Path or $Domain.
    GTWReqCookie parts(GTWStringRef("n"), ref("v"), nullptr, nullptr);
    EXPECT_EQ(form(parts), "n=v");
    ASSERT_EQ(parts.takeOwnership(), 0);
}

TEST(GTWCookieTest, BuiltCookiesNeverCarryLineBreaks) {
    GTWReqCookie c(GTWStringRef("a"), ref("1"), nullptr, nullptr);
    // A refused setter must leave the old value in place, which the unchanged form on the next
    // line shows.
    EXPECT_EQ(c.setValue(ref("1\r\nX-Injected: 1")), static_cast<int>(GTW_S_SYS_INVALID));
    EXPECT_EQ(form(c), "a=1");
    EXPECT_EQ(c.setPath(ref("/\n")), static_cast<int>(GTW_S_SYS_INVALID));
    std::string nul("x\0y", 3);
    Ref withNul(nullptr, &gtw_strcmp, &gtw_string_hasher);
    // The length is given because the NUL sits inside the text; measured as a C string it would
    // end after "x" and the refusal would not be tested.
    withNul.set(nul.data(), 3);
    EXPECT_EQ(c.setDomain(withNul), static_cast<int>(GTW_S_SYS_INVALID));
    // A constructor cannot return a code, so the refusal of its value comes out of the first call
    // that measures the cookie.
    GTWReqCookie made(GTWStringRef("a"), ref("1\r\n"), nullptr, nullptr);
    int len = 0;
    EXPECT_EQ(made.getLen(&len), static_cast<int>(GTW_S_SYS_INVALID));
    GTWRespCookie resp(GTWStringRef("a"), ref("1"), nullptr, nullptr, nullptr, nullptr, -1, -1);
    EXPECT_EQ(resp.setComment(ref("c\rd")), static_cast<int>(GTW_S_SYS_INVALID));
    EXPECT_EQ(resp.setMaxAge(ref("1\n")), static_cast<int>(GTW_S_SYS_INVALID));
    // An escaped line break inside a quoted value is refused when the cookie is written, and
    // a set does not take a copy of it.
    GTWReqCookie quoted(ref("a=\"x\\\ry\""));
    EXPECT_EQ(quoted.getLen(&len), static_cast<int>(GTW_S_SYS_INVALID));
    GTWReqCookieSet requestSet;
    // The bad cookie fails the call, but the good one before it stays in the set; the response set
    // below behaves the same way.
    EXPECT_EQ(requestSet.setFromHeaderValue(ref("b=1; a=\"x\\\ry\"")), static_cast<int>(GTW_S_SYS_INVALID));
    EXPECT_EQ(header(requestSet), "b=1");
    GTWRespCookieSet responseSet;
    EXPECT_EQ(responseSet.setFromHeaderValue(ref("b=1, a=\"x\\\ry\"; Path=/")), static_cast<int>(GTW_S_SYS_INVALID));
    EXPECT_EQ(headers(responseSet), std::vector<std::string>{"b=1"});
}

TEST(GTWCookieTest, RequestCookieSets) {
    // $Version counts as the version of the set only at the start of the header; after a cookie it
    // is a cookie of that name. A line break ends the header unless a space follows it, which
    // continues the line. Empty parts between semicolons are skipped, and a $Path behind them
    // still belongs to the cookie before. A cookie without a path counts as "/", length 1, so a=2
    // at "/x", length 2, moves ahead of a=1. The value 99999999999 comes out modulo 2^32: less 23
    // * 4294967296 it is 1215752191.
    struct Case {
        const char* header;
        int rc;
        int version;  // -1: none
        const char* rebuilt;
    } cases[] = {
        {"$Version=1; a=1; $Path=/a", 0, 1, "$Version=1; a=1; $Path=/a"},
        {"a=1; a=2", 0, -1, "a=1; a=2"},  // a repeat is another cookie, behind the first
        {"a=1; a=2; $Path=/x", 0, -1, "a=2; $Path=/x; a=1"},
        {"a=1; $Path=/x; a=2; $Path=/y", 0, -1, "a=1; $Path=/x; a=2; $Path=/y"},
        {"$Version=x; a=1", 0, -1, "a=1"},
        {"$Version a=1", 0x35F02056, -1, "error 904929366"},  // stays unparsed
        {"$Version=1 a=1", 0, -1, ""},
        {" ;a=1", 0, -1, "a=1"},
        {"a=1\r\nb=2", 0, -1, "a=1"},
        {"a=1;\r\n b=2", 0, -1, "a=1; b=2"},
        {"a=1; $Version=1", 0, -1, "a=1; $Version=1"},
        {"", 0, -1, ""},
        {"a=1;;$Path=/x", 0, -1, "a=1; $Path=/x"},
        {"sid=abc123; pref=\"dark\"", 0, -1, "sid=abc123; pref=\"dark\""},
        {"$Version=99999999999; a=1", 0, 1215752191, "$Version=1215752191; a=1"},
    };
    for (const Case& c : cases) {
        GTWReqCookieSet set;
        EXPECT_EQ(set.setFromHeaderValue(ref(c.header)), c.rc) << c.header;
        int version = -1;
        // Puts -1 back on failure, so a header without a version and one that cannot be parsed
        // both read as "none".
        if (set.getVersion(&version) != 0) {
            version = -1;
        }
        EXPECT_EQ(version, c.version) << c.header;
        // For the row that stays unparsed, the expected 904929366 is 0x35F02056 in decimal, the
        // same code the set call gave.
        EXPECT_EQ(header(set), c.rebuilt) << c.header;
    }
}

TEST(GTWCookieTest, RequestSetChangesByNameAndPath) {
    GTWReqCookieSet set;
    ASSERT_EQ(set.setFromHeaderValue(ref("a=1; $Path=/x/y/z; a=2; $Path=/x/y; b=3")), 0);
    EXPECT_EQ(header(set), "a=1; $Path=/x/y/z; a=2; $Path=/x/y; b=3");
    Ref x = ref("/x");
    // "A" matches "a" without regard to case. Both held cookies have paths below "/x", so the new
    // one replaces the two of them and stands where they stood, before b.
    ASSERT_EQ(set.setCookieByName(GTWStringRef("A"), ref("9"), &x, nullptr), 0);
    EXPECT_EQ(header(set), "a=9; $Path=/x; b=3");

    GTWReqCookieSet other;
    ASSERT_EQ(other.setFromHeaderValue(ref("a=1; $Path=/x/y; a=2; c=1")), 0);
    ASSERT_EQ(other.setCookieByName(GTWStringRef("a"), ref("n"), &x, nullptr), 0);
    EXPECT_EQ(header(other), "a=n; $Path=/x; a=2; c=1");  // the cookie at "/" stays
    // A null path removes the cookies of the name at every path, here those at "/x" and at "/".
    ASSERT_EQ(other.removeCookie(GTWStringRef("a"), nullptr), 0);
    EXPECT_EQ(header(other), "c=1");

    GTWReqCookieSet paths;
    ASSERT_EQ(paths.setFromHeaderValue(ref("a=1; $Path=/x; a=2; b=1")), 0);
    // With a path given, only the cookie at exactly that path goes; a=2, which counts as "/",
    // stays.
    ASSERT_EQ(paths.removeCookie(GTWStringRef("a"), &x), 0);
    EXPECT_EQ(header(paths), "a=2; b=1");
    // A name the set does not hold yet goes to the end of the list.
    ASSERT_EQ(paths.setCookie(GTWStringRef("z"), ref("1"), nullptr, nullptr), 0);
    EXPECT_EQ(header(paths), "a=2; b=1; z=1");
    EXPECT_EQ(paths.setVersion(-1), 0);
    ASSERT_EQ(paths.setVersion(1), 0);
    EXPECT_EQ(header(paths), "$Version=1; a=2; b=1; z=1");

    // Hand-over: the set owns the cookie and keeps its texts valid after deleting it.
    auto* given = new GTWReqCookie(GTWStringRef("b"), ref("owned"), nullptr, nullptr);
    // After this call the test must not delete the cookie. It has no path, like the b=1 already
    // held, so it replaces that one in place, between a and z.
    ASSERT_EQ(paths.setCookie(given, true), 0);
    EXPECT_EQ(header(paths), "$Version=1; a=2; b=owned; z=1");

    GTWReqCookieSet copy(paths);
    EXPECT_EQ(header(copy), header(paths));
    int n = 0;
    // The name iterator skips to the next match by itself and becomes null after the last, which
    // equals end(). "Z" finding z shows that the look-up ignores case.
    for (auto it = copy.beginName(GTWStringRef("Z")); it != copy.end(); ++it) {
        ++n;
    }
    EXPECT_EQ(n, 1);
}

// A browser sends the cookies of a name longest path first, without paths: the first one is
// the one a look-up finds. A cookie set by a module replaces the browser's cookie of its name
// and path, whatever domain it names (the header carries none).
TEST(GTWCookieTest, RequestSetKeepsTheBrowsersOrder) {
    // In the second row the path lengths are 1, 6 and 4, which gives b, c, a. The other rows have
    // no paths, so their cookies tie at "/" and keep the order of the header.
    struct Case {
        const char* header;
        std::vector<std::string> values;  // of "sid", in look-up order
    } cases[] = {
        {"sid=specific; other=1; sid=general", {"specific", "general"}},
        {"sid=a; $Path=/; sid=b; $Path=/app/x; sid=c; $Path=/app", {"b", "c", "a"}},
        {"SID=upper; sid=lower", {"upper", "lower"}},
    };
    for (const Case& c : cases) {
        GTWReqCookieSet set;
        ASSERT_EQ(set.setFromHeaderValue(ref(c.header)), 0) << c.header;
        std::vector<std::string> got;
        for (auto it = set.beginName(GTWStringRef("sid")); it != set.end(); ++it) {
            GTWNCPStringRef value;
            ASSERT_EQ(it->getValue(&value), 0);
            got.push_back(str(value));
        }
        EXPECT_EQ(got, c.values) << c.header;
    }
    GTWReqCookieSet set;
    ASSERT_EQ(set.setFromHeaderValue(ref("sid=old; b=1")), 0);
    Ref root = ref("/");
    Ref domain = ref(".example.com");
    // The held sid has neither path nor domain. It counts as "/", and in a request set a missing
    // domain matches any, so the new cookie replaces it; the count of 1 below shows that it was
    // not added beside it.
    ASSERT_EQ(set.setCookie(GTWStringRef("sid"), ref("new"), &root, &domain), 0);
    GTWNCPStringRef value;
    ASSERT_EQ((*set.beginName(GTWStringRef("sid")))->getValue(&value), 0);
    EXPECT_EQ(str(value), "new");
    int n = 0;
    for (auto it = set.beginName(GTWStringRef("sid")); it != set.end(); ++it) {
        ++n;
    }
    EXPECT_EQ(n, 1);
}

// A set holds at most kMaxOfAName cookies of a name, so that a header of one name repeated
// thousands of times costs no more than its length: the next is refused, replacing one held
// still works.
TEST(GTWCookieTest, OneNameGivenTooOftenIsRefused) {
    const uint32_t most = GTWReqCookieSet::kMaxOfAName;
    std::string full, over;
    // With a limit of 64 this builds a=0 to a=63, just what a set may hold; the a=x added below is
    // the 65th.
    for (uint32_t i = 0; i < most; ++i)
        full += (i ? "; a=" : "a=") + std::to_string(i);
    over = full + "; a=x; b=1";
    GTWReqCookieSet request;
    EXPECT_EQ(request.setFromHeaderValue(ref(full.c_str())), 0);
    EXPECT_EQ(request.setFromHeaderValue(ref(over.c_str())), 0x35F02057);
    std::string responses, tooMany;
    // Each cookie needs its own path here, "/0" to "/63": unlike a request header, a response set
    // lets a cookie of the same name, path and domain replace the earlier one, so plain repeats
    // would never reach the limit.
    for (uint32_t i = 0; i < most; ++i)
        responses += (i ? ", a=1; Path=/" : "a=1; Path=/") + std::to_string(i);
    tooMany = responses + ", a=1; Path=/x";
    GTWRespCookieSet response;
    EXPECT_EQ(response.setFromHeaderValue(ref(responses.c_str())), 0);
    EXPECT_EQ(headers(response).size(), most);
    Ref p0 = ref("/0");
    // Works on a full set because the cookie at "/0" is replaced and no 65th is added, so the size
    // stays at 64.
    EXPECT_EQ(response.setCookie(GTWStringRef("a"), ref("2"), &p0, nullptr, nullptr, nullptr, -1,
                                 -1),
              0);
    EXPECT_EQ(headers(response).size(), most);
    GTWRespCookieSet refused;
    EXPECT_EQ(refused.setFromHeaderValue(ref(tooMany.c_str())), 0x35F02057);
}

TEST(GTWCookieTest, LargeHeadersParseAsCookiesGivenOneByOne) {
    // Many names (past what a small index holds), names again in another letter case, paths
    // before and after their parents, and a path that fits no cookie of its name far in.
    std::vector<std::string> parts;
    // Gives 150 + 50 + 2 * 30 = 260 parts. For i = 0 they are n0=0, N0=up at "/a/b", n0=mid at
    // "/a" and n0=again, which the set orders as up, mid, 0, again: path lengths 4, 2, 1, 1, with
    // the tie kept in the order given.
    for (int i = 0; i < 150; ++i) {
        parts.push_back("n" + std::to_string(i) + "=" + std::to_string(i));
        if (i % 3 == 0) {
            parts.push_back("N" + std::to_string(i) + "=up; $Path=/a/b");
        }
        if (i % 5 == 0) {
            parts.push_back("n" + std::to_string(i) + "=mid; $Path=/a");
            parts.push_back("n" + std::to_string(i) + "=again");
        }
    }
    for (int i = 0; i < 40; ++i) {
        // A shorter path of "p" goes behind the first "p", before the first "q".
        std::string p = "p" + std::to_string(i) + "=", q = "q" + std::to_string(i) + "=";
        // For each i the set must end up with p=1, p=2, q=3, q=1: p=2 has to be linked in before a
        // q that is already there, and q=3 at "/z" goes ahead of q=1 at "/".
        for (const std::string& part : {p + "1; $Path=/x/y", q + "1", p + "2", q + "3; $Path=/z"}) {
            parts.push_back(part);
        }
    }
    std::vector<std::string> conflicting = parts;
    // Lands just before n115=115, far behind the cookies of n3. Its path has length 2, so it
    // belongs between N3=up at "/a/b" and n3=3 at "/".
    conflicting.insert(conflicting.begin() + 200, "n3=x; $Path=/c");
    // Kept across the rounds so that one set takes several large headers in turn. The text of a
    // round ends with that round, so the set must be given a new header before it is read again.
    GTWReqCookieSet parsed;
    for (const auto& cookies : {parts, conflicting}) {
        std::string text;
        GTWReqCookieSet given;
        int givenRc = 0;
        for (const std::string& part : cookies) {
            text += (text.empty() ? "" : "; ") + part;
            // Adding stops at the first failure, while the header text still gets every part; both
            // ways must report the same code and hold the same cookies.
            if (givenRc == 0) {
                GTWReqCookie cookie(ref(part.c_str()));
                // Without hand-over the set keeps its own copy, so the local cookie may end here.
                // The last argument lets a repeat such as n0=again stand behind n0=0, as in a
                // parsed header, instead of replacing it.
                givenRc = given.setCookie(&cookie, false, true);  // as the header gives them
            }
        }
        EXPECT_EQ(parsed.setFromHeaderValue(ref(text.c_str())), givenRc);
        EXPECT_EQ(header(parsed), header(given));
    }
    EXPECT_EQ(parsed.setFromHeaderValue(ref("a=1; A=2")), 0);  // the nodes are used again
    EXPECT_EQ(header(parsed), "a=1; A=2");

    std::string text;
    std::vector<std::string> responseParts;  // the given cookies refer to them
    GTWRespCookieSet given;
    // Filled completely before a cookie refers to it: a growing vector moves its strings, and
    // short strings often keep their characters inside the object, so earlier references would be
    // left dangling.
    for (int i = 0; i < 80; ++i) {
        // The numbers run from 0 to 59, and i = 60 to 79 gives 0 to 19 once more, partly in the
        // other letter case: S0=0, then s0=60. Each of those replaces the earlier cookie, which
        // leaves 60.
        responseParts.push_back((i % 7 == 0 ? "S" : "s") + std::to_string(i % 60) + "=" + std::to_string(i));
    }
    for (const std::string& part : responseParts) {
        text += (text.empty() ? "" : ", ") + part;
        ASSERT_EQ(given.setCookie(ref(part.c_str())), 0);
    }
    GTWRespCookieSet set;
    ASSERT_EQ(set.setFromHeaderValue(ref(text.c_str())), 0);
    EXPECT_EQ(headers(set), headers(given));
    EXPECT_EQ(headers(set).size(), 60u);
}

// ---- Response cookies ---------------------------------------------------------------------

TEST(GTWCookieTest, ResponseCookieAttributes) {
    // Each malformed attribute has its own code: a missing name-value pair, an empty path, an
    // attribute without its value, a value on Secure, a version that is not a number. SameSite is
    // accepted but not kept as a field, so it is in the original text and gone from the rebuilt
    // form. Rebuilding also puts Expires behind Path, whatever the order given.
    struct Case {
        const char* text;
        int rc;
        const char* rebuilt;  // the form built from the fields
    } cases[] = {
        {"a=1; Path=/; Max-Age=3600; Version=1", 0, "a=1; Path=/; Max-Age=3600; Version=1"},
        {"a=1; Secure", 0, "a=1; Secure"},
        {"a=1; secure", 0, "a=1; Secure"},
        {"a=1; Secure=yes", 0x35F02051, ""},
        {"a=1; HttpOnly", 0, "a=1; HttpOnly"},
        {"a=1; SameSite=Lax; HttpOnly", 0, "a=1; HttpOnly"},
        {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Path=/",
         0, "a=1; Path=/; Expires=Wed, 09 Jun 2021 10:18:14 GMT"},
        {"a=1; expires=Thu, 31-Dec-37 23:55:55 GMT", 0, "a=1; Expires=Thu, 31-Dec-37 23:55:55 GMT"},
        {"a", 0x35F0204A, ""},
        {"a=1;", 0x35F0204B, ""},
        {"a=1; Path=", 0x35F0204C, ""},
        {"a=1; Path", 0x35F0204E, ""},
        {"a=1; Max-Age", 0x35F02050, ""},
        {"a=1; Version=1a", 0x35F02054, ""},
        {"a=1; Comment=two words", 0, "a=1; Comment=two words"},
        {"a=1; Domain=.d; Path=/p", 0, "a=1; Domain=.d; Path=/p"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        GTWBufferCursor cursor = cursorOver(text);
        GTWRespCookie cookie;
        EXPECT_EQ(cookie.set(cursor), c.rc) << c.text;
        if (c.rc != 0) {
            // A refused cookie has no form to compare; the empty strings in those rows are
            // placeholders.
            continue;
        }
        EXPECT_EQ(form(cookie), text) << "the text is its own form";
        // Has to follow the check of the original text: setting even the same name makes the
        // cookie write itself from its fields from then on.
        ASSERT_EQ(cookie.setName(GTWStringRef("a")), 0);
        EXPECT_EQ(form(cookie), c.rebuilt) << c.text;
    }
    GTWRespCookie all(GTWStringRef("a"), ref("1"), nullptr, nullptr, nullptr, nullptr, 1, true, 1);
    Ref p = ref("/p"), d = ref("d"), cm = ref("c"), ma = ref("10");
    // The attributes are written in a fixed order of their own, not in that of the arguments: the
    // path is passed before the domain and the comment but written after both.
    GTWRespCookie full(GTWStringRef("a"), ref("1"), &p, &d, &cm, &ma, 1, true, 1);
    EXPECT_EQ(form(full), "a=1; Comment=c; Domain=d; Path=/p; Max-Age=10; Version=1; Secure; HttpOnly");
    // Here 0 gives a known "not secure" and -1 leaves the version out. Neither writes anything, so
    // the form is just the name and value.
    GTWRespCookie insecure(GTWStringRef("a"), ref("1"), nullptr, nullptr, nullptr, nullptr, 0, -1);
    // Starts as true, so the false checked below must have been written by the getter.
    bool secure = true;
    ASSERT_EQ(insecure.getSecure(&secure), 0);
    EXPECT_FALSE(secure);
    EXPECT_EQ(form(insecure), "a=1");
}

TEST(GTWCookieTest, ResponseCookieSets) {
    // A comma starts the next cookie, except the one behind the weekday in an Expires date, and a
    // comma at the end adds nothing. The control character in a=1\x01 fails the call, yet a=1 is
    // still in the set. SameSite and Partitioned are accepted and dropped.
    struct Case {
        const char* header;
        int rc;
        std::vector<std::string> cookies;  // each as the set writes it
    } cases[] = {
        {"a=1; Path=/, b=2", 0, {"a=1; Path=/", "b=2"}},
        {"a=1; Path=/; HttpOnly", 0, {"a=1; Path=/; HttpOnly"}},
        {"a=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT, b=2", 0,
         {"a=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT", "b=2"}},
        {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", 0,
         {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT"}},
        {"a=1,", 0, {"a=1"}},
        {"a=1\x01", 0x35F02056, {"a=1"}},
        {"a=1; Path=/x, a=2; Path=/y", 0, {"a=1; Path=/x", "a=2; Path=/y"}},
        {"s=1; Secure; SameSite=None; Partitioned", 0, {"s=1; Secure"}},
    };
    for (const Case& c : cases) {
        GTWRespCookieSet set;
        EXPECT_EQ(set.setFromHeaderValue(ref(c.header)), c.rc) << c.header;
        EXPECT_EQ(headers(set), c.cookies) << c.header;
    }
    GTWRespCookieSet set;
    ASSERT_EQ(set.setFromHeaderValue(ref("a=1; Path=/; Domain=x")), 0);
    // Adds to the cookies held instead of starting over. The domains x and y differ, so a=9 does
    // not replace a=1; it goes behind it, as their paths have the same length, and thereby ahead
    // of b=2, which was given first.
    ASSERT_EQ(set.addFromHeaderValue(ref("b=2, a=9; Path=/; Domain=y; Max-Age=5")), 0);
    EXPECT_EQ(headers(set), (std::vector<std::string>{"a=1; Domain=x; Path=/",
                                                      "a=9; Domain=y; Path=/; Max-Age=5", "b=2"}));
    Ref p = ref("/p");
    ASSERT_EQ(set.setCookie(GTWStringRef("c"), ref("3"), &p, nullptr, nullptr, nullptr, 1, 1), 0);
    EXPECT_EQ(headers(set).back(), "c=3; Path=/p; Version=1; Secure");
    GTWRespCookieSet copy(set);
    EXPECT_EQ(headers(copy), headers(set));
    // Takes out both cookies named a, whatever their domains, so b and c remain of the four.
    ASSERT_EQ(set.removeCookie(GTWStringRef("A"), nullptr), 0);
    EXPECT_EQ(headers(set).size(), 2u);
    int n = 0;
    for (auto it = copy.beginName(GTWStringRef("b")); it != copy.end(); ++it) {
        GTWNCPStringRef value;
        ASSERT_EQ(it->getValue(&value), 0);
        EXPECT_EQ(str(value), "2");
        ++n;
    }
    EXPECT_EQ(n, 1);
}

// Name, domain and path identify a response cookie: another domain or path is another cookie,
// the same ones (domains without regard to case or a leading dot) replace it whole. Cookies of
// a name stand longest path first.
TEST(GTWCookieTest, ResponseSetIdentityIsNameDomainAndPath) {
    // Unlike in a request set, a cookie without a domain is a different cookie from one with a
    // domain, so the second row keeps both. A replacement takes over nothing: Secure and HttpOnly
    // of the old cookie are gone. The row with five paths sorts by the lengths 6, 6, 4, 2, 1, and
    // the two of length 6 keep the order given.
    struct Case {
        const char* header;
        std::vector<std::string> cookies;
    } cases[] = {
        {"a=1; Path=/; Domain=x.example, a=2; Path=/; Domain=y.example",
         {"a=1; Domain=x.example; Path=/", "a=2; Domain=y.example; Path=/"}},
        {"a=1; Path=/; Domain=x.example, a=2; Path=/",
         {"a=1; Domain=x.example; Path=/", "a=2; Path=/"}},
        {"a=1; Path=/; Domain=X.Example, a=2; Path=/; Domain=.x.example; Max-Age=0",
         {"a=2; Domain=.x.example; Path=/; Max-Age=0"}},
        {"a=1; Path=/; Secure; HttpOnly, a=2; Path=/", {"a=2; Path=/"}},
        {"a=1; Path=/, a=2; Path=/app/x, a=3; Path=/app, a=4; Path=/b, a=5; Path=/app/y",
         {"a=2; Path=/app/x", "a=5; Path=/app/y", "a=3; Path=/app", "a=4; Path=/b",
          "a=1; Path=/"}},
        {"a=1, b=1, a=2; Path=/long, b=2; Domain=d.example",
         {"a=2; Path=/long", "a=1", "b=1", "b=2; Domain=d.example"}},
    };
    for (const Case& c : cases) {
        GTWRespCookieSet set;
        ASSERT_EQ(set.setFromHeaderValue(ref(c.header)), 0) << c.header;
        EXPECT_EQ(headers(set), c.cookies) << c.header;
    }
    // The setter replaces by name, path and domain alike.
    GTWRespCookieSet set;
    Ref root = ref("/");
    Ref x = ref("x.example");
    Ref y = ref("y.example");
    ASSERT_EQ(set.setCookie(GTWStringRef("s"), ref("1"), &root, &x, nullptr, nullptr, 1, -1), 0);
    ASSERT_EQ(set.setCookie(GTWStringRef("s"), ref("2"), &root, &y, nullptr, nullptr, -1, -1), 0);
    // Matches the first cookie by name, path and domain and takes its place ahead of s=2. The
    // Secure of the old cookie does not carry over, since -1 leaves it out.
    ASSERT_EQ(set.setCookie(GTWStringRef("s"), ref("3"), &root, &x, nullptr, nullptr, -1, -1), 0);
    EXPECT_EQ(headers(set), (std::vector<std::string>{"s=3; Domain=x.example; Path=/",
                                                      "s=2; Domain=y.example; Path=/"}));
}

}  // namespace
