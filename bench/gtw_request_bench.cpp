// Whole web requests through the question handler against the access decisions alone: 8
// threads answer pre-built questions of a logged-in user (each thread its own session, found by
// its cookie; access permitted; audit records written) while, in the same run, 8 threads make the bare
// azn_decision_access_allowed_ext call of those requests on the same credential and object.
// Prints both rates and how many decisions one request costs (goal: at most 4).
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"
#include "webplugin/proxy/module/session/session.h"

using namespace gtw_request_test;

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 4000;
constexpr int32_t kAnswerSize = 1 << 16;

template <class F>
double ratePerSecond(F work) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return kThreads * kPerThread / secs;
}

}  // namespace

int main() {
    Env env;
    env.SetUp();
    int rc = 0;
    {
        GTWMsgTestArea keep(4096);  // holds the shared-memory classes' managers
        Server server(kHosts);
        if (server.status != 0 || server.finalizeStatus != 0) {
            std::fprintf(stderr, "set-up failed: %#x %#x\n", server.status, server.finalizeStatus);
            return 1;
        }
        // One logged-in session per thread, as separate browsers of the user would have.
        std::vector<std::string> ids;
        for (int t = 0; t < kThreads; ++t) {
            Server::Answer login = server.ask(request("GET", "/index", "Alice"));
            for (const Cmd& c : login.commands) {
                size_t p = c.b.find("GTWTESTSESSION=");
                if (p != std::string::npos)
                    ids.push_back(c.b.substr(p + 15, c.b.find(';', p) - p - 15));
            }
        }
        GTWSession* session = nullptr;
        if (ids.size() != kThreads ||
            GTWSession::locateSession(GTWStringRef(ids[0].c_str()), &session) != 0) {
            std::fprintf(stderr, "no sessions after login\n");
            return 1;
        }
        GTWSessionRef ref;
        ref.setSession(session);
        azn_creds_h_t creds = 0;
        azn_creds_copy(session->getCredential(), &creds);
        ref.releaseSession();

        std::vector<std::unique_ptr<GTWMsgTestArea>> areas;
        std::vector<GTWWebReqQuestionUnmarshaller> questions(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            const std::string raw = "GET /index HTTP/1.1\r\nHost: www.example.com\r\nCookie: "
                                    "GTWTESTSESSION=" + ids[t] + "\r\n\r\n";
            areas.push_back(std::make_unique<GTWMsgTestArea>(1 << 16));
            std::string uri, query;
            gtw_web_test::buildQuestion(raw, {}, *areas.back(), questions[t], &uri, &query);
        }
        std::atomic<int> next{0};
        std::atomic<int> failures{0};
        auto requests = [&] {
            GTWWebReqQuestionUnmarshaller& question = questions[next.fetch_add(1) % kThreads];
            GTWLocalMem mem;
            mem.create(nullptr, 0, kAnswerSize);
            for (int i = 0; i < kPerThread; ++i) {
                GTWSharedMemAllocator writer;
                writer.initialize(&mem, 0, kAnswerSize);
                GTWProxyIFMessage* out = nullptr;
                if (server.handler.handleRequest(question, &out, writer) != 0 || out == nullptr ||
                    static_cast<GTWWebTransAnswerMarshaller*>(out)->getRspCode() != gtw_continue)
                    failures.fetch_add(1);
                if (out != nullptr)
                    out->deleteMe();
            }
        };
        auto decisions = [&] {
            for (int i = 0; i < kPerThread; ++i) {
                int32_t permission = 1;
                azn_attrlist_h_t info = 0;
                if (azn_decision_access_allowed_ext(creds, "/KSWebGTW/www1/index", "r", 0,
                                                    &permission, &info) != 0 ||
                    permission != 0)
                    failures.fetch_add(1);
                azn_attrlist_delete(&info);
            }
        };
        requests();  // warm-up of the caches and pools
        double decisionRate = 0, requestRate = 0;
        for (int round = 0; round < 3; ++round) {
            decisionRate = std::max(decisionRate, ratePerSecond(decisions));
            requestRate = std::max(requestRate, ratePerSecond(requests));
        }
        azn_creds_delete(&creds);
        std::printf("azn_decision_access_allowed_ext: %.0f/s on %d threads\n", decisionRate,
                    kThreads);
        std::printf("whole requests (cookie session, permitted, audited): %.0f/s on %d threads\n",
                    requestRate, kThreads);
        std::printf("a request costs %.2f decisions (goal: at most 4)\n",
                    decisionRate / requestRate);
        if (failures.load() != 0) {
            std::fprintf(stderr, "%d calls failed\n", failures.load());
            rc = 1;
        }
    }
    env.TearDown();
    return rc;
}
