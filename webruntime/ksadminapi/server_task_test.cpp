// Server tasks between processes' listeners: the registry directory, the login the listener
// checks, answers with and without success, and names that are not valid.
#include <gtest/gtest.h>
#include <arpa/inet.h>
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

// Administration requests: the handler gets the operation, the locale, the text, the input
// attributes and a credential of the checked login; its status and result attributes come
// back. Task lines and administration requests share one socket.
TEST_F(ServerTask, ServesAdministrationRequestsBesideTaskLines) {
    ksadmin::AdminHandler admin = [](ksadmin::AdminOp op, azn_creds_h_t creds,
                                     const char* locale, const char* text,
                                     azn_attrlist_h_t input, azn_attrlist_h_t* output) {
        azn_attrlist_create(output);
        azn_string_t user = nullptr;
        azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &user);
        azn_string_t data = nullptr;
        azn_attrlist_get_entry_string_value(input, "data", 0, &data);
        azn_attrlist_add_entry(*output, "user", user != nullptr ? user : "");
        azn_attrlist_add_entry(*output, "op", std::to_string(static_cast<int>(op)).c_str());
        azn_attrlist_add_entry(*output, "where", locale);
        azn_attrlist_add_entry(*output, "where", text);
        azn_attrlist_add_entry(*output, "data", data != nullptr ? data : "");
        azn_release_string(&user);
        azn_release_string(&data);
        return 0x38cfc1adu;
    };
    std::string error;
    auto listener = ksadmin::TaskListener::start("a-vexgardd-h", echo, admin, &error);
    ASSERT_NE(listener, nullptr) << error;
    kqadmin_context ctx = nullptr;
    ASSERT_EQ(kqadmin_context_createdefault2("admin", "adm-pw", "Default", &ctx, nullptr), 1);
    ksadmin::AdminAnswer answer;
    uint32_t code = 0;
    ASSERT_TRUE(ksadmin::admin_request(ctx, "a-vexgardd-h", ksadmin::AdminOp::ShowObject, "de_DE",
                                       "/Vexgard/x", {{"data", "a\nb"}}, &answer, &code, &error))
        << error;
    EXPECT_EQ(answer.status, 0x38cfc1adu);
    EXPECT_EQ(answer.results, (ksadmin::AdminAttrs{{"user", "admin"}, {"op", "4"},
                                                   {"where", "de_DE"}, {"where", "/Vexgard/x"},
                                                   {"data", "a\nb"}}));
    std::vector<std::string> lines;
    EXPECT_EQ(run(ctx, "a-vexgardd-h", "ping", &lines, &code), 1);

    // A frame cut short, one over the limits and a kind nobody serves are refused; the next
    // request is served.
    auto frame = [](const std::vector<std::string>& fields, uint32_t count) {
        std::string out;
        uint32_t n = htonl(count);
        out.append(reinterpret_cast<const char*>(&n), 4);
        for (const std::string& f : fields) {
            uint32_t len = htonl(static_cast<uint32_t>(f.size()));
            out.append(reinterpret_cast<const char*>(&len), 4);
            out += f;
        }
        return out;
    };
    std::vector<std::string> good = {"KQADM1", "admin", "adm-pw", "Default", "1", "C", "help"};
    std::string huge_len = frame({"KQADM1"}, 7);
    uint32_t big = htonl(1u << 30);
    huge_len.append(reinterpret_cast<const char*>(&big), 4);
    const std::string bad[] = {
        frame(good, 7).substr(0, 30),          // cut short
        frame(good, 100000),                    // too many fields
        huge_len,                               // a field over the limit
        frame({"KQADM2", "admin", "adm-pw", "Default", "1", "C", "help"}, 7),
        frame({"KQADM1", "admin", "adm-pw", "Default", "9", "C", "help"}, 7),
        frame({"KQADM1", "admin", "adm-pw", "Default", "1", "C", "help", "odd"}, 8),
    };
    for (const std::string& bytes : bad) {
        std::vector<std::string> fields;
        EXPECT_FALSE(ksadmin::parse_request_frame(bytes, &fields));
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ + "/run/servers/a-vexgardd-h.sock";
        strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        shutdown(fd, SHUT_WR);
        char buf[4096];
        std::string reply;
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_EQ(reply.find("admin"), std::string::npos);
        ASSERT_TRUE(ksadmin::admin_request(ctx, "a-vexgardd-h", ksadmin::AdminOp::RunTask, "C",
                                           "x", {}, &answer, &code, &error))
            << error;
    }
    std::vector<std::string> fields;
    EXPECT_TRUE(ksadmin::parse_request_frame(frame(good, 7), &fields));

    // The login is checked again for every request.
    writeRegistry("new-pw");
    EXPECT_FALSE(ksadmin::admin_request(ctx, "a-vexgardd-h", ksadmin::AdminOp::ListTasks, "C", "",
                                        {}, &answer, &code, &error));
    EXPECT_EQ(code, KQADMIN_E_LOGIN);
    listener->stop();
    // A listener without an administration handler refuses the requests.
    writeRegistry("adm-pw");
    listener = ksadmin::TaskListener::start("a-vexgardd-h", echo, &error);
    ASSERT_NE(listener, nullptr) << error;
    EXPECT_FALSE(ksadmin::admin_request(ctx, "a-vexgardd-h", ksadmin::AdminOp::ListTasks, "C", "",
                                        {}, &answer, &code, &error));
    EXPECT_EQ(code, KQADMIN_E_BAD_ARGUMENT);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
}

}  // namespace
