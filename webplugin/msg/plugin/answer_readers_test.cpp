/*
 * Checks the plug-in's side of the messages by writing them into a test memory area and reading
 * them back. Web-transaction answers are applied to a recording transaction, whose call list, log
 * and preset failures show what each command did and in what order. Configuration answers fill
 * tables and a host list owned by a ConfigTarget. Web-request questions go the other way: they are
 * built from the transaction and read with the server's unmarshaller. The memory managers set up
 * for the suite must exist before an answer is written or read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/msg_test_util.h"
#include "webplugin/msg/plugin/config_answer_unmarshaller.h"
#include "webplugin/msg/plugin/plugin_web_req_question.h"
#include "webplugin/msg/plugin/web_trans_answer_unmarshaller.h"
#include "webplugin/msg/proxy/answer_cmd_util.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/plugin/core/plugin_vhost.h"
#include "webplugin/plugin/core/recording_transaction_test_util.h"

namespace {

using Cmds = std::function<void(GTWWebTransAnswerMarshaller&)>;
using Calls = std::vector<std::string>;

// The fixture holds no data of its own, so each test builds its own transaction, and nothing but
// the suite-wide managers is shared.
class AnswerReaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtwmsg_init("gtw_msg_plugin_test", 1);
        GTWTraceRegistry::initialize();
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 10);
        GTWWebTransAnswerUnmarshaller::initializeMemMgr(6, 0x35F02F96u, 10);
        GTWConfigAnswerUnmarshaller::initializeMemMgr(6, 0x35F02F97u, 10);
    }
    // Shuts down in the reverse order of the set-up, so the trace registry outlasts the four
    // memory managers.
    static void TearDownTestSuite() {
        GTWConfigAnswerUnmarshaller::shutdownMemMgr();
        GTWWebTransAnswerUnmarshaller::shutdownMemMgr();
        GTWConfigAnswerMarshaller::shutdownMemMgr();
        GTWWebTransAnswerMarshaller::shutdownMemMgr();
        GTWTraceRegistry::shutdown();
    }

    // Writes an answer with the commands, reads it into t: the status and the answer's code.
    std::pair<uint32_t, int> run(const Cmds& cmds, GTWRecTransaction& t) {
        GTWMsgTestArea area(64 * 1024);
        GTWWebTransAnswerMarshaller a(&area.writer);
        // The code sent is the same for each run, so a different code in the result was set by the
        // reader while it applied the commands.
        a.setRspCode(gtw_send_rsp_to_client);
        cmds(a);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function has to return one.
        EXPECT_EQ(a.marshal(area.writer), 0u);
        GTWWebTransAnswerUnmarshaller r;
        uint32_t st = r.unmarshal(area.reader(), &t);
        // The code is returned even if the reading failed, so a refused answer can be checked for
        // both.
        return {st, r.getRspCode()};
    }
};


// The closing steps of an answer without a body: both headers are finished before either body.
const Calls kFinal = {"req.finalizeHeader", "rsp.finalizeHeader", "req.finalizeBody",
                      "rsp.finalizeBody"};
// Builds the expected calls of a completed answer. Body pieces go between the header and the body
// steps, so with_final({"A"}, {"B"}) gives A, two header steps, B, two body steps.
Calls with_final(Calls head, Calls bodies = {}) {
    head.push_back("req.finalizeHeader");
    head.push_back("rsp.finalizeHeader");
    head.insert(head.end(), bodies.begin(), bodies.end());
    head.push_back("req.finalizeBody");
    head.push_back("rsp.finalizeBody");
    return head;
}

TEST_F(AnswerReaders, CommandsApplyInOrder) {
    struct Case {
        const char* what;
        Cmds cmds;
        Calls calls;
        // The defaults describe a plain success, so a case names only what differs: a status, a
        // changed code or a call that has to fail.
        uint32_t status = 0;
        int code = gtw_send_rsp_to_client;
        // Maps the name of a recorded call to the status that it has to return.
        std::map<std::string, uint32_t> fail = {};
    };
    std::string pieces;
    for (int i = 0; i < 25; ++i)
        pieces += std::to_string(i % 10);
    Calls pieceCalls;
    // One expected call for each piece: the pieces are handed on singly and not joined.
    for (int i = 0; i < 25; ++i)
        pieceCalls.push_back("rsp.setBody " + std::to_string(i % 10));
    // 25 pieces of one byte each add up to 25.
    Calls cl25 = {"rsp.setHeader Content-Length: 25"};
    const std::vector<Case> cases = {
        {"no commands: no Content-Length", [](auto&) {}, kFinal},
        {"request commands",
         [](auto& a) {
             // Each header or line command shows up as one call, in the order written here.
             gtw_cmd_nv(a, gtw_req_add_header, "X-A", "1");
             gtw_cmd_nv(a, gtw_req_set_header, "X-B", "2");
             gtw_cmd_str(a, gtw_req_remove_header, "X-C");
             gtw_cmd_str(a, gtw_req_set_method, "POST");
             gtw_cmd_str(a, gtw_req_set_uri, "/new");
             gtw_cmd_str(a, gtw_req_set_version, "HTTP/1.0");
             gtw_cmd_str(a, gtw_req_set_query, "a=b");
             // The second request body replaces the first, so the length is the 5 of "body!" and
             // not 8, and only one req.setBody is expected.
             gtw_cmd_buf(a, gtw_req_set_body, "old");
             gtw_cmd_buf(a, gtw_req_set_body, "body!");
             // The log user needs three strings, which the transaction receives together as u,r,d.
             GTWProxyIFMsgStringList l;
             l.add(GTWStringRef("u"));
             l.add(GTWStringRef("r"));
             l.add(GTWStringRef("d"));
             a.addCmd(gtw_req_set_web_log_user, &l);
         },
         with_final({"req.addHeader X-A: 1", "req.setHeader X-B: 2", "req.removeHeader X-C",
                     "req.setMethod POST", "req.setURI /new", "req.setVersion HTTP/1.0",
                     "req.setQuery a=b", "req.setWebLogUser u,r,d",
                     "req.setHeader Content-Length: 5"},
                    {"req.setBody body!"})},
        {"response commands",
         [](auto& a) {
             // These commands also come out in the order written, ahead of the final steps.
             gtw_cmd_nv(a, gtw_rsp_add_header, "Set-Cookie", "c=1");
             gtw_cmd_nv(a, gtw_rsp_set_header, "X-R", "v");
             gtw_cmd_int(a, gtw_rsp_set_response_code, 302);
             gtw_cmd_str(a, gtw_rsp_set_content_type, "text/html");
             // A null item writes the command without data, which is enough for commands that take
             // no argument.
             a.addCmd(gtw_rsp_set_keep_alive, nullptr);
             // The trace level is not passed to the transaction, so the expected list has no call
             // for it.
             gtw_cmd_int(a, gtw_rsp_set_trace_level, 0);
             // The command carries only "cap1"; the other three parts of the expected call are
             // added on the plug-in's side.
             gtw_cmd_str(a, gtw_rsp_capture_rsp, "cap1");
             a.addCmd(gtw_rsp_begin_new_rsp, nullptr);
             a.addCmd(gtw_rsp_set_body_to_default, nullptr);
             gtw_cmd_int(a, gtw_rsp_set_response_sub_code, 7);
         },
         with_final({"rsp.addHeader Set-Cookie: c=1", "rsp.setHeader X-R: v", "rsp.setCode 302",
                     "rsp.setContentType text/html", "rsp.setHeader Connection: Keep-Alive",
                     "rsp.setCaptureRsp cap1,vh1,/index.html,0", "rsp.beginNew",
                     "rsp.setBodyToDefault", "rsp.setSubCode 7"})},
        {"25 body pieces, summed",
         [](auto& a) {
             // Each piece is a command of its own, and the one Content-Length must cover them all
             // before the headers are finished.
             for (int i = 0; i < 25; ++i)
                 gtw_cmd_buf(a, gtw_rsp_set_body, std::to_string(i % 10));
         },
         with_final(cl25, pieceCalls)},
        {"32 drops earlier pieces",
         [](auto& a) {
             // The cleared piece must vanish from the length as well as from the calls: 4 for
             // "kept", not 11 for both.
             gtw_cmd_buf(a, gtw_rsp_set_body, "dropped");
             a.addCmd(gtw_rsp_clear_existing_body, nullptr);
             gtw_cmd_buf(a, gtw_rsp_set_body, "kept");
         },
         with_final({"rsp.setHeader Content-Length: 4"}, {"rsp.setBody kept"})},
        {"23 refused after earlier commands",
         [](auto& a) {
             // Commands take effect while they are read, so the 200 before the refused command
             // stays. The 404 after it is not reached, and the final steps are left out.
             gtw_cmd_int(a, gtw_rsp_set_response_code, 200);
             a.addCmd(gtw_rsp_remove_header, nullptr);
             gtw_cmd_int(a, gtw_rsp_set_response_code, 404);
         },
         {"rsp.setCode 200"}, GTW_S_BAD_CMD_UNSUPPORTED},
        {"27 refused", [](auto& a) { a.addCmd(gtw_rsp_remove_cookie, nullptr); }, {},
         GTW_S_BAD_CMD_UNSUPPORTED},
        {"unknown command", [](auto& a) { a.addCmd(static_cast<gtw_proxy_rsp_cmds_e>(12), nullptr); },
         {}, GTW_S_BAD_CMD_INVALID},
        {"8 with two strings",
         [](auto& a) {
             // One string short of the three for the log user, so nothing is passed to the
             // transaction.
             GTWProxyIFMsgStringList l;
             l.add(GTWStringRef("u"));
             l.add(GTWStringRef("r"));
             a.addCmd(gtw_req_set_web_log_user, &l);
         },
         {}, GTW_S_BAD_CMD_INVALID},
        {"9 answered 0x35f02002: code 5, no final steps",
         [](auto& a) {
             // The status is 0 although the body is not there yet, because the changed code
             // reports it. The body command behind it must not be applied.
             gtw_cmd_int(a, gtw_req_get_body, 100);
             gtw_cmd_buf(a, gtw_rsp_set_body, "x");
         },
         {"req.retrieveBody 100"}, 0, gtw_require_more_body_data,
         {{"req.retrieveBody", GTW_S_UNAVAILABLE}}},
        {"9 answered 0: retry, no final steps", [](auto& a) { gtw_cmd_int(a, gtw_req_get_body, 10); },
         {"req.retrieveBody 10"}},
        {"9 failing", [](auto& a) { gtw_cmd_int(a, gtw_req_get_body, 10); }, {"req.retrieveBody 10"},
         GTW_S_SYS_INVALID, gtw_send_rsp_to_client, {{"req.retrieveBody", GTW_S_SYS_INVALID}}},
        {"29 without a session: severe error, 500",
         [](auto& a) { a.addCmd(gtw_rsp_req_client_cert, nullptr); }, {"rsp.setCode 500"}, 0,
         gtw_severe_error},
        {"33 wants continue",
         [](auto& a) { a.addCmd(gtw_rsp_req_wsa, nullptr); },
         with_final({"req.requestWSA"}), 0, gtw_continue, {{"req.requestWSA", 0x35F022B4u}}},
        {"a failing setter stops the answer",
         [](auto& a) {
             // The failing call is itself recorded, since the recorder notes it before the status
             // comes back. The 404 after it must be missing, and so must the final steps.
             gtw_cmd_int(a, gtw_rsp_set_response_code, 200);
             gtw_cmd_str(a, gtw_rsp_set_content_type, "x");
             gtw_cmd_int(a, gtw_rsp_set_response_code, 404);
         },
         {"rsp.setCode 200", "rsp.setContentType x"}, GTW_S_NO_MEMORY, gtw_send_rsp_to_client,
         {{"rsp.setContentType", GTW_S_NO_MEMORY}}},
        {"38 with 20 bytes", [](auto& a) { gtw_cmd_buf(a, gtw_rsp_urc_version, std::string(20, 'v')); },
         kFinal},
        {"38 with 19 bytes", [](auto& a) { gtw_cmd_buf(a, gtw_rsp_urc_version, std::string(19, 'v')); },
         {}, GTW_S_IF_UNMARSHAL},
        {"24 without its integer", [](auto& a) { a.addCmd(gtw_rsp_set_response_code, nullptr); },
         {}, GTW_S_IF_UNMARSHAL},
    };
    for (const Case& c : cases) {
        // A new transaction for each case, as calls and preset failures would otherwise carry over
        // to the next one.
        GTWRecTransaction t;
        // Must be set before run, which applies the commands at once.
        t.rec.fail = c.fail;
        auto [st, code] = run(c.cmds, t);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        // Compares the whole list, so an extra, missing or misplaced call fails the case.
        EXPECT_EQ(t.rec.calls, c.calls) << c.what;
        // rfind with position 0 tests for a beginning, which picks out the case whose version
        // bytes must have been stored.
        if (std::string(c.what).rfind("38 with 20", 0) == 0) {
            ASSERT_NE(t.getURCVersion(), nullptr);
            unsigned char v[20];
            t.getURCVersion()->get(v);
            // The bytes have no closing zero, so the string is built with the length 20.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 20), std::string(20, 'v'));
        }
    }
}

// Looks at what the call list does not show: the log messages, the retry mark and the marks on
// request and session.
TEST_F(AnswerReaders, RefusalsAndRetriesAreLogged) {
    GTWRecTransaction t;
    EXPECT_EQ(run([](auto& a) { a.addCmd(gtw_rsp_remove_header, nullptr); }, t).first,
              GTW_S_BAD_CMD_UNSUPPORTED);
    EXPECT_TRUE(t.logged("QLBIC0661E")) << (t.rec.logs.empty() ? "" : t.rec.logs[0]);
    // 0x17 is 23, the number of the refused command, so the message must name it.
    EXPECT_TRUE(t.logged("0x17"));

    GTWRecTransaction r;
    // No failure is preset, so the body request returns 0. That means the body was asked for and
    // the question has to be put again.
    run([](auto& a) { gtw_cmd_int(a, gtw_req_get_body, 1); }, r);
    EXPECT_TRUE(r.shouldRetry());
    EXPECT_TRUE(r.req.hasBodyBeenRequested());

    // A client certificate asked for: the session is marked and the question sent again.
    GTWRecTransaction c;
    // The session must be in place before the run; without one the same command ends in a severe
    // error and code 500.
    c.req.setSSL(new GTWRecSSLSession(&c.rec));
    // This status means that the certificate is not there yet, and it leads to a retry and not to
    // a failure.
    c.rec.fail["ssl.requestClientCert"] = GTW_S_UNAVAILABLE;
    run([](auto& a) { a.addCmd(gtw_rsp_req_client_cert, nullptr); }, c);
    EXPECT_TRUE(c.shouldRetry());
    EXPECT_TRUE(c.req.getSSLSession()->clientCertRequested());
    // The single entry also proves that no final step ran before the retry.
    EXPECT_EQ(c.rec.calls, (Calls{"ssl.requestClientCert"}));

    // No response: the transaction is refused.
    GTWRecTransaction n;
    n.dropResponse();
    // An answer without commands is enough: the missing response alone causes the refusal.
    EXPECT_EQ(run([](auto&) {}, n).first, 0x35F02018u);
    EXPECT_TRUE(n.logged("QLBIC0649E"));
}

// Mixes body pieces with a file and checks the length, the order of the output and the refusal of
// a second file.
TEST_F(AnswerReaders, BodyFromAFileCountsTheFilesLength) {
    // An array and not a pointer to a literal, because mkstemp writes the real name over the X
    // characters.
    char path[] = "/tmp/gtw_body_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Ten bytes, the file's share of the expected length.
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    GTWRecTransaction t;
    auto [st, code] = run(
        [&](auto& a) {
            // These 3 bytes are dropped by the clear command below, which leaves the file in
            // force.
            gtw_cmd_buf(a, gtw_rsp_set_body, "abc");
            gtw_cmd_str(a, gtw_rsp_set_body_from_file, path);
            // A second file is only logged and passed over: the status stays 0 and the first file
            // is kept.
            gtw_cmd_str(a, gtw_rsp_set_body_from_file, "/etc/hostname");
            a.addCmd(gtw_rsp_clear_existing_body, nullptr);
            gtw_cmd_buf(a, gtw_rsp_set_body, "xy");
        },
        t);
    EXPECT_EQ(st, 0u);
    // 2 bytes of "xy" and 10 of the file give 12. The pieces come before the file, although the
    // file's command was written first.
    EXPECT_EQ(t.rec.calls, with_final({"rsp.setHeader Content-Length: 12"},
                                      {"rsp.setBody xy", std::string("rsp.setBodyFile ") + path}));
    EXPECT_TRUE(t.logged("Can only set the body from one file!"));
    // Removed only after the run, because the reader needs the file to find its length.
    unlink(path);

    GTWRecTransaction missing;
    // A file that cannot be opened fails the answer, unlike a second file, which is passed over.
    EXPECT_EQ(run([](auto& a) { gtw_cmd_str(a, gtw_rsp_set_body_from_file, "/no/such/file"); }, missing)
                  .first,
              GTW_S_FILE_OPEN);
    EXPECT_TRUE(missing.logged("QLBIC0657E"));
}

// ---- Configuration answer -------------------------------------------------------------------

struct ConfigTarget {
    // The tables and the list belong to the target and ctx only points at them, so their contents
    // can be checked after the unmarshaller is gone.
    GTWPluginConfigTable posts, flags;
    GTWPluginVirtualHostList hosts;
    GTWConfigAnswerContext ctx;
    ConfigTarget() {
        ctx.postURIs = &posts;
        ctx.configFlags = &flags;
        ctx.vhosts = &hosts;
        // A table gets its buckets by reset, so this must come before the first insert, and both
        // happen under the write lock.
        posts.writeLock();
        posts.reset(20);
        posts.unlock();
        flags.writeLock();
        flags.reset(20);
        // A seed entry that shows later whether the flags table was emptied or left alone.
        flags.insert(GTWStringRef("old-flag"), 9);
        flags.unlock();
    }
    int32_t post(const char* n) {
        // find leaves the value alone when the name is missing, so -1 stands for "not there".
        int32_t v = -1;
        posts.find(GTWStringRef(n), &v);
        return v;
    }
};

using ConfigWriter = std::function<void(GTWConfigAnswerMarshaller&)>;

uint32_t read_config(const ConfigWriter& w, ConfigTarget& target) {
    GTWMsgTestArea area(16384);
    GTWConfigAnswerMarshaller a(&area.writer);
    w(a);
    EXPECT_EQ(a.marshal(area.writer), 0u);
    GTWConfigAnswerUnmarshaller r;
    // The reader ends with this function; what the tests check has to be in the target by then.
    return r.unmarshal(area.reader(), &target.ctx);
}

// Writes one table entry; kind is the entry type that the reader switches on.
void name_int(GTWConfigAnswerMarshaller& a, int kind, const char* n, int v) {
    GTWProxyIFMsgNameInt e;
    e.set(GTWStringRef(n), v);
    a.addConfigData(kind, &e);
}

// Writes a host as the reader expects it: id, branch, flags, number of permissions, then the
// permissions. A change of this order must be made in readHosts too.
void host(GTWConfigAnswerMarshaller& a, const char* id, const char* branch, int flags,
          std::vector<std::pair<const char*, const char*>> perms) {
    GTWProxyIFMsgString s;
    s.set(GTWStringRef(id));
    a.addData(&s);
    s.set(GTWStringRef(branch));
    a.addData(&s);
    GTWProxyIFMsgInt f(flags);
    a.addData(&f);
    // The count goes ahead of the entries, and an empty list writes 0, which one of the broken
    // answers relies on.
    GTWProxyIFMsgInt n(static_cast<int32_t>(perms.size()));
    a.addData(&n);
    for (auto& [m, p] : perms) {
        GTWProxyIFMsgNameValue e;
        e.set(GTWStringRef(m), GTWStringRef(p));
        a.addData(&e);
    }
}

// Reads several answers into the same target, so each step also shows what an answer leaves
// unchanged.
TEST_F(AnswerReaders, ConfigurationAnswerFillsTheTables) {
    ConfigTarget t;
    // Post URIs only: the flags table keeps its entry; the later of two names wins.
    ASSERT_EQ(read_config(
                  [](auto& a) {
                      // The name vh1:/a is written with 1 and again with 3, and the lookup below
                      // must find 3.
                      name_int(a, gtw_config_post_uris, "vh1:/a", 1);
                      name_int(a, gtw_config_post_uris, "vh1:/b", 2);
                      name_int(a, gtw_config_post_uris, "vh1:/a", 3);
                  },
                  t),
              0u);
    EXPECT_EQ(t.post("vh1:/a"), 3);
    EXPECT_EQ(t.post("vh1:/b"), 2);
    int32_t v = 0;
    // No flag entry came, so the flags table was locked along with the other but not emptied.
    EXPECT_TRUE(t.flags.find(GTWStringRef("old-flag"), &v));

    // Cache settings: 0 gives disabled and -1 without a further element; 1 reads the interval.
    ASSERT_EQ(read_config([](auto& a) {
                  GTWProxyIFMsgInt off(0);
                  a.addConfigData(gtw_config_urc_info, &off);
              }, t),
              0u);
    EXPECT_FALSE(t.ctx.urcEnabled);
    EXPECT_EQ(t.ctx.urcMaxPollInterval, -1);
    // Follows the disabled case on the same target, so both values have to change, from false to
    // true and from -1 to 60.
    ASSERT_EQ(read_config([](auto& a) {
                  GTWProxyIFMsgInt on(1), every(60);
                  a.addConfigData(gtw_config_urc_info, &on);
                  // The interval is an element of its own and not part of the entry before it.
                  a.addData(&every);
              }, t),
              0u);
    EXPECT_TRUE(t.ctx.urcEnabled);
    EXPECT_EQ(t.ctx.urcMaxPollInterval, 60);

    // Hosts with their permission maps; then 0 hosts empty the list.
    ASSERT_EQ(read_config([](auto& a) {
                  // The count is part of the entry; the hosts follow as separate elements.
                  GTWProxyIFMsgInt two(2);
                  a.addConfigData(gtw_config_vhost_info, &two);
                  host(a, "vh1", "/WebSEAL/vh1", 0x0E, {{"<default>", "r"}, {"POST", "rw"}});
                  // An empty permission text is accepted for the default entry.
                  host(a, "vh2", "/WebSEAL/vh2", 0x1F, {{"<default>", ""}});
              }, t),
              0u);
    ASSERT_EQ(t.hosts.entries(), 2u);
    // The hosts keep the order of the answer, so the first one is vh1.
    GTWPluginVirtualHost* h = *t.hosts.begin();
    EXPECT_EQ(gtw_rec_text(GTWStringRef(h->getBranch())), "/WebSEAL/vh1");
    EXPECT_EQ(h->getFlags(), 0x0Eu);
    ASSERT_NE(h->getPermMap(), nullptr);
    // POST has its own entry and GET has none, so the two lookups must differ.
    EXPECT_NE(h->getPermMap()->getPerms(GTWStringRef("POST")),
              h->getPermMap()->getPerms(GTWStringRef("GET")));
    ASSERT_EQ(read_config([](auto& a) {
                  // A count of 0 is valid and still clears the server's hosts, whereas a negative
                  // one is refused.
                  GTWProxyIFMsgInt none(0);
                  a.addConfigData(gtw_config_vhost_info, &none);
              }, t),
              0u);
    EXPECT_EQ(t.hosts.entries(), 0u);
}

// Each answer breaks one rule of the format, and the reader must return an error and leave no
// half-read host in the list.
TEST_F(AnswerReaders, BrokenConfigurationAnswersAreRefused) {
    const std::vector<std::pair<const char*, ConfigWriter>> bad = {
        {"negative host count",
         [](auto& a) {
             GTWProxyIFMsgInt n(-1);
             a.addConfigData(gtw_config_vhost_info, &n);
         }},
        {"map without entries",
         [](auto& a) {
             GTWProxyIFMsgInt one(1);
             a.addConfigData(gtw_config_vhost_info, &one);
             // A map must hold at least its default entry, so a count of 0 is refused.
             host(a, "vh1", "/b", 0x0C, {});
         }},
        {"first entry not <default>",
         [](auto& a) {
             GTWProxyIFMsgInt one(1);
             a.addConfigData(gtw_config_vhost_info, &one);
             // The count is right, but the first entry must be "<default>".
             host(a, "vh1", "/b", 0x0C, {{"GET", "r"}});
         }},
        {"host cut short",
         [](auto& a) {
             GTWProxyIFMsgInt one(1);
             // One host is announced and only its id follows, so reading the branch runs out of
             // elements.
             a.addConfigData(gtw_config_vhost_info, &one);
             GTWProxyIFMsgString s;
             s.set(GTWStringRef("vh1"));
             a.addData(&s);
         }},
        {"interval missing",
         [](auto& a) {
             // Enabled is 1, so an interval element is expected, and none follows.
             GTWProxyIFMsgInt on(1);
             a.addConfigData(gtw_config_urc_info, &on);
         }},
    };
    for (auto& [what, w] : bad) {
        // A new target each time, so the host list is empty beforehand and a leftover would be
        // seen.
        ConfigTarget t;
        EXPECT_NE(read_config(w, t), 0u) << what;
        EXPECT_EQ(t.hosts.entries(), 0u) << what;
    }
    ConfigTarget t;
    // 9 is none of the known entry types, so the reader takes its default branch.
    EXPECT_EQ(read_config([](auto& a) { name_int(a, 9, "x", 1); }, t), GTW_S_BAD_CMD_INVALID);
}

// ---- Web-request question -------------------------------------------------------------------

struct Written {
    uint32_t status;
    GTWWebReqQuestionUnmarshaller q;
    std::vector<std::string> elements;
};

// Returns the status without checking it, as two of the callers expect a refusal.
uint32_t write_question(GTWRecTransaction& t, GTWMsgTestArea& area) {
    GTWPluginWebReqQuestion q(t);
    return q.marshal(area.writer);
}

TEST_F(AnswerReaders, WebRequestQuestionFromTheTransaction) {
    // Needed by this test alone, so it is started and shut down here and not for the suite.
    GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F92u, 10);
    {
        // Plain request without query, connection id and user: one string element of two.
        GTWRecTransaction t;
        GTWMsgTestArea area;
        ASSERT_EQ(write_question(t, area), 0u);
        GTWWebReqQuestionUnmarshaller q;
        ASSERT_EQ(q.unmarshal(area.reader(), nullptr), 0u);
        // Compares the full set of flags, so a flag for the missing query or user would fail too.
        EXPECT_EQ(q.getFlags(), GTW_HTTP_MSG | GTW_CLIENT_IP | GTW_URI | GTW_SERVER);
        GTWStringRef s;
        EXPECT_EQ(q.getURI(&s), 0u);
        EXPECT_EQ(gtw_rec_text(s), "/index.html");
        EXPECT_FALSE(q.isSecure());
        // The request text must arrive unchanged; the length is given because the data is not read
        // as a closed string.
        EXPECT_EQ(gtw_rec_text(GTWBuffer(q.getHTTPParser().getData(), q.getHTTPParser().getLen())),
                  t.req.rawText);
        EXPECT_EQ(area.elements().size(), 4u);
    }
    {
        // SSL with a certificate, query and body flag.
        GTWRecTransaction t;
        // All of this must be set before the question is written, since marshal reads the
        // transaction at that time.
        t.req.secure = 1;
        t.req.query = "x=1";
        t.req.setBodyHasBeenRequested();
        auto* ssl = new GTWRecSSLSession(&t.rec);
        // With the certificate given, the subject can be read back from the question below.
        ssl->giveCert();
        t.req.setSSL(ssl);
        GTWMsgTestArea area;
        ASSERT_EQ(write_question(t, area), 0u);
        GTWWebReqQuestionUnmarshaller q;
        ASSERT_EQ(q.unmarshal(area.reader(), nullptr), 0u);
        EXPECT_TRUE(q.isSecure());
        EXPECT_TRUE(q.hasBodyBeenRequested());
        GTWStringRef s;
        EXPECT_EQ(q.getQuery(&s), 0u);
        EXPECT_EQ(gtw_rec_text(s), "x=1");
        EXPECT_EQ(q.getSSLSession().getCertificate().getSubjectDN(&s), 0u);
        EXPECT_EQ(gtw_rec_text(s), "CN=subject");
        GTWBuffer id;
        EXPECT_EQ(q.getSSLSession().getID(&id), 0u);
        EXPECT_EQ(gtw_rec_text(id), "sess-id");
    }
    {
        // SSL without a session: refused and logged.
        GTWRecTransaction t;
        // Secure is set but no session is given, a contradiction that must stop the question.
        t.req.secure = 1;
        GTWMsgTestArea area;
        EXPECT_EQ(write_question(t, area), GTW_S_NOT_AVAILABLE);
        EXPECT_TRUE(t.logged("QLBIC0647E"));
    }
    {
        GTWRecTransaction t;
        // The preset failure must come back as the same status and be logged.
        t.rec.fail["req.getURI"] = GTW_S_NO_MEMORY;
        GTWMsgTestArea area;
        EXPECT_EQ(write_question(t, area), GTW_S_NO_MEMORY);
        EXPECT_TRUE(t.logged("QLBIC0645E"));
    }
    // The unmarshallers live in the blocks above, so they are destroyed before their memory
    // manager is shut down.
    GTWWebReqQuestionUnmarshaller::shutdownMemMgr();
}

}  // namespace
