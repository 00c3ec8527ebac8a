// The decision cache and its expiry monitor.
#include "webruntime/azn/oauth/oauth_cache.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "platform/kspthread/kspthread.h"
#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwthread.h"

namespace {

void log_code(uint32_t msg, int code) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, msg, "%d", code);
}

}  // namespace

// An empty federation id is replaced by the default one, so a request that names the default and a
// request that names none share one entry. The query string is not part of the key. loadData
// stores the method, scheme, host and path only when it succeeds, so build the key after a
// successful load.
std::string vrwoauth_cache_key(const VRWOAuthData& data) {
    // NUL cannot occur in the attribute texts, so the parts cannot run into each other.
    const std::string& fedId = data.value(VRWOAuthData::kFedId);
    std::string key = data.value(VRWOAuthData::kAccessToken);
    for (const std::string* part :
         {&(fedId.empty() ? data.defaultFedId() : fedId), &data.mode(),
          &data.value(VRWOAuthData::kMethod), &data.value(VRWOAuthData::kScheme),
          &data.value(VRWOAuthData::kHost), &data.value(VRWOAuthData::kPath)}) {
        key += '\0';
        key += *part;
    }
    return key;
}

std::string vrwoauth_key_digest(std::string_view key) {
    // FNV-1a over the whole key, 32 bits shown: enough to follow one key through a trace.
    uint64_t h = 14695981039346656037ull;
    // The cast keeps bytes above 0x7f from being sign-extended into the upper bits of h. At the
    // end the upper half is folded into the lower: the key "a" hashes to af63dc4c8601ec8c, which
    // is shown as 296230c0.
    for (char c : key) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%08" PRIx32, static_cast<uint32_t>(h ^ (h >> 32)));
    return buf;
}

VRWOAuthResponseCache::VRWOAuthResponseCache(uint32_t maxSize) { entries_.setMaxSize(maxSize); }

VRWOAuthResponseCache::~VRWOAuthResponseCache() { stop(); }

// Virtual so that a derived class can make the thread creation fail. Only start calls it, never
// the constructor, so an override takes effect.
int VRWOAuthResponseCache::createMonitor(pthread_t* thread) {
    return vrwthread_create(thread, nullptr, &VRWOAuthResponseCache::monitorStart, this);
}

uint32_t VRWOAuthResponseCache::start() {
    if (started_) {
        return 0;
    }
    int rc = _pthread_mutex_init(&lock_, nullptr);
    if (rc != 0) {
        log_code(VRWOAUTH_MSG_MUTEX_INIT, rc);
        return VRWOAUTH_S_CACHE_START;
    }
    rc = _pthread_cond_init(&wake_, nullptr);
    if (rc != 0) {
        log_code(VRWOAUTH_MSG_COND_INIT, rc);
        _pthread_mutex_destroy(&lock_);
        return VRWOAUTH_S_CACHE_START;
    }
    // An earlier stop leaves the flag true. It has to be cleared before the thread exists, since
    // the monitor tests it before its first wait.
    stop_ = false;
    rc = createMonitor(&monitor_);
    if (rc != 0) {
        // Nothing stays made: the module answers no decision from a half-made cache.
        log_code(VRWOAUTH_MSG_THREAD_CREATE, rc);
        _pthread_cond_destroy(&wake_);
        _pthread_mutex_destroy(&lock_);
        return VRWOAUTH_S_CACHE_START;
    }
    started_ = true;
    return 0;
}

// The flag is set under the lock, so the monitor sees it either before it waits or on being woken.
// The join must come before the lock and the condition are destroyed, because the monitor uses
// both until it returns.
uint32_t VRWOAuthResponseCache::stop() {
    if (!started_) {
        entries_.clear();
        return 0;
    }
    _pthread_mutex_lock(&lock_);
    stop_ = true;
    _pthread_cond_broadcast(&wake_);
    _pthread_mutex_unlock(&lock_);
    _pthread_join(monitor_, nullptr);
    _pthread_mutex_lock(&lock_);
    entries_.clear();
    _pthread_mutex_unlock(&lock_);
    _pthread_cond_destroy(&wake_);
    _pthread_mutex_destroy(&lock_);
    started_ = false;
    return 0;
}

void VRWOAuthResponseCache::setMaxSize(uint32_t n) {
    // Before start the mutex is not initialised and no monitor runs, so the container is used
    // without locking. This lets the limit be set ahead of start.
    if (!started_) {
        entries_.setMaxSize(n);
        return;
    }
    _pthread_mutex_lock(&lock_);
    entries_.setMaxSize(n);
    _pthread_mutex_unlock(&lock_);
}

size_t VRWOAuthResponseCache::size() {
    if (!started_) {
        return entries_.size();
    }
    _pthread_mutex_lock(&lock_);
    size_t n = entries_.size();
    _pthread_mutex_unlock(&lock_);
    return n;
}

uint64_t VRWOAuthResponseCache::sweeps() {
    if (!started_) {
        return sweeps_;
    }
    _pthread_mutex_lock(&lock_);
    uint64_t n = sweeps_;
    _pthread_mutex_unlock(&lock_);
    return n;
}

// A hit also makes the entry the most recently used. The reference is taken under the lock, so the
// decision stays alive for the caller even if the entry is dropped right after the unlock.
VRWRef<VRWOAuthRSTR> VRWOAuthResponseCache::getRSTR(std::string_view key) {
    if (!started_) {
        return {};
    }
    _pthread_mutex_lock(&lock_);
    VRWRef<VRWOAuthRSTR> r = entries_.get(key, true);
    if (r) {
        const int64_t left = r->expiry() - now();
        VRWOAUTH_TRACE(9, "OAuth authorization decision expires in: %.2f seconds",
                       static_cast<double>(left));
        // A decision is already expired in the second of its expiry: with expiry 1000100 it is
        // answered at 1000099 (left is 1) and dropped at 1000100 (left is 0).
        if (left <= 0) {
            VRWOAUTH_TRACE(9,
                           "VRWOAuthResponseCache::getRSTR: Deleting the authorization decision "
                           "for the expired token [%s] from the cache.",
                           vrwoauth_key_digest(key).c_str());
            entries_.erase(key);
            r = VRWRef<VRWOAuthRSTR>();
        }
    }
    _pthread_mutex_unlock(&lock_);
    return r;
}

// The cache takes its own reference and the caller keeps its own. An existing entry for the key is
// replaced, and with a limit of 0 the new entry is trimmed away at once.
void VRWOAuthResponseCache::add(std::string_view key, VRWOAuthRSTR* response) {
    if (!started_ || response == nullptr) {
        return;
    }
    VRWRef<VRWOAuthRSTR> ref(response);
    std::string copy(key);
    _pthread_mutex_lock(&lock_);
    entries_.put(copy, std::move(ref));
    _pthread_mutex_unlock(&lock_);
}

void* VRWOAuthResponseCache::monitorStart(void* self) {
    static_cast<VRWOAuthResponseCache*>(self)->monitorExpiredResponses();
    return nullptr;
}

void VRWOAuthResponseCache::monitorExpiredResponses() {
    int rc = _pthread_mutex_lock(&lock_);
    if (rc != 0) {
        log_code(VRWOAUTH_MSG_LOCK, rc);
        return;
    }
    // The flag is tested before each wait, so a stop that came before this thread first got the
    // lock is not missed.
    while (!stop_) {
        struct timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += sweepMs_ / 1000;
        // The wait takes an absolute time. An interval of 5 ms adds 0 seconds and 5000000 ns; from
        // 999000000 ns that makes 1004000000, carried to one more second and 4000000 ns. Both
        // parts are below one second, so one carry is enough.
        deadline.tv_nsec += (sweepMs_ % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        VRWOAUTH_TRACE(9,
                       "VRWOAuthResponseCache::monitorExpiredResponses: Cache expiry monitor is "
                       "going to sleep for [%i] seconds.",
                       static_cast<int>(sweepMs_ / 1000));
        rc = _pthread_cond_timedwait(&wake_, &lock_, &deadline);
        if (rc != 0 && rc != KS_PTHREAD_TIMEDOUT) {
            log_code(VRWOAUTH_MSG_WAIT, rc);
            // An unexpected wait error ends the monitor without another sweep. The cache stays
            // started, and look-ups still drop the expired decisions they meet.
            stop_ = true;
            continue;
        }
        const int64_t t = now();
        // The keys are copied because entries are erased during the walk. The lock is held for the
        // whole sweep, and the look-up without touch leaves the recency order as the callers made
        // it.
        std::vector<std::string> keys = entries_.keys();
        VRWOAUTH_TRACE(9,
                       "VRWOAuthResponseCache::monitorExpiredResponses: There are currently [%i] "
                       "responses in the cache.",
                       static_cast<int>(keys.size()));
        for (const std::string& k : keys) {
            VRWRef<VRWOAuthRSTR> r = entries_.get(k, false);
            if (r && r->expiry() <= t) {
                VRWOAUTH_TRACE(9,
                               "VRWOAuthResponseCache::monitorExpiredResponses: Deleting the "
                               "authorization decision for the expired token [%s] from the cache.",
                               vrwoauth_key_digest(k).c_str());
                entries_.erase(k);
            }
        }
        ++sweeps_;
    }
    rc = _pthread_mutex_unlock(&lock_);
    if (rc != 0) {
        log_code(VRWOAUTH_MSG_UNLOCK, rc);
    }
}
