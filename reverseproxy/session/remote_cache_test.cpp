// The remote session cache and its key against the session management server ksksvd (behind
// the fault-injecting relay of tests/fixtures for the answers no sound server gives):
// key and cookie texts, the key time, the version and consistency rules, the events, what a
// session leaving the local cache tells the server, the server being down, two threads
// fetching one session, push/pop and rename, and trace lines without session identifiers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/session/test_entry.h"
#include "reverseproxy/session/vx_remote_cache.h"
#include "reverseproxy/session/vx_remote_cache_key.h"
#include "reverseproxy/session/vx_session_log.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "tests/fixtures/dsess_server.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace fs = std::filesystem;

namespace {

const char* const kNames[] = {"unauth", "auth", nullptr};
constexpr const char kSet[] = "set-1";

class Factory : public VXCacheEntryFactory {
  public:
    explicit Factory(const VXSessionDataRegistry* registry) : m_registry(registry) {}
    VXCacheEntry* createEntry(unsigned long* status) override {
        *status = 0;
        auto* e = new TestEntry(m_registry, "fetched");
        e->m_replicate = 1;
        e->m_deleted = &m_deleted;
        ++m_created;
        return e;
    }
    void deleteCopy(VXCacheEntry* entry) override {
        if (auto* t = dynamic_cast<TestEntry*>(entry)) {
            m_copies += t->m_name + ";";
        }
        delete entry;
    }
    const VXSessionDataRegistry* m_registry;
    std::atomic<int> m_created{0};
    std::string m_copies;   // names of entries deleted as copies
    std::string m_deleted;  // names of every deleted fetched entry
};

// A key whose copies cannot be made (an allocation failure).
class UncopyableKey : public VXRemoteCacheKey {
  public:
    using VXRemoteCacheKey::VXRemoteCacheKey;
    ZObject* clone() const override { return nullptr; }
};

VXRemoteCacheMgmtData* recordOf(VXCacheEntry* e) {
    return dynamic_cast<VXRemoteCacheMgmtData*>(e->getCacheMgmtData());
}

// The number item's text on the wire.
std::string enc(uint32_t n) {
    char buffer[64];
    uint32_t size = sizeof buffer;
    vrw_util_marshal_ulong(n, &size, buffer);
    return std::string(buffer);
}

std::string internalOf(VXCacheKey& key) {
    const char* bytes = nullptr;
    key.getInternalId(nullptr, &bytes, nullptr);
    return bytes;
}

class RemoteCache : public ::testing::Test {
  protected:
    // The catalogues, so that the session trace component exists and can be routed.
    static void SetUpTestSuite() {
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH", "/opt/vexgard-test", 1);
        setenv("KS_SVC_ROUTING_FILE", "/dev/null", 1);
        webmsg_init("vrweb_remote_cache_test");
    }
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("vxremote-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        unsigned long st = 0;
        VXCache::setup(&st);
        m_registry.registerData("ulong", "i");
        m_registry.registerData("com.kelvani.vr.qz.last-access", "ksv");
        m_factory = std::make_unique<Factory>(&m_registry);
        m_peer = std::make_unique<kstest::DsessServer>(m_dir / "server");
        ASSERT_TRUE(m_peer->start()) << m_peer->log();
    }
    void TearDown() override {
        m_cache.reset();
        if (HasFailure()) {
            std::fprintf(stderr, "ksksvd's log:\n%s\n", m_peer->log().c_str());
        }
        m_peer.reset();
        fs::remove_all(m_dir);
    }

    VXRemoteCacheConfig config() {
        VXRemoteCacheConfig c;
        c.replicaName = "replica-a";
        c.replicaSets = {kSet};
        c.configFile = m_peer->writeConfig("conf");
        c.factory = m_factory.get();
        c.registry = &m_registry;
        c.partitionNames = kNames;
        return c;
    }
    void make() {
        unsigned long st = 1;
        m_cache.reset(VXRemoteCache::makeRemoteCache(config(), &st));
        ASSERT_EQ(st, 0u);
        ASSERT_NE(m_cache, nullptr);
    }

    std::unique_ptr<VXRemoteCacheKey> newKey() {
        unsigned long st = 0;
        std::unique_ptr<VXRemoteCacheKey> k(
            static_cast<VXRemoteCacheKey*>(m_cache->getNewKey(kSet, &st)));
        EXPECT_EQ(st, 0u);
        return k;
    }
    TestEntry* entry(const char* name, uint32_t number = 1) {
        auto* e = new TestEntry(&m_registry, name);
        e->m_replicate = 1;
        e->m_deleted = &m_deleted;
        e->setNumber(number);
        return e;
    }
    // A session written to the server: its cookie key (signed) and the number item's value.
    std::unique_ptr<VXRemoteCacheKey> written(const char* name, uint32_t number = 1) {
        auto k = newKey();
        unsigned long st = 0;
        k->initKey(2, nullptr, 0, &st);
        k->setSessionCacheId(1);
        m_cache->addEntry(*k, entry(name, number), 0, &st);
        EXPECT_EQ(st, 0u);
        VXCacheEntry* e = nullptr;
        m_cache->findEntry(*k, VXCache::NoExtend, &e, &st);
        EXPECT_EQ(st, 0u);
        VXCacheKey* handed = nullptr;
        m_cache->unlockEntry(e, &handed, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_NE(handed, nullptr);
        return std::unique_ptr<VXRemoteCacheKey>(static_cast<VXRemoteCacheKey*>(handed));
    }
    // A local key of the session: finds the local copy without a server read.
    std::unique_ptr<VXRemoteCacheKey> localKey(VXCacheKey& of) {
        auto k = newKey();
        unsigned long st = 0;
        k->initKSVInternal(internalOf(of).c_str(), &st);
        k->setSessionCacheId(of.getSessionCacheId());
        return k;
    }
    VXCacheEntry* find(VXCacheKey& key, unsigned long* st) {
        VXCacheEntry* e = nullptr;
        m_cache->findEntry(key, VXCache::NoExtend, &e, st);
        return e;
    }
    void unlock(VXCacheEntry* e, unsigned long expect = 0) {
        unsigned long st = 0;
        m_cache->unlockEntry(e, nullptr, &st);
        EXPECT_EQ(st, expect);
    }
    kstest::DsessServer::Session serverSession(const std::string& id) {
        return m_peer->session(kSet, id);
    }
    // The body of the last request of the operation the server received.
    std::string lastRequest(const std::string& op) {
        std::vector<kstest::SoapRelay::Request> sent = m_peer->relay().requests(op);
        return sent.empty() ? "" : sent.back().body;
    }
    // The number item's value text as the server holds it.
    std::string serverValue(const std::string& id) { return serverSession(id).value("ulong"); }
    // The next read of the session answers it at the version and depth with the number item
    // (the daemon not asked): a session that another server wrote without an event reaching
    // this one, or at a depth no sound server keeps.
    void put(int version, const std::string& value, int depth = 1) {
        kstest::DsessServer::Session s;
        s.found = true;
        s.version = version;
        s.depth = depth;
        s.data = {{"ulong", "i", value}};
        m_peer->script(s);
    }

    fs::path m_dir;
    VXSessionDataRegistry m_registry;
    std::unique_ptr<Factory> m_factory;
    std::unique_ptr<kstest::DsessServer> m_peer;
    std::unique_ptr<VXRemoteCache> m_cache;
    std::string m_deleted;
};

TEST(RemoteCacheKeyTime, TwiceTheSmallerTimeOut) {
    struct Case {
        uint32_t inactivity, lifetime;
        int32_t expect;
    } cases[] = {{600, 3600, 1200}, {0, 3600, 7200}, {600, 0, 120}, {0, 0, 120},
                 {3600, 600, 1200}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0x7fffffff}};
    for (const Case& c : cases) {
        EXPECT_EQ(VXRemoteCache::keyTime(c.inactivity, c.lifetime), c.expect)
            << c.inactivity << "/" << c.lifetime;
    }
}

TEST_F(RemoteCache, KeyTexts) {
    make();
    auto k = newKey();
    unsigned long st = 0;
    k->initKey(2, nullptr, 0, &st);
    ASSERT_EQ(st, 0u);
    k->setSessionCacheId(1);
    ZUTF8String cookie;
    k->getCookieFromKey(cookie);
    EXPECT_TRUE(std::regex_match(cookie.c_str(), std::regex("1_[A-Za-z0-9+/]{51}=")))
        << cookie.c_str();
    std::string internal = internalOf(*k);

    k->updateVersion(7, &st);
    ASSERT_EQ(st, 0u);
    k->getCookieFromKey(cookie);
    std::string signedCookie = cookie.c_str();
    EXPECT_TRUE(std::regex_match(signedCookie, std::regex("1_" + std::regex_replace(
                                                               internal, std::regex(R"([+/=])"),
                                                               R"(\$&)") +
                                                           "_[A-Za-z0-9+/=]{8}_[A-Za-z0-9+/=]{28}")))
        << signedCookie;

    // Read back: the same session at version 7.
    auto back = newKey();
    back->initKeyFromCookie(signedCookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(back->getVersion(), 7u);
    EXPECT_EQ(back->getSessionCacheId(), 1);
    EXPECT_EQ(internalOf(*back), internal);
    EXPECT_EQ(back->compare(*k), 0);

    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    uint32_t kind = 0;
    back->getSesCacheIndex(&kind, &bytes, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
              internal + ":" + kSet);
    EXPECT_EQ(kind, 2u);

    // Back to a local key: the cookie carries the internal identifier.
    k->updateVersion(VX_REMOTE_LOCAL_VERSION, &st);
    k->getCookieFromKey(cookie);
    EXPECT_EQ(std::string(cookie.c_str()), "1_" + internal);
    EXPECT_EQ(k->isLocalKey(), 1u);

    struct Case {
        std::string value;
        unsigned long status;
        uint32_t local;
    } cases[] = {
        {"0_" + std::string(54, 'A'), 0, 1},
        {"0_" + std::string(55, 'A'), VXSES_INVALID_ID, 1},
        {"1_" + std::string(48, 'A') + "_" + std::string(48, 'B'), VXSES_INVALID_ID, 1},
        {"abc", VXSES_INVALID_ID, 1},
        {"", VXSES_INVALID_ID, 1},
        {"99999999999999999999_AAAA", VXSES_INVALID_ID, 1},
        {"1_AAAA_BBBB_CCCC", 0x38a0a13bUL, 1},
        // Past the one-digit partition that this server writes: read as "%d_" reads it.
        {"12_" + std::string(54, 'A'), 0, 1},
        {"-1_AAAA", 0, 1},
        {"1_" + std::string(200, 'A') + "_B", VXSES_INVALID_ID, 1},
    };
    for (const Case& c : cases) {
        auto key = newKey();
        key->initKeyFromCookie(c.value.c_str(), &st);
        // A malformed value leaves the key cleared; a client's refusal keeps its own code.
        if (c.status == 0x38a0a13bUL) {
            EXPECT_NE(st, 0u) << c.value;
        } else {
            EXPECT_EQ(st, c.status) << c.value;
        }
        EXPECT_EQ(key->isLocalKey(), c.local) << c.value;
        if (st != 0) {
            EXPECT_EQ(key->getSessionCacheId(), -1) << c.value;
            EXPECT_EQ(internalOf(*key), "") << c.value;
        } else {
            key->getCookieFromKey(cookie);
            EXPECT_EQ(std::string(cookie.c_str()), c.value);
        }
    }
    auto wrongType = newKey();
    wrongType->initKey(1, nullptr, 0, &st);
    EXPECT_EQ(st, VXSES_INVALID_ID);
}

TEST_F(RemoteCache, ReusedKeyNamesItsNewSession) {
    make();
    auto a = written("a", 1);
    auto b = written("b", 2);
    // One key object used for a, then re-initialised for b, must find b.
    auto k = newKey();
    unsigned long st = 0;
    ZUTF8String cookie;
    a->getCookieFromKey(cookie);
    k->initKeyFromCookie(cookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    VXCacheEntry* e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<TestEntry*>(e)->m_name, "a");
    unlock(e);
    b->getCookieFromKey(cookie);
    k->initKeyFromCookie(cookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<TestEntry*>(e)->m_name, "b");
    unlock(e);
}

TEST_F(RemoteCache, RecycledKeysComeBackEmptyAndOnlyToTheirCache) {
    make();
    auto a = written("a", 1);
    ZUTF8String cookie;
    a->getCookieFromKey(cookie);
    unsigned long st = 0;
    VXCacheKey* first = m_cache->getNewKey(kSet, &st);
    ASSERT_EQ(st, 0u);
    first->initKeyFromCookie(cookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    first->getSesCacheIndex(&kind, &bytes, &length);  // fills the engine key
    ASSERT_TRUE(m_cache->recycleKey(first));

    // The same cache and set get it back with nothing of a's session.
    auto* again = static_cast<VXRemoteCacheKey*>(m_cache->getNewKey(kSet, &st));
    ASSERT_EQ(again, first);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(internalOf(*again), "");
    EXPECT_EQ(again->isLocalKey(), 1u);
    EXPECT_EQ(again->getSessionCacheId(), -1);
    again->initKSVInternal("other", &st);
    again->getSesCacheIndex(&kind, &bytes, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
              std::string("other:") + kSet);
    // Still the client's key: a's cookie read into it finds a.
    again->initKeyFromCookie(cookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    VXCacheEntry* e = find(*again, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<TestEntry*>(e)->m_name, "a");
    unlock(e);
    ASSERT_TRUE(m_cache->recycleKey(again));

    // Another cache of the same set name never gets this cache's key (its handle is of this
    // cache's client); its own key put back drops this cache's spares.
    VXRemoteCacheConfig c = config();
    std::unique_ptr<VXRemoteCache> detached(VXRemoteCache::makeDetachedCache(c, &st));
    ASSERT_EQ(st, 0u);
    auto* theirs = static_cast<VXRemoteCacheKey*>(detached->getNewKey(kSet, &st));
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, first);
    EXPECT_EQ(theirs->getReplicaSetHandle(), nullptr);
    EXPECT_TRUE(detached->recycleKey(theirs));
    std::unique_ptr<VXCacheKey> fresh(m_cache->getNewKey(kSet, &st));
    EXPECT_NE(fresh.get(), static_cast<VXCacheKey*>(theirs));
    EXPECT_NE(static_cast<VXRemoteCacheKey*>(fresh.get())->getReplicaSetHandle(), nullptr);

    // A key of a derived class is not taken; a kept key does not hide an unreachable server.
    UncopyableKey derived(kSet, nullptr);
    EXPECT_FALSE(m_cache->recycleKey(&derived));
    ASSERT_TRUE(m_cache->recycleKey(fresh.release()));
    m_peer->stop();
    ASSERT_TRUE(vrwtest::eventually([&] {
        std::unique_ptr<VXCacheKey> nk(m_cache->getNewKey(kSet, &st));
        return nk == nullptr && st != 0;
    }));
}

TEST_F(RemoteCache, KeyOrder) {
    make();
    VXRemoteCacheKey a("a", nullptr), b("b", nullptr), a1("a", nullptr);
    unsigned long st = 0;
    for (VXRemoteCacheKey* k : {&a, &b, &a1}) {
        k->initKSVInternal("same-id", &st);
        ASSERT_EQ(st, 0u);
    }
    a.setSessionCacheId(1);
    b.setSessionCacheId(0);
    a1.setSessionCacheId(0);
    EXPECT_LT(a.compare(b), 0);  // replica set first, whatever the partition
    EXPECT_NE(a.compare(a1), 0);
    a1.setSessionCacheId(1);
    EXPECT_EQ(a.compare(a1), 0);
    EXPECT_EQ(a.hash(), a1.hash());
}

TEST_F(RemoteCache, FirstWriteCreatesAndHandsBackTheSignedKey) {
    make();
    auto k = written("s", 3);
    EXPECT_EQ(k->isLocalKey(), 0u);
    EXPECT_EQ(k->getVersion(), 0u);
    std::string id = internalOf(*k);
    EXPECT_EQ(serverValue(id), enc(3));
    // The realm is recorded on the entry, in the credential too.
    unsigned long st = 0;
    VXCacheEntry* e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<TestEntry*>(e)->m_attributes, "KSV_SESSION_REALM=realm-one+cred;");
    static_cast<TestEntry*>(e)->setNumber(4);
    VXCacheKey* handed = nullptr;
    m_cache->unlockEntry(e, &handed, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(static_cast<VXRemoteCacheKey*>(handed)->getVersion(), 1u);
    delete handed;
    EXPECT_EQ(serverValue(id), enc(4));
}

TEST_F(RemoteCache, SessionPolicyValueSent) {
    make();
    struct Case {
        int32_t policy;
        uint32_t displace;
        const char* sent;
    } cases[] = {{0, 1, "0"}, {3, 0, "3"}, {-1, 0, "1"}, {-1, 1, "-1"}};
    for (const Case& c : cases) {
        auto k = newKey();
        unsigned long st = 0;
        k->initKey(2, nullptr, 0, &st);
        TestEntry* e = entry("p");
        e->m_policy = c.policy;
        e->m_displace = c.displace;
        EXPECT_EQ(VXRemoteCache::calculateSessionPolicy(e), std::atoi(c.sent));
        m_cache->addEntry(*k, e, 0, &st);
        unlock(e);
        EXPECT_NE(lastRequest("createSession").find(std::string("sessionLimit>") + c.sent + "<"),
                  std::string::npos)
            << c.policy << " " << c.displace;
    }
}

TEST_F(RemoteCache, FindByVersion) {
    make();
    auto cookieKey = written("v", 1);  // version 0
    std::string id = internalOf(*cookieKey);
    unsigned long st = 0;
    int gets = m_peer->calls("getSession");

    // Same version: the local copy, no server call.
    VXCacheEntry* e = find(*cookieKey, &st);
    ASSERT_NE(e, nullptr);
    unlock(e);
    EXPECT_EQ(m_peer->calls("getSession"), gets);

    // A local key of a session not held here: not found, no server call.
    auto local = newKey();
    local->initKSVInternal("not-held-here", &st);
    EXPECT_EQ(find(*local, &st), nullptr);
    EXPECT_EQ(st, VXSES_NOT_FOUND);
    EXPECT_EQ(m_peer->calls("getSession"), gets);

    // Another server changed it: a cookie of the newer version reads it again.
    put(1, enc(9));
    auto newer = newKey();
    ZUTF8String cookie;
    cookieKey->updateVersion(1, &st);
    cookieKey->getCookieFromKey(cookie);
    newer->initKeyFromCookie(cookie.c_str(), &st);
    e = find(*newer, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m_peer->calls("getSession"), gets + 1);
    EXPECT_EQ(static_cast<TestEntry*>(e)->m_number, 9u);
    unlock(e);
    EXPECT_NE(m_factory->m_copies.find("v;"), std::string::npos);  // the old copy, retired

    // An older cookie gets the current key at unlock.
    auto older = newKey();
    cookieKey->updateVersion(0, &st);
    cookieKey->getCookieFromKey(cookie);
    older->initKeyFromCookie(cookie.c_str(), &st);
    e = find(*older, &st);
    ASSERT_NE(e, nullptr);
    VXCacheKey* handed = nullptr;
    m_cache->unlockEntry(e, &handed, &st);
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(static_cast<VXRemoteCacheKey*>(handed)->getVersion(), 1u);
    delete handed;

    // A session the server does not know.
    auto gone = newKey();
    gone->initKSVInternal("unknown-session", &st);
    gone->updateVersion(3, &st);
    gone->getCookieFromKey(cookie);
    auto fromCookie = newKey();
    fromCookie->initKeyFromCookie(cookie.c_str(), &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(find(*fromCookie, &st), nullptr);
    EXPECT_EQ(st, VXSES_NOT_FOUND);
}

TEST_F(RemoteCache, CookieOfAnOldSigningKeyIsSignedAgain) {
    make();
    auto k = written("regen", 1);
    ZUTF8String old;
    k->getCookieFromKey(old);
    m_peer->newKey({"replica-a"});
    auto fromCookie = newKey();
    unsigned long st = 0;
    ASSERT_TRUE(vrwtest::eventually([&] {
        fromCookie->initKeyFromCookie(old.c_str(), &st);
        return st == 0 && fromCookie->needRegen() == 1;
    }));
    VXCacheEntry* e = find(*fromCookie, &st);
    ASSERT_NE(e, nullptr);
    VXCacheKey* handed = nullptr;
    m_cache->unlockEntry(e, &handed, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(handed, nullptr);
    std::unique_ptr<VXRemoteCacheKey> fresh(static_cast<VXRemoteCacheKey*>(handed));
    EXPECT_EQ(fresh->getVersion(), 0u);  // the same version, signed with the current key
    ZUTF8String now;
    fresh->getCookieFromKey(now);
    EXPECT_STRNE(now.c_str(), old.c_str());
    auto back = newKey();
    back->initKeyFromCookie(now.c_str(), &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(back->needRegen(), 0u);
}

TEST_F(RemoteCache, ReadDepthDecidesTheEntry) {
    make();
    struct Case {
        int depth;
        unsigned long status;
        uint32_t impersonated;
    } cases[] = {{2, 0, 1}, {1, 0, 0}, {3, VXSES_NOT_ADDED, 0}, {0, VXSES_NOT_ADDED, 0}};
    for (const Case& c : cases) {
        auto k = written("depth", 1);
        std::string id = internalOf(*k);
        unsigned long st = 0;
        VXCacheEntry* e = find(*localKey(*k), &st);
        ASSERT_NE(e, nullptr);
        // Gone here, ended on the server at once (a log-out; idle ends are queued), then put
        // back there at the row's depth.
        e->setDetailedDestroyReason(4);
        m_cache->removeEntry(e, &st);
        put(3, enc(5), c.depth);
        k->updateVersion(3, &st);
        e = find(*k, &st);
        EXPECT_EQ(st, c.status) << c.depth;
        if (e != nullptr) {
            EXPECT_EQ(e->getIsImpersonated(), c.impersonated) << c.depth;
            EXPECT_EQ(recordOf(e)->stackDepth, c.depth);
            unlock(e);
        }
    }
}

TEST_F(RemoteCache, ChangeEventsByVersionAndDepth) {
    make();
    struct Case {
        uint32_t eventVersion;
        int32_t eventDepth;
        bool applied;
        bool outOfDate;
    } cases[] = {{5, 1, true, false}, {6, 1, false, true}, {4, 1, false, false},
                 {3, 1, false, false}, {5, 2, false, true}};
    for (const Case& c : cases) {
        auto k = written("ev", 1);
        unsigned long st = 0;
        VXCacheEntry* e = find(*k, &st);
        ASSERT_NE(e, nullptr);
        VXRemoteCacheMgmtData* r = recordOf(e);
        r->key()->updateVersion(4, &st);  // the local copy is at version 4
        unlock(e);
        std::string value = enc(77);
        vr_dsess_data_item_t item{const_cast<char*>("ulong"), const_cast<char*>("i"), 0, -1,
                                  value.data()};
        vr_dsess_data_t data{1, &item};
        m_cache->changedSessionCb(kSet, internalOf(*k).c_str(), &data, c.eventVersion,
                                  c.eventDepth);
        e = find(*localKey(*k), &st);  // the local copy as it is, without a read
        ASSERT_NE(e, nullptr);
        r = recordOf(e);
        EXPECT_EQ(static_cast<TestEntry*>(e)->m_number == 77, c.applied) << c.eventVersion;
        EXPECT_EQ(r->key()->getVersion(), c.applied ? 5u : 4u) << c.eventVersion;
        EXPECT_EQ(r->outOfDate != 0, c.outOfDate) << c.eventVersion << "/" << c.eventDepth;
        r->outOfDate = 0;
        unlock(e);
    }
}

TEST(RemoteCacheCompare, WholeValuesInAnyOrder) {
    auto item = [](const char* cls, const char* inst, const char* value) {
        return vr_dsess_data_item_t{const_cast<char*>(cls), const_cast<char*>(inst), 0, -1,
                                    const_cast<char*>(value)};
    };
    struct Case {
        const char* name;
        std::vector<vr_dsess_data_item_t> local, server;
        bool same;
    } cases[] = {
        {"same items, other order", {item("a", "i", "1"), item("b", "i", "2")},
         {item("b", "i", "2"), item("a", "i", "1")}, true},
        {"one duplicated, another missing", {item("a", "i", "1"), item("b", "i", "2")},
         {item("a", "i", "1"), item("a", "i", "1")}, false},
        {"server value begins with the local one", {item("a", "i", "5")},
         {item("a", "i", "50")}, false},
        {"local value begins with the server one", {item("a", "i", "50")},
         {item("a", "i", "5")}, false},
        {"last-access ignored", {item("com.kelvani.vr.qz.last-access", "ksv", "1")},
         {item("com.kelvani.vr.qz.last-access", "ksv", "999")}, true},
        {"lifetime-extended ignored", {item("com.kelvani.vr.vexgard.lifetime-extended", "v", "0")},
         {item("com.kelvani.vr.vexgard.lifetime-extended", "v", "1")}, true},
        {"other instance", {item("a", "i", "1")}, {item("a", "j", "1")}, false},
        {"absent local value", {item("a", "i", nullptr)}, {item("a", "i", "1")}, false},
        {"absent server value", {item("a", "i", "1")}, {item("a", "i", nullptr)}, false},
        {"both absent", {item("a", "i", nullptr)}, {item("a", "i", nullptr)}, true},
        {"sizes differ", {item("a", "i", "1")}, {}, false},
        {"both empty", {}, {}, true},
    };
    for (Case& c : cases) {
        vr_dsess_data_t l{static_cast<int32_t>(c.local.size()), c.local.data()};
        vr_dsess_data_t s{static_cast<int32_t>(c.server.size()), c.server.data()};
        EXPECT_EQ(VXRemoteCache::compareSessions(&l, &s), c.same) << c.name;
    }
    // Binary values compare by their length.
    char x[] = {'a', '\0', 'b'};
    char y[] = {'a', '\0', 'c'};
    vr_dsess_data_item_t bx{const_cast<char*>("a"), const_cast<char*>("i"), 0, 3, x};
    vr_dsess_data_item_t by{const_cast<char*>("a"), const_cast<char*>("i"), 0, 3, y};
    vr_dsess_data_t dx{1, &bx}, dy{1, &by};
    EXPECT_FALSE(VXRemoteCache::compareSessions(&dx, &dy));
    EXPECT_TRUE(VXRemoteCache::compareSessions(&dx, &dx));
}

TEST_F(RemoteCache, OutOfDateChangeKeptOnlyWhenTheServerHasIt) {
    make();
    struct Case {
        const char* serverSuffix;  // appended to the local value's text on the server
        unsigned long status;
        bool outOfDate;
    } cases[] = {{"", 0, true}, {"0", 0x38c58135, false}};
    for (const Case& c : cases) {
        auto k = written("o", 1);
        std::string id = internalOf(*k);
        unsigned long st = 0;
        VXCacheEntry* e = find(*k, &st);
        ASSERT_NE(e, nullptr);
        static_cast<TestEntry*>(e)->setNumber(5);
        // Another server wrote version 1 meanwhile.
        unlock(e);  // written: server version 1, value "5"
        std::string five = serverValue(id);
        e = find(*k, &st);
        recordOf(e)->key()->updateVersion(0, &st);  // this copy is back at version 0
        static_cast<TestEntry*>(e)->setNumber(5);
        // The daemon answers the change "out of date"; the read that follows finds its items
        // as they are, or (scripted) another server's.
        if (*c.serverSuffix != '\0') {
            kstest::DsessServer::Session other = serverSession(id);
            for (kstest::DsessServer::Item& i : other.data) {
                if (i.dataClass == "ulong") {
                    i.value = five + c.serverSuffix;
                }
            }
            m_peer->script(other);
        }
        m_cache->unlockEntry(e, nullptr, &st);
        EXPECT_EQ(st, c.status) << c.serverSuffix;
        EXPECT_TRUE(vrwtest::eventually([&] { return m_peer->delivered(); })) << c.serverSuffix;
        e = find(*localKey(*k), &st);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(recordOf(e)->outOfDate != 0, c.outOfDate) << c.serverSuffix;
        EXPECT_EQ(e->hasChanged() != 0, c.status != 0) << "a refused change stays marked";
        recordOf(e)->outOfDate = 0;
        e->clearHasChanged();
        unlock(e);
    }
}

TEST_F(RemoteCache, ConcurrentSessionLimitKeepsTheSession) {
    make();
    auto k = newKey();
    unsigned long st = 0;
    k->initKey(2, nullptr, 0, &st);
    m_cache->addEntry(*k, entry("limited"), 0, &st);
    VXCacheEntry* e = find(*k, &st);
    m_peer->behave("createSession", "result", 0x38c58130);
    m_cache->unlockEntry(e, nullptr, &st);
    EXPECT_EQ(st, VXSES_LOGGED_IN);
    e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(recordOf(e)->limitReached, 1u);
    int creates = m_peer->calls("createSession");
    static_cast<TestEntry*>(e)->setNumber(8);
    unlock(e);  // nothing written while the limit holds
    EXPECT_EQ(m_peer->calls("createSession"), creates);
    e = find(*k, &st);
    m_cache->maintainSessionPolicy(&e, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(m_peer->calls("createSession"), creates + 1);
    unlock(e);
    EXPECT_TRUE(m_deleted.empty());
}

TEST_F(RemoteCache, FailedCreationRemovesTheSessionOnce) {
    make();
    for (int policy = 0; policy < 2; ++policy) {
        auto k = newKey();
        unsigned long st = 0;
        k->initKey(2, nullptr, 0, &st);
        m_cache->addEntry(*k, entry("failed"), 0, &st);
        VXCacheEntry* e = find(*k, &st);
        ASSERT_NE(e, nullptr);
        m_peer->behave("createSession", "result", 0x38c58131);
        if (policy == 0) {
            m_cache->unlockEntry(e, nullptr, &st);
        } else {
            m_cache->maintainSessionPolicy(&e, &st);
            EXPECT_EQ(e, nullptr);  // the caller's pointer is cleared
        }
        EXPECT_NE(st, 0u);
        EXPECT_EQ(m_deleted, "failed;");
        EXPECT_EQ(find(*k, &st), nullptr);
        EXPECT_EQ(st, VXSES_NOT_FOUND);
        m_deleted.clear();
    }
}

TEST_F(RemoteCache, LeavingTheLocalCache) {
    make();
    struct Case {
        const char* name;
        ses_cache_destroy_reason_t reason;
        uint32_t detailed;
        bool outOfDate;
        bool onServer;
        const char* call;  // "", "idle" or the termination's reason code
    } cases[] = {
        {"inactivity", SES_CACHE_DESTROY_INACTIVE, 0, false, true, "idle"},
        {"evicted", SES_CACHE_DESTROY_LRU, 0, false, true, "idle"},
        {"lifetime", SES_CACHE_DESTROY_LIFETIME, 0, false, true, "952467607"},   // 0x38c58097
        {"lifetime, out of date", SES_CACHE_DESTROY_LIFETIME, 0, true, true, "idle"},
        {"logged out", SES_CACHE_DESTROY_REMOVED, 4, false, true, "952467606"},   // 0x38c58096
        {"administrator", SES_CACHE_DESTROY_REMOVED, 2, false, true, "952467609"},  // 0x38c58099
        {"reauthentication", SES_CACHE_DESTROY_REMOVED, 3, false, true, "952467667"},  // 0x38c580d3
        {"flushed after a restart", SES_CACHE_DESTROY_FLUSHED, 0, false, true, ""},
        {"never written", SES_CACHE_DESTROY_LIFETIME, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        auto k = written(c.name);
        std::string id = internalOf(*k);
        unsigned long st = 0;
        VXCacheEntry* e = find(*k, &st);
        ASSERT_NE(e, nullptr);
        VXRemoteCacheMgmtData* r = recordOf(e);
        r->outOfDate = c.outOfDate ? 1 : 0;
        r->onServer = c.onServer ? 1 : 0;
        e->setDetailedDestroyReason(c.detailed);
        int idles = m_peer->calls("idleTimeout");
        int terminates = m_peer->calls("terminateSession");
        // The engine's destroy call with the reason, as its expiry, eviction or flush makes it.
        r->m_deleteWithSession = 0;
        m_cache->sesDeleteCb(r, c.reason);
        r->m_deleteWithSession = 1;
        unlock(e);
        if (std::string(c.call) == "idle") {
            EXPECT_TRUE(vrwtest::eventually([&] { return m_peer->calls("idleTimeout") == idles + 1; }))
                << c.name;
            EXPECT_EQ(m_peer->calls("terminateSession"), terminates) << c.name;
        } else if (*c.call != '\0') {
            // Idle and lifetime ends are queued by the client: they arrive a little later.
            EXPECT_TRUE(vrwtest::eventually(
                [&] { return m_peer->calls("terminateSession") == terminates + 1; }))
                << c.name;
            std::string r2 = lastRequest("terminateSession");
            EXPECT_NE(r2.find(std::string("reason>") + c.call + "<"), std::string::npos)
                << c.name << " " << r2;
        } else {
            usleep(100 * 1000);
            EXPECT_EQ(m_peer->calls("terminateSession"), terminates) << c.name;
            EXPECT_EQ(m_peer->calls("idleTimeout"), idles) << c.name;
        }
    }
}

// A session dropped here only as idle (inactivity, eviction) may be live at another server:
// its local copy goes without the session's end actions (the factory's deleteCopy). A
// session that really ends, or one the server never had, runs them (a plain delete).
TEST_F(RemoteCache, OnlyARealEndRunsTheEndActions) {
    make();
    struct Case {
        const char* name;
        ses_cache_destroy_reason_t reason;
        uint32_t detailed;
        bool onServer;
        bool copy;
    } cases[] = {
        {"inactivity", SES_CACHE_DESTROY_INACTIVE, 0, true, true},
        {"evicted", SES_CACHE_DESTROY_LRU, 0, true, true},
        {"inactivity, never written", SES_CACHE_DESTROY_INACTIVE, 0, false, false},
        {"evicted, never written", SES_CACHE_DESTROY_LRU, 0, false, false},
        {"lifetime", SES_CACHE_DESTROY_LIFETIME, 0, true, false},
        {"logged out", SES_CACHE_DESTROY_REMOVED, 4, true, false},
        {"administrator", SES_CACHE_DESTROY_REMOVED, 2, true, false},
    };
    for (const Case& c : cases) {
        auto k = written(c.name);
        // A record of the session outside the engine, handed to the destroy call as the
        // engine hands its own.
        std::string name = std::string(c.name) + " (local copy)";
        auto* record = new VXRemoteCacheMgmtData(m_cache.get());
        record->m_key = localKey(*k).release();
        record->onServer = c.onServer ? 1 : 0;
        TestEntry* e = entry(name.c_str());
        e->setDetailedDestroyReason(c.detailed);
        record->storeCacheEntry(e);
        m_factory->m_copies.clear();
        m_cache->sesDeleteCb(record, c.reason);
        EXPECT_NE(TestEntry::deletedSoFar(m_deleted).find(name + ";"), std::string::npos)
            << c.name;
        EXPECT_EQ(m_factory->m_copies == name + ";", c.copy) << c.name << ": " << m_factory->m_copies;
    }
}

// A full cache displaces its least recently used copy; one displaced before its own idle time
// is not reported idle then (which would end a session that is its only copy), so its next
// request here fetches it from the server again; a displaced copy that stays away is reported
// idle at its own time by the session client's thread, with no request to the cache after,
// as the expiry thread reports the copies the cache keeps.
TEST_F(RemoteCache, ADisplacedCopyIsReportedIdleOnlyAtItsOwnTime) {
    for (uint32_t inactivity : {600u, 1u}) {
        SCOPED_TRACE(inactivity);
        VXRemoteCacheConfig c = config();
        c.maxEntries = 32;
        c.inactivity = inactivity;
        c.maxFlushInterval = 1;
        unsigned long st = 1;
        m_cache.reset(VXRemoteCache::makeRemoteCache(c, &st));
        ASSERT_NE(m_cache, nullptr);
        const int idles = m_peer->calls("idleTimeout");
        auto first = written("first");
        std::vector<std::unique_ptr<VXRemoteCacheKey>> others;
        for (int i = 0; i < 32; ++i) {
            others.push_back(written(("other" + std::to_string(i)).c_str()));
        }
        if (inactivity == 600) {
            usleep(300 * 1000);
            EXPECT_EQ(m_peer->calls("idleTimeout"), idles);
            VXCacheEntry* e = find(*first, &st);
            EXPECT_EQ(st, 0u);
            ASSERT_NE(e, nullptr);  // fetched again: the session lives on
            unlock(e);
        } else {
            // Every copy is reported idle once: the 32 kept by the expiry thread, the
            // displaced one by the session client.
            EXPECT_TRUE(vrwtest::eventually([&] {
                return m_peer->calls("idleTimeout") == idles + 33;
            })) << m_peer->calls("idleTimeout") - idles;
        }
        m_cache.reset();
    }
}

TEST_F(RemoteCache, ExpiryThreadReportsAnIdleSessionIdle) {
    VXRemoteCacheConfig c = config();
    c.inactivity = 1;
    c.maxFlushInterval = 1;
    unsigned long st = 1;
    m_cache.reset(VXRemoteCache::makeRemoteCache(c, &st));
    ASSERT_NE(m_cache, nullptr);
    auto k = written("idle");
    int terminates = m_peer->calls("terminateSession");
    EXPECT_TRUE(vrwtest::eventually([&] { return m_peer->calls("idleTimeout") == 1; }));
    EXPECT_TRUE(
        vrwtest::eventually([&] { return TestEntry::deletedSoFar(m_deleted) == "idle;"; }));
    EXPECT_EQ(m_peer->calls("terminateSession"), terminates);
    EXPECT_EQ(m_factory->m_copies, "idle;");  // forgotten here, without the end actions
}

TEST_F(RemoteCache, FlushTerminatesButARestartFlushMakesNoCall) {
    make();
    auto k = written("f");
    int terminates = m_peer->calls("terminateSession");
    unsigned long st = 0;
    m_cache->flushLocalCache(&st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(m_peer->calls("terminateSession"), terminates + 1);
    EXPECT_NE(lastRequest("terminateSession").find("reason>952467613<"),
              std::string::npos);  // 0x38c5809d
    EXPECT_EQ(m_deleted, "f;");

    auto g = written("g");
    int calls = m_peer->calls("terminateSession") + m_peer->calls("idleTimeout");
    m_cache->ksvAvailableCb(kSet, 1);
    EXPECT_EQ(find(*localKey(*g), &st), nullptr);  // gone locally, kept on the server
    EXPECT_EQ(m_deleted, "f;g;");
    usleep(100 * 1000);
    EXPECT_EQ(m_peer->calls("terminateSession") + m_peer->calls("idleTimeout"), calls);
    EXPECT_TRUE(serverSession(internalOf(*g)).found);
}

TEST_F(RemoteCache, EventsFromTheServer) {
    make();
    auto k = written("e", 1);
    std::string id = internalOf(*k);
    // A change from another server at the next version is applied on the client's thread.
    ASSERT_TRUE(m_peer->change(kSet, id, 0, {{"ulong", "i", enc(2)}}));
    unsigned long st = 0;
    ASSERT_TRUE(vrwtest::eventually([&] {
        VXCacheEntry* e = find(*k, &st);
        bool applied = e != nullptr && recordOf(e)->key()->getVersion() == 1;
        if (e != nullptr) {
            unlock(e);
        }
        return applied;
    }));
    // A log-out elsewhere removes the copy, without a call back.
    int terminates = m_peer->calls("terminateSession");
    ASSERT_TRUE(m_peer->end(kSet, id));
    ASSERT_TRUE(vrwtest::eventually([&] { return TestEntry::deletedSoFar(m_deleted) == "e;"; }));
    EXPECT_EQ(m_peer->calls("terminateSession"), terminates);
    // The server forgets every member (a daemon started anew on its embedded store): the
    // re-join reports a restart and the copies go.
    auto r = written("r", 1);
    ASSERT_TRUE(m_peer->restart()) << m_peer->log();
    ASSERT_TRUE(
        vrwtest::eventually([&] { return TestEntry::deletedSoFar(m_deleted) == "e;r;"; }));
    EXPECT_EQ(m_peer->calls("terminateSession"), terminates);
}

TEST_F(RemoteCache, ServerDown) {
    make();
    auto k = written("d", 1);
    unsigned long st = 0;
    m_peer->stop();
    // No new session while the server is unreachable.
    ASSERT_TRUE(vrwtest::eventually([&] {
        std::unique_ptr<VXCacheKey> nk(m_cache->getNewKey(kSet, &st));
        return nk == nullptr && st != 0;
    }));
    // A current local session is served; its change fails at unlock and stays marked.
    VXCacheEntry* e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(st, 0u);
    static_cast<TestEntry*>(e)->setNumber(6);
    m_cache->unlockEntry(e, nullptr, &st);
    EXPECT_NE(st, 0u);
    e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->hasChanged(), 0u);
    m_cache->unlockEntry(e, nullptr, &st);  // sent again, failing again
    EXPECT_NE(st, 0u);
}

TEST_F(RemoteCache, ChangeSentAgainAtTheNextUnlock) {
    make();
    auto k = written("again", 1);
    std::string id = internalOf(*k);
    unsigned long st = 0;
    VXCacheEntry* e = find(*k, &st);
    static_cast<TestEntry*>(e)->setNumber(6);
    m_peer->behave("changeSession", "result", 0x38c58131);
    m_cache->unlockEntry(e, nullptr, &st);
    EXPECT_NE(st, 0u);
    e = find(*k, &st);
    ASSERT_NE(e, nullptr);
    unlock(e);  // unchanged since, but still marked: written now
    EXPECT_EQ(serverValue(id), enc(6));
}

TEST_F(RemoteCache, TwoThreadsFetchingOneSession) {
    make();
    auto k = written("shared", 1);
    std::string id = internalOf(*k);
    ZUTF8String cookie;
    k->getCookieFromKey(cookie);
    // Gone locally, still on the server (as after a restart of this process).
    unsigned long st = 0;
    m_cache->ksvAvailableCb(kSet, 1);
    int gets = m_peer->calls("getSession");
    m_peer->behave("getSession", "slow", 0, 2, 1);  // both reads wait a second at the server
    VXCacheEntry* seen[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            auto base = newKey();
            unsigned long s = 0;
            base->initKeyFromCookie(cookie.c_str(), &s);
            VXCacheEntry* e = nullptr;
            m_cache->findEntry(*base, VXCache::NoExtend, &e, &s);
            EXPECT_EQ(s, 0u);
            seen[i] = e;
            if (e != nullptr) {
                usleep(50 * 1000);
                unsigned long u = 0;
                m_cache->unlockEntry(e, nullptr, &u);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(m_peer->calls("getSession"), gets + 2);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);  // the second keeps the first one's copy
    EXPECT_EQ(m_factory->m_created.load(), 2);
    EXPECT_EQ(m_factory->m_copies, "fetched;");  // the losing copy, without end actions
    (void)st;
}

TEST_F(RemoteCache, PushAndPop) {
    make();
    auto k = newKey();
    unsigned long st = 0;
    k->initKey(2, nullptr, 0, &st);
    m_cache->addEntry(*k, entry("base"), 0, &st);
    VXCacheEntry* e = find(*k, &st);
    // Never written: refused, the session keeps its entry.
    m_cache->pushEntry(e, entry("refused"), &st);
    EXPECT_EQ(st, VXSES_NOT_ADDED);
    EXPECT_EQ(m_factory->m_copies, "refused;");
    EXPECT_EQ(e->getCacheMgmtData()->m_entry, e);
    m_factory->m_copies.clear();
    m_deleted.clear();
    VXCacheKey* handed = nullptr;
    m_cache->unlockEntry(e, &handed, &st);
    ASSERT_EQ(st, 0u);
    std::unique_ptr<VXRemoteCacheKey> signedKey(static_cast<VXRemoteCacheKey*>(handed));
    std::string id = internalOf(*signedKey);

    e = find(*signedKey, &st);
    ASSERT_NE(e, nullptr);
    TestEntry* other = entry("other", 42);
    m_cache->pushEntry(e, other, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(e->getCacheMgmtData()->m_entry, other);
    EXPECT_EQ(other->getIsImpersonated(), 1u);
    EXPECT_EQ(serverSession(id).depth, 2);
    m_cache->pushEntry(other, entry("third"), &st);  // one level only
    EXPECT_EQ(st, VXSES_NOT_ADDED);
    unsigned long u = 0;
    m_cache->unlockEntry(other, &handed, &u);
    EXPECT_EQ(u, 0u);
    delete handed;
    EXPECT_EQ(m_deleted, "third;base;");  // base retired at the end of the hold, as a copy
    EXPECT_NE(m_factory->m_copies.find("third;"), std::string::npos);

    VXCacheEntry* held = find(*signedKey, &st);
    ASSERT_EQ(held, other);
    VXCacheEntry* restored = nullptr;
    m_cache->popEntry(held, &restored, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(static_cast<TestEntry*>(restored)->m_number, 1u);
    EXPECT_EQ(restored->getIsImpersonated(), 0u);
    std::string r = lastRequest("terminateSession");
    EXPECT_NE(r.find("level>-1<"), std::string::npos) << r;
    EXPECT_NE(r.find("reason>952467606<"), std::string::npos) << r;  // 0x38c58096
    m_cache->unlockEntry(restored, &handed, &u);
    delete handed;
    EXPECT_NE(m_factory->m_copies.find("other;"), std::string::npos);
    EXPECT_EQ(serverSession(id).depth, 1);
}

TEST_F(RemoteCache, RenameEndsTheServerSessionAndCreatesItAgain) {
    make();
    auto k = written("ren", 1);
    std::string oldId = internalOf(*k);
    unsigned long st = 0;
    VXCacheEntry* e = find(*k, &st);
    auto fresh = newKey();
    fresh->initKey(2, nullptr, 0, &st);
    fresh->setSessionCacheId(1);
    m_cache->renameEntry(e, *fresh, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_FALSE(serverSession(oldId).found);
    VXCacheKey* handed = nullptr;
    m_cache->unlockEntry(e, &handed, &st);  // no changed item, written all the same
    ASSERT_EQ(st, 0u);
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(internalOf(*handed), internalOf(*fresh));
    EXPECT_TRUE(serverSession(internalOf(*fresh)).found);
    delete handed;

    // The new key cannot be copied after the server's session has ended: a failure.
    auto again = written("ren2", 1);
    e = find(*again, &st);
    UncopyableKey broken(kSet, again->getReplicaSetHandle());
    broken.initKey(2, nullptr, 0, &st);
    m_cache->renameEntry(e, broken, &st);
    EXPECT_EQ(st, VXSES_NO_MEMORY);
    unlock(e);
}

// A session the server no longer holds (ended at an answer that was lost, or lost with the
// server's store; the relay answers "not found" for it) is no longer served here once a contact
// with the server says so: its copy goes, without a call back and without being created again,
// and an end of it is done.
TEST_F(RemoteCache, ACopyTheServerNoLongerHoldsGoesAtTheNextContact) {
    make();
    constexpr uint32_t kNotHeld = 0x38c58138;  // the server's "not found"
    struct Case {
        const char* name;
        const char* op;  // what the server answers "not found"
        // The contact, with the held entry of the session and its cookie key: its status.
        std::function<unsigned long(VXCacheEntry*, VXCacheKey&)> contact;
        unsigned long status;
    } cases[] = {
        {"a change at the unlock", "changeSession",
         [&](VXCacheEntry* e, VXCacheKey&) {
             unsigned long st = 0;
             static_cast<TestEntry*>(e)->setNumber(7);
             m_cache->unlockEntry(e, nullptr, &st);
             return st;
         },
         VXSES_NOT_FOUND},
        {"the session policy's change", "changeSession",
         [&](VXCacheEntry* e, VXCacheKey&) {
             unsigned long st = 0;
             static_cast<TestEntry*>(e)->setNumber(8);
             m_cache->maintainSessionPolicy(&e, &st);
             EXPECT_EQ(e, nullptr);
             return st;
         },
         VXSES_NOT_FOUND},
        {"a read of a copy out of date", "getSession",
         [&](VXCacheEntry* e, VXCacheKey& k) {
             recordOf(e)->outOfDate = 1;
             unlock(e);
             unsigned long st = 0;
             EXPECT_EQ(find(k, &st), nullptr);
             return st;
         },
         VXSES_NOT_FOUND},
        {"an end", "terminateSession",
         [&](VXCacheEntry* e, VXCacheKey&) {
             unsigned long st = 0;
             m_cache->removeEntry(e, &st);
             return st;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = written(c.name);
        unsigned long st = 0;
        VXCacheEntry* e = find(*k, &st);
        ASSERT_NE(e, nullptr);
        const int creates = m_peer->calls("createSession");
        const int ends = m_peer->calls("terminateSession") + m_peer->calls("idleTimeout");
        m_peer->behave(c.op, "result", kNotHeld);
        EXPECT_EQ(c.contact(e, *k), c.status);
        // Gone here: its local key finds nothing (no server read for such a key).
        EXPECT_EQ(find(*localKey(*k), &st), nullptr);
        EXPECT_EQ(st, VXSES_NOT_FOUND);
        EXPECT_NE(TestEntry::deletedSoFar(m_deleted).find(std::string(c.name) + ";"),
                  std::string::npos);
        EXPECT_EQ(m_peer->calls("createSession"), creates);
        if (std::string(c.op) != "terminateSession") {
            EXPECT_EQ(m_peer->calls("terminateSession") + m_peer->calls("idleTimeout"), ends);
        }
    }
    // A rename whose end of the old name the server answers "not found" goes on: the session
    // is made on the server under its new name.
    auto k = written("renamed", 1);
    unsigned long st = 0;
    VXCacheEntry* e = find(*k, &st);
    auto fresh = newKey();
    fresh->initKey(2, nullptr, 0, &st);
    fresh->setSessionCacheId(1);
    m_peer->behave("terminateSession", "result", kNotHeld);
    m_cache->renameEntry(e, *fresh, &st);
    EXPECT_EQ(st, 0u);
    unlock(e);
    EXPECT_TRUE(serverSession(internalOf(*fresh)).found);
}

TEST_F(RemoteCache, NoSessionListAndUnknownReplicaSet) {
    make();
    ZArrayList keys;
    unsigned long st = 0;
    m_cache->getSessionList("alice", keys, &st);
    EXPECT_EQ(st, VXSES_NO_TRACKING);
    EXPECT_EQ(m_cache->getNewKey("no-such-set", &st), nullptr);
    EXPECT_EQ(st, VXSES_UNKNOWN_RS);
    m_cache->registerAuthFailure(kSet, "bob", "bad password", &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(m_peer->calls("registerAuthFailure"), 1);
}

TEST_F(RemoteCache, MakeRefusesAMissingFactoryWithoutContactingTheServer) {
    VXRemoteCacheConfig c = config();
    c.factory = nullptr;
    unsigned long st = 0;
    EXPECT_EQ(VXRemoteCache::makeRemoteCache(c, &st), nullptr);
    EXPECT_EQ(st, VXSES_CREATE_FAILED);
    EXPECT_EQ(m_peer->calls("joinReplicaSet"), 0);
    c = config();
    c.replicaSets = {"set-1", "set-2"};
    std::unique_ptr<VXRemoteCache> two(VXRemoteCache::makeRemoteCache(c, &st));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(m_peer->calls("joinReplicaSet"), 2);
    EXPECT_EQ(two->realmName("set-2"), "realm-one");
}

TEST_F(RemoteCache, DestroyingTheCacheLeavesServerSessions) {
    make();
    auto k = written("kept");
    int calls = m_peer->calls("terminateSession") + m_peer->calls("idleTimeout");
    m_cache.reset();
    EXPECT_EQ(m_deleted, "kept;");
    EXPECT_EQ(m_peer->calls("terminateSession") + m_peer->calls("idleTimeout"), calls);
    EXPECT_TRUE(serverSession(internalOf(*k)).found);
}

TEST_F(RemoteCache, TraceCarriesNoSessionIdentifier) {
    fs::path trace = m_dir / "trace.log";
    error_status_t es = 0;
    ks_svc_debug_routing(("wns:session.9:TEXTFILE:" + trace.string()).c_str(), &es);
    make();
    auto k = written("t", 1);
    unsigned long st = 0;
    VXCacheEntry* e = find(*k, &st);
    static_cast<TestEntry*>(e)->setNumber(12345678);
    unlock(e);
    std::string id = internalOf(*k);
    m_cache->changedSessionCb(kSet, id.c_str(), nullptr, 9, 1);
    ZUTF8String cookie;
    k->getCookieFromKey(cookie);
    m_cache.reset();
    ks_svc_debug_routing("wns:session.0:STDERR:-", &es);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    ASSERT_NE(log.find("ENTER VXRemoteCache::findEntry"), std::string::npos) << "no trace";
    EXPECT_EQ(log.find(id), std::string::npos);
    EXPECT_EQ(log.find(std::string(cookie.c_str()).substr(2)), std::string::npos);
    EXPECT_EQ(log.find(enc(12345678)), std::string::npos);
}

}  // namespace
