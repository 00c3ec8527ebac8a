// The administration service's tasks through its exports, as the authorization runtime calls
// them: the task list, dispatch by usage pattern with abbreviations, the candidate lists and
// the help texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "sessionserver/azn_service/ksv_admin_exports.h"
#include "sessionserver/azn_service/ksv_admin_task.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(azn_attrlist_h_t list, const char* name) {
    std::vector<std::string> out;
    uint32_t n = 0;
    if (azn_attrlist_name_get_num(list, name, &n) != 0) {
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(list, name, i, &v) == 0) {
            out.emplace_back(v);
            azn_release_string(&v);
        }
    }
    return out;
}

class AdminTasks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The commands' client configuration, in the installation's etc directory; no server
        // is asked here.
        dir_ = fs::temp_directory_path() / ("ksv_admin_tasks_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "etc");
        std::ofstream(dir_ / "etc" / "ksksvclicfg.conf")
            << "[ksv]\nlocation = 127.0.0.1:1\ninstances = a\ntimeout = 5\n"
               "allow-plain-http = yes\n";
        setenv("KS_INSTALL_ROOT", dir_.c_str(), 1);
        azn_attrlist_h_t init = 0;
        ASSERT_EQ(0u, azn_attrlist_create(&init));
        azn_attrlist_add_entry(init, azn_init_cfg_file, "/nonexistent/ksksvclicfg.conf");
        azn_attrlist_add_entry(init, azn_server_name, "srv-a");
        ASSERT_EQ(azn_util_errcode(0, 0), azn_svc_initialize(0, nullptr, init, nullptr));
        azn_attrlist_delete(&init);
    }
    static void TearDownTestSuite() {
        azn_svc_shutdown(0, nullptr);
        fs::remove_all(dir_);
    }
    static inline fs::path dir_;

    // The results of one task, and its status.
    std::vector<std::string> run(const std::string& task, azn_status_t* st = nullptr,
                                 std::vector<std::string>* errcodes = nullptr) {
        azn_attrlist_h_t out = 0;
        azn_attrlist_create(&out);
        azn_status_t s = azn_admin_perform_task(0, "C", task.c_str(), 0, out);
        if (st != nullptr) {
            *st = s;
        }
        std::vector<std::string> r = entries(out, azn_admin_svc_results);
        if (errcodes != nullptr) {
            uint32_t n = 0;
            azn_attrlist_name_get_num(out, "vx-admin-errcode", &n);
            errcodes->assign(n, "code");
        }
        azn_attrlist_delete(&out);
        return r;
    }
};

int lines_starting(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t at = text.find("\n\t" + prefix); at != std::string::npos;
         at = text.find("\n\t" + prefix, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(AdminTasks, TaskListHasTheFourteenCommandsInstancesFirst) {
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    ASSERT_EQ(azn_util_errcode(0, 0), azn_admin_get_tasklist(0, "C", 0, out));
    std::vector<std::string> tasks = entries(out, azn_admin_svc_task);
    azn_attrlist_delete(&out);
    ASSERT_EQ(14u, tasks.size());
    EXPECT_EQ("ksv instances list", tasks.front());
    EXPECT_EQ("ksv{.<instance>} replica set list [-realm <session-realm-name>]", tasks.back());
}

TEST_F(AdminTasks, CandidateLists) {
    struct Case {
        const char* task;
        const char* header;  // null: a single handler runs
        int commands;        // usage lines of commands ("ksv...")
        int helps;           // usage lines of help entries ("help ksv...")
    } cases[] = {
        // No words match everything: all commands and all command helps.
        {"", "The command is ambiguous. Try one of:", 14, 14},
        // The instance word and an unknown word: the thirteen instance commands and the
        // instances listing, partially.
        {"ksv bogus", "The command is unknown or incomplete. Try one of:", 14, 0},
        {"ksv", "The command is unknown or incomplete. Try one of:", 14, 0},
        // "help" and an unknown word: the instance commands (any first word) and every help.
        {"help bogus", "The command is unknown or incomplete. Try one of:", 13, 14},
    };
    for (const Case& c : cases) {
        std::vector<std::string> r = run(c.task);
        ASSERT_EQ(1u, r.size()) << c.task;
        EXPECT_EQ(0u, r[0].rfind(c.header, 0)) << c.task << ": " << r[0];
        EXPECT_EQ(c.commands, lines_starting(r[0], "ksv")) << c.task << ": " << r[0];
        EXPECT_EQ(c.helps, lines_starting(r[0], "help ksv")) << c.task << ": " << r[0];
        EXPECT_EQ(0, lines_starting(r[0], "help <command>")) << c.task;
    }
}

TEST_F(AdminTasks, HelpTexts) {
    std::vector<std::string> general = run("help");
    ASSERT_EQ(1u, general.size());
    EXPECT_NE(std::string::npos, general[0].find("\tserver listtasks srv-a\n")) << general[0];
    EXPECT_NE(std::string::npos, general[0].find("\tserver task srv-a help <task>\n")) << general[0];

    // Abbreviated keywords, case ignored.
    for (const char* task : {"help ksv key show", "HELP ksv.b K SH"}) {
        std::vector<std::string> r = run(task);
        ASSERT_EQ(1u, r.size()) << task;
        EXPECT_EQ("Command:\n\tksv{.<instance>} key show\n\nDescription:Shows the key details.", r[0])
            << task;
    }
    // A command short of words after its "-realm" keyword is the only one at that level: its
    // usage is shown.
    std::vector<std::string> usage = run("ksv session list -realm r1");
    ASSERT_EQ(1u, usage.size());
    EXPECT_EQ("Usage:\n\tksv{.<instance>} session list -realm <session-realm-name> <pattern> <max>\n",
              usage[0]);
    // Words that only begin a help entry give the list, never the general help's text.
    std::vector<std::string> partial = run("help ksv instances");
    ASSERT_EQ(1u, partial.size());
    EXPECT_EQ(0u, partial[0].rfind("The command is unknown or incomplete.", 0)) << partial[0];

}

TEST(AdminTaskWords, Split) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ksv session list -realm \"my realm\" * 10",
         {"ksv", "session", "list", "-realm", "my realm", "*", "10"}},
        {"  ksv   key\tshow ", {"ksv", "key", "show"}},
        // A quoted text with a blank at an end is split like unquoted text.
        {"ksv realm show \" a b\"", {"ksv", "realm", "show", "a", "b"}},
        {"", {}},
        {"\"\"", {}},
    };
    for (const auto& [task, words] : cases) {
        EXPECT_EQ(words, ksv_admin_split_task(task)) << task;
    }
}

TEST(AdminTaskWords, Levels) {
    KSVAdminTaskUsageParser p;
    ASSERT_EQ(0u, p.parse("<ksv.instance> replica set list [-realm <realm>]"));
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"ksv", "replica", "set", "list"}, 4},
        {{"ksv", "REP", "set", "list", "-realm", "r"}, 3},
        {{"ksv", "replica", "set"}, 1},
        // The optional group's words are not keywords: no "-" keyword is seen.
        {{"ksv", "replica", "set", "list", "-realm", "r", "extra"}, 1},
        {{"ksv", "realm"}, 1},
        {{}, 4},
    };
    for (const auto& [words, level] : cases) {
        EXPECT_EQ(level, p.match(words)) << words.size();
    }
    KSVAdminTaskUsageParser s;
    ASSERT_EQ(0u, s.parse("<ksv.instance> session list -realm <realm> <pattern> <max>"));
    EXPECT_EQ(2, s.match({"ksv", "session", "list", "-realm", "r"}));
    EXPECT_EQ(1, s.match({"ksv", "session", "list"}));
    EXPECT_EQ(2, s.match({"ksv", "session", "list", "-x"}));
    KSVAdminTaskUsageParser k;
    ASSERT_EQ(0u, k.parse("ksv instances list"));
    EXPECT_EQ(0, k.match({"kv", "instances", "list"}));
}

TEST(AdminTaskWords, GeneralHelpFormatterTakesExactlyTwoInserts) {
    struct Case {
        const char* text;
        bool ok;
        const char* out;
    } cases[] = {
        {"a %s b %s c", true, "a X b Y c"},
        {"100%% %s%s", true, "100% XY"},
        {"%s only", false, ""},
        {"%s %s %s", false, ""},
        {"%s %d %s", false, ""},
        {"%s %n %s", false, ""},
        {"%s %s %", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.ok, ksv_admin_format_two(c.text, "X", "Y", &out)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.out, out) << c.text;
        }
    }
}

}  // namespace
