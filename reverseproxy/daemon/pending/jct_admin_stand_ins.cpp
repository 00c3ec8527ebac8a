/*
 * Keeps a mutex-guarded list of raw junction pointers, which mounting fills and the path look-up
 * scans. The look-up hands back the stored pointer itself, and a release only counts the non-null
 * calls.
 */
#include "reverseproxy/daemon/pending/jct_admin_stand_ins.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "reverseproxy/daemon/pending/junction_stand_ins.h"

namespace {

std::mutex g_mounted_mutex;
std::vector<Junction*> g_mounted;

}  // namespace

std::atomic<int> jct_release_junction_calls{0};

void jct_release_junction(Junction* junction) {
    if (junction != nullptr) {
        ++jct_release_junction_calls;
    }
}

Junction* jct_find_junction(const char* path) {
    std::lock_guard<std::mutex> lock(g_mounted_mutex);
    Junction* found = nullptr;
    size_t best = 0;
    for (Junction* j : g_mounted) {
        const std::string& point = j->junction_point;
        // The root counts as length 0, so it wins only when nothing longer covers the path: with
        // "/" and "/app" mounted, "/app/x" gives "/app", but "/apple" gives "/" because path[4] is
        // 'l'.
        size_t n = point == "/" ? 0 : point.size();
        bool covers = path != nullptr && strncmp(path, point.c_str(), n) == 0 &&
                      (path[n] == '/' || path[n] == '\0' || point == "/");
        // The strict comparison keeps the first mounted of two equal points.
        if (covers && (found == nullptr || n > best)) {
            found = j;
            best = n;
        }
    }
    return found;
}

void jct_stand_in_mount(Junction* junction) {
    std::lock_guard<std::mutex> lock(g_mounted_mutex);
    if (junction == nullptr) {
        g_mounted.clear();
    } else {
        g_mounted.push_back(junction);
    }
}

VxHost* jct_find_virtual_host(VxConnector*, HTTPRequest*) {
    return nullptr;
}
