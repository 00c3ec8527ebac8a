// Inside of the authorization layer: attribute lists, credentials and the handle tables
// that map the API's 64-bit handles to them. The authentication layer (webruntime/ksauthnv2)
// builds its credentials through these too; nothing else includes this header.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

namespace ksazn {

inline azn_status_t status(uint32_t major, uint32_t minor = 0) {
    return azn_util_errcode(major, minor);
}
inline azn_status_t failure(uint32_t minor) { return status(AZN_S_FAILURE, minor); }

struct Pobj {
    std::string name;
    int32_t type = 0;
    std::string description;
    int32_t attachable = 0;
    bool operator==(const Pobj&) const = default;
};

// One typed value: `bytes` holds the text (types 1 and 4) or the buffer (type 2).
struct Value {
    uint32_t type = AZN_VALUE_TYPE_STRING;
    std::string bytes;
    azn_ulong_t number = 0;
    Pobj pobj;
    bool operator==(const Value&) const = default;

    static Value text(std::string_view s, uint32_t t = AZN_VALUE_TYPE_STRING) {
        Value v;
        v.type = t;
        v.bytes.assign(s);
        return v;
    }
};

// Names in first-insertion order, each with its values in order.
class AttrList {
  public:
    using Entry = std::pair<std::string, std::vector<Value>>;

    const std::vector<Value>* find(std::string_view name) const;
    std::vector<Value>* find(std::string_view name);
    AttrList() = default;
    // A copy holds the entries only (not the other's kept room).
    AttrList(const AttrList& o) : m_entries(o.m_entries) {}
    AttrList& operator=(const AttrList& o) {
        m_entries = o.m_entries;
        return *this;
    }
    AttrList(AttrList&&) noexcept = default;
    AttrList& operator=(AttrList&&) noexcept = default;

    // The value is moved along, not copied at each step (a value holds three strings).
    void add(std::string_view name, Value&& v);
    void add(std::string_view name, const Value& v) { add(name, Value(v)); }
    // Adds a text value; a new name takes the room of an entry the list dropped when it was
    // last cleared (its texts' buffers too), so a list refilled per request allocates nothing.
    void add_text(std::string_view name, std::string_view text,
                  uint32_t type = AZN_VALUE_TYPE_STRING);
    // Leaves the one text value of the name, and nothing else; a list that held the name's one
    // text only takes the new text in place.
    void reset_text(std::string_view name, std::string_view text);
    // Replaces every value of the name by v.
    void set(std::string_view name, Value&& v);
    void set(std::string_view name, const Value& v) { set(name, Value(v)); }
    bool erase(std::string_view name);
    // The first text value of the name, or null.
    const std::string* first_text(std::string_view name) const;
    const std::vector<Entry>& entries() const { return m_entries; }
    // Drops every name; the entries are kept aside, their buffers reused by the next names.
    void clear();
    bool operator==(const AttrList& o) const { return m_entries == o.m_entries; }

  private:
    void append(std::string_view name, Value&& v);
    // A dropped entry for a new name (its name set, no values), or null when none is kept.
    Entry* reuse(std::string_view name);
    std::vector<Entry> m_entries;
    std::vector<Entry> m_dropped;  // entries of the last clear, room for the next names
};

// What a decision needs of a credential, derived once from its attributes.
struct Subject {
    bool authenticated = false;
    std::string user;                 // lower case
    std::vector<std::string> groups;  // lower case
    int32_t level = 0;                // AUTHENTICATION_LEVEL
    std::optional<uint32_t> ipv4;     // host byte order
    int64_t auth_time = 0;            // 0 when unknown
    // For ksazn_creds_get_principal: no azn_cred_mech_id or KQ_UNAUTH, and the principal
    // name as it stands (its first text value), when it has one.
    bool mech_unauth = true;
    std::optional<std::string> principal_name;
};

// A credential's attributes and what a decision derives from them. Copies of a credential
// share one body: a copy costs no attribute copy, and the subject is derived once for all.
struct CredsBody {
    AttrList attrs;
    mutable std::mutex subject_lock;
    mutable std::shared_ptr<const Subject> subject;  // null until asked
    // The subject once derived, read without the lock (it lives as long as the body).
    mutable std::atomic<const Subject*> subject_ready{nullptr};
};

// A short lock, never held across a wait: a handle table shard's look-up, insertion or removal
// (a reader-writer lock cost as much as the look-up itself), a credential's read or change of
// its body (a mutex pair cost about 60 instructions a decision). A waiter spins briefly, then
// yields its core.
class ShardLock {
  public:
    void lock() noexcept {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; m_locked.load(std::memory_order_relaxed); ++spins) {
                if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    void unlock() noexcept {
        m_locked.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> m_locked{false};
};

// A credential: its body, changed in place only while no copy or reader shares it (copy on
// write). `shared` is set, under the lock, whenever the body is handed out of the lock; from
// then on the body is never changed, and the next change works on a new body.
struct Creds {
    mutable ShardLock lock;
    std::shared_ptr<CredsBody> body = std::make_shared<CredsBody>();
    mutable bool shared = false;
    // The body while it is shared, else null: stored under the lock with every change of
    // `shared` or `body`, read without it to tell whether two credentials share one body.
    mutable std::atomic<const CredsBody*> shared_body{nullptr};

    Creds() = default;
    // A credential on an existing body (a copy: no empty body made first).
    Creds(std::shared_ptr<CredsBody> existing, bool isShared)
        : body(std::move(existing)), shared(isShared),
          shared_body(isShared ? body.get() : nullptr) {}
    // Marks the body shared, under the lock held by the caller.
    void mark_shared() const {
        if (!shared) {
            shared = true;
            shared_body.store(body.get(), std::memory_order_release);
        }
    }

    // The body for reading outside the lock (the body stays as it is from now on).
    std::shared_ptr<const CredsBody> snapshot() const {
        std::lock_guard g(lock);
        mark_shared();
        return body;
    }
    // The attributes to change, under the lock held by the caller: a body of its own first
    // when the current one is shared. The derived subject is dropped.
    AttrList& writable() {
        if (shared) {
            auto fresh = std::make_shared<CredsBody>();
            fresh->attrs = body->attrs;
            body = std::move(fresh);
            shared = false;
            shared_body.store(nullptr, std::memory_order_release);
        } else {
            body->subject.reset();
            body->subject_ready.store(nullptr, std::memory_order_relaxed);
        }
        return body->attrs;
    }
};

std::shared_ptr<const Subject> subject_of(const Creds& creds);
std::shared_ptr<const Subject> subject_of(const CredsBody& body);
// The body's subject, derived on first use; valid while the caller holds the body (a body
// handed out by Creds::snapshot() is never changed, so its subject stays).
const Subject& subject_in(const CredsBody& body);
Subject derive_subject(const AttrList& attrs);

// Handle tables: handles are never reused; 0 is invalid. A shard keeps a few of the map nodes
// its removals free and gives them to its next additions, so that a handle made and dropped
// per request (attribute lists) costs no node allocation.
template <class T>
class HandleTable {
  public:
    uint64_t add(std::shared_ptr<T> object) {
        uint64_t h = next_handle();
        Shard& s = shard_of(h);
        std::lock_guard g(s.lock);
        if (!s.spare.empty()) {
            auto node = std::move(s.spare.back());
            s.spare.pop_back();
            node.key() = h;
            node.mapped() = std::move(object);
            s.map.insert(std::move(node));
        } else {
            s.map.emplace(h, std::move(object));
        }
        return h;
    }
    std::shared_ptr<T> find(uint64_t h) const {
        if (h == 0) {
            return nullptr;
        }
        const Shard& s = shard_of(h);
        std::lock_guard g(s.lock);
        auto it = s.map.find(h);
        return it == s.map.end() ? nullptr : it->second;
    }
    // Calls fn with the object under the shard's lock, without taking a count on it; false
    // for an unknown handle. fn must be short and take no other lock.
    template <class F>
    bool peek(uint64_t h, F&& fn) const {
        if (h == 0) {
            return false;
        }
        const Shard& s = shard_of(h);
        std::lock_guard g(s.lock);
        auto it = s.map.find(h);
        if (it == s.map.end()) {
            return false;
        }
        fn(std::as_const(*it->second));
        return true;
    }
    bool remove(uint64_t h) {
        std::shared_ptr<T> doomed = take(h);  // destroyed outside the lock
        return doomed != nullptr;
    }
    // Removes the handle and hands its object to the caller (null for an unknown handle).
    std::shared_ptr<T> take(uint64_t h) {
        if (h == 0) {
            return nullptr;
        }
        Shard& s = shard_of(h);
        std::lock_guard g(s.lock);
        auto it = s.map.find(h);
        if (it == s.map.end()) {
            return nullptr;
        }
        auto node = s.map.extract(it);
        std::shared_ptr<T> object = std::move(node.mapped());
        if (s.spare.size() < kSpareNodes) {
            s.spare.push_back(std::move(node));
        }
        return object;
    }

  private:
    static constexpr size_t kShards = 64;
    static constexpr size_t kSpareNodes = 8;
    // A thread takes handles in blocks of its own, and a block's handles live in one shard:
    // threads making and dropping handles per request write neither one shared counter nor
    // each other's shards.
    static constexpr uint64_t kBlock = 1024;
    uint64_t next_handle() {
        struct Block {
            uint64_t next = 0;
            uint64_t end = 0;
        };
        thread_local Block block;  // one per table type (each type has one table)
        Block* b = &block;
        if (b->next == b->end) {
            b->next = m_next.fetch_add(kBlock, std::memory_order_relaxed);
            b->end = b->next + kBlock;
        }
        return b->next++;
    }
    using Map = std::unordered_map<uint64_t, std::shared_ptr<T>>;
    // Each on lines of its own (a lock written by one thread leaves the others' alone).
    struct alignas(64) Shard {
        mutable ShardLock lock;
        Map map;
        std::vector<typename Map::node_type> spare;  // extracted nodes, their objects null
    };
    Shard& shard_of(uint64_t h) { return m_shards[(h / kBlock) % kShards]; }
    const Shard& shard_of(uint64_t h) const { return m_shards[(h / kBlock) % kShards]; }
    alignas(64) std::atomic<uint64_t> m_next{1};
    std::array<Shard, kShards> m_shards;
};

// The process's table of T, made on first use; later look-ups are one load, where a guarded
// function-local static would make every caller keep a frame for its check.
template <class T>
class TableOf {
  public:
    static HandleTable<T>& get() {
        HandleTable<T>* table = s_made.load(std::memory_order_acquire);
        return table != nullptr ? *table : make();
    }

  private:
    [[gnu::noinline]] static HandleTable<T>& make() {
        static HandleTable<T> table;
        s_made.store(&table, std::memory_order_release);
        return table;
    }
    static inline std::atomic<HandleTable<T>*> s_made{nullptr};
};

HandleTable<AttrList>& attrlists();
HandleTable<Creds>& credentials();

// A new credential holding the attributes; its handle.
azn_creds_h_t new_creds(AttrList attrs);
// A new credential sharing the body of an existing one (no attribute is copied); false for an
// unknown handle.
bool share_creds(azn_creds_h_t handle, azn_creds_h_t* copy);
// Replaces the attributes of an existing credential (false when the handle is unknown).
bool replace_creds(azn_creds_h_t handle, AttrList attrs);
// A copy of the credential's attributes, or nothing for an unknown handle.
std::optional<AttrList> creds_attrs(azn_creds_h_t handle);
// Calls fn with the credential's attributes, under the credential's lock, without copying
// them; false for an unknown handle.
template <class F>
bool with_creds_attrs(azn_creds_h_t handle, F&& fn) {
    auto c = credentials().find(handle);
    if (!c) {
        return false;
    }
    std::lock_guard g(c->lock);
    fn(std::as_const(c->body->attrs));
    return true;
}
azn_attrlist_h_t new_attrlist(AttrList list);
// A new empty list (of the lists the calling thread dropped last, when it has one).
azn_attrlist_h_t new_empty_attrlist();
// The same list before it has a handle (to fill first).
std::shared_ptr<AttrList> spare_attrlist();
// Drops a list's handle; false for an unknown handle.
bool drop_attrlist(azn_attrlist_h_t handle);

// The older text form of an IPv4 address (azn_cred_ip_address): "0x" and eight hex digits
// of the address bytes in reverse order (10.1.2.3 gives 0x0302010A).
std::string older_ip_form(uint32_t host_order);

// The attributes of the unauthenticated identity.
AttrList unauth_attrs(const char* qop, const char* user_info, const char* browser_info);

// PAC coding (pac.cpp); exposed for the tests and the fuzz target.
azn_status_t pac_encode(const AttrList& attrs, std::string* text);
azn_status_t pac_decode(std::string_view text, AttrList* attrs);
// The attribute bytes of a PAC without key and MAC, and back (no key needed).
std::string pac_serialize(const AttrList& attrs);
bool pac_parse(std::string_view bytes, AttrList* attrs);

}  // namespace ksazn
