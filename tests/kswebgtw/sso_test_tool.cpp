// Key files and tokens for the single-sign-on end-to-end tests:
//   sso_test_tool zorb-keyfile PATH PASSWORD REALM   a token key file
//   sso_test_tool failover-keyfile PATH               a failover cookie key file
//   sso_test_tool open KEYFILE PASSWORD TOKEN         prints "USER EXPIRY" of a token
//   sso_test_tool obfuscate KEYFILE CLEAR             prints CLEAR as a configuration's
//                                                     obfuscated value under the 64-hex-digit key
//   sso_test_tool ecc-open KEYFILE VALUE              prints "ISSUER E-COMMUNITY VF-URL
//                                                     ATTR=PORT..." of a "KS-ECC" value
//                                                     (token "!" domain), signed and encrypted
//   sso_test_tool vft-open KEYFILE TOKEN              prints "STATUS USER E-COMMUNITY" of a
//                                                     vouch-for token ("KS-VF=..."), in hex
//   sso_test_tool failover-open KEYFILE COOKIE        prints the user of a failover cookie
//   sso_test_tool ecc-make KEYFILE ISSUER E-COMMUNITY VF-URL ATTR PORT AGE DOMAIN
//                                                     prints a "KS-ECC" value made AGE seconds ago
//   sso_test_tool vft-make KEYFILE USER E-COMMUNITY AGE   prints a vouch-for token for USER
//                                                     ("KS-VF=..."), signed and encrypted, made
//                                                     AGE seconds ago
// The token openers use CBC-mode keys only: a token made with ECB-mode keys does not open.
// Exit 0 on success, 1 on failure (a token that does not open), 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksz/secret.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/cdsso/cdsso_key.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

// Decodes TEXT (type, both protections) under the key file in CBC mode; null on failure.
void* open_token(uint32_t type, const char* keyFile, const std::string& text, uint32_t flags) {
    cdsso_set_use_ecbdes(0);
    if (cdsso_keytab_add_file("tool", keyFile) != 0)
        return nullptr;
    void* token = nullptr;
    const uint32_t rc = cdsso_token_decode(type, "tool", flags, text.c_str(),
                                           static_cast<uint32_t>(text.size()), 0, &token);
    if (rc != 0)
        std::fprintf(stderr, "the token does not open: status %u\n", rc);
    return rc == 0 ? token : nullptr;
}

}  // namespace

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
    if (what == "ecc-open" && argc == 4) {
        const std::string value = argv[3];
        auto* t = static_cast<cdsso_ecc_t*>(open_token(
            CDSSO_TOKEN_ECC, argv[2], value.substr(0, value.find('!')),
            CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT));
        if (t == nullptr)
            return 1;
        std::printf("%s %s %s", t->issuer, t->ecommunityName, t->vouchForUrl);
        for (uint64_t i = 0; t->attributes != nullptr && i < t->attributes->count; ++i) {
            const cdsso_usr_attr_t* a = t->attributes->attrs[i];
            for (uint64_t v = 0; v < a->valueCount; ++v)
                std::printf(" %s=%s", a->name, a->values[v]);
        }
        std::printf("\n");
        cdsso_ecc_free(&t);
        return 0;
    }
    if (what == "ecc-make" && argc == 10) {
        cdsso_set_use_ecbdes(0);
        if (cdsso_keytab_add_file("tool", argv[2]) != 0)
            return 1;
        auto* list = static_cast<cdsso_attrlist_t*>(std::calloc(1, sizeof(cdsso_attrlist_t)));
        auto* attr = static_cast<cdsso_usr_attr_t*>(std::calloc(1, sizeof(cdsso_usr_attr_t)));
        attr->name = strdup(argv[6]);
        attr->valueCount = 1;
        attr->values = static_cast<char**>(std::calloc(1, sizeof(char*)));
        attr->values[0] = strdup(argv[7]);
        list->count = 1;
        list->attrs = static_cast<cdsso_usr_attr_t**>(std::calloc(1, sizeof(cdsso_usr_attr_t*)));
        list->attrs[0] = attr;
        cdsso_ecc_t* t = nullptr;
        if (cdsso_ecc_create(argv[3], argv[4], argv[5], list, &t) != 0)
            return 1;
        t->created -= std::strtoll(argv[8], nullptr, 10);
        char* text = nullptr;
        uint32_t length = 0;
        const uint32_t rc = cdsso_token_encode(CDSSO_TOKEN_ECC, "tool",
                                               CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT, t, 0,
                                               &text, &length);
        cdsso_ecc_free(&t);
        if (rc != 0)
            return 1;
        const std::string encoded(text, length);
        cdsso_free(text);
        std::printf("%s!%s\n", encoded.substr(encoded.find('=') + 1).c_str(), argv[9]);
        return 0;
    }
    if (what == "vft-make" && argc == 6) {
        cdsso_set_use_ecbdes(0);
        if (cdsso_keytab_add_file("tool", argv[2]) != 0)
            return 1;
        cdsso_vft_t* t = nullptr;
        if (cdsso_vft_create(argv[3], "tool", argv[4], nullptr, &t) != 0)
            return 1;
        t->created -= std::strtoll(argv[5], nullptr, 10);
        char* text = nullptr;
        uint32_t length = 0;
        const uint32_t rc = cdsso_token_encode(CDSSO_TOKEN_VFT, "tool",
                                               CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT, t, 0,
                                               &text, &length);
        cdsso_vft_free(&t);
        if (rc != 0)
            return 1;
        std::printf("%.*s\n", static_cast<int>(length), text);
        cdsso_free(text);
        return 0;
    }
    if (what == "vft-open" && argc == 4) {
        auto* t = static_cast<cdsso_vft_t*>(open_token(CDSSO_TOKEN_VFT, argv[2], argv[3],
                                                       CDSSO_PROTECT_SIGN | CDSSO_PROTECT_ENCRYPT));
        if (t == nullptr)
            return 1;
        // The status the token's code stands for.
        std::printf("%#x %s %s\n", static_cast<unsigned>(kqauthn_vouched_status(t->status)),
                    *t->user ? t->user : "-",
                    t->ecommunityName);
        cdsso_vft_free(&t);
        return 0;
    }
    if (what == "failover-open" && argc == 4) {
        const std::string cookie = argv[3];
        auto* t = static_cast<cdsso_authtok_t*>(
            open_token(CDSSO_TOKEN_AUTHTOK, argv[2], cookie.substr(0, cookie.rfind('.')),
                       CDSSO_PROTECT_ENCRYPT));
        if (t == nullptr)
            return 1;
        std::printf("%s\n", t->user);
        cdsso_authtok_free(&t);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: sso_test_tool zorb-keyfile PATH PASSWORD REALM | failover-keyfile PATH |"
                 " open KEYFILE PASSWORD TOKEN | obfuscate KEYFILE CLEAR | ecc-open KEYFILE VALUE |"
                 " vft-open KEYFILE TOKEN | failover-open KEYFILE COOKIE |"
                 " ecc-make KEYFILE ISSUER E-COMMUNITY VF-URL ATTR PORT AGE DOMAIN |"
                 " vft-make KEYFILE USER E-COMMUNITY AGE\n");
    return 2;
}
