// The token work of one request as the token cookie modules do it, on 8 threads: a token
// object made from a credential whose lifetime has passed makes a new token (getToken), and
// the authentication interface's object opens it again (user and expiry). Against bare
// OpenSSL EVP AES-256-GCM sealing and opening the same bytes (expiry, realm, user) with a fresh
// nonce and a fresh context each time, as the token layer does. Prints both times and the
// ratio (modules / bare cipher; the goal is at most 2: "zorb-generate-unauth" encodes on every
// unauthenticated request).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/zorb/zorb_module.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 2000;
const char kUser[] = "cn=benchmark-user,o=example";
const char kRealm[] = "example.com";

volatile size_t g_sink;

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

}  // namespace

int main() {
    gtwmsg_set_writer(&quiet, nullptr);
    char path[] = "/tmp/gtw_zorb_bench_XXXXXX";
    const int fd = mkstemp(path);
    zorb_keys_t* keys = nullptr;
    if (fd < 0 || (close(fd), zorb_create_key_file(path, "bench-pw", kRealm)) != ZORB_OK ||
        zorb_read_key_file(path, "bench-pw", &keys) != ZORB_OK) {
        std::fprintf(stderr, "no key set\n");
        return 1;
    }
    unlink(path);
    azn_creds_h_t cred = AZN_C_INVALID_HANDLE;
    azn_creds_create(&cred);
    azn_creds_set_attr_value_string(cred, 0, azn_cred_principal_name, "benchmark-user");
    azn_creds_set_attr_value_string(cred, 0, azn_cred_registry_id, kUser);
    GTWString vhost, module, cookie;
    vhost.assign(GTWStringRef("www"));
    module.assign(GTWStringRef("zorb"));
    cookie.assign(GTWStringRef("ZorbToken2"));
    const GTWZORBCookie::Names names{"zorb2", &vhost, &module, &cookie, 2};

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    double modules = ksbench::threadsBestOf(kThreads, kPerThread, [&](int) {
        GTWZORBCookie made(keys, 600, cred, names);
        const GTWString* token = nullptr;
        if (made.getToken(now, &token) != 0) {
            std::fprintf(stderr, "getToken failed\n");
            std::exit(1);
        }
        GTWZORBCookie received(keys, GTWNCPStringRef(token->getData(), token->getLen(), true),
                               names);
        if (received.getUserName() == nullptr || received.getExpiry() < now) {
            std::fprintf(stderr, "the token did not open\n");
            std::exit(1);
        }
        g_sink = static_cast<size_t>(token->getLen());
    });

    // The sealed bytes of a token: expiry (8), realm length (1), realm, user.
    const size_t plainLen = 8 + 1 + std::strlen(kRealm) + std::strlen(kUser);
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    double bare = ksbench::threadsBestOf(kThreads, kPerThread, [&](int) {
        std::vector<unsigned char> plain(plainLen, 'p'), sealed(plainLen + 16), opened(plainLen);
        unsigned char nonce[12], tag[16];
        const unsigned char aad = 1;
        RAND_bytes(nonce, sizeof nonce);
        int n = 0, tail = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
        EVP_EncryptUpdate(c, nullptr, &n, &aad, 1);
        EVP_EncryptUpdate(c, sealed.data(), &n, plain.data(), static_cast<int>(plainLen));
        EVP_EncryptFinal_ex(c, sealed.data() + n, &tail);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(c);
        c = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
        EVP_DecryptUpdate(c, nullptr, &n, &aad, 1);
        EVP_DecryptUpdate(c, opened.data(), &n, sealed.data(), static_cast<int>(plainLen));
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(c, opened.data() + n, &tail) != 1) {
            std::fprintf(stderr, "bare open failed\n");
            std::exit(1);
        }
        EVP_CIPHER_CTX_free(c);
        g_sink = static_cast<size_t>(n + opened[0]);
    });
    azn_creds_delete(&cred);
    zorb_delete_keys(keys);

    const int total = kThreads * kPerThread;
    std::printf("token work of %d requests on %d threads (%zu sealed bytes)\n", total, kThreads,
                plainLen);
    std::printf("  getToken + decode (modules)      %8.2f ms  (%.2f us per request)\n", modules,
                modules * 1000 / total);
    std::printf("  bare EVP AES-256-GCM seal+open   %8.2f ms  (%.2f us per request)\n", bare,
                bare * 1000 / total);
    std::printf("  ratio (modules / bare cipher)    %8.2f  (goal <= 2)\n", modules / bare);
    return 0;
}
