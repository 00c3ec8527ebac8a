// The reader and line model over a copy of the system's own apache2 configuration, checked
// against what apache2ctl reports for the same copy (APACHE_CONFDIR names the copy; the
// system's configuration is only read, and no server is started).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/apacheconfig/config_model.h"
#include "webplugin/core/apacheconfig/config_parsed.h"
#include "webplugin/core/apacheconfig/config_raw.h"
#include "webplugin/core/apacheconfig/config_writer.h"
#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/status.h"

using gtwtest::TempDir;

namespace {

constexpr const char* kSystemConfig = "/etc/apache2";

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

class DebianConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access((std::string(kSystemConfig) + "/apache2.conf").c_str(), R_OK) != 0 ||
            run("command -v apache2ctl").empty()) {
            GTEST_SKIP() << "no apache2 configuration or apache2ctl on this host";
        }
        copy = dir.file("apache2");
        ASSERT_EQ(std::system(("cp -a " + std::string(kSystemConfig) + " '" + copy + "'").c_str()),
                  0);
        main = copy + "/apache2.conf";
        // apache2ctl makes its run and lock directories: keep them inside the test's own.
        std::string sed = "sed -i -E 's#^export (APACHE_RUN_DIR|APACHE_LOCK_DIR|APACHE_LOG_DIR)=.*"
                          "#export \\1=" + dir.path + "/\\1#' '" + copy + "/envvars'";
        ASSERT_EQ(std::system(sed.c_str()), 0);
        for (const char* d : {"APACHE_RUN_DIR", "APACHE_LOCK_DIR", "APACHE_LOG_DIR"}) {
            ASSERT_EQ(mkdir(dir.file(d).c_str(), 0700), 0);
        }
    }

    // The copy with a server root and every optional include made an ordinary one.
    void useServerRoot() {
        std::string text = slurp(main);
        text = "ServerRoot \"" + copy + "\"\n" + text;
        text = std::regex_replace(text, std::regex("(^|\n)IncludeOptional"), "$1Include");
        std::ofstream(main, std::ios::binary | std::ios::trunc) << text;
    }

    std::map<std::string, std::vector<std::string>> keep(const std::vector<const char*>& names) {
        GTWApacheConfigFileParsed parsed;
        EXPECT_EQ(parsed.setConfigFile(GTWLCPStringRef(main.c_str())), 0u);
        for (const char* n : names) {
            parsed.registerDirective(GTWLCPStringRef(n), true);
        }
        EXPECT_EQ(parsed.parseFile(), 0u);
        std::map<std::string, std::vector<std::string>> out;
        GTWApacheConfigFileNode* node = nullptr;
        while (parsed.iterNext(&node)) {
            GTWLCPStringRef d, v;
            node->getValues(&d, &v);
            out[str(d)].push_back(str(v));
        }
        return out;
    }

    TempDir dir;
    std::string copy;
    std::string main;
};

TEST_F(DebianConfig, AsShipped) {
    auto kept = keep({"Listen", "User", "IncludeOptional", "LoadModule"});
    // ServerRoot is commented out: the relative "Include ports.conf" is dropped, so no Listen.
    EXPECT_EQ(kept.count("Listen"), 0u);
    // IncludeOptional is not expanded: no module is loaded, the lines are kept as they are.
    EXPECT_EQ(kept.count("LoadModule"), 0u);
    ASSERT_FALSE(kept["IncludeOptional"].empty());
    EXPECT_EQ(kept["IncludeOptional"][0], "mods-enabled/*.load");
    EXPECT_EQ(kept["User"], std::vector<std::string>{"${APACHE_RUN_USER}"});

    // There is no main-level DocumentRoot, so the model cannot be made.
    GTWApacheConfiguration model;
    EXPECT_EQ(model.initialize(GTWLCPStringRef(main.c_str()), false), GTWAPACHE_S_MISSING_OPTIONS);
}

TEST_F(DebianConfig, VirtualHostsAsApacheSeesThem) {
    useServerRoot();
    std::ofstream(main, std::ios::app) << "ServerName debian.test\nDocumentRoot " << copy << "\n";
    std::ofstream(copy + "/sites-enabled/shop.conf")
        << "<VirtualHost *:8080>\n  ServerName shop:8080\n  DocumentRoot /srv/shop\n"
        << "</VirtualHost>\n<VirtualHost *:443>\n  ServerName shop\n"
        << "</VirtualHost>\n";
    std::string dump = run("APACHE_CONFDIR='" + copy + "' apache2ctl -S 2>/dev/null");
    std::set<std::string> want;
    std::regex single(R"(^\*:(\d+)\s+(\S+) \((.+):\d+\)$)");
    std::regex named(R"(^\s+port (\d+) namevhost (\S+) \((.+):\d+\)$)");
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, single) || std::regex_match(line, m, named)) {
            want.insert(m[2].str() + " " + m[1].str() + " " + m[3].str());
        }
    }
    ASSERT_EQ(want.size(), 3u) << dump;

    // Hosts are found by identifier: distinguishing shared names keeps the default site
    // (another document root than the main server's) apart from the main server.
    GTWApacheConfiguration model;
    ASSERT_EQ(model.initialize(GTWLCPStringRef(main.c_str()), true), 0u);
    std::vector<GTWLCPStringRef> ids;
    ASSERT_EQ(model.getVHostIdList(&ids), 0u);
    std::set<std::string> got;
    for (const auto& id : ids) {
        GTWApacheVHostConfiguration* v = nullptr;
        ASSERT_EQ(model.getVHostConfiguration(id, &v), 0u);
        GTWLCPStringRef name, file;
        int32_t port = 0;
        int32_t line = 0;
        v->getServerName(&name);
        v->getPrimaryPort(&port);
        v->getInsertPosition(&file, &line);
        if (port != 0) {  // the main server
            got.insert(str(name) + " " + std::to_string(port) + " " + str(file));
        }
    }
    EXPECT_EQ(got, want);
    int version = -1;
    ASSERT_EQ(model.getApacheVersion(&version), 0u);
    EXPECT_EQ(version, 2);
}

TEST_F(DebianConfig, FilesInTheOrderOfApache) {
    useServerRoot();
    std::string dump =
        run("APACHE_CONFDIR='" + copy + "' apache2ctl -t -D DUMP_INCLUDES 2>/dev/null");
    std::vector<std::string> want;
    std::regex entry(R"(^\s+\((?:\*|\d+)\) (\S+)$)");
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        struct stat st {};
        // Files without a line never show in the line stream.
        if (std::regex_match(line, m, entry) && stat(m[1].str().c_str(), &st) == 0 &&
            st.st_size > 0) {
            want.push_back(m[1].str());
        }
    }
    ASSERT_GT(want.size(), 3u) << dump;

    GTWApacheConfigFileRaw raw(GTWLCPStringRef(main.c_str()));
    std::vector<std::string> got;
    char buf[256];
    while (raw.getLine(buf, sizeof buf) == 0) {
        char* p = buf;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (std::string(p).rfind("ServerRoot", 0) == 0) {
            std::string text = buf;
            GTWApacheConfigFileNode node(text.data());
            GTWLCPStringRef root;
            node.removeQuotes(&root);
            ASSERT_EQ(raw.setServerRoot(root), 0u);
        }
        GTWLCPString file;
        int32_t line = 0;
        ASSERT_EQ(raw.getCurrentPosition(&file, &line, true), 0u);
        std::string f = file.getData();
        if (got.empty() || got.back() != f) {
            got.push_back(f);
        }
    }
    // The includer comes back after its included files; apache lists each file once.
    std::vector<std::string> firstSeen;
    for (const auto& f : got) {
        if (std::find(firstSeen.begin(), firstSeen.end(), f) == firstSeen.end()) {
            firstSeen.push_back(f);
        }
    }
    EXPECT_EQ(firstSeen, want);

    auto kept = keep({"Listen", "LoadModule"});
    EXPECT_FALSE(kept["Listen"].empty());
    ASSERT_FALSE(kept["LoadModule"].empty());
    for (const auto& v : kept["LoadModule"]) {
        EXPECT_NE(v.find(".so"), std::string::npos) << v;
    }
}

TEST_F(DebianConfig, WriterEditsKeepTheCopyValid) {
    useServerRoot();
    std::string check = "APACHE_CONFDIR='" + copy + "' apache2ctl -t 2>&1; echo status=$?";
    ASSERT_NE(run(check).find("status=0"), std::string::npos) << run(check);
    std::string site = copy + "/sites-enabled/000-default.conf";
    struct stat st {};
    ASSERT_EQ(lstat(site.c_str(), &st), 0);
    bool link = S_ISLNK(st.st_mode);
    GTWApacheConfigWriter w;
    ASSERT_EQ(w.insertLine(GTWLCPStringRef(main.c_str()), 1, GTWLCPStringRef("ServerName a.test\n")),
              0u);
    ASSERT_EQ(w.insertLine(GTWLCPStringRef(site.c_str()), 2,
                           GTWLCPStringRef("\tServerAlias b.test\n")),
              0u);
    ASSERT_EQ(w.deleteLine(GTWLCPStringRef((copy + "/ports.conf").c_str()), 1), 0u);
    ASSERT_EQ(w.write(), 0u);
    std::string out = run(check);
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    // The first vhost of the port takes the main server's new name.
    EXPECT_NE(run("APACHE_CONFDIR='" + copy + "' apache2ctl -S 2>&1").find("*:80 "),
              std::string::npos);
    EXPECT_NE(run("APACHE_CONFDIR='" + copy + "' apache2ctl -S 2>&1").find(" a.test ("),
              std::string::npos);
    EXPECT_NE(slurp(site).find("\n\tServerAlias b.test\n"), std::string::npos);
    ASSERT_EQ(lstat(site.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), link);
}

}  // namespace
