#include "webplugin/proxy/stats/stats_mgr.h"

#include <new>

namespace {
std::atomic<GTWStatsMgr*> g_stats{nullptr};
}

GTWStatsMgr* GTWStatsMgr::create() {
    GTWStatsMgr* s = g_stats.load();
    if (s == nullptr) {
        auto* fresh = new (std::nothrow) GTWStatsMgr;
        if (fresh != nullptr && !g_stats.compare_exchange_strong(s, fresh))
            delete fresh;
        else
            s = fresh;
    }
    return s;
}

GTWStatsMgr* GTWStatsMgr::instance() {
    return g_stats.load();
}

void GTWStatsMgr::destroy() {
    delete g_stats.exchange(nullptr);
}
