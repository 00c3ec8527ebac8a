// The lister's lines for names with markup characters: well-formed XML that the object space's
// reader turns back into the names on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "webplugin/core/system/ls_cmd_xml.h"
#include "webplugin/proxy/adminsvc/iis/iis_ls.h"

namespace {

// Lists a real directory and reads each line back with gtw_ls_cmd_parse_xml, so the writer's
// escapes and the reader's are checked against each other and against the names on disk.
TEST(IISLsLines, MarkupInNamesRoundTrips) {
    char tmpl[] = "/tmp/gtw_iisls_lines_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The file literally called &amp; catches a name that is escaped too little or decoded twice:
    // it has to travel as &amp;amp; and come back as &amp;.
    const std::set<std::string> names = {"a<b&\"c", "x>y", "&amp;", "q'uote"};
    mkdir((dir + "/root").c_str(), 0700);
    mkdir((dir + "/root/d&\"ir").c_str(), 0700);
    for (const auto& n : names) {
        // The temporary stream closes at the end of the statement, so the file is on disk before
        // the listing runs.
        std::ofstream(dir + "/root/" + n) << "x";
    }
    std::ofstream(dir + "/sites.xml")
        << "<metabase><node class=\"IIsComputer\" name=\"LocalHost\"><node class=\"IIsWebService\" "
        << "name=\"W3SVC\"><node class=\"IIsWebServer\" name=\"1\"><property name=\"ServerComment\" "
        << "type=\"string\" value=\"Web\"/><node class=\"IIsWebVirtualDir\" name=\"Root\">"
        << "<property name=\"Path\" type=\"string\" value=\"" << dir << "/root\"/>"
        << "</node></node></node></node></metabase>";
    setenv("KS_IIS_SITE_FILE", (dir + "/sites.xml").c_str(), 1);

    GTWIISLsOptions o;
    o.vhost = "Web";
    o.path = "/";
    FILE* f = tmpfile();
    ASSERT_EQ(gtw_iis_ls_list(o, f), 0);
    // The same stream was just written, so it must be repositioned before it can be read.
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    unsetenv("KS_IIS_SITE_FILE");

    // The listing is a run of sibling elements; the list element gives xmllint the single root a
    // document needs.
    std::ofstream(dir + "/out.xml") << "<list>" << out << "</list>";
    EXPECT_EQ(system(("xmllint --noout '" + dir + "/out.xml'").c_str()), 0) << out;
    std::set<std::string> read;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::string name, description;
        int type = 0;
        bool attachable = false;
        ASSERT_EQ(gtw_ls_cmd_parse_xml(line, &name, &type, &attachable, &description), 0u)
            << line;
        // The one directory must come back as type 4 and the plain files, which are not
        // executable, as type 2.
        EXPECT_EQ(type, name == "d&\"ir" ? 4 : 2) << name;
        read.insert(name);
    }
    std::set<std::string> want = names;
    want.insert("d&\"ir");
    EXPECT_EQ(read, want);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
