// The server-side request as a request handler uses it: over questions built beforehand from
// real request heads (curl and headless Chromium captures, one with a 3 KB Cookie header),
// initialize and look up Host, User-Agent, one cookie and one query argument. Side by side,
// Debian's libhttp-parser tokenises the same heads with header callbacks. Prints both rates
// and their ratio (goal: at least 0.5; the peer only tokenises).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/http_heads_bench_util.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/web/proxy_request.h"

namespace {

struct Question {
    std::string head;
    std::string cookie;  // the name of the head's first cookie
    std::string arg;     // the name of its first query argument, or "q"
    GTWLocalMem mem;
    GTWSharedMemAllocator writer;
    GTWWebReqQuestionUnmarshaller question;
};

}  // namespace

int main() {
    GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
    GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
    GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
    std::vector<std::string> heads = ksbench::requestHeads(GTW_BENCH_DATA);
    if (heads.empty())
        return 1;

    std::vector<std::unique_ptr<Question>> questions;
    for (const std::string& h : heads) {
        auto q = std::make_unique<Question>();
        q->head = h;
        size_t c = h.find("\nCookie: ");
        q->cookie = c == std::string::npos ? "sid" : h.substr(c + 9, h.find('=', c) - c - 9);
        std::string target = h.substr(h.find(' ') + 1, h.find(' ', h.find(' ') + 1) - h.find(' ') - 1);
        size_t mark = target.find('?');
        std::string uri = target.substr(0, mark);
        std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
        q->arg = query.empty() ? "q" : query.substr(0, query.find('='));
        int32_t room = static_cast<int32_t>(h.size()) + 4096;
        if (q->mem.create(nullptr, 0, room) != 0 || q->writer.initialize(&q->mem, 0, room) != 0)
            return 1;
        GTWWebReqQuestionMarshaller m;
        m.setHTTPBuffer(GTWBuffer(h.data(), static_cast<int32_t>(h.size())));
        m.setURI(GTWStringRef(uri.data(), static_cast<int32_t>(uri.size())));
        if (!query.empty())
            m.setQuery(GTWStringRef(query.data(), static_cast<int32_t>(query.size())));
        m.setClientIPAddress(GTWStringRef("127.0.0.1"));
        m.setServerPresent();
        if (m.marshal(q->writer) != 0)
            return 1;
        GTWSharedMemIterator it;
        if (it.initialize(q->writer) != 0 ||
            q->question.GTWWebReqQuestionUnmarshaller::unmarshal(it, nullptr) != 0)
            return 1;
        questions.push_back(std::move(q));
    }
    size_t bytes = 0;
    for (auto& h : heads)
        bytes += h.size();
    std::printf("corpus: %zu request heads, %zu bytes\n", heads.size(), bytes);

    GTWLocalMem answerMem;
    GTWSharedMemAllocator answerWriter;
    if (answerMem.create(nullptr, 0, 65536) != 0 || answerWriter.initialize(&answerMem, 0, 65536) != 0)
        return 1;
    GTWWebTransAnswerMarshaller answer(&answerWriter);
    GTWCachingAllocator allocator;
    if (allocator.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 16, 4096) != 0)
        return 1;

    http_parser_settings settings = ksbench::headSettings();

    // Both sides over `count` heads of the corpus from `first`; goal tells whether the ratio
    // has one.
    auto measure = [&](size_t first, size_t count, const char* label, bool goal) {
        const int kLoops = 20000;
        long ours = 0;
        double oursMs = ksbench::bestOf([&] {
            for (int l = 0; l < kLoops; ++l) {
                for (size_t i = first; i < first + count; ++i) {
                    Question& q = *questions[i];
                    GTWProxyRequest request(&allocator);
                    if (request.initialize(q.question, &answer) != 0)
                        continue;
                    GTWStringRef host, arg;
                    GTWNCPStringRef cookie;
                    int found = 0;
                    found += request.getUTF8Header(gtw_hdr_host, &host) == 0;
                    found += request.userAgent().getLen() > 0;
                    found += request.getCookie(q.cookie.c_str(), &cookie, nullptr, nullptr, nullptr) == 0;
                    found += request.getQueryArg(GTWStringRef(q.arg.c_str()), &arg) == 0;
                    ours += found > 1;
                }
            }
        });
        long theirs = 0;
        double theirsMs = ksbench::bestOf([&] {
            for (int l = 0; l < kLoops; ++l) {
                for (size_t i = first; i < first + count; ++i) {
                    theirs += ksbench::tokenise(settings, heads[i]);
                }
            }
        });
        double requests = static_cast<double>(kLoops) * static_cast<double>(count);
        double oursRate = requests / (oursMs / 1000.0);
        double theirsRate = requests / (theirsMs / 1000.0);
        std::printf("%s\n", label);
        std::printf("  GTWProxyRequest (initialize + 4 look-ups): %12.0f requests/s  (%ld served)\n",
                    oursRate, ours / ksbench::kRounds);
        std::printf("  libhttp-parser (tokenise, callbacks):      %12.0f requests/s  (%ld parsed)\n",
                    theirsRate, theirs / ksbench::kRounds);
        std::printf("  ratio (ours / libhttp-parser): %.2f%s\n", oursRate / theirsRate,
                    goal ? " (goal: at least 0.50)" : "");
        return ours > 0 && theirs > 0;
    };
    size_t n = heads.size();
    bool ok = measure(0, n, "all heads, one with a 3 KB Cookie header of 60 cookies:", true);
    ok = measure(0, n - 1, "the captured heads alone:", true) && ok;
    ok = measure(n - 1, 1, "the 3 KB Cookie head alone:", false) && ok;
    return ok ? 0 : 1;
}
