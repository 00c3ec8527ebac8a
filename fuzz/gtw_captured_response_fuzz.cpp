// A captured-response question carrying arbitrary bytes as the back end's raw response: the
// captured response is initialised from it (page metadata recovered into a new answer) and
// every reader runs.
#include <cstdint>
#include <string>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/proxy/web/proxy_captured_response.h"

namespace {

struct Setup {
    Setup() {
        GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
        allocator.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 4, 4096);
        memory.create(nullptr, 0, 1 << 16);
    }
    GTWCachingAllocator allocator;
    GTWLocalMem memory;
};

unsigned g_sum = 0;

void touch(const GTWStringRefT<char>& s) {
    for (int32_t i = 0; i < s.getLen(); ++i)
        g_sum += static_cast<unsigned char>(s.getData()[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    GTWSharedMemAllocator writer;
    writer.initialize(&setup.memory, 0, 1 << 16);
    GTWWebTransAnswerMarshaller answer(&writer);
    GTWWebRspQuestion question;
    question.setRawResponse(GTWBuffer(data, static_cast<int32_t>(size)));
    question.setSessionID(GTWStringRef("s"));
    {
        GTWProxyCapturedResponse response(&setup.allocator);
        response.initialize(&question, &answer);
        GTWNCPStringRef n, path, domain;
        GTWStringRef s;
        GTWBuffer b;
        int code = 0, version = 0;
        response.getCode(&code);
        g_sum += static_cast<unsigned>(code);
        if (response.getContentType(&n) == 0)
            touch(n);
        for (const char* name : {"Content-Type", "Set-Cookie", "x", ""})
            for (uint32_t rc = response.getUTF8Header(name, &s); rc == 0;
                 rc = response.getNextUTF8Header(&s))
                touch(s);
        if (response.getCookie("a", &n, &path, &domain, &version) == 0)
            while (response.getNextCookie(&n, &path, &domain, &version) == 0)
                touch(n);
        GTWHTTPHeaderTable* headers = nullptr;
        response.getHeaderSet(&headers);
        if (response.getBody(&b) == 0)
            g_sum += static_cast<unsigned>(b.getLen());
        response.getHTTPBuffer(&b);
        response.reset();
    }
    setup.allocator.garbageCollect();
    return 0;
}
