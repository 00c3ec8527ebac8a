// The remote session cache's outside inputs: no crash, no sanitizer report. The first byte
// picks the input:
//   0 (even): the rest is a session-cookie value for VXRemoteCacheKey::initKeyFromCookie, then
//     written back, indexed, copied and compared;
//   1 (odd): a change event. Bytes 1-4 are the event's version, 5-8 its depth (little-endian),
//     9 the local copy's version; the rest are item lines "class[:instance]=value" ("class"
//     alone: no value), a line "--" ending the local set of a comparison and starting the
//     server's. The server set is applied by changedSessionCb to a held session of a cache
//     that joins no server, and both sets are compared with compareSessions either way.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/session/test_entry.h"
#include "reverseproxy/session/vx_remote_cache.h"
#include "reverseproxy/session/vx_remote_cache_key.h"

namespace {

const char* const kNames[] = {"unauth", "auth", nullptr};

class Factory : public VXCacheEntryFactory {
  public:
    explicit Factory(const VXSessionDataRegistry* registry) : m_registry(registry) {}
    VXCacheEntry* createEntry(unsigned long* status) override {
        *status = 0;
        return new TestEntry(m_registry, "fetched");
    }
    const VXSessionDataRegistry* m_registry;
};

struct World {
    VXSessionDataRegistry registry;
    Factory factory{&registry};
    VXRemoteCache* cache = nullptr;
    World() {
        registry.registerData("ulong", "i");
        registry.registerData("com.kelvani.vr.qz.last-access", "ksv");
        VXRemoteCacheConfig config;
        config.replicaSets = {"rs"};
        config.factory = &factory;
        config.registry = &registry;
        config.partitionNames = kNames;
        unsigned long st = 0;
        cache = VXRemoteCache::makeDetachedCache(config, &st);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

// Item sets owning their texts.
struct ItemSet {
    std::vector<std::string> texts;  // class, instance, value per item
    std::vector<bool> hasValue;
    std::vector<vr_dsess_data_item_t> items;
    vr_dsess_data_t data{0, nullptr};

    void add(const std::string& line) {
        size_t eq = line.find('=');
        std::string name = line.substr(0, eq);
        size_t colon = name.find(':');
        texts.push_back(name.substr(0, colon));
        texts.push_back(colon == std::string::npos ? "i" : name.substr(colon + 1));
        texts.push_back(eq == std::string::npos ? "" : line.substr(eq + 1));
        hasValue.push_back(eq != std::string::npos);
    }
    vr_dsess_data_t* finish() {
        items.clear();
        for (size_t i = 0; i < hasValue.size(); ++i) {
            items.push_back({texts[3 * i].data(), texts[3 * i + 1].data(), 0, -1,
                             hasValue[i] ? texts[3 * i + 2].data() : nullptr});
        }
        data = {static_cast<int32_t>(items.size()), items.empty() ? nullptr : items.data()};
        return &data;
    }
};

uint32_t word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void cookie(const std::string& value) {
    VXRemoteCacheKey key("rs", nullptr);
    unsigned long st = 0;
    key.initKeyFromCookie(value.c_str(), &st);
    ZUTF8String out;
    key.getCookieFromKey(out);
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    key.getSesCacheIndex(&kind, &bytes, &length);
    VXRemoteCacheKey copy(key);
    (void)copy.compare(key);
    (void)copy.hash();
    copy.initKSVInternal(value.c_str(), &st);
    copy.getSesCacheIndex(&kind, &bytes, &length);
}

void event(const uint8_t* data, size_t size) {
    World& w = world();
    if (w.cache == nullptr || size < 9) {
        return;
    }
    uint32_t version = word(data);
    auto depth = static_cast<int32_t>(word(data + 4));
    uint32_t local = data[8];
    std::string text(reinterpret_cast<const char*>(data) + 9, size - 9);
    ItemSet mine;
    ItemSet server;
    ItemSet* into = &server;
    bool split = text.find("\n--\n") != std::string::npos || text.rfind("--\n", 0) == 0;
    if (split) {
        into = &mine;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        if (line == "--" && into == &mine) {
            into = &server;
        } else {
            into->add(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    vr_dsess_data_t* l = mine.finish();
    vr_dsess_data_t* s = server.finish();
    (void)VXRemoteCache::compareSessions(l, s);
    (void)VXRemoteCache::compareSessions(s, l);

    VXRemoteCacheKey key("rs", nullptr);
    unsigned long st = 0;
    key.initKSVInternal("fuzz-session", &st);
    key.setSessionCacheId(1);
    auto* entry = new TestEntry(&w.registry, "held");
    w.cache->addEntry(key, entry, 0, &st);
    if (st != 0) {
        return;
    }
    auto* record = static_cast<VXRemoteCacheMgmtData*>(entry->getCacheMgmtData());
    record->key()->updateVersion(local, &st);
    record->onServer = 1;
    w.cache->unlockEntry(entry, nullptr, &st);
    w.cache->changedSessionCb("rs", "fuzz-session", s, version, depth);
    VXCacheEntry* found = nullptr;
    w.cache->findEntry(key, VXCache::NoExtend, &found, &st);
    if (found != nullptr) {
        // Gone locally only: no server to tell.
        static_cast<VXRemoteCacheMgmtData*>(found->getCacheMgmtData())->onServer = 0;
        w.cache->removeEntry(found, &st);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        cookie(std::string(reinterpret_cast<const char*>(data) + 1, size - 1).c_str());
    } else {
        event(data + 1, size - 1);
    }
    return 0;
}
