#include "webplugin/core/apacheconfig/config_parsed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/status.h"

using gtwtest::TempDir;

namespace {

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

TEST(ApacheConfigNode, LinesOfTheTable) {
    struct Case {
        const char* line;
        apache_config_line_type type;
        const char* directive;
        const char* value;
        const char* comment;
        const char* rebuilt;
    };
    const Case cases[] = {
        {"   Listen   80   # main port\n", apache_config_directive, "Listen", "80", " main port",
         "Listen 80 #  main port"},
        {"<VirtualHost *:443>", apache_config_section, "VirtualHost", "*:443", "",
         "<VirtualHost *:443>"},
        {"  < Directory  /var/www/ >  ", apache_config_section, "Directory", "/var/www/", "",
         "<Directory /var/www/>"},
        {"</VirtualHost>\n", apache_config_section, "/VirtualHost", "", "", "</VirtualHost >"},
        {"#LoadModule x y", apache_config_comment, "", "", "LoadModule x y", "# LoadModule x y"},
        {"   \t\n", apache_config_directive, "", "", "", " "},
        {"ServerAdmin", apache_config_directive, "ServerAdmin", "", "", "ServerAdmin "},
        // A "#" inside double quotes is part of the value.
        {"Header set X \"a#b\" # note", apache_config_directive, "Header", "set X \"a#b\"",
         " note", "Header set X \"a#b\" #  note"},
        {"SetEnv A \"x\\\"#y\"", apache_config_directive, "SetEnv", "A \"x\\\"#y\"", "",
         "SetEnv A \"x\\\"#y\""},
        {"DocumentRoot /srv#web", apache_config_directive, "DocumentRoot", "/srv", "web",
         "DocumentRoot /srv # web"},
        {"<>", apache_config_section, "", "", "", "< >"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        GTWApacheConfigFileNode node(text.data());
        EXPECT_EQ(node.getType(), c.type);
        GTWLCPStringRef d, v;
        node.getValues(&d, &v);
        EXPECT_EQ(str(d), c.directive);
        EXPECT_EQ(str(v), c.value);
        EXPECT_EQ(str(node.getComment()), c.comment);
        GTWLCPString line;
        ASSERT_EQ(node.getLine(&line), 0u);
        EXPECT_EQ(str(line), c.rebuilt);
    }
}

TEST(ApacheConfigNode, QuotesPositionsAndCopies) {
    const std::vector<std::pair<std::string, std::string>> quotes = {
        {"ServerRoot \"/etc/apache2\"", "/etc/apache2"},
        {"ServerRoot \"", "\""},
        {"ServerRoot \"\"", ""},
        {"ServerRoot \"a\" b", "\"a\" b"},
    };
    for (const auto& [line, want] : quotes) {
        std::string text = line;
        GTWApacheConfigFileNode node(text.data());
        GTWLCPStringRef v;
        ASSERT_EQ(node.removeQuotes(&v), 0u);
        EXPECT_EQ(str(v), want) << line;
    }

    GTWApacheConfigFileNode empty;
    GTWLCPString out("kept");
    EXPECT_EQ(empty.getLine(&out), GTW_S_NOT_AVAILABLE);
    EXPECT_EQ(str(out), "kept");
    int32_t n = -1;
    EXPECT_EQ(empty.getPosition(&out, &n), GTW_S_NOT_INITIALIZED);

    std::string text = "User www-data";
    GTWApacheConfigFileNode a(text.data());
    ASSERT_EQ(a.setPosition(GTWLCPStringRef("/etc/x.conf"), 7), 0u);
    GTWApacheConfigFileNode b(a);
    a.reset();
    ASSERT_EQ(b.getPosition(&out, &n), 0u);
    EXPECT_EQ(str(out), "/etc/x.conf");
    EXPECT_EQ(n, 7);
    GTWLCPStringRef d, v;
    b.getValues(&d, &v);
    EXPECT_EQ(str(v), "www-data");
}

struct Kept {
    std::string directive;
    std::string value;
    std::string file;  // empty when no position was recorded
    int line;
};

std::vector<Kept> parse(GTWApacheConfigFileParsed& parsed) {
    std::vector<Kept> out;
    parsed.iterReset();
    GTWApacheConfigFileNode* node = nullptr;
    while (parsed.iterNext(&node)) {
        GTWLCPStringRef d, v;
        node->getValues(&d, &v);
        GTWLCPString file;
        int32_t line = 0;
        if (node->getPosition(&file, &line) != 0) {
            file.clear();
        }
        out.push_back({str(d), str(v), str(file), line});
    }
    return out;
}

TEST(ApacheConfigParsed, KeepsRegisteredDirectivesAndFollowsServerRoot) {
    TempDir dir;
    dir.write("early.conf", "Listen 1\n");
    dir.write("late.conf", "Listen 2\n");
    std::string longValue(300 - std::string("Alias ").size() - 1, 'a');
    std::string main = dir.write(
        "main.conf",
        "Include early.conf\n"                            // 1: no server root yet: dropped
        "ServerRoot \"" + dir.path + "\"\n"               // 2
        "Include late.conf\n"                             // 3
        "<VirtualHost *:80>\n"                            // 4
        "  listen 3\n"                                    // 5: case matters
        "  Alias " + longValue + "\n"                     // 6 (300 characters)
        "</VirtualHost>\n");                              // 7
    GTWApacheConfigFileParsed parsed;
    EXPECT_EQ(parsed.parseFile(), GTW_S_NOT_AVAILABLE);
    ASSERT_EQ(parsed.setConfigFile(GTWLCPStringRef(main.c_str())), 0u);
    for (const char* name : {"Listen", "ServerRoot", "VirtualHost", "/VirtualHost"}) {
        ASSERT_EQ(parsed.registerDirective(GTWLCPStringRef(name), true), 0u);
    }
    ASSERT_EQ(parsed.registerDirective(GTWLCPStringRef("Alias"), false), 0u);
    ASSERT_EQ(parsed.registerDirective(GTWLCPStringRef("Listen"), false), 0u);
    ASSERT_EQ(parsed.parseFile(), 0u);
    std::string late = dir.path + "/late.conf";
    std::vector<Kept> want = {
        {"ServerRoot", "\"" + dir.path + "\"", main, 2},
        {"Listen", "2", late, 1},
        {"VirtualHost", "*:80", main, 4},
        {"Alias", longValue.substr(0, 255 - 8), "", 0},
        {"/VirtualHost", "", main, 8},
    };
    std::vector<Kept> got = parse(parsed);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].directive, want[i].directive);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_EQ(got[i].file, want[i].file);
        EXPECT_EQ(got[i].line, want[i].line);
    }
    int32_t end = 0;
    ASSERT_EQ(parsed.getEOFLineNumber(&end), 0u);
    EXPECT_EQ(end, 9);  // 7 lines, the long one counted twice
}

TEST(ApacheConfigParsed, MissingFileAndEmptyServerRoot) {
    TempDir dir;
    GTWApacheConfigFileParsed missing;
    missing.setConfigFile(GTWLCPStringRef((dir.path + "/none.conf").c_str()));
    missing.registerDirective(GTWLCPStringRef("Listen"), true);
    EXPECT_EQ(missing.parseFile(), 0u);
    int32_t end = 0;
    EXPECT_EQ(missing.getEOFLineNumber(&end), GTW_S_NOT_INITIALIZED);

    std::string main = dir.write("main.conf", "Listen 1\nServerRoot \"\"\nListen 2\n");
    GTWApacheConfigFileParsed parsed;
    parsed.setConfigFile(GTWLCPStringRef(main.c_str()));
    parsed.registerDirective(GTWLCPStringRef("Listen"), true);
    EXPECT_EQ(parsed.parseFile(), GTW_S_NO_MEMORY);
    EXPECT_EQ(parse(parsed).size(), 1u);
}

}  // namespace
