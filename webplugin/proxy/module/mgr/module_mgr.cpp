/*
 * Builds the module chains of one virtual host from its configuration and keeps them until
 * shutdown. initialize() sets up tracing, locks and the session allocator, then runs configure(),
 * which loads each module once per module id, puts kind handles into flat lists or, for
 * authentication, into a table keyed by level, and finally starts the thread that checks session
 * time-outs. finalize() visits what was built and stops at the first failure. shutdown() joins the
 * thread first, then releases the chains and only after them the modules they point to. The
 * permission and service sets are static and shared by the managers of all hosts.
 */
#include "webplugin/proxy/module/mgr/module_mgr.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksz/secret.h"
#include "platform/vraudutl/session_ref.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/threads/clock.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

namespace {

// Status codes are unsigned while the methods here return int, so the codes used as results are
// cast once at this place.
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kTraceInitFailed = 0x35F02011;
constexpr int kMissingLibrary = 0x35F020D6;       // QLBIC0214E
constexpr uint32_t kMsgNoLibrary = 0x35F020D7u;   // QLBIC0215E
constexpr uint32_t kMsgBadValue = 0x35F020DBu;    // QLBIC0219E
constexpr uint32_t kMsgStanzaIgnored = 0x35F021ACu;  // QLBIC0428W
constexpr uint32_t kMsgBadLevel = 0x35F0247Au;       // QLBIC1146E
constexpr uint32_t kMsgLevelsDiffer = 0x35F0247Bu;   // QLBIC1147E
constexpr uint32_t kMsgUnauthLevel = 0x35F0247Cu;    // QLBIC1148E
constexpr uint32_t kMsgLevelNotAuthn = 0x35F0247Du;  // QLBIC1149E
constexpr int kBadInput = static_cast<int>(GTW_S_SYS_INVALID);

// configureKind() indexes this table with the gtw_module_kind_ constants, so the order of the keys
// has to match the values of those constants.
const char* const kKindKeys[6] = {"authentication", "session",  "pre-authzn",
                                  "post-authzn",    "response", "transaction"};
constexpr char kUnauthID[] = "unauth";
constexpr char kUnauthLibrary[] = "ksgtw-unauth-module";

// Module ids of a list: separated by commas, each from its first non-blank character to the
// next comma (trailing blanks belong to the id). A list of blanks alone names no module.
std::vector<std::string> splitModuleIDs(const std::string& value) {
    // Example: "a, b ,c" gives "a", "b " and "c". The blank after b stays, so "b " is looked up as
    // a different id from "b".
    std::vector<std::string> ids;
    if (value.find_first_not_of(" \t") == std::string::npos)
        return ids;
    size_t pos = 0;
    // The bound includes value.size() so that a trailing comma still yields its last, empty id:
    // "a," has size 2, the second round starts at 2 and adds "". Such an id goes to moduleFor()
    // like the others and fails there when the [modules] stanza has no entry for it.
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        size_t end = comma == std::string::npos ? value.size() : comma;
        size_t start = pos;
        while (start < end && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        ids.push_back(value.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return ids;
}

// A level key: a whole decimal number of at least 0 ("010" is 10), or -1.
long parseLevel(const std::string& key) {
    if (key.empty())
        return -1;
    // Accepting digits alone rules out what strtol would take by itself, such as leading blanks or
    // a sign.
    for (char c : key) {
        if (c < '0' || c > '9')
            return -1;
    }
    // strtol sets errno only on failure, so a value left from an earlier call would make a good
    // key look out of range.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(key.c_str(), &end, 10);
    // The upper bound lets callers cast the result to int without loss: "2147483647" is accepted,
    // "2147483648" gives -1.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7FFFFFFF)
        return -1;
    return v;
}

// Returns a pointer to the value held by the table, or null when the key is absent. The pointer
// must not be used after its entry is removed from the table.
template <class Value>
const Value* lookup(const GTWHashTable<GTWString, Value>& table, const std::string& key) {
    GTWString k(key.c_str(), static_cast<int32_t>(key.size()));
    return table.findValue(k);
}

// Takes over the cleanup on failure: a schema that was refused is already deleted on return, so
// callers just pass the code on and must not touch the schema again. After success the callers go
// on loading through it and do not delete it.
template <class Schema>
int registerOrDelete(GTWConfigMgr* mgr, Schema* schema, bool validate) {
    int id = -1;
    uint32_t st = mgr->registerSchema(schema, &id, validate);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    return 0;
}

// Hands [aznapi-configuration] audit-session-id-key (de-obfuscated when stored obfuscated) to
// the audit layer as the key of the session references; without it the process's random key
// stays in use.
int takeAuditSessionKey(GTWConfigMgr* mgr) {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWAuditSessionKey");
    if (schema == nullptr)
        return kNoMemory;
    // Until registration is attempted the schema still belongs to this function, so a failed
    // addEntry deletes it here.
    if (uint32_t st = schema->addEntry("aznapi-configuration", "audit-session-id-key", false,
                                       nullptr);
        st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    if (int rc = registerOrDelete(mgr, schema, false); rc != 0)
        return rc;
    GTWConfigString value;
    std::string key;
    // Only "not available" is tolerated and leaves the key empty; other load errors end the
    // configuration.
    uint32_t st = schema->loadData(&value, 0);
    if (st == 0) {
        key = gtw_std_string(value.getValue());
    } else if (st != GTWCFG_S_NOT_AVAILABLE) {
        return static_cast<int>(st);
    }
    // On success the plain text replaces the stored form in the same string. On failure the log
    // gets asterisks in place of the value, so the key does not reach the message log.
    if (ks_is_obfuscated(key) && !ks_deobfuscate_value(key, &key)) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kMsgBadValue, "aznapi-configuration",
                    mgr->getFileName().getData(), "audit-session-id-key", "********");
        return static_cast<int>(kMsgBadValue);
    }
    VRAuditSetSessionKey(key.c_str());
    return 0;
}

// Loads a whole stanza (keys as data) into the table.
template <class T>
int loadStanza(GTWConfigMgr* mgr, const std::string& stanza, const char* qualifier,
               const char* validEntries, GTWHashTable<GTWString, T>& table, uint32_t buckets) {
    // The table must be initialised before loadEntries() fills it, so callers pass a fresh one.
    if (uint32_t st = table.initialize(buckets, true); st != 0)
        return static_cast<int>(st);
    auto* schema = new (std::nothrow) GTWConfigStanzaSchemaT<T>("GTWModuleMgr");
    if (schema == nullptr)
        return kNoMemory;
    schema->setStanza(GTWStringRef(stanza.c_str(), static_cast<int32_t>(stanza.size())));
    if (qualifier != nullptr)
        schema->setQualifier(qualifier);
    // A list of valid entries does two things: it names the accepted keys and, through the last
    // argument of registerOrDelete(), turns validation on. Without a list the stanza is registered
    // unvalidated, as is needed for stanzas whose keys are free, such as module ids.
    if (validEntries != nullptr)
        schema->m_validEntries.assign(validEntries);
    if (int rc = registerOrDelete(mgr, schema, validEntries != nullptr); rc != 0)
        return rc;
    return static_cast<int>(schema->loadEntries(table));
}

// A new kind handle of the module at the end of the chain; a handle that cannot be initialised
// is destroyed.
template <class Handle>
int addKindHandle(ZArrayList_7_0_0& chain, GTWModuleHandle* module, GTWTrace* trace) {
    auto* handle = new (std::nothrow) Handle;
    if (handle == nullptr)
        return kNoMemory;
    // The handle joins the chain only after it is initialised, so finalize() and the time-out
    // thread do not meet a half-built one.
    if (int rc = handle->initialize(module, trace); rc != 0) {
        delete handle;
        return rc;
    }
    chain.add(handle);
    return 0;
}

}  // namespace

// Each module handle of each manager receives the addresses of these two sets, which is why they
// are static and outlive a single host's shutdown().
GTWSet<GTWPermInfo> GTWModuleMgr::m_permInfoSet(true, true);
GTWSet<GTWAznSvc> GTWModuleMgr::m_aznSvcSet(true, true);
// Counts the successful initializeCommon() calls that shutdownCommon() has not yet matched.
int GTWModuleMgr::m_commonUses = 0;

// Only the zero result has a meaning: a length mismatch gives 1 whichever id is longer, so this
// serves to find an equal id and not to sort. Two empty ids are equal, and memcmp is not called
// for them.
int GTWModuleListKey::compare(const GTWModuleHandle& handle) const {
    GTWString name = handle.name();
    if (name.getLen() != m_id.getLen())
        return 1;
    return name.getLen() == 0 ? 0 : std::memcmp(name.getData(), m_id.getData(), name.getLen());
}

GTWModuleMgr::GTWModuleMgr() = default;

// shutdown() returns at once if initialize() stopped before the manager went live, so the
// containers are emptied here as well. After a full shutdown these calls find nothing left to
// release.
GTWModuleMgr::~GTWModuleMgr() {
    shutdown();
    m_registeredURIs.clear();
    m_searchPath.clear();
    m_loadedModules.clear();
    m_transactionHandles.removeAll();
    m_responseHandles.removeAll();
    m_postAuthznHandles.removeAll();
    m_preAuthznHandles.removeAll();
    releaseAuthHandles();
    m_sessionHandles.removeAll();
    delete m_clock;
    m_clock = nullptr;
}

// ---- process-wide ------------------------------------------------------------------------

int GTWModuleMgr::initializeCommon() {
    // The use count rises only once all four memory managers are up, so a call that fails on the
    // way is not counted.
    if (uint32_t st = GTWIntSessionKey::initializeMemMgr(6, 0x35F02F8Fu, 20); st != 0)
        return static_cast<int>(st);
    if (uint32_t st = GTWBufferSessionKey::initializeMemMgr(6, 0x35F02FA5u, 20); st != 0)
        return static_cast<int>(st);
    if (uint32_t st = GTWStringSessionKey::initializeMemMgr(6, 0x35F02F8Du, 20); st != 0)
        return static_cast<int>(st);
    if (uint32_t st = GTWStringSessionData::initializeMemMgr(6, 0x35F02F8Eu, 20); st != 0)
        return static_cast<int>(st);
    ++m_commonUses;
    GTWSession::initializeStatics();
    return 0;
}

int GTWModuleMgr::shutdownCommon() {
    GTWIntSessionKey::shutdownMemMgr();
    GTWBufferSessionKey::shutdownMemMgr();
    GTWStringSessionKey::shutdownMemMgr();
    GTWStringSessionData::shutdownMemMgr();
    // The two sets serve every virtual host: they go with the last user of the process-wide
    // state, not with one host's manager.
    if (m_commonUses > 0 && --m_commonUses == 0) {
        m_permInfoSet.clear();
        m_aznSvcSet.clear();
    }
    return 0;
}

// ---- life cycle --------------------------------------------------------------------------

int GTWModuleMgr::initialize(const GTWVirtualHostConfig& config, GTWConfigMgr& configMgr,
                             GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>& permInfoHandlers) {
    // A manager whose modules cannot be reloaded keeps m_initialized after shutdown(), so a second
    // initialize() is refused here as well.
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_configMgr = &configMgr;
    if (m_registeredURIs.initialize(10, true) != 0 || m_authHandles.initialize(10, true) != 0)
        return kNoMemory;
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    m_trace = registry != nullptr ? registry->add("kswebgtw.module") : nullptr;
    if (m_trace == nullptr)
        return kTraceInitFailed;
    m_vhostConfig = &config;
    m_permInfoHandlers = &permInfoHandlers;
    if (uint32_t st = m_locks.initialize(50); st != 0)
        return static_cast<int>(st);
    const std::string name = gtw_std_string(config.name());
    if (uint32_t st = m_sessionAllocator.initialize(0x35F02F8Cu, 0, name.c_str(), 20,
                                                    sizeof(GTWSession));
        st != 0)
        return static_cast<int>(st);
    // Both flags matter to shutdown(), which does nothing unless both are set. They end up set
    // even when configure() fails, so that shutdown() can release the chains and modules built up
    // to the failure.
    m_live = true;
    int rc = configure();
    m_initialized = true;
    return rc;
}

// Modules are finalized before the kind handles that use them. The first failure is logged with
// the message for its kind, the name, the host and the status, and is returned; later modules and
// handles are then not visited.
int GTWModuleMgr::finalize() {
    const std::string vh = m_vhostConfig != nullptr ? gtw_std_string(m_vhostConfig->name()) : std::string();
    auto fail = [&](uint32_t message, const GTWString& name, int st) {
        const std::string n = gtw_std_string(name);
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, message, n.c_str(), vh.c_str(),
                    gtw_status_text(static_cast<uint32_t>(st)).c_str(),
                    static_cast<unsigned int>(st));
        return st;
    };
    for (auto it = m_loadedModules.begin(); !it.atEnd(); ++it) {
        if (int st = (*it)->finalize(); st != 0)
            return fail(0x35F0213Du, (*it)->name(), st);
    }
    // finalizeBase() comes first, and finalize() runs only if it succeeded.
    auto finalizeHandle = [&](GTWModuleIFHandle* h, uint32_t message) {
        int st = h->finalizeBase();
        if (st == 0)
            st = h->finalize();
        return st != 0 ? fail(message, h->name(), st) : 0;
    };
    for (auto it = m_authHandles.begin(); !it.atEnd(); ++it) {
        // The table holds just the first handle of each level, so the others are reached through
        // getNext().
        for (GTWAuthModuleHandle* h = it.value(); h != nullptr; h = h->getNext()) {
            if (int st = finalizeHandle(h, 0x35F0213Eu); st != 0)
                return st;
        }
    }
    // Pairs each flat list with the message logged when one of its handles fails; the order here
    // is the order of finalizing.
    const std::pair<const ZArrayList_7_0_0*, uint32_t> chains[] = {
        {&m_sessionHandles, 0x35F0213Fu},   {&m_preAuthznHandles, 0x35F02440u},
        {&m_postAuthznHandles, 0x35F02441u}, {&m_responseHandles, 0x35F02442u},
        {&m_transactionHandles, 0x35F0247Eu}};
    for (const auto& [chain, message] : chains) {
        for (ZListIterator_7_0_0 it(*chain); it.hasNext();) {
            auto* h = static_cast<GTWModuleIFHandle*>(it.next());
            if (int st = finalizeHandle(h, message); st != 0)
                return st;
        }
    }
    return 0;
}

void GTWModuleMgr::releaseAuthHandles() {
    // The table owns the first handle of each level; deleting it shuts its chain down. The
    // handles behind it are destroyed here, front to back, so each is still alive when the one
    // before it shuts it down.
    std::vector<GTWAuthModuleHandle*> behind;
    // The chain links have to be read before clear(), because the first handles that hold them are
    // destroyed by it.
    for (auto it = m_authHandles.begin(); !it.atEnd(); ++it) {
        for (GTWAuthModuleHandle* h = it.value()->getNext(); h != nullptr; h = h->getNext())
            behind.push_back(h);
    }
    m_authHandles.clear();
    for (GTWAuthModuleHandle* h : behind)
        delete h;
}

int GTWModuleMgr::shutdown() {
    // Makes a repeated call harmless, for instance the one from the destructor after an explicit
    // shutdown.
    if (!m_initialized || !m_live)
        return 0;
    m_live = false;
    // The modules are asked now because m_loadedModules is emptied further down. One module that
    // is not reloadable decides for the whole manager.
    bool reloadable = true;
    for (auto it = m_loadedModules.begin(); !it.atEnd(); ++it) {
        if (!(*it)->isReloadable()) {
            reloadable = false;
            break;
        }
    }
    // The thread walks m_sessionHandles and reads m_clock and m_trace, so it must have ended
    // before any of them is released.
    stopTimeoutThread();
    m_sessionHandles.removeAll();
    m_postAuthznHandles.removeAll();
    m_preAuthznHandles.removeAll();
    m_responseHandles.removeAll();
    m_transactionHandles.removeAll();
    releaseAuthHandles();
    // The kind handles keep a pointer to their module handle, so the modules go after all chains.
    // The modules in turn were given the addresses of the URI table, the key manager, the locks
    // and the clock, which are therefore released later still.
    m_loadedModules.clear();
    m_registeredURIs.clear();
    m_keyMgr.shutdown();
    m_locks.shutdown();
    // The trace component "kswebgtw.module" is shared by every host's manager and stays with
    // the registry.
    m_trace = nullptr;
    delete m_clock;
    m_clock = nullptr;
    m_searchPath.clear();
    // With a module that is not reloadable m_initialized stays true, and a later initialize()
    // returns GTW_S_ALREADY_INIT instead of loading the modules anew.
    if (reloadable)
        m_initialized = false;
    return 0;
}

// ---- session time-out thread -------------------------------------------------------------

void* GTWModuleMgr::timeoutThreadMain(void* manager) {
    static_cast<GTWModuleMgr*>(manager)->checkSessionTimeouts();
    return nullptr;
}

int GTWModuleMgr::startTimeoutThread() {
    {
        // A request left over from an earlier stop would make the new thread return at its first
        // wait.
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stopRequested = false;
    }
    // pthread_create returns the error number and does not set errno, so err itself goes to
    // strerror.
    int err = pthread_create(&m_timeoutThread, nullptr, &GTWModuleMgr::timeoutThreadMain, this);
    if (err != 0) {
        GTW_MSG_LOG(GTW_SVC_THREAD, GTW_SEV_ERROR, GTW_S_THREAD_INIT_SYS, std::strerror(err), err);
        return static_cast<int>(GTW_S_THREAD_INIT);
    }
    // Set only after the thread exists, since stopTimeoutThread() relies on it to decide whether
    // there is something to join.
    m_threadRunning = true;
    return 0;
}

void GTWModuleMgr::stopTimeoutThread() {
    if (!m_threadRunning)
        return;
    {
        // The flag is changed under the lock so that the thread cannot test it, miss the change
        // and then sleep through the signal. The lock is released before the join because the
        // thread needs it to leave its wait.
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stopRequested = true;
    }
    m_stopSignal.notify_all();
    pthread_join(m_timeoutThread, nullptr);
    m_threadRunning = false;
}

int GTWModuleMgr::checkSessionTimeouts() {
    // A granularity below 1 second would make the thread spin: it waits at least a second.
    const int32_t period = m_granularity < 1 ? 1 : m_granularity;
    std::unique_lock<std::mutex> lock(m_stopLock);
    for (;;) {
        // wait_for returns true when a stop was requested and false when the period ran out. The
        // predicate also covers spurious wake-ups and a request made while a check was running,
        // which is seen before the thread sleeps again.
        if (m_stopSignal.wait_for(lock, std::chrono::seconds(period),
                                  [this] { return m_stopRequested; }))
            return 0;
        // The check runs without the lock, so stopTimeoutThread() can place its request meanwhile;
        // its join then lasts until the running pass is over. With a granularity of 60, a pass
        // starts 60 seconds after the previous one has ended.
        lock.unlock();
        const int64_t now = m_clock != nullptr ? m_clock->time() : GTWTime::now();
        GTW_TRACE(m_trace, 8, "GTWModuleMgr::checkSessionTimeouts - checking timeouts");
        for (ZListIterator_7_0_0 it(m_sessionHandles); it.hasNext();)
            static_cast<GTWSessionModuleHandle*>(it.next())->checkSessionTimeouts(now);
        lock.lock();
    }
}

// ---- configuration -----------------------------------------------------------------------

int GTWModuleMgr::configure() {
    // 1. The built-in session data kinds.
    if (int rc = m_keyMgr.initialize(&m_sessionAllocator); rc != 0)
        return rc;
    // The built-in kinds are registered before any module is loaded, as every module handle is
    // given this same key manager.
    if (int rc = m_keyMgr.registerKey(GTWSessionCredData::kType, GTWSessionCredData::kInstance,
                                      0, &m_credCreator);
        rc != 0)
        return rc;
    if (int rc = m_keyMgr.registerKey(GTWSessionAuthData::kType, GTWSessionAuthData::kInstance,
                                      1, &m_authCreator);
        rc != 0)
        return rc;
    if (int rc = m_keyMgr.registerKey(GTWSessionTransData::kType,
                                      GTWSessionTransData::kInstance, 2, &m_transCreator);
        rc != 0)
        return rc;

    const std::string vh = gtw_std_string(m_vhostConfig->name());

    // 2. Module libraries by module id.
    LibraryTable libraries;
    if (int rc = loadStanza<GTWLCPString>(m_configMgr, "modules", nullptr, nullptr, libraries, 50);
        rc != 0)
        return rc;

    // 3. The name of the module-list stanza.
    auto* listName = new (std::nothrow) GTWConfigEntriesSchema("GTWModuleMgr");
    if (listName == nullptr)
        return kNoMemory;
    // The key is read from the host's own stanza. Without it the value is "common-modules", and
    // modulesExplicit below becomes false.
    if (uint32_t st = listName->addEntry(vh.c_str(), "modules", false, "common-modules");
        st != 0) {
        delete listName;
        return static_cast<int>(st);
    }
    if (int rc = registerOrDelete(m_configMgr, listName, false); rc != 0)
        return rc;
    GTWConfigString modulesValue;
    if (uint32_t st = listName->loadData(&modulesValue, 0); st != 0)
        return static_cast<int>(st);
    // Needed only for the warning in step 10: a list stanza that was named on purpose but is not
    // used deserves a message, the default one does not.
    const bool modulesExplicit = modulesValue.dataIsSet() && !modulesValue.isDefault();
    const std::string modulesStanza = gtw_std_string(modulesValue.getValue());

    // 4, 5. The module-list stanza and the virtual host's stanza.
    TextTable listTable;
    if (int rc = loadStanza<GTWString>(
            m_configMgr, modulesStanza, nullptr,
            "session,authentication,pre-authzn,post-authzn,response,transaction", listTable, 5);
        rc != 0)
        return rc;
    TextTable hostTable;
    // No list of valid keys is given, because the host's stanza also holds keys that do not name a
    // module kind, such as "modules" read above.
    if (int rc = loadStanza<GTWString>(m_configMgr, vh, nullptr, nullptr, hostTable, 5); rc != 0)
        return rc;

    // 6. Authentication levels.
    m_highestAuthLevel = 0;
    TextTable levels;
    if (int rc = loadStanza<GTWString>(m_configMgr, "authentication-levels", vh.c_str(), nullptr,
                                       levels, 25);
        rc != 0)
        return rc;

    // 7, 8. The manager's own settings.
    auto* settings = new (std::nothrow) GTWConfigEntriesSchema("GTWModuleMgr");
    if (settings == nullptr)
        return kNoMemory;
    const struct {
        const char* key;
        const char* def;
    } keys[4] = {{"path", nullptr},
                 {"verify-step-up-user", "true"},
                 {"retain-step-up-session", "false"},
                 {"session-timeout-granularity", "60"}};
    for (const auto& k : keys) {
        if (uint32_t st = settings->addEntry("module-mgr", k.key, false, k.def); st != 0) {
            delete settings;
            return static_cast<int>(st);
        }
    }
    if (int rc = registerOrDelete(m_configMgr, settings, true); rc != 0)
        return rc;
    GTWConfigMVLCPString pathValue;
    GTWConfigBoolean verifyValue;
    GTWConfigBoolean retainValue;
    GTWConfigInt granularityValue;
    // loadData() fills the values by position, so this array must keep the order of the keys added
    // to the schema: path, verify, retain, granularity.
    GTWConfigData* values[4] = {&pathValue, &verifyValue, &retainValue, &granularityValue};
    if (uint32_t st = settings->loadData(values, -1); st != 0)
        return static_cast<int>(st);
    m_verifyStepUpUser = verifyValue.getValue();
    // Retaining the session depends on verifying the user: with verify-step-up-user false, a
    // configured retain-step-up-session of true still gives false.
    m_retainStepUpSession = m_verifyStepUpUser && retainValue.getValue();
    m_granularity = granularityValue.getValue();
    if (int rc = takeAuditSessionKey(m_configMgr); rc != 0)
        return rc;
    if (m_clock == nullptr) {
        // The default granularity of 60 gives the clock 59, while 1 stays 1 instead of dropping to
        // 0. The clock must exist before the chains are built, because getModuleHandle() passes it
        // to each module.
        m_clock = new (std::nothrow) GTWTime(m_granularity > 1 ? m_granularity - 1 : m_granularity);
        if (m_clock == nullptr) {
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
            return kNoMemory;
        }
    }

    // 9. The library search path: the configured absolute directories, then the program
    // directory. An empty or relative directory would let a library be planted in whatever
    // directory the server runs in: it is skipped with a warning.
    const char* bin = gtw_get_path(GTW_DLL_DIR);
    std::vector<std::string> dirs;
    GTWLCPStringRef dir;
    while (pathValue.next(&dir)) {
        std::string d = gtw_std_string(dir);
        if (d.empty() || d[0] != '/') {
            GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_WARNING, kMsgBadValue, "module-mgr",
                        m_configMgr->getFileName().getData(), "path", d.c_str());
            continue;
        }
        dirs.push_back(d);
    }
    if (bin != nullptr)
        dirs.emplace_back(bin);
    for (std::string& d : dirs) {
        // Every directory ends in a separator from here on: "/opt/mods" becomes "/opt/mods/", and
        // "/opt/mods/" stays as it is.
        if (d.empty() || (d.back() != '/' && d.back() != '\\'))
            d.push_back('/');
        auto* entry = new GTWLCPString(d.c_str(), static_cast<int32_t>(d.size()));
        if (entry == nullptr || m_searchPath.append(entry) != 0) {
            delete entry;
            return kNoMemory;
        }
    }

    // 10. The stanza that defines the modules.
    bool hostDefines = false;
    // Any one of these four keys makes the host's stanza the defining one. A response or
    // transaction key alone does not, and the list stanza then defines all chains.
    for (const char* k : {"session", "authentication", "pre-authzn", "post-authzn"}) {
        if (lookup(hostTable, k) != nullptr)
            hostDefines = true;
    }
    if (hostDefines && modulesExplicit)
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kMsgStanzaIgnored, modulesStanza.c_str(),
                    vh.c_str());
    // The stanzas are not merged. If the host's stanza holds only a session key, the list stanza's
    // authentication entry is ignored and the host is left with the built-in unauth module alone.
    const TextTable& defining = hostDefines ? hostTable : listTable;

    // 11-13. The chains.
    if (int rc = configureKind(gtw_module_kind_session, defining, libraries); rc != 0)
        return rc;
    if (int rc = configureAuthentication(defining, libraries, levels); rc != 0)
        return rc;
    for (int kind : {gtw_module_kind_pre_authzn, gtw_module_kind_post_authzn,
                     gtw_module_kind_response, gtw_module_kind_transaction}) {
        if (int rc = configureKind(kind, defining, libraries); rc != 0)
            return rc;
    }

    // 14. Dependencies, then the time-out thread.
    if (int rc = checkDependencies(); rc != 0)
        return rc;
    // Started last because the thread walks m_sessionHandles without a lock, so that list must not
    // change any more. An earlier error returns before this point and leaves no thread to stop.
    return startTimeoutThread();
}

int GTWModuleMgr::getModuleHandle(const GTWLCPString& libraryName, const GTWStringRef& moduleID,
                                  GTWModuleHandle** handle) {
    *handle = nullptr;
    // A module id that is listed under several kinds shares one module handle: the second request
    // for it returns the entry made by the first, and libraryName is not looked at again.
    auto found = m_loadedModules.find(GTWModuleListKey(moduleID));
    if (!found.atEnd()) {
        *handle = *found;
        return 0;
    }
    auto* h = new (std::nothrow) GTWModuleHandle;
    if (h == nullptr)
        return kNoMemory;
    int rc = h->initialize(libraryName, m_searchPath, m_trace, moduleID, m_vhostConfig,
                           m_configMgr, m_clock, &m_locks, &m_keyMgr, &m_registeredURIs,
                           &m_permInfoSet, m_permInfoHandlers, &m_aznSvcSet, &m_sessionAllocator,
                           &m_configFlags);
    // The handle is published only when it is both initialised and stored in m_loadedModules.
    // Otherwise it is deleted here and the caller's pointer stays null.
    if (rc == 0 && m_loadedModules.append(h) != 0)
        rc = kNoMemory;
    if (rc != 0) {
        delete h;
        return rc;
    }
    *handle = h;
    return 0;
}

int GTWModuleMgr::moduleFor(const std::string& id, const LibraryTable& libraries,
                           GTWModuleHandle** handle) {
    const GTWLCPString* library = lookup(libraries, id);
    if (library == nullptr) {
        const std::string vh = gtw_std_string(m_vhostConfig->name());
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kMsgNoLibrary, id.c_str(), vh.c_str());
        // The code returned differs from the one logged: the log shows 0x35F020D7, the caller
        // receives 0x35F020D6.
        return kMissingLibrary;
    }
    GTWStringRef idRef(id.c_str(), static_cast<int32_t>(id.size()), true);
    return getModuleHandle(*library, idRef, handle);
}

// Appends one handle per listed module in the order of the list. A kind without a key is no error
// and leaves its chain empty. If a module fails, the handles already added stay in the chain for
// shutdown() to release.
int GTWModuleMgr::configureKind(int kind, const TextTable& defining,
                                const LibraryTable& libraries) {
    const GTWString* value = lookup(defining, kKindKeys[kind]);
    if (value == nullptr)
        return 0;
    const std::string vh = gtw_std_string(m_vhostConfig->name());
    for (const std::string& id : splitModuleIDs(gtw_std_string(*value))) {
        GTWModuleHandle* mh = nullptr;
        if (int rc = moduleFor(id, libraries, &mh); rc != 0)
            return rc;
        int rc = 0;
        switch (kind) {
        case gtw_module_kind_session:
            rc = addKindHandle<GTWSessionModuleHandle>(m_sessionHandles, mh, m_trace);
            break;
        case gtw_module_kind_pre_authzn:
            rc = addKindHandle<GTWPreAuthznModuleHandle>(m_preAuthznHandles, mh, m_trace);
            break;
        case gtw_module_kind_post_authzn:
            rc = addKindHandle<GTWPostAuthznModuleHandle>(m_postAuthznHandles, mh, m_trace);
            break;
        case gtw_module_kind_response:
            rc = addKindHandle<GTWResponseModuleHandle>(m_responseHandles, mh, m_trace);
            break;
        // Stands for the transaction kind. Authentication must not be passed in, as it would end
        // up here; configureAuthentication() handles it because its handles need levels and
        // positions.
        default:
            rc = addKindHandle<GTWTransactionModuleHandle>(m_transactionHandles, mh, m_trace);
            break;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int GTWModuleMgr::configureAuthentication(const TextTable& defining, LibraryTable& libraries,
                                          TextTable& levels) {
    const std::string vh = gtw_std_string(m_vhostConfig->name());
    // 1. The list always ends with the built-in unauth module.
    const GTWString* listed = lookup(defining, "authentication");
    std::vector<std::string> authList =
        listed != nullptr ? splitModuleIDs(gtw_std_string(*listed)) : std::vector<std::string>();
    // With "ldap,cert" configured, the handles get the positions 1 and 2, and unauth gets 3.
    // Without an authentication key unauth is the only entry.
    authList.emplace_back(kUnauthID);

    // 2. The built-in entries take precedence over the file's.
    {
        GTWString unauthKey(kUnauthID);
        // The file's entry is removed first, so a [modules] line for this id cannot choose another
        // library.
        libraries.remove(unauthKey);
        auto* key = new GTWString(kUnauthID);
        auto* lib = new GTWLCPString(kUnauthLibrary);
        if (key == nullptr || lib == nullptr || libraries.insert(key, lib) != 0) {
            delete key;
            delete lib;
            return kNoMemory;
        }
        auto* levelKey = new GTWString("0");
        auto* levelList = new GTWString(kUnauthID);
        if (levelKey == nullptr || levelList == nullptr ||
            levels.insert(levelKey, levelList) != 0) {
            delete levelKey;
            delete levelList;
            return kNoMemory;
        }
    }

    // 3. Consistency of the levels, before anything is loaded.
    std::vector<std::pair<std::string, std::string>> moduleLevels;  // module id -> level key
    // Finds the level key recorded for a module, or null. The result points into moduleLevels, so
    // it must not be kept across an emplace_back.
    auto levelOf = [&](const std::string& id) -> const std::string* {
        for (const auto& [m, k] : moduleLevels) {
            if (m == id)
                return &k;
        }
        return nullptr;
    };
    for (auto it = levels.begin(); !it.atEnd(); ++it) {
        const std::string key = gtw_std_string(*it.key());
        if (parseLevel(key) < 0) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgBadLevel, vh.c_str(), key.c_str());
            return kBadInput;
        }
        for (const std::string& id : splitModuleIDs(gtw_std_string(*it.value()))) {
            // The built-in module may appear under the key "0" only.
            if (id == kUnauthID && key != "0") {
                GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgUnauthLevel, vh.c_str(),
                            key.c_str());
                return kBadInput;
            }
            if (const std::string* known = levelOf(id); known != nullptr) {
                // Keys are compared as text, so a module listed under both "1" and "01" is refused
                // although both parse to 1. A repeat under the same key is simply skipped.
                if (*known != key) {
                    GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgLevelsDiffer, vh.c_str(),
                                id.c_str(), known->c_str(), key.c_str());
                    return kBadInput;
                }
                continue;
            }
            bool configured = false;
            // A level may be given only to a module that the authentication list names, which
            // catches a misspelt id before any authentication module is loaded.
            for (const std::string& a : authList)
                configured = configured || a == id;
            if (!configured) {
                GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgLevelNotAuthn, vh.c_str(),
                            id.c_str(), key.c_str());
                return kBadInput;
            }
            moduleLevels.emplace_back(id, key);
        }
    }

    // 4. One handle per listed module, chained by level.
    int position = 0;
    // Example: the list "a,b,c" with only b assigned, to level 2, gives a and c level 1, b level 2
    // and unauth level 0. The table then holds a followed by c under 1, b under 2 and unauth under
    // 0, and m_highestAuthLevel ends at 2.
    for (const std::string& id : authList) {
        ++position;
        GTWModuleHandle* mh = nullptr;
        if (int rc = moduleFor(id, libraries, &mh); rc != 0)
            return rc;
        auto* handle = new (std::nothrow) GTWAuthModuleHandle;
        if (handle == nullptr)
            return kNoMemory;
        if (int rc = handle->initialize(mh, m_trace, position); rc != 0) {
            delete handle;
            return rc;
        }
        // Level keys are decimal: "010" is level 10.
        const std::string* key = levelOf(id);
        // A module that no level names gets level 1, which keeps it above unauth at 0.
        const int level = key != nullptr ? static_cast<int>(parseLevel(*key)) : 1;
        handle->setLevel(level);
        GTWHashKeyT<unsigned int> levelKey(static_cast<unsigned int>(level));
        if (GTWAuthModuleHandle* first = m_authHandles.findValue(levelKey); first != nullptr) {
            // Going to the end of the chain keeps the handles of a level in the order of the list.
            while (first->getNext() != nullptr)
                first = first->getNext();
            first->setNext(handle);
            // No update of the highest level is needed here, as the first handle of this level
            // already made it.
            continue;
        }
        auto* k = new GTWHashKeyT<unsigned int>(static_cast<unsigned int>(level));
        if (k == nullptr || m_authHandles.insert(k, handle) != 0) {
            delete k;
            delete handle;
            return kNoMemory;
        }
        if (level > m_highestAuthLevel)
            m_highestAuthLevel = level;
    }
    return 0;
}

// Runs after all chains are built, because a module's set of interface handles is complete only
// then. All modules and bits are checked before returning, with the outcome collected in result.
int GTWModuleMgr::checkDependencies() {
    int result = 0;
    const std::string vh = gtw_std_string(m_vhostConfig->name());
    GTWString vhost(vh.c_str(), static_cast<int32_t>(vh.size()));
    for (auto it = m_loadedModules.begin(); !it.atEnd(); ++it) {
        GTWModuleHandle* mh = *it;
        const int deps = mh->getDependencies();
        if (deps == 0)
            continue;
        const GTWModuleIFHandleSet handles = mh->getInterfaceHandles();
        const GTWString name = mh->name();
        // Covers the six bits 1, 2, 4, 8, 16 and 32, as many as there are module kinds.
        for (int bit = 1; bit <= 32; bit <<= 1)
            gtw_check_module_dependency(deps, bit, handles, name, vhost, &result);
    }
    return result;
}

// Returns the first handle of the level, or null if no module has it; the further ones follow
// through getNext().
GTWAuthModuleHandle* GTWModuleMgr::authHandle(unsigned int level) const {
    return m_authHandles.findValue(GTWHashKeyT<unsigned int>(level));
}

bool GTWModuleMgr::isURIRegistered(const GTWString& uri, int mask) const {
    const GTWModuleURIData* data = m_registeredURIs.findValue(uri);
    if (data == nullptr)
        return false;
    // A mask of 0 accepts any registered URI. Otherwise one common bit is enough: for a kind of 5,
    // mask 4 matches and mask 2 does not.
    return mask == 0 || (data->kind & mask) != 0;
}

bool GTWModuleMgr::isURIRegistered(const GTWStringRef& uri, int mask) const {
    // Saves building a GTWString for the lookup when no module has registered a URI.
    if (m_registeredURIs.entries() == 0)
        return false;
    return isURIRegistered(GTWString(uri), mask);
}
