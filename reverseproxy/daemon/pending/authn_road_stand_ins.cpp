/*
 * Creates session keys and entries, keeps original URLs and records redirects in memory. The
 * forced failure status is an atomic that create_session_entry reads first, and the redirect list
 * is touched only under g_mutex, so both can be used from several threads.
 */
#include "reverseproxy/daemon/pending/authn_road_stand_ins.h"

#include <atomic>
#include <mutex>
#include <new>

#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/session/vx_local_cache_key.h"

namespace {

std::atomic<unsigned long> g_create_failure{0};
std::mutex g_mutex;
std::vector<std::string> g_redirects;

}  // namespace

unsigned long create_session_entry(h_s_t* /*context*/, unsigned int /*keyTypes*/,
                                   VXCacheKey** key, VXCredsCacheEntry** entry) {
    // A forced failure returns before *key and *entry are touched.
    if (unsigned long failure = g_create_failure.load()) {
        return failure;
    }
    unsigned long status = 0;
    // A key or entry that the caller brings is kept; only null ones are filled in.
    if (*key == nullptr) {
        auto* made = new (std::nothrow) VXLocalCacheKey("default");
        if (made == nullptr) {
            return 0x38cf0096;  // NTXWA0150E
        }
        made->makeRandomKey(&status);
        // The key is handed out only after its random value was made, so a failure here leaves
        // *key null.
        if (status != 0) {
            delete made;
            return status;
        }
        *key = made;
    }
    // If this fails, a key made above stays in *key and is still the caller's to delete.
    if (*entry == nullptr) {
        *entry = VXCredsCacheEntry::getNewEntry(&status);
    }
    return status;
}

bool set_last_url(h_s_t* /*context*/, HTTPRequest* /*request*/, VXCredsCacheEntry* entry,
                  const char* url, bool force) {
    // The first URL wins: with "/a" kept, "/b" is refused unless force is set.
    if (entry == nullptr || url == nullptr || (entry->hasOrigUrl() != 0 && !force)) {
        return false;
    }
    entry->setOrigUrl(url);
    return true;
}

void redirect_to_url(h_s_t* /*context*/, const char* url) {
    if (url == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_redirects.emplace_back(url);
}

void authn_road_fail_create_session(unsigned long status) { g_create_failure.store(status); }

std::vector<std::string> authn_road_redirects() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made under the lock, so the caller can walk it while more redirects are
    // recorded.
    return g_redirects;
}

void authn_road_redirects_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_redirects.clear();
}
