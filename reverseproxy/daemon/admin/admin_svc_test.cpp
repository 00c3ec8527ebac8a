// The callbacks of the frame: what a task and a listing add to the result list before start,
// after start and after stop; a line no command matches; and a stop that waits for the task
// that runs.
#include "reverseproxy/daemon/admin/admin_svc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
bool g_hold = false;
bool g_inside = false;

// "echo <word>" writes the word with two line feeds and answers 0; "hold" waits while g_hold
// is set; "fail" answers 0x1234 after a line.
class Echo : public KSWServerCommand {
  public:
    Echo(const KSWCommandParser* p, KSWTokenList a, KSWFoundOptionList o)
        : KSWServerCommand(p, std::move(a), std::move(o)) {
        accessCheck = 0;
    }
    uint32_t execute(azn_creds_h_t, const char*, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string& word = arguments.back().text();
        if (word == "hold") {
            std::unique_lock<std::mutex> g(g_lock);
            g_inside = true;
            g_changed.notify_all();
            g_changed.wait(g, [] { return !g_hold; });
        }
        std::string text = word + "\n\n";
        expbuf_append(out, text.data(), text.size());
        return word == "fail" ? 0x1234 : 0;
    }
};

uint32_t register_echo(CommandHandler* h) {
    h->addParser(std::make_unique<KSWStdCmdParser>(
        "echo <word>", 0x3898313a, 0x3898313b, std::make_unique<SimpleCommandFactory<Echo>>(),
        false));
    h->addParser(std::make_unique<KSWStdCmdParser>(
        "secret <word>", 0, 0, std::make_unique<SimpleCommandFactory<Echo>>(), true));
    return 0;
}

uint32_t register_fails(CommandHandler*) { return 7; }

using Attrs = std::vector<std::pair<std::string, std::string>>;

Attrs values(azn_attrlist_h_t list) {
    Attrs out;
    for (const char* name : {azn_admin_svc_results, azn_admin_svc_task, "vx-admin-errcode"}) {
        uint32_t n = 0;
        azn_attrlist_name_get_num(list, name, &n);
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            azn_attrlist_get_entry_string_value(list, name, i, &v);
            out.emplace_back(name, v != nullptr ? v : "");
            azn_release_string(&v);
        }
    }
    return out;
}

Attrs run(const char* line, uint32_t* result) {
    azn_attrlist_h_t out = 0;
    *result = webadmin_svc_run_task(0, "C", line, 0, &out);
    Attrs a = out != 0 ? values(out) : Attrs{};
    azn_attrlist_delete(&out);
    return a;
}

const std::string kNotInit = "NTXAD0309E   The Vexgard administration service has not been initialized.";

TEST(AdminService, AnswersBeforeStartAfterStartAndAfterStop) {
    webadmin_svc_set_registrations({register_echo});
    uint32_t r = 1;
    EXPECT_EQ(run("echo a", &r),
              (Attrs{{azn_admin_svc_results, kNotInit}, {azn_admin_svc_results, ""},
                     {"vx-admin-errcode", "0x38983135"}}));
    EXPECT_EQ(r, 0u);
    ASSERT_EQ(webadmin_svc_start(), 0u);
    struct Case {
        const char* line;
        uint32_t result;
        Attrs attrs;
    } cases[] = {
        {"echo a", 0, {{azn_admin_svc_results, "a\n"}, {"vx-admin-errcode", "0x0"}}},
        {"echo fail", 0, {{azn_admin_svc_results, "fail\n"}, {"vx-admin-errcode", "0x1234"}}},
        {"secret b", 0, {{azn_admin_svc_results, "b\n"}, {"vx-admin-errcode", "0x0"}}},
        {"", 0, {{azn_admin_svc_results, ""}, {"vx-admin-errcode", "0x0"}}},
        {"nothing", static_cast<uint32_t>(azn_util_errcode(73, 0)), {}},
        {"help", static_cast<uint32_t>(azn_util_errcode(73, 0)), {}},
        {"echo \"a", 0, {{azn_admin_svc_results, "Invalid command"},
                         {"vx-admin-errcode", "0x38cfc1ad"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.line, &r), c.attrs) << c.line;
        EXPECT_EQ(r, c.result) << c.line;
    }
    azn_attrlist_h_t list = 0;
    EXPECT_EQ(webadmin_svc_list_tasks(nullptr, nullptr, nullptr, &list), 0u);
    EXPECT_EQ(values(list), (Attrs{{azn_admin_svc_task, "echo <word>"},
                                   {azn_admin_svc_task, "help <command>"},
                                   {"vx-admin-errcode", "0x0"}}));
    azn_attrlist_delete(&list);
    EXPECT_EQ(webadmin_svc_run_task(0, "C", "echo a", 0, nullptr), 20u);
    EXPECT_EQ(webadmin_svc_stop(), 0u);
    EXPECT_EQ(run("echo a", &r).front().second, kNotInit);
}

TEST(AdminService, AFailedRegistrationLeavesNoHandler) {
    webadmin_svc_set_registrations({register_echo, register_fails});
    EXPECT_EQ(webadmin_svc_start(), 7u);
    uint32_t r = 1;
    EXPECT_EQ(run("echo a", &r).back().second, "0x38983135");
    webadmin_svc_set_registrations({register_echo});
}

TEST(AdminService, StopWaitsForTheRunningTask) {
    webadmin_svc_set_registrations({register_echo});
    ASSERT_EQ(webadmin_svc_start(), 0u);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_hold = true;
        g_inside = false;
    }
    Attrs held;
    std::thread task([&held] {
        uint32_t r = 0;
        held = run("echo hold", &r);
    });
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_changed.wait_for(g, std::chrono::seconds(20), [] { return g_inside; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stop([&stopped] {
        webadmin_svc_stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());
    // A task that comes while stop waits gets the answer of a stopped handler.
    uint32_t r = 0;
    EXPECT_EQ(run("echo b", &r).back().second, "0x38983135");
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_hold = false;
        g_changed.notify_all();
    }
    stop.join();
    task.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(held, (Attrs{{azn_admin_svc_results, "hold\n"}, {"vx-admin-errcode", "0x0"}}));
}

}  // namespace
