// The session store of the daemon: everything that must outlive one daemon (sessions with
// their versions, stacks and the copies members hold, replica-set members, signing keys and
// the events members have not yet fetched) sits behind this interface, so that a back end
// shared by several daemons lets any of them serve a realm. Every method is safe to call from
// several threads at once. A method that cannot reach its back end returns
// KskStoreStatus::unavailable and changes nothing it reports as done. A back end that may carry
// out a change after its caller gave up on the answer (a shared one that was late) settles it
// once it answers again, so that no change is left that the members were not told of; an event
// it could not queue it queues then for every member.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class KskStoreStatus { ok, exists, missing, conflict, limited, unavailable };

struct KskItem {
    std::string dataClass;
    std::string instance;
    std::string value;
    bool operator==(const KskItem&) const = default;
};

struct KskSession {
    int version = 0;
    int depth = 1;
    std::vector<KskItem> data;
    std::vector<KskItem> base;  // the level below a pushed one (depth 2)
    std::string user;           // the user-name item, for the concurrent-session count
};

struct KskKey {
    int id = 0;
    std::string value;  // Base64 of the key bytes
};

struct KskKeys {
    KskKey current;
    std::optional<KskKey> old;
    int64_t createdAt = 0;  // seconds since the epoch
};

// A replica that joined a replica set, and when (seconds since the epoch; its earliest
// instance's join).
struct KskMember {
    std::string replica;
    int64_t joinedAt = 0;
};

// A live session as an administration listing sees it.
struct KskStoredSession {
    std::string replicaSet;
    std::string id;
    KskSession session;
    int64_t createdAt = 0;  // seconds since the epoch
};

// What a member learns through its long poll.
struct KskEvent {
    enum Kind { update, terminate, key } kind = update;
    std::string replicaSet;
    std::string sessionID;
    int version = 0;
    int depth = 0;
    std::vector<KskItem> data;
    KskKey newKey;
};

// Who takes or gives back a copy of a session. A member that names its instance in its calls
// holds one copy at most, marked with the take of its latest call that gave it the copy (the
// member numbers its calls in the order it makes them); its idle report names the take it was
// made after, so that a report that arrives after a later take of the same member (sent
// again, or late) takes nothing. A member that names only its replica (an older release) has
// its copies counted under the replica name. Neither: no holder.
struct KskHolder {
    std::string replica;
    std::string instance;  // empty: the copies count under the replica name
    uint64_t take = 0;     // 0: none given (a report then gives the copy back whatever came since)
    KskHolder() = default;
    KskHolder(std::string r) : replica(std::move(r)) {}  // NOLINT: a replica name alone
    KskHolder(const char* r) : replica(r) {}             // NOLINT
    KskHolder(std::string r, std::string i, uint64_t t)
        : replica(std::move(r)), instance(std::move(i)), take(t) {}
    bool none() const { return replica.empty() && instance.empty(); }
};

// Every member instance that serves a session keeps a copy of it in its cache, and reports
// the session idle when it drops the copy. The store keeps each session's copies per member
// instance (per replica name for members that name no instance): a holder passed to a session
// method takes or keeps a copy in the same step, and releaseCopy gives one back. A session
// removed otherwise goes with its copies.
class KskStore {
  public:
    virtual ~KskStore() = default;

    // The session. A holder keeps what it is given: a member instance holds its copy (marked
    // with the later take); a replica name gains a copy, up to as many as the replica has
    // instances in the set (at least one), so that an instance asking again for a session it
    // holds adds none.
    virtual KskStoreStatus getSession(const std::string& set, const std::string& id,
                                      const KskHolder& holder, KskSession* out) = 0;
    // exists when the identifier is taken. With limit > 0 and a user, limited when the user
    // already has limit other sessions in the set; with limit -1 and a user, the user's other
    // sessions in the set are removed and their identifiers added to *displaced. The count or
    // the removal and the write are one step, so that concurrent logins cannot pass the limit
    // together, nor both survive a displacement. The session starts with the holder's copy.
    virtual KskStoreStatus createSession(const std::string& set, const std::string& id,
                                         const KskSession& s, const KskHolder& holder, int limit,
                                         std::vector<std::string>* displaced) = 0;
    // Replaces the session only while its version is still expectedVersion (conflict if not,
    // missing if it is gone, and then nothing is displaced); limit as for createSession. The
    // change was made on the holder's copy: it holds one (a replica name at least one, not one
    // more).
    virtual KskStoreStatus replaceSession(const std::string& set, const std::string& id,
                                          int expectedVersion, const KskSession& s,
                                          const KskHolder& holder, int limit,
                                          std::vector<std::string>* displaced) = 0;
    // Removes the session, giving what it held (missing if there was none).
    virtual KskStoreStatus eraseSession(const std::string& set, const std::string& id,
                                        KskSession* old) = 0;
    // Takes the holder's copy of the session away (none if it has none, or if the member's
    // copy comes from a take after the holder's); when no copy of any holder is left, the
    // session is removed, which *ended tells (missing if there is no session). One step, so
    // that of two last copies given back at once exactly one ends the session. It is no use of
    // the session: its lifetime is not renewed.
    virtual KskStoreStatus releaseCopy(const std::string& set, const std::string& id,
                                       const KskHolder& holder, bool* ended) = 0;

    // Records the instance (of replica) as a member of set; *already tells whether it was.
    // named: the member names its instance in its session calls. A member that joins the set
    // anew (answered as a new member, it empties its cache of the set's sessions) holds none of
    // them any more: the copies its instance held in the set go, so that they keep no session
    // past its time.
    virtual KskStoreStatus addMember(const std::string& instance, const std::string& replica,
                                     const std::string& set, bool* already,
                                     bool named = false) = 0;
    // Forgets the instance that shut down (an instance of that replica), with the copies it
    // held. Given only its replica name, the instance is known only when the name has one:
    // instances that share a name then stay, each dropped once it has not polled for long.
    virtual KskStoreStatus removeReplica(const std::string& replica,
                                         const std::string& instance = "") = 0;
    // missing when the instance is no member of any set.
    virtual KskStoreStatus memberExists(const std::string& instance) = 0;
    // The instances of replica that joined set, in no given order (none: empty); *named, when
    // given, whether each of them names its instance in its session calls.
    virtual KskStoreStatus instancesOf(const std::string& replica, const std::string& set,
                                       std::vector<std::string>* instances,
                                       std::vector<bool>* named = nullptr) = 0;

    // The replicas with an instance that joined set, one entry each, in name order.
    virtual KskStoreStatus members(const std::string& set, std::vector<KskMember>* out) = 0;
    // Every live session of every replica set, with when it was created (its replacements
    // keep that time). Touches none of them.
    virtual KskStoreStatus listSessions(std::vector<KskStoredSession>* out) = 0;

    // The signing keys; the first call makes the first key.
    virtual KskStoreStatus keys(KskKeys* out) = 0;
    // Makes a new current key (the current one becomes the old one) and tells every member,
    // unless the current key is no longer currentId (another daemon rolled it first).
    virtual KskStoreStatus rollKey(int currentId, KskKeys* out) = 0;

    // Queues the event for every member instance but `except` (empty: all).
    virtual KskStoreStatus publish(const std::string& except, const KskEvent& e) = 0;
    // Takes the instance's queued events, waiting until one comes, the deadline passes, the
    // instance stops being a member or wake() has been called.
    virtual KskStoreStatus takeEvents(const std::string& instance,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::vector<KskEvent>* out) = 0;
    // Ends every wait of takeEvents at once, and every later one (the daemon is stopping).
    virtual void wake() = 0;
};

// The embedded back end: one daemon, state in memory. Session lifetime in seconds of idleness
// (0: none).
std::unique_ptr<KskStore> ksk_memory_store(int sessionLifetime);

// How the shared back end logs in to Redis on each connection it opens: AUTH with the password
// (and the ACL user, when one is named). No password: no AUTH.
struct KskRedisLogin {
    std::string user;
    std::string password;
};

// The shared back end: state in the Redis server at address ("host:port" or "unix:PATH"), under
// keys named after the realm, so that every daemon of the realm pointed at it serves the same
// sessions. A warning when Redis does not answer yet (the store then answers unavailable until
// it does); null, with the reason in *error, when it answers but refuses the login (Redis's
// answer, never the password). onChange(false, "") when Redis stops answering,
// onChange(false, answer) when it refuses the daemon (its login, or its ACL user a command or
// key), onChange(true, "") when it answers again: once at each change, not at each command.
std::unique_ptr<KskStore> ksk_redis_store(
    const std::string& address, KskRedisLogin login, const std::string& realm,
    int sessionLifetime, std::string* warning, std::string* error,
    std::function<void(bool, const std::string&)> onChange = nullptr);
