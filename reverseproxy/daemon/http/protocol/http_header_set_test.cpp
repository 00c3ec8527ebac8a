// The header set (index table, join rule, iteration order, sizes, copies, reuse), the header
// token iterator, the form-argument set and the container templates under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/protocol/http_header_token_iterator.h"
#include "reverseproxy/daemon/http/protocol/http_post_args_set.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// Checks the header containers by driving them through their public calls and comparing what a
// later look-up or a full walk returns. walk() flattens a set into name and value pairs in
// iteration order, and since it copies the text, its result can be compared after the set has
// changed. The two tests that read the name tables first require http_header_tables_init() to
// return 0. Two pieces of state outlive a single check: the strip setting in vx_cfg, which its
// test saves and restores, and Counted::live, which falls back to 0 when its test ends.
std::vector<std::pair<std::string, std::string>> walk(const HTTPHeaderSet& set) {
    std::vector<std::pair<std::string, std::string>> out;
    HTTPHeaderSetIterator it(&set);
    while (it.moveNext()) {
        out.emplace_back(it.getHeaderName().c_str(), it.getHeaderValue().c_str());
    }
    return out;
}

TEST(HTTPHeaderSet, SameTextAtEveryLengthAndPlace) {
    // Lengths across the word and memcmp ranges; each byte changed in turn (the text compared
    // sits at an odd address, in a longer buffer).
    for (size_t n = 0; n <= 40; ++n) {
        std::string text(n, 'a');
        // Neighbouring bytes differ, so a comparison that reads from the wrong offset is caught; a
        // run of one letter would hide it.
        for (size_t i = 0; i < n; ++i) {
            text[i] = static_cast<char>('A' + i % 26);
        }
        const ZUTF8String s(text.c_str(), n);
        // The '#' on each side means that a read past either end meets a foreign byte and not a
        // terminator, so the length argument alone has to bound the comparison.
        std::string buffer = "#" + text + "#";
        EXPECT_TRUE(http_same_text(s, buffer.data() + 1, n)) << n;
        // A shorter length must fail although every byte within it matches. Length 0 is left out
        // because n - 1 would wrap around to a huge size_t.
        if (n > 0) {
            EXPECT_FALSE(http_same_text(s, buffer.data() + 1, n - 1)) << n;
        }
        for (size_t i = 0; i < n; ++i) {
            std::string other = buffer;
            // Flipping bit 0x20 turns a capital into its small letter ('A' 0x41 becomes 'a' 0x61),
            // so this also shows that the comparison is case-sensitive.
            other[1 + i] ^= 0x20;
            EXPECT_FALSE(http_same_text(s, other.data() + 1, n)) << n << " at " << i;
        }
    }
}

TEST(HTTPHeaderSet, HeaderIndexOfNames) {
    ASSERT_EQ(http_header_tables_init(), 0u);
    // Index 0 means that the name is not a well-known one. An underscore stands for '-' in the
    // identity names alone: "KQ_USER" gives 22 but "content_length" gives 0. "accept-" and "tes"
    // are one byte longer than a known name and must miss. In the byte cases '-' 0x2d less 0x20 is
    // '\r' 0x0d, and '_' 0x5f plus 0x20 is 0x7f. The literal after \xda is split because the 'a'
    // that follows would otherwise be read as another hex digit.
    const std::pair<const char*, uint32_t> cases[] = {
        {"Content-Length", 9},   {"CONTENT-LENGTH", 9},       {"content_length", 0},
        {"KQ_USER", 22},         {"kq-user", 22},             {"Kq_Remote_Address_Ipv6", 41},
        {"kq-remote_address", 20}, {"accept-", 0},            {"accept", 1},
        {"upgrade", 48},         {"Set-Cookie", 40},          {"x-custom", 0},
        {"", 0},                 {"te", 32},                  {"tes", 0},
        // Only ASCII letters fold: bytes 0x20 or 0x80 away from a name's byte are other bytes.
        {"AUTHORIZATION", 5},    {"authori\xda" "ation", 0},     {"content\rlength", 0},
        {"Kq-User-L", 42},       {"kq\x7fuser", 0},           {"x-old-content-length-", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HTTPHeaderSet::getHeaderIndex(c.first), c.second) << c.first;
    }
    // A null name is answered like an unknown one.
    EXPECT_EQ(HTTPHeaderSet::getHeaderIndex(nullptr), 0u);
    // The table ends at the entry whose name is null. Each entry must lead back to its own index,
    // and http_header_lc_names at that index must hold the same text, so the two tables have to be
    // changed together.
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        EXPECT_EQ(HTTPHeaderSet::getHeaderIndex(e->name), e->index);
        EXPECT_STREQ(http_header_lc_names[e->index]->c_str(), e->name);
    }
}

// Every byte value at every place of every well-known name: the look-up finds the name that a
// plain scan of the table finds (ASCII case folded, '_' as '-' in the identity names), or none.
TEST(HTTPHeaderSet, HeaderIndexOfEveryOneByteChange) {
    ASSERT_EQ(http_header_tables_init(), 0u);
    // Slow reference look-up. It is needed because a changed byte may still fold to the same name
    // or spell another known one, so expecting 0 for each change would be wrong.
    auto scan = [](const std::string& name) -> uint32_t {
        // Just the tested name is folded, not the table's side, so the scan relies on table names
        // being stored in lower case. The unsigned type keeps bytes from 0x80 up out of the 'A' to
        // 'Z' range test and comparable with the table byte.
        auto fold = [](unsigned char c, bool identity) {
            c = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c;
            return identity && c == '_' ? static_cast<unsigned char>('-') : c;
        };
        for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
            // Equal lengths are settled first, which keeps e->name[i] inside the table's string in
            // the loop below.
            if (strlen(e->name) != name.size()) {
                continue;
            }
            bool same = true;
            for (size_t i = 0; same && i < name.size(); ++i) {
                same = fold(static_cast<unsigned char>(name[i]), e->identity != 0) ==
                       static_cast<unsigned char>(e->name[i]);
            }
            if (same) {
                return e->index;
            }
        }
        return 0;
    };
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        for (size_t at = 0; e->name[at] != '\0'; ++at) {
            // Byte 0 is included, so the name may hold an embedded terminator; that is why the
            // look-up is given data and size and not a C string.
            for (int b = 0; b < 256; ++b) {
                std::string name = e->name;
                name[at] = static_cast<char>(b);
                ASSERT_EQ(HTTPHeaderSet::getHeaderIndex(name.data(), name.size()), scan(name))
                    << e->name << " byte " << b << " at " << at;
            }
        }
    }
}

TEST(HTTPHeaderSet, ByNameAndByIndexMeetInOneSlot) {
    HTTPHeaderSet set;
    set.put("Content-Type", "text/html");
    EXPECT_STREQ(set.get(HTTP_HDR_CONTENT_TYPE), "text/html");
    EXPECT_STREQ(set.get("content-type"), "text/html");
    set.put("X-Custom", "1");
    EXPECT_STREQ(set.get("x-custom"), "1");
    // An empty value counts as present: get returns "" for it, while an absent header gives null.
    set.put(HTTP_HDR_CONTENT_LENGTH, "");
    EXPECT_STREQ(set.get(HTTP_HDR_CONTENT_LENGTH), "");
    // A number is stored as its decimal text.
    set.put("Via", 42u);
    EXPECT_STREQ(set.get("via"), "42");
    // The third argument is a suffix joined straight on, with no separator, as a host and its port
    // need.
    set.put("host", "a.example", ":8080");
    EXPECT_STREQ(set.get(HTTP_HDR_HOST), "a.example:8080");
    set.remove("x-custom");
    // Removing a name that is not there is allowed and does nothing.
    set.remove("absent");
    EXPECT_EQ(set.get("X-Custom"), nullptr);
    // A pointer handed out stays the same object while the header is overwritten.
    ZUTF8String* s = set.getZString("content-type");
    set.put(HTTP_HDR_CONTENT_TYPE, "text/plain");
    EXPECT_EQ(set.getZString(HTTP_HDR_CONTENT_TYPE), s);
}

TEST(HTTPHeaderSet, OtherNamesFoldInAnyLength) {
    const std::string longName = "X-" + std::string(70, 'Q');
    // Each row pairs the spelling handed in with the lower-case name that the walk must report.
    // Latin-1 capitals fold as well: 0xC9 plus 0x20 is 0xE9. The long name has 72 bytes, to reach
    // past short-name handling.
    const struct {
        std::string put;
        std::string lower;
    } names[] = {
        {"X-\xC9T\xC9-Header-\xD7", "x-\xE9t\xE9-header-\xD7"},  // 0xD7 is no capital
        {"SEC-FETCH-MODE", "sec-fetch-mode"},
        {longName, "x-" + std::string(70, 'q')},
    };
    HTTPHeaderSet set;
    for (const auto& n : names) {
        set.appendOther(n.put.data(), n.put.size(), "v", 1);
        // The second spelling must find the entry made by the first; were the name not folded on
        // the way in, this would create a second header and no ", " join.
        set.append(n.lower.c_str(), "w", 0);
        EXPECT_STREQ(set.get(n.lower.c_str()), "v, w") << n.lower;
    }
    auto seen = walk(set);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& n : names) {
        // Searched and not compared by position, so the test does not fix an order among names
        // outside the table.
        EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(n.lower, std::string("v, w"))), seen.end())
            << n.lower;
        set.remove(n.put.c_str());
        EXPECT_EQ(set.get(n.lower.c_str()), nullptr) << n.lower;
    }
}

TEST(HTTPHeaderSet, AppendJoinsAndStripsBackEndChallenges) {
    // The setting is shared by the whole process. The checks below are EXPECT and not ASSERT, so a
    // failure does not return early and the restore at the end still runs.
    int32_t saved = vx_cfg.server_strip_www_authenticate_headers;
    HTTPHeaderSet set;
    set.append(HTTP_HDR_ACCEPT_ENCODING, "gzip", 0);
    set.append("Accept-Encoding", "deflate", 0);
    EXPECT_STREQ(set.get(HTTP_HDR_ACCEPT_ENCODING), "gzip, deflate");
    set.append("X-Multi", "a", 0);
    set.append("x-multi", "b", 0);
    EXPECT_STREQ(set.get("X-MULTI"), "a, b");

    // A challenge is dropped when strip is 1, exempt is 0 and the value starts with NTLM or
    // Negotiate in any letter case. Basic stays, and either a set exempt argument or a strip of 0
    // keeps the others too.
    struct Case {
        int32_t strip;
        uint8_t exempt;
        const char* value;
        bool kept;
    } cases[] = {
        {1, 0, "NTLM", false},          {1, 0, "Negotiate YIIGhg==", false}, {1, 0, "nEgOtIaTe", false},
        {1, 0, "Basic realm=\"x\"", true}, {1, 1, "Negotiate", true},         {0, 0, "NTLM", true},
    };
    for (const Case& c : cases) {
        vx_cfg.server_strip_www_authenticate_headers = c.strip;
        // Both overloads must apply the same rule; otherwise a header added by name would get
        // round the setting. A fresh set for each pass keeps an earlier value from counting as
        // kept.
        for (bool byName : {false, true}) {
            HTTPHeaderSet h;
            if (byName) {
                h.append("WWW-Authenticate", c.value, c.exempt);
            } else {
                h.append(HTTP_HDR_WWW_AUTHENTICATE, c.value, c.exempt);
            }
            EXPECT_EQ(h.get(HTTP_HDR_WWW_AUTHENTICATE) != nullptr, c.kept) << c.value << " strip " << c.strip;
        }
    }
    vx_cfg.server_strip_www_authenticate_headers = saved;
}

// A header given twice is told from one value that holds ", ", by the parser's calls and by
// name, until a put or a removal replaces it; a copy and a moved slot keep the mark.
TEST(HTTPHeaderSet, RepeatedHeadersAreTold) {
    HTTPHeaderSet set;
    set.appendOther("X-User", 6, "smith, john", 11);
    set.appendKnown(HTTP_HDR_VIA, "1.1 a, 1.1 b", 12);
    EXPECT_FALSE(set.repeated("x-user"));
    EXPECT_FALSE(set.repeated("Via"));
    set.appendOther("x-USER", 6, "eve", 3);
    set.appendKnown(HTTP_HDR_VIA, "1.1 c", 5);
    EXPECT_STREQ(set.get("x-user"), "smith, john, eve");
    EXPECT_TRUE(set.repeated("X-User"));
    EXPECT_TRUE(set.repeated("VIA"));
    // Absent headers answer false, both for a name outside the table and for a well-known one.
    EXPECT_FALSE(set.repeated("x-other"));
    EXPECT_FALSE(set.repeated("date"));

    HTTPHeaderSet copy(set);
    EXPECT_TRUE(copy.repeated("x-user"));
    EXPECT_TRUE(copy.repeated("via"));
    copy.moveValue(HTTP_HDR_VIA, HTTP_HDR_SERVER);
    EXPECT_FALSE(copy.repeated("via"));
    EXPECT_TRUE(copy.repeated("server"));

    set.put("X-User", "alice");
    set.put(HTTP_HDR_VIA, "1.1 d");
    EXPECT_FALSE(set.repeated("x-user"));
    EXPECT_FALSE(set.repeated("via"));
    // The put before this counts as one appearance, so a single append is enough to mark the
    // header again.
    set.append("x-user", "bob", 0);
    set.append("Via", "1.1 e", 0);
    EXPECT_TRUE(set.repeated("x-user"));
    EXPECT_TRUE(set.repeated("via"));
    set.remove("X-USER");
    set.remove(HTTP_HDR_VIA);
    EXPECT_FALSE(set.repeated("x-user"));
    EXPECT_FALSE(set.repeated("via"));
    // A name given once after the removal is given once.
    set.append("x-user", "carol", 0);
    EXPECT_FALSE(set.repeated("x-user"));

    copy.removeAll();
    EXPECT_FALSE(copy.repeated("x-user"));
    EXPECT_FALSE(copy.repeated("server"));
}

TEST(HTTPHeaderSet, InvalidIndexIsLoggedAndChangesNothing) {
    HTTPHeaderSet set;
    testing::internal::CaptureStderr();
    // 0 is what a failed name look-up returns, so as an index it must find nothing. 49 is one past
    // 48, the highest index in the name cases above. The u suffix selects the index overload,
    // since a plain 0 would convert equally well to a null name pointer.
    EXPECT_EQ(set.get(0u), nullptr);
    EXPECT_EQ(set.get(49u), nullptr);
    set.put(100u, "x");
    set.remove(100u);
    // The capture has to be ended before the text can be checked; this call does both.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The HTTP header key '100' is invalid."), std::string::npos) << err;
    EXPECT_NE(err.find("'49'"), std::string::npos);
    EXPECT_EQ(set.getSize(), 0u);
}

TEST(HTTPHeaderSet, IterationSizeAndCopy) {
    HTTPHeaderSet set;
    EXPECT_EQ(set.getSize(), 0u);
    set.put("Host", "h");
    set.put("Accept", "*/*");
    set.put("X-Custom", "1");
    auto seen = walk(set);
    ASSERT_EQ(seen.size(), 3u);
    // Host was put first, yet Accept comes out first: the walk follows the index table and not the
    // order of insertion, and the name outside the table comes last.
    EXPECT_EQ(seen[0].first, "accept");
    EXPECT_EQ(seen[1].first, "host");
    EXPECT_EQ(seen[2], std::make_pair(std::string("x-custom"), std::string("1")));
    HTTPHeaderSetIterator it(&set);
    it.moveNext();
    EXPECT_EQ(it.getHeaderIndex(), HTTP_HDR_ACCEPT);
    it.moveNext();
    it.moveNext();
    // A header outside the table has no index, so 0 here is a valid answer in the middle of a walk
    // and not a sign of its end; moveNext tells the end.
    EXPECT_EQ(it.getHeaderIndex(), 0u);
    EXPECT_FALSE(it.moveNext());
    it.reset();
    EXPECT_TRUE(it.moveNext());
    // The size is the sum of name and value lengths with nothing for separators: accept 6 + 3,
    // host 4 + 1, x-custom 8 + 1, which makes 23.
    EXPECT_EQ(set.getSize(), 6u + 3 + 4 + 1 + 8 + 1);

    HTTPHeaderSet copy;
    // Fills the target with headers that the source lacks, both well-known and other, so a copy
    // that merged and did not replace would show them in the walk.
    for (const char* n : {"a", "b", "Date", "Server", "Vary"}) {
        copy.put(n, "old");
    }
    copy.copyFrom(&set);
    EXPECT_EQ(walk(copy), seen);
    // Changing the source after the copy shows that the two sets do not share strings.
    set.put("x-custom", "changed");
    set.put("host", "changed");
    EXPECT_STREQ(copy.get("x-custom"), "1");
    EXPECT_STREQ(copy.get("host"), "h");
}

TEST(HTTPHeaderSet, CopyIntoKeptStrings) {
    // A removed slot keeps its string; the copy leaves it only when it holds the value.
    const std::pair<const char*, const char*> cases[] = {
        {"h", "h"},
        {"127.0.0.1:8080", "127.0.0.1:8081"},
        {"0123456789abcdefXYZ", "0123456789abcdefXYz"},
        {"0123456789abcdefXYZ", "0123456789abcdefXYZ"},
        {"a kept text longer than the value", "short"},
        {"", "x"},
        {"x", ""},
    };
    for (const auto& [kept, value] : cases) {
        HTTPHeaderSet copy;
        copy.put(HTTP_HDR_HOST, kept);
        copy.removeAll();
        HTTPHeaderSet set;
        set.put(HTTP_HDR_HOST, value);
        copy.copyFrom(&set);
        EXPECT_STREQ(copy.get(HTTP_HDR_HOST), value) << kept;
        // A second look after the source changes catches a copy that points at the source's text.
        set.put(HTTP_HDR_HOST, "changed");
        EXPECT_STREQ(copy.get(HTTP_HDR_HOST), value) << kept;
    }
}

TEST(HTTPHeaderSet, MoveValueTakesTheHeaderToAnotherSlot) {
    struct Case {
        const char* from;  // value in Content-Length, or null: absent
        const char* to;    // value already in X-Old-Content-Length, or null
        const char* moved;  // X-Old-Content-Length afterwards, or null
    };
    // A moved value replaces what the target held and is not joined to it ("7" wins over the older
    // text). An absent source leaves the target alone, while an empty source is present and moves
    // as "".
    const Case cases[] = {
        {"1024", nullptr, "1024"},
        {"7", "from the back end", "7"},
        {nullptr, "kept", "kept"},
        {nullptr, nullptr, nullptr},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        HTTPHeaderSet set;
        set.put(HTTP_HDR_HOST, "h");
        if (c.from != nullptr) {
            set.put(HTTP_HDR_CONTENT_LENGTH, c.from);
        }
        if (c.to != nullptr) {
            set.put(HTTP_HDR_X_OLD_CONTENT_LENGTH, c.to);
        }
        set.moveValue(HTTP_HDR_CONTENT_LENGTH, HTTP_HDR_X_OLD_CONTENT_LENGTH);
        std::string label = c.from != nullptr ? c.from : "(absent)";
        EXPECT_EQ(set.get(HTTP_HDR_CONTENT_LENGTH), nullptr) << label;
        if (c.moved == nullptr) {
            EXPECT_EQ(set.get(HTTP_HDR_X_OLD_CONTENT_LENGTH), nullptr) << label;
        } else {
            EXPECT_STREQ(set.get(HTTP_HDR_X_OLD_CONTENT_LENGTH), c.moved) << label;
        }
        EXPECT_STREQ(set.get(HTTP_HDR_HOST), "h") << label;
        // Host is one entry and the target, when it holds a value, the other; the emptied source
        // must not be walked.
        EXPECT_EQ(walk(set).size(), c.moved != nullptr ? 2u : 1u) << label;
        // The emptied slot starts afresh: no text of either value comes back.
        set.append(HTTP_HDR_CONTENT_LENGTH, "5", 0);
        EXPECT_STREQ(set.get(HTTP_HDR_CONTENT_LENGTH), "5") << label;
        HTTPHeaderSet copy;
        copy.copyFrom(&set);
        EXPECT_EQ(walk(copy), walk(set)) << label;
    }
    // Invalid indexes and a slot onto itself change nothing.
    HTTPHeaderSet set;
    set.put(HTTP_HDR_DATE, "d");
    // Keeps the messages for the invalid indexes out of the test output; their text is not checked
    // here.
    testing::internal::CaptureStderr();
    set.moveValue(HTTP_HDR_DATE, 100u);
    set.moveValue(100u, HTTP_HDR_DATE);
    testing::internal::GetCapturedStderr();
    // Source and target are the same slot, so emptying the source after the transfer would lose
    // the value.
    set.moveValue(HTTP_HDR_DATE, HTTP_HDR_DATE);
    EXPECT_STREQ(set.get(HTTP_HDR_DATE), "d");
    EXPECT_EQ(walk(set).size(), 1u);
}

TEST(HTTPHeaderSet, RemoveAllKeepsTheSetReusable) {
    HTTPHeaderSet set;
    // Several rounds are needed, because from the second one on the set works with what removeAll
    // left behind.
    for (int round = 0; round < 3; ++round) {
        set.put("Host", "h");
        set.put("X-A", "1");
        set.put("X-B", "2");
        EXPECT_EQ(walk(set).size(), 3u);
        set.removeAll();
        EXPECT_TRUE(walk(set).empty());
        EXPECT_EQ(set.get("x-a"), nullptr);
        EXPECT_EQ(set.get(HTTP_HDR_HOST), nullptr);
    }
    // A header made again after removeAll starts empty, so append does not join old text.
    set.put("X-A", "old");
    set.removeAll();
    set.append("X-A", "new", 0);
    EXPECT_STREQ(set.get("x-a"), "new");
}

// With elementMode 0 the text is cut into tokens with optional values; with 1 it is cut at commas.
// An empty second string in parts means that no value was found.
struct TokenCase {
    const char* text;
    uint8_t elementMode;
    std::vector<std::pair<std::string, std::string>> parts;
};

TEST(HTTPHeaderTokenIterator, TokensAndElements) {
    // A quote is a separator and not a bracket around text. So realm="x" gives the token realm
    // with an empty value and then the token x, and in element mode the comma inside "a, b" still
    // cuts. Element mode drops blanks before an element but keeps those after it, as "a b " shows.
    // A line break ends the text, so nothing behind it is returned.
    const TokenCase cases[] = {
        {"text/html; charset=utf-8", 0, {{"text/html", ""}, {"charset", "utf-8"}}},
        {"gzip, deflate", 0, {{"gzip", ""}, {"deflate", ""}}},
        {"a=", 0, {{"a", ""}}},
        {"Basic realm=\"x\"", 0, {{"Basic", ""}, {"realm", ""}, {"x", ""}}},
        {"Negotiate, NTLM, Basic realm=\"a, b\"", 1, {{"Negotiate", ""}, {"NTLM", ""}, {"Basic realm=\"a", ""}, {"b\"", ""}}},
        {"a b , c", 1, {{"a b ", ""}, {"c", ""}}},
        {"gzip\r\nX-Injected: 1", 0, {{"gzip", ""}}},
        {"one\ntwo", 1, {{"one", ""}}},
        {"", 0, {}},
        {";;, ,", 0, {}},
    };
    for (const TokenCase& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        // The constructor already stands on the first token, so the loop tests hasMore before its
        // first moveNext.
        for (HTTPHeaderTokenIterator it(c.text, c.elementMode); it.hasMore(); it.moveNext()) {
            got.emplace_back(std::string(it.getToken(), it.getTokenLen()), std::string(it.getValue(), it.getValueLen()));
        }
        EXPECT_EQ(got, c.parts) << c.text;
    }
    HTTPHeaderTokenIterator none(nullptr, 0);
    EXPECT_FALSE(none.hasMore());
    HTTPHeaderTokenIterator enc("gzip, deflate", 0);
    // A search that succeeds leaves the iterator on the match, which the next line reads; one that
    // fails leaves it at the end, as the exact search below shows.
    EXPECT_TRUE(enc.hasTokenIgnoreCase("DEFLATE"));
    EXPECT_STREQ(enc.getToken(), "deflate");
    HTTPHeaderTokenIterator exact("gzip, deflate", 0);
    EXPECT_FALSE(exact.hasToken("GZIP"));
    EXPECT_FALSE(exact.hasMore());
    HTTPHeaderTokenIterator null("gzip", 0);
    EXPECT_FALSE(null.hasToken(nullptr));
}

TEST(HTTPPostArgsSet, CaseAndKeepAllFlags) {
    // With both flags 0, names that differ in case are one argument and the later value replaces
    // the earlier one. With both set to 1, as in the second set, "a" and "A" are separate and
    // repeated values are kept in order.
    HTTPPostArgsSet request(0, 0);
    request.put("a", "1");
    request.put("A", "2");
    EXPECT_EQ(request.numEntries(), 1);
    EXPECT_EQ(request.getNumValues("a"), 1);
    EXPECT_STREQ(request.get("a", 0), "2");
    request.put("\xC9t\xC9", "latin");  // Latin-1 capitals fold too
    EXPECT_STREQ(request.get("\xE9t\xE9", 0), "latin");

    HTTPPostArgsSet rules(1, 1);
    rules.put("a", "1");
    rules.put("a", "2");
    rules.put("A", "3");
    EXPECT_EQ(rules.getNumValues("a"), 2);
    EXPECT_STREQ(rules.get("a", 0), "1");
    EXPECT_STREQ(rules.get("a", 1), "2");
    EXPECT_EQ(rules.get("a", 2), nullptr);
    EXPECT_EQ(rules.get("a", -1), nullptr);
    EXPECT_EQ(rules.getNumValues("A"), 1);
    // numEntries counts values and not names: two for "a" and one for "A".
    EXPECT_EQ(rules.numEntries(), 3);
    // This is the third value of "a". The remove that follows drops them together, which leaves
    // the single entry of "A".
    rules.put("a", "x");
    rules.remove("a");
    EXPECT_EQ(rules.numEntries(), 1);
    EXPECT_EQ(rules.getNumValues("a"), 0);
    rules.remove("absent");
    rules.put("n", 42u);
    rules.put("e", "");
    EXPECT_STREQ(rules.get("n", 0), "42");
    EXPECT_EQ(rules.getNumValues("e"), 1);
    EXPECT_STREQ(rules.get("e", 0), "");
    rules.clear();
    EXPECT_EQ(rules.numEntries(), 0);
    rules.put("a", "again");
    EXPECT_EQ(rules.numEntries(), 1);
}

// Counts the objects alive, so that a missing delete shows as a count too high and a surplus one
// as a count too low.
struct Counted {
    static int live;
    Counted() { ++live; }
    ~Counted() { --live; }
};
int Counted::live = 0;

TEST(HashTableTemplate, OwnershipFixedBucketsAndRecycling) {
    {
        hashTable<ZUTF8String, Counted> owning(16, true);
        owning.put(ZUTF8String("k"), new Counted);
        // Putting an equal key again must delete the object it replaces, so one object and one
        // entry remain.
        owning.put(ZUTF8String("k"), new Counted);
        EXPECT_EQ(owning.size(), 1u);
        EXPECT_EQ(Counted::live, 1);
        owning.remove(ZUTF8String("absent"));
        EXPECT_EQ(owning.size(), 1u);
    }
    EXPECT_EQ(Counted::live, 0);
    // Lives on the stack, so a borrowing table that deleted it, on replacement or in its
    // destructor, would corrupt memory; the count of 1 afterwards is this object.
    Counted mine;
    {
        hashTable<ZUTF8String, Counted> borrowing(16, false);
        borrowing.put(ZUTF8String("k"), &mine);
        borrowing.put(ZUTF8String("k"), &mine);
    }
    EXPECT_EQ(Counted::live, 1);

    hashTable<ZUTF8String, ZUTF8String> table(16, true);
    // 100 keys in 16 buckets force more than six to a bucket on average, so look-ups must walk
    // chains while the bucket count stays fixed. Storing 2 * i under i tells a value from its key.
    for (int i = 0; i < 100; ++i) {
        table.put(ZUTF8String(std::to_string(i).c_str()), new ZUTF8String(std::to_string(i * 2).c_str()));
    }
    EXPECT_EQ(table.bucketCount(), 16u);
    EXPECT_EQ(table.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(table.get(ZUTF8String(std::to_string(i).c_str())), nullptr);
        EXPECT_EQ(std::string(table.get(ZUTF8String(std::to_string(i).c_str()))->c_str()), std::to_string(i * 2));
    }
    ZUTF8String* kept = table.get(ZUTF8String("7"));
    table.recycle();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.get(ZUTF8String("7")), nullptr);
    // getOrMake reports through this flag whether the entry is new; after recycle an unknown key
    // must count as new even if an old entry is used again for it.
    bool made = false;
    ZUTF8String* again = table.getOrMake(ZUTF8String("new"), &made);
    EXPECT_TRUE(made);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(table.size(), 1u);
    (void)kept;
}

TEST(VRWListTemplate, PositionsCountFromTheOldest) {
    VRWList<ZUTF8String> list(true);
    for (const char* v : {"a", "b", "c"}) {
        // insert returns 0 on success, not the position of the new item.
        ASSERT_EQ(list.insert(new ZUTF8String(v)), 0u);
    }
    EXPECT_STREQ(list.get(0)->c_str(), "a");
    EXPECT_STREQ(list.get(2)->c_str(), "c");
    EXPECT_EQ(list.get(3), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
    // Positions start again from 0 after a clear, so the next item inserted is the oldest.
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.insert(new ZUTF8String("d")), 0u);
    EXPECT_STREQ(list.get(0)->c_str(), "d");
}

}  // namespace
