// The session management server's administration reader and operations over arbitrary
// bytes: the input is one or more request bodies separated by "\n====\n", answered in turn by
// one service over a fresh embedded store. No registry is configured, so only what needs no
// administrator runs past the log-in; every request gets an answer or a fault.
#include <stdint.h>

#include <memory>
#include <string>

#include "sessionserver/server/ksk_admin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    std::string in(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<KskStore> store = ksk_memory_store(60);
    KskAdminConfig config;
    config.realm = "realm-one";
    config.replicaSets = {"rs1"};
    config.limits.maxEnvelope = 16384;
    KskAdminService service(*store, config);
    size_t from = 0;
    for (int n = 0; n < 16 && from <= in.size(); ++n) {
        size_t cut = in.find("\n====\n", from);
        std::string body = in.substr(from, cut == std::string::npos ? cut : cut - from);
        KskAnswer a = service.handle(body);
        if (a.body.empty()) {
            __builtin_trap();
        }
        if (cut == std::string::npos) {
            break;
        }
        from = cut + 6;
    }
    return 0;
}
