/*
 * Answers from a local copy of the unprotected-resource tables whether a request may pass, and
 * renews that copy when it is due. lookupCache first polls through updateCache and retrieveCache;
 * the dispatcher's answer is read by the unmarshaller, which builds a whole new database and swaps
 * it in with replace. The lookup then finds the virtual host, builds an object name and walks up
 * its ancestors. The decision starts as "ask" and becomes "pass" only on a positive match. The
 * virtual-host list is locked before the cache, and neither the client's lock nor the cache's is
 * held during a fetch.
 */
#include "webplugin/plugin/core/urc_client.h"

#include <ctime>
#include <new>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/plugin/config_answer_unmarshaller.h"
#include "webplugin/plugin/core/plugin_vhost.h"
#include "webplugin/plugin/core/transaction.h"
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

// Serves both as the message logNoDatabase writes and as the status doCacheLookup returns when the
// branch has no table.
constexpr uint32_t kNoDatabase = 0x35F02482u;
constexpr uint32_t kUnknownType = 0x35F02282u;
// The "no database loaded" line is written at most once in this many seconds.
constexpr int64_t kNoDatabaseLogInterval = 60;

int64_t system_clock() {
    return static_cast<int64_t>(::time(nullptr));
}

// Reads one branch of a version answer into db.
uint32_t read_branch(GTWSharedMemIterator& it, GTWURCDatabase& db) {
    GTWProxyIFMsgString name;
    GTWProxyIFMsgInt count;
    if (uint32_t st = gtw_msg_read_item(it, name))
        return st;
    if (uint32_t st = gtw_msg_read_item(it, count))
        return st;
    // The count comes from the message; a negative one would otherwise skip the loop and pass as
    // an empty branch.
    if (count.get() < 0)
        return GTW_S_IF_UNMARSHAL;
    auto* table = new (std::nothrow) GTWURCBranchTable;
    auto* key = new GTWString;
    if (table == nullptr || key == nullptr || table->initialize(GTW_URC_BRANCH_BUCKETS, true) != 0 ||
        !key->assign(name.get().getData(), name.get().getLen())) {
        delete table;
        delete key;
        return GTW_S_NO_MEMORY;
    }
    uint32_t st = GTW_S_OK;
    for (int32_t i = 0; st == 0 && i < count.get(); ++i) {
        GTWProxyIFMsgNameValue nv;
        if ((st = gtw_msg_read_item(it, nv)) != 0)
            break;
        GTWActionGroupList* groups = nullptr;
        GTWURCDBPermType type = gtw_urc_perm_type_unprotected;
        // The value "*" marks an object as open for any method and leaves groups null. Any other
        // value is parsed into the action groups that evalPermSet later compares with the method.
        if (nv.getValue().compare("*", -1) != 0) {
            type = gtw_urc_perm_type_some;
            if ((st = GTWActionGroupList::create(nv.getValue(), &groups)) != 0)
                break;
        }
        auto* entry = new GTWUnprotResourceCacheBranchDBEntry(type, groups);
        auto* object = new GTWString;
        if (entry == nullptr || object == nullptr ||
            !object->assign(nv.getName().getData(), nv.getName().getLen()) ||
            table->insert(object, entry) != 0) {
            // An entry that was created already owns groups and frees them in its destructor, so
            // they are deleted separately only when there is no entry.
            if (entry == nullptr)
                delete groups;
            delete entry;
            delete object;
            st = GTW_S_NO_MEMORY;
        }
    }
    if (st == 0 && db.insert(key, table) != 0)
        st = GTW_S_NO_MEMORY;
    if (st != 0) {
        delete table;
        delete key;
    }
    return st;
}

}  // namespace

// ---- Cache ------------------------------------------------------------------------------------

GTWUnprotResourceCacheBranchDBEntry::~GTWUnprotResourceCacheBranchDBEntry() {
    delete m_groups;
}

GTWUnprotResourceCache::GTWUnprotResourceCache() {
    int st = gtwthread_rwlock_init(&m_lock, nullptr);
    GTW_ASSERT(st == 0);
}

GTWUnprotResourceCache::~GTWUnprotResourceCache() {
    delete m_database;
    gtwthread_rwlock_destroy(&m_lock);
}

// Takes over db only when it returns GTW_S_OK; if the lock fails, the caller still owns it. The
// version and database change under one write lock, so a reader never sees a new version with old
// tables.
uint32_t GTWUnprotResourceCache::replace(const unsigned char version[GTW_EPOCH_VERSION_BUFLEN],
                                         GTWURCDatabase* db) {
    if (writeLock() != 0)
        return GTW_S_SYS_INVALID;
    m_version.set(version);
    GTWURCDatabase* old = m_database;
    m_database = db;
    unlock();
    // Readers use the database only under the read lock, so none can still hold the old one here.
    // Deleting it after unlock keeps that work from delaying them.
    delete old;
    return GTW_S_OK;
}

// ---- Version answer -------------------------------------------------------------------------

uint32_t GTWURCVersionAnswerUnmarshaller::unmarshal(GTWSharedMemIterator& it, void* context) {
    auto* target = static_cast<GTWURCAnswerTarget*>(context);
    if (target == nullptr || target->cache == nullptr)
        return GTW_S_IF_BAD_PARAM;
    GTWProxyIFMsgBuffer version;
    uint32_t st = gtw_msg_read_item(it, version);
    // The length is checked before the bytes are used, because replace takes a fixed-size version
    // array.
    if (st == 0 && version.get().getLen() != GTW_EPOCH_VERSION_BUFLEN)
        st = GTW_S_IF_UNMARSHAL;
    if (st == 0 && !it.hasMoreElements())
        return GTW_S_OK;  // the copy is current
    GTWURCDatabase* db = nullptr;
    if (st == 0) {
        db = new (std::nothrow) GTWURCDatabase;
        if (db == nullptr || db->initialize(GTW_URC_DB_BUCKETS, true) != 0)
            st = GTW_S_NO_MEMORY;
    }
    // Branches are collected in a private database, so if one cannot be read the cache keeps its
    // previous version and tables unchanged.
    while (st == 0 && it.hasMoreElements())
        st = read_branch(it, *db);
    if (st == 0)
        st = target->cache->replace(version.get().getData(), db);
    if (st != 0) {
        delete db;
        gtw_plugin_log_status(target->log, st);
    }
    return st;
}

// ---- Client ---------------------------------------------------------------------------------

GTWUnprotResourceCacheClient::GTWUnprotResourceCacheClient(GTWPluginVirtualHostList* vhosts,
                                                           GTWLog* log,
                                                           GTWProxyIFDispatcher* dispatcher)
    : m_vhosts(vhosts), m_log(log), m_dispatcher(dispatcher), m_clock(system_clock) {
    int st = gtwthread_rwlock_init(&m_lock, nullptr);
    GTW_ASSERT(st == 0);
}

GTWUnprotResourceCacheClient::~GTWUnprotResourceCacheClient() {
    gtwthread_rwlock_destroy(&m_lock);
}

// Applies the settings and fetches the first copy at once. With enabled false, updateCache returns
// without a fetch and the call succeeds. If the first fetch fails, the cache is switched off again
// and the status goes to the caller.
uint32_t GTWUnprotResourceCacheClient::initialize(bool enabled, int64_t maxPollInterval) {
    setConfigParams(enabled, maxPollInterval);
    uint32_t st = updateCache(nullptr);
    if (st != 0)
        shutdown();
    return st;
}

void GTWUnprotResourceCacheClient::shutdown() {
    setConfigParams(false, -1);
}

bool GTWUnprotResourceCacheClient::isEnabled() {
    return m_enabled.load();
}

// Setting the last poll to -1 makes checkPollTimer report a poll as due, so new settings take
// effect at the next lookup and initialize gets its first fetch.
void GTWUnprotResourceCacheClient::setConfigParams(bool enabled, int64_t interval) {
    urcClientWLock();
    m_enabled.store(enabled);
    m_pollInterval.store(interval);
    m_lastPoll.store(-1);
    urcClientUnlock();
}

// A poll is due when none has run since the settings changed, when the clock fails, or when more
// than the interval has passed. With a last poll at 100 and an interval of 60, time 160 is not yet
// due and 161 is.
bool GTWUnprotResourceCacheClient::checkPollTimer() {
    int64_t now = m_clock();
    int64_t last = m_lastPoll.load();
    if (now < 0 || last == -1)
        return true;
    return last + m_pollInterval.load() < now;
}

void GTWUnprotResourceCacheClient::resetPollTimer() {
    m_lastPoll.store(m_clock());
}

void GTWUnprotResourceCacheClient::logNoDatabase() {
    int64_t now = m_clock();
    int64_t last = m_lastNoDatabaseLog.load();
    if (last != -1 && now - last < kNoDatabaseLogInterval)
        return;
    // Of several threads that read the same old time, only the one whose exchange succeeds writes
    // the line. After a line at 100, the next can come at 160.
    if (m_lastNoDatabaseLog.compare_exchange_strong(last, now))
        gtw_plugin_log_msg(m_log, kNoDatabase);
}

// Sets the decision before anything can fail, so a caller that gets an error or an early return
// still finds "ask".
uint32_t GTWUnprotResourceCacheClient::lookupCache(GTWRequest& request, GTWURCDecision* decision) {
    *decision = gtw_urc_decision_ask;
    if (!m_enabled.load())
        return GTW_S_OK;
    if (checkPollTimer()) {
        if (uint32_t st = updateCache(nullptr))
            return st;
        // The renewal may have switched the cache off, as retrieveCache does when the answer
        // reports no memory.
        if (!m_enabled.load())
            return GTW_S_OK;
    }

    // What the request cannot tell makes it a question: its errors (0x35F02002 among them) are
    // not the renewal's retry, which makes the core fetch its configuration again.
    GTWServer* server = request.getServer();
    GTWStringRef vhost;
    int secure = 0;
    if (server == nullptr || server->getVHostID(&vhost) != 0 || request.getSecurity(&secure) != 0)
        return GTW_S_OK;
    GTWPluginVirtualHostKey key;
    key.initialize(vhost, secure == 1);
    // Held until the decision is made, because host refers to an element of the list.
    if (m_vhosts->readLock() != 0)
        return GTW_S_SYS_INVALID;
    uint32_t st = GTW_S_OK;
    auto found = m_vhosts->find(key);
    if (!found.atEnd()) {
        const GTWPluginVirtualHost& host = **found;
        uint32_t entries = 0;
        if (m_cache.readLock() == 0) {
            GTWURCDatabase* db = m_cache.getDatabase();
            GTWURCBranchTable* table =
                db != nullptr ? db->findValue(host.getBranch()) : nullptr;
            // The count is copied while the cache is locked. After unlock the table may be
            // replaced and destroyed, so its pointer is only tested for null and doCacheLookup
            // finds it afresh.
            entries = table != nullptr ? table->entries() : 0;
            m_cache.unlock();
            if (table == nullptr)
                logNoDatabase();
        }
        GTWString name;
        GTWStringRef method;
        // An empty branch table cannot match, so building the name is skipped. A name or method
        // that cannot be had leaves the decision at "ask" with a good status.
        if (entries > 0 && buildObjectName(request, host, &name) && request.getMethod(&method) == 0)
            st = doCacheLookup(name, method, host, decision);
    }
    m_vhosts->unlock();
    return st;
}

bool GTWUnprotResourceCacheClient::buildObjectName(GTWRequest& request,
                                                   const GTWPluginVirtualHost& host,
                                                   GTWString* name) {
    GTWStringRef uri;
    if (request.getURI(&uri) != 0)
        return false;
    // The path is decoded once by the web server; what still looks encoded is not decided here.
    for (int32_t i = 0; i < uri.getLen(); ++i) {
        if (uri.getData()[i] == '%')
            return false;
    }
    if (!name->assign(host.getBranch().getData(), host.getBranch().getLen()))
        return false;
    if (GTWHTTP::processURI(!host.isCaseInsensitive(), host.isWin32Filesystem(), uri, name) != 0)
        return false;
    int32_t n = name->getLen();
    // Drops a trailing slash so that "/b/dir/" is looked up as "/b/dir". The length test keeps a
    // lone "/" whole.
    if (n > 1 && name->getData()[n - 1] == '/')
        name->setLength(n - 1);
    if (name->getLen() == 0 && !name->append('/'))
        return false;
    return true;
}

uint32_t GTWUnprotResourceCacheClient::doCacheLookup(GTWString& name, const GTWStringRef& method,
                                                     const GTWPluginVirtualHost& host,
                                                     GTWURCDecision* decision) {
    *decision = gtw_urc_decision_ask;
    if (m_cache.readLock() != 0)
        return GTW_S_SYS_INVALID;
    GTWURCDatabase* db = m_cache.getDatabase();
    GTWURCBranchTable* table = db != nullptr ? db->findValue(host.getBranch()) : nullptr;
    uint32_t st = GTW_S_OK;
    if (table == nullptr) {
        st = kNoDatabase;
    } else {
        // The nearest ancestor with an entry decides.
        GTWUnprotResourceCacheBranchDBEntry* entry = table->findValue(name);
        // gtw_obj_get_parent shortens name in place, so the caller's string is used up by the
        // search. The walk stops at the first entry found: if "/b/x" has an entry that does not
        // allow the method, an open "/b" above it no longer counts.
        while (entry == nullptr && gtw_obj_get_parent(name))
            entry = table->findValue(name);
        if (entry != nullptr &&
            (entry->getPermType() == gtw_urc_perm_type_unprotected ||
             evalPermSet(*entry, method, host)))
            *decision = gtw_urc_decision_pass;
    }
    m_cache.unlock();
    return st;
}

// Translates the method into the permissions it needs through the host's map and checks them
// against the groups open to everybody. Without a map, a mapping for the method or groups it
// returns false, which leads to a question.
bool GTWUnprotResourceCacheClient::evalPermSet(const GTWUnprotResourceCacheBranchDBEntry& entry,
                                               const GTWStringRef& method,
                                               const GTWPluginVirtualHost& host) {
    GTWPermMap* map = host.getPermMap();
    const GTWActionGroupList* needed = map != nullptr ? map->getPerms(method) : nullptr;
    if (needed == nullptr || entry.getGroups() == nullptr)
        return false;
    return entry.getGroups()->resolveActionGroupList(*needed);
}

// A null version is a poll and obeys the timer; a given version skips the timer but fetches only
// if it differs from the cached one.
uint32_t GTWUnprotResourceCacheClient::updateCache(const GTWEpochVersion* version) {
    if (urcClientWLock() != 0)
        return GTW_S_SYS_INVALID;
    // A poll that another thread has just run is not run again.
    if (!m_enabled || (version == nullptr && !checkPollTimer())) {
        urcClientUnlock();
        return GTW_S_OK;
    }
    // The timer is reset before the fetch, so threads waiting for the lock find the poll no longer
    // due and go on with the current copy. The lock is released first because retrieveCache may
    // call setConfigParams, which takes it again.
    resetPollTimer();
    urcClientUnlock();
    if (version != nullptr) {
        if (m_cache.readLock() != 0)
            return GTW_S_SYS_INVALID;
        bool same = m_cache.getVersion() == *version;
        m_cache.unlock();
        if (same)
            return GTW_S_OK;
    }
    return retrieveCache();
}

uint32_t GTWUnprotResourceCacheClient::retrieveCache() {
    unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
    if (m_cache.readLock() != 0)
        return GTW_S_SYS_INVALID;
    m_cache.getVersion().get(bytes);
    // The read lock must be gone before the fetch, since replace needs the write lock on the same
    // cache to store the answer.
    m_cache.unlock();
    GTWURCVersionQuestion question;
    question.setVersion(bytes, GTW_EPOCH_VERSION_BUFLEN);
    GTWURCAnswerTarget target{&m_cache, m_log};
    GTWProxyIFMessage* answer = nullptr;
    if (uint32_t st = m_dispatcher->fetch(question, &answer, &target, GTW_MSG_URC_VERSION_ANSWER))
        return st;
    // An error answer is logged, yet the function still returns GTW_S_OK, so lookups continue with
    // the old copy. Only a failed fetch reaches the caller as a status. GTW_S_NO_MEMORY also
    // switches the cache off, which stops further polls until it is configured again.
    if (answer->getType() == GTW_MSG_ERROR) {
        uint32_t code = static_cast<GTWErrorMessage*>(answer)->getStatus();
        gtw_plugin_log_status(m_log, code);
        if (code == GTW_S_NO_MEMORY) {
            gtw_plugin_log_msg(m_log, GTW_S_URC_NO_ROOM);
            setConfigParams(false, -1);
        }
    } else if (answer->getType() != GTW_MSG_URC_VERSION_ANSWER) {
        gtw_plugin_log_msg(m_log, kUnknownType, answer->getType());
    }
    answer->deleteMe();
    return GTW_S_OK;
}
