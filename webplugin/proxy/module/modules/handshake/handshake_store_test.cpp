// The handshake store on a test clock: records found again per connection or session, expired
// after their time, and every record released exactly once however the store lets it go
// (taken by a leg, expired, store stopped, session ended).
#include "webplugin/proxy/module/modules/handshake/handshake_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Txn;

// Every record's deletions by its serial number: a record deleted twice or never shows here
// (and under AddressSanitizer).
std::map<int, int> g_deleted;
std::mutex g_deletedLock;
std::atomic<int> g_serial{0};

class TestRecord : public GTWSessionData {
  public:
    TestRecord() : GTWSessionData(GTWStringRef("test"), GTWStringRef("hs")), serial(++g_serial) {}
    ~TestRecord() override {
        std::lock_guard lock(g_deletedLock);
        ++g_deleted[serial];
    }
    int serial;
};
class TestConnRecord : public TestRecord {
  public:
    GTWConnectionFields conn;
};
using Store = GTWHandshakeStore<TestRecord, TestConnRecord>;

int deletions(int serial) {
    std::lock_guard lock(g_deletedLock);
    auto it = g_deleted.find(serial);
    return it == g_deleted.end() ? 0 : it->second;
}

std::string request() { return "GET /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n"; }

Txn::Setup onConnection(const std::string& id) {
    return [id](GTWWebReqQuestionMarshaller& q) {
        if (!id.empty())
            q.setConnectionID(GTWStringRef(id.c_str()));
    };
}

class HandshakeStoreTest : public ::testing::Test {
  protected:
    void startConnectionMode() {
        store.bind(&host.moduleIF, &host.clock, nullptr);
        store.configure(
            true, [] { return new TestConnRecord; }, [] { return new TestRecord; });
        int sysError = 0;
        ASSERT_EQ(store.startConnectionStore(&sysError), 0);
    }
    // One leg: the record the store gives for the connection.
    TestRecord* take(const std::string& connection, int* status = nullptr) {
        Txn t(request(), onConnection(connection));
        TestRecord* record = nullptr;
        GTWSessionRef ref;
        const int st = store.getConnectionData(t.transaction.get(), &ref, &record);
        if (status != nullptr)
            *status = st;
        return record;
    }
    void put(const std::string& connection, TestRecord* record) {
        Txn t(request(), onConnection(connection));
        GTWSessionRef ref;
        ASSERT_EQ(store.storeConnectionData(t.transaction.get(), &ref, record), 0);
    }

    SessionHost host{1'000'000};
    Store store;
};

TEST_F(HandshakeStoreTest, LegsOfOneConnectionShareTheRecordAndOthersDoNot) {
    startConnectionMode();
    TestRecord* first = take("127.0.0.1:80|10.0.0.1:5000");
    ASSERT_NE(first, nullptr);
    put("127.0.0.1:80|10.0.0.1:5000", first);

    TestRecord* other = take("127.0.0.1:80|10.0.0.1:5001");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    other->deleteMe();

    EXPECT_EQ(take("127.0.0.1:80|10.0.0.1:5000"), first);
    EXPECT_EQ(store.waiting(), 0u);
    TestRecord* fresh = take("127.0.0.1:80|10.0.0.1:5000");
    EXPECT_NE(fresh, first) << "a taken record is not offered again";
    fresh->deleteMe();
    first->deleteMe();
}

TEST_F(HandshakeStoreTest, RequestWithoutConnectionIdentityGetsNoRecord) {
    startConnectionMode();
    int st = 0;
    EXPECT_EQ(take("", &st), nullptr);
    EXPECT_EQ(st, static_cast<int>(GTW_S_NOT_AVAILABLE));
    TestRecord record;
    Txn t(request());
    GTWSessionRef ref;
    EXPECT_EQ(store.storeConnectionData(t.transaction.get(), &ref, &record),
              static_cast<int>(GTW_S_NOT_AVAILABLE));
    EXPECT_EQ(store.waiting(), 0u);
}

TEST_F(HandshakeStoreTest, RecordSurvivesItsTimeAndGoesAtTheNextScan) {
    startConnectionMode();
    const int64_t t0 = 1'000'000;
    TestRecord* record = take("c1");
    const int serial = record->serial;
    put("c1", record);
    struct Scan {
        int64_t at;
        bool waiting;
    };
    for (const Scan& s : {Scan{t0, true}, Scan{t0 + 299, true}, Scan{t0 + 300, true},
                          Scan{t0 + 301, false}, Scan{t0 + 900, false}}) {
        host.clock.setTestTime(s.at);
        store.expireOnce();
        EXPECT_EQ(store.waiting(), s.waiting ? 1u : 0u) << "scan at T+" << s.at - t0;
    }
    EXPECT_EQ(deletions(serial), 1);
}

TEST_F(HandshakeStoreTest, NewerRecordOfAConnectionIsFoundAndTheOlderExpires) {
    startConnectionMode();
    TestRecord* older = take("c1");
    const int olderSerial = older->serial;
    put("c1", older);
    TestConnRecord* newer = new TestConnRecord;
    host.clock.setTestTime(1'000'100);
    put("c1", newer);
    host.clock.setTestTime(1'000'301);
    store.expireOnce();
    EXPECT_EQ(deletions(olderSerial), 1);
    EXPECT_EQ(take("c1"), newer);
    newer->deleteMe();
}

TEST_F(HandshakeStoreTest, StoppingReleasesEveryWaitingRecordOnce) {
    startConnectionMode();
    std::vector<int> serials;
    for (int i = 0; i < 20; ++i) {
        TestRecord* r = take("conn-" + std::to_string(i % 7));
        serials.push_back(r->serial);
        put("conn-" + std::to_string(i % 7), r);
    }
    store.stopConnectionStore();
    store.stopConnectionStore();
    for (int s : serials)
        EXPECT_EQ(deletions(s), 1) << "record " << s;
    int st = 0;
    EXPECT_EQ(take("conn-1", &st), nullptr) << "a stopped store hands out nothing";
    EXPECT_EQ(st, static_cast<int>(GTW_S_NOT_INITIALIZED));
}

TEST_F(HandshakeStoreTest, ThreadThatCannotStartFailsTheStartAndLeavesNothingRunning) {
    store.bind(&host.moduleIF, &host.clock, nullptr);
    store.configure(
        true, [] { return new TestConnRecord; }, [] { return new TestRecord; });
    GTWHandshakeStoreBase::failNextThreadStart(EAGAIN);
    int sysError = 0;
    EXPECT_EQ(store.startConnectionStore(&sysError), static_cast<int>(GTW_S_THREAD_INIT));
    EXPECT_EQ(sysError, EAGAIN);
    EXPECT_FALSE(store.started());
    int st = 0;
    EXPECT_EQ(take("c1", &st), nullptr);
    EXPECT_EQ(st, static_cast<int>(GTW_S_NOT_INITIALIZED));
    store.stopConnectionStore();  // no thread to join
}

class HandshakeSessionStoreTest : public HandshakeStoreTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(host.keys.createKey(GTWStringRef("test"), GTWStringRef("hs"), &key, nullptr),
                  0);
        store.bind(&host.moduleIF, &host.clock, nullptr);
        store.setSessionKey(key);
        store.configure(
            false, [] { return new TestConnRecord; }, [] { return new TestRecord; });
        ref.setSession(host.make());
    }
    void TearDown() override {
        GTWSession* s = ref.getSession();
        ref.releaseSession();
        s->deleteMe();
    }
    int key = -1;
    GTWSessionRef ref;
};

TEST_F(HandshakeSessionStoreTest, RecordWaitsInTheSessionBetweenLegs) {
    Txn t1(request());
    TestRecord* record = nullptr;
    ASSERT_EQ(store.getConnectionData(t1.transaction.get(), &ref, &record), 0);
    ASSERT_EQ(store.storeConnectionData(t1.transaction.get(), &ref, record), 0);
    EXPECT_EQ(ref.getSession()->getSessionData(key), record);

    Txn t2(request(), onConnection("another connection"));
    TestRecord* again = nullptr;
    ASSERT_EQ(store.getConnectionData(t2.transaction.get(), &ref, &again), 0);
    EXPECT_EQ(again, record);
    EXPECT_EQ(ref.getSession()->getSessionData(key), nullptr)
        << "the session offers no record while a leg holds it";
    const int serial = again->serial;
    again->deleteMe();
    EXPECT_EQ(deletions(serial), 1);
}

TEST_F(HandshakeSessionStoreTest, EndingSessionReleasesItsWaitingRecordOnce) {
    Txn t(request());
    TestRecord* record = nullptr;
    ASSERT_EQ(store.getConnectionData(t.transaction.get(), &ref, &record), 0);
    const int serial = record->serial;
    ASSERT_EQ(store.storeConnectionData(t.transaction.get(), &ref, record), 0);
    store.releaseSessionRecord(ref.getSession());
    store.releaseSessionRecord(ref.getSession());
    EXPECT_EQ(deletions(serial), 1);
    EXPECT_EQ(ref.getSession()->getSessionData(key), nullptr);
    store.releaseSessionRecord(ref.getSession());  // a session without a record: nothing
}

// Legs of many connections on several threads while scans run: no record is lost, shared or
// released twice (run under ThreadSanitizer with the "threads" label).
TEST_F(HandshakeStoreTest, ConcurrentLegsAndScans) {
    startConnectionMode();
    constexpr int kThreads = 4;
    constexpr int kLegs = 200;
    std::atomic<bool> done{false};
    std::thread scanner([&] {
        while (!done.load())
            store.expireOnce();
    });
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<Txn>> txns;
    for (int w = 0; w < kThreads; ++w)
        txns.push_back(
            std::make_unique<Txn>(request(), onConnection("worker-" + std::to_string(w))));
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            GTWProxyTransaction* txn = txns[w]->transaction.get();
            GTWSessionRef ref;
            TestRecord* mine = nullptr;
            for (int i = 0; i < kLegs; ++i) {
                TestRecord* r = nullptr;
                if (store.getConnectionData(txn, &ref, &r) != 0)
                    ++failures;
                if (mine != nullptr && r != mine)
                    ++mismatches;
                mine = r;
                if (store.storeConnectionData(txn, &ref, r) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    done = true;
    scanner.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.waiting(), static_cast<uint32_t>(kThreads));
    store.stopConnectionStore();
}

}  // namespace
