// The object space through its exports: entries and their conflicts, the server handler's
// records from the configuration, listings and shows of an apache-type document root (the
// built-in lister and a contents program), an iis branch through ksgtw-iis-ls, and the
// requester's permission.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/adminobj/objectspace_mgr.h"
#include "webplugin/proxy/adminobj/tasks/server_handler.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"

namespace {

namespace fs = std::filesystem;
using gtw_request_test::Env;
using gtw_request_test::Server;
using Entry = GTWObjectspaceEntry;

// Registrants are passed as GTWString, which this builds from a literal.
GTWString S(const char* t) {
    GTWString s;
    s.assign(t);
    return s;
}

// A second handler that reports one file of the document root as a program of its own.
class OtherHandler : public GTWObjectspaceTaskHandler {
  public:
    // The base constructor registers the handler, so declaring one in a test is enough to have it
    // asked.
    OtherHandler() : GTWObjectspaceTaskHandler(GTWStringRef("other handler")) {}
    int showObject(azn_creds_h_t, const GTWStringRef&, GTWObjectspaceEntry&) override {
        return 0x35F02002;
    }
    int listObjects(azn_creds_h_t, const GTWStringRef& container,
                    GTWObjectspaceEntries& entries) override {
        // The reference carries a length, so the copy goes by that length rather than by a
        // terminator.
        const std::string c(container.getData(), static_cast<size_t>(container.getLen()));
        // The trailing slash matters: objectList adds it before any handler is asked, so a
        // comparison without it would never match.
        if (!enabled || c != "/KSWebGTW/docs/") {
            return 0x35F02002;
        }
        const std::string full = c + "plain.txt";
        const GTWStringRef n(full.data(), static_cast<int32_t>(full.size()), false);
        // Adds to an existing entry or files a new one, so the conflict arises whether this
        // handler is asked before or after the one that reports the file on disk.
        if (GTWObjectspaceEntry* known = entries.find(n)) {
            return static_cast<int>(known->set(n, GTWStringRef("mine"), Entry::GTW_OBJ_PROGRAM,
                                               true, name()));
        }
        return static_cast<int>(entries.insert(std::make_unique<GTWObjectspaceEntry>(
            n, GTWStringRef("mine"), Entry::GTW_OBJ_PROGRAM, true, name())));
    }
    // Off at first, so that a test can use the listings undisturbed and switch the second report
    // on later.
    bool enabled = false;
};

// The outcome of one request, copied out of the library's lists so that it outlives them.
struct Answer {
    azn_status_t status = 0;
    // A description that is not attachable gets " fixed" at the end, as in "/KSWebGTW/prog/sub
    // dir/d 4 fixed"; an attachable one ends with the type, as in "/KSWebGTW/docs/run.sh 3".
    std::vector<std::string> objects;  // "name type"
    std::vector<std::string> texts;
};

// Shares one environment and policy across the suite, but gives each test a fresh document root
// and contents program. A test calls serve, or builds its own Server and calls init, before it
// asks anything; TearDown stops the manager again.
class ObjectspaceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env.SetUp();
        // Bob administers the document branches; Alice may only read them.
        std::ofstream(env.dir / "policy.conf", std::ios::app)
            << "[acl:admin]\nuser:Bob = Trs\nany-other = Tr\nunauthenticated = T\n"
               "[object:/KSWebGTW]\nacl = admin\n";
        // The library is restarted so that it works with the policy including the stanzas just
        // appended.
        azn_shutdown();
        azn_initialize(AZN_C_INVALID_HANDLE, nullptr);
    }
    static void TearDownTestSuite() { env.TearDown(); }

    void SetUp() override {
        root = fs::path(env.dir) / "docroot";
        // With the seven files of the loop and run.sh, the root holds nine names. Most of the
        // seven carry a blank, a quote, a shell metacharacter or a non-ASCII byte, which a lister
        // that went through a shell or split at blanks would garble.
        fs::create_directories(root / "sub dir");
        for (const char* n : {"a b", "q'uote", "d\"quote", "$(touch x)", "semi;colon",
                              "\xc3\xbcnicode", "plain.txt"}) {
            std::ofstream(root / n) << "x";
        }
        std::ofstream(root / "run.sh") << "#!/bin/sh\n";
        // The execute permission sets run.sh apart from the other files: the built-in listing is
        // expected to give it type 3 and them type 2.
        fs::permissions(root / "run.sh", fs::perms::owner_all);
        // Script and marker lie beside the document root, not in it, so they never turn up in a
        // listing.
        lister = fs::path(env.dir) / "lister.sh";
        marker = fs::path(env.dir) / "lister.ran";
        fs::remove(marker);
        // The contents program: its arguments in args.txt, then what LISTER_MODE says.
        std::ofstream(lister) << "#!/bin/sh\n"
                                 "touch '" << marker.string() << "'\n"
                                 "printf '%s\\n' \"$@\" > '" << env.dir.string() << "/args.txt'\n"
                                 "case \"$(cat '" << env.dir.string() << "/mode')\" in\n"
                                 "fail) echo '<Object Type=\"2\" Description=\"f\" Attachable=\"true\">one</Object>'\n"
                                 "      echo '<Object Type=\"2\" Description=\"f\" Attachable=\"true\">two</Object>'\n"
                                 "      exit 3;;\n"
                                 "hang) exec sleep 600;;\n"
                                 "*) echo 'not an object line'\n"
                                 "   echo '<Object Type=\"7\" Description=\"x\" Attachable=\"TRUE\">n</Object>'\n"
                                 "   echo '<Object Type=\"4\" Description=\"dir\" Attachable=\"false\">d</Object>';;\n"
                                 "esac\n";
        // The temporary stream above is closed at the end of its statement, so the script is
        // completely written before it is made executable and run.
        fs::permissions(lister, fs::perms::owner_all);
        // The mode file lies outside the root and survives TearDown, so each test has to start by
        // setting the default again.
        mode("list");
    }
    void TearDown() override {
        // The instance is process-wide; left in place, it would make the next test's init return
        // kAlreadyInitialized. In a test that has no instance the call just returns a status that
        // is ignored here.
        GTWObjectspaceTaskManager::shutdown();
        // Files a test added, such as the directory with markup in its name, must not show up in
        // the next test's listing.
        fs::remove_all(root);
    }
    // The script reads this file on each run, so a change takes effect with the next request,
    // without a new server.
    void mode(const char* m) { std::ofstream(env.dir / "mode") << m; }

    // A server whose hosts are "docs" (apache, the built-in lister) and "prog" (apache, the
    // contents program), with the extra stanzas.
    std::unique_ptr<Server> serve(const std::string& extra = "") {
        // The second host is named "prog" but has the id "prog-site", so the arguments recorded by
        // the script show which of the two the program receives.
        const std::string hosts =
            "virtual-host = docs\nvirtual-host = prog\nweb-server = apache\n"
            "[docs]\nid = docs\nprotocols = both\n[prog]\nid = prog-site\nprotocols = both\n";
        // The extra text follows the [apache] stanza directly: keys without a stanza header of
        // their own would belong to that one.
        auto s = std::make_unique<Server>(
            hosts, std::string(gtw_request_test::kPerms) + "[apache:/KSWebGTW/docs]\ndoc-root = " +
                       root.string() + "\n[apache:/KSWebGTW/prog]\ndoc-root = " + root.string() +
                       "\nquery-contents = " + lister.string() + "\n[apache]\nquery-timeout = 2\n" +
                       extra);
        // An ASSERT cannot be used here, since it returns without a value and this method has to
        // return the server.
        EXPECT_EQ(s->status, 0);
        // The manager keeps the two addresses only, so the returned server has to stay alive as
        // long as requests are made. The status is stored for the test to check.
        initStatus = GTWObjectspaceTaskManager::init(&s->list, &s->config);
        return s;
    }

    // The caller owns the credential and has to delete it, as ask does.
    static azn_creds_h_t creds(const char* user) {
        azn_authdefault2_t record{};
        record.user = user;
        azn_buffer_desc info{sizeof record, &record};
        azn_creds_h_t c = 0;
        EXPECT_EQ(azn_id_get_creds2(nullptr, nullptr, &info, &c), 0u);
        return c;
    }

    // Sends one request through the C exports, as the administration service would, and releases
    // the credential and the list before returning. The input list is passed as 0, because the
    // exports do not use it.
    static Answer ask(bool list, const char* name, const char* user = "Bob") {
        azn_creds_h_t c = creds(user);
        azn_attrlist_h_t out = 0;
        azn_attrlist_create(&out);
        Answer a;
        a.status = list ? gtw_objectspace_admin_objectlist(c, "C", name, 0, out)
                        : gtw_objectspace_admin_object(c, "C", name, 0, out);
        uint32_t n = 0;
        azn_attrlist_name_get_num(out, azn_admin_svc_pobj, &n);
        for (uint32_t i = 0; i < n; ++i) {
            azn_pobj_t o = nullptr;
            if (azn_attrlist_get_entry_pobj_value(out, azn_admin_svc_pobj, i, &o) == 0) {
                // The name is copied into the string before the description is released below.
                a.objects.push_back(std::string(o->name) + " " + std::to_string(o->type) +
                                    (o->attachable ? "" : " fixed"));
                azn_release_pobj(&o);
            }
        }
        azn_attrlist_name_get_num(out, azn_admin_svc_results, &n);
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(out, azn_admin_svc_results, i, &v) == 0) {
                a.texts.push_back(v);
            }
            // The text has been copied by now; v starts as null for each round, so a failed read
            // does not release the previous text a second time.
            azn_release_string(&v);
        }
        azn_attrlist_delete(&out);
        azn_creds_delete(&c);
        return a;
    }

    static Env env;
    uint32_t initStatus = 0;
    fs::path root, lister, marker;
};
// The one definition of the static member, shared by the tests of the suite.
Env ObjectspaceTest::env;

// (The fixture loads the catalogues the warnings come from.)
TEST_F(ObjectspaceTest, EntryConflictsAndDescriptions) {
    struct Case {
        const char* what;
        // The position in the list decides the registrant: a row with two types makes records of
        // r0 and r1 in one entry.
        std::vector<Entry::objectTypes> types;  // one record per registrant r0, r1, ...
        bool conflict;
        // Kept apart from conflict, because an entry can be in conflict without a message: the row
        // NONE, FILE, FILE expects exactly that.
        bool warning;       // getConflictMessage writes one
        // A row in conflict expects -1, since such an entry gives no description.
        int described;      // type of the description, -1 for none
    } cases[] = {
        {"two directories share", {Entry::GTW_OBJ_DIRECTORY, Entry::GTW_OBJ_DIRECTORY}, false, false, 4},
        {"two files conflict", {Entry::GTW_OBJ_FILE, Entry::GTW_OBJ_FILE}, true, true, -1},
        {"only neighbours compare",
         {Entry::GTW_OBJ_FILE, Entry::GTW_OBJ_NONE, Entry::GTW_OBJ_FILE}, false, false, 2},
        {"no conflict with the first",
         {Entry::GTW_OBJ_NONE, Entry::GTW_OBJ_FILE, Entry::GTW_OBJ_FILE}, true, false, -1},
        {"a record holding a type is described",
         {Entry::GTW_OBJ_NONE, Entry::GTW_OBJ_PROGRAM}, false, false, 3},
        {"no type at all: type 0", {Entry::GTW_OBJ_NONE}, false, false, 0},
        {"a leaf with children is a container", {Entry::GTW_OBJ_FILE_DIRECTORY}, false, false, 4},
        {"other", {Entry::GTW_OBJ_OTHER}, false, false, 16},
    };
    for (const Case& c : cases) {
        Entry e;
        for (size_t i = 0; i < c.types.size(); ++i) {
            const std::string r = "r" + std::to_string(i);
            // Each record has the same name and another registrant, so the rows differ only in the
            // types and their order.
            ASSERT_EQ(e.set(GTWStringRef("/x/o"), GTWStringRef("d"), c.types[i], true, S(r.c_str())), 0u);
        }
        EXPECT_EQ(e.conflictingUsage(), c.conflict) << c.what;
        std::string warning;
        // Status 0 is taken to mean that a message was written.
        EXPECT_EQ(e.getConflictMessage(warning, "C") == 0, c.warning) << c.what;
        azn_pobj_t o = e.getAznObject();
        EXPECT_EQ(o == nullptr ? -1 : o->type, c.described) << c.what;
    }
    Entry e(GTWStringRef("/x/o"), GTWStringRef("d"), Entry::GTW_OBJ_FILE, true, S("a"));
    // This call must leave no record behind: b registers again below under the full name, and the
    // warning then names b once.
    EXPECT_EQ(e.set(GTWStringRef("/x"), GTWStringRef("d"), Entry::GTW_OBJ_FILE, true, S("b")),
              Entry::kInvalid);  // a prefix of the name is another name
    EXPECT_EQ(e.set(GTWStringRef("/x/o"), GTWStringRef("d"), Entry::GTW_OBJ_FILE_DIRECTORY, true,
                    S("b")),
              0u);
    std::string warning;
    ASSERT_EQ(e.getConflictMessage(warning, "C"), 0u);
    // b filed a GTW_OBJ_FILE_DIRECTORY, yet the warning calls it type 2 like the plain file of a,
    // although the table above expects such an entry to be described as type 4.
    EXPECT_EQ(warning,
              "QLBIC1110W   Warning - conflicting usage of objectspace entry /x/o detected. a "
              "considers this an item of type 2. b considers this an item of type 2.");
    // A registrant without a record gets defaults: attachable, and no type.
    EXPECT_TRUE(e.getPolicyAttachable(S("nobody")));
    EXPECT_EQ(e.getType(S("nobody")), Entry::GTW_OBJ_NONE);
}

TEST_F(ObjectspaceTest, BuiltInListingGivesTheDirectorysNamesAndRunsNothing) {
    auto s = serve();
    ASSERT_EQ(initStatus, 0u);
    // The name has no trailing slash, so this also covers the one that objectList adds.
    Answer a = ask(true, "/KSWebGTW/docs");
    EXPECT_EQ(a.status, azn_util_errcode(0, 0));
    std::vector<std::string> names;
    for (const std::string& o : a.objects) {
        ASSERT_EQ(o.rfind("/KSWebGTW/docs/", 0), 0u) << o;
        // The prefix "/KSWebGTW/docs/" is 15 characters long, and the last blank separates the
        // type. In "/KSWebGTW/docs/a b 2" that blank is at 18, so 3 characters from 15 on give "a
        // b"; the first blank would cut the name short.
        names.push_back(o.substr(15, o.rfind(' ') - 15));
    }
    // The order of a listing is not part of the check. std::sort compares strings by unsigned
    // bytes, which is also the order of sort under LC_ALL=C, so the non-ASCII name lands at the
    // same place in both lists.
    std::sort(names.begin(), names.end());
    // The expected names come from an independent tool that reads the same directory, so the test
    // needs no second copy of the file list.
    FILE* find = popen(("find '" + root.string() + "' -mindepth 1 -maxdepth 1 -printf '%f\\n' | LC_ALL=C sort").c_str(), "r");
    std::vector<std::string> expected;
    char line[512];
    while (fgets(line, sizeof line, find) != nullptr) {
        // The length up to the newline drops it from the name.
        expected.emplace_back(line, strcspn(line, "\n"));
    }
    pclose(find);
    EXPECT_EQ(names, expected);
    EXPECT_NE(std::find(a.objects.begin(), a.objects.end(), "/KSWebGTW/docs/run.sh 3"), a.objects.end());
    EXPECT_NE(std::find(a.objects.begin(), a.objects.end(), "/KSWebGTW/docs/sub dir 4"), a.objects.end());
    EXPECT_NE(std::find(a.objects.begin(), a.objects.end(), "/KSWebGTW/docs/a b 2"), a.objects.end());
    // Had a shell expanded the file name "$(touch x)", a file x would now exist in the root or, as
    // the next line checks, in the working directory.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists("x"));

    // A show describes the object itself; the branch itself is no object of this handler.
    EXPECT_EQ(ask(false, "/KSWebGTW/docs/sub dir").objects, std::vector<std::string>{"/KSWebGTW/docs/sub dir 4"});
    // For the branch itself the show has no object, and the request gives an empty list rather
    // than a description.
    EXPECT_TRUE(ask(false, "/KSWebGTW/docs").objects.empty());
}

// Global because the message writer is a plain function; each case clears it before its request.
std::vector<uint32_t> g_logged;
void remember(void*, const char*, int, uint32_t, uint32_t, uint32_t code, const char*) {
    g_logged.push_back(code);
}

TEST_F(ObjectspaceTest, RefusedNamesFailuresAndPermissions) {
    auto s = serve();
    struct Case {
        const char* what;
        bool list;
        const char* name;
        const char* user;
        const char* mode;
        // Read from the marker that the script touches first of all, so false proves that the name
        // was refused before any process was started.
        bool ran;             // the contents program started
        // Only a part of the text is compared. The climb out of the root gives just the leading
        // digits "0x35f020", so any status that begins with them passes.
        const char* failure;  // part of the one failure text
        uint32_t logged;      // a message logged, 0 for none
    } cases[] = {
        {"a backquote", true, "/KSWebGTW/prog/a`b", "Bob", "list", false, "error code: 0x35f02035",
         0x35F02546},
        {"a double quote", false, "/KSWebGTW/prog/a\"b", "Bob", "list", false, "0x35f02035",
         0x35F02546},
        {"a control character", true, "/KSWebGTW/prog/a\tb", "Bob", "list", false, "0x35f02035",
         0x35F02546},
        {"a climb out of the root", true, "/KSWebGTW/prog/a/../../etc", "Bob", "list", false,
         "0x35f020", 0},
        {"no permission on the branch", true, "/KSWebGTW/prog", "Alice", "list", false,
         "0x35f02034", 0},
        {"a failing program", true, "/KSWebGTW/prog", "Bob", "fail", true,
         "QLBIC1344E   The administration service failed when querying path, /KSWebGTW/prog",
         0x35F02543},
        {"a program that never ends", true, "/KSWebGTW/prog", "Bob", "hang", true, "0x35f02542",
         0x35F02541},
        {"an ancestor of the branch", false, "/KSWebGTW", "Bob", "list", false, "0x35f02035", 0},
    };
    // The writer is replaced for the whole loop, and the previous one is put back after it.
    gtwmsg_writer_fn previous = gtwmsg_set_writer(&remember, nullptr);
    for (const Case& c : cases) {
        g_logged.clear();
        // Marker and mode are set before the request, so that both speak of this case and not of
        // the one before.
        fs::remove(marker);
        mode(c.mode);
        const auto start = std::chrono::steady_clock::now();
        Answer a = ask(c.list, c.name, c.user);
        // The hanging program would sleep for 600 seconds; staying under 10 shows that
        // query-timeout ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(azn_error_major(a.status), AZN_S_FAILURE) << c.what;
        // In the mode "fail" the program prints two well-formed objects before it exits with 3;
        // neither may reach the requester.
        EXPECT_TRUE(a.objects.empty()) << c.what;
        // An ASSERT, because the next check reads the first text.
        ASSERT_EQ(a.texts.size(), 1u) << c.what;
        EXPECT_NE(a.texts[0].find(c.failure), std::string::npos) << c.what << ": " << a.texts[0];
        EXPECT_EQ(fs::exists(marker), c.ran) << c.what;
        if (c.logged != 0) {
            EXPECT_NE(std::find(g_logged.begin(), g_logged.end(), c.logged), g_logged.end()) << c.what;
        } else {
            // For a row without a logged message only the absence of the refused-name message
            // 0x35F02546 is checked; other messages may have been logged.
            EXPECT_EQ(std::find(g_logged.begin(), g_logged.end(), 0x35F02546u), g_logged.end()) << c.what;
        }
    }
    gtwmsg_set_writer(previous, nullptr);
    // An empty name is turned down by objectList itself, before a handler is asked, hence the
    // different major code.
    EXPECT_EQ(ask(true, "").status, azn_util_errcode(72, 0));
}

TEST_F(ObjectspaceTest, ContentsProgramAndTwoHandlers) {
    // Declared before serve, so it is already registered when init runs, and it unregisters itself
    // when the test ends.
    OtherHandler other;
    auto s = serve();
    mode("list");
    Answer a = ask(true, "/KSWebGTW/prog/sub dir");
    // Of the three lines the script prints, the one that is no object is skipped. Type 7 arrives
    // as 16, "TRUE" counts as attachable despite its capitals, and "false" gives the "fixed"
    // ending. The names are completed with the path that was asked for.
    EXPECT_EQ(a.objects, (std::vector<std::string>{"/KSWebGTW/prog/sub dir/n 16",
                                                   "/KSWebGTW/prog/sub dir/d 4 fixed"}));
    std::ifstream args(env.dir / "args.txt");
    std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    // The program gets the object's path translated to the document root, blank included, as one
    // argument, and then the host's id.
    EXPECT_EQ(all, root.string() + "/sub dir\nprog-site\n");
    ask(false, "/KSWebGTW/prog/sub dir");
    std::ifstream shown(env.dir / "args.txt");
    std::string showArgs((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    // A show runs the same program with "-d" as a third argument. The script overwrites args.txt
    // on each run, so only this call is seen.
    EXPECT_EQ(showArgs, root.string() + "/sub dir\nprog-site\n-d\n");
    // A path that a shell would run stays one plain argument.
    ask(true, "/KSWebGTW/prog/$(touch x);y 'z'");
    std::ifstream plain(env.dir / "args.txt");
    std::string plainArgs((std::istreambuf_iterator<char>(plain)), std::istreambuf_iterator<char>());
    // The quotes, the semicolon and the $( ) arrive literally, and the line count shows that the
    // path was not split at its blank.
    EXPECT_EQ(plainArgs, root.string() + "/$(touch x);y 'z'\nprog-site\n");
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(root / "x"));

    // The other handler reports plain.txt as well: one warning, the other objects described.
    other.enabled = true;
    // Asked with the trailing slash this time; the handler still matches its container, so no
    // second slash was added.
    a = ask(true, "/KSWebGTW/docs/");
    ASSERT_EQ(a.texts.size(), 1u);
    EXPECT_NE(a.texts[0].find("QLBIC1110W"), std::string::npos);
    EXPECT_NE(a.texts[0].find("/KSWebGTW/docs/plain.txt"), std::string::npos);
    // Nine names in the root less plain.txt, which is in conflict and so appears in the warning
    // instead of the descriptions.
    EXPECT_EQ(a.objects.size(), 8u);
    EXPECT_EQ(std::count_if(a.objects.begin(), a.objects.end(),
                            [](const std::string& o) { return o.find("plain.txt") != std::string::npos; }),
              0);
}

TEST_F(ObjectspaceTest, RecordsFromTheConfiguration) {
    // Each: the hosts' configuration, init's status, the records (branch, type, doc-root, log
    // file, contents program) and object names with the branch whose record describes them.
    struct Case {
        const char* what;
        std::string config;
        uint32_t init;
        // The fields are joined by "|", with an empty one for a value not configured:
        // "/KSWebGTW/b|iis|||/bin/general" has neither document root nor log file.
        std::vector<std::string> records;
        // An empty branch stands for a name that no record holds.
        std::vector<std::pair<const char*, const char*>> branches;
    } cases[] = {
        {"unprotected host: no record; the host's web-server wins",
         "virtual-host = a\nunprotected-virtual-host = u\nweb-server = apache\n"
         "[a]\nid = a\nprotocols = both\nweb-server = iis\n[u]\nid = u\nprotocols = both\n",
         0, {"/KSWebGTW/a|iis|||"}, {{"/KSWebGTW/u/x", ""}}},
        {"apache without doc-root",
         "virtual-host = a\nvirtual-host = b\nweb-server = apache\n[a]\nid = a\nprotocols = both\n"
         "[b]\nid = b\nprotocols = both\n[apache:/KSWebGTW/b]\ndoc-root = /srv/b\n"
         "query-log-file = q.log\n",
         GTWBaseObjectspaceTaskHandler::kInitFailed, {"/KSWebGTW/b|apache|/srv/b|@LOG@q.log|"}, {}},
        {"no web-server anywhere", "virtual-host = a\n[a]\nid = a\nprotocols = both\n",
         GTWBaseObjectspaceTaskHandler::kInitFailed, {}, {}},
        {"an absolute log file; the branch's contents program wins",
         "virtual-host = a\nvirtual-host = b\nweb-server = iis\n[a]\nid = a\nprotocols = both\n"
         "[b]\nid = b\nprotocols = both\n[iis]\nquery-contents = /bin/general\n"
         "[iis:/KSWebGTW/a]\nquery-log-file = /var/q.log\nquery-contents = /bin/special\n",
         0, {"/KSWebGTW/a|iis||/var/q.log|/bin/special", "/KSWebGTW/b|iis|||/bin/general"}, {}},
        {"branches /a and /a/b: the longest that holds the name",
         "virtual-host = a\nvirtual-host = ab\nweb-server = iis\n"
         "[a]\nid = a\nprotocols = both\nbranch = /a\n"
         "[ab]\nid = ab\nprotocols = both\nbranch = /a/b\n",
         0, {"/a|iis|||", "/a/b|iis|||"},
         {{"/a/b/c", "/a/b"}, {"/a/x", "/a"}, {"/a", "/a"}, {"/a/bc", "/a"}, {"/", ""}, {"/ab", ""}}},
    };
    const char* logDir = gtw_get_path(GTW_LOG_DIR);
    for (const Case& c : cases) {
        // Constructed before init, which then calls its init and so fills the records. It lives
        // for one round only, so each row starts with no records.
        GTWBaseObjectspaceTaskHandler handler(GTWStringRef("probe"));
        Server server(c.config);
        ASSERT_EQ(server.status, 0) << c.what;
        // The failing rows still compare their records below: a host that cannot be used does not
        // remove those of the others, as with b in the row without a doc-root for a.
        EXPECT_EQ(GTWObjectspaceTaskManager::init(&server.list, &server.config), c.init) << c.what;
        std::vector<std::string> got;
        for (const auto& r : handler.records()) {
            got.push_back(r.branch + "|" + r.webServerType + "|" + r.docRoot + "|" + r.queryLogFile +
                          "|" + r.queryContents);
        }
        std::vector<std::string> want;
        for (std::string w : c.records) {
            // The marker's five characters are replaced by the log directory, where a relative
            // query-log-file is expected to be placed. An absolute one, such as /var/q.log, stays
            // as configured and has no marker.
            const size_t at = w.find("@LOG@");
            if (at != std::string::npos) {
                w.replace(at, 5, logDir != nullptr ? logDir : "");
            }
            want.push_back(w);
        }
        EXPECT_EQ(got, want) << c.what;
        for (auto [name, branch] : c.branches) {
            // Stays null when no record holds the name, and that is compared as "". The rows show
            // that a branch matches whole path components: "/a/bc" belongs to "/a" and not to
            // "/a/b", and "/ab" belongs to neither.
            const GTWBaseObjectspaceTaskHandler::VHostData* r = nullptr;
            handler.findVHostData(name, &r);
            EXPECT_EQ(r != nullptr ? r->branch : "", branch) << c.what << ": " << name;
        }
        // Needed in the loop and not only in TearDown, since the next row calls init again.
        GTWObjectspaceTaskManager::shutdown();
    }
}

TEST_F(ObjectspaceTest, IisBranchListsTheSitesVirtualDirectories) {
    // The site's comment "site1" equals the host's id below. Its root directory points to "sub
    // dir", which is empty, so the objects expected can only come from the two child nodes.
    std::ofstream(env.dir / "sites.xml")
        << "<metabase><node class=\"IIsComputer\" name=\"LocalHost\"><node class=\"IIsWebService\" "
        << "name=\"W3SVC\"><node class=\"IIsWebServer\" name=\"1\"><property name=\"ServerComment\" "
        << "type=\"string\" value=\"site1\"/><node class=\"IIsWebVirtualDir\" name=\"Root\">"
        << "<property name=\"Path\" type=\"string\" value=\"" << root.string() << "/sub dir\"/>"
        << "<node class=\"IIsWebVirtualDir\" name=\"docs\"><property name=\"Path\" type=\"string\" "
        << "value=\"" << root.string() << "\"/></node><node class=\"IIsWebDirectory\" name=\"web\"/>"
        << "</node></node></node></node></metabase>";
    // Set before the request, so that the contents program inherits it when it is started.
    setenv("KS_IIS_SITE_FILE", (env.dir / "sites.xml").c_str(), 1);
    const std::string hosts = "virtual-host = web\nweb-server = iis\n[web]\nid = site1\nprotocols = both\n"
                              "[iis]\nquery-contents = " GTW_IIS_LS "\n";
    Server server(hosts);
    ASSERT_EQ(server.status, 0);
    ASSERT_EQ(GTWObjectspaceTaskManager::init(&server.list, &server.config), 0u);
    Answer a = ask(true, "/KSWebGTW/web");
    // Sorted, so that the check does not depend on the order in which the program reports the
    // nodes.
    std::sort(a.objects.begin(), a.objects.end());
    EXPECT_EQ(a.objects, (std::vector<std::string>{"/KSWebGTW/web/docs 4", "/KSWebGTW/web/web 4"}))
        << (a.texts.empty() ? "" : a.texts[0]);
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("KS_IIS_SITE_FILE");
}

// Names with markup characters travel from the lister to the object space unchanged.
TEST_F(ObjectspaceTest, IisBranchKeepsMarkupInNames) {
    // Joins the files with quotes from SetUp. Here the site's root directory is the document root
    // itself, so the names on disk are listed.
    fs::create_directories(root / "a<b&\"c");
    std::ofstream(env.dir / "sites.xml")
        << "<metabase><node class=\"IIsComputer\" name=\"LocalHost\"><node class=\"IIsWebService\" "
        << "name=\"W3SVC\"><node class=\"IIsWebServer\" name=\"1\"><property name=\"ServerComment\" "
        << "type=\"string\" value=\"site1\"/><node class=\"IIsWebVirtualDir\" name=\"Root\">"
        << "<property name=\"Path\" type=\"string\" value=\"" << root.string() << "\"/>"
        << "</node></node></node></node></metabase>";
    setenv("KS_IIS_SITE_FILE", (env.dir / "sites.xml").c_str(), 1);
    const std::string hosts = "virtual-host = web\nweb-server = iis\n[web]\nid = site1\nprotocols = both\n"
                              "[iis]\nquery-contents = " GTW_IIS_LS "\n";
    Server server(hosts);
    ASSERT_EQ(server.status, 0);
    ASSERT_EQ(GTWObjectspaceTaskManager::init(&server.list, &server.config), 0u);
    Answer a = ask(true, "/KSWebGTW/web");
    unsetenv("KS_IIS_SITE_FILE");
    // The program reports each name as the content of an Object element, so these characters have
    // to survive being written as markup and read back. The directory is expected as type 4, the
    // two files as type 2.
    for (const char* name : {"/KSWebGTW/web/a<b&\"c 4", "/KSWebGTW/web/d\"quote 2",
                             "/KSWebGTW/web/q'uote 2"}) {
        EXPECT_NE(std::find(a.objects.begin(), a.objects.end(), name), a.objects.end())
            << name << (a.texts.empty() ? "" : "\n" + a.texts[0]);
    }
}

}  // namespace
