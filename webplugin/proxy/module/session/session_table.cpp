// The process-wide session table, session ids, the session lock and reference counts, cloning
// and GTWSessionRef.
#include <pthread.h>

#include <cinttypes>

#include "platform/ksutil/uuid.h"
#include "webplugin/core/encoders/base64.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/threads/clock.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/session/session.h"

GTWTrace* gtw_session_trace = nullptr;

std::atomic<int32_t> GTWSession::kSessionLockTimeout{30};

namespace {
constexpr uint32_t kTableBuckets = 999;
constexpr int kNotFound = 0x35F02180;  // QLBIC0384E

using SessionTable = GTWHashTable<GTWStringRef, GTWSession>;

SessionTable* g_table = nullptr;
gtwthread_rwlock_t g_tableLock;
pthread_mutex_t g_iterLock = PTHREAD_MUTEX_INITIALIZER;
SessionTable::Iterator g_iter;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Filed sessions; changed under the table's write lock, read without it.
std::atomic<uint32_t> g_filed{0};

// Sets g_table only after the lock and the buckets exist, so a non-null g_table means that both
// are ready for use.
void setUp() {
    gtwthread_rwlock_init(&g_tableLock, nullptr);
    static SessionTable table(nullptr);
    table.initialize(kTableBuckets, false);
    g_table = &table;
    GTWTraceRegistry::initialize();
    gtw_session_trace = GTWTraceRegistry::instance()->add("kswebgtw.session");
    GTW_ASSERT(gtw_session_trace != nullptr);
}

struct TableWriteLock {
    TableWriteLock() { gtwthread_rwlock_wrlock(&g_tableLock); }
    ~TableWriteLock() { gtwthread_rwlock_unlock(&g_tableLock); }
};
}  // namespace

void GTWSession::initializeStatics() {
    pthread_once(&g_once, setUp);
}

void GTWSession::initSessions() {
    setUp();
}

uint32_t GTWSession::tableEntries() {
    return g_filed.load();
}

// Files the session under its current id; the caller holds the write lock. A session that
// cannot be filed (no node) gives up the id: an id that finds nothing is never kept.
void GTWSession::fileInTable() {
    GTWStringRef& key = m_authData.m_sessionIDRef;
    // An empty id is not a key, and a session already filed is not inserted or counted twice.
    if (key.getLen() == 0 || m_filed)
        return;
    if (g_table->insert(&key, this) == 0) {
        m_filed = true;
        g_filed.fetch_add(1);
    }
}

// Searches by the current id, so it must run before the id changes, or the old node would stay
// behind. The caller holds the write lock; a second call does nothing.
void GTWSession::removeFromTableLocked() {
    if (!m_filed)
        return;
    // This session's own node, not another session's filed later under an equal id.
    g_table->removeValue(m_authData.m_sessionIDRef, this);
    m_filed = false;
    g_filed.fetch_sub(1);
}

// Encodes a UUID as the id: of its 16 bytes, 15 give 20 characters and the last gives 2 plus "==",
// so 24 characters and a closing NUL fill the 25 bytes of text. The callers here use it only while
// the id is empty.
int GTWSession::createSessionID() {
    ks_uuid_t uuid;
    uint32_t st = 0;
    ks_uuid_create(&uuid, &st);
    if (st != 0)
        return static_cast<int>(st);
    char text[25];
    if (!gtw_base64_uri_encode(reinterpret_cast<const unsigned char*>(&uuid), sizeof uuid, text,
                               sizeof text))
        return static_cast<int>(GTW_S_SYS_INVALID);
    TableWriteLock g;
    if (!m_authData.setSessionIDText(GTWStringRef(text, 24, true))) {
        m_authData.setSessionIDText(GTWStringRef("", 0, true));
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    fileInTable();
    if (!m_filed) {
        // Back to an empty id, so that the next getSessionID tries again instead of handing out an
        // id that no look-up finds.
        m_authData.setSessionIDText(GTWStringRef("", 0, true));
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    return 0;
}

int GTWSession::getSessionID(GTWStringRef& out) {
    if (m_authData.m_sessionID.getLen() == 0) {
        int rc = createSessionID();
        if (rc != 0)
            return rc;
    }
    out.set(m_authData.m_sessionID);
    return 0;
}

int GTWSession::getAnnotatedSessionID(GTWStringRef& out) {
    if (m_authData.m_sessionID.getLen() == 0) {
        int rc = createSessionID();
        if (rc != 0)
            return rc;
    }
    return m_authData.getAnnotatedSessionID(out);
}

// Changes the id and refiles the session under one write lock, so a look-up sees the state before
// or after, not between. A null id keeps the current text.
int GTWSession::setSessionID(const GTWStringRef* id) {
    TableWriteLock g;
    removeFromTableLocked();
    if (id != nullptr && !m_authData.setSessionIDText(*id)) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    m_authData.m_annotatedBuilt = false;
    fileInTable();
    // An empty id is allowed and leaves the session unfiled; only a non-empty id without a node is
    // an error.
    if (m_authData.m_sessionID.getLen() > 0 && !m_filed) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    return 0;
}

int GTWSession::removeFromSessionTable() {
    // Before setUp there is neither a table nor an initialized lock to take.
    if (g_table == nullptr)
        return 0;
    TableWriteLock g;
    removeFromTableLocked();
    return 0;
}

// ---- locks and references --------------------------------------------------------------------

int GTWSession::locateSession(const GTWStringRef& id, GTWSession** out) {
    *out = nullptr;
    // This also covers the time before setUp, when the count is 0 and g_table is still null.
    if (g_filed.load() == 0)
        return kNotFound;
    gtwthread_rwlock_rdlock(&g_tableLock);
    // The reference is counted under the read lock, which keeps other threads from unfiling the
    // session in between.
    GTWSession* s = g_table->findValue(id);
    if (s != nullptr)
        s->incRefCnt();
    gtwthread_rwlock_unlock(&g_tableLock);
    if (s == nullptr)
        return kNotFound;
    // Waits outside the table lock, so one busy session does not hold up the table. The argument
    // is false because the reference is already counted.
    int rc = s->lock(false);
    if (rc != 0) {
        // A lock not obtained in time gives back the reference and looks to the caller like an
        // unknown id.
        s->decRefCnt();
        return kNotFound;
    }
    *out = s;
    return 0;
}

// Counts the reference before waiting and takes it back if the lock fails. With false the caller
// must already hold a reference, because a successful unlock drops one.
int GTWSession::lock(bool countReference) {
    if (countReference)
        incRefCnt();
    uint32_t rc = m_sessionLock.lock(kSessionLockTimeout.load());
    if (rc != 0) {
        if (countReference)
            decRefCnt();
        return static_cast<int>(rc);
    }
    // Every successful lock moves the idle expiration: at time 5050 with an idle time-out of 20 it
    // becomes 5070.
    resetExpirationTime();

    GTW_TRACE(gtw_session_trace, 7, "GTWSession::lock - new expiration time - %" PRId64,
              m_idleExpiration.load());
    return 0;
}

// The reference is dropped only after the lock is released; if the release fails, it stays
// counted.
int GTWSession::unlock() {
    uint32_t rc = m_sessionLock.unlock();
    if (rc != 0)
        return static_cast<int>(rc);
    decRefCnt();
    return 0;
}

// ---- iteration -------------------------------------------------------------------------------

int GTWSession::getFirstSession(GTWSession** out, bool forWrite) {
    initializeStatics();
    // g_iter is shared by the process, so a second walk waits here for the first to end. Both
    // locks stay held on return, even for an empty table: iteratorDone must always follow.
    pthread_mutex_lock(&g_iterLock);
    if (forWrite)
        gtwthread_rwlock_wrlock(&g_tableLock);
    else
        gtwthread_rwlock_rdlock(&g_tableLock);
    g_iter = g_table->begin();
    *out = g_iter.value();
    return *out != nullptr ? 0 : static_cast<int>(GTW_S_NOT_AVAILABLE);
}

int GTWSession::getNextSession(GTWSession** out) {
    if (!g_iter.atEnd())
        ++g_iter;
    *out = g_iter.value();
    return *out != nullptr ? 0 : static_cast<int>(GTW_S_NOT_AVAILABLE);
}

// Must run on the thread that called getFirstSession, which owns the mutex. The iterator is
// cleared while both locks still protect it.
int GTWSession::iteratorDone() {
    g_iter = SessionTable::Iterator();
    gtwthread_rwlock_unlock(&g_tableLock);
    pthread_mutex_unlock(&g_iterLock);
    return 0;
}

// ---- cloning ---------------------------------------------------------------------------------

int GTWSession::clone(GTWSession* target, bool moveData, bool swapIDs) {
    // The copies that can fail come first. After an error the target may hold some of the new
    // data, but the table is untouched.
    int rc = m_credData.clone(&target->m_credData);
    if (rc == 0)
        rc = m_authData.clone(&target->m_authData);
    if (rc == 0)
        rc = m_transData.clone(&target->m_transData);
    if (rc != 0)
        return rc;
    target->m_idleTimeout.store(m_idleTimeout.load());
    target->m_lifetimeTimeout = m_lifetimeTimeout;
    target->m_idleExpiration.store(m_idleExpiration.load());
    target->m_authnLevel = m_authnLevel;
    target->m_shouldBeStored = m_shouldBeStored;
    target->m_terminated = m_terminated.load();
    target->m_concurrentPolicy = m_concurrentPolicy;
    target->m_stored = false;
    target->resetCredAttributes();
    if (swapIDs) {
        // Both sessions leave the table before the swap, because removal searches by the current
        // id. A single write lock hides the steps from look-ups, and a side left with an empty id
        // is not filed again.
        TableWriteLock g;
        removeFromTableLocked();
        target->removeFromTableLocked();
        m_authData.swapSessionID(target->m_authData);
        fileInTable();
        target->fileInTable();
    }
    if (moveData) {
        m_dataMgr.moveSessionData(&target->m_dataMgr);
        registerBuiltins();
        target->registerBuiltins();
    }
    return 0;
}

// ---- GTWSessionRef ---------------------------------------------------------------------------

GTWSessionRef::GTWSessionRef(GTWSessionRef&& other) noexcept
    : m_session(other.m_session),
      m_sessionIdx(other.m_sessionIdx),
      m_authModuleID(other.m_authModuleID),
      m_oldSession(other.m_oldSession) {
    other.m_session = nullptr;
}

GTWSessionRef& GTWSessionRef::operator=(GTWSessionRef&& other) noexcept {
    // Without this check a self-assignment would release the very session it should keep.
    if (this != &other) {
        releaseSession();
        m_session = other.m_session;
        m_sessionIdx = other.m_sessionIdx;
        m_authModuleID = other.m_authModuleID;
        m_oldSession = other.m_oldSession;
        other.m_session = nullptr;
    }
    return *this;
}

GTWSessionRef::~GTWSessionRef() {
    releaseSession();
}

// Takes over a lock and reference the caller already holds and takes none itself. The same session
// again changes nothing; another one, or null, first unlocks the old one.
int GTWSessionRef::setSession(GTWSession* session) {
    if (session != m_session) {
        if (m_session != nullptr)
            m_session->unlock();
        m_session = session;
    }
    return 0;
}

int GTWSessionRef::releaseSession() {
    if (m_session != nullptr)
        m_session->unlock();
    m_session = nullptr;
    return 0;
}

// Calls deleteMe in place of unlock, then clears the pointer so that the destructor does not touch
// the session again.
int GTWSessionRef::destroySession() {
    if (m_session != nullptr)
        m_session->deleteMe();
    m_session = nullptr;
    return 0;
}
