// The session commands over the sessions of real requests (the scripted modules log the
// X-Test-User in): a session that may not be ended, and a user's 10,000 sessions ended while
// eight threads keep sending requests. The per-host task of modules over the same hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/proxy/admin/task_handler.h"
#include "webplugin/proxy/admin/tasks/vhost_task.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"
#include "webplugin/proxy/module/session/session.h"

namespace {

namespace fs = std::filesystem;
using gtw_request_test::Env;

constexpr int kSessions = 10000;

// A server of one protected host whose session table holds every session of the test; its
// session ids are given as they are, not percent-encoded.
struct Host {
    Host() {
        char tmpl[] = "/tmp/gtw_admin_sessions_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string text = std::string("[ksweb-plugins]\nuse-uri-encoded-session-id = no\n") +
                           gtw_request_test::kGeneral +
                           gtw_request_test::kHosts +
                           "[modules]\ns1 = gtw-scripted-module\n"
                           "[common-modules]\nauthentication = s1\nsession = s1\n"
                           "[module-mgr]\npath = " GTW_SCRIPTED_MODULE_DIR ", " GTW_UNAUTH_MODULE_DIR
                           "\n[sessions]\nmax-entries = 30000\ntimeout = 3600\n"
                           "inactive-timeout = 600\n" +
                           gtw_request_test::kPerms + "[error-pages]\ndefault = errorpage.html\n";
        std::ofstream(dir / "kswebgtw.conf") << text;
        status = config.initialize((dir / "kswebgtw.conf").c_str());
        if (status == 0)
            status = static_cast<uint32_t>(list.initialize(config));
        if (status == 0)
            status = static_cast<uint32_t>(list.finalize());
        if (status == 0)
            status = handler.initialize(8, &list, nullptr, new GTWWebReqQuestionFactory);
    }
    ~Host() { fs::remove_all(dir); }
    // A request of the user without a session cookie: a login and a new session.
    // (The test areas set their memory managers up and down unlocked: one at a time.)
    void login(const char* user) {
        static std::mutex areas;
        std::unique_ptr<GTWMsgTestArea> questionArea, answerArea;
        {
            std::lock_guard<std::mutex> g(areas);
            questionArea = std::make_unique<GTWMsgTestArea>(1 << 16);
            answerArea = std::make_unique<GTWMsgTestArea>(1 << 16);
        }
        {
            GTWWebReqQuestionUnmarshaller question;
            std::string uri, query;
            gtw_web_test::buildQuestion(gtw_request_test::request("GET", "/index", user), {},
                                        *questionArea, question, &uri, &query);
            GTWProxyIFMessage* out = nullptr;
            handler.handleRequest(question, &out, answerArea->writer);
            if (out != nullptr)
                static_cast<GTWWebTransAnswerMarshaller*>(out)->deleteMe();
        }
        std::lock_guard<std::mutex> g(areas);
        questionArea.reset();
        answerArea.reset();
    }

    fs::path dir;
    GTWConfigMgr config;
    GTWVirtualHostList list;
    GTWProxyRequestHandler handler;
    uint32_t status = 0;
};

struct Reply {
    std::string text;
    uint32_t code = 0;
};

Reply perform(const std::string& command, const char* user = "Bob") {
    azn_authdefault2_t record{};
    record.user = user;
    azn_buffer_desc info{sizeof record, &record};
    azn_creds_h_t creds = 0;
    EXPECT_EQ(azn_id_get_creds2(nullptr, nullptr, &info, &creds), 0u);
    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    gtw_admin_perform_task(creds, "C", command.c_str(), 0, out);
    Reply r;
    azn_string_t v = nullptr;
    if (azn_attrlist_get_entry_string_value(out, azn_admin_svc_results, 0, &v) == 0)
        r.text = v;
    azn_release_string(&v);
    azn_ulong_t code = 0;
    azn_attrlist_get_entry_ulong_value(out, GTW_ADMIN_ERRCODE, 0, &code);
    r.code = code;
    azn_attrlist_delete(&out);
    azn_creds_delete(&creds);
    return r;
}

// The ids of the user's sessions that are not ended.
std::vector<std::string> sessionsOf(const char* user) {
    std::vector<std::string> ids;
    GTWSession* s = nullptr;
    for (int rc = GTWSession::getFirstSession(&s, false); rc == 0;
         rc = GTWSession::getNextSession(&s)) {
        GTWStringRef id;
        if (!s->terminated() && s->userName().compare(GTWStringRef(user)) == 0 &&
            s->getSessionID(id) == 0)
            ids.emplace_back(id.getData(), static_cast<size_t>(id.getLen()));
    }
    GTWSession::iteratorDone();
    return ids;
}

std::string percentEncoded(const std::string& id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

class SessionTasksTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env.SetUp();
        setenv("KS_KSIRA_CHECK_SECONDS", "0", 1);
        std::ofstream registry(env.dir / "registry.conf", std::ios::app);
        for (const char* u : {"Carol:77", "Dave:88", "Erin:99", "Frank:66"}) {
            const std::string name(u, strchr(u, ':'));
            registry << "[user:" << name << "]\ndn = cn=" << name
                     << ",o=example\nuuid = 11111111-2222-4333-8444-5555555555" << (strchr(u, ':') + 1)
                     << "\n";
        }
        registry.close();
        // Bob administers the host; the others may read it.
        std::string policy = gtw_request_test::readFile(env.dir / "policy.conf");
        policy = gtw_request_test::replaceAll(policy, "[acl:web]\nuser:Alice = Tr\nany-other = T\n",
                                              "[acl:web]\nuser:Alice = Tr\nuser:Bob = Trs\n"
                                              "any-other = Tr\n");
        std::ofstream(env.dir / "policy.conf") << policy;
        azn_shutdown();
        azn_initialize(AZN_C_INVALID_HANDLE, nullptr);
        host = std::make_unique<Host>();
    }
    static void TearDownTestSuite() {
        host.reset();
        env.TearDown();
    }
    void SetUp() override {
        ASSERT_EQ(host->status, 0u);
        ASSERT_EQ(GTWAdminTaskManager::init(&host->list, &host->config), 0u);
    }
    void TearDown() override { GTWAdminTaskManager::shutdown(); }

    static Env env;
    static std::unique_ptr<Host> host;
};
Env SessionTasksTest::env;
std::unique_ptr<Host> SessionTasksTest::host;

TEST_F(SessionTasksTest, ASessionThatMayNotBeEndedIsAFailure) {
    host->login("Carol");
    std::vector<std::string> ids = sessionsOf("Carol");
    ASSERT_EQ(ids.size(), 1u);
    GTWSession* session = nullptr;
    ASSERT_EQ(GTWSession::locateSession(GTWStringRef(ids[0].c_str()), &session), 0);
    session->setCanBeTerminated(false);  // as a switched user's session is
    session->unlock();
    // Ids are taken as typed: the id with every byte percent-encoded names no session.
    const std::string encoded = percentEncoded(ids[0]);
    EXPECT_EQ(perform("terminate session " + encoded).code, 0x35F02180u);
    Reply r = perform("terminate session \"" + ids[0] + "\"");
    EXPECT_EQ(r.code, 0x35F0254Fu);
    EXPECT_EQ(r.text, "QLBIC1359E   The requested session cannot be terminated.");
    EXPECT_EQ(sessionsOf("Carol").size(), 1u);
    // Alice may not administer the host: it is named, nothing is ended.
    r = perform("terminate all_sessions Carol", "Alice");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.text, "QLBIC1001W   Permission to terminate sessions was denied on the following "
                      "virtual hosts:\n\twww1\n");
    EXPECT_EQ(sessionsOf("Carol").size(), 1u);
}

// A module that keeps sessions elsewhere and cannot end them there while "down" (as the
// distributed-session module with its server unreachable).
class StoreModuleIF : public GTWModuleIF {
  public:
    int shutdown() override { return 0; }
    int handleEvent(int event, GTWSession*, GTWProxyTransaction*) override {
        if (event == GTWSession::sessionEndRequested && down)
            return static_cast<int>(GTW_S_SESSION_NOT_ENDED);
        return 0;
    }
    std::atomic<bool> down{true};
};

TEST_F(SessionTasksTest, ASessionItsStoreDidNotEndIsReportedAndKept) {
    static StoreModuleIF store;  // outlives the sessions that name it
    host->login("Frank");
    host->login("Frank");
    host->login("Frank");
    std::vector<std::string> ids = sessionsOf("Frank");
    ASSERT_EQ(ids.size(), 3u);
    // The first two keep their sessions at the store; the third is this server's alone.
    for (int i = 0; i < 2; ++i) {
        GTWSession* session = nullptr;
        ASSERT_EQ(GTWSession::locateSession(GTWStringRef(ids[i].c_str()), &session), 0);
        ASSERT_EQ(session->registerForEvents(&store), 0);
        session->unlock();
    }
    Reply r = perform("terminate session \"" + ids[0] + "\"");
    EXPECT_EQ(r.code, 0x35F0254Fu);
    EXPECT_EQ(r.text, "QLBIC1359E   The requested session cannot be terminated.");
    EXPECT_EQ(sessionsOf("Frank").size(), 3u);
    // Only the sessions ended are counted; those the store kept are counted apart.
    r = perform("terminate all_sessions Frank");
    EXPECT_EQ(r.code, 0x35F0254Fu);
    EXPECT_EQ(r.text, "QLBIC1002I   Number of sessions terminated: 1\n"
                      "QLBIC1362W   Number of sessions that could not be terminated (the session "
                      "management server did not end them): 2\n");
    EXPECT_EQ(sessionsOf("Frank").size(), 2u);
    // The store back: the same commands end them.
    store.down = false;
    EXPECT_EQ(perform("terminate session \"" + ids[0] + "\"").code, 0u);
    r = perform("terminate all_sessions Frank");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.text, "QLBIC1002I   Number of sessions terminated: 1\n");
    EXPECT_TRUE(sessionsOf("Frank").empty());
}

TEST_F(SessionTasksTest, TenThousandSessionsEndBesideRequests) {
    for (int i = 0; i < kSessions; ++i)
        host->login("Dave");
    ASSERT_EQ(sessionsOf("Dave").size(), static_cast<size_t>(kSessions));
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            while (!stop)
                host->login("Erin");
        });
    }
    Reply r = perform("terminate all_sessions Dave");
    stop = true;
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.text, "QLBIC1002I   Number of sessions terminated: " + std::to_string(kSessions) +
                          "\n");
    EXPECT_TRUE(sessionsOf("Dave").empty());
    EXPECT_FALSE(sessionsOf("Erin").empty());
}

// A module's handler of one host: it answers with its label.
class Labelled : public GTWAdminVirtualHostTaskHandler {
  public:
    explicit Labelled(std::string label) : m_label(std::move(label)) {}
    uint32_t performTask(GTWAdminTaskArguments&, azn_creds_h_t, const char*, azn_attrlist_h_t,
                         azn_attrlist_h_t output) override {
        return GTWAdminTaskHandler::setResults(m_label.c_str(), output);
    }

  private:
    std::string m_label;
};

GTWString S(const char* t) {
    GTWString s;
    s.assign(t);
    return s;
}

TEST_F(SessionTasksTest, VirtualHostTaskFindsTheHostsHandler) {
    // Module tasks exist before the manager starts (as the modules' static objects do).
    GTWAdminTaskManager::shutdown();
    GTWAdminVirtualHostTask every(GTWStringRef("vtask every [-vhost <vhost-name>]"), 0x35F023D7,
                                  true, gtw_task_visible, -1);
    GTWAdminVirtualHostTask named(GTWStringRef("vtask named <vhost-name>"), 0x35F023D7, false,
                                  gtw_task_visible, 2);
    GTWAdminVirtualHostTask single(GTWStringRef("vtask single [-vhost <vhost-name>]"), 0x35F023D7,
                                   false, gtw_task_visible, -1);
    ASSERT_EQ(GTWAdminTaskManager::init(&host->list, &host->config), 0u);
    EXPECT_EQ(perform("vtask every").code, 0x35F02002u);  // no handler yet
    ASSERT_EQ(every.addHandler(S("www1"), new Labelled("first")), 0u);
    ASSERT_EQ(every.addHandler(S("www1"), new Labelled("second")), 0u);
    // A host that is not configured (its module's host went away) is passed over.
    ASSERT_EQ(every.addHandler(S("gone"), new Labelled("gone")), 0u);
    ASSERT_EQ(named.addHandler(S("www1"), new Labelled("named")), 0u);
    Labelled stranger("stranger");
    EXPECT_EQ(every.removeHandler(S("www1"), &stranger), 0u);
    struct Case {
        const char* command;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"vtask every -vhost www1", 0, "second"},
        {"vtask every", 0, "first"},
        {"vtask every -vhost nohost", 0x35F023E8, "QLBIC1000I   No configured virtual host matches the specified name."},
        {"vtask every -vhost open", 0x35F023EB, "QLBIC1003E   The requested administration task is not recognized by the specified virtual host."},
        {"vtask named www1", 0, "named"},
        {"vtask named WWW1", 0x35F023E8, "QLBIC1000I   No configured virtual host matches the specified name."},
    };
    for (const Case& c : cases) {
        Reply r = perform(c.command);
        EXPECT_EQ(r.code, c.code) << c.command;
        EXPECT_EQ(r.text, c.text) << c.command;
    }
    EXPECT_EQ(perform("vtask single").code, 0x35F023ECu);

    // Modules add and remove handlers while commands run.
    std::atomic<bool> stop{false};
    std::vector<std::thread> admins;
    for (int t = 0; t < 4; ++t) {
        admins.emplace_back([&] {
            while (!stop)
                perform("vtask every -vhost www1");
        });
    }
    for (int i = 0; i < 2000; ++i) {
        auto* h = new Labelled("passing");
        ASSERT_EQ(every.addHandler(S("www1"), h), 0u);
        ASSERT_EQ(every.removeHandler(S("www1"), h), 0u);
    }
    stop = true;
    for (std::thread& t : admins)
        t.join();
    EXPECT_EQ(perform("vtask every -vhost www1").text, "second");
}

}  // namespace
