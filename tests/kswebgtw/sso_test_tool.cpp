// Key files and tokens for the single-sign-on end-to-end tests:
//   sso_test_tool zorb-keyfile PATH PASSWORD REALM   a token key file
//   sso_test_tool failover-keyfile PATH               a failover cookie key file
//   sso_test_tool open KEYFILE PASSWORD TOKEN         prints "USER EXPIRY" of a token
//   sso_test_tool obfuscate KEYFILE CLEAR             prints CLEAR as a configuration's
//                                                     obfuscated value under the 64-hex-digit key
// Exit 0 on success, 1 on failure (a token that does not open), 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ksz/secret.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webruntime/cdsso/cdsso_key.h"

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "zorb-keyfile" && argc == 5)
        return zorb_create_key_file(argv[2], argv[3], argv[4]) == ZORB_OK ? 0 : 1;
    if (what == "failover-keyfile" && argc == 3) {
        CDSSODesKey key(defaultHasher());
        return key.generateRandom() == 0 && key.writeToFile(argv[2]) == 0 ? 0 : 1;
    }
    if (what == "open" && argc == 5) {
        zorb_keys_t* keys = nullptr;
        if (zorb_read_key_file(argv[2], argv[3], &keys) != ZORB_OK)
            return 1;
        char* user = nullptr;
        int64_t expiry = 0;
        const int rc = zorb_token_decode2(keys, argv[4], std::strlen(argv[4]), &user, nullptr,
                                          &expiry);
        zorb_delete_keys(keys);
        if (rc != ZORB_OK)
            return 1;
        std::printf("%s %lld\n", user, static_cast<long long>(expiry));
        zorb_free(user);
        return 0;
    }
    if (what == "obfuscate" && argc == 4) {
        std::string key, sealed;
        if (!ks_read_secret_key_file(argv[2], &key) ||
            !ks_seal_secret(key, argv[3], KS_OBFUSCATED_PREFIX, &sealed))
            return 1;
        std::printf("%s\n", sealed.c_str());
        return 0;
    }
    std::fprintf(stderr,
                 "usage: sso_test_tool zorb-keyfile PATH PASSWORD REALM | failover-keyfile PATH |"
                 " open KEYFILE PASSWORD TOKEN | obfuscate KEYFILE CLEAR\n");
    return 2;
}
