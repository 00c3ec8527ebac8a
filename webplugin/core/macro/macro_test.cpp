#include "webplugin/core/macro/macro.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Chunks = std::vector<std::pair<int, std::string>>;

Chunks chunksOf(GTWMacro& m) {
    Chunks v;
    GTWMacroIterator it(m);
    GTWMacro::gtw_macro_e kind;
    GTWBuffer text;
    while (it.next(&kind, &text)) {
        v.emplace_back(kind, std::string(reinterpret_cast<const char*>(text.getData()),
                                         static_cast<size_t>(text.getLen())));
    }
    EXPECT_EQ(static_cast<size_t>(it.count()), v.size());
    return v;
}

// The page files live in a directory of their own, which goes at the end of the program.
struct PageDir {
    std::string path;
    PageDir() {
        std::string tmpl = ::testing::TempDir() + "/gtw_macro_XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path = tmpl;
    }
    ~PageDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

std::string writeFile(const std::string& name, const std::string& text) {
    static PageDir dir;
    std::string path = dir.path + "/" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(GTWMacroTest, FileTemplates) {
    struct Case {
        const char* text;
        int mask;
        Chunks chunks;
    } cases[] = {
        {"Hello %USERNAME%, error %ERROR_CODE%.", 0x3,
         {{0, "Hello "}, {0x1, ""}, {0, ", error "}, {0x2, ""}, {0, "."}}},
        {"%URL%%URL%", 0x8, {{0x8, ""}, {0x8, ""}, {0, ""}}},
        {"100% sure", -1, {{0, "100% sure"}}},
        {"%username%", -1, {{0, "%username%"}}},
        {"%ERROR% %ERROR_TEXT% %ERROR_CODE%", -1,
         {{0x4, ""}, {0, " "}, {0x4, ""}, {0, " "}, {0x2, ""}, {0, ""}}},
        {"%METHOD%", -1, {{0, "%METHOD%"}}},
        {"%USERNAME%", 0x2, {{0, "%USERNAME%"}}},
        {"", -1, {{0, ""}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        GTWMacroFile page;
        std::string path = writeFile("macro" + std::to_string(n++) + ".html", c.text);
        ASSERT_EQ(page.initialize(path.c_str(), c.mask), 0) << c.text;
        EXPECT_EQ(chunksOf(page), c.chunks) << c.text;
    }
    GTWMacroFile missing;
    EXPECT_EQ(missing.initialize("/nonexistent/x.html", -1), 0x35F02004);
}

TEST(GTWMacroTest, UrlTemplatesEndBeforeTheirTerminator) {
    std::string url = "/login?u=%USERNAME%&m=%METHOD%&b=%HTTP_BODY%";
    GTWNCPStringRef ref(url.data(), static_cast<int32_t>(url.size()));
    GTWMacroURL macro;
    ASSERT_EQ(macro.initialize(&ref, -1), 0);
    EXPECT_EQ(chunksOf(macro),
              (Chunks{{0, "/login?u="}, {0x1, ""}, {0, "&m="}, {0x4000, ""}, {0, "&b=%HTTP_BODY%"}}));
    // A second initialize keeps the first template.
    std::string other = "/x";
    GTWNCPStringRef otherRef(other.data(), 2);
    EXPECT_EQ(macro.initialize(&otherRef, -1), 0x35F0200F);
    EXPECT_EQ(chunksOf(macro).size(), 5u);
    EXPECT_EQ(macro.shutdown(), 0);
    EXPECT_TRUE(chunksOf(macro).empty());
    ASSERT_EQ(macro.initialize(&otherRef, -1), 0);
    EXPECT_EQ(chunksOf(macro), (Chunks{{0, "/x"}}));
}

}  // namespace
