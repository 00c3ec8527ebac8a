// Cookie values and replication strings of the single-sign-on cookie modules: the first byte
// picks the target, the rest is the input.
//   0, 1: a token cookie value decoded as the token cookie modules decode it (GTWZORBCookie,
//         the version 1 and version 2 token calls) under a key set of the fuzzer's own;
//   2:    lines "name TAB value" read by GTWFOCookieAuthLevel::setData and written back
//         (a name of one digit stands for that entry: 0 the level, 1 the time stamp).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/session_strings_input.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/failovercookie/failovercookie_module.h"
#include "webplugin/proxy/module/modules/zorb/zorb_module.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Setup {
    zorb_keys_t* keys = nullptr;
    GTWString vhost, module, cookie;
    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        char path[] = "/tmp/sso_cookies_fuzz_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            std::abort();
        close(fd);
        if (zorb_create_key_file(path, "fuzz-pw", "example.com") != ZORB_OK ||
            zorb_read_key_file(path, "fuzz-pw", &keys) != ZORB_OK)
            std::abort();
        unlink(path);
        vhost.assign(GTWStringRef("www"));
        module.assign(GTWStringRef("zorb"));
        cookie.assign(GTWStringRef("ZorbToken2"));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int pick = data[0] % 3;
    if (pick < 2) {
        const GTWZORBCookie::Names names{pick == 0 ? "zorb" : "zorb2", &setup.vhost,
                                         &setup.module, &setup.cookie, pick == 0 ? 1 : 2};
        GTWZORBCookie token(setup.keys,
                            GTWNCPStringRef(input.data(), static_cast<int32_t>(input.size())),
                            names);
        if (token.getUserName() != nullptr)
            (void)token.getExpiry();
        // A second look neither decodes nor logs again.
        (void)token.getUserName();
        return 0;
    }
    GTWSessionDataStrings set;
    fuzz_session_strings(input, {GTW_FO_AUTH_LEVEL_ENTRY, GTW_FO_CACHE_STAMP_ENTRY}, set);
    GTWFOCookieAuthLevel level(GTWStringRef("failover-cookie"), GTWStringRef("fo"));
    level.setData(set);
    GTWSessionDataStrings out;
    level.getData(out);
    return 0;
}
