// The authorization server's web-request handler over arbitrary bytes in its worker buffer:
// what the question reader accepts goes to handleRequest, which must hand back an answer or
// fail with a status (the request manager then sends its error reply) every time.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_temp.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"

namespace {

struct Setup {
    Setup() {
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
        GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F83u, 10);
        env.SetUp();
        server = std::make_unique<gtw_request_test::Server>(gtw_request_test::kHosts);
        if (server->status != 0 || server->finalizeStatus != 0)
            std::abort();
        // The set-up lives as long as the process: its directories go at exit.
        fuzz_remove_at_exit(env.dir);
        fuzz_remove_at_exit(server->dir);
    }
    gtw_request_test::Env env;
    std::unique_ptr<gtw_request_test::Server> server;
};

constexpr int32_t kAnswerSize = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    if (size == 0 || size > 65536)
        return 0;
    GTWLocalMem mem;
    const int32_t n = static_cast<int32_t>(size);
    if (mem.create(nullptr, 0, n) != 0)
        return 0;
    mem.write(0, n, data);
    GTWSharedMemIterator it;
    if (it.initialize(&mem, 0, n) != 0)
        return 0;
    GTWWebReqQuestionUnmarshaller question;
    if (question.GTWWebReqQuestionUnmarshaller::unmarshal(it, nullptr) != 0)
        return 0;  // the request manager's error reply
    GTWLocalMem out;
    if (out.create(nullptr, 0, kAnswerSize) != 0)
        return 0;
    GTWSharedMemAllocator writer;
    writer.initialize(&out, 0, kAnswerSize);
    GTWProxyIFMessage* answer = nullptr;
    const uint32_t status = setup->server->handler.handleRequest(question, &answer, writer);
    if ((status == 0) != (answer != nullptr))
        std::abort();
    if (answer != nullptr)
        answer->deleteMe();
    return 0;
}
