// The tag/value module's texts: which "HTTP-Tag-Value" definitions are taken, and how an
// attribute's values become one header value.
#include "webplugin/proxy/module/modules/tag-value/tag_value_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TagValueText, Definitions) {
    const struct {
        const char* text;
        bool taken;
        const char* attribute;
        const char* header;
    } cases[] = {
        {"email=X-Email", true, "email", "X-Email"},
        {"tagvalue_role=X-Role_1", true, "tagvalue_role", "X-Role_1"},
        {"no-equals", false, "", ""},
        {"=X-Email", false, "", ""},
        {"email=", false, "", ""},
        {"email=X Email", false, "", ""},      // no header name
        {"email=X-Email\r\nX-Other: 1", false, "", ""},
        {"a=b=c", false, "", ""},             // "=" cannot stand in a header name
        {"a:b=X-Ab", true, "a:b", "X-Ab"},     // the attribute side is the runtime's name
    };
    for (const auto& c : cases) {
        GTWTagDefinition d;
        EXPECT_EQ(gtw_tag_value_parse(c.text, &d), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(d.attribute, c.attribute) << c.text;
            EXPECT_EQ(d.header, c.header) << c.text;
        }
    }
}

TEST(TagValueText, JoinedValues) {
    const struct {
        std::vector<std::string> values;
        const char* joined;
    } cases[] = {
        {{"g1", "g2"}, "g1::g2"},
        {{"a", "", "b"}, "a::::b"},
        {{"", "b"}, "b"},
        {{"x\r\nInjected: 1", "y\nz"}, "x::y"},
        {{"\nz", "b"}, "b"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gtw_tag_value_join(c.values), c.joined) << c.joined;
}

}  // namespace
