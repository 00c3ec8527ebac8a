// Local junction pieces without a daemon: the CGI type table and command line, the reading of
// a program's output, the object listing's child rule and the path check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

TEST(CgiTypes, InterpretersFromTheStanza) {
    config_stanza_entry entries[] = {
        {const_cast<char*>("pl"), const_cast<char*>("/usr/bin/perl"), 2, 13},
        {const_cast<char*>("bat"), const_cast<char*>("CMD"), 3, 3},
        {const_cast<char*>("cgi"), const_cast<char*>(""), 3, 0},
    };
    config_stanza_entries saved = vx_cfg.cgi_types;
    vx_cfg.cgi_types.count = 3;
    vx_cfg.cgi_types.entries = entries;
    vx_cfg.cgi_types.end = entries + 3;
    cgi_init_interpreters();
    vx_cfg.cgi_types = saved;
    struct Case {
        const char* extension;
        std::vector<std::string> argv;  // empty: no CGI type
    } cases[] = {
        {"pl", {"/usr/bin/perl", "/srv/x.pl"}},
        {"PL", {"/usr/bin/perl", "/srv/x.pl"}},
        {"bat", {"/bin/sh", "/srv/x.pl"}},
        {"cgi", {"/srv/x.pl"}},
        {"exe", {"/srv/x.pl"}},
        {"html", {}},
        {"", {}},
        {"p", {}},
        {"plx", {}},
        {"cGI", {"/srv/x.pl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        std::vector<std::string> argv;
        EXPECT_EQ(buildCGICommand("/srv/x.pl", c.extension, &argv), !c.argv.empty());
        EXPECT_EQ(argv, c.argv);
        EXPECT_EQ(isCGIType(c.extension), !c.argv.empty());
    }
    cgi_init_interpreters();  // back to the built-in "exe" alone
}

TEST(CgiOutput, StatusLocationAndBody) {
    struct Case {
        const char* output;
        bool nph;
        uint32_t status;
        uint32_t code;
        const char* reason;
        const char* body;
    } cases[] = {
        {"Content-Type: text/plain\r\n\r\nhello", false, 0, 200, "OK", "hello"},
        {"Status: 404 Not Found\r\n\r\nnone", false, 0, 404, "Not Found", "none"},
        {"Status: 404\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status: 42 x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status: 1000 x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status:  x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Location: /x\r\n\r\n", false, 0, 302, "Found", ""},
        {"Location: /x\r\nStatus: 303 See Other\r\n\r\n", false, 0, 303, "See Other", ""},
        {"HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok", true, 0, 201, "Made", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        HTTPResponse response;
        auto* stream = new BufferInStream(c.output, strlen(c.output), false);
        uint32_t status = readCGIResponse(stream, true, &response, c.nph, 65536);
        EXPECT_EQ(status, c.status);
        if (status != 0) {
            delete stream;
            continue;
        }
        EXPECT_EQ(response.getStatusCode(), c.code);
        EXPECT_STREQ(response.getStatusMsg().c_str(), c.reason);
        EXPECT_EQ(response.getHeaders().get("status"), nullptr);
        if (!c.nph) {
            EXPECT_NE(response.getHeaders().get("content-type"), nullptr);
        }
        std::string body;
        char buffer[64];
        uint64_t got = 0;
        while (response.getMessageBody().doRead(buffer, sizeof buffer, &got) == 0 && got != 0) {
            body.append(buffer, got);
        }
        EXPECT_EQ(body, c.body);
    }
}

TEST(ObjectListing, ChildrenBelowTheBase) {
    ObjectListing listing;
    dirlist_add_child("/app/", &listing, "/app/a/b", OBJLIST_LEAF);
    dirlist_add_child("/app/", &listing, "/app/a", OBJLIST_JUNCTION);
    dirlist_add_child("/app/", &listing, "/app/c", OBJLIST_LEAF);
    dirlist_add_child("/app/", &listing, "/app/c", OBJLIST_JUNCTION);
    dirlist_add_child("/app/", &listing, "/other/d", OBJLIST_LEAF);
    dirlist_add_child("/app", &listing, "/app/e", OBJLIST_LEAF);  // a base without "/"
    dirlist_add_child("/", &listing, "/", OBJLIST_LEAF);
    ASSERT_EQ(listing.count, 2);
    EXPECT_STREQ(listing.entries[0].name, "a");
    EXPECT_EQ(listing.entries[0].type, static_cast<uint32_t>(OBJLIST_CONTAINER));
    EXPECT_STREQ(listing.entries[1].name, "c");
    EXPECT_EQ(listing.entries[1].type, static_cast<uint32_t>(OBJLIST_JUNCTION));
    dirlist_free(&listing);
    EXPECT_EQ(listing.count, 0);
    dirlist_free(nullptr);
}

TEST(LocalPaths, OnlyPathsThatStayBelowTheRoot) {
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {
        {"/a/b.html", true},   {"/", true},          {"", true},
        {"/a/..b/c", true},    {"/..", false},       {"/a/../b", false},
        {"/a/..", false},      {"..", false},        {"/a\\b", false},
        {std::string("/a\0b", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out;
        EXPECT_EQ(local_safe_path(c.path, &out), c.safe);
        if (c.safe) {
            EXPECT_EQ(out[0], '/');
        }
    }
}

// The names a root junction refuses before looking at the disk: alias forms, "~" user
// directories, names ending in "." (".." segments the URL has already taken out); every other
// name is looked up (found or not, no refusal).
TEST(LocalPaths, RequestPathsRefusedAsBadNames) {
    char root[] = "/tmp/local-paths-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string file = std::string(root) + "/a.html";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    LocalJunction* junction = LocalJunction::makeDefaultRoot(root);
    ASSERT_NE(junction, nullptr);
    struct Case {
        const char* path;
        bool refused;
    } cases[] = {
        {"/a.html", false},      {"/", false},           {"/no/such.html", false},
        {"/.hidden", false},     {"/a..b/c.d.e", false}, {"/x-y_z!$&'()+,;=@.txt", false},
        {"/~user/a.html", true}, {"/a/~b", true},        {"/a~1.htm", true},
        {"/PROGRA~1/x", true},   {"/dir./a.html", true}, {"/a.html.", true},
        {"/a\\b", true},         {"/a:b", true},         {"/a*b", true},
        {"/a|b", true},          {"/a\"b", true},        {"/a<b>", true},
        {"/a?b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HTTPRequest request;
        request.setMethod("GET");
        request.getUrl().set(c.path);
        void* info = nullptr;
        const uint32_t status = junction->getResourceInfo(&request, &info);
        if (c.refused) {
            EXPECT_EQ(status, JCT_S_INVALID_URL);
            EXPECT_EQ(info, nullptr);
        } else {
            EXPECT_EQ(status, 0u);
            EXPECT_NE(info, nullptr);
        }
        junction->releaseResourceInfo(info);
    }
    delete junction;
    unlink(file.c_str());
    rmdir(root);
}

}  // namespace
