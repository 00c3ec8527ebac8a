// The session-id cache: bucket limits and eviction, data kept while in use, deletion of ids in
// use, two users, short ids, and 8 threads at once.
#include "reverseproxy/daemon/ssl/sid_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_test_server.h"

namespace {

// A 32-byte id whose bucket (byte 28) is b and whose other bytes carry n.
std::string idFor(uint8_t b, uint32_t n) {
    // For 32 bytes the bucket byte is (32 / 4) * 4 - 4 = 28, clear of the four bytes that n fills.
    std::string id(32, '\0');
    std::memcpy(id.data(), &n, sizeof n);
    id[28] = static_cast<char>(b);
    return id;
}

const unsigned char* u(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

trv_sid_data* put(const std::string& id, const std::string& bytes) {
    // The record and its bytes belong to the caller only for the call; the cache copies them, so a
    // local record and a temporary string will do.
    trv_sid_data d{static_cast<int>(bytes.size()),
                   reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()))};
    return sid_cache_put(&d, u(id), static_cast<int>(id.size()));
}

trv_sid_data* get(const std::string& id) {
    return sid_cache_get(u(id), static_cast<int>(id.size()));
}

std::string text(const trv_sid_data* d) {
    // A miss becomes a printable value, so hits and misses compare in the same EXPECT_EQ.
    return d == nullptr
               ? "<null>"
               : std::string(reinterpret_cast<char*>(d->data), static_cast<size_t>(d->length));
}

class SidCacheTest : public ::testing::Test {
  protected:
    void start(int32_t size) {
        ASSERT_EQ(0, trv_environment_open(&env_));
        ASSERT_EQ(0, trv_attribute_set_enum(env_, TRV_SESSION_TYPE, TRV_SERVER_SESSION));
        ASSERT_EQ(0, sid_cache_create(env_, size));
    }
    void TearDown() override {
        // Removes exactly one user, so a test body must end with one start in force and undo any
        // further create itself.
        sid_cache_shutdown();
        trv_environment_close(&env_);
    }
    trv_handle env_ = nullptr;
};

TEST_F(SidCacheTest, LimitsPerBucket) {
    struct Case {
        int32_t size;
        uint32_t limit;
    } cases[] = {{0, 0}, {100, 1}, {256, 1}, {1000, 3}};
    for (const Case& c : cases) {
        start(c.size);
        EXPECT_EQ(c.limit, sid_cache_bucket_limit()) << c.size;
        // Five ids go into bucket 7. With limit 3 the fourth put evicts id 0 and the fifth evicts
        // id 1, leaving 2, 3 and 4.
        for (uint32_t n = 0; n < 5; ++n) {
            trv_sid_data* d = put(idFor(7, n), "data" + std::to_string(n));
            ASSERT_NE(nullptr, d);
        }
        EXPECT_EQ(c.limit == 0 ? 5u : c.limit, sid_cache_bucket_count(7)) << c.size;
        EXPECT_EQ("data4", text(get(idFor(7, 4))));
        sid_cache_release(get(idFor(7, 4)));
        sid_cache_release(get(idFor(7, 4)));
        EXPECT_EQ(c.limit == 0 ? "data0" : "<null>", text(get(idFor(7, 0)))) << "the oldest went";
        // The shutdown drops the only user, so the next start computes its limit afresh. Entries
        // still referenced by the gets above are freed with the rest.
        sid_cache_shutdown();
        trv_environment_close(&env_);
    }
    // The loop closed its last environment and user; this gives TearDown one of each to undo.
    start(100);
}

TEST_F(SidCacheTest, EntriesInUse) {
    start(100);  // one entry per bucket
    trv_sid_data* held = get(idFor(1, 0));
    EXPECT_EQ(nullptr, held);
    ASSERT_NE(nullptr, put(idFor(1, 0), "first"));
    held = get(idFor(1, 0));
    ASSERT_EQ("first", text(held));
    EXPECT_EQ(nullptr, put(idFor(1, 0), "second")) << "in use: the old data stays";
    EXPECT_EQ("first", text(held));
    // A second session of the bucket cannot evict the one in use, which is marked deleted.
    ASSERT_NE(nullptr, put(idFor(1, 1), "other"));
    // The put of the second id found the first in use at the tail and marked it deleted, so a
    // lookup now misses although the entry is still linked.
    EXPECT_EQ(nullptr, get(idFor(1, 0)));
    // The limit is 1, but the held entry cannot go yet, so it counts beside the new one.
    EXPECT_EQ(2u, sid_cache_bucket_count(1));
    sid_cache_release(held);
    EXPECT_EQ(1u, sid_cache_bucket_count(1)) << "freed at its last release";

    // Delete while in use: invisible at once, freed at release.
    held = get(idFor(1, 1));
    // The entry has one reference, so the delete only marks it and held stays readable until the
    // release below.
    sid_cache_delete(u(idFor(1, 1)), 32);
    EXPECT_EQ(nullptr, get(idFor(1, 1)));
    EXPECT_EQ(1u, sid_cache_bucket_count(1));
    sid_cache_release(held);
    EXPECT_EQ(0u, sid_cache_bucket_count(1));
    sid_cache_release(nullptr);

    // Ids shorter than four bytes take their first byte; none reads before the id.
    const unsigned char shortId[3] = {9, 8, 7};
    EXPECT_EQ(9u, sid_cache_bucket_of(shortId, 3));
    // A length of 0 selects bucket 0 without looking at the bytes; the first byte would have given
    // 9.
    EXPECT_EQ(0u, sid_cache_bucket_of(shortId, 0));
    const unsigned char sixteen[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0};
    EXPECT_EQ(42u, sid_cache_bucket_of(sixteen, 16));
    trv_sid_data d{2, const_cast<unsigned char*>(shortId)};
    ASSERT_NE(nullptr, sid_cache_put(&d, shortId, 3));
    // Nothing holds this entry, so it is freed at once. The one-byte id that follows falls in
    // bucket 9 too but names no entry, and deleting it changes nothing.
    sid_cache_delete(shortId, 3);
    sid_cache_delete(shortId, 1);
    EXPECT_EQ(0u, sid_cache_bucket_count(9));
}

TEST_F(SidCacheTest, TwoUsersShareOneCache) {
    start(0);
    trv_handle second = nullptr;
    ASSERT_EQ(0, trv_environment_open(&second));
    // As a first user this size would give 5000 / 256 = 19 per bucket; as a second user it leaves
    // the limit at 0, which means none.
    ASSERT_EQ(0, sid_cache_create(second, 5000));
    EXPECT_EQ(0u, sid_cache_bucket_limit()) << "computed by the first registration";
    ASSERT_NE(nullptr, put(idFor(3, 1), "kept"));
    // Takes the count from two users to one, so the entries stay. TearDown removes the last user.
    sid_cache_shutdown();
    EXPECT_EQ("kept", text(get(idFor(3, 1)))) << "one user left";
    sid_cache_release(get(idFor(3, 1)));
    sid_cache_release(get(idFor(3, 1)));
    trv_environment_close(&second);
}

TEST_F(SidCacheTest, EightThreads) {
    start(1000);
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &found] {
            for (uint32_t n = 0; n < 2000; ++n) {
                // n * 8 + t differs for every thread and round, so no two threads put the same id,
                // while n % 16 makes them all compete for 16 buckets.
                std::string id =
                    idFor(static_cast<uint8_t>(n % 16), n * 8 + static_cast<uint32_t>(t));
                // The put takes no reference, and another thread may evict the entry at once, so d
                // is not read. Only the record from get may be used.
                trv_sid_data* d = put(id, "v");
                trv_sid_data* g = get(id);
                if (g != nullptr) {
                    ++found;
                    sid_cache_release(g);
                }
                if (n % 3 == 0) {
                    sid_cache_delete(u(id), 32);
                }
                (void)d;
                // Looks for the neighbour thread's id of the same round, which may not be there
                // yet or may be gone; releasing null is harmless.
                trv_sid_data* other = get(idFor(static_cast<uint8_t>(n % 16),
                                                n * 8 + static_cast<uint32_t>((t + 1) % 8)));
                sid_cache_release(other);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_GT(found.load(), 0);
    for (uint32_t b = 0; b < 16; ++b) {
        // 3 is the limit for size 1000. The other 8 allow one held entry per thread, as each
        // thread releases one record before it gets the next.
        EXPECT_LE(sid_cache_bucket_count(b), 3u + 8u) << b;
    }
}

}  // namespace

namespace {

// A toolkit server environment with the cache registered resumes openssl s_client's sessions
// (TLS 1.2: s_client -reconnect closes before a TLS 1.3 ticket arrives).
TEST(SidCacheServerTest, ClientsResumeThroughTheCache) {
    ssltest::Pki pki;
    // The lambda makes the server's environment the cache's only user; the shutdown at the end of
    // the test balances it.
    ssltest::TrvServer server(pki, [](trv_handle env) { return sid_cache_create(env, 1000); });
    ASSERT_TRUE(server.ok());
    std::atomic<int> handshakes{0};
    server.serve(6, {}, [&](trv_handle) { ++handshakes; });  // s_client -reconnect: 6 times
    std::string out = server.client("-reconnect -tls1_2");
    // Waits for the serving side to finish, so the handshake count is final before it is read.
    server.join();
    EXPECT_EQ(6, handshakes.load());
    size_t reused = 0;
    for (size_t at = out.find("Reused, "); at != std::string::npos;
         at = out.find("Reused, ", at + 1)) {
        ++reused;
    }
    // The first of the six handshakes has no session to resume, which leaves five.
    EXPECT_EQ(5u, reused) << out;
    // Must be counted before the shutdown, which frees the entries and destroys the mutexes that
    // the counting locks.
    uint32_t entries = 0;
    for (uint32_t b = 0; b < SID_CACHE_BUCKETS; ++b) {
        entries += sid_cache_bucket_count(b);
    }
    EXPECT_GE(entries, 1u);
    sid_cache_shutdown();
}

}  // namespace
