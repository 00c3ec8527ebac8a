// Export, import and reload over a running junction tables service: an export imported into
// another database gives the same files and junctions; refused versions and short data write
// nothing further; a file that cannot be written keeps its previous one; a reload skipped
// while the previous generation drains answers its warning. Beside them the jdb archive with
// its replacements and the junction mapping file's read and write.
#include "reverseproxy/daemon/admin/jct_move_cmds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/admin/cmd_test_util.h"
#include "reverseproxy/daemon/admin/conf_file_cmds.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/admin/jdb_cmds.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::TempDir;

// A missing file reads as an empty string, just as an empty one does; exists() tells them apart.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> values(azn_attrlist_h_t list, const char* name) {
    std::vector<std::string> out;
    uint32_t n = 0;
    if (azn_attrlist_name_get_num(list, name, &n) != 0) {
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        EXPECT_EQ(azn_attrlist_get_entry_string_value(list, name, i, &v), 0u);
        out.emplace_back(v != nullptr ? v : "");
        azn_release_string(&v);
    }
    return out;
}

// Each test gets a fresh database directory, configuration file and pair of attribute lists, but
// the junction service is not started by SetUp. Tests first write the junction files they want,
// then call start(), which loads them. in_ is what a command receives and out_ what it answers.
class JctMoveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_match_vhj_first = 0;
        vx_cfg.junction_disable_local_junctions = 0;
        use(a_);
        // The settings hold bare char pointers, so the text they point to is kept in members that
        // live as long as the fixture.
        m_docs = cfg_.path;
        vx_cfg.content_doc_root = m_docs.data();
        vx_set_config_file_path(cfg_.write("vexgardd.conf", "[junction]\n").c_str());
        ASSERT_EQ(registerJuncMigCmds(&handler_), 0u);
        azn_attrlist_create(&in_);
        azn_attrlist_create(&out_);
    }
    void TearDown() override {
        // The service is taken down while the settings still point at live strings; only then are
        // the pointers cleared, before the members behind them go.
        uint32_t status = 0;
        jct_mgmt_cleanup(&status);
        vx_cfg.junction_junction_db = nullptr;
        vx_cfg.content_doc_root = nullptr;
        azn_attrlist_delete(&in_);
        azn_attrlist_delete(&out_);
    }
    // Switches the database directory for the helpers and the server setting together. The pointer
    // is taken again after the assignment, which may move the string's buffer. The loaded tables
    // do not change until a reload.
    void use(const TempDir& db) {
        db_ = db.path;
        vx_cfg.junction_junction_db = db_.data();
    }
    // Writes only the junction's file. A running service does not know of it until start() or a
    // reload, which the reload tests rely on.
    void write(const char* point, uint32_t type, uint32_t flags = 0, const char* vhost = nullptr) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags, vhost);
        JunctionDB db(db_.c_str());
        int32_t status = -1;
        db.writeJunction(&d, point, &status);
        ASSERT_EQ(status, 0);
    }
    std::string file(const char* point) const {
        JunctionDB db(db_.c_str());
        char* path = nullptr;
        int32_t status = 0;
        db.getFileName(point, &path, &status);
        std::string out = path != nullptr ? path : "";
        free(path);
        return out;
    }
    void start() {
        // The factory is added before the initialisation, which loads the junctions on disk and
        // needs a factory for their types.
        jct_add_junction_factory(new TestJunctionFactory({1, 2}));
        // Starts at 1, so an initialisation that left the status alone would fail the assertion.
        uint32_t status = 1;
        jct_mgmt_init(&status);
        ASSERT_EQ(status, 0u);
    }
    // Gives the point of the junction that serves a path, or "-" for none. Where "/" exists it
    // takes the paths no other junction claims, so "/" in a test means that the specific junction
    // is not loaded. The reference is released before returning, because a held one keeps its
    // generation from draining.
    static std::string find(const char* path) {
        Junction* j = nullptr;
        uint32_t status = 0;
        jct_find_junction(path, &j, &status);
        if (j == nullptr) {
            return "-";
        }
        std::string point = j->getPoint();
        jct_release_junction(j);
        return point;
    }
    // Picks the handler by asking the parsers how well they match and runs the line on the first
    // handler that reaches 3. The file commands are registered at first use. A line nobody takes
    // is a test failure and gives 1.
    uint32_t runLine(const char* line, std::string* text) {
        if (conf_.parsers().empty()) {
            registerConfFileCmds(&conf_);
        }
        for (const CommandHandler* h : {&handler_, &conf_}) {
            KSWTokenList tokens = tokens_of(line);
            for (const auto& parser : h->parsers()) {
                std::unique_ptr<KSWCommand> command;
                if (parser->match(tokens, &command) >= 3) {
                    return run(*h, line, text, in_, out_);
                }
            }
        }
        ADD_FAILURE() << line;
        return 1;
    }

    TempDir a_, b_, cfg_;
    std::string db_;
    std::string m_docs;
    CommandHandler handler_;
    CommandHandler conf_;
    azn_attrlist_h_t in_ = 0;
    azn_attrlist_h_t out_ = 0;
};

TEST_F(JctMoveTest, AnExportImportedElsewhereGivesTheSameFilesAndJunctions) {
    write("/", JCT_TYPE_LOCAL);
    write("/app", JCT_TYPE_TCP);
    write("shop", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example");
    start();
    std::string text;
    ASSERT_EQ(runLine("export", &text), 0u) << text;
    EXPECT_EQ(values(out_, "version"), std::vector<std::string>{"KS6.1.0"});
    std::vector<std::string> points = values(out_, "junction points");
    std::vector<std::string> data = values(out_, "junction data");
    // The order of the listing is not part of the promise, so the names are compared sorted. The
    // unsorted vector is kept, since its indexes pair each point with its data.
    std::vector<std::string> sorted = points;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"/", "/app", "shop"}));
    ASSERT_EQ(data.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(data[i], slurp(file(points[i].c_str()))) << points[i];
    }
    // The texts are taken while the first database is still selected, because file() resolves
    // names in the current one and use(b_) comes next.
    std::vector<std::string> before;
    for (const std::string& p : points) {
        before.push_back(slurp(file(p.c_str())));
    }

    // The other server: its own database, which the export's answer becomes its input.
    use(b_);
    write("/", JCT_TYPE_LOCAL);
    write("/old", JCT_TYPE_TCP);
    std::string oldRoot = slurp(file("/"));
    // The answer list becomes the input list by handing over its handle. The old input is deleted
    // first and a new answer list created, so TearDown deletes each list exactly once.
    azn_attrlist_delete(&in_);
    in_ = out_;
    azn_attrlist_create(&out_);
    ASSERT_EQ(runLine("import", &text), 0u) << text;
    EXPECT_EQ(text, "");
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(slurp(file(points[i].c_str())), before[i]) << points[i];
    }
    // A replaced file is kept beside as its backup, owner-only files.
    EXPECT_EQ(slurp(file("/") + ".bak"), oldRoot);
    struct stat st {};
    ASSERT_EQ(stat(file("/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The reload took the imported junctions in.
    EXPECT_EQ(find("/app/x"), "/app");
    // "/old" was only in the second database and is still served: an import adds and replaces
    // files but removes none that the export lacks.
    EXPECT_EQ(find("/old/x"), "/old");
}

// The rows build on one database and their order matters: "/a" must be absent after the two
// refused versions and appears with the third row. In the last row the single point is written
// with the first data value, and the second value, having no point, ends the import with the
// bad-data status.
TEST_F(JctMoveTest, RefusedImportsWriteNothingFurther) {
    write("/", JCT_TYPE_LOCAL);
    start();
    const std::string xml = slurp(file("/"));
    struct Case {
        const char* what;
        const char* version;  // null: none
        std::vector<std::string> points;
        size_t entries;  // "junction data" values
        uint32_t status;
        std::vector<bool> written;  // per point
    } cases[] = {
        {"no version", nullptr, {"/a"}, 1, 0x38983149, {false}},
        {"an unknown version", "KS9.9.9", {"/a"}, 1, 0x38983149, {false}},
        {"an old server's version", "KS3.9.0", {"/a"}, 1, 0, {true}},
        {"fewer points than data", "KS6.1.0", {"/b"}, 2, 0x38983148, {true}},
    };
    for (const Case& c : cases) {
        // A new list for each row, as values added under one name pile up and would shift the
        // indexes.
        azn_attrlist_delete(&in_);
        azn_attrlist_create(&in_);
        if (c.version != nullptr) {
            azn_attrlist_add_entry(in_, "version", c.version);
        }
        for (const std::string& p : c.points) {
            azn_attrlist_add_entry(in_, "junction points", p.c_str());
        }
        for (size_t i = 0; i < c.entries; ++i) {
            azn_attrlist_add_entry(in_, "junction data", xml.c_str());
        }
        std::string text;
        EXPECT_EQ(runLine("import", &text), c.status) << c.what << ": " << text;
        if (c.status != 0) {
            EXPECT_EQ(text.substr(0, 10), c.status == 0x38983149 ? "NTXAD0329E" : "NTXAD0328E")
                << c.what;
        }
        for (size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(exists(file(c.points[i].c_str())), c.written[i]) << c.what;
        }
    }
}

// A directory in the place of the .new file can neither be unlinked nor opened with O_EXCL, so
// creation fails after the old file has already become the backup. That is the moment the restore
// has to cover.
TEST_F(JctMoveTest, AFileThatCannotBeWrittenKeepsItsPreviousOneAndNothingReloads) {
    write("/", JCT_TYPE_LOCAL);
    write("/second", JCT_TYPE_TCP);
    start();
    const std::string root = slurp(file("/"));
    const std::string second = slurp(file("/second"));
    // Its new file's place is taken by a directory.
    ASSERT_EQ(mkdir((file("/second") + ".new").c_str(), 0700), 0);
    azn_attrlist_add_entry(in_, "version", "KS6.1.0");
    // "/first" comes before the failing point, so the test also shows that earlier files stay on
    // disk.
    for (const char* p : {"/first", "/second"}) {
        azn_attrlist_add_entry(in_, "junction points", p);
        azn_attrlist_add_entry(in_, "junction data", root.c_str());
    }
    std::string text;
    EXPECT_EQ(runLine("import", &text), 0x3898314au);
    EXPECT_EQ(text.substr(0, 10), "NTXAD0330E");
    EXPECT_TRUE(exists(file("/first")));
    EXPECT_EQ(slurp(file("/second")), second);
    // The file of "/first" exists, yet the path is still served by "/": no reload ran after the
    // failure.
    EXPECT_EQ(find("/first/x"), "/");
}

// The held junction belongs to the generation loaded at the start. The first reload can still
// replace that one, and it begins to drain; the second finds it not yet drained, is skipped and
// answers the warning as its status. Once the junction is released, the third reload goes through
// and "/newer" appears.
TEST_F(JctMoveTest, AReloadSkippedWhileThePreviousGenerationDrainsSaysSo) {
    write("/", JCT_TYPE_LOCAL);
    write("/app", JCT_TYPE_TCP);
    start();
    Junction* held = nullptr;
    uint32_t status = 0;
    jct_find_junction("/app/page", &held, &status);
    ASSERT_NE(held, nullptr);
    std::string text;
    write("/new", JCT_TYPE_TCP);
    EXPECT_EQ(runLine("reload", &text), 0u);
    EXPECT_EQ(text, "");
    EXPECT_EQ(find("/new/x"), "/new");
    write("/newer", JCT_TYPE_TCP);
    EXPECT_EQ(runLine("reload", &text), 0x389832f4u);
    EXPECT_EQ(text.substr(0, 10), "NTXAD0756W") << text;
    // The skipped reload left the tables as they were, so the new file is on disk but its path
    // still falls to "/".
    EXPECT_EQ(find("/newer/x"), "/");
    jct_release_junction(held);
    EXPECT_EQ(runLine("reload", &text), 0u);
    EXPECT_EQ(find("/newer/x"), "/newer");
}

// jdb export into the base path, then jdb import with a replacement of the back end's host
// from [jdb-cmd:replace]: the removed junction comes back pointing at the new host.
TEST_F(JctMoveTest, AJdbArchiveComesBackWithItsReplacements) {
    vx_cfg.meta_info_version = const_cast<char*>("7.0.0.0");
    TempDir base;
    std::string basePath = base.path;
    vx_cfg.server_jctdb_base_path = basePath.data();
    vx_cfg.vexgard_config_instance_name = const_cast<char*>("default");
    // The install root is pointed at the test's own directory and removed again at the end, as the
    // environment outlasts the test.
    setenv("KS_INSTALL_ROOT", cfg_.path.c_str(), 1);
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // command reads it. The second "/app" entry has no "|" and makes no replacement.
    std::ofstream(cfg_ / "vexgardd.conf")
        << "[junction]\n[jdb-cmd:replace]\n/app = backend1|backend2\n/app = nothing\n";
    write("/", JCT_TYPE_LOCAL);
    write("/app", JCT_TYPE_TCP);
    start();
    CommandHandler jdb;
    ASSERT_EQ(registerJdbCmds(&jdb), 0u);
    std::string text;
    ASSERT_EQ(run(jdb, "jdb export file path=x.db", &text), 0u) << text;
    EXPECT_EQ(text, "NTXAD0385I   Junction database successfully exported");
    EXPECT_TRUE(exists(base / "x.db"));
    uint32_t status = 0;
    jct_remove_junction("/app", 0, &status);
    ASSERT_EQ(status, 0u);
    // With the junction gone its path falls to "/", which shows that the definition read later
    // comes from the archive.
    ASSERT_EQ(find("/app/x"), "/");
    ASSERT_EQ(run(jdb, "jdb import file path=x.db", &text), 0u) << text;
    EXPECT_EQ(text, "NTXAD0384I   Junction database successfully imported");
    JunctionDefinition d;
    jct_get_definition("/app", 0, &d, &status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(d.remote.serverCount, 1);
    // The exported host matched the left side of "backend1|backend2" and was replaced on import by
    // the right side.
    EXPECT_STREQ(d.remote.servers[0].host, "backend2");
    // Names that leave the base are refused, and nothing is written.
    for (const char* line : {"jdb export file path=../x.db", "jdb export file path=sub/x.db",
                             "jdb export file path=sub\\x.db", "jdb import file path=[jdb]../x"}) {
        EXPECT_EQ(run(jdb, line, &text), 0x3898341au) << line;
    }
    vx_cfg.server_jctdb_base_path = nullptr;
    vx_cfg.meta_info_version = nullptr;
    unsetenv("KS_INSTALL_ROOT");
}

// The junction mapping file through "file jmt read" and "file jmt write": a good file is
// taken in with the old one kept as ".ORIG"; a file the table refuses puts the old one back,
// and the table works again; without an old file the refused one is removed.
TEST_F(JctMoveTest, AJmtWriteThatFailsPutsTheOldFileBack) {
    write("/", JCT_TYPE_LOCAL);
    write("/app", JCT_TYPE_TCP);
    std::string jmt = cfg_ / "jmt.conf";
    vx_cfg.junction_jmt_map = jmt.data();
    const std::string first = "/app /foo*\n";
    std::ofstream(jmt) << first;
    start();
    // Gives the junction point a URL is mapped to, or "-" when no pattern fits. The lookup hands
    // back an allocated string, freed after it is copied.
    auto maps = [](const char* url) {
        char* point = nullptr;
        std::string out = jct_map_table_lookup(url, &point) ? point : "-";
        free(point);
        return out;
    };
    ASSERT_EQ(maps("/foo1"), "/app");
    std::string text;
    ASSERT_EQ(runLine("file jmt read", &text), 0u) << text;
    EXPECT_EQ(values(out_, "file_contents"), std::vector<std::string>{first});

    // Sends the contents as the only input value, in a new list, so nothing from the previous
    // write is sent along.
    auto put = [&](const std::string& contents) {
        azn_attrlist_delete(&in_);
        azn_attrlist_create(&in_);
        azn_attrlist_add_entry(in_, "file_contents", contents.c_str());
        return runLine("file jmt write", &text);
    };
    EXPECT_EQ(put("junk\n"), 0x38983173u) << text;
    EXPECT_NE(text.find("NTXAD0371E"), std::string::npos) << text;
    EXPECT_NE(text.find("NTXAD0377I   The old configuration file was successfully restored."),
              std::string::npos)
        << text;
    // Restoring the file alone would not be enough; the lookup that follows shows that the old
    // table is in force again too.
    EXPECT_EQ(slurp(jmt), first);
    EXPECT_EQ(maps("/foo1"), "/app");

    const std::string second = "/app /bar*\n";
    EXPECT_EQ(put(second), 0u) << text;
    EXPECT_EQ(slurp(jmt), second);
    // After a successful write the previous contents stay under .ORIG, and the new table replaces
    // the old one instead of adding to it: "/foo1" no longer maps.
    EXPECT_EQ(slurp(jmt + ".ORIG"), first);
    EXPECT_EQ(maps("/bar1"), "/app");
    EXPECT_EQ(maps("/foo1"), "-");

    // No old file: the refused one goes, the table is emptied.
    unlink(jmt.c_str());
    // The backup of the earlier successful write is removed too, so the check below can tell that
    // a write with no old file leaves no .ORIG.
    unlink((jmt + ".ORIG").c_str());
    EXPECT_EQ(put("junk\n"), 0x38983173u) << text;
    EXPECT_FALSE(exists(jmt));
    EXPECT_FALSE(exists(jmt + ".ORIG"));
    // With nothing to go back to, the mapping loaded before is dropped as well and not kept in
    // memory.
    EXPECT_EQ(maps("/bar1"), "-");
    EXPECT_EQ(runLine("file jmt read", &text), 0x3898316bu);
    EXPECT_NE(text.find("Not Found"), std::string::npos) << text;
    vx_cfg.junction_jmt_map = nullptr;
}

// A junction's forms single-sign-on file through "file fsso read" and "file fsso write": the
// read gives one attribute per stanza, the write takes stanza attributes (not the junction's
// own), drops values without "=", keeps the old file as ".ORIG", and refuses a value that
// would make a stanza of its own.
TEST_F(JctMoveTest, TheFssoFileOfAJunctionReadAndWrittenAsStanzaAttributes) {
    std::string fsso = cfg_ / "fsso.conf";
    const std::string first =
        "[forms-sso-login-pages]\nlogin-page-stanza = app\n"
        "[app]\nlogin-page = /*.html\nvyq = a\nvyq = b\n";
    std::ofstream(fsso) << first;
    write("/", JCT_TYPE_LOCAL);
    write("/plain", JCT_TYPE_TCP);
    {
        // write() cannot set a single-sign-on file, so this definition is built and stored by
        // hand, before start() loads the database.
        JunctionDefinition d;
        test_definition(&d, "/sso", JCT_TYPE_TCP);
        d.remote.fssoConfigFile = xstrdup(fsso.c_str());
        JunctionDB db(db_.c_str());
        int32_t status = -1;
        db.writeJunction(&d, "/sso", &status);
        ASSERT_EQ(status, 0);
    }
    start();
    auto input = [&](const std::vector<std::pair<const char*, std::string>>& attributes) {
        azn_attrlist_delete(&in_);
        azn_attrlist_create(&in_);
        for (const auto& [name, value] : attributes) {
            azn_attrlist_add_entry(in_, name, value.c_str());
        }
    };
    std::string text;
    struct Refusal {
        const char* junction;  // null: no attribute
        // The three refusals have a status each: no junction attribute, a junction that does not
        // exist, and one that exists without a single-sign-on file.
        uint32_t status;
    } refusals[] = {{nullptr, 0x3898316c}, {"/none", 0x3898316d}, {"/plain", 0x3898316e}};
    for (const Refusal& r : refusals) {
        for (const char* line : {"file fsso read", "file fsso write"}) {
            // The stanza attribute is sent along in each case, so a write that got past the
            // refusal would have something to write and change the file checked afterwards.
            input(r.junction != nullptr
                      ? std::vector<std::pair<const char*, std::string>>{{"junction", r.junction},
                                                                         {"a", "k=1"}}
                      : std::vector<std::pair<const char*, std::string>>{{"a", "k=1"}});
            EXPECT_EQ(runLine(line, &text), r.status) << line << " " << text;
        }
    }
    EXPECT_EQ(slurp(fsso), first);

    input({{"junction", "/sso"}});
    ASSERT_EQ(runLine("file fsso read", &text), 0u) << text;
    // The read joins key and value with a bare "=", without the spaces of the file. A key that
    // occurs twice, such as "vyq", gives two values in file order.
    EXPECT_EQ(values(out_, "forms-sso-login-pages"),
              std::vector<std::string>{"login-page-stanza=app"});
    EXPECT_EQ(values(out_, "app"),
              (std::vector<std::string>{"login-page=/*.html", "vyq=a", "vyq=b"}));

    // Written as it stands, the value would put "[evil]" at the start of a line, where it reads as
    // a stanza header. The whole write is refused and the file keeps its contents.
    input({{"junction", "/sso"}, {"a", "k=1\n[evil]\nx = 1"}});
    EXPECT_EQ(runLine("file fsso write", &text), 0x38983175u) << text;
    EXPECT_EQ(slurp(fsso), first);

    input({{"junction", "/sso"}, {"a", "k=1"}, {"a", "no value"}, {"a", "k=2"}, {"b", "x=y"}});
    ASSERT_EQ(runLine("file fsso write", &text), 0u) << text;
    EXPECT_EQ(slurp(fsso + ".ORIG"), first);
    ZStanzaFileProperties written(fsso.c_str());
    // "junction" is missing from the stanzas because it only names the target. Of the values for
    // "a", "no value" is dropped and "k=2" replaces "k=1", so a repeated key ends with one value.
    EXPECT_EQ(written.keyNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(written.entryValues("a", "k"), std::vector<std::string>{"2"});
    EXPECT_STREQ(written.getProperty("b", "x"), "y");
}

// The third "/a" entry changes h1 from h2 to h3 and leaves p1 alone. "x|y|z" is split at the first
// bar, giving x and "y|z", and "/c" gets no entry at all because its value has no bar.
TEST(JdbSubstitutionTable, EntriesOfOneJunctionAccumulateAndTheLaterValueWins) {
    TempDir dir;
    std::string conf = dir.write("c.conf",
                                 "[jdb-cmd:replace]\n/a = h1|h2\n/a = p1|p2\n/a = h1|h3\n"
                                 "/b = x|y|z\n/c = no-bar\n");
    JdbSubstitutions want = {{"/a", {{"h1", "h3"}, {"p1", "p2"}}}, {"/b", {{"x", "y|z"}}}};
    EXPECT_EQ(jdb_read_substitutions(conf.c_str()), want);
    // A missing configuration file gives an empty table, not an error.
    EXPECT_TRUE(jdb_read_substitutions((dir / "none.conf").c_str()).empty());
}

TEST(JctReloadReport, WarningsAndLoadFailures) {
    struct Case {
        jct_reload_result record;
        const char* text;
    } cases[] = {
        {{0, {}}, ""},
        {{0x389832f4, {0x389832f4}}, "NTXAD0756W"},
        {{0x389832f5, {0x389832f5}}, "NTXAD0757W"},
        // The standard kind skipped, then the virtual-host load failed.
        {{0x38cf04c0, {0x389832f4}}, "NTXAD0756W"},
    };
    for (const Case& c : cases) {
        expbuf out{};
        expbuf_new(&out, 64);
        EXPECT_EQ(jct_cmd_report_reload(c.record, "C", &out), c.record.result);
        // The text is what lies between the buffer's read and write offsets; it is taken by length
        // and needs no terminator.
        std::string text(out.data + out.read_offset, out.write_offset - out.read_offset);
        EXPECT_EQ(text.substr(0, strlen(c.text)), c.text);
        // Only the last row's result is missing from its warnings, so only there may the load
        // message appear; the skipped reloads must answer without it.
        bool loadFailed = c.record.result == 0x38cf04c0;
        EXPECT_EQ(text.find("NTXWA1224E   Could not load junction database") != std::string::npos,
                  loadFailed)
            << text;
        expbuf_free(&out);
    }
}

}  // namespace
