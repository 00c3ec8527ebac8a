// The session's cookie jar: back-end cookies that the proxy keeps on the browser's behalf
// (stored per junction, or under "all" for junctions that share cookies, and added to later
// requests to that junction), and the managed cookies that the browser is told to delete at
// logout. Shared by the session's cache entry and its requests, reference counted (an atomic
// count), its sets guarded by one reader-writer lock. Both sets travel to the session server as two session-data items.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/session/vx_session_data.h"
#include "webruntime/webcore/vrwthread.h"

class HTTPMessage;

inline constexpr unsigned long VX_JAR_CODEC_ERROR = 0x38cf07bd;  // NTXWA1981W
inline constexpr unsigned long VX_JAR_NO_MEMORY = 0x38cf0096;    // NTXWA0150E

inline constexpr const char* VX_JAR_STORED_CLASS =
    "com.kelvani.vr.vexgard.cookie-jar.stored-cookies";
inline constexpr const char* VX_JAR_MANAGED_CLASS =
    "com.kelvani.vr.vexgard.cookie-jar.managed-cookies";
inline constexpr const char* VX_JAR_INSTANCE = "vexgard";

// A junction's cookie-name patterns (lower case, glob), read-only once loaded.
class VXCookieJarPatterns {
  public:
    // Splits each non-null text at every comma; pieces are lowered, not trimmed; empty ones
    // are skipped.
    void load(const char* storedList, const char* resetList);
    bool isManaged(const char* name) const;
    bool isReset(const char* name) const;
    bool hasStored() const { return !m_stored.empty(); }
    // The lowered patterns of the stored (managed) cookies.
    const std::vector<std::string>& storedPatterns() const { return m_stored; }
    bool hasReset() const { return !m_reset.empty(); }

  private:
    std::vector<std::string> m_stored;
    std::vector<std::string> m_reset;
};

// What the jar needs of a junction: the key its stored cookies go under and its patterns.
struct VXCookieJarJunction {
    const char* name;                     // the junction point
    bool shareCookies;                    // [junction] share-cookies: key "all"
    const VXCookieJarPatterns* patterns;  // may be null
};

class VXCookieJar {
  public:
    class SessionData : public VXSessionData {
      public:
        SessionData(VXSessionDataTable* table, uint32_t index, VXCookieJar* jar, uint32_t kind);
        void clear() override { m_text.clear(); }
        void deserialize(const char* text, unsigned long* status) override;
        void serialize(const char** text, unsigned long* status) override;
        void serializeDone() override { m_text.clear(); }

      private:
        VXCookieJar* m_jar;
        std::string m_text;
        uint32_t m_kind;  // 0 stored cookies, 1 managed cookies
    };

    static void initTrace();
    // Registers the two items' data-class pairs.
    static void setupData(VXSessionDataRegistry* registry);

    // The items go into the table (may be null: a jar that is not replicated).
    VXCookieJar(VXSessionDataTable* table, const VXSessionDataRegistry* registry);
    VXCookieJar(const VXCookieJar&) = delete;
    VXCookieJar& operator=(const VXCookieJar&) = delete;

    uint32_t addRef();
    // The release that drops the last reference deletes the jar.
    uint32_t release();

    // A copy (the caller's, released with Cookie::release) of the first managed cookie of
    // exactly that name, or null.
    uint32_t findCookie(const char* name, Cookie** out);
    uint32_t addManagedCookie(const Cookie* cookie);
    // Drops the request's cookies matching the patterns and empties the junction's set.
    uint32_t clearStoredCookies(const VXCookieJarJunction& junction,
                                const std::vector<std::string>& patterns, HTTPMessage* request);
    // Whether the jar has ever stored a back-end cookie (until then prepareRequest adds none).
    bool hasStoredSets() const { return m_anySet.load(std::memory_order_acquire); }
    // Adds the junction's stored cookies that apply to the request; drops expired ones.
    void prepareRequest(HTTPMessage* request, const char* host, const char* path,
                        const VXCookieJarJunction* junction, bool sslJunction,
                        uint32_t keepSuffixDomain, uint32_t checkDomain);
    uint32_t processClientRequest(const VXCookieJarPatterns* patterns, HTTPMessage* request);
    // Takes the managed back-end cookies out of the response into the jar; notes reset ones.
    void processResponse(HTTPMessage* response, const VXCookieJarJunction* junction);
    // Adds a deleting cookie to the message for every managed cookie (which stays).
    uint32_t resetManagedCookies(HTTPMessage* message);

    // For tests and the internal calls: the stored set of a key (null when none), and the
    // managed set. Only while no other thread changes the jar.
    const CookieSet* storedSet(const char* key) const;
    const CookieSet& managedSet() const { return m_managed; }
    SessionData& storedItem() { return m_storedItem; }
    SessionData& managedItem() { return m_managedItem; }

  private:
    ~VXCookieJar();
    static constexpr size_t kBuckets = 15;
    using Bucket = std::vector<std::pair<std::string, CookieSet*>>;

    CookieSet* findSet(const std::string& key) const;
    // Stores an empty set under the key, replacing (deleting) any set of that key.
    CookieSet* newSet(const std::string& key);
    void noteManaged(const VXCookieJarPatterns* patterns, const Cookie* cookie);
    void serializeItem(uint32_t kind, std::string* out);
    unsigned long deserializeItem(uint32_t kind, const char* text);
    int lockRead();
    int lockWrite();
    int unlock();

    vrwthread_rwlock m_lock{};
    bool m_lockMade = false;
    std::atomic<int32_t> m_refs{0};
    Bucket m_stored[kBuckets];
    // Set once the jar has made a stored set (never cleared): until then a request finds
    // nothing to add without taking the lock.
    std::atomic<bool> m_anySet{false};
    CookieSet m_managed;
    SessionData m_storedItem;
    SessionData m_managedItem;
};

// A holder of one reference to a cookie jar. A trivial type, so that the request context
// (cleared as bytes per request) can hold one: a zeroed holder holds nothing, one declared
// elsewhere starts empty with {}, and the owner calls reset when done (no destructor does).
// A copy shares the pointer without a reference of its own: take references with assign.
class VXCookieJarRef {
  public:
    uint32_t reset();
    uint32_t assign(VXCookieJar* jar);
    VXCookieJar* get() const { return m_jar; }
    // The value of the jar's managed cookie of that name; false when there is none.
    bool getCookieValue(const char* name, std::string* value) const;

  private:
    VXCookieJar* m_jar;
};
