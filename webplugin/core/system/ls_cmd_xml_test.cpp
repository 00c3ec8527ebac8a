/*
 * Checks the site-list lines in both directions: the exact text written for each kind, the fields
 * or the refusal that the reader gives for a line, and the round trip of names through both. The
 * first two tests use the C functions with their malloc'd line and fixed buffers, the last one the
 * std::string overloads. The expected descriptions are the English texts.
 */
#include "webplugin/core/system/ls_cmd_xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "webplugin/core/msg/status.h"

namespace {

TEST(SiteListLines, Writing) {
    // Kinds 0 and 1 share Type 4 and differ only in the description. Any nonzero attachable, such
    // as 5, is written as "true", and a kind outside 0 to 3 gives no line.
    struct Case {
        const char* name;
        int kind;
        int attachable;
        const char* line;  // null: no line
    };
    const Case cases[] = {
        {"scripts", 1, 1,
         "<Object Type=\"4\" Description=\"Virtual Directory\" Attachable=\"true\">scripts</Object>"},
        {"docs", 0, 5, "<Object Type=\"4\" Description=\"Directory\" Attachable=\"true\">docs</Object>"},
        {"run.sh", 2, 0, "<Object Type=\"3\" Description=\"Program\" Attachable=\"false\">run.sh</Object>"},
        {"a.txt", 3, 0, "<Object Type=\"2\" Description=\"File\" Attachable=\"false\">a.txt</Object>"},
        {"a<b&\"c>", 3, 1,
         "<Object Type=\"2\" Description=\"File\" Attachable=\"true\">a&lt;b&amp;&quot;c&gt;</Object>"},
        {"x", 7, 1, nullptr},
        {"x", -1, 1, nullptr},
    };
    for (const auto& c : cases) {
        char* line = gtw_ls_cmd_generate_xml(c.name, c.kind, c.attachable);
        if (c.line == nullptr) {
            EXPECT_EQ(line, nullptr) << c.kind;
        } else {
            ASSERT_NE(line, nullptr) << c.name;
            EXPECT_STREQ(line, c.line);
        }
        // The line was allocated with malloc; null from a refused kind is harmless here.
        std::free(line);
    }
}

TEST(SiteListLines, Reading) {
    // 300 is over the limit of 250, so a name is cut to 250 characters. 251 is one over, which is
    // enough for a description to be refused.
    std::string longName(300, 'n');
    std::string longText(251, 'd');
    // Refused lines give only line and status; the other members keep defaults that are not
    // compared.
    struct Case {
        std::string line;
        uint32_t status;
        std::string name = {};
        int type = 0;
        int attachable = 0;
        std::string description = {};
    };
    // "&apos;" is not one of the four references and stays as it is. In the row with 249 letters
    // the first "&amp;" becomes character 250 and the second is dropped. " 4" and "-1" fail
    // because the type must begin with a digit, although strtol itself would accept both, and "4x"
    // fails because a quote must follow the digits.
    const Case cases[] = {
        {"<Object Type=\"4\" Description=\"Virtual Directory\" Attachable=\"true\">scripts</Object>",
         0, "scripts", 4, 1, "Virtual Directory"},
        {"<Object Type=\"2\" Description=\"File\" Attachable=\"TRUE\">a</Object>", 0, "a", 2, 1,
         "File"},
        {"<Object Type=\"2\" Description=\"File\" Attachable=\"yes\">a</Object>", 0, "a", 2, 0,
         "File"},
        {"<Object Type=\"2\" Description=\"a&amp;&quot;b\" Attachable=\"true\">x&lt;y&gt;&amp;z&apos;</Object>",
         0, "x<y>&z&apos;", 2, 1, "a&\"b"},
        {"<Object Type=\"3\" Description=\"P\" Attachable=\"false\">" + longName + "</Object>", 0,
         longName.substr(0, 250), 3, 0, "P"},
        // The limit counts characters after references are turned back.
        {"<Object Type=\"3\" Description=\"P\" Attachable=\"false\">" + std::string(249, 'n') +
             "&amp;&amp;</Object>",
         0, std::string(249, 'n') + "&", 3, 0, "P"},
        {"<Object Type=\"4\" Description=\"Directory\" Attachable=\"true\"></Object>",
         GTW_S_SYS_INVALID},
        {"<Object Type=\"4\" Description=\"\" Attachable=\"true\">x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\"4\" Description=\"" + longText + "\" Attachable=\"true\">x</Object>",
         GTW_S_SYS_INVALID},
        {"<Object Type=\"\" Description=\"D\" Attachable=\"true\">x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\"-1\" Description=\"D\" Attachable=\"true\">x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\" 4\" Description=\"D\" Attachable=\"true\">x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\"4x\" Description=\"D\" Attachable=\"true\">x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\"99999999999\" Description=\"D\" Attachable=\"true\">x</Object>",
         GTW_S_SYS_INVALID},
        {"<Object Type=\"4\" Description=\"D\" Attachable=\"true\" x</Object>", GTW_S_SYS_INVALID},
        {"<Object Type=\"4\" Description=\"D\">x</Object>", GTW_S_SYS_INVALID},
        {"plain text", GTW_S_SYS_INVALID},
        {"", GTW_S_SYS_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char name[kGTWLsFieldMax + 1];
        char description[kGTWLsFieldMax + 1];
        // No valid row expects -1, so an output that the reader leaves unset shows up as a
        // mismatch.
        int type = -1;
        int attachable = -1;
        ASSERT_EQ(gtw_ls_cmd_parse_xml(c.line.c_str(), name, &type, &attachable, description),
                  c.status);
        // The reader may fill description before it finds a later fault in the line, so the
        // outputs mean something only with status 0.
        if (c.status == 0) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(attachable, c.attachable);
            EXPECT_EQ(description, c.description);
        }
    }
}

TEST(SiteListLines, NamesRoundTrip) {
    // "&amp;" as a name is written "&amp;amp;" and must come back as "&amp;", which proves that
    // the reader turns references back once and does not scan its own result. The names are
    // neither empty nor over 250 characters, since the reader refuses the former and cuts the
    // latter.
    for (std::string name : {"a<b&\"c", "&amp;", "&lt;&gt;&quot;", "\"", ">", "x y\tz", "&"}) {
        for (int kind = 0; kind <= 3; ++kind) {
            std::string back, description;
            int type = 0;
            bool attachable = false;
            ASSERT_EQ(gtw_ls_cmd_parse_xml(gtw_ls_cmd_generate_xml(name, kind, kind % 2 == 0),
                                           &back, &type, &attachable, &description),
                      0u);
            EXPECT_EQ(back, name);
            EXPECT_EQ(attachable, kind % 2 == 0);
        }
    }
}

}  // namespace
