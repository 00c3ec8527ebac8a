// A session's single-sign-on tokens for individual junctions: one token list per junction
// name, shared by the session's cache entry and the requests that work with the session,
// reference counted (an atomic count). One mutex guards the table and the lists; a busy flag
// with a condition lets one request fetch new tokens for the session while the others wait
// for its result.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// One token; value is malloc'd and owned, null for none; expiry 0 never expires.
struct VXJunctionToken {
    char* value;
    int64_t expiry;

    bool isValid(int64_t now) const { return value != nullptr && (expiry == 0 || expiry >= now); }
    void clear();
};

class VXJunctionTokenList {
  public:
    static constexpr int32_t kInlineSlots = 20;

    VXJunctionTokenList();
    VXJunctionTokenList(const VXJunctionTokenList&) = delete;
    VXJunctionTokenList& operator=(const VXJunctionTokenList&) = delete;
    ~VXJunctionTokenList();

    // The first valid token from the position on, or null at the end. With advance the
    // position moves past it (each token handed out once, in turn); without, it stays.
    const char* next(int64_t now = static_cast<int64_t>(time(nullptr)));
    // Frees every value and makes room for count tokens, all null; the caller fills each
    // slot's value (handing it over) and expiry. Null when the slots cannot be allocated
    // (the list is then empty).
    VXJunctionToken* reset(int32_t count, bool advance);
    int32_t getCount() const { return m_count; }
    int32_t getOverflowCapacity() const { return m_capacity; }
    const VXJunctionToken* getSlots() const { return m_slots; }

  private:
    void freeValues();

    VXJunctionToken m_inline[kInlineSlots];
    VXJunctionToken* m_overflow = nullptr;
    int32_t m_capacity = 0;
    VXJunctionToken* m_slots;
    int32_t m_count = 0;
    int32_t m_position = 0;
    bool m_advance = true;
};

class VXJunctionSessionInfoLock;

class VXJunctionSessionInfo {
  public:
    VXJunctionSessionInfo();
    VXJunctionSessionInfo(const VXJunctionSessionInfo&) = delete;
    VXJunctionSessionInfo& operator=(const VXJunctionSessionInfo&) = delete;

    uint32_t addRef();
    // The release that drops the last reference deletes the object.
    uint32_t release();
    // With the mutex held: claimed true and 0 when nobody updates; otherwise claimed false
    // after one wait on the condition (the mutex is given up meanwhile).
    uint32_t claimUpdate(bool* claimed);
    // With the mutex held: ends the claim and wakes the waiters.
    uint32_t releaseUpdate();

    // The fetch of a junction's tokens from the token service; fills tokens (handing over each
    // value) and returns 0, or a failure status.
    using Fetch = std::function<uint32_t(std::vector<VXJunctionToken>& tokens)>;
    // The next token of the junction (copied into out), fetching new ones when the list has no
    // valid token: one request fetches while the others wait for its result. 0 with an empty
    // out when none is to be had; a lock or fetch failure gives its status.
    uint32_t getToken(const char* junction, bool advance, const Fetch& fetch, std::string* out);

    int32_t getRefCount() const { return m_refs.load(std::memory_order_relaxed); }

  private:
    friend class VXJunctionSessionInfoLock;
    ~VXJunctionSessionInfo();

    pthread_mutex_t m_mutex;
    pthread_cond_t m_condition;
    bool m_mutexMade = false;
    bool m_conditionMade = false;
    bool m_busy = false;
    std::atomic<int32_t> m_refs{0};
    std::unordered_map<std::string, VXJunctionTokenList*> m_tokens;
};

// Holds one info's mutex and the token list it found; both null when it holds nothing.
class VXJunctionSessionInfoLock {
  public:
    VXJunctionSessionInfoLock() = default;
    VXJunctionSessionInfoLock(const VXJunctionSessionInfoLock&) = delete;
    VXJunctionSessionInfoLock& operator=(const VXJunctionSessionInfoLock&) = delete;
    ~VXJunctionSessionInfoLock() { unlock(); }

    // Locks the info and finds (or creates) the junction's list.
    uint32_t lock(VXJunctionSessionInfo* info, const char* junction);
    uint32_t unlock();
    VXJunctionSessionInfo* getInfo() const { return m_info; }
    VXJunctionTokenList* getList() const { return m_list; }

  private:
    VXJunctionSessionInfo* m_info = nullptr;
    VXJunctionTokenList* m_list = nullptr;
};

// A holder of one reference to a junction session information. A trivial type, so that the
// request context (cleared as bytes per request) can hold one: a zeroed holder holds nothing,
// one declared elsewhere starts empty with {}, and the owner calls reset when done (no
// destructor does).
// A copy shares the pointer without a reference of its own: take references with assign.
class VXJunctionSessionInfoRef {
  public:
    uint32_t reset();
    // Holds info (and a reference to it) in place of the object held; the same object
    // changes nothing.
    uint32_t assign(VXJunctionSessionInfo* info);
    VXJunctionSessionInfo* get() const { return m_info; }

  private:
    VXJunctionSessionInfo* m_info;
};
