// The service library's side of the administration channel: each kind of request reaches its
// callback with the requester's locale, text and input, task lines come back as lines with the
// task's code, and teardown waits for a request that runs before it calls stop.
#include "webruntime/vxadmin/vxadmin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"
#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/ksadminapi/server_task.h"

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_calls;
bool g_block = false;    // run_task waits while set
bool g_running = false;  // a blocked run_task has begun
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};

void record(const std::string& call) {
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.push_back(call);
}

uint32_t answer(const std::string& call, azn_attrlist_h_t* results, const char* errcode) {
    record(call);
    if (*results == 0) {
        azn_attrlist_create(results);
    }
    azn_attrlist_add_entry(*results, azn_admin_svc_results, ("did " + call + "\nline 2").c_str());
    if (errcode != nullptr) {
        azn_attrlist_add_entry(*results, "vx-admin-errcode", errcode);
    }
    return 0;
}

std::string input_of(azn_attrlist_h_t input) {
    azn_string_t v = nullptr;
    std::string text;
    if (input != 0 && azn_attrlist_get_entry_string_value(input, "in", 0, &v) == 0 && v != nullptr) {
        text = v;
    }
    azn_release_string(&v);
    return text;
}

uint32_t start_cb() {
    ++g_starts;
    return 0;
}
uint32_t stop_cb() {
    ++g_stops;
    return 0;
}
uint32_t root_cb(azn_creds_h_t, const char* locale, const char* text, azn_attrlist_h_t in,
                 azn_attrlist_h_t* out) {
    return answer(std::string("show ") + locale + " " + text + " " + input_of(in), out, nullptr);
}
uint32_t list_cb(azn_creds_h_t, const char* locale, const char* text, azn_attrlist_h_t,
                 azn_attrlist_h_t* out) {
    uint32_t status = answer(std::string("list ") + locale + " " + text, out, nullptr);
    std::string child = std::string(text) + "/a b";
    azn_pobj_desc record{child.data(), 4, const_cast<char*>(" (Junction) "), 1};
    azn_attrlist_add_entry_pobj(*out, azn_admin_svc_pobj, &record);
    return status;
}
uint32_t task_cb(azn_creds_h_t creds, const char* locale, const char* text, azn_attrlist_h_t in,
                 azn_attrlist_h_t* out) {
    std::string line = text;
    if (line == "block") {
        std::unique_lock<std::mutex> g(g_lock);
        g_running = true;
        g_changed.notify_all();
        g_changed.wait(g, [] { return !g_block; });
    }
    if (line == "missing") {
        return static_cast<uint32_t>(azn_util_errcode(73, 0));
    }
    std::string who = creds != 0 ? "creds" : "none";
    return answer("task " + who + " " + locale + " " + line + " " + input_of(in), out,
                  line == "fail" ? "0x38cfc1ad" : "0x0");
}
uint32_t tasks_cb(void*, void*, void*, azn_attrlist_h_t* out) {
    record("listtasks");
    azn_attrlist_create(out);
    azn_attrlist_add_entry(*out, azn_admin_svc_task, "help <command>");
    return 0;
}

class VxAdmin : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxadmin_testXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/registry.conf")
            << "[user:admin]\npassword = " << ksreg::hash_password("adm-pw", 1000) << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ + "/registry.conf").c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (dir_ + "/servers").c_str(), 1);
        ksreg::reset_registry();
        webadmin_callbacks cb = {start_cb, stop_cb, root_cb, list_cb, task_cb, tasks_cb};
        webadmin_setup(&cb);
        char error[256] = "";
        ASSERT_EQ(webadmin_serve("t-vexgardd", error, sizeof error), 0u) << error;
        ASSERT_EQ(kqadmin_context_createdefault2("admin", "adm-pw", "Default", &ctx_, nullptr),
                  KQADMIN_SUCCESS);
    }
    void TearDown() override {
        webadmin_teardown();
        kqadmin_context_delete(ctx_, nullptr);
        kqadmin_free(ctx_);
        ksreg::reset_registry();
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSADMINAPI_SERVER_DIR");
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        std::lock_guard<std::mutex> g(g_lock);
        g_calls.clear();
    }
    ksadmin::AdminAnswer request(ksadmin::AdminOp op, const char* text) {
        ksadmin::AdminAnswer out;
        uint32_t code = 0;
        std::string error;
        EXPECT_TRUE(ksadmin::admin_request(ctx_, "t-vexgardd", op, "de_DE.UTF-8", text,
                                           {{"in", "value"}}, &out, &code, &error))
            << error;
        return out;
    }
    std::string dir_;
    kqadmin_context ctx_ = nullptr;
};

TEST_F(VxAdmin, EachRequestReachesItsCallback) {
    struct Case {
        ksadmin::AdminOp op;
        const char* text;
        uint32_t status;
        ksadmin::AdminAttrs results;
    } cases[] = {
        {ksadmin::AdminOp::RunTask, "list", 0,
         {{azn_admin_svc_results, "did task creds de_DE.UTF-8 list value\nline 2"},
          {"vx-admin-errcode", "0x0"}}},
        {ksadmin::AdminOp::RunTask, "missing", static_cast<uint32_t>(azn_util_errcode(73, 0)), {}},
        {ksadmin::AdminOp::ListTasks, "", 0, {{azn_admin_svc_task, "help <command>"}}},
        // A protected-object record travels as its fields separated by tabs.
        {ksadmin::AdminOp::ListObjects, "/Vexgard/x", 0,
         {{azn_admin_svc_results, "did list de_DE.UTF-8 /Vexgard/x\nline 2"},
          {azn_admin_svc_pobj, "/Vexgard/x/a b\t4\t (Junction) \t1"}}},
        {ksadmin::AdminOp::ShowObject, "/Vexgard", 0,
         {{azn_admin_svc_results, "did show de_DE.UTF-8 /Vexgard value\nline 2"}}},
    };
    for (const Case& c : cases) {
        ksadmin::AdminAnswer a = request(c.op, c.text);
        EXPECT_EQ(a.status, c.status) << c.text;
        EXPECT_EQ(a.results, c.results) << c.text;
    }
    EXPECT_EQ(g_starts.load(), 1);
}

TEST_F(VxAdmin, TaskLinesComeBackAsLinesWithTheTasksCode) {
    struct Case {
        const char* line;
        int result;
        uint32_t code;
        std::vector<std::string> lines;
    } cases[] = {
        {"list", 1, 0, {"did task creds C list ", "line 2"}},
        {"fail", 0, 0x38cfc1ad, {"did task creds C fail ", "line 2"}},
        {"missing", 0, static_cast<uint32_t>(azn_util_errcode(73, 0)), {}},
    };
    for (const Case& c : cases) {
        uint32_t n = 0;
        char** lines = nullptr;
        kqadmin_response resp = nullptr;
        EXPECT_EQ(kqadmin_server_performtask(ctx_, "t-vexgardd", c.line, nullptr, nullptr, &n,
                                             &lines, &resp),
                  c.result)
            << c.line;
        std::vector<std::string> got;
        for (uint32_t i = 0; i < n; ++i) {
            got.emplace_back(lines[i]);
            kqadmin_free(lines[i]);
        }
        kqadmin_free(lines);
        if (c.result != 1) {
            EXPECT_EQ(kqadmin_response_getcode(resp, 0), c.code) << c.line;
        }
        kqadmin_free(resp);
        EXPECT_EQ(got, c.lines) << c.line;
    }
}

TEST_F(VxAdmin, TeardownWaitsForTheRunningTaskThenStops) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_block = true;
        g_running = false;
    }
    int stops = g_stops.load();
    std::thread client([this] { request(ksadmin::AdminOp::RunTask, "block"); });
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_changed.wait_for(g, std::chrono::seconds(20), [] { return g_running; }));
    }
    std::atomic<bool> done{false};
    std::thread down([&done] {
        webadmin_teardown();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(g_stops.load(), stops);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_block = false;
        g_changed.notify_all();
    }
    down.join();
    client.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(g_stops.load(), stops + 1);
    // Served no more: the registry no longer names the server.
    ksadmin::AdminAnswer out;
    uint32_t code = 0;
    std::string error;
    EXPECT_FALSE(ksadmin::admin_request(ctx_, "t-vexgardd", ksadmin::AdminOp::ListTasks, "C", "",
                                        {}, &out, &code, &error));
    EXPECT_EQ(code, static_cast<uint32_t>(KQADMIN_E_NO_SUCH_SERVER));
}

}  // namespace
