// Validating session cookies with their signature (vr_dsess_validate_session_id, verify on)
// on 8 threads, side by side with a bare HMAC-SHA1 loop of OpenSSL's EVP_MAC over the same
// internal identifiers and key on 8 threads. Prints both rates and the ratio (validations per
// bare HMAC; the goal is at least 0.5).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "webruntime/dsess/client/ksv_replica_set.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

// Runs two signature loops through one timing function, so that both get the same thread count,
// number of calls and order of identifiers. The setup goes step by step: messages, client object,
// replica set, key, and then the cookies, which are generated through that replica set. The key
// reaches the replica set in base64 and the bare loop as raw bytes. During the timing the threads
// share the two identifier tables, which nobody changes any more.
int kThreads = 8;
constexpr int kPerThread = 200000;
constexpr int kIds = 64;
const char kKey[] = "0123456789abcdefghij";  // 20 key bytes, as the server hands them out

// Calls body(t) once in each of kThreads threads and returns the best of three rounds, since other
// load on the machine can only slow a round down. The threads run the same body object at once, so
// it must keep its working state in locals. With 8 threads a round is 1,600,000 calls; 0.5 s gives
// 3,200,000 per second. Failed calls still count in the rate and are reported on stderr.
template <class F>
double rate(F body) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { failures += body(t); });
        }
        for (auto& th : threads) {
            th.join();
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (failures != 0) {
            fprintf(stderr, "%d failures\n", failures.load());
        }
        best = std::max(best, kThreads * kPerThread / s);
    }
    return best;
}

}  // namespace

int main() {
    // As in a server: the runtime's message components and a client object (whose trace the
    // identifier code consults) are set up.
    if (const char* t = getenv("KS_BENCH_THREADS"); t != nullptr && atoi(t) > 0) {
        // Set before any thread starts, so rate() reads it without a lock. A text such as "abc"
        // reads as 0 and leaves the default.
        kThreads = atoi(t);
    }
    kswrte_msg_init("vrdsess_validate_bench", nullptr);
    void* client = nullptr;
    if (vr_dsess_initialize(&client) != 0) {
        return 1;
    }
    char conf[] = "/tmp/vrdsess_bench_XXXXXX";
    int fd = mkstemp(conf);
    const char text[] = "[dsess]\ndsess-sess-id-pool-size = 4\ndsess-cluster-name = c\n";
    if (fd < 0 || write(fd, text, sizeof text - 1) < 0) {
        return 1;
    }
    close(fd);
    vrw_soap_config_interface_t config{&ksw_stanza_config_interface, conf, "dsess", nullptr};
    VRWKSVReplicaSetClient rs;
    if (rs.initialize("bench", "instance", "set", &config, nullptr, 600) != 0) {
        return 1;
    }
    // The configuration names the file by its path, so the file must exist until initialize has
    // returned.
    unlink(conf);
    char keyText[64];
    uint32_t n = 0;
    // The length is given as 20 because sizeof kKey would also count the terminating zero. Twenty
    // bytes become 28 base64 characters, well within keyText.
    base64_std_encode2(reinterpret_cast<const unsigned char*>(kKey), 20, keyText, &n);
    rs.keys().add(keyText, 3, 0);

    std::vector<std::string> cookies;
    std::vector<std::string> internals;
    for (int i = 0; i < kIds; ++i) {
        // Starting at 1000000 keeps the number at seven digits, so each identifier has 28 + 7 + 17
        // = 52 characters and the resize only pins that length.
        std::string internal = "internal-session-identifier-" + std::to_string(1000000 + i) +
                               "-abcdefghijklmnop";
        internal.resize(52, 'x');
        char ext[97];
        if (vr_dsess_generate_session_id(&rs, internal.c_str(), i, ext) != 0) {
            return 1;
        }
        cookies.emplace_back(ext);
        internals.push_back(internal);
    }

    double ours = rate([&](int t) {
        int failures = 0;
        char internal[55];
        int version = 0;
        int notCurrent = 0;
        for (int i = 0; i < kPerThread; ++i) {
            // Thread t starts at cookie t, so the threads do not walk the table in step: in thread
            // 3, call 62 takes cookie (62 + 3) % 64 = 1.
            const std::string& c = cookies[static_cast<size_t>((i + t) % kIds)];
            if (vr_dsess_validate_session_id(&rs, c.c_str(), 1, internal, &version,
                                             &notCurrent) != 0) {
                ++failures;
            }
        }
        return failures;
    });

    double bare = rate([&](int t) {
        // Fetched once per thread outside the loop, so the cost is spread over 200,000 signatures.
        // A context holds the state of a running MAC and cannot be shared between the threads.
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        char digest[] = "SHA1";
        // The constructor takes a non-const char pointer, hence the local array; a length of 0
        // makes OpenSSL measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        int failures = EVP_MAC_CTX_set_params(ctx, params) == 1 ? 0 : 1;
        unsigned char out[20];
        size_t len = 0;
        for (int i = 0; i < kPerThread; ++i) {
            const std::string& s = internals[static_cast<size_t>((i + t) % kIds)];
            // The digest is set once; each signature starts from the key.
            if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kKey), 20, nullptr) != 1 ||
                EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(s.data()), s.size()) != 1 ||
                EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
                ++failures;
            }
        }
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        return failures;
    });

    printf("vr_dsess_validate_session_id (verify, %d threads): %.0f per second\n", kThreads, ours);
    printf("bare HMAC-SHA1, EVP_MAC (%d threads):              %.0f per second\n", kThreads, bare);
    printf("ratio (validate / bare HMAC): %.2f (goal: at least 0.50)\n", ours / bare);
    // Torn down in the reverse order of the setup: the replica set first, then the client object.
    rs.shutdown();
    vr_dsess_shutdown(&client);
    return 0;
}
