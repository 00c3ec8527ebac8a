// Answers of a security-token service: the first byte is the number of tokens asked for
// (1-32), the rest the answer body. Every token taken must be one a header or cookie can carry,
// with an expiry that is "none" or positive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/nexosso/vrwnexosso.h"
#include "webruntime/nexosso/vrwnexosso_wstrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint32_t count = 1u + data[0] % 32u;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    vrw_nexosso_token tokens[32];
    std::string why;
    int rc = vrwnexosso_read_answer(200, body, tokens, count, &why);
    for (uint32_t i = 0; i < count; ++i) {
        const char* t = tokens[i].token;
        if (rc != VRW_NEXOSSO_OK && t != nullptr) {
            std::abort();  // a failure hands out nothing
        }
        if (t == nullptr) {
            continue;
        }
        size_t n = std::strlen(t);
        if (n == 0 || n > VRW_NEXOSSO_MAX_TOKEN || tokens[i].expiry < 0 ||
            std::strpbrk(t, " \t\r\n\";,\\") != nullptr) {
            std::abort();
        }
    }
    vrw_nexosso_free_tokens(tokens, count);
    int64_t seconds = 0;
    (void)vrwnexosso_parse_datetime(body.substr(0, 40), &seconds);
    return 0;
}
