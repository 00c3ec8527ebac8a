#include "webplugin/core/apacheconfig/config_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/status.h"

using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

std::string str(const GTWLCPStringRef& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

GTWLCPStringRef lcp(const std::string& s) {
    return GTWLCPStringRef(s.c_str());
}

TEST(ApacheModel, NamesPortsAndAliases) {
    struct Split {
        const char* value;
        uint32_t status;
        const char* name;
        const char* port;
    };
    const Split splits[] = {
        {"portal:8080", 0, "portal", "8080"}, {"[fe80::1]:443", 0, "[fe80::1]", "443"},
        {"[fe80::1]", 0, "[fe80::1]", ""},    {"host:abc", 0, "host:abc", ""},
        {"host:", 0, "host:", ""},            {"shop:80>", 0, "shop", "80"},
        {">", 0, "kept", "kept"},             {"", GTW_S_SYS_INVALID, "kept", "kept"},
    };
    for (const auto& c : splits) {
        std::string name = "kept", port = "kept";
        EXPECT_EQ(GTWApacheConfiguration::splitServerNameAndPort(c.value, &name, &port), c.status)
            << c.value;
        EXPECT_EQ(name, c.name) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }

    const std::pair<const char*, int32_t> ports[] = {
        {"*:443 *:80", 80},  {"*:80 *:443", 80},        {"*:8443 *:81", 81},
        {"*:8080 _default_", 0}, {"10.0.0.1:443", 443}, {"*:8080 # *:80", 8080},
        {"[fe80::1]:8443 *:443", 443}, {"", 0},
    };
    for (const auto& [addresses, port] : ports) {
        EXPECT_EQ(GTWApacheConfiguration::primaryPortOf(addresses), port) << addresses;
    }

    const std::vector<std::vector<std::string>> aliases = {
        {"/cgi-bin/ \"C:/Web Root/cgi-bin/\"", "/cgi-bin", "C:/Web Root/cgi-bin"},
        {"  /icons/   /usr/share/icons/  ", "/icons", "/usr/share/icons"},
        {"\"/a b/\" \"/open", "/a b", "/open"},
        {"/// x", "", "x"},
    };
    for (const auto& c : aliases) {
        std::string alias, directory;
        GTWApacheConfiguration::parseAliasValue(c[0], &alias, &directory);
        EXPECT_EQ(alias, c[1]) << c[0];
        EXPECT_EQ(directory, c[2]) << c[0];
    }
}

TEST(ApacheModel, VersionFamily) {
    const std::pair<const char*, int> cases[] = {
        {"Port 80\n", 1},
        {"<IfModule worker.c>\n</IfModule>\n", 2},
        {"<IfModule mod_ssl.c>\n</IfModule>\n", 0},
        {"AddModule mod_so.c\nAddOutputFilter INCLUDES .shtml\n", 0},
        {"port 80\n", 0},
        {"MaxSpareThreads 75\n", 2},
    };
    for (const auto& [text, version] : cases) {
        TempDir dir;
        std::string main = dir.write("httpd.conf",
                                     std::string("ServerName h\nDocumentRoot /srv\n") + text);
        GTWApacheConfiguration model;
        ASSERT_EQ(model.initialize(lcp(main), false), 0u) << text;
        int got = -1;
        ASSERT_EQ(model.getApacheVersion(&got), 0u);
        EXPECT_EQ(got, version) << text;
    }
    GTWApacheConfiguration fresh;
    int v = 0;
    EXPECT_EQ(fresh.getApacheVersion(&v), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(fresh.getApacheVersion(nullptr), GTW_S_SYS_INVALID);
}

TEST(ApacheModel, MainServerAndVirtualHosts) {
    TempDir dir;
    std::string main = dir.write(
        "httpd.conf",
        "ServerName portal:8080\n"
        "DocumentRoot \"/srv/main\"\n"
        "User web\n"
        "SSLEngine On\n"
        "ScriptAlias /cgi-bin/ \"C:/Web Root/cgi-bin/\"\n"
        "<Directory /srv>\n  Alias /icons/ /usr/share/icons/\n</Directory>\n"
        "<VirtualHost *:443 *:80>\n"            // line 9
        "  DocumentRoot /srv/shop\n"
        "  Alias /icons/ /srv/shop/icons/\n"
        "</VirtualHost>\n"                      // line 12
        "<VirtualHost *:8080>\n"
        "  ServerName shop.example:9090\n"
        "  SSLEngine on\n"
        "  User other\n"
        "</VirtualHost>\n");                    // line 17
    GTWApacheConfiguration model;
    ASSERT_EQ(model.initialize(lcp(main), true), 0u);
    std::vector<GTWLCPStringRef> ids;
    ASSERT_EQ(model.getVHostIdList(&ids), 0u);
    std::vector<std::string> names;
    for (const auto& id : ids) {
        names.push_back(str(id));
    }
    // The main server's port stays 0; the first host inherits the main server's name.
    EXPECT_EQ(names, (std::vector<std::string>{"portal", "portal:80", "shop.example:9090"}));

    struct Want {
        const char* id;
        int32_t port;
        const char* root;
        const char* user;
        bool ssl;
        int32_t insertLine;
        std::vector<std::pair<std::string, std::string>> aliases;
    };
    const Want wants[] = {
        {"portal", 0, "/srv/main", "web", false, 18,
         {{"/cgi-bin", "C:/Web Root/cgi-bin"}, {"/icons", "/usr/share/icons"}}},
        {"portal:80", 80, "/srv/shop", "web", false, 12,
         {{"/cgi-bin", "C:/Web Root/cgi-bin"}, {"/icons", "/srv/shop/icons"}}},
        {"shop.example:9090", 9090, "/srv/main", "other", true, 17,
         {{"/cgi-bin", "C:/Web Root/cgi-bin"}, {"/icons", "/usr/share/icons"}}},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.id);
        GTWApacheVHostConfiguration* v = nullptr;
        ASSERT_EQ(model.getVHostConfiguration(lcp(w.id), &v), 0u);
        int32_t port = -1;
        ASSERT_EQ(v->getPrimaryPort(&port), 0u);
        EXPECT_EQ(port, w.port);
        GTWLCPStringRef root, user, file;
        v->getDocumentRoot(&root);
        v->getUserName(&user);
        EXPECT_EQ(str(root), w.root);
        EXPECT_EQ(str(user), w.user);
        EXPECT_EQ(v->getSSLEnabled(), w.ssl);
        int32_t line = 0;
        v->getInsertPosition(&file, &line);
        EXPECT_EQ(str(file), main);
        EXPECT_EQ(line, w.insertLine);
        std::vector<std::pair<std::string, std::string>> aliases;
        v->aliasIterReset();
        GTWLCPStringRef a, d;
        while (v->aliasIterNext(&a, &d)) {
            aliases.emplace_back(str(a), str(d));
        }
        EXPECT_EQ(aliases, w.aliases);
    }
    GTWApacheVHostConfiguration* none = reinterpret_cast<GTWApacheVHostConfiguration*>(1);
    EXPECT_EQ(model.getVHostConfiguration(lcp("shop"), &none), GTW_S_SYS_INVALID);
    EXPECT_EQ(none, nullptr);
}

TEST(ApacheModel, SharedNamesGetPortsWhenTheirRootsDiffer) {
    struct Case {
        bool distinguish;
        const char* root443;
        const char* mainName;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {true, "/srv/shop", "main", {"main", "shop"}},
        {true, "/srv/other", "main", {"main", "shop:80", "shop:443"}},
        {false, "/srv/other", "main", {"main", "shop"}},
        // The main server of the same name is every host's portless twin.
        {true, "/srv/shop", "shop", {"shop", "shop:80", "shop:443"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string main = dir.write(
            "httpd.conf", std::string("ServerName ") + c.mainName +
                              "\nDocumentRoot /srv/main\n"
                              "<VirtualHost *:80>\nServerName shop\nDocumentRoot /srv/shop\n"
                              "</VirtualHost>\n<VirtualHost *:443>\nServerName shop\n"
                              "SSLEngine on\nDocumentRoot " +
                              c.root443 + "\n</VirtualHost>\n");
        GTWApacheConfiguration model;
        ASSERT_EQ(model.initialize(lcp(main), c.distinguish), 0u);
        std::vector<GTWLCPStringRef> ids;
        ASSERT_EQ(model.getVHostIdList(&ids), 0u);
        std::vector<std::string> got;
        for (const auto& id : ids) {
            got.push_back(str(id));
        }
        EXPECT_EQ(got, c.ids) << c.root443 << " " << c.distinguish << " " << c.mainName;
    }
}

TEST(ApacheModel, InitializeFailures) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"ServerName h\n", GTWAPACHE_S_MISSING_OPTIONS},
        {"ServerName h\nDocumentRoot /srv\n</VirtualHost>\n", GTWAPACHE_S_MISSING_OPTIONS},
        {"ServerName\nDocumentRoot /srv\n", GTW_S_SYS_INVALID},
    };
    for (const auto& [text, status] : cases) {
        TempDir dir;
        GTWApacheConfiguration model;
        EXPECT_EQ(model.initialize(lcp(dir.write("httpd.conf", text)), false), status) << text;
        EXPECT_FALSE(model.isInitialized());
        GTWApacheConfigWriter w;
        EXPECT_EQ(model.updateLoadModuleDirective(w, lcp("/m.so")), GTW_S_NOT_INITIALIZED);
    }
}

// The plug-in's module line after "AddModule mod_so.c" (else after the last ClearModuleList,
// else at the top); an existing one is moved there only when it stands later or elsewhere.
TEST(ApacheModel, ModuleLinePlace) {
    auto fixture = [](int moduleLine, bool indentAddModule) {
        std::string text;
        for (int i = 1; i <= 310; ++i) {
            if (i == 1) {
                text += "ServerName h\n";
            } else if (i == 2) {
                text += "DocumentRoot /srv\n";
            } else if (i == 200) {
                text += "ClearModuleList\n";
            } else if (i == 201) {
                text += indentAddModule ? " AddModule mod_so.c\n" : "AddModule mod_so.c\n";
            } else if (i == moduleLine) {
                text += "LoadModule kswebgtw_module \"/opt/ks gtw/lib/m.so\" # plug-in\n";
            } else {
                text += "# line " + std::to_string(i) + "\n";
            }
        }
        return text;
    };
    struct Case {
        const char* name;
        int moduleLine;  // 0: none
        bool indent;
        int wantLine;    // where the module line ends up
        bool changes;
    };
    const Case cases[] = {
        {"new line after mod_so", 0, false, 202, true},
        {"new line after ClearModuleList", 0, true, 201, true},
        {"early enough", 150, false, 150, false},
        {"moved up", 300, false, 202, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string main = dir.write("httpd.conf", fixture(c.moduleLine, c.indent));
        GTWApacheConfiguration model;
        ASSERT_EQ(model.initialize(lcp(main), false), 0u);
        bool configured = false;
        ASSERT_EQ(model.isLoadModuleConfigured(&configured), 0u);
        EXPECT_EQ(configured, c.moduleLine != 0);
        GTWApacheConfigWriter w;
        ASSERT_EQ(model.updateLoadModuleDirective(w, lcp("/opt/ks gtw/lib/new.so")), 0u);
        EXPECT_EQ(w.hasChanges(), c.changes);
        ASSERT_EQ(w.write(), 0u);
        std::string out = readFile(main);
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < out.size()) {
            size_t lf = out.find('\n', at);
            lines.push_back(out.substr(at, lf - at));
            at = lf + 1;
        }
        ASSERT_EQ(lines.size(), 310u + (c.moduleLine == 0 ? 1 : 0));
        const std::string want =
            c.moduleLine == 0 ? "LoadModule kswebgtw_module \"/opt/ks gtw/lib/new.so\""
                              : "LoadModule kswebgtw_module \"/opt/ks gtw/lib/m.so\" #  plug-in";
        EXPECT_EQ(lines[static_cast<size_t>(c.wantLine - 1)].rfind(want.substr(0, 40), 0), 0u)
            << lines[static_cast<size_t>(c.wantLine - 1)];
        if (c.moduleLine != 0) {
            EXPECT_EQ(lines[static_cast<size_t>(c.wantLine - 1)], c.changes ? want : "LoadModule kswebgtw_module \"/opt/ks gtw/lib/m.so\" # plug-in");
        }
    }
}

TEST(ApacheModel, IdentifierLines) {
    TempDir dir;
    std::string main = dir.write("httpd.conf",
                                 "ServerName main\nDocumentRoot /srv\n"
                                 "<VirtualHost *:8080>\nServerName shop\n</VirtualHost>\n"
                                 "<VirtualHost *:80>\nServerName kept\nKSWebGTWVHostId own\n"
                                 "</VirtualHost>\n"
                                 "<VirtualHost *:81>\nServerName empty\nKSWebGTWVHostId \"\"\n"
                                 "</VirtualHost>\n");
    GTWApacheConfiguration model;
    ASSERT_EQ(model.initialize(lcp(main), false), 0u);
    GTWApacheConfigWriter w;
    ASSERT_EQ(model.registerVHostIdDirectives(w), 0u);
    ASSERT_EQ(w.write(), 0u);
    EXPECT_EQ(readFile(main),
              "ServerName main\nDocumentRoot /srv\n"
              "<VirtualHost *:8080>\nServerName shop\nKSWebGTWVHostId shop:8080\n</VirtualHost>\n"
              "<VirtualHost *:80>\nServerName kept\nKSWebGTWVHostId own\n</VirtualHost>\n"
              "<VirtualHost *:81>\nServerName empty\nKSWebGTWVHostId \"\"\n"
              "KSWebGTWVHostId empty:81\n</VirtualHost>\n"
              // The main server's line goes after the last line (the editor adds a line feed
              // before insertions beyond the end).
              "\nKSWebGTWVHostId main\n");
}

}  // namespace
