/*
 * Makes, signs and checks session identifiers, whose text is an internal part, a version block and
 * a signature joined by '_'. The signature is an HMAC-SHA1 over everything before the second '_',
 * under the key whose version's low byte stands in the block. Signing holds the key table's read
 * lock while it uses the newest key; checking finds keys in a per-thread copy, refreshed when the
 * table's generation changes. The pool hands out copies of identifiers signed ahead, and its
 * thread signs the used objects again. The crypto context, the digest and the host bytes are
 * shared by the process and set up once, and without them signing and checking fail.
 */
#include "webruntime/dsess/client/ksv_session_id.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

constexpr uint32_t kMacFailed = 0x38a0a097;      // NTXDS0151E
constexpr uint32_t kCryptoFailed = 0x38a0a13a;   // NTXDS0314E
constexpr uint32_t kKeyMissing = 0x38a0a130;     // NTXDS0304E
constexpr uint32_t kNoKeysFor = 0x38a0a143;      // NTXDS0323E

// Written once by setup_once() and read without a lock afterwards. The other fields may be used
// only when available is true.
struct Facility {
    unsigned char host[6] = {};
    ICC_t* ctx = nullptr;
    const ICC_EVP_MD* sha1 = nullptr;
    bool available = false;
};
Facility g_facility;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// The host value: an application-specific digest of the machine identifier (or, without one,
// of the host name), so that identifiers do not carry the network card's address.
bool host_value(ICC_t* ctx, const ICC_EVP_MD* md, unsigned char out[6], std::string* why) {
    // The first file with a non-empty first line wins; source is cleared after a failed try, so
    // the test below sees only a usable value.
    std::string source;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        if (in && std::getline(in, source) && !source.empty()) {
            break;
        }
        source.clear();
    }
    if (source.empty()) {
        // One byte less than the buffer is offered, so the zero-filled array stays terminated even
        // if the name is cut off.
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
            *why = "no machine identifier and no host name";
            return false;
        }
        source = name;
    }
    // The label is hashed before the source, so the result differs from a plain digest of the same
    // machine identifier.
    static const char kLabel[] = "vrdsess host value v1:";
    ICC_EVP_MD_CTX* m = ICC_EVP_MD_CTX_new(ctx);
    unsigned char digest[ICC_EVP_MAX_MD_SIZE];
    bool ok = m != nullptr && ICC_EVP_DigestInit(ctx, m, md) == 1 &&
              ICC_EVP_DigestUpdate(ctx, m, kLabel, sizeof kLabel - 1) == 1 &&
              ICC_EVP_DigestUpdate(ctx, m, source.data(), static_cast<unsigned>(source.size())) == 1 &&
              ICC_EVP_DigestFinal(ctx, m, digest, nullptr) == 1;
    if (m != nullptr) {
        ICC_EVP_MD_CTX_free(ctx, m);
    }
    if (!ok) {
        *why = "digest failed";
        return false;
    }
    // Six of the digest's 20 bytes are kept; they become the tail of each generated internal
    // identifier.
    memcpy(out, digest, 6);
    return true;
}

// Runs once per process, so a failure here is final: available stays false and later calls do not
// try again. It is set last, after the context, the digest and the host bytes are all in place.
void setup_once() {
    ICC_t* ctx = VRWICCGetContext();
    if (ctx == nullptr) {
        return;
    }
    const ICC_EVP_MD* md = ICC_EVP_get_digestbyname(ctx, "SHA1");
    if (md == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kCryptoFailed, "%s", "ICC_EVP_get_digestbyname()");
        return;
    }
    std::string why;
    if (!host_value(ctx, md, g_facility.host, &why)) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kMacFailed, "%s%lx", why.c_str(), 1UL);
        return;
    }
    g_facility.ctx = ctx;
    g_facility.sha1 = md;
    g_facility.available = true;
}

// Every entry point that signs or checks calls this first. pthread_once makes concurrent first
// callers wait until the setup has ended, so g_facility is complete when it is read.
bool facility_ready() {
    pthread_once(&g_once, setup_once);
    return g_facility.available;
}

// Per-thread digest state, freed when the thread ends.
struct ThreadDigest {
    // Made on the thread's first unprepared HMAC and used again for later ones, which saves an
    // allocation per signature.
    ICC_EVP_MD_CTX* ctx = nullptr;
    ~ThreadDigest() {
        if (ctx != nullptr) {
            ICC_EVP_MD_CTX_free(g_facility.ctx, ctx);
        }
    }
};
thread_local ThreadDigest t_digest;

// RFC 2104 HMAC-SHA1: from the key's prepared states, else over the crypto core's digest.
uint32_t hmac_sha1(const VRWKSVKey& prepared, const char* data, size_t len, unsigned char out[20]) {
    // The prepared states already hold the key's two padded blocks, so only the data and the inner
    // digest remain to be hashed. The path below needs g_facility.ctx, so callers must have passed
    // facility_ready().
    if (prepared.prepared) {
        return ICC_HMAC_SHA1_prepared(&prepared.mac, reinterpret_cast<const unsigned char*>(data),
                                      len, out) == 1
                   ? 0
                   : KSV_GENERAL_FAILURE;
    }
    const std::vector<unsigned char>& key = prepared.bytes;
    ICC_t* ctx = g_facility.ctx;
    if (t_digest.ctx == nullptr) {
        t_digest.ctx = ICC_EVP_MD_CTX_new(ctx);
        if (t_digest.ctx == nullptr) {
            return KSV_NO_MEMORY;
        }
    }
    ICC_EVP_MD_CTX* m = t_digest.ctx;
    unsigned char block[64] = {};
    // A key longer than the 64-byte block is replaced by its 20-byte digest; a shorter one is used
    // as it is. In both cases the rest of the block stays zero, as HMAC requires.
    if (key.size() > 64) {
        if (ICC_EVP_DigestInit(ctx, m, g_facility.sha1) != 1 ||
            ICC_EVP_DigestUpdate(ctx, m, key.data(), static_cast<unsigned>(key.size())) != 1 ||
            ICC_EVP_DigestFinal(ctx, m, block, nullptr) != 1) {
            return KSV_GENERAL_FAILURE;
        }
    } else if (!key.empty()) {
        memcpy(block, key.data(), key.size());
    }
    unsigned char pad[64];
    unsigned char inner[ICC_EVP_MAX_MD_SIZE];
    for (int i = 0; i < 64; ++i) {
        pad[i] = block[i] ^ 0x36;
    }
    if (ICC_EVP_DigestInit(ctx, m, g_facility.sha1) != 1 ||
        ICC_EVP_DigestUpdate(ctx, m, pad, 64) != 1 ||
        ICC_EVP_DigestUpdate(ctx, m, data, static_cast<unsigned>(len)) != 1 ||
        ICC_EVP_DigestFinal(ctx, m, inner, nullptr) != 1) {
        return KSV_GENERAL_FAILURE;
    }
    for (int i = 0; i < 64; ++i) {
        pad[i] = block[i] ^ 0x5c;
    }
    // The second pass hashes the outer pad and the 20 bytes of the inner digest, not the data
    // again.
    unsigned char outer[ICC_EVP_MAX_MD_SIZE];
    if (ICC_EVP_DigestInit(ctx, m, g_facility.sha1) != 1 ||
        ICC_EVP_DigestUpdate(ctx, m, pad, 64) != 1 ||
        ICC_EVP_DigestUpdate(ctx, m, inner, 20) != 1 ||
        ICC_EVP_DigestFinal(ctx, m, outer, nullptr) != 1) {
        return KSV_GENERAL_FAILURE;
    }
    memcpy(out, outer, 20);
    return 0;
}

// The differences of all n bytes are gathered without an early exit, so the time taken does not
// tell how many leading bytes were right.
bool equal_constant_time(const unsigned char* a, const unsigned char* b, size_t n) {
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// The values of the standard base64 alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Values = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int8_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return t;
}();

// Decodes a canonical block without its final "=": every character from the alphabet, and
// exactly want bytes (a last group of n characters gives n - 1 bytes, its spare bits
// ignored). Runs on every request: one pass, no copy of the text.
bool decode_exact(const char* text, int len, unsigned char* out, uint32_t want) {
    if (len < 2) {
        return false;
    }
    const int body = len - 1;
    // Sixty characters decode to 45 bytes, the size of buf, so the loops below cannot run past it.
    if (body > 60) {
        return false;
    }
    const int rest = body % 4;
    // Checks the length before any character is read. For 5 bytes the text has 8 characters, so
    // body is 7 and 7 / 4 * 3 + 2 = 5; for 20 bytes it has 28, so body is 27 and 6 * 3 + 2 = 20.
    if (static_cast<uint32_t>(body / 4 * 3 + (rest >= 2 ? rest - 1 : 0)) != want) {
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char buf[45];
    uint32_t o = 0;
    int i = 0;
    // Whole groups of four: any byte outside the alphabet makes the OR of the values negative.
    for (; i + 4 <= body; i += 4) {
        const int v0 = kBase64Values[in[i]], v1 = kBase64Values[in[i + 1]],
                  v2 = kBase64Values[in[i + 2]], v3 = kBase64Values[in[i + 3]];
        if ((v0 | v1 | v2 | v3) < 0) {
            return false;
        }
        const uint32_t g = static_cast<uint32_t>(v0) << 18 | static_cast<uint32_t>(v1) << 12 |
                           static_cast<uint32_t>(v2) << 6 | static_cast<uint32_t>(v3);
        buf[o] = static_cast<unsigned char>(g >> 16);
        buf[o + 1] = static_cast<unsigned char>(g >> 8);
        buf[o + 2] = static_cast<unsigned char>(g);
        o += 3;
    }
    uint32_t group = 0;
    for (; i < body; ++i) {
        const int v = kBase64Values[in[i]];
        if (v < 0) {
            return false;
        }
        group = group << 6 | static_cast<uint32_t>(v);
    }
    if (rest >= 2) {
        // Moves the partial group to the top of 24 bits. Three characters hold 18 bits, are
        // shifted by 6 and give two bytes; two characters hold 12 bits, are shifted by 12 and give
        // one.
        group <<= 6 * (4 - rest);
        buf[o++] = static_cast<unsigned char>(group >> 16);
        if (rest == 3) {
            buf[o] = static_cast<unsigned char>(group >> 8);
        }
    }
    // The result is copied only after the whole text has decoded, so a failed call leaves out
    // unchanged.
    memcpy(out, buf, want);
    return true;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

// Gives a short tag for traces in place of the identifier itself. Hashing stops at the first '_',
// so the internal form and every external form of one session get the same tag.
std::string ksv_trace_id(const char* id) {
    if (id == nullptr) {
        return "NULL";
    }
    // FNV-1a, 32 bits: enough to tell a trace's sessions apart, far too few to stand for one.
    uint32_t h = 2166136261u;
    for (const char* p = id; *p != '\0' && *p != '_'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    char text[16];
    snprintf(text, sizeof text, "<id %08x>", h);
    return text;
}

// ---- Key table --------------------------------------------------------------------------

namespace {

// Table identifiers count up and are not used again, so a copy left in a thread by a destroyed
// table is not mistaken for that of a new table at the same address.
std::atomic<uint64_t> g_next_table_id{1};

// Limits how many tables one thread keeps copies of; a ninth table pushes out the copy that was
// made first.
constexpr size_t kCopiesPerThread = 8;

}  // namespace

// A thread's copy of a key table it checked identifiers with.
struct VRWKSVKeyTable::ThreadCopy {
    uint64_t table = 0;
    uint64_t generation = 0;
    int current = 0;
    std::vector<std::pair<int, VRWKSVKey>> keys;  // newest first
};

namespace {
thread_local std::vector<VRWKSVKeyTable::ThreadCopy> t_key_copies;
}  // namespace

VRWKSVKeyTable::VRWKSVKeyTable() : id_(g_next_table_id.fetch_add(1)) {}

VRWKSVKeyTable::~VRWKSVKeyTable() { shutdown(); }

// Finds or makes this thread's copy and brings it up to date. The lock is taken only when the
// generation has moved, so the usual call costs one atomic load. Returns null when the lock cannot
// be taken; the copy then keeps its old generation and the next call tries again.
VRWKSVKeyTable::ThreadCopy* VRWKSVKeyTable::threadCopy() {
    ThreadCopy* copy = nullptr;
    for (ThreadCopy& c : t_key_copies) {
        if (c.table == id_) {
            copy = &c;
            break;
        }
    }
    if (copy == nullptr) {
        if (t_key_copies.size() >= kCopiesPerThread) {
            t_key_copies.erase(t_key_copies.begin());
        }
        t_key_copies.emplace_back();
        copy = &t_key_copies.back();
        copy->table = id_;
    }
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (copy->generation != generation) {
        if (vrwthread_rwlock_rdlock(&lock_) != 0) {
            return nullptr;
        }
        // Read again under the lock: writers change the keys under the write lock, so this value
        // belongs to exactly the keys copied below. The value read before the lock could already
        // be out of date.
        copy->generation = generation_.load(std::memory_order_acquire);
        copy->keys.clear();
        for (const Key& k : keys_) {
            copy->keys.emplace_back(k.version, k.key);
        }
        copy->current = keys_.empty() ? 0 : keys_.front().version;
        vrwthread_rwlock_unlock(&lock_);
    }
    return copy;
}

// Finds a key by the low byte of its version, which is all an identifier carries: version 257
// answers to byte 1. The keys are newest first, so of two versions with the same low byte the
// newer is found. The pointer leads into the thread's copy and needs no release(), but it must not
// be kept past this thread's next call that may refresh or drop that copy.
uint32_t VRWKSVKeyTable::lookup(uint8_t versionByte, const VRWKSVKey** key, int* current) {
    const ThreadCopy* copy = threadCopy();
    if (copy == nullptr) {
        return KSV_GENERAL_FAILURE;
    }
    for (const auto& k : copy->keys) {
        if (static_cast<uint8_t>(k.first & 0xff) == versionByte) {
            *key = &k.second;
            *current = copy->current;
            return 0;
        }
    }
    VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kKeyMissing, "%d%s%s", static_cast<int>(versionByte),
            replica_.c_str(), replicaSet_.c_str());
    return KSV_KEY_NOT_FOUND;
}

uint32_t VRWKSVKeyTable::initialize(int keyTime, const char* replica, const char* replicaSet) {
    keyTime_ = keyTime;
    replica_ = replica != nullptr ? replica : "<unknown>";
    replicaSet_ = replicaSet != nullptr ? replicaSet : "<unknown>";
    if (vrwthread_rwlock_init(&lock_, nullptr) != 0) {
        return KSV_INIT_FAILED;
    }
    // Set before the thread starts, because expiryBody() ends as soon as it finds running_ false.
    running_ = true;
    try {
        thread_ = std::thread([this] { expiryBody(); });
    } catch (const std::system_error&) {
        vrwthread_rwlock_destroy(&lock_);
        running_ = false;
        return KSV_INIT_FAILED;
    }
    // Set only when both the lock and the thread exist; clear() and shutdown() do nothing until
    // then, so they do not touch a lock that was never made or is already destroyed.
    initialized_ = true;
    return 0;
}

// Makes the given key the current one, so keys must be added from oldest to newest. Decoding and
// preparing happen before the lock is taken, which keeps readers waiting only for the insertion.
// The trace shows a fixed word instead of the key.
uint32_t VRWKSVKeyTable::add(const char* keyText, int version, int age) {
    KSV_TRACE(5, "Adding a new key: %s v%d\n", "<key>", version);
    if (keyText == nullptr) {
        return KSV_NO_MEMORY;
    }
    size_t len = strlen(keyText);
    if (len > 1 << 20) {
        return KSV_NO_MEMORY;
    }
    Key k;
    k.key.bytes.resize(len + 1);
    uint32_t got = 0;
    base64_std_decode2(keyText, static_cast<uint32_t>(len), k.key.bytes.data(), &got);
    k.key.bytes.resize(got);
    // Without prepared states (no crypto context, or one in the FIPS-approved mode) the MACs
    // are computed over the digest each time.
    k.key.prepared = facility_ready() && ICC_HMAC_SHA1_prepare(g_facility.ctx, k.key.bytes.data(),
                                                               k.key.bytes.size(), &k.key.mac) == 1;
    k.version = version;
    // A current key has no expiry; it gets one when the next key replaces it.
    k.expiry = 0;
    if (vrwthread_rwlock_wrlock(&lock_) != 0) {
        return KSV_GENERAL_FAILURE;
    }
    if (!keys_.empty()) {
        // The key being replaced stays usable for keyTime_ seconds, counted from when the new key
        // came into being. With a keyTime_ of 600 and an age of 100, it has 500 seconds left.
        keys_.front().expiry = now_seconds() + keyTime_ - age;
    }
    keys_.insert(keys_.begin(), std::move(k));
    changed();
    vrwthread_rwlock_unlock(&lock_);
    return 0;
}

void VRWKSVKeyTable::clear() {
    if (!initialized_ || vrwthread_rwlock_wrlock(&lock_) != 0) {
        return;
    }
    keys_.clear();
    changed();
    vrwthread_rwlock_unlock(&lock_);
}

// On success it returns with the read lock still held, so that the key cannot be removed while the
// caller uses it; the caller must then call release(). On failure the lock is not held and
// release() must not be called.
uint32_t VRWKSVKeyTable::getByVersion(uint8_t versionByte, const VRWKSVKey** key) {
    if (vrwthread_rwlock_rdlock(&lock_) != 0) {
        return KSV_GENERAL_FAILURE;
    }
    for (const Key& k : keys_) {
        if (static_cast<uint8_t>(k.version & 0xff) == versionByte) {
            KSV_TRACE(5, "Located the key, version: %d\n", k.version);
            *key = &k.key;
            return 0;
        }
    }
    vrwthread_rwlock_unlock(&lock_);
    VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kKeyMissing, "%d%s%s", static_cast<int>(versionByte),
            replica_.c_str(), replicaSet_.c_str());
    return KSV_KEY_NOT_FOUND;
}

// Follows the same rule as getByVersion(): success leaves the read lock held until release(). With
// an empty table it unlocks and returns KSV_NO_KEYS.
uint32_t VRWKSVKeyTable::getCurrent(int* version, const VRWKSVKey** key) {
    if (vrwthread_rwlock_rdlock(&lock_) != 0) {
        return KSV_GENERAL_FAILURE;
    }
    if (keys_.empty()) {
        vrwthread_rwlock_unlock(&lock_);
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kNoKeysFor, "%s%s", replica_.c_str(),
                replicaSet_.c_str());
        return KSV_NO_KEYS;
    }
    *version = keys_.front().version;
    *key = &keys_.front().key;
    return 0;
}

uint32_t VRWKSVKeyTable::currentVersion(int* version) {
    // Asked on every request of a distributed session: from the thread's copy, no lock.
    const ThreadCopy* copy = threadCopy();
    if (copy == nullptr) {
        return KSV_GENERAL_FAILURE;
    }
    if (copy->keys.empty()) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kNoKeysFor, "%s%s", replica_.c_str(),
                replicaSet_.c_str());
        return KSV_NO_KEYS;
    }
    *version = copy->current;
    return 0;
}

// Gives back the read lock kept by one successful getByVersion() or getCurrent(). Until it is
// called, add(), clear() and expire() wait.
void VRWKSVKeyTable::release() { vrwthread_rwlock_unlock(&lock_); }

void VRWKSVKeyTable::stopExpiry() {
    {
        // The flag changes under the mutex the thread waits with, so the wake-up cannot fall
        // between its test and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        cond_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Starts at index 1, so the current key never expires. The first key past its expiry is dropped
// with all the older ones behind it. With versions 5, 4 and 3, expiries 0, 700 and 300 and now at
// 500, version 3 goes and 4 stays. A key whose expiry equals now is kept for another round.
void VRWKSVKeyTable::expire(int64_t now) {
    std::vector<int> removed;
    if (vrwthread_rwlock_wrlock(&lock_) != 0) {
        return;
    }
    for (size_t i = 1; i < keys_.size(); ++i) {
        if (keys_[i].expiry < now) {
            for (size_t j = i; j < keys_.size(); ++j) {
                removed.push_back(keys_[j].version);
            }
            keys_.resize(i);
            changed();
            break;
        }
    }
    vrwthread_rwlock_unlock(&lock_);
    // Traced after the unlock, so that writing traces does not hold up readers.
    for (int v : removed) {
        KSV_TRACE(5, "Expiring key, version: %d\n", v);
    }
}

void VRWKSVKeyTable::expiryBody() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes every 30 seconds or at once on a stop, so a key can outlive its expiry by
            // about that long. The mutex is left before expire() runs, so stopExpiry() need not
            // wait for it to set the flag.
            cond_.wait_for(lock, std::chrono::seconds(30), [this] { return !running_; });
            if (!running_) {
                return;
            }
        }
        expire(now_seconds());
    }
}

// The expiry thread is joined before the lock is destroyed, because expire() takes that lock. A
// second call, such as the destructor's after an explicit one, returns at once.
void VRWKSVKeyTable::shutdown() {
    if (!initialized_) {
        return;
    }
    stopExpiry();
    vrwthread_rwlock_wrlock(&lock_);
    keys_.clear();
    changed();
    vrwthread_rwlock_unlock(&lock_);
    vrwthread_rwlock_destroy(&lock_);
    initialized_ = false;
}

// ---- Identifier -------------------------------------------------------------------------

VRWKSVSessionID::VRWKSVSessionID() {
    text_[0] = '\0';
    // Brings the one-time setup forward to construction. The result is not needed here, since each
    // operation asks again.
    facility_ready();
}

// Also clears next, so whoever walks a list must save the link before resetting an element.
void VRWKSVSessionID::reset() {
    internalMade_ = complete_ = imported_ = false;
    importedText_ = nullptr;
    internalLength_ = secondSeparator_ = 0;
    keyVersion_ = 0;
    version_ = 0;
    text_[0] = '\0';
    next = nullptr;
}

// Checks only the shape: 1 to 54 characters, '_', at most 8 characters, '_', and at most 28
// characters. Decoding and the signature are left to check(). The text is kept by pointer and not
// copied, so the caller must keep it alive and unchanged while this object is used. A refused text
// leaves the object as it was.
uint32_t VRWKSVSessionID::importExternal(const char* text) {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    if (text == nullptr) {
        return KSV_INVALID_ID;
    }
    const char* first = strchr(text, '_');
    if (first == nullptr || first - text >= 55 || first == text) {
        return KSV_INVALID_ID;
    }
    const char* second = strchr(first + 1, '_');
    if (second == nullptr || second - first > 9) {
        return KSV_INVALID_ID;
    }
    if (strlen(second + 1) > 28) {
        return KSV_INVALID_ID;
    }
    importedText_ = text;
    imported_ = true;
    complete_ = false;
    internalMade_ = true;
    internalLength_ = static_cast<int>(first - text);
    secondSeparator_ = static_cast<int>(second - text);
    return 0;
}

// Copies a known internal identifier so that makeExternal() can sign it with the given session
// version. A '_' is refused because it is the separator and would move the boundaries of the
// signed text.
uint32_t VRWKSVSessionID::setInternal(const char* text, uint32_t version) {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    size_t len = text != nullptr ? strlen(text) : 0;
    if (text == nullptr || len > KSV_INTERNAL_MAX || len == 0 || strchr(text, '_') != nullptr) {
        return KSV_INVALID_ID;
    }
    reset();
    memcpy(text_, text, len + 1);
    internalLength_ = static_cast<int>(len);
    internalMade_ = true;
    version_ = version;
    return 0;
}

// Completes the identifier, and does nothing for one that is complete or imported. Without an
// internal part it first makes one from 32 random bytes and the 6 host bytes, 38 bytes or 52
// characters. With an 8-character block, a 28-character signature and two separators, the whole
// text is 90 characters.
uint32_t VRWKSVSessionID::makeExternal(VRWKSVKeyTable* keys) {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    if (complete_ || imported_) {
        return 0;
    }
    if (!internalMade_) {
        unsigned char raw[38];
        uint32_t st = vrw_get_random_bytes(raw, 32);
        if (st != 0) {
            return KSV_GENERAL_FAILURE;
        }
        memcpy(raw + 32, g_facility.host, 6);
        uint32_t outlen = 0;
        base64_std_encode2(raw, 38, text_, &outlen);
        internalLength_ = static_cast<int>(outlen);
        internalMade_ = true;
        KSV_TRACE(
            6, "New internal session ID generated: %s\n",
            ksv_trace_id(std::string(text_, static_cast<size_t>(internalLength_)).c_str()).c_str());
    }
    text_[internalLength_] = '_';
    int keyVersion = 0;
    const VRWKSVKey* key = nullptr;
    uint32_t st = keys->getCurrent(&keyVersion, &key);
    if (st != 0) {
        // Cuts the text back to the internal part, so a later call can sign the same identifier
        // once a key is there.
        text_[internalLength_] = '\0';
        return st;
    }
    keyVersion_ = static_cast<uint8_t>(keyVersion & 0xff);
    unsigned char block[5];
    // The version goes in network byte order, so members on different machines read the same
    // number. Version 2 under key 3 gives the bytes 0, 0, 0, 2, 3 and the text AAAAAgM=.
    uint32_t nv = htonl(version_);
    memcpy(block, &nv, 4);
    block[4] = keyVersion_;
    uint32_t n = 0;
    char* p = text_ + internalLength_ + 1;
    base64_std_encode2(block, 5, p, &n);
    p += n;
    secondSeparator_ = static_cast<int>(p - text_);
    // The signature covers the internal identifier and the version block.
    unsigned char sig[20];
    st = hmac_sha1(*key, text_, static_cast<size_t>(secondSeparator_), sig);
    // key points into the table, so the read lock may go only after the HMAC is computed; it is
    // released before the status is looked at, so that a failure does not leave it held.
    keys->release();
    if (st != 0) {
        text_[internalLength_] = '\0';
        return st;
    }
    *p++ = '_';
    base64_std_encode2(sig, 20, p, &n);
    complete_ = true;
    KSV_TRACE(6, "New extern session ID generated: %s\n", ksv_trace_id(text_).c_str());
    return 0;
}

// Computes the signature again over the text before the second '_' and compares it with the one
// carried. The block's last byte picks the key, so identifiers signed under an older key pass
// while the table still holds it. A caller that has already decoded the block passes it in to save
// a second decoding. A missing key comes back as lookup()'s own status, not as KSV_INVALID_ID.
uint32_t VRWKSVSessionID::verifySignature(VRWKSVKeyTable* keys, const unsigned char* decoded,
                                          int* current) const {
    const char* t = text();
    unsigned char block[5];
    if (decoded != nullptr) {
        memcpy(block, decoded, sizeof block);
    } else if (!decode_exact(t + internalLength_ + 1, secondSeparator_ - internalLength_ - 1, block,
                             5)) {
        return KSV_INVALID_ID;
    }
    const char* sp = t + secondSeparator_ + 1;
    unsigned char sig[20];
    if (!decode_exact(sp, static_cast<int>(strlen(sp)), sig, 20)) {
        return KSV_INVALID_ID;
    }
    const VRWKSVKey* key = nullptr;
    uint32_t st = keys->lookup(block[4], &key, current);
    if (st != 0) {
        return st;
    }
    unsigned char mine[20];
    st = hmac_sha1(*key, t, static_cast<size_t>(secondSeparator_), mine);
    if (st != 0) {
        return st;
    }
    return equal_constant_time(sig, mine, 20) ? 0 : KSV_INVALID_ID;
}

// Decodes the version block and, if verify is set, checks the signature. Without verify, a result
// of 0 says only that the block is well formed and, when notCurrent is given, that its key version
// is in the table. version_ and keyVersion_ are set before the signature is tested, so they count
// only when 0 is returned.
uint32_t VRWKSVSessionID::check(bool verify, VRWKSVKeyTable* keys, bool* notCurrent) {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    if (!imported_ && !complete_) {
        return KSV_INVALID_ID;
    }
    const char* t = text();
    const char* vb = t + internalLength_ + 1;
    int vlen = secondSeparator_ - internalLength_ - 1;
    unsigned char block[5];
    if (!decode_exact(vb, vlen, block, 5)) {
        return KSV_INVALID_ID;
    }
    uint32_t nv = 0;
    memcpy(&nv, block, 4);
    version_ = ntohl(nv);
    keyVersion_ = block[4];
    if (verify) {
        int current = 0;
        uint32_t st = verifySignature(keys, block, &current);
        if (st != 0) {
            return st;
        }
        // The identifier's key is in the table, so it is the current one or an older one.
        if (notCurrent != nullptr) {
            *notCurrent = static_cast<uint8_t>(current & 0xff) != keyVersion_;
        }
        return 0;
    }
    // With current key 7, an identifier with key byte 7 is current, one with 6 is reported as not
    // current if the table still holds 6, and one with 8 is refused.
    if (notCurrent != nullptr) {
        int current = 0;
        uint32_t st = keys->currentVersion(&current);
        if (st != 0) {
            return st;
        }
        uint8_t cur = static_cast<uint8_t>(current & 0xff);
        if (cur != keyVersion_) {
            // A key version the table does not hold is newer than the current key (or long
            // gone): not one this replica set signed.
            if (!verify) {
                const VRWKSVKey* key = nullptr;
                int newest = 0;
                if (keys->lookup(keyVersion_, &key, &newest) != 0) {
                    return KSV_INVALID_ID;
                }
            }
            *notCurrent = true;
        } else {
            *notCurrent = false;
        }
    }
    return 0;
}

// The buffer needs room for the internal part and its terminator; an imported identifier's text is
// cut at its first '_'.
uint32_t VRWKSVSessionID::internalOut(char* buffer) const {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    memcpy(buffer, text(), static_cast<size_t>(internalLength_));
    buffer[internalLength_] = '\0';
    return 0;
}

// Writes at most KSV_EXTERNAL_SIZE bytes with the terminator. An identifier not yet signed comes
// out as its internal part alone.
uint32_t VRWKSVSessionID::externalOut(char* buffer) const {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    const char* t = text();
    size_t len = strnlen(t, KSV_EXTERNAL_SIZE - 1);
    memcpy(buffer, t, len);
    buffer[len] = '\0';
    return 0;
}

// Tells whether two identifiers belong to the same session. Both must be imported or complete, and
// their internal parts must be equal. When the version blocks are equal too, the signature texts
// are compared but not verified; check() does that.
uint32_t VRWKSVSessionID::compare(const VRWKSVSessionID& other, VRWKSVKeyTable* keys) const {
    if (!facility_ready()) {
        return KSV_GENERAL_FAILURE;
    }
    if ((!imported_ && !complete_) || (!other.imported_ && !other.complete_)) {
        return KSV_INVALID_ID;
    }
    if (internalLength_ != other.internalLength_ ||
        memcmp(text(), other.text(), static_cast<size_t>(internalLength_)) != 0) {
        return KSV_INVALID_ID;
    }
    // The same version block: the same signature. Another version block (the session's
    // version has changed since one was made) is signed apart, so both signatures are
    // checked with the keys; without keys such a pair does not match.
    int blockLength = secondSeparator_ - internalLength_;
    if (blockLength == other.secondSeparator_ - other.internalLength_ &&
        memcmp(text() + internalLength_, other.text() + internalLength_,
               static_cast<size_t>(blockLength)) == 0) {
        const char* a = text() + secondSeparator_ + 1;
        const char* b = other.text() + other.secondSeparator_ + 1;
        return strcmp(a, b) == 0 ? 0 : KSV_INVALID_ID;
    }
    if (keys == nullptr) {
        return KSV_INVALID_ID;
    }
    int current = 0;
    uint32_t st = verifySignature(keys, nullptr, &current);
    if (st == 0) {
        st = other.verifySignature(keys, nullptr, &current);
    }
    // Every failure of the two verifications, a missing key included, is reported as no match.
    return st == 0 ? 0 : KSV_INVALID_ID;
}

// ---- Pool -------------------------------------------------------------------------------

VRWKSVSessionIDPool::~VRWKSVSessionIDPool() { shutdown(); }

// Creates all the pool's objects here; afterwards they only move between the pending and ready
// lists. keys is kept by pointer and used by the refill thread, so the table must stay alive until
// shutdown() has joined it.
uint32_t VRWKSVSessionIDPool::initialize(int size, VRWKSVKeyTable* keys) {
    size_ = size;
    keys_ = keys;
    for (int i = 0; i < size; ++i) {
        auto* id = new VRWKSVSessionID();
        id->next = pending_;
        pending_ = id;
    }
    try {
        thread_ = std::thread([this] { refillBody(); });
    } catch (const std::system_error&) {
        return KSV_GENERAL_FAILURE;
    }
    initialized_ = true;
    return 0;
}

int VRWKSVSessionIDPool::readyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readyCount_;
}

// Hands out a copy of a ready identifier and puts the object back on the pending list to be made
// anew, so no ready identifier is given out twice. With none ready, the caller's thread makes one
// itself.
uint32_t VRWKSVSessionIDPool::take(VRWKSVSessionID* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    int count = 0;
    if (ready_ != nullptr) {
        VRWKSVSessionID* id = ready_;
        ready_ = id->next;
        *out = *id;
        out->next = nullptr;
        id->next = pending_;
        pending_ = id;
        count = --readyCount_;
    } else {
        // Making an identifier draws random bytes and signs, so the mutex is dropped to let other
        // takers and the refill thread go on.
        lock.unlock();
        KSV_TRACE(3, "No ID's we left in the session ID pool!\n");
        out->reset();
        uint32_t st = out->makeExternal(keys_);
        if (st != 0) {
            return st;
        }
        lock.lock();
        // Turns generation on again in case refillBody() gave up for want of a key; the signing
        // that just succeeded shows there is one.
        demand_ = true;
    }
    // With a size of 10, a take that leaves 5 ready returns here, and one that leaves 4 wakes the
    // refill thread.
    if (count >= size_ / 2) {
        return 0;
    }
    KSV_TRACE(3, "The low-water mark for the session ID pool reached(%d < %d)!\n", count,
              size_ / 2);
    cond_.notify_all();
    return 0;
}

// Withdraws the ready identifiers without freeing them; their texts are replaced when refillBody()
// resets and signs the objects again.
void VRWKSVSessionIDPool::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (ready_ != nullptr) {
        VRWKSVSessionID* id = ready_;
        ready_ = id->next;
        id->next = pending_;
        pending_ = id;
    }
    readyCount_ = 0;
}

void VRWKSVSessionIDPool::refillBody() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Refilling starts below half the size. For a size of 1 the half is 0, which no count is
        // below, so 1 is added.
        if (demand_ && readyCount_ < size_ / 2 + (size_ == 1 ? 1 : 0) && pending_ != nullptr) {
            KSV_TRACE(5, "Generating some session IDs!\n");
            // The whole pending list is taken, so a refill tops the pool up instead of stopping at
            // half. Once detached, the objects belong to this thread alone and can be signed
            // without the mutex.
            VRWKSVSessionID* list = pending_;
            pending_ = nullptr;
            lock.unlock();
            VRWKSVSessionID* made = nullptr;
            int count = 0;
            VRWKSVSessionID* rest = list;
            while (rest != nullptr) {
                VRWKSVSessionID* next = rest->next;
                rest->reset();
                if (rest->makeExternal(keys_) != 0) {
                    // reset() cleared the link, so it is restored to keep this object and those
                    // behind it on the list. If the third of five fails, two become ready and
                    // three return to pending.
                    rest->next = next;
                    break;
                }
                rest->next = made;
                made = rest;
                ++count;
                rest = next;
            }
            KSV_TRACE(5, "Generated %d session ID's!\n", count);
            lock.lock();
            while (rest != nullptr) {
                VRWKSVSessionID* next = rest->next;
                rest->next = pending_;
                pending_ = rest;
                rest = next;
            }
            while (made != nullptr) {
                VRWKSVSessionID* next = made->next;
                made->next = ready_;
                ready_ = made;
                made = next;
            }
            readyCount_ += count;
            if (count == 0) {
                // No key yet: wait for a flush or a take to ask again.
                demand_ = false;
            }
            // The state is tested again before waiting, because a take or a stop may have
            // signalled while the mutex was free.
            continue;
        }
        cond_.wait(lock);
    }
}

// Joins the thread before freeing the lists, since during a refill it holds objects that are on
// neither list. It puts them back before it sees the stop, so the loop below finds them all. A
// second call does nothing.
void VRWKSVSessionIDPool::shutdown() {
    if (!initialized_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cond_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (VRWKSVSessionID* list : {ready_, pending_}) {
        while (list != nullptr) {
            VRWKSVSessionID* next = list->next;
            delete list;
            list = next;
        }
    }
    // The loop above walked copies of the two heads, so the members still point to freed objects
    // until they are cleared here.
    ready_ = pending_ = nullptr;
    readyCount_ = 0;
    initialized_ = false;
}
