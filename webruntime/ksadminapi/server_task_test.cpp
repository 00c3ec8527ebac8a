// Server tasks between processes' listeners: the registry directory, the login the listener
// checks, answers with and without success, and names that are not valid.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/ksadminapi/ksmgrapi.h"
#include "webruntime/ksadminapi/server_task.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"

namespace {

class ServerTask : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksadminapi_taskXXXXXX";
        dir_ = mkdtemp(tmpl);
        writeRegistry("adm-pw");
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ + "/registry.conf").c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (dir_ + "/run/servers").c_str(), 1);
        ksreg::reset_registry();
    }
    void TearDown() override {
        ksreg::reset_registry();
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSADMINAPI_SERVER_DIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void writeRegistry(const char* password) {
        std::ofstream(dir_ + "/registry.conf")
            << "[user:admin]\npassword = " << ksreg::hash_password(password, 1000) << "\n";
        ksreg::reset_registry();
    }
    // Runs the command; the result, the lines and the first response code.
    int run(kqadmin_context ctx, const char* server, const char* command,
            std::vector<std::string>* lines, uint32_t* code) {
        uint32_t n = 0;
        char** got = nullptr;
        kqadmin_response resp = nullptr;
        int r = kqadmin_server_performtask(ctx, server, command, nullptr, nullptr, &n, &got, &resp);
        lines->clear();
        for (uint32_t i = 0; i < n; ++i) {
            lines->emplace_back(got[i]);
            kqadmin_free(got[i]);
        }
        kqadmin_free(got);
        *code = kqadmin_response_getcode(resp, 0);
        kqadmin_free(resp);
        return r;
    }

    std::string dir_;
};

ksadmin::TaskResult echo(const std::string& user, const std::string& command) {
    ksadmin::TaskResult r;
    r.lines = {user, command};
    if (command == "fail") {
        r.code = 7;
        r.message = "it failed";
        return r;
    }
    r.ok = true;
    return r;
}

TEST_F(ServerTask, RunsTasksForACheckedLoginOnOwnerOnlySockets) {
    std::string error;
    auto listener = ksadmin::TaskListener::start("a-vexgardd-h", echo, &error);
    ASSERT_NE(listener, nullptr) << error;
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/run/servers").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir_ + "/run/servers/a-vexgardd-h.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ksadmin::TaskListener::start("a-vexgardd-h", echo, &error), nullptr);

    kqadmin_context ctx = nullptr;
    ASSERT_EQ(kqadmin_context_createdefault2("admin", "adm-pw", "Default", &ctx, nullptr), 1);
    std::vector<std::string> lines;
    uint32_t code = 0;
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "cluster last-modified", &lines, &code), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"admin", "cluster last-modified"}));
    // A failed task still hands out its lines, with the server's code.
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "fail", &lines, &code), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"admin", "fail"}));
    EXPECT_EQ(code, 7u);

    // The server checks the password again: one changed since the login is refused.
    writeRegistry("new-pw");
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "x", &lines, &code), 0);
    EXPECT_EQ(code, KQADMIN_E_LOGIN);
    EXPECT_TRUE(lines.empty());

    KQCmdResponse list;
    commandProtocol::serverList(ctx, list);
    ASSERT_TRUE(list.isOk()) << list.getMessage();
    EXPECT_EQ(list.getServers(), std::vector<std::string>{"a-vexgardd-h"});

    struct Case {
        const char* server;
        uint32_t code;
    } cases[] = {{"b-vexgardd-h", KQADMIN_E_NO_SUCH_SERVER},
                 {"../servers/a-vexgardd-h", KQADMIN_E_BAD_ARGUMENT},
                 {"", KQADMIN_E_BAD_ARGUMENT}};
    for (const Case& c : cases) {
        EXPECT_EQ(run(ctx, c.server, "x", &lines, &code), 0) << c.server;
        EXPECT_EQ(code, c.code) << c.server;
    }
    kqadmin_context local = nullptr;
    ASSERT_EQ(kqadmin_context_createlocal("", "", "", "local", &local, nullptr), 1);
    EXPECT_EQ(run(local, "a-vexgardd-h", "x", &lines, &code), 0);
    EXPECT_EQ(code, KQADMIN_E_NO_CONTEXT);

    // A registry directory that others may use is not trusted.
    chmod((dir_ + "/run/servers").c_str(), 0755);
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "x", &lines, &code), 0);
    commandProtocol::serverList(ctx, list);
    EXPECT_EQ(list.getStatus(), KQCMD_E_SERVER_LIST);
    chmod((dir_ + "/run/servers").c_str(), 0700);

    listener->stop();
    EXPECT_NE(access((dir_ + "/run/servers/a-vexgardd-h.sock").c_str(), F_OK), 0);
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "x", &lines, &code), 0);
    EXPECT_EQ(code, KQADMIN_E_NO_SUCH_SERVER);
    for (kqadmin_context c : {ctx, local}) {
        kqadmin_context_delete(c, nullptr);
        kqadmin_free(c);
    }
}

// A socket left behind by a server that ended is taken over by the next one of that name.
TEST_F(ServerTask, TakesOverTheSocketOfAnEndedServer) {
    std::string error;
    ASSERT_NE(ksadmin::TaskListener::start("a-vexgardd-h", echo, &error), nullptr) << error;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/run/servers/a-vexgardd-h.sock";
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    auto listener = ksadmin::TaskListener::start("a-vexgardd-h", echo, &error);
    ASSERT_NE(listener, nullptr) << error;
    kqadmin_context ctx = nullptr;
    ASSERT_EQ(kqadmin_context_createdefault2("admin", "adm-pw", "Default", &ctx, nullptr), 1);
    std::vector<std::string> lines;
    uint32_t code = 0;
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "ping", &lines, &code), 1);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
}

}  // namespace
