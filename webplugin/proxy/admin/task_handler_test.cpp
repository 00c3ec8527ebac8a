#include "webplugin/proxy/admin/task_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/msg/msg_init.h"

namespace {

// The catalogues, as the server loads them.
const bool g_messages = gtwmsg_init("kswebgtw", 0) == 1;

struct Reply {
    azn_status_t result = 0;
    std::vector<std::string> results;
    std::vector<std::string> tasks;
    bool haveCode = false;
    uint32_t code = 0;
};

Reply read(azn_attrlist_h_t list, azn_status_t result) {
    Reply r;
    r.result = result;
    for (const char* name : {azn_admin_svc_results, azn_admin_svc_task}) {
        uint32_t n = 0;
        azn_attrlist_name_get_num(list, name, &n);
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(list, name, i, &v) == 0) {
                (name == azn_admin_svc_results ? r.results : r.tasks).push_back(v);
            }
            azn_release_string(&v);
        }
    }
    azn_ulong_t code = 0;
    if (azn_attrlist_get_entry_ulong_value(list, GTW_ADMIN_ERRCODE, 0, &code) == 0) {
        r.haveCode = true;
        r.code = code;
    }
    azn_attrlist_delete(&list);
    return r;
}

Reply run(const char* command) {
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    azn_status_t st = gtw_admin_perform_task(0, "C", command, 0, out);
    return read(out, st);
}

Reply list() {
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    azn_status_t st = gtw_admin_list_tasks(0, "C", 0, out);
    return read(out, st);
}

// A module's task: it answers with its words, or declines, or fails.
class EchoTask : public GTWAdminTaskHandler {
  public:
    EchoTask(const char* command, uint32_t answer)
        : GTWAdminTaskHandler(GTWStringRef(command), 0x35F023D7, gtw_task_visible),
          m_answer(answer) {}
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t, const char*,
                         azn_attrlist_h_t, azn_attrlist_h_t output) override {
        std::string words;
        GTWStringRef w;
        for (int i = 0; args.getToken(i, &w) == 0; ++i) {
            words += std::string(w.getData(), static_cast<size_t>(w.getLen())) + ";";
        }
        setResults(words.c_str(), output);
        return m_answer;
    }

  private:
    uint32_t m_answer;
};

class AdminTaskManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_messages);
        ASSERT_EQ(GTWAdminTaskManager::init(nullptr, nullptr), 0u);
    }
    void TearDown() override { EXPECT_EQ(GTWAdminTaskManager::shutdown(), 0u); }
};

const char kGeneralHelp[] =
    "To obtain a list of server tasks available on this server issue the command:\n\n"
    "\tserver listtasks \n\nHelp for a particular task is obtained by issuing the command:\n\n"
    "\tserver task  help <task>\n";

TEST_F(AdminTaskManagerTest, HelpAndCandidates) {
    struct Case {
        const char* command;
        azn_status_t result;
        std::vector<std::string> results;
    } cases[] = {
        // The bare help handler carries a usage parser once initialised.
        {"help", 0, {kGeneralHelp}},
        {"HELP", 0, {kGeneralHelp}},
        {"h", 0, {kGeneralHelp}},
        {"help xyz", 0,
         {"The command is unknown or incomplete. Try one of:\n\thelp terminate session"
          "\n\thelp terminate all_sessions"}},
        {"terminate", 0,
         {"The command is unknown or incomplete. Try one of:"
          "\n\tterminate all_sessions <user-ID> [-vhost <vhost>]"}},
        {"terminate session", 0,
         {"The command is unknown or incomplete. Try one of:"
          "\n\tterminate all_sessions <user-ID> [-vhost <vhost>]"}},
        {"help terminate all_sessions", 0,
         {"Command:\n\tterminate all_sessions <user-ID> [-vhost <vhost>]\n\nDescription:\n\t"
          "Terminates all user sessions for a specified user ID, optionally within a specified "
          "virtual host."}},
        {"help terminate sess", 0,
         {"Command:\n\tterminate session <session-ID>\n\nDescription:\n\t"
          "Terminates a user session specified by a session ID."}},
        {"", azn_util_errcode(73, 0), {}},
        {"# only a comment", azn_util_errcode(73, 0), {}},
        {"frobnicate", azn_util_errcode(73, 0), {}},
    };
    for (const Case& c : cases) {
        Reply r = run(c.command);
        EXPECT_EQ(r.result, c.result) << c.command;
        EXPECT_EQ(r.results, c.results) << c.command;
        EXPECT_TRUE(r.haveCode) << c.command;
        EXPECT_EQ(r.code, 0u) << c.command;
    }
}

TEST_F(AdminTaskManagerTest, BadTextsGiveTheirStatus) {
    Reply r = run("help \"open");
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.code, 0x35F02002u);
    EXPECT_EQ(r.results, std::vector<std::string>{"QLBIC0002E   The requested data is not available."});
    r = run("help \xff");
    EXPECT_EQ(r.code, 0x35F02477u);
}

TEST_F(AdminTaskManagerTest, ModuleTasksRunDeclineAndFail) {
    EchoTask echo("echo <a> [-n <b>]", 0);
    EchoTask decline("decline <a>", GTW_S_TASK_DECLINED);
    EchoTask failing("failing", 0x35F02034);

    Reply r = run("ech x -n y");
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.results, std::vector<std::string>{"ech;x;"});
    EXPECT_EQ(r.code, 0u);

    r = run("decline x");
    EXPECT_EQ(r.result, azn_util_errcode(73, 0));
    EXPECT_EQ(r.code, 0u);

    // The handler's own lines stay in front of its status's text.
    r = run("failing");
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.code, 0x35F02034u);
    EXPECT_EQ(r.results,
              (std::vector<std::string>{"failing;", "QLBIC0052E   Access is denied."}));

    // One visible candidate that scores partial: its usage.
    r = run("echo");
    EXPECT_EQ(r.results, std::vector<std::string>{"Usage:\n\thelp <command>\n"});

    // The task list: the visible usages in registration order.
    Reply tasks = list();
    EXPECT_EQ(tasks.result, 0u);
    EXPECT_EQ(tasks.tasks,
              (std::vector<std::string>{"terminate all_sessions <user-ID> [-vhost <vhost>]",
                                        "help <command>", "help <command>", "help <command>"}));
}

TEST(AdminTaskManager, Lifecycle) {
    // Before init: 73 with nothing written, an empty task list.
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    EXPECT_EQ(gtw_admin_perform_task(0, "C", "help", 0, out), 73u);
    Reply r = read(out, 0);
    EXPECT_TRUE(r.results.empty());
    EXPECT_FALSE(r.haveCode);
    EXPECT_TRUE(list().tasks.empty());

    EXPECT_EQ(GTWAdminTaskManager::shutdown(), 0x35F02010u);
    ASSERT_EQ(GTWAdminTaskManager::init(nullptr, nullptr), 0u);
    EXPECT_EQ(GTWAdminTaskManager::init(nullptr, nullptr), 0x35F0200Fu);
    // A handler registered now is initialised at once.
    {
        EchoTask late("late", 0);
        EXPECT_EQ(run("late").results, std::vector<std::string>{"late;"});
    }
    EXPECT_EQ(run("late").result, azn_util_errcode(73, 0));
    EXPECT_EQ(GTWAdminTaskManager::shutdown(), 0u);
    EXPECT_EQ(GTWAdminTaskManager::shutdown(), 0x35F02010u);
}

}  // namespace
