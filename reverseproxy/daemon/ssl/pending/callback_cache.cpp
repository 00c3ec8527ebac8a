/*
 * One mutex guards a process-wide set of ids, so adding an id twice keeps one entry and a single
 * remove clears it.
 */
#include "reverseproxy/daemon/ssl/pending/callback_cache.h"

#include <mutex>
#include <set>
#include <string>

namespace {
std::mutex g_mutex;
std::set<std::string> g_ids;
unsigned g_creations = 0;
}  // namespace

unsigned callback_cache_create() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return ++g_creations;
}

void callback_cache_add(const char* id, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The explicit length allows ids with zero bytes.
    g_ids.emplace(id, length);
}

bool callback_cache_remove(const char* id, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ids.erase(std::string(id, length)) != 0;
}
