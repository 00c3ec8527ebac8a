#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/html/html.h"
#include "webplugin/core/html/html_parser.h"

namespace {

std::string str(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}
std::string str(const GTWStringT<char>& s) {
    return std::string(s.getData(), static_cast<size_t>(s.getLen()));
}
GTWStringRef refOf(const std::string& s) {
    return GTWStringRef(s.data(), static_cast<int32_t>(s.size()));
}

TEST(GTWHTMLTest, Escaping) {
    struct Case {
        std::string in;
        const char *plain, *strict;
    } cases[] = {
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;", "a&lt;b &amp; &quot;c&quot;"},
        {"it's: C:\\x", "it&#39;s: C:\\x", "it&#39;s&#58; C&#58;&#92;x"},
        {"\n", "&#10;", "&#10;"},
        {"a\tb\r\n", "a&#9;b&#13;&#10;", "a&#9;b&#13;&#10;"},
        {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
        {"javascript:alert(1)", "javascript:alert(1)", "javascript&#58;alert(1)"},
        {"/x?a=1&b='2'", "/x?a=1&amp;b=&#39;2&#39;", "/x?a=1&amp;b=&#39;2&#39;"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        GTWString plain;
        GTWString strict;
        ASSERT_EQ(GTWHTML::escape(refOf(c.in), &plain, false), 0);
        ASSERT_EQ(GTWHTML::escape(refOf(c.in), &strict, true), 0);
        EXPECT_EQ(str(plain), c.plain) << c.in;
        EXPECT_EQ(str(strict), c.strict) << c.in;
    }
    GTWString out("x");
    ASSERT_EQ(GTWHTML::escape(GTWStringRef("<"), &out, false), 0);
    EXPECT_EQ(str(out), "x&lt;");
    std::string nul("a\0b", 3);
    GTWString n;
    ASSERT_EQ(GTWHTML::escape(refOf(nul), &n, false), 0);
    EXPECT_EQ(str(n), "a&#0;b");
}

TEST(GTWHTMLTest, UnescapingAndTaint) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"&lt;p&gt; &amp;amp; &#60; &nbsp;", "<p> &amp; &#60; &nbsp;"},
        {"&", "&"},
        {"a&quot;b&AMP;", "a\"b&AMP;"},
        {"&am", "&am"},
    };
    for (const Case& c : cases) {
        GTWString out;
        ASSERT_EQ(GTWHTML::unescape(GTWStringRef(c.in), &out), 0);
        EXPECT_EQ(str(out), c.out);
    }
    EXPECT_FALSE(GTWHTML::tainted(GTWStringRef("a&b'c")));
    EXPECT_TRUE(GTWHTML::tainted(GTWStringRef("a>b")));
    // Escaping and unescaping round-trip for the markup characters.
    GTWString escaped, back;
    ASSERT_EQ(GTWHTML::escape(GTWStringRef("<a href=\"x&y\">"), &escaped, false), 0);
    ASSERT_EQ(GTWHTML::unescape(GTWStringRef(escaped.getData()), &back), 0);
    EXPECT_EQ(str(back), "<a href=\"x&y\">");
}

const GTWHTMLParser::TagListEntry kTags[] = {
    {"b", 1, 1}, {"/b", 2, 2}, {"meta", 4, 3}, {"input", 5, 4}, {"a", 1, 5}, {"p", 1, 6},
    {nullptr, 0, -4}};
const GTWHTMLParser::TagListEntry kAttrs[] = {
    {"http-equiv", 10, 10}, {"content", 7, 11}, {"disabled", 8, 12}, {"href", 4, 13}, {nullptr, 0, -4}};

std::vector<std::pair<int, std::string>> items(const std::string& doc) {
    GTWHTMLParser parser{GTWBuffer(doc.data(), static_cast<int32_t>(doc.size()))};
    std::vector<std::pair<int, std::string>> v;
    for (int guard = 0; !parser.end() && guard < 100; ++guard) {
        GTWNCPStringRef item;
        int kind = parser.tag(kTags, item);
        v.emplace_back(kind, str(item));
        parser.commit();
    }
    return v;
}

TEST(GTWHTMLParserTest, Items) {
    using I = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(items("  hello <b>x</b>"), (I{{-1, "hello "}, {1, "<b>"}, {-1, "x"}, {2, "</b>"}}));
    EXPECT_EQ(items("<SCRIPT type=x>if (a<b) y();</Script><p>"),
              (I{{-3, "<SCRIPT type=x>if (a<b) y();</Script>"}, {6, "<p>"}}));
    EXPECT_EQ(items("<scripts>"), (I{{-4, "<scripts>"}}));
    EXPECT_EQ(items("<!-- a -- -- b -->x"), (I{{-2, "<!-- a -- -- b -->"}, {-1, "x"}}));
    EXPECT_EQ(items("<!-- x > y -->"), (I{{-2, "<!-- x > y -->"}}));
    EXPECT_EQ(items("<!-- never > ends"), (I{{-2, "<!-- never >"}, {-1, "ends"}}));
    EXPECT_EQ(items("<script>no end"), (I{{-3, "<script>no end"}}));
    EXPECT_EQ(items("text <unfinish"), (I{{-1, "text "}, {-1, "<unfinish"}}));
    EXPECT_EQ(items("<"), (I{{-1, "<"}}));
}

TEST(GTWHTMLParserTest, Attributes) {
    std::string doc =
        "<meta http-equiv=\"Content-Type\" content='text/html; charset=utf-8'>"
        "<input disabled><a href = x><script src=y>z</script>";
    GTWHTMLParser parser{GTWBuffer(doc.data(), static_cast<int32_t>(doc.size()))};
    GTWNCPStringRef item, value;
    GTWStringRef name;
    ASSERT_EQ(parser.tag(kTags, item), 3);
    ASSERT_EQ(parser.attribute(kAttrs, name, value), 10);
    EXPECT_EQ(str(value), "\"Content-Type\"");
    EXPECT_TRUE(GTWHTMLParser::compare(value, "content-type"));
    ASSERT_EQ(parser.attribute(kAttrs, name, value), 11);
    EXPECT_EQ(str(value), "'text/html; charset=utf-8'");
    EXPECT_TRUE(parser.tagEnd());
    parser.commit();
    ASSERT_EQ(parser.tag(kTags, item), 4);
    EXPECT_EQ(parser.attribute(kAttrs, name, value), 12);
    EXPECT_EQ(value.getLen(), 0);
    EXPECT_TRUE(parser.tagEnd());
    parser.commit();
    ASSERT_EQ(parser.tag(kTags, item), 5);
    EXPECT_EQ(parser.attribute(kAttrs, name, value), 13);
    EXPECT_EQ(str(value), "x");
    parser.commit();
    ASSERT_EQ(parser.tag(kTags, item), -3);
    int guard = 0;
    while (!parser.tagEnd() && guard++ < 10) {
        parser.attribute(kAttrs, name, value);
    }
    EXPECT_LT(guard, 10);
    GTWNCPStringRef quoted("'utf-8'", 7);
    EXPECT_TRUE(GTWHTMLParser::compare(quoted, "UTF-8"));
    EXPECT_TRUE(GTWHTMLParser::compare(GTWNCPStringRef("utf", 3), "utf-8"));
    EXPECT_FALSE(GTWHTMLParser::compare(GTWNCPStringRef("utf-16", 6), "utf-8"));
    EXPECT_TRUE(GTWHTMLParser::compare(GTWNCPStringRef("\"UTF-8\"", 7), "utf", 3));
}

}  // namespace
