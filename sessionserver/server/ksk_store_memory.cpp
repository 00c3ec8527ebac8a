/*
 * Keeps sessions, the copies their holders have, member instances, queued events and signing keys
 * in maps inside one process, and none of it outlives the store object. Each public method takes
 * the one mutex for its whole run, so checks and the writes that depend on them form a single
 * step. Session methods look an entry up through find, which drops it if its lifetime has passed,
 * and then change the entry, its copies and the per-user index together. Publishing and key
 * rolling append to the members' queues and signal one condition variable, on which takeEvents
 * waits with the mutex released.
 */
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "sessionserver/core/vrs_util.h"
#include "sessionserver/server/ksk_store.h"

namespace {

// A new signing key: 20 random bytes in Base64.
KskKey make_key(int id) {
    unsigned char bytes[20];
    vrs_get_random_bytes(bytes, sizeof bytes);
    char text[64];
    // Twenty bytes encode to 28 Base64 characters with padding, which the 64-character buffer
    // holds along with the terminator that the conversion to a string relies on.
    vrs_base64_std_encode(bytes, sizeof bytes, text, sizeof text);
    return {id, text};
}

// The private helpers expect mutex_ to be held already and must not lock it themselves, because
// std::mutex is not recursive.
class MemoryStore : public KskStore {
  public:
    explicit MemoryStore(int lifetime) : lifetime_(lifetime) {}

    KskStoreStatus getSession(const std::string& set, const std::string& id,
                              const KskHolder& holder, KskSession* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = find(set, id);
        if (e == nullptr) {
            return KskStoreStatus::missing;
        }
        // Reading counts as use and restarts the idle time, unlike releaseCopy, which leaves it
        // alone.
        touch(*e);
        if (!holder.instance.empty()) {
            take(*e, holder);
        } else if (!holder.replica.empty()) {
            // A first copy needs no count of the replica's instances.
            int& copies = e->copies[kReplica + holder.replica].count;
            // With two instances in the set, the first two reads raise the count from 0 to 1 to 2
            // and a third leaves it at 2. The test for 0 also gives a copy to a replica with no
            // instance in the set, so the entry just made by the lookup never stays at zero.
            if (copies == 0 || copies < instanceCount(holder.replica, set)) {
                ++copies;
            }
        }
        *out = e->session;
        return KskStoreStatus::ok;
    }
    KskStoreStatus createSession(const std::string& set, const std::string& id, const KskSession& s,
                                 const KskHolder& holder, int limit,
                                 std::vector<std::string>* displaced) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (find(set, id) != nullptr) {
            return KskStoreStatus::exists;
        }
        // The refusal comes before anything is removed or written. This check acts for a limit
        // above 0 and displace for -1, so at most one of them has an effect; a limit of 0 skips
        // both.
        if (overLimit(set, id, s.user, limit)) {
            return KskStoreStatus::limited;
        }
        displace(set, id, s.user, limit, displaced);
        // Sweeping has to come before the insertion: a new entry has no time of use until touch
        // sets it and could be taken for an expired one.
        sweep();
        Entry& e = sessions_[{set, id}];
        e.session = s;
        e.created = std::time(nullptr);
        keep(e, holder);
        touch(e);
        index(set, id, e.session.user, true);
        return KskStoreStatus::ok;
    }
    KskStoreStatus replaceSession(const std::string& set, const std::string& id,
                                  int expectedVersion, const KskSession& s,
                                  const KskHolder& holder, int limit,
                                  std::vector<std::string>* displaced) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = find(set, id);
        if (e == nullptr) {
            return KskStoreStatus::missing;
        }
        // The version is compared under the same lock as the write. If two callers both read
        // version 4 and the first stores version 5, the second still expects 4 and gets conflict,
        // with nothing displaced.
        if (e->session.version != expectedVersion) {
            return KskStoreStatus::conflict;
        }
        if (overLimit(set, id, s.user, limit)) {
            return KskStoreStatus::limited;
        }
        displace(set, id, s.user, limit, displaced);  // leaves *e in place
        // The index must move while the entry still holds the old user name. Once the session is
        // overwritten that name is lost, and the identifier would stay in the old user's list.
        if (e->session.user != s.user) {
            index(set, id, e->session.user, false);
            index(set, id, s.user, true);
        }
        // Just the session part is overwritten, so the creation time and the copies of other
        // holders carry over to the new version.
        e->session = s;
        keep(*e, holder);
        touch(*e);
        return KskStoreStatus::ok;
    }
    KskStoreStatus eraseSession(const std::string& set, const std::string& id,
                                KskSession* old) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = find(set, id);
        if (e == nullptr) {
            return KskStoreStatus::missing;
        }
        // The contents are copied out first, since remove destroys the entry that e points to.
        if (old != nullptr) {
            *old = e->session;
        }
        remove(sessions_.find({set, id}));
        return KskStoreStatus::ok;
    }
    KskStoreStatus releaseCopy(const std::string& set, const std::string& id,
                               const KskHolder& holder, bool* ended) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* e = find(set, id);
        if (e == nullptr) {
            return KskStoreStatus::missing;
        }
        // A lookup by find adds nothing, so a holder without a copy leaves the map as it was.
        auto c = e->copies.find(holderKey(holder));
        if (c != e->copies.end()) {
            if (!holder.instance.empty()) {
                // The copy of a later take stays: the member holds the session again.
                if (holder.take == 0 || c->second.take < holder.take) {
                    e->copies.erase(c);
                }
            } else if (--c->second.count == 0) {
                e->copies.erase(c);
            }
        }
        *ended = e->copies.empty();
        // The test looks at what is left, not at whether this call took something: a session that
        // already had no copies ends here too, even when the caller held none.
        if (*ended) {
            remove(sessions_.find({set, id}));
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus addMember(const std::string& instance, const std::string& replica,
                             const std::string& set, bool* already, bool named) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown instance gets a blank record here. Serials are handed out from 1, so 0 marks
        // a record that is new, and a repeated join keeps its serial and join time.
        Member& m = members_[instance];
        if (m.serial == 0) {
            m.serial = ++serials_;
            m.joined = std::time(nullptr);
        }
        m.replica = replica;
        m.named = named;
        m.seen = std::chrono::steady_clock::now();
        *already = !m.sets.insert(set).second;
        // Joining a set the member is already in keeps its copies. Sessions left without any copy
        // by this loop are not removed here.
        if (!*already && named) {
            for (auto& [key, e] : sessions_) {
                if (key.first == set) {
                    e.copies.erase(kMember + instance);
                }
            }
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus removeReplica(const std::string& replica, const std::string& instance) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto named = [&](const auto& m) { return m.second.replica == replica; };
        auto gone = members_.end();
        if (!instance.empty()) {
            // The instance of that replica only.
            gone = members_.find(instance);
            if (gone != members_.end() && gone->second.replica != replica) {
                gone = members_.end();
            }
        } else if (std::count_if(members_.begin(), members_.end(), named) == 1) {
            gone = std::find_if(members_.begin(), members_.end(), named);
        }
        if (gone == members_.end()) {
            return KskStoreStatus::ok;
        }
        // The key is copied because erasing the member destroys it, and the copies below are found
        // by it.
        const std::string left = gone->first;
        members_.erase(gone);
        // A poll still waiting for this instance wakes, finds its registration gone and returns
        // missing rather than sleeping until its deadline.
        changed_.notify_all();
        // Its copies go with it (those counted under its name too, when no other instance has
        // the name); a session that only it held stays until it is used or its lifetime ends.
        const bool last = std::none_of(members_.begin(), members_.end(), named);
        for (auto& [key, e] : sessions_) {
            e.copies.erase(kMember + left);
            if (last) {
                e.copies.erase(kReplica + replica);
            }
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus memberExists(const std::string& instance) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return members_.count(instance) != 0 ? KskStoreStatus::ok : KskStoreStatus::missing;
    }
    KskStoreStatus instancesOf(const std::string& replica, const std::string& set,
                               std::vector<std::string>* instances,
                               std::vector<bool>* named) override {
        std::lock_guard<std::mutex> lock(mutex_);
        instances->clear();
        if (named != nullptr) {
            named->clear();
        }
        for (const auto& [name, m] : members_) {
            if (m.replica == replica && m.sets.count(set) != 0) {
                instances->push_back(name);
                // Both lists grow together, so position i in one describes the same instance as
                // position i in the other.
                if (named != nullptr) {
                    named->push_back(m.named);
                }
            }
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus members(const std::string& set, std::vector<KskMember>* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, int64_t> joined;
        for (const auto& [name, m] : members_) {
            if (m.sets.count(set) != 0) {
                // The first instance seen of a replica sets the time and later ones can only lower
                // it: joins at 500 and 300 give 300. The map also yields one entry per replica, in
                // name order.
                auto it = joined.emplace(m.replica, m.joined).first;
                it->second = std::min(it->second, m.joined);
            }
        }
        out->clear();
        for (const auto& [replica, at] : joined) {
            out->push_back({replica, at});
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus listSessions(std::vector<KskStoredSession>* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out->clear();
        for (const auto& [key, e] : sessions_) {
            // Expired sessions are skipped but not removed, so the listing changes no state.
            if (!expired(e)) {
                out->push_back({key.first, key.second, e.session, e.created});
            }
        }
        return KskStoreStatus::ok;
    }

    KskStoreStatus keys(KskKeys* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Identifier 0 means that no key exists yet; the first one made gets 1.
        if (keys_.current.id == 0) {
            keys_.current = make_key(1);
            keys_.createdAt = std::time(nullptr);
        }
        *out = keys_;
        return KskStoreStatus::ok;
    }
    KskStoreStatus rollKey(int currentId, KskKeys* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two callers that both saw key 3 roll it once: the first makes key 4 and keeps 3 as the
        // old one, the second no longer matches and is given key 4 without another event.
        if (keys_.current.id != currentId) {
            *out = keys_;
            return KskStoreStatus::ok;
        }
        // With no key made yet there is nothing to keep as the old one, and the roll makes key 1.
        if (keys_.current.id != 0) {
            keys_.old = keys_.current;
        }
        keys_.current = make_key(keys_.current.id + 1);
        keys_.createdAt = std::time(nullptr);
        KskEvent e;
        e.kind = KskEvent::key;
        e.newKey = keys_.current;
        for (auto& [name, m] : members_) {
            m.events.push_back(e);
        }
        changed_.notify_all();
        *out = keys_;
        return KskStoreStatus::ok;
    }

    KskStoreStatus publish(const std::string& except, const KskEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        for (auto it = members_.begin(); it != members_.end();) {
            Member& m = it->second;
            // A member that has not polled for long, or whose backlog is full, is dropped rather
            // than losing events unseen: its next poll is answered "not registered" and it
            // joins again.
            if (m.polling == 0 && (now - m.seen > kMemberIdle || m.events.size() >= kMaxBacklog)) {
                it = members_.erase(it);
                continue;
            }
            // Sessions go to the members of their replica set only.
            if (it->first != except && (e.kind == KskEvent::key || m.sets.count(e.replicaSet))) {
                m.events.push_back(e);
            }
            ++it;
        }
        // All waiters share one condition variable, so each has to wake and check its own queue;
        // waking a single one could pick a member that got nothing.
        changed_.notify_all();
        return KskStoreStatus::ok;
    }
    KskStoreStatus takeEvents(const std::string& instance,
                              std::chrono::steady_clock::time_point deadline,
                              std::vector<KskEvent>* out) override {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = members_.find(instance);
        if (it == members_.end()) {
            return KskStoreStatus::missing;
        }
        // A registration dropped and made again while the poll waited is another one: the
        // poll's is gone.
        const uint64_t serial = it->second.serial;
        // The wait releases the mutex, so the member may be erased meanwhile and the iterator
        // become invalid. It is looked up afresh each time, and the serial tells a new
        // registration under the same name from the one this poll began with.
        auto same = [&] {
            it = members_.find(instance);
            return it != members_.end() && it->second.serial == serial;
        };
        ++it->second.polling;
        // The call to same must stay first, as it renews the iterator that the next test reads.
        // The loop also covers spurious wake-ups and events meant for other members.
        while (same() && it->second.events.empty() && !stopped_ &&
               std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
        }
        // The polling count is not lowered here, because the record it was raised on no longer
        // exists and a newer registration has its own count.
        if (!same()) {
            return KskStoreStatus::missing;
        }
        --it->second.polling;
        it->second.seen = std::chrono::steady_clock::now();
        // Events still queued are handed over even when the wait ended by deadline or wake; with
        // none queued the answer is ok and an empty list.
        out->assign(std::make_move_iterator(it->second.events.begin()),
                    std::make_move_iterator(it->second.events.end()));
        it->second.events.clear();
        return KskStoreStatus::ok;
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the mutex, so a poll cannot miss it between its check and its
        // wait. It is never cleared, which makes later polls return at once.
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    static constexpr size_t kMaxBacklog = 100000;
    static constexpr std::chrono::seconds kMemberIdle{900};
    // The holders' keys: a member instance, or a replica name its instances' copies count under.
    static constexpr const char* kMember = "m:";
    static constexpr const char* kReplica = "k:";
    struct Copy {
        int count = 0;      // under a replica name: its instances' copies (> 0); a member: 1
        uint64_t take = 0;  // a member's: the take that gave or kept it last
    };
    // Idleness is measured on the steady clock, so setting the system time does not expire
    // sessions; the creation time is wall-clock time for listings.
    struct Entry {
        KskSession session;
        std::chrono::steady_clock::time_point used;
        int64_t created = 0;
        std::map<std::string, Copy> copies;  // by holder key
    };
    struct Member {
        std::string replica;
        bool named = false;  // names its instance in its session calls
        std::set<std::string> sets;
        std::deque<KskEvent> events;
        std::chrono::steady_clock::time_point seen;  // its join or the end of its last poll
        int polling = 0;                             // its polls waiting now
        uint64_t serial = 0;                         // tells registrations apart
        int64_t joined = 0;                          // seconds since the epoch
    };

    bool expired(const Entry& e) const {
        return lifetime_ > 0 &&
               std::chrono::steady_clock::now() - e.used > std::chrono::seconds(lifetime_);
    }
    void touch(Entry& e) { e.used = std::chrono::steady_clock::now(); }
    // The prefixes keep an instance and a replica of the same name apart, as "m:a" and "k:a". A
    // holder with neither name maps to a bare "k:", a key under which no copy is ever stored.
    static std::string holderKey(const KskHolder& h) {
        return h.instance.empty() ? kReplica + h.replica : kMember + h.instance;
    }
    // The member's copy, marked with the later of its takes.
    static void take(Entry& e, const KskHolder& h) {
        Copy& c = e.copies[kMember + h.instance];
        c.count = 1;
        // Calls can arrive out of order: after take 7, a late take 5 leaves the mark at 7.
        c.take = std::max(c.take, h.take);
    }
    // A creation or change gives the holder its copy: a member its own, a replica name one at
    // least.
    static void keep(Entry& e, const KskHolder& h) {
        if (!h.instance.empty()) {
            take(e, h);
        } else if (!h.replica.empty()) {
            int& copies = e.copies[kReplica + h.replica].count;
            // A count of 3 stays 3 and a missing one becomes 1, since the change was made on a
            // copy the replica already had.
            copies = std::max(copies, 1);
        }
    }
    // The replica's instances that joined the set.
    int instanceCount(const std::string& replica, const std::string& set) const {
        return static_cast<int>(std::count_if(members_.begin(), members_.end(), [&](const auto& m) {
            return m.second.replica == replica && m.second.sets.count(set) != 0;
        }));
    }
    // Adds or removes the session in its user's list (a session without a user is in none).
    void index(const std::string& set, const std::string& id, const std::string& user, bool add) {
        if (user.empty()) {
            return;
        }
        if (add) {
            users_[{set, user}].insert(id);
            return;
        }
        auto u = users_.find({set, user});
        if (u != users_.end()) {
            // A list that becomes empty goes too, so users without sessions leave nothing behind.
            u->second.erase(id);
            if (u->second.empty()) {
                users_.erase(u);
            }
        }
    }
    void remove(std::map<std::pair<std::string, std::string>, Entry>::iterator it) {
        // The index is updated first, because the names passed to it live in the entry that the
        // next line destroys. Sessions must be removed through here, or their identifiers would
        // stay in the index.
        index(it->first.first, it->first.second, it->second.session.user, false);
        sessions_.erase(it);
    }
    // Whether the user has limit (> 0) live sessions in the set besides id.
    bool overLimit(const std::string& set, const std::string& id, const std::string& user,
                   int limit) {
        if (limit <= 0 || user.empty()) {
            return false;
        }
        auto u = users_.find({set, user});
        if (u == users_.end()) {
            return false;
        }
        int others = 0;
        // The loop runs over a copy because find may drop an expired session, which changes the
        // user's list and can erase it altogether.
        for (const std::string& other : std::set<std::string>(u->second)) {
            if (other != id && find(set, other) != nullptr) {
                ++others;
            }
        }
        // With limit 2, two other live sessions already refuse a third. The session being replaced
        // is left out, so it does not count against itself.
        return others >= limit;
    }
    // With limit -1, removes the user's sessions in the set besides id, naming them.
    void displace(const std::string& set, const std::string& id, const std::string& user, int limit,
                  std::vector<std::string>* displaced) {
        if (limit != -1 || user.empty()) {
            return;
        }
        auto u = users_.find({set, user});
        if (u == users_.end()) {
            return;
        }
        for (const std::string& other : std::set<std::string>(u->second)) {
            // A session whose lifetime has passed is dropped by find and not named as displaced.
            if (other != id && find(set, other) != nullptr) {
                remove(sessions_.find({set, other}));
                if (displaced != nullptr) {
                    displaced->push_back(other);
                }
            }
        }
    }
    // The live entry, dropping it when it outlived its lifetime.
    Entry* find(const std::string& set, const std::string& id) {
        auto it = sessions_.find({set, id});
        if (it == sessions_.end()) {
            return nullptr;
        }
        if (expired(it->second)) {
            remove(it);
            return nullptr;
        }
        return &it->second;
    }
    // Drops every expired session once a minute, so that sessions nobody asks for again do
    // not stay.
    void sweep() {
        // Only createSession calls this, so a store that gets no new sessions drops expired ones
        // just when they are looked up.
        auto now = std::chrono::steady_clock::now();
        if (lifetime_ == 0 || now - swept_ < std::chrono::seconds(60)) {
            return;
        }
        swept_ = now;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            // The successor is taken before the removal, which invalidates the iterator to the
            // erased entry alone.
            auto next = std::next(it);
            if (expired(it->second)) {
                remove(it);
            }
            it = next;
        }
    }

    const int lifetime_;
    // Guards all the mutable state below.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    uint64_t serials_ = 0;
    std::chrono::steady_clock::time_point swept_ = std::chrono::steady_clock::now();
    // Keyed by (set, identifier). A map keeps its other elements in place when one is erased, so a
    // pointer from find stays valid while other sessions are displaced.
    std::map<std::pair<std::string, std::string>, Entry> sessions_;
    // (set, user) -> the user's session identifiers in the set
    std::map<std::pair<std::string, std::string>, std::set<std::string>> users_;
    std::map<std::string, Member> members_;
    KskKeys keys_;
};

}  // namespace

std::unique_ptr<KskStore> ksk_memory_store(int sessionLifetime) {
    return std::make_unique<MemoryStore>(sessionLifetime);
}
