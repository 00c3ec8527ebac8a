// The IIS site lister over a site file: option parsing, listings of virtual and physical
// directories, describe mode, names that need escaping, and sites that do not match.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "webplugin/proxy/adminsvc/iis/iis_ls.h"

namespace {

TEST(IISLsOptions, WordsOptionsAndUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string path, vhost;
        bool describe;
    } cases[] = {
        {{"-vhost", "Default", "Web", "Site", "-path", "/a", "b"}, true, "/a b", "Default Web Site", false},
        {{"-path", "/x", "-d", "y"}, true, "/x y", "", true},
        {{"-path", "/x", "-path", "/y"}, false, "", "", false},
        {{"-path", "-path", "/y"}, true, "/y", "", false},
        {{"stray"}, false, "", "", false},
        {{"-log", "a", "-log", "b"}, false, "", "", false},
    };
    for (const auto& c : cases) {
        GTWIISLsOptions o;
        EXPECT_EQ(gtw_iis_ls_parse(c.words, &o), c.ok) << c.words[0];
        // A listing takes both a site and a path.
        EXPECT_EQ(c.ok && gtw_iis_ls_complete(o), !c.vhost.empty() && !c.path.empty())
            << c.words[0];
        if (c.ok) {
            EXPECT_EQ(o.path, c.path);
            EXPECT_EQ(o.vhost, c.vhost);
            EXPECT_EQ(o.describe, c.describe);
        }
    }
}

class IISLsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_iisls_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/root").c_str(), 0700);
        mkdir((dir + "/root/sub").c_str(), 0700);
        mkdir((dir + "/root/docs").c_str(), 0700);
        mkdir((dir + "/docs").c_str(), 0700);
        std::ofstream(dir + "/root/a<b&c") << "x";
        std::ofstream(dir + "/root/run.sh") << "x";
        chmod((dir + "/root/run.sh").c_str(), 0700);
        std::ofstream(dir + "/root/sub/inner.txt") << "x";
        std::ofstream(dir + "/docs/d.txt") << "x";
        std::ofstream(dir + "/sites.xml")
            << "<metabase><node class=\"IIsComputer\" name=\"LocalHost\">"
            << "<node class=\"IIsWebService\" name=\"W3SVC\"><node class=\"IIsWebServer\" name=\"1\">"
            << "<property name=\"ServerComment\" type=\"string\" value=\"  Default   Web Site \"/>"
            << "<node class=\"IIsWebVirtualDir\" name=\"Root\">"
            << "<property name=\"Path\" type=\"string\" value=\"" << dir << "/root\"/>"
            << "<node class=\"IIsWebVirtualDir\" name=\"docs\">"
            << "<property name=\"Path\" type=\"string\" value=\"" << dir << "/docs\"/></node>"
            << "<node class=\"IIsWebDirectory\" name=\"sub\"/><node class=\"IIsWebDirectory\" name=\"web\"/>"
            << "</node></node></node></node></metabase>";
        setenv("KS_IIS_SITE_FILE", (dir + "/sites.xml").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KS_IIS_SITE_FILE");
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The listing's status and lines.
    int list(const std::string& vhost, const std::string& path, bool describe, std::string* out) {
        GTWIISLsOptions o;
        o.vhost = vhost;
        o.path = path;
        o.describe = describe;
        FILE* f = tmpfile();
        int rc = gtw_iis_ls_list(o, f);
        rewind(f);
        out->clear();
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out->append(buf, n);
        fclose(f);
        return rc;
    }
    // The line of an object of the kind (0 directory, 1 virtual directory, 2 program, 3 file).
    static std::string object(int kind, const char* description, const std::string& name) {
        static const int kTypeCodes[] = {4, 4, 3, 2};
        return "<Object Type=\"" + std::to_string(kTypeCodes[kind]) + "\" Description=\"" + description +
               "\" Attachable=\"true\">" + name + "</Object>\n";
    }
    std::string dir;
};

TEST_F(IISLsTest, ListingsOfVirtualAndPhysicalDirectories) {
    std::string out;
    // Doubled blanks in the site's name; a file and a metabase object of one name give one
    // object, the file's; names are escaped and the whole parses as XML.
    ASSERT_EQ(list("Default Web Site", "/", false, &out), 0);
    EXPECT_EQ(out, object(3, "File", "a&lt;b&amp;c") + object(0, "Directory", "docs") +
                       object(2, "Program", "run.sh") + object(0, "Directory", "sub") +
                       object(0, "Directory", "web"));
    std::ofstream(dir + "/out.xml") << "<list>" << out << "</list>";
    EXPECT_EQ(system(("xmllint --noout '" + dir + "/out.xml'").c_str()), 0);

    // A virtual directory lists its own physical directory.
    ASSERT_EQ(list("Default Web Site", "/docs", false, &out), 0);
    EXPECT_EQ(out, object(3, "File", "d.txt"));
    // A web directory is listed through the nearest virtual directory.
    ASSERT_EQ(list("Default Web Site", "//sub", false, &out), 0);
    EXPECT_EQ(out, object(3, "File", "inner.txt"));
    // Describe mode: the path itself.
    ASSERT_EQ(list("Default Web Site", "/run.sh", true, &out), 0);
    EXPECT_EQ(out, object(2, "Program", "run.sh"));
    ASSERT_EQ(list("Default Web Site", "/sub", true, &out), 0);
    EXPECT_EQ(out, object(0, "Directory", "sub"));
    // No such site: nothing, status 0. A directory that cannot be listed: status 1.
    EXPECT_EQ(list("Default Web", "/", false, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(system(("chmod 000 '" + dir + "/docs'").c_str()), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(list("Default Web Site", "/docs", false, &out), 1);
    }
    EXPECT_EQ(system(("chmod 700 '" + dir + "/docs'").c_str()), 0);
}

}  // namespace
