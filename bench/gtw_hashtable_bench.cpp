// The plug-in's hash table against std::unordered_map over 100,000 header-like keys: build the
// table, then look every key up through a fresh key object (no cached hash). Prints the times
// and the ratio (ours / std; below 1 is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "webplugin/core/list/hashtable.h"

namespace {

constexpr int kKeys = 100000;

std::vector<std::string> makeKeys() {
    static const char* stems[] = {"X-Forwarded-For-", "Content-Type-", "Accept-Language-",
                                  "Cookie-",          "X-Request-Id-", "Authorization-"};
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        keys.push_back(std::string(stems[i % 6]) + std::to_string(i * 7919 % 1000003));
    }
    return keys;
}

using ksbench::bestOf;

volatile long g_sink;

}  // namespace

int main() {
    std::vector<std::string> keys = makeKeys();
    std::vector<GTWStringRef> refs;
    refs.reserve(kKeys);
    for (const std::string& k : keys) {
        refs.emplace_back(k.data(), static_cast<int32_t>(k.size()), true);
    }
    std::vector<int> values(kKeys);

    // Insert phase: a fresh table each round.
    double oursInsert = bestOf([&] {
        GTWHashTable<GTWStringRef, int> table;
        table.initialize(131071, false);
        for (int i = 0; i < kKeys; ++i) {
            refs[i].setHasher(refs[i].getHasher());  // drop any kept hash
            table.insert(&refs[i], &values[i]);
        }
        g_sink = table.entries();
    });
    double theirsInsert = bestOf([&] {
        std::unordered_map<std::string_view, int*> map;
        map.reserve(kKeys);
        for (int i = 0; i < kKeys; ++i) {
            map.emplace(std::string_view(keys[i]), &values[i]);
        }
        g_sink = static_cast<long>(map.size());
    });

    // Lookup phase: every key through a fresh probe (copied text, no kept hash).
    std::vector<std::string> probes(keys);
    GTWHashTable<GTWStringRef, int> table;
    table.initialize(131071, false);
    for (int i = 0; i < kKeys; ++i) {
        table.insert(&refs[i], &values[i]);
    }
    std::unordered_map<std::string_view, int*> map;
    map.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        map.emplace(std::string_view(keys[i]), &values[i]);
    }
    double oursFind = bestOf([&] {
        long found = 0;
        for (int i = 0; i < kKeys; ++i) {
            GTWStringRef probe(probes[i].data(), static_cast<int32_t>(probes[i].size()), true);
            found += table.findValue(probe) != nullptr;
        }
        g_sink = found;
    });
    // The same lookups with probes that already hold their hash, as a request's keys do once
    // they have been hashed (std::unordered_map hashes on every find).
    std::vector<GTWStringRef> kept;
    kept.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        kept.emplace_back(probes[i].data(), static_cast<int32_t>(probes[i].size()), true);
        kept.back().hash();
    }
    double oursFindKept = bestOf([&] {
        long found = 0;
        for (int i = 0; i < kKeys; ++i) {
            found += table.findValue(kept[i]) != nullptr;
        }
        g_sink = found;
    });
    double theirsFind = bestOf([&] {
        long found = 0;
        for (int i = 0; i < kKeys; ++i) {
            found += map.find(std::string_view(probes[i])) != map.end();
        }
        g_sink = found;
    });

    double ours = oursInsert + oursFind;
    double theirs = theirsInsert + theirsFind;
    std::printf("%d header-like keys, best of %d rounds\n", kKeys, ksbench::kRounds);
    std::printf("  insert: GTWHashTable %7.2f ms, std::unordered_map %7.2f ms\n", oursInsert,
                theirsInsert);
    std::printf("  find:   GTWHashTable %7.2f ms, std::unordered_map %7.2f ms\n", oursFind,
                theirsFind);
    std::printf("  find with kept probe hashes: GTWHashTable %7.2f ms\n", oursFindKept);
    std::printf("ratio (GTWHashTable / std::unordered_map): %.2f\n", ours / theirs);
    return 0;
}
