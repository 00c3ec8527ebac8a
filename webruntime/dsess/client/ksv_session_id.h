// Session identifiers of the session client, the per-replica-set signing keys and the pool of
// ready identifiers. An external identifier is "<internal>_<version block>_<signature>": the
// internal identifier (base64 of 32 random bytes and a 6-byte host value), the base64 of the
// session version (network order) and the low byte of the key version, and the base64
// HMAC-SHA1 under that key of "<internal>_<version block>" (neither part can be changed
// without the key). The key table (one per replica set)
// holds the keys newest first and expires superseded ones on its own thread; the pool keeps
// identifiers signed ahead of time, refilled on its own thread. Each object has its own locks.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/icc.h"
#include "webruntime/webcore/vrwthread.h"

inline constexpr uint32_t KSV_INIT_FAILED = 0x38a0a12c;
inline constexpr uint32_t KSV_GENERAL_FAILURE = 0x38a0a12d;
inline constexpr uint32_t KSV_KEY_NOT_FOUND = 0x38a0a131;
inline constexpr uint32_t KSV_NO_KEYS = 0x38a0a132;
inline constexpr uint32_t KSV_INVALID_ID = 0x38a0a13b;
inline constexpr uint32_t KSV_NO_MEMORY = 0x38cf0096;

inline constexpr int KSV_INTERNAL_MAX = 54;
inline constexpr int KSV_EXTERNAL_SIZE = 97;

// A signing key: its bytes and, where the crypto context offers it, its HMAC-SHA1 states
// prepared once (signatures are made and checked on every request).
struct VRWKSVKey {
    std::vector<unsigned char> bytes;
    ICC_HMAC_SHA1_KEY mac{};
    bool prepared = false;
};

class VRWKSVKeyTable {
  public:
    VRWKSVKeyTable();
    VRWKSVKeyTable(const VRWKSVKeyTable&) = delete;
    VRWKSVKeyTable& operator=(const VRWKSVKeyTable&) = delete;
    ~VRWKSVKeyTable();

    uint32_t initialize(int keyTime, const char* replica, const char* replicaSet);
    uint32_t add(const char* keyText, int version, int age);
    void clear();
    // On success the read lock stays held until release.
    uint32_t getByVersion(uint8_t versionByte, const VRWKSVKey** key);
    uint32_t getCurrent(int* version, const VRWKSVKey** key);
    // The key of a version and the newest key's version, from the calling thread's copy of the table, which is taken again under the read
    // lock whenever the table has changed since; no lock is held afterwards, and the key stays
    // valid until the thread's next look-up or currentVersion. Checking cookies on many threads
    // at once then shares no lock.
    uint32_t lookup(uint8_t versionByte, const VRWKSVKey** key, int* current);
    // The newest key's version, from the same copy.
    uint32_t currentVersion(int* version);
    void release();
    void stopExpiry();
    void shutdown();
    // One expiry pass at the given time (the thread runs it every 30 seconds).
    void expire(int64_t now);

    struct ThreadCopy;

  private:
    struct Key {
        VRWKSVKey key;
        int version;
        int64_t expiry;  // 0 while newest
    };
    void expiryBody();
    // The calling thread's copy of the table, taken again when the table changed; null when
    // the read lock fails.
    ThreadCopy* threadCopy();

    void changed() { generation_.fetch_add(1, std::memory_order_release); }

    bool initialized_ = false;
    const uint64_t id_;
    std::atomic<uint64_t> generation_{1};
    int keyTime_ = 0;
    std::vector<Key> keys_;  // newest first
    vrwthread_rwlock lock_{};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
    bool running_ = false;
    std::string replica_ = "<unknown>";
    std::string replicaSet_ = "<unknown>";
};

class VRWKSVSessionID {
  public:
    VRWKSVSessionID();
    uint32_t importExternal(const char* text);
    uint32_t setInternal(const char* text, uint32_t version);
    uint32_t makeExternal(VRWKSVKeyTable* keys);
    uint32_t check(bool verify, VRWKSVKeyTable* keys, bool* notCurrent);
    uint32_t internalOut(char* buffer) const;
    uint32_t externalOut(char* buffer) const;
    // The same internal identifier and, for the same version block, the same signature; for
    // another version block, signatures that both verify under the keys (none: no match).
    uint32_t compare(const VRWKSVSessionID& other, VRWKSVKeyTable* keys = nullptr) const;
    void reset();
    uint32_t version() const { return version_; }
    const char* text() const { return imported_ ? importedText_ : text_; }
    int internalLength() const { return internalLength_; }

    VRWKSVSessionID* next = nullptr;

  private:
    // The signature checked under the key of the version block's key version; decoded: the
    // version block already decoded (5 bytes), or null.
    uint32_t verifySignature(VRWKSVKeyTable* keys, const unsigned char* decoded,
                             int* current) const;

    char text_[KSV_EXTERNAL_SIZE];
    const char* importedText_ = nullptr;
    bool internalMade_ = false;
    bool complete_ = false;
    bool imported_ = false;
    int internalLength_ = 0;
    int secondSeparator_ = 0;
    uint8_t keyVersion_ = 0;
    uint32_t version_ = 0;
};

class VRWKSVSessionIDPool {
  public:
    VRWKSVSessionIDPool() = default;
    VRWKSVSessionIDPool(const VRWKSVSessionIDPool&) = delete;
    VRWKSVSessionIDPool& operator=(const VRWKSVSessionIDPool&) = delete;
    ~VRWKSVSessionIDPool();

    uint32_t initialize(int size, VRWKSVKeyTable* keys);
    uint32_t take(VRWKSVSessionID* out);
    void flush();
    void shutdown();
    int readyCount();

  private:
    void refillBody();

    int size_ = 0;
    VRWKSVKeyTable* keys_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cond_;
    int readyCount_ = 0;
    VRWKSVSessionID* ready_ = nullptr;
    VRWKSVSessionID* pending_ = nullptr;
    bool demand_ = false;
    bool stopping_ = false;
    bool initialized_ = false;
    std::thread thread_;
};

// Identifier texts safe for traces: the internal part and the version block, never the
// signature.
// A session identifier as the trace shows it: "<id " and eight hex digits of a hash of its
// internal part (the text before the first "_": the whole of an internal identifier) and ">".
// The lines of one session can be told apart, and the trace holds nothing that a client could
// present as its session cookie. Null gives "NULL".
std::string ksv_trace_id(const char* id);
