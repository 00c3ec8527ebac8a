// The configuration, cache-version and captured-response questions through their handlers,
// over host lists of a real configuration served by the scripted module library; answers are
// read back element by element.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/modules/scripted_module.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/handlers/proxy_captured_rsp_handler.h"
#include "webplugin/proxy/handlers/proxy_config_request_handler.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"

namespace {

using gtw_web_test::Cmd;
using namespace gtw_request_test;

class TestEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        env.SetUp();
        GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 10);
        GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F92u, 10);
    }
    void TearDown() override {
        GTWURCVersionAnswerMarshaller::shutdownMemMgr();
        GTWConfigAnswerMarshaller::shutdownMemMgr();
        env.TearDown();
    }
    Env env;
};
[[maybe_unused]] Env* const g_env =
    &static_cast<TestEnv*>(::testing::AddGlobalTestEnvironment(new TestEnv))->env;

// One element of an answer read back as text: "T<type>:" for a typed item, then the item.
template <class Item>
std::string show(const std::string& element, bool typed);
template <>
std::string show<GTWProxyIFMsgInt>(const std::string& e, bool typed) {
    GTWProxyIFMsgInt i;
    const size_t at = typed ? 4 : 0;
    i.unmarshal(reinterpret_cast<const int32_t*>(e.data() + at), static_cast<int32_t>(e.size() - at));
    return std::to_string(i.get());
}
template <>
std::string show<GTWProxyIFMsgString>(const std::string& e, bool) {
    GTWProxyIFMsgString s;
    s.unmarshal(reinterpret_cast<const int32_t*>(e.data()), static_cast<int32_t>(e.size()));
    return gtw_web_test::str(s.get());
}
template <>
std::string show<GTWProxyIFMsgNameInt>(const std::string& e, bool typed) {
    GTWProxyIFMsgNameInt n;
    const size_t at = typed ? 4 : 0;
    n.unmarshal(reinterpret_cast<const int32_t*>(e.data() + at), static_cast<int32_t>(e.size() - at));
    return gtw_web_test::str(n.getName()) + "=" + std::to_string(n.getValue());
}
template <>
std::string show<GTWProxyIFMsgNameValue>(const std::string& e, bool) {
    GTWProxyIFMsgNameValue n;
    n.unmarshal(reinterpret_cast<const int32_t*>(e.data()), static_cast<int32_t>(e.size()));
    return gtw_web_test::str(n.getName()) + "=" + gtw_web_test::str(n.getValue());
}
int32_t typeOf(const std::string& e) {
    int32_t t = -1;
    memcpy(&t, e.data(), 4);
    return t;
}

struct ConfigServer {
    explicit ConfigServer(const std::string& hosts, const std::string& extra = kPerms)
        : server(hosts, extra) {
        handler.initialize(0, new GTWConfigQuestionFactory, &server.list, &cacheConfig);
    }
    // The answer's elements after its head, or the handler's status when there is none.
    std::vector<std::string> ask(int kind, uint32_t* status = nullptr, int32_t area = 1 << 16) {
        GTWMsgTestArea answerArea(area);
        GTWConfigQuestion question(kind);
        GTWProxyIFMessage* out = nullptr;
        const uint32_t st = handler.handleRequest(question, &out, answerArea.writer);
        if (status != nullptr)
            *status = st;
        if (out == nullptr)
            return {"<no answer>"};
        EXPECT_EQ(out->marshal(answerArea.writer), 0u);
        out->deleteMe();
        std::vector<std::string> elements = answerArea.elements();
        elements.erase(elements.begin());
        return elements;
    }
    Server server;
    GTWProxyUnprotResourceCacheConfig cacheConfig;
    GTWProxyConfigRequestHandler handler;
};

// Kind 3 read back: the count, then per host id, branch, flags and the method map.
std::vector<std::string> hostsOf(const std::vector<std::string>& e) {
    std::vector<std::string> out;
    if (e.empty() || typeOf(e[0]) != gtw_config_vhost_info)
        return {"<not kind 3>"};
    out.push_back("count=" + show<GTWProxyIFMsgInt>(e[0], true));
    for (size_t i = 1; i + 3 < e.size();) {
        out.push_back(show<GTWProxyIFMsgString>(e[i], false) + " " +
                      show<GTWProxyIFMsgString>(e[i + 1], false) + " " +
                      show<GTWProxyIFMsgInt>(e[i + 2], false));
        const int n = std::stoi(show<GTWProxyIFMsgInt>(e[i + 3], false));
        std::string perms = std::to_string(n);
        for (int k = 0; k < n; ++k)
            perms += " " + show<GTWProxyIFMsgNameValue>(e[i + 4 + k], false);
        out.push_back(perms);
        i += 4 + n;
    }
    return out;
}

TEST(GTWProxyConfigRequestHandlerTest, Kinds) {
    {
        ConfigServer none("");
        ASSERT_EQ(none.server.status, 0);
        EXPECT_EQ(none.ask(gtw_config_post_uris), std::vector<std::string>{});
        EXPECT_EQ(none.ask(gtw_config_flags), std::vector<std::string>{});
        EXPECT_EQ(hostsOf(none.ask(gtw_config_vhost_info)), std::vector<std::string>{"count=0"});
        // The cache is off: the single integer 0.
        auto urc = none.ask(gtw_config_urc_info);
        ASSERT_EQ(urc.size(), 1u);
        EXPECT_EQ(typeOf(urc[0]), gtw_config_urc_info);
        EXPECT_EQ(show<GTWProxyIFMsgInt>(urc[0], true), "0");
        none.cacheConfig.setEnabled(true);
        none.cacheConfig.setMaxPollInterval(90);
        urc = none.ask(gtw_config_urc_info);
        ASSERT_EQ(urc.size(), 2u);
        EXPECT_EQ(show<GTWProxyIFMsgInt>(urc[1], false), "90");
    }
    ConfigServer two(kHosts);
    ASSERT_EQ(two.server.status, 0);
    auto flags = two.ask(gtw_config_flags);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(typeOf(flags[1]), gtw_config_flags);
    EXPECT_EQ(show<GTWProxyIFMsgNameInt>(flags[1], true), "site2=0");  // unprotected
    EXPECT_EQ(show<GTWProxyIFMsgNameInt>(flags[0], true).rfind("site1=", 0), 0u);
    // No module registered a POST URI.
    EXPECT_EQ(two.ask(gtw_config_post_uris), std::vector<std::string>{});
    EXPECT_EQ(hostsOf(two.ask(gtw_config_vhost_info)),
              (std::vector<std::string>{"count=2", "site1 /KSWebGTW/www1 15",
                                        "4 <default>=m GET=r POST=r HEAD=r",
                                        "site2 /KSWebGTW/open 31",
                                        "4 <default>=m GET=r POST=r HEAD=r"}));
    // HTTPS only, paths not case sensitive, a Windows file system: 1 + 2 + 4.
    ConfigServer https("virtual-host = w\n[w]\nid = s\nprotocols = https\ncase-sensitive = no\n"
                       "windows-file-system = yes\n",
                       "[http-method-perms]\n<default> = m\nGET = r\nPOST = r\n");
    ASSERT_EQ(https.server.status, 0);
    EXPECT_EQ(hostsOf(https.ask(gtw_config_vhost_info)),
              (std::vector<std::string>{"count=1", "s /KSWebGTW/w 7", "3 <default>=m GET=r POST=r"}));

    GTWMsgCapture messages;
    uint32_t status = 0;
    EXPECT_EQ(two.ask(7, &status), std::vector<std::string>{"<no answer>"});
    EXPECT_EQ(status, 0x35F02035u);
    EXPECT_EQ(two.ask(gtw_config_vhost_info, &status, 96), std::vector<std::string>{"<no answer>"});
    EXPECT_EQ(status, GTW_S_NO_MEMORY);
    EXPECT_GE(messages.count(0x35F02220u), 1u);  // QLBIC0544E
}

TEST(GTWProxyURCVersionRequestHandlerTest, VersionsAndDatabase) {
    GTWProxyUnprotResourceCache cache;
    GTWEpochVersion master;
    ASSERT_EQ(master.newEpoch(), 0u);
    const GTWEpochVersion smaller = master;
    ++master;
    ++master;
    GTWEpochVersion newer = master;
    ++newer;
    GTWEpochVersion other;
    ASSERT_EQ(other.newEpoch(), 0u);
    ++other;
    ++other;
    cache.setVersion(master);
    auto* db = new GTWProxyURCDatabaseEntry;
    db->key.assign("www1");
    db->branches = new GTWList<GTWProxyURCBranchEntry>;
    auto* branch = new GTWProxyURCBranchEntry;
    branch->branch.assign("/pub");
    branch->permission.assign("*");
    db->branches->append(branch);
    cache.getDatabases()->append(db);
    GTWProxyURCVersionRequestHandler handler;
    handler.initialize(0, &cache, new GTWURCVersionQuestionFactory);

    auto ask = [&](const GTWEpochVersion& version, int32_t area, uint32_t* status) {
        unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
        version.get(bytes);
        GTWURCVersionQuestion question;
        question.setVersion(bytes, GTW_EPOCH_VERSION_BUFLEN);
        GTWMsgTestArea answerArea(area);
        GTWProxyIFMessage* out = nullptr;
        *status = handler.handleRequest(question, &out, answerArea.writer);
        if (out == nullptr)
            return std::vector<std::string>{"<no answer>"};
        EXPECT_EQ(out->marshal(answerArea.writer), 0u);
        out->deleteMe();
        return answerArea.elements();
    };
    uint32_t status = 1;
    // The same version: the version alone.
    EXPECT_EQ(ask(master, 1 << 16, &status).size(), 1u);
    EXPECT_EQ(status, 0u);
    // Another counter (smaller or larger) or another UUID: the whole database.
    for (const GTWEpochVersion* v : {&smaller, static_cast<const GTWEpochVersion*>(&newer), static_cast<const GTWEpochVersion*>(&other)}) {
        auto elements = ask(*v, 1 << 16, &status);
        EXPECT_EQ(status, 0u);
        ASSERT_EQ(elements.size(), 4u);
        EXPECT_EQ(show<GTWProxyIFMsgString>(elements[1], false), "www1");
        EXPECT_EQ(show<GTWProxyIFMsgNameValue>(elements[3], false), "/pub=*");
    }
    GTWMsgCapture messages;
    EXPECT_EQ(ask(other, 64, &status), std::vector<std::string>{"<no answer>"});
    EXPECT_NE(status, 0u);
    EXPECT_EQ(messages.count(0x35F02483u), 1u);  // QLBIC1155E
}

struct CapturedServer {
    CapturedServer() : server(kHosts) {
        handler.initialize(2, &server.list, new GTWWebRspQuestionFactory);
    }
    Server::Answer ask(const std::string& vhostID, const std::string& session,
                       const std::string& raw) {
        GTWMsgTestArea answerArea(1 << 16);
        GTWWebRspQuestion question;
        question.setRawResponse(GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())));
        question.setVHostID(GTWStringRef(vhostID.c_str()));
        question.setSessionID(GTWStringRef(session.c_str()));
        question.setSecurity(0);
        GTWProxyIFMessage* out = nullptr;
        Server::Answer a{handler.handleRequest(question, &out, answerArea.writer), -1, {}};
        if (out != nullptr) {
            auto* answer = static_cast<GTWWebTransAnswerMarshaller*>(out);
            a.commands = gtw_web_test::answerCommands(answer, answerArea, &a.code);
            answer->deleteMe();
        }
        return a;
    }
    Server server;
    GTWProxyCapturedRspHandler handler;
};

// The capture key a captured response of the first phase's answer a comes back with: the
// session the test module files under cookie, with the number of the answer's capture.
std::string captureKey(const Server::Answer& a, const std::string& cookie) {
    const std::string asked = a.find(gtw_rsp_capture_rsp);
    const size_t hash = asked.rfind('#');
    return asked == "<none>" || hash == std::string::npos ? "" : cookie + asked.substr(hash);
}

const char kPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: app=1\r\n\r\n"
    "<html><head><meta http-equiv=Set-Cookie content=fromPage=1></head><body>hi</body></html>";

TEST(GTWProxyCapturedRspHandlerTest, UnknownHostAndVanishedSession) {
    CapturedServer s;
    ASSERT_EQ(s.server.status, 0);
    GTWMsgCapture messages;
    Server::Answer pass = s.ask("nowhere", "", kPage);
    EXPECT_EQ(pass.status, 0u);
    EXPECT_EQ(pass.code, gtw_continue_uninteresting);
    EXPECT_EQ(messages.count(0x35F0212Eu), 1u);  // QLBIC0302W
    s.ask("site2", "", kPage);  // an unprotected host passes it too
    EXPECT_EQ(messages.count(0x35F0212Eu), 2u);

    Server::Answer gone = s.ask("site1", "no-such-session", kPage);
    EXPECT_EQ(gone.status, 0u);

    EXPECT_EQ(gone.last(gtw_rsp_set_response_code), "500");
    EXPECT_NE(gone.body().find("0x35F02417"), std::string::npos) << gone.body();
}

TEST(GTWProxyCapturedRspHandlerTest, CaptureReplayedOnce) {
    CapturedServer s;
    GTWScriptedModules script(GTW_SCRIPTED_MODULE_DIR);
    ASSERT_TRUE(script.loaded());
    ASSERT_EQ(s.server.status, 0);
    // The first phase: Alice's request, whose response a transaction module captures.
    script.answer("s1:handleTransaction", 0, "capture");
    Server::Answer a = s.server.ask(request("GET", "/app", "Alice"));
    ASSERT_EQ(a.status, 0u);
    std::string cookie;
    for (const Cmd& c : a.commands)
        if (c.id == gtw_rsp_add_header && c.b.rfind("GTWTESTSESSION=", 0) == 0)
            cookie = c.b.substr(15, c.b.find(';') - 15);
    ASSERT_FALSE(cookie.empty());
    const std::string key = captureKey(a, cookie);
    ASSERT_NE(key, "");

    // The second phase replays the first phase's response commands after the page's cookie.
    Server::Answer replay = s.ask("site1", key, kPage);
    EXPECT_EQ(replay.status, 0u);
    ASSERT_FALSE(replay.commands.empty());
    EXPECT_EQ(replay.commands[0].id, gtw_rsp_begin_new_rsp);
    EXPECT_EQ(replay.commands[1], (Cmd{gtw_rsp_add_header, "Set-Cookie", "fromPage=1"}));
    EXPECT_EQ(replay.find(gtw_rsp_set_response_code), "<none>");

    // The saved response served its captured response: another one finds nothing.
    Server::Answer again = s.ask("site1", key, kPage);
    EXPECT_EQ(again.last(gtw_rsp_set_response_code), "500");
    EXPECT_NE(again.body().find("0x35F02417"), std::string::npos) << again.body();
}

// Two transactions of one session capture before either response comes back: each captured
// response replays its own transaction's saved response, in whatever order they come.
TEST(GTWProxyCapturedRspHandlerTest, ConcurrentCapturesOfOneSessionKeepTheirOwn) {
    CapturedServer s;
    GTWScriptedModules script(GTW_SCRIPTED_MODULE_DIR);
    ASSERT_TRUE(script.loaded());
    ASSERT_EQ(s.server.status, 0);
    script.answer("s1:handleTransaction", 0, "capture");
    // The first one logs Alice in and sets the session cookie; the second comes with it.
    Server::Answer first = s.server.ask(request("GET", "/app", "Alice"));
    ASSERT_EQ(first.status, 0u);
    std::string cookie;
    for (const Cmd& c : first.commands)
        if (c.id == gtw_rsp_add_header && c.b.rfind("GTWTESTSESSION=", 0) == 0)
            cookie = c.b.substr(15, c.b.find(';') - 15);
    ASSERT_FALSE(cookie.empty());
    Server::Answer second = s.server.ask(
        "GET /app HTTP/1.1\r\nHost: www.example.com\r\nCookie: GTWTESTSESSION=" + cookie +
        "\r\n\r\n");
    ASSERT_EQ(second.status, 0u);
    const std::string firstKey = captureKey(first, cookie);
    const std::string secondKey = captureKey(second, cookie);
    ASSERT_NE(firstKey, "");
    ASSERT_NE(secondKey, "");
    EXPECT_NE(firstKey, secondKey);

    auto setsSessionCookie = [](const Server::Answer& a) {
        for (const Cmd& c : a.commands)
            if (c.id == gtw_rsp_add_header && c.b.rfind("GTWTESTSESSION=", 0) == 0)
                return true;
        return false;
    };
    Server::Answer replaySecond = s.ask("site1", secondKey, kPage);
    EXPECT_EQ(replaySecond.status, 0u);
    EXPECT_EQ(replaySecond.last(gtw_rsp_set_response_code), "<none>") << replaySecond.body();
    EXPECT_FALSE(setsSessionCookie(replaySecond));
    Server::Answer replayFirst = s.ask("site1", firstKey, kPage);
    EXPECT_EQ(replayFirst.status, 0u);
    EXPECT_EQ(replayFirst.last(gtw_rsp_set_response_code), "<none>") << replayFirst.body();
    EXPECT_TRUE(setsSessionCookie(replayFirst));
    // Each was served once.
    for (const std::string& key : {firstKey, secondKey})
        EXPECT_EQ(s.ask("site1", key, kPage).last(gtw_rsp_set_response_code), "500") << key;
}

TEST(GTWProxyCapturedRspHandlerTest, TraceHidesCookieValues) {
    EXPECT_EQ(gtw_mask_set_cookie_values("HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret\r\n"
                                         "set-cookie : b=2\r\nX: y\r\n\r\nSet-Cookie: body"),
              "HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nset-cookie : ***\r\nX: y\r\n\r\n"
              "Set-Cookie: body");
    // A registered credential header keeps only the length of its value.
    gtw_captured_rsp_add_secret_header("X-Test-PAC");
    EXPECT_EQ(gtw_mask_set_cookie_values("HTTP/1.1 200 OK\r\nx-test-pac: abcdef\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nx-test-pac: <6 bytes>\r\n\r\n");
}

}  // namespace
