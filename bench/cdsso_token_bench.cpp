// Authentication tokens of 10 attributes (type 0, encrypted) encoded and decoded on 8
// threads, against bare OpenSSL EVP triple-DES-CBC encrypting and decrypting the same number
// of bytes per token with a fresh cipher context each time. Prints both times and the ratio
// (token round trip / bare cipher; the goal is at most 2).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_asn.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// One token is built in main and encoded once to learn its BER size; the worker threads then share
// it, encoding it and decoding the resulting text in a loop. A second pass pushes a buffer of the
// matching size through EVP under the same key. Both passes run on_threads inside bestOf, so a
// figure is the shortest of five runs and includes starting and joining the threads. The key has
// to be in the keytab before the first round trip, because the token calls name it and do not
// carry its bytes.
constexpr int kThreads = 8;
constexpr int kTokensPerThread = 400;
const char kKeyName[] = "bench.example.com";
const unsigned char kKey[24] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                'c', 'd', 'e', 'f', 'F', 'E', 'D', 'C', 'B', 'A', '9', '8'};

// The volatile store ending a thread's loop cannot be optimised away, so the totals and the work
// behind them stay in the measurement.
volatile size_t g_sink;

cdsso_attrlist_t* ten_attributes() {
    auto* list = static_cast<cdsso_attrlist_t*>(xcalloc(1, sizeof(cdsso_attrlist_t)));
    list->count = 10;
    list->attrs = static_cast<cdsso_usr_attr_t**>(xcalloc(10, sizeof(void*)));
    for (int i = 0; i < 10; ++i) {
        auto* a = static_cast<cdsso_usr_attr_t*>(xcalloc(1, sizeof(cdsso_usr_attr_t)));
        std::string name = "attribute-name-" + std::to_string(i);
        a->name = xstrdup(name.c_str());
        a->valueCount = 1;
        a->values = static_cast<char**>(xcalloc(1, sizeof(char*)));
        a->values[0] = xstrdup(("value of attribute " + std::to_string(i)).c_str());
        list->attrs[i] = a;
    }
    return list;
}

// Each thread gets a copy of work, but the lambdas passed here capture by reference, so the copies
// share the caller's variables. Joining before the return keeps those references valid.
template <class F>
void on_threads(F work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(work);
    }
    for (auto& th : threads) {
        th.join();
    }
}

}  // namespace

int main() {
    auto* key = static_cast<unsigned char*>(xmalloc(sizeof kKey));
    std::memcpy(key, kKey, sizeof kKey);
    cdsso_keytab_add_buffer(kKeyName, key, sizeof kKey);
    cdsso_authtok_t* token = nullptr;
    cdsso_authtok_create("benchmark-user", "example.com", ten_attributes(), &token);

    // This encoding is wanted only for its length. With berLen 500, plainLen is 515 / 8 * 8 = 512;
    // with 496, where 8 + 496 is already whole blocks, it is 504 and no block is added.
    uint32_t berLen = 0;
    unsigned char* ber = nullptr;
    asnEncodeAuthTok(token, 0, &berLen, &ber);
    std::free(ber);
    // What the bare cipher encrypts: confounder and BER, padded to whole blocks.
    int plainLen = static_cast<int>((8 + berLen + 7) / 8 * 8);

    double tokens = ksbench::bestOf(
        [&] {
            on_threads([&] {
                size_t n = 0;
                for (int i = 0; i < kTokensPerThread; ++i) {
                    char* text = nullptr;
                    uint32_t len = 0;
                    void* back = nullptr;
                    // The || skips the decode when the encode fails, so text and len are set by
                    // the time they are read.
                    if (cdsso_token_encode(0, kKeyName, 2, token, 0, &text, &len) != 0 ||
                        cdsso_token_decode(0, kKeyName, 2, text, len, 0, &back) != 0) {
                        std::fprintf(stderr, "token round trip failed\n");
                        std::exit(1);
                    }
                    n += len;
                    // Releasing the decoded token and the text inside the loop keeps memory level
                    // and counts their release in the round trip.
                    auto* t = static_cast<cdsso_authtok_t*>(back);
                    cdsso_authtok_free(&t);
                    cdsso_free(text);
                }
                g_sink = n;
            });
        },
        5);

    // Fetched once outside the timed part, because the lookup is a per-process cost; the threads
    // share the result and it is freed after they are joined.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    double bare = ksbench::bestOf(
        [&] {
            on_threads([&] {
                std::vector<unsigned char> plain(static_cast<size_t>(plainLen), 'p');
                std::vector<unsigned char> enc(plain.size() + 16);
                std::vector<unsigned char> dec(plain.size() + 16);
                unsigned char iv[8];
                size_t n = 0;
                for (int i = 0; i < kTokensPerThread; ++i) {
                    RAND_bytes(iv, sizeof iv);
                    int l1 = 0;
                    int l2 = 0;
                    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
                    EVP_EncryptInit_ex2(c, cipher, kKey, iv, nullptr);
                    // Padding can be off because plainLen is a multiple of 8. The ciphertext is
                    // then as long as the plaintext, and the final call adds no bytes.
                    EVP_CIPHER_CTX_set_padding(c, 0);
                    EVP_EncryptUpdate(c, enc.data(), &l1, plain.data(), plainLen);
                    EVP_EncryptFinal_ex(c, enc.data() + l1, &l2);
                    EVP_CIPHER_CTX_free(c);
                    c = EVP_CIPHER_CTX_new();
                    EVP_DecryptInit_ex2(c, cipher, kKey, iv, nullptr);
                    EVP_CIPHER_CTX_set_padding(c, 0);
                    EVP_DecryptUpdate(c, dec.data(), &l1, enc.data(), plainLen);
                    EVP_DecryptFinal_ex(c, dec.data() + l1, &l2);
                    EVP_CIPHER_CTX_free(c);
                    n += static_cast<size_t>(l1 + dec[0]);
                }
                g_sink = n;
            });
        },
        5);
    EVP_CIPHER_free(cipher);
    cdsso_authtok_free(&token);

    // 8 * 400 = 3200 round trips, so 64 ms prints as 20 us. This is wall time spread over all
    // threads, not the duration of a single call.
    int total = kThreads * kTokensPerThread;
    std::printf("token of %u BER bytes, %d round trips on %d threads\n", berLen, total, kThreads);
    std::printf("  cdsso_token_encode + decode  %8.2f ms  (%.2f us per token)\n", tokens,
                tokens * 1000 / total);
    std::printf("  bare EVP DES-EDE3-CBC enc+dec %8.2f ms  (%.2f us per token)\n", bare,
                bare * 1000 / total);
    std::printf("  ratio (token / bare cipher)   %8.2f  (goal <= 2)\n", tokens / bare);
    return 0;
}
