// The OAuth service's decision cache: permitted bearer-token decisions (the token service's
// answers) in a size-limited least-recently-used container under one mutex, with a monitor
// thread that drops expired decisions every sweep interval (30 seconds).
//
// A decision is keyed by the token together with the request it was made for (applies-to
// address, mode, method, scheme, host and path), so that a permit is never reused for another
// host, path or federation id. Traces name a key by a short digest, never by its token.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webruntime/azn/oauth/oauth_wstrust.h"

inline constexpr uint32_t VRWOAUTH_S_CACHE_START = 0x38cf013a;
inline constexpr uint32_t VRWOAUTH_MSG_MUTEX_INIT = 0x38ad51c6;
inline constexpr uint32_t VRWOAUTH_MSG_COND_INIT = 0x38ad51ca;
inline constexpr uint32_t VRWOAUTH_MSG_THREAD_CREATE = 0x38ad51c2;
inline constexpr uint32_t VRWOAUTH_MSG_LOCK = 0x38ad51c8;
inline constexpr uint32_t VRWOAUTH_MSG_UNLOCK = 0x38ad51c9;
inline constexpr uint32_t VRWOAUTH_MSG_WAIT = 0x38ad51cc;

// A counted reference to a VRWRefCount object.
template <typename T>
class VRWRef {
  public:
    VRWRef() = default;
    explicit VRWRef(T* p) : p_(p) {
        if (p_ != nullptr) {
            p_->addRef();
        }
    }
    VRWRef(const VRWRef& o) : VRWRef(o.p_) {}
    VRWRef(VRWRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    VRWRef& operator=(VRWRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~VRWRef() {
        if (p_ != nullptr) {
            p_->release();
        }
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// Least-recently-used container: a recency list (front: most recently used) and an ordered
// index into it. Not locked: its owner locks.
template <typename K, typename V>
class VRWLRUCache {
  public:
    // The value, or an empty one; with touch the entry becomes the most recently used.
    V get(std::string_view key, bool touch) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            return V();
        }
        if (touch) {
            list_.splice(list_.begin(), list_, it->second);
        }
        return it->second->second;
    }
    void put(const K& key, V value) {
        erase(key);
        list_.emplace_front(key, std::move(value));
        index_.emplace(list_.front().first, list_.begin());
        trim();
    }
    void erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) {
            return;
        }
        auto pos = it->second;
        index_.erase(it);
        list_.erase(pos);
    }
    void setMaxSize(uint32_t n) {
        max_ = n;
        trim();
    }
    uint32_t maxSize() const { return max_; }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(list_.size());
        for (const auto& e : list_) {
            out.push_back(e.first);
        }
        return out;
    }
    size_t size() const { return list_.size(); }
    void clear() {
        index_.clear();
        list_.clear();
    }

  private:
    void trim() {
        while (list_.size() > max_) {
            index_.erase(list_.back().first);
            list_.pop_back();
        }
    }
    using List = std::list<std::pair<K, V>>;
    List list_;
    std::map<K, typename List::iterator, std::less<>> index_;
    uint32_t max_ = 0;
};

// The cache key of a request's bearer decision.
std::string vrwoauth_cache_key(const VRWOAuthData& data);
// A short digest of a key, for traces.
std::string vrwoauth_key_digest(std::string_view key);

class VRWOAuthResponseCache {
  public:
    using Clock = std::function<int64_t()>;
    explicit VRWOAuthResponseCache(uint32_t maxSize = 0);
    VRWOAuthResponseCache(const VRWOAuthResponseCache&) = delete;
    VRWOAuthResponseCache& operator=(const VRWOAuthResponseCache&) = delete;
    virtual ~VRWOAuthResponseCache();

    // Makes the lock, the condition and the monitor thread: 0, or VRWOAUTH_S_CACHE_START with
    // nothing left made (a later start may be tried). A started cache answers 0.
    uint32_t start();
    // Ends the monitor (it sweeps once more), drops every decision and the lock. 0.
    uint32_t stop();
    bool started() const { return started_; }

    // The decision cached for the key, or an empty reference; an expired one is dropped.
    VRWRef<VRWOAuthRSTR> getRSTR(std::string_view key);
    void add(std::string_view key, VRWOAuthRSTR* response);
    void setMaxSize(uint32_t n);
    size_t size();

    // Test seams: the clock that expiries are compared with, and the sweep interval.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setSweepInterval(int64_t milliseconds) { sweepMs_ = milliseconds; }
    // The monitor's number of finished sweeps.
    uint64_t sweeps();

  protected:
    // Starts the monitor thread; 0 or an error number.
    virtual int createMonitor(pthread_t* thread);

  private:
    static void* monitorStart(void* self);
    void monitorExpiredResponses();
    int64_t now() const { return clock_ ? clock_() : static_cast<int64_t>(::time(nullptr)); }

    bool started_ = false;
    VRWLRUCache<std::string, VRWRef<VRWOAuthRSTR>> entries_;
    pthread_mutex_t lock_{};
    pthread_cond_t wake_{};
    pthread_t monitor_{};
    bool stop_ = false;
    uint64_t sweeps_ = 0;
    Clock clock_;
    int64_t sweepMs_ = 30000;
};
