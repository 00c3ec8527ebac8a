/*
 * Builds, for each virtual host not marked unprotected, a list of object names with the text of
 * their "UNPROTECTED" policy attribute, and swaps the finished set into a shared cache. A policy
 * query on the host's branch gives the names, an entitlement call per name gives the text, and a
 * branch without an entry of its own takes the text of its nearest ancestor with a POP. The
 * manager must be constructed, then initialized, then finalized: initialize sets the trace
 * component and the global pointer that the policy-update callback depends on, and finalize
 * registers that callback and runs the first build. Later builds come in through the callback. A
 * build works on a private database and takes the cache's write lock just for the swap, so readers
 * are not held up by policy calls.
 */
#include "webplugin/urc/proxy/unprot_resource_cache.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"

namespace {

constexpr char kStanza[] = "unprotected-resource-cache";
constexpr char kEnabled[] = "enabled";
constexpr char kMaxPollInterval[] = "max-poll-interval";
constexpr int32_t kMinPollInterval = 5;

constexpr uint32_t kValueDefaulted = 0x35F020DDu;   // QLBIC0221W
constexpr uint32_t kPollTooSmall = 0x35F02488u;     // QLBIC1160W
constexpr uint32_t kManyUnprotected = 0x35F02484u;  // QLBIC1156W
constexpr uint32_t kNoCallback = 0x35F02486u;       // QLBIC1158W
constexpr uint32_t kNoCallbackStatus = 0x35F02487u; // QLBIC1159W

constexpr char kUnprotectedAttr[] = "UNPROTECTED";
constexpr uint32_t kPopAttached = 2;
// A query element: a 32-bit flag word, then the object's name.
constexpr size_t kMinElement = 8;
constexpr uint32_t kNoAttribute = 21;  // major: no value of that name

// The manager the policy-update callback works on. Registration passes a null context, so this
// pointer is the callback's way to its manager, and it must be set for as long as the callback is
// registered.
std::atomic<GTWUnprotResourceCacheManager*> gtw_urc_manager_this{nullptr};
// Process-wide, not per manager, and loaded afresh at each call, so a replacement takes effect
// from the next lookup on, even within a running build.
std::atomic<GTWUnprotResourceCacheManager::EntitlementFn> g_entitlements{
    &azn_entitlement_get_entitlements};
std::atomic<GTWUnprotResourceCacheManager::PolicyQueryFn> g_policyQuery{&azn_query_policy};

uint32_t noMemory() {
    GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
    return GTW_S_NO_MEMORY;
}

// The result has lost the azn major and minor codes, so a caller that tells "no such value" from a
// real failure must test the azn status before it maps it.
uint32_t mapped(azn_status_t st) {
    return static_cast<uint32_t>(gtw_map_azn_status(st));
}

// An attribute list deleted with its holder.
struct AttrList {
    // Starts invalid so that the destructor skips the delete when the create or query call that
    // should have filled it did not.
    azn_attrlist_h_t h = AZN_C_INVALID_HANDLE;
    ~AttrList() {
        if (h != AZN_C_INVALID_HANDLE)
            azn_attrlist_delete(&h);
    }
};

}  // namespace

// ---- settings ---------------------------------------------------------------------------

uint32_t GTWProxyUnprotResourceCacheConfig::initialize(GTWConfigMgr* configMgr) {
    // The order of the addEntry calls fixes the indexes given to loadData below: 0 is "enabled", 1
    // is "max-poll-interval". A new entry placed ahead of them would shift both. The schema is
    // deleted here on each failure up to and including registration, and no longer after that.
    GTW_ASSERT(configMgr);
    m_configMgr = configMgr;
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWProxyUnprotResourceCacheConfig");
    if (schema == nullptr)
        return noMemory();
    if (uint32_t st = schema->addEntry(kStanza, kEnabled, false, "false")) {
        delete schema;
        return st == GTW_S_NO_MEMORY ? noMemory() : st;
    }
    if (uint32_t st = schema->addEntry(kStanza, kMaxPollInterval, false, "30")) {
        delete schema;
        return st == GTW_S_NO_MEMORY ? noMemory() : st;
    }
    int id = -1;
    if (uint32_t st = configMgr->registerSchema(schema, &id, true)) {
        delete schema;
        return st;
    }
    GTWConfigBoolean enabled;
    GTWConfigInt interval;
    if (uint32_t st = schema->loadData(&enabled, 0))
        return st;
    const std::string file = gtw_std_string(configMgr->getFileName());
    m_enabled = enabled.getValue();
    if (enabled.isDefault())
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_WARNING, kValueDefaulted, kEnabled, kStanza, file.c_str(),
                    GTWConfigBoolean::toString(m_enabled));
    if (!m_enabled) {
        // With -1 as the limit, checkCacheAge answers false even for a build made this very
        // second, since an age of 0 is already above it.
        m_maxPollInterval = -1;
        return 0;
    }
    // The interval is read only for an enabled cache: a disabled one may carry any value.
    if (uint32_t st = schema->loadData(&interval, 1))
        return st;
    const int32_t seconds = interval.getValue();
    char text[64];
    GTWConfigInt::toString(seconds, text);
    if (interval.isDefault())
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_WARNING, kValueDefaulted, kMaxPollInterval, kStanza,
                    file.c_str(), text);
    // A negative interval fails start-up, while a small one is merely raised: -1 is logged as an
    // error and refused, 0 and 3 both become 5 with a warning, and 5 or 30 is taken as it stands.
    if (seconds < 0) {
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_ERROR, GTW_S_BAD_CONFIG_VALUE_LOG, kStanza, file.c_str(),
                    kMaxPollInterval, text);
        return GTW_S_BAD_CONFIG_VALUE;
    }
    if (seconds < kMinPollInterval) {
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_WARNING, kPollTooSmall, kStanza, file.c_str(),
                    kMaxPollInterval, kMinPollInterval);
        m_maxPollInterval = kMinPollInterval;
    } else {
        m_maxPollInterval = seconds;
    }
    return 0;
}

// ---- master cache -----------------------------------------------------------------------

GTWProxyUnprotResourceCache::GTWProxyUnprotResourceCache()
    : m_db(new GTWProxyURCDatabaseList) {
    const int st = gtwthread_rwlock_init(&m_lock, nullptr);
    GTW_ASSERT(st == 0);
    // Fills the lock-free copy at once, so copyVersion agrees with m_version even before the first
    // setter runs. The sequence goes from 0 to 2 here.
    publishVersion();
}

// Takes no lock, so no reader or build may still be using the cache.
GTWProxyUnprotResourceCache::~GTWProxyUnprotResourceCache() {
    delete m_db;
    gtwthread_rwlock_destroy(&m_lock);
}

uint32_t GTWProxyUnprotResourceCache::readLock() const {
    return static_cast<uint32_t>(gtwthread_rwlock_rdlock(&m_lock));
}

uint32_t GTWProxyUnprotResourceCache::writeLock() const {
    return static_cast<uint32_t>(gtwthread_rwlock_wrlock(&m_lock));
}

uint32_t GTWProxyUnprotResourceCache::unlock() const {
    return static_cast<uint32_t>(gtwthread_rwlock_unlock(&m_lock));
}

// The writer's half of a sequence lock. The sequence is stepped by plain load and store, not by an
// atomic add, so two writers at once would corrupt it: callers hold the write lock, apart from the
// constructor, which has no rivals. If it stood at 4, it is 5 while the words change and 6 when
// they are complete.
void GTWProxyUnprotResourceCache::publishVersion() {
    unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
    m_version.get(bytes);
    const uint32_t seq = m_versionSeq.load(std::memory_order_relaxed);
    m_versionSeq.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the new words: a reader that picks up one of them is then
    // bound to see the changed sequence in its second check. Without the fence it could accept a
    // mix of old and new words.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < kVersionWords; ++i) {
        uint32_t word;
        // The words are copied in memory order with no byte swapping, and copyVersion copies them
        // back the same way, so the bytes come out exactly as they went in.
        std::memcpy(&word, bytes + 4 * i, 4);
        m_versionWords[i].store(word, std::memory_order_relaxed);
    }
    m_versionSeq.store(seq + 2, std::memory_order_release);
}

// The reader's half of the sequence lock: it takes the words and keeps them if the sequence was
// even before and is the same afterwards. Having read 4 before and 6 after, it drops the words and
// starts again. It spins without limit, which stays short because the writer does nothing but
// store a few words between the two steps.
void GTWProxyUnprotResourceCache::copyVersion(unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]) const {
    for (;;) {
        const uint32_t before = m_versionSeq.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        uint32_t words[kVersionWords];
        for (int i = 0; i < kVersionWords; ++i)
            words[i] = m_versionWords[i].load(std::memory_order_relaxed);
        // Stops the second sequence load from moving ahead of the word loads, which would let a
        // change made during the copy go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_versionSeq.load(std::memory_order_relaxed) == before) {
            std::memcpy(bytes, words, GTW_EPOCH_VERSION_BUFLEN);
            return;
        }
    }
}

// The old database is freed on the spot, so a pointer from getDB must not be kept past the read
// lock under which it was fetched. Installing the current database again does nothing; without
// that test it would be deleted and then kept.
void GTWProxyUnprotResourceCache::setDB(GTWProxyURCDatabaseList* db) {
    if (db == m_db)
        return;
    delete m_db;
    m_db = db;
}

// ---- manager ----------------------------------------------------------------------------

namespace {
// Copies the branch names and flags, so the manager does not go back to the virtual host list
// after construction.
std::vector<GTWURCHost> hostsOf(const GTWVirtualHostList* list) {
    GTW_ASSERT(list);
    std::vector<GTWURCHost> hosts;
    auto* l = const_cast<GTWVirtualHostList*>(list);
    for (auto it = l->begin(); !it.atEnd(); ++it)
        hosts.push_back({gtw_std_string(it.item()->getBranch()), it.item()->unprotected()});
    return hosts;
}
}  // namespace

GTWUnprotResourceCacheManager::GTWUnprotResourceCacheManager(
    const GTWVirtualHostList* vhosts, const GTWProxyUnprotResourceCacheConfig* urcConfig)
    : GTWUnprotResourceCacheManager(hostsOf(vhosts), urcConfig) {}

// Construction does not publish the manager; initialize does. The assertion holds the process to
// one published manager at a time. The configuration is kept by pointer and must outlive the
// manager.
GTWUnprotResourceCacheManager::GTWUnprotResourceCacheManager(
    std::vector<GTWURCHost> hosts, const GTWProxyUnprotResourceCacheConfig* urcConfig)
    : m_hosts(std::move(hosts)), m_config(urcConfig) {
    GTW_ASSERT(urcConfig);
    GTW_ASSERT(!gtw_urc_manager_this.load());
}

GTWUnprotResourceCacheManager::~GTWUnprotResourceCacheManager() {
    if (m_registered)
        shutdown();
    GTWUnprotResourceCacheManager* self = this;
    // Clears the global pointer only if it still names this manager, so destroying one that was
    // not published leaves another's pointer alone. It also covers a manager that was initialized
    // but not finalized.
    gtw_urc_manager_this.compare_exchange_strong(self, nullptr);
}

// Null puts the runtime's own function back.
void GTWUnprotResourceCacheManager::setEntitlementReader(EntitlementFn fn) {
    g_entitlements.store(fn != nullptr ? fn : &azn_entitlement_get_entitlements);
}

void GTWUnprotResourceCacheManager::setPolicyQuery(PolicyQueryFn fn) {
    g_policyQuery.store(fn != nullptr ? fn : &azn_query_policy);
}

uint32_t GTWUnprotResourceCacheManager::initialize() {
    if (uint32_t st = m_cache.writeLock())
        return st;
    const uint32_t epoch = m_cache.newVersion();
    // The lock is released before the epoch status is looked at, so a failed newVersion does not
    // leave the cache locked.
    if (uint32_t st = m_cache.unlock())
        return st;
    if (epoch != 0)
        return epoch;
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    m_trace = registry != nullptr ? registry->add("kswebgtw.urc", 0) : nullptr;
    if (m_trace == nullptr)
        return noMemory();
    // Published last, once the trace component is set, because updateMasterCache, which the
    // callback runs, writes to the trace.
    gtw_urc_manager_this.store(this);
    return 0;
}

uint32_t GTWUnprotResourceCacheManager::finalize() {
    if (m_registered)
        return 0;
    // Registration comes before the first build so that no policy change falls between them: one
    // that arrives during the build starts another through the callback, and m_buildLock makes it
    // wait its turn. Building first would miss a change made just before registration.
    azn_status_t st = azn_register_for_policy_update(AZN_C_INVALID_HANDLE, 0, nullptr,
                                                     &gtw_urc_policy_update_callback,
                                                     &m_registration);
    if (st != 0) {
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_WARNING, kNoCallback, static_cast<unsigned long>(st));
        GTWUnprotResourceCacheManager* self = this;
        gtw_urc_manager_this.compare_exchange_strong(self, nullptr);
        return kNoCallbackStatus;
    }
    m_registered = true;
    // The status is dropped on purpose of the contract that finalize reports registration alone.
    // If this build fails, the build time stays -1 and checkCacheAge says no until a later policy
    // update brings a build that succeeds.
    updateMasterCache();
    return 0;
}

// Unregisters before clearing the global pointer, because the callback asserts that the pointer is
// set. When unregistering fails, both the pointer and m_registered stay as they are, so the call
// can be repeated.
uint32_t GTWUnprotResourceCacheManager::shutdown() {
    if (!m_registered)
        return 0;
    if (azn_status_t st = azn_unregister_for_policy_update(&m_registration); st != 0)
        return static_cast<uint32_t>(st);
    GTWUnprotResourceCacheManager* self = this;
    gtw_urc_manager_this.compare_exchange_strong(self, nullptr);
    m_registered = false;
    return 0;
}

bool GTWUnprotResourceCacheManager::checkCacheAge() const {
    // The build time is published with the swap; reading it takes no lock.
    const int64_t built = m_cache.lastBuildTime();
    // The limit is inclusive: with an interval of 30 and a build at 1000, the answer is true at
    // 1030 and false at 1031. A build time of -1, meaning no build yet, is ruled out first, since
    // a clock near zero could otherwise make it look recent.
    const bool result = built >= 0 && m_clock.time() - built <= m_config->maxPollInterval();
    GTW_TRACE(m_trace, 3, "URC Master Cache Version %s be transmitted in transaction response.\n",
              result ? "will" : "will not");
    return result;
}

// Has three outcomes: status 0 with found true and a list the caller must delete, status 0 with
// found false when the object has no POP, and a mapped error for anything else. The handle in
// result is overwritten without being released, so the caller must pass an empty one.
uint32_t GTWUnprotResourceCacheManager::getUnprotPolicy(const GTWString& pObjName,
                                                        azn_attrlist_h_t* result, bool* found) {
    GTW_ASSERT(result);
    *found = false;
    AttrList query;
    if (azn_status_t st = azn_attrlist_create(&query.h))
        return mapped(st);
    const std::string name = gtw_std_string(pObjName);
    if (azn_status_t st = azn_attrlist_add_entry(query.h, "POP", name.c_str()))
        return mapped(st);
    if (azn_status_t st = azn_attrlist_add_entry(query.h, "MUST_EXIST", "1"))
        return mapped(st);
    *result = AZN_C_INVALID_HANDLE;
    const azn_status_t st = g_entitlements.load()(AZN_C_INVALID_HANDLE, KSAZN_ENT_EXT_ATTR,
                                                  query.h, result);
    if (st == 0) {
        *found = true;
        return 0;
    }
    if (azn_error_minor(st) == KSAZN_E_NO_POP)
        return 0;
    return mapped(st);
}

// The runtime hands back two lists. The first is dropped on return, and the second, which holds
// the resource elements, goes to the caller, who must delete it.
uint32_t GTWUnprotResourceCacheManager::queryBranch(const GTWString& branch,
                                                    azn_attrlist_h_t* result) {
    AttrList query;
    if (azn_status_t st = azn_attrlist_create(&query.h))
        return mapped(st);
    const std::string text = gtw_std_string(branch);
    if (azn_status_t st = azn_attrlist_add_entry(query.h, azn_query_resources, "1"))
        return mapped(st);
    if (azn_status_t st = azn_attrlist_add_entry(query.h, azn_subtree, text.c_str()))
        return mapped(st);
    AttrList discard;
    if (azn_status_t st =
            g_policyQuery.load()(AZN_C_INVALID_HANDLE, nullptr, query.h, &discard.h, result))
        return mapped(st);
    return 0;
}

// Sets the entry's permission from the first "UNPROTECTED" value. An invalid handle, or a POP
// without that attribute, gives an empty text, which means protected. Several values bring a
// warning and the first is still used.
uint32_t GTWUnprotResourceCacheManager::loadUnprotPolicyPerms(GTWProxyURCBranchEntry& entry,
                                                              azn_attrlist_h_t pop) {
    uint32_t count = 0;
    if (pop != AZN_C_INVALID_HANDLE) {
        const azn_status_t st = azn_attrlist_name_get_num(pop, kUnprotectedAttr, &count);
        // A missing attribute is an ordinary answer here and counts as zero values. Other failures
        // must stop the build, or an error would pass for a policy that says nothing.
        if (st != 0 && azn_error_major(st) != kNoAttribute)
            return mapped(st);
        if (st != 0)
            count = 0;
    }
    if (count > 1) {
        const std::string name = gtw_std_string(entry.branch);
        GTW_MSG_LOG(GTW_SVC_URC, GTW_SEV_WARNING, kManyUnprotected, name.c_str());
    }
    entry.permission.clear();
    if (count >= 1) {
        azn_string_t value = nullptr;
        if (azn_status_t st = azn_attrlist_get_entry_string_value(pop, kUnprotectedAttr, 0, &value))
            return mapped(st);
        const bool ok = entry.permission.assign(value);
        // Released before the assignment's result is tested, so the string is freed on both paths.
        azn_release_string(&value);
        if (!ok)
            return noMemory();
    }
    return 0;
}

// Adds the entry for a branch that the policy query did not return with a POP of its own. The walk
// therefore starts at the parent: for /a/b/c it asks about /a/b, then /a. It ends at the first POP
// found, even one without the "UNPROTECTED" attribute, so a nearer silent POP hides the text of a
// farther one.
uint32_t GTWUnprotResourceCacheManager::createBranchBDBEntry(GTWList<GTWProxyURCBranchEntry>& bdb,
                                                             const GTWString& branch) {
    auto* entry = new GTWProxyURCBranchEntry;
    if (entry == nullptr || !entry->branch.assign(branch)) {
        delete entry;
        return noMemory();
    }
    // A second copy, because the walk shortens this name in place while the entry must keep the
    // full branch.
    GTWString name;
    if (!name.assign(branch)) {
        delete entry;
        return noMemory();
    }
    // The nearest ancestor with a POP gives the branch its text; none gives an empty one.
    while (gtw_obj_get_parent(name)) {
        AttrList pop;
        bool found = false;
        if (uint32_t st = getUnprotPolicy(name, &pop.h, &found)) {
            delete entry;
            return st;
        }
        if (found) {
            if (uint32_t st = loadUnprotPolicyPerms(*entry, pop.h)) {
                delete entry;
                return st;
            }
            break;
        }
    }
    if (uint32_t st = bdb.append(entry)) {
        delete entry;
        return st;
    }
    return 0;
}

// Works in two passes: the first collects the names with a POP attached from the query's elements,
// the second fetches the text of each. It ends with an entry for the branch itself, added if the
// query gave none. Nothing reaches db unless all of this succeeds.
uint32_t GTWUnprotResourceCacheManager::createVHostBDB(GTWProxyURCDatabaseList& db,
                                                       const GTWURCHost& host) {
    GTW_ASSERT(!host.unprotected);
    GTWString branch;
    if (!branch.assign(host.branch.c_str(), static_cast<int32_t>(host.branch.size())))
        return noMemory();
    AttrList results;
    if (uint32_t st = queryBranch(branch, &results.h))
        return st;
    auto* bdb = new GTWList<GTWProxyURCBranchEntry>;
    if (bdb == nullptr)
        return noMemory();
    // Frees the list on the way out. It may be used only while bdb still belongs to this function.
    auto fail = [&](uint32_t st) {
        delete bdb;
        return st;
    };
    for (uint32_t i = 0;; ++i) {
        azn_buffer_t element = nullptr;
        const azn_status_t st =
            azn_attrlist_get_entry_buffer_value(results.h, azn_query_policy_element, i, &element);
        if (st != 0) {
            // The end of the elements (or none at all) ends the walk.
            const uint32_t major = azn_error_major(st);
            // The index runs until the runtime reports no further value, so this status is the
            // normal way out of the loop and must not be taken for a failure.
            if (major == kNoAttribute || major == 20)
                break;
            return fail(mapped(st));
        }
        // A short element cannot be read; a missing entry could let a protected object fall
        // under an ancestor's "*", so the build is abandoned.
        if (element->length < kMinElement) {
            azn_release_buffer(&element);
            return fail(GTW_S_SYS_INVALID);
        }
        uint32_t flags = 0;
        // Copied out instead of read through a cast pointer, since the buffer need not be aligned
        // for a 32-bit value.
        std::memcpy(&flags, element->value, sizeof flags);
        if (flags & kPopAttached) {
            const char* name = static_cast<const char*>(element->value) + sizeof flags;
            size_t length = element->length - sizeof flags;
            // The name ends at the first zero byte or, without one, at the end of the element. A
            // 12-byte element leaves 8 bytes for the name, and if those hold "/a" followed by
            // zeros, the length becomes 2.
            if (const void* nul = std::memchr(name, '\0', length))
                length = static_cast<size_t>(static_cast<const char*>(nul) - name);
            auto* entry = new GTWProxyURCBranchEntry;
            if (entry == nullptr || !entry->branch.assign(name, static_cast<int32_t>(length))) {
                delete entry;
                azn_release_buffer(&element);
                return fail(noMemory());
            }
            if (uint32_t a = bdb->append(entry)) {
                delete entry;
                azn_release_buffer(&element);
                return fail(a);
            }
        }
        azn_release_buffer(&element);
    }
    bool branchSeen = false;
    for (auto it = bdb->begin(); !it.atEnd(); ++it) {
        GTWProxyURCBranchEntry* entry = it.item();
        AttrList pop;
        bool found = false;
        if (uint32_t st = getUnprotPolicy(entry->branch, &pop.h, &found))
            return fail(st);
        // A POP gone since the query leaves the entry an empty text: protected.
        if (uint32_t st = loadUnprotPolicyPerms(*entry, found ? pop.h : AZN_C_INVALID_HANDLE))
            return fail(st);
        // Lengths are compared first, so memcmp stays within both strings and a longer name that
        // merely begins with the branch does not match.
        if (entry->branch.getLen() == branch.getLen() &&
            std::memcmp(entry->branch.getData(), branch.getData(),
                        static_cast<size_t>(branch.getLen())) == 0)
            branchSeen = true;
    }
    if (!branchSeen)
        if (uint32_t st = createBranchBDBEntry(*bdb, branch))
            return fail(st);
    auto* dbEntry = new GTWProxyURCDatabaseEntry;
    if (dbEntry == nullptr || !dbEntry->key.assign(branch)) {
        delete dbEntry;
        return fail(noMemory());
    }
    // From here the database entry owns the list, so the failure below must not go through fail,
    // which would delete the list a second time.
    dbEntry->branches = bdb;
    if (uint32_t st = db.append(dbEntry)) {
        delete dbEntry;  // deletes the branch list with it
        return st;
    }
    return 0;
}

// Reads the database without a lock because updateMasterCache passes one it has not yet swapped
// in. The caller must have checked that m_trace is set.
void GTWUnprotResourceCacheManager::dumpDB(const GTWProxyURCDatabaseList& db) {
    std::string text = "URC Master Cache:";
    auto& list = const_cast<GTWProxyURCDatabaseList&>(db);
    if (list.entries() == 0)
        text += "\n\tEMPTY";
    for (auto it = list.begin(); !it.atEnd(); ++it) {
        text += "\n\tBranch Database for " + gtw_std_string(it.item()->key);
        for (auto b = it.item()->branches->begin(); !b.atEnd(); ++b)
            text += "\n\t\tEntry: " + gtw_std_string(b.item()->branch) + " <" +
                    gtw_std_string(b.item()->permission) + ">";
    }
    m_trace->trace(5, __FILE__, __LINE__, text.c_str(), static_cast<int32_t>(text.size()));
}

uint32_t GTWUnprotResourceCacheManager::updateMasterCache() {
    // One build at a time: an older build can never be swapped in after a newer one.
    std::lock_guard<std::mutex> build(m_buildLock);
    GTW_TRACE(m_trace, 1, "Updating URC Master Cache.\n");
    auto* db = new GTWProxyURCDatabaseList;
    if (db == nullptr)
        return noMemory();
    for (const GTWURCHost& host : m_hosts) {
        if (host.unprotected)
            continue;
        // One host's failure discards the whole build, including hosts already done, so the cache
        // does not end up with a database that lacks some of them.
        if (uint32_t st = createVHostBDB(*db, host)) {
            delete db;
            return st;
        }
    }
    if (m_trace != nullptr && m_trace->enabled(5))
        dumpDB(*db);
    if (uint32_t st = m_cache.writeLock()) {
        delete db;
        return st;
    }
    // Version, build time and database change under one hold of the write lock, so a reader with
    // the read lock sees all three from the same build. Lock-free readers can see the new version
    // a moment before the swap; if they then take the read lock, they wait for the database that
    // belongs to it.
    m_cache.incVersion();
    if (m_trace != nullptr && m_trace->enabled(3)) {
        GTWString version;
        if (m_cache.getVersion().get(version) == 0)
            GTW_TRACE(m_trace, 3, "New URC Master Cache Version:\n\t%.*s", version.getLen(),
                      version.getData());
    }
    m_cache.setLastBuildTime(m_clock.time());
    m_cache.setDB(db);
    return m_cache.unlock();
}

// The build's status goes nowhere from here. After a failed rebuild the old database keeps serving
// and its build time keeps ageing, until checkCacheAge turns false.
void gtw_urc_policy_update_callback(void*) {
    GTWUnprotResourceCacheManager* manager = gtw_urc_manager_this.load();
    GTW_ASSERT(manager);
    manager->updateMasterCache();
}
