// Content types, encodings and icons over configuration tables, also with the whole of
// Debian's mime.types as [content-mime-types].
#include "reverseproxy/daemon/init/content_types.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// A whole-stanza table over owned pairs.
struct Table {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<config_stanza_entry> entries;
    void fill(config_stanza_table& t) {
        entries.clear();
        for (auto& [n, v] : pairs) {
            entries.push_back({n.data(), v.data(), static_cast<uint32_t>(n.size()),
                               static_cast<uint32_t>(v.size())});
        }
        t.count = static_cast<uint32_t>(entries.size());
        t.entries = entries.empty() ? nullptr : entries.data();
        t.end = t.entries + entries.size();
    }
};

class ContentTypes : public testing::Test {
  protected:
    // The tables are the process's settings: each test puts its own in and the loaded ones back.
    void TearDown() override {
        vx_cfg.content_mime_types = saved_mime_;
        vx_cfg.content_encodings = saved_enc_;
        vx_cfg.content_index_icons = saved_icons_;
        vx_cfg.content_mime_types_deftype = saved_deftype_;
        vx_cfg.icons_unknownicon = saved_unknown_;
    }
    void SetUp() override {
        mime_.pairs = {{"html", "text/html"}, {"tar", "application/x-tar"},
                       {"gz", "application/gzip"}, {"png", "image/png"}};
        enc_.pairs = {{"gz", "x-gzip"}, {"Z", "x-compress"}};
        icons_.pairs = {{"image/*", "/icons/image.gif"}, {"text/h?ml", "/icons/layout.gif"},
                        {"text/*", "/icons/text.gif"}};
        mime_.fill(vx_cfg.content_mime_types);
        enc_.fill(vx_cfg.content_encodings);
        icons_.fill(vx_cfg.content_index_icons);
        vx_cfg.content_mime_types_deftype = deftype_.data();
        vx_cfg.icons_unknownicon = unknown_.data();
    }
    config_stanza_table saved_mime_ = vx_cfg.content_mime_types;
    config_stanza_table saved_enc_ = vx_cfg.content_encodings;
    config_stanza_table saved_icons_ = vx_cfg.content_index_icons;
    char* saved_deftype_ = vx_cfg.content_mime_types_deftype;
    char* saved_unknown_ = vx_cfg.icons_unknownicon;
    Table mime_, enc_, icons_;
    std::string deftype_ = "text/plain";
    std::string unknown_ = "/icons/unknown.gif";
};

TEST_F(ContentTypes, LooksUpTypeAndEncoding) {
    struct Case {
        const char* name;
        const char* mime;
        const char* encoding;
    };
    const Case cases[] = {
        {"report.tar.gz", "application/x-tar", "x-gzip"},
        {"data.gz", "application/gzip", nullptr},
        {"README", "text/plain", nullptr},
        {"file.", "text/plain", nullptr},
        {"Index.HTML", "text/html", nullptr},
        {"file.tar.GZ", "application/gzip", nullptr},  // encodings compare case-sensitively
        {"a/b.html/readme", "text/plain", nullptr},
        {"x.unknown.Z", "text/plain", "x-compress"},
        {"a.b.c.d.e.f.g.png", "image/png", nullptr},
    };
    for (const Case& c : cases) {
        const char* mime = nullptr;
        const char* encoding = "unset";
        config_get_file_content_type(c.name, &mime, &encoding);
        EXPECT_STREQ(mime, c.mime) << c.name;
        EXPECT_STREQ(encoding, c.encoding) << c.name;
    }
}

TEST_F(ContentTypes, IconsFollowWildcardPatterns) {
    EXPECT_STREQ(config_get_index_icon("p.png"), "/icons/image.gif");
    EXPECT_STREQ(config_get_index_icon("index.html"), "/icons/layout.gif");
    EXPECT_STREQ(config_get_index_icon("notes"), "/icons/text.gif");  // deftype text/plain
    EXPECT_STREQ(config_get_index_icon("a.tar"), "/icons/unknown.gif");
}

TEST_F(ContentTypes, DebianMimeTypesGiveTheFirstTypeNamed) {
    std::ifstream in("/etc/mime.types");
    ASSERT_TRUE(in) << "media-types is not installed";
    Table debian;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string type;
        std::string ext;
        words >> type;
        while (words >> ext) {
            debian.pairs.emplace_back(ext, type);
        }
    }
    ASSERT_GT(debian.pairs.size(), 500u);
    debian.fill(vx_cfg.content_mime_types);
    size_t checked = 0;
    for (const auto& [ext, type] : debian.pairs) {
        if (ext.find('.') != std::string::npos) {
            continue;  // "cwl.json": only the piece after a name's last dot is looked up
        }
        std::string first;
        for (const auto& [e, t] : debian.pairs) {
            if (strcasecmp(e.c_str(), ext.c_str()) == 0) {
                first = t;
                break;
            }
        }
        const char* mime = nullptr;
        const char* encoding = nullptr;
        std::string name = "file." + ext;
        config_get_file_content_type(name.c_str(), &mime, &encoding);
        ASSERT_STREQ(mime, first.c_str()) << name;
        ++checked;
    }
    EXPECT_GT(checked, debian.pairs.size() * 9 / 10);
}

}  // namespace
