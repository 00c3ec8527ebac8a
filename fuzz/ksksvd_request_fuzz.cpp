// The session management server's request reader and operations over arbitrary bytes: the
// input is one or more requests, separated by "\n====\n", each a SOAPAction line and the body,
// answered in turn by one service over a fresh embedded store (so that a request can act on
// what an earlier one made). getUpdates does not wait.
#include <stdint.h>

#include <memory>
#include <string>

#include "sessionserver/server/ksk_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    std::string in(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<KskStore> store = ksk_memory_store(60);
    KskServiceConfig config;
    config.limits.maxResponseBy = 0;
    config.limits.maxEnvelope = 16384;
    KskService service(*store, config);
    size_t from = 0;
    for (int n = 0; n < 16 && from <= in.size(); ++n) {
        size_t cut = in.find("\n====\n", from);
        std::string one = in.substr(from, cut == std::string::npos ? cut : cut - from);
        size_t nl = one.find('\n');
        std::string action = one.substr(0, nl);
        std::string body = nl == std::string::npos ? std::string() : one.substr(nl + 1);
        KskAnswer a = service.handle(body, action);
        if (a.body.empty()) {
            __builtin_trap();  // every request gets an answer or a fault
        }
        if (cut == std::string::npos) {
            break;
        }
        from = cut + 6;
    }
    return 0;
}
