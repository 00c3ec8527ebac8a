/*
 * Keeps sessions in a local partitioned cache and mirrors them to a session server through the
 * vr_dsess client. A look-up takes the local copy first and reads the server when that copy is
 * absent, marked out of date or older than the caller's key. The session then stays held until
 * unlockEntry, which writes changes back and hands out a new key when the version moved, or until
 * a removal. VXRemoteCacheMgmtData ties key, entry and server state together, and its flags
 * onServer, outOfDate, forceWrite and limitReached steer each step. Whatever leaves the local
 * cache comes back through destroyFn to sesDeleteCb, while the client's own threads bring ends,
 * changes and restarts in through the thunks.
 */
#include "reverseproxy/session/vx_remote_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/ksz/secret.h"
#include "reverseproxy/session/vx_session_log.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "webruntime/webcore/config_item.h"

// Both macros trace at level 6 and bracket the public operations. RTRACE_RETURN is written by hand
// before each early return that it covers, so a new exit path needs its own line or the trace
// shows an ENTER without its RETURN.
#define RTRACE_ENTER(name) VXSES_TRACE(6, "ENTER VXRemoteCache::%s", name)
#define RTRACE_RETURN(name, st) \
    VXSES_TRACE(6, "RETURN VXRemoteCache::%s rc=0x%08lx", name, static_cast<unsigned long>(st))

namespace {

// These are status codes that the client returns, compared with st after a call. Most of them are
// turned into a VXSES_ code before a caller of the cache sees them, so a new comparison must use
// the set that fits the place: kNoSession next to a server call, VXSES_NOT_FOUND after findEntry.
constexpr unsigned long kLimitReached = 0x38c58130;   // HVJSI0304W concurrent session limit
constexpr unsigned long kOutOfDate = 0x38c58135;      // HVJSI0309W client's version out of date
constexpr unsigned long kFromSso = 0x38c5813e;        // HVJSI0318I created by an SSO mapping
constexpr unsigned long kNoSession = 0x38a0a13e;      // NTXDS0318I the session does not exist
constexpr unsigned long kInvalidKey = 0x38a0a13b;     // NTXDS0315W invalid session key
// Also the starting value of st wherever a call needs a replica set handle. When the handle is
// null the call is skipped and the operation ends with this code, as if the client had failed.
constexpr unsigned long kNoServer = 0x38a0a12d;       // the client's general failure
constexpr unsigned long kLoginRefused = 0x38a0a197;   // NTXDS0407E the Basic login refused
constexpr unsigned long kSetNotServed = 0x38c58132;   // HVJSI0306E no such replica set
constexpr unsigned long kSecretInClear = 0x38b9a435;  // NTXNS1077W
constexpr unsigned long kPasswordRefused = 0x38b9a436;  // NTXNS1078E

constexpr const char kRealmAttribute[] = "KSV_SESSION_REALM";

// Passing a null pointer to a printf "%s" is undefined behaviour, so names that may be null go
// through here before they are traced or logged.
const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The items' names, change policies and value lengths; never their values.
std::string session2string(const vr_dsess_data_t* data) {
    // The fixed buffer takes numbers and the pointer alone. Class and instance names have no
    // bounded length, so they are appended to the string directly and are not cut at 96
    // characters.
    char line[96];
    std::snprintf(line, sizeof line, "Session %p, size=%d:\n", static_cast<const void*>(data),
                  data != nullptr ? data->count : 0);
    std::string out = line;
    // A null data, a null item array and a count of zero all give just the heading line, so
    // callers may pass the result of a failed read.
    for (int32_t i = 0; data != nullptr && data->items != nullptr && i < data->count; ++i) {
        const vr_dsess_data_item_t& item = data->items[i];
        std::snprintf(line, sizeof line, "   instances[%d]\n", i);
        out += line;
        out += "      data_class=";
        out += orNull(item.dataClass);
        out += "\n      instance=";
        out += orNull(item.instance);
        std::snprintf(line, sizeof line, "\n      replication=%d\n      value_len=%d\n",
                      item.changePolicy, item.valueLength);
        out += line;
    }
    return out;
}

// The session client's reading of the instance file: the daemon's qualified table, with a
// value stored obfuscated ("{ksobf}", such as the cluster's basic-auth-passwd) handed on in
// clear and never in its sealed form. A value in the clear, as older files hold it, is read as
// it stands. A sealed value that the configured key does not open leaves the entry unread
// (ksvSetup has refused such a file at start).
bool loadUnsealedEntry(const char* source, const char* stanza, const char* qualifier,
                       const char* entry, char*** values, int flags) {
    // The plain reader does the look-up and allocates the null-terminated list. Sealed values are
    // then replaced in place, which keeps the list in the shape that the table's
    // release_entry_data takes back.
    const ksw_config_interface_s* plain = ksweb_get_qualified_config_interface();
    if (!plain->load_entry(source, stanza, qualifier, entry, values, flags)) {
        return false;
    }
    for (char** v = *values; *v != nullptr; ++v) {
        if (!ks_is_obfuscated(*v)) {
            continue;
        }
        std::string clear;
        // The opened text is copied with strdup because the list's strings are released with free,
        // as the sealed one is below. The std::string that held the clear text is overwritten
        // before it goes out of scope.
        char* opened = ks_deobfuscate_value(*v, &clear) ? strdup(clear.c_str()) : nullptr;
        std::fill(clear.begin(), clear.end(), '\0');
        if (opened == nullptr) {
            // One value that does not open discards the whole list, including values already
            // opened, and the pointer is cleared. The client therefore sees the entry as unread
            // and never a mixture of clear and sealed values.
            plain->release_entry_data(*values);
            *values = nullptr;
            return false;
        }
        std::free(*v);
        *v = opened;
    }
    return true;
}

// The daemon's qualified table with the entry reader above.
const ksw_config_interface_s* clientConfig() {
    // Built once, on first use, and shared by all caches; C++ makes the initialisation of a
    // function's static thread-safe. Only load_entry is replaced, so the table's other readers
    // still return values as the file holds them.
    static const ksw_config_interface_s ops = [] {
        ksw_config_interface_s o = *ksweb_get_qualified_config_interface();
        o.load_entry = loadUnsealedEntry;
        return o;
    }();
    return &ops;
}

// The session client's stanzas of the file: [dsess], [dsess-cluster] and the cluster's own.
std::vector<std::string> clientStanzas(const char* file) {
    // The order matters: passwordStanza takes the last element as the cluster's own stanza. With
    // dsess-cluster-name set to "east" the list ends in "dsess-cluster:east"; without a name it
    // ends in "dsess-cluster".
    std::vector<std::string> stanzas = {"dsess", "dsess-cluster"};
    char** name = nullptr;
    if (ksw_load_entry(file, "dsess", nullptr, "dsess-cluster-name", &name, 0)) {
        stanzas.push_back(std::string("dsess-cluster:") + name[0]);
    }
    ksw_release_entry_data(name);
    return stanzas;
}

// The stanza whose basic-auth-passwd the cluster reads: its own, else [dsess-cluster].
std::string passwordStanza(const char* file) {
    std::string own = clientStanzas(file).back();
    char** value = nullptr;
    // When no cluster is named, own is already the shared stanza and the file is not read again.
    // Otherwise the cluster's stanza wins only if it really holds the entry, so the message points
    // at the stanza whose value was used.
    bool there = own != "dsess-cluster" &&
                 ksw_load_entry(file, own.c_str(), nullptr, "basic-auth-passwd", &value, 0);
    ksw_release_entry_data(value);
    return there ? own : "dsess-cluster";
}

// The session client's stanzas hold no sealed value that the configured key does not open;
// each one that does is logged, naming its stanza and key. A basic-auth-passwd in the clear
// is read, with a warning that says how to seal it.
bool sealedValuesOpen(const char* file) {
    // The loop does not stop at the first sealed value that fails to open. All of them are logged
    // in one start, and the result turns false if there was at least one.
    bool open = true;
    std::vector<std::string> stanzas = clientStanzas(file);
    for (const std::string& stanza : stanzas) {
        ksw_config_pair* pairs = nullptr;
        // A stanza that cannot be loaded is passed over and does not make the result false, since
        // not every configuration has all of them.
        if (!ksw_load_stanza(file, stanza.c_str(), nullptr, &pairs)) {
            continue;
        }
        for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
            std::string clear;
            // The warning leaves the result alone: a password in the clear still lets the cache
            // start. Other keys in the clear are passed over without a word.
            if (p->value != nullptr && *p->value != '\0' && !ks_is_obfuscated(p->value) &&
                std::strcmp(p->name, "basic-auth-passwd") == 0) {
                VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_WARNING, kSecretInClear,
                          "%s%s%s", stanza.c_str(), p->name, file);
            }
            if (p->value != nullptr && ks_is_obfuscated(p->value) &&
                !ks_deobfuscate_value(p->value, &clear)) {
                std::string why = "The value of [" + stanza + "] " + p->name +
                                  " cannot be de-obfuscated with the configured key";
                VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VXSES_CONFIG_ERROR, "%s",
                        why.c_str());
                config_log_item_place(file, stanza.c_str(), p->name, nullptr, VRW_SVC_ERROR);
                config_mark_refused();
                open = false;
            }
            std::fill(clear.begin(), clear.end(), '\0');
        }
        ksw_release_stanza_data(pairs);
    }
    return open;
}

// The entry of the instance file that names the replica set: [session]
// standard-junction-replica-set, else its [replica-sets] entry.
void logReplicaSetPlace(const char* file, const char* set) {
    // The places are tried in order and the first one present in the file is logged. The first
    // asks for the key with exactly this set as its value; the second takes the set's name as the
    // key and any value. If neither is there, nothing is logged.
    const struct {
        const char* stanza;
        const char* key;
        const char* value;
    } places[] = {{"session", "standard-junction-replica-set", set}, {"replica-sets", set, nullptr}};
    for (const auto& p : places) {
        if (config_item_line(file, p.stanza, p.key, p.value) != 0) {
            config_log_item_place(file, p.stanza, p.key, p.value, VRW_SVC_ERROR);
            return;
        }
    }
}

// Asked before session2string is called for a trace, because the macro's arguments would otherwise
// build a long string that a lower trace level throws away.
bool sessionTracing() {
    vrwtrace_s_t* t = vx_session_trace();
    return t != nullptr && vrwtrace_level(t) >= 8;
}

// Two nulls do not count as equal here, so an item without a class or instance name matches
// nothing and compareSessions reports a difference.
bool sameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The value's bytes: a text's up to its NUL, a binary value's by its length.
bool sameValue(const vr_dsess_data_item_t& local, const vr_dsess_data_item_t& server) {
    // Lengths are compared first, so a text (negative length) never equals a binary value with the
    // same bytes. With -1 on both sides the comparison runs to the NUL; with 5 on both sides
    // exactly five bytes are compared, embedded NULs included.
    if (local.valueLength != server.valueLength) {
        VXSES_TRACE(8, "VXRemoteCache::compareSessions: Value Different (Length)");
        return false;
    }
    if (local.value == nullptr || server.value == nullptr) {
        if (local.value == nullptr && server.value == nullptr) {
            return true;
        }
        VXSES_TRACE(8, "VXRemoteCache::compareSessions: Value Different (NULL)");
        return false;
    }
    bool same = local.valueLength < 0
                    ? std::strcmp(local.value, server.value) == 0
                    : std::memcmp(local.value, server.value,
                                  static_cast<size_t>(local.valueLength)) == 0;
    if (!same) {
        VXSES_TRACE(8, "VXRemoteCache::compareSessions: Value Different (Value)");
    }
    return same;
}

}  // namespace

// ---- the record ----

VXRemoteCacheMgmtData::~VXRemoteCacheMgmtData() {
    // Only the retired entries are released here. The current entry goes with the record itself,
    // so code that wants it released as a mere copy must call takeEntry first, as discardRecord
    // does.
    emptyRetired();
}

void VXRemoteCacheMgmtData::setup(const VXSessionDataRegistry*, unsigned long* status) {
    *status = 0;
}

// Copies are released through the owner's factory when there is an owner, otherwise with a plain
// delete. Entries replaced during a hold wait in this list because the caller may still have a
// pointer to one of them; localUnlockSess empties it at the end of the hold.
void VXRemoteCacheMgmtData::emptyRetired() {
    for (VXCacheEntry* e : retiredEntries) {
        if (m_owner != nullptr) {
            m_owner->deleteCopy(e);
        } else {
            delete e;
        }
    }
    retiredEntries.clear();
}

// The record takes ownership of the entry and releases the one it held as a copy. Storing the same
// pointer again releases nothing, and storing null leaves the record empty. Code that needs the
// former entry afterwards must take it out beforehand.
void VXRemoteCacheMgmtData::storeCacheEntry(VXCacheEntry* entry) {
    if (m_entry != nullptr && m_entry != entry) {
        if (m_owner != nullptr) {
            m_owner->deleteCopy(m_entry);
        } else {
            delete m_entry;
        }
    }
    m_entry = entry;
    if (entry != nullptr) {
        entry->setCacheMgmtData(this);
    }
}

// Ownership passes to the caller and the record is left without an entry, so a following
// storeCacheEntry or the record's destruction cannot release it.
VXCacheEntry* VXRemoteCacheMgmtData::takeEntry() {
    VXCacheEntry* e = m_entry;
    m_entry = nullptr;
    return e;
}

// Translates the entry's destroy reason into the code sent to the server with the end of the
// session. For example, SES_CACHE_DESTROY_REMOVED with detailed reason 2 gives kAdmin, and with 3
// gives kReauth. Callers set the destroy reason before ksvDeleteSess, because it is read at that
// moment; a record without an entry reports kShutDown.
int32_t VXRemoteCacheMgmtData::terminationReason() const {
    constexpr uint32_t kIdle = 0x38c5809b;
    constexpr uint32_t kLifetime = 0x38c58097;
    constexpr uint32_t kLogout = 0x38c58096;
    constexpr uint32_t kAdmin = 0x38c58099;
    constexpr uint32_t kReauth = 0x38c580d3;
    constexpr uint32_t kShutDown = 0x38c5809d;
    uint32_t code = kShutDown;
    if (m_entry != nullptr) {
        switch (m_entry->getDestroyReason()) {
            case SES_CACHE_DESTROY_INACTIVE:
            case SES_CACHE_DESTROY_LRU:
                code = kIdle;
                break;
            case SES_CACHE_DESTROY_LIFETIME:
                code = kLifetime;
                break;
            case SES_CACHE_DESTROY_REPLACED:
                code = kLogout;
                break;
            case SES_CACHE_DESTROY_REMOVED:
                switch (m_entry->getDetailedDestroyReason()) {
                    case 0: code = kIdle; break;
                    case 2: code = kAdmin; break;
                    case 3: code = kReauth; break;
                    case 4: code = kLogout; break;
                    default: code = kShutDown; break;
                }
                break;
            default:
                code = kShutDown;
                break;
        }
    }
    return static_cast<int32_t>(code);
}

// ---- set-up and tear-down ----

int32_t VXRemoteCache::keyTime(uint32_t inactivity, uint32_t lifetime) {
    // The shorter of the two times counts, with an inactivity of zero taken as no limit, and the
    // result is doubled. Inactivity 600 with lifetime 3600 gives 1200; inactivity 0 with lifetime
    // 3600 gives 7200; zero for both gives 120.
    uint32_t t = inactivity;
    if (inactivity == 0 || lifetime < inactivity) {
        t = lifetime;
    }
    // Doubling is done in 64 bits because a large unsigned value would wrap in 32. The result is
    // then cut to the largest int32_t, the type that the join call takes.
    uint64_t doubled = static_cast<uint64_t>(t) * 2;
    if (doubled < 1) {
        return 120;
    }
    return doubled > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(doubled);
}

void VXRemoteCache::setup(unsigned long* status) {
    static std::once_flag once;
    static unsigned long result = 0;
    VXCache::setup(status);
    if (*status != 0) {
        return;
    }
    // Starts and stops the client once per process as a trial. The outcome is kept in a static, so
    // each later call reports the same status without trying again. A failed shutdown is logged
    // but does not count as a failure of the set-up.
    std::call_once(once, [] {
        void* client = nullptr;
        uint32_t st = vr_dsess_initialize(&client);
        if (st != 0) {
            VXSES_LOG_WNS_CODE(VXSES_DSESS_INIT, st);
            result = st;
            return;
        }
        st = vr_dsess_shutdown(&client);
        if (st != 0) {
            VXSES_LOG_WNS_CODE(VXSES_DSESS_SHUTDOWN, st);
        }
    });
    *status = result;
}

namespace {

VXPartitionSettings settingsOf(const VXRemoteCacheConfig& config) {
    VXPartitionSettings s;
    s.lifetime = static_cast<int32_t>(config.lifetime);
    s.inactivity = static_cast<int32_t>(config.inactivity);
    s.maxFlushInterval = static_cast<int32_t>(config.maxFlushInterval);
    s.maxEntries = static_cast<int32_t>(config.maxEntries);
    s.reauthExtendLifetime = config.reauthExtendLifetime;
    s.reauthForInactive = config.reauthExtendLifetime > 0 ? 1 : 0;
    s.reauthResetLifetime = config.reauthResetLifetime != 0 ? 1 : 0;
    return s;
}

}  // namespace

VXRemoteCache* VXRemoteCache::makeRemoteCache(const VXRemoteCacheConfig& config,
                                              unsigned long* status) {
    VXSES_TRACE(6, "ENTER VXRemoteCache::makeRemoteCache");
    *status = 0;
    auto* cache = new (std::nothrow) VXRemoteCache();
    if (cache == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        VXSES_TRACE(6, "RETURN VXRemoteCache::makeRemoteCache rc=0x%08lx", *status);
        return nullptr;
    }
    // The configuration is copied before anything else because the partitions are given a pointer
    // to the copy's hooks; the caller's own structure need not outlive this call.
    cache->m_config = config;
    if (config.factory == nullptr || config.registry == nullptr) {
        VXSES_LOG_WNS(VXSES_CREATE_FAILED);
        *status = VXSES_CREATE_FAILED;
    }
    // Each step runs only while the status is still zero, and all failures meet at the single
    // delete below. The destructor leaves the replica sets joined so far and shuts the client
    // down, so a half-finished set-up needs no clean-up of its own.
    if (*status == 0) {
        VXRemoteCacheMgmtData::setup(config.registry, status);
        if (*status != 0) {
            VXSES_LOG_WNS(VXSES_CREATE_FAILED);
        }
    }
    if (*status == 0) {
        VXPartitionSettings settings = settingsOf(config);
        *status = cache->m_partitions.initialize(config.partitionNames, config.configFile.c_str(),
                                                 settings, &cache->m_config.hooks);
    }
    // Joining comes last, when the partitions are ready, because events from a joined replica set
    // may look sessions up at once. The client's own code is in the log by then; the caller gets
    // VXSES_CREATE_FAILED.
    if (*status == 0 && cache->ksvSetup() != 0) {
        *status = VXSES_CREATE_FAILED;
    }
    if (*status != 0) {
        delete cache;
        cache = nullptr;
    }
    VXSES_TRACE(6, "RETURN VXRemoteCache::makeRemoteCache rc=0x%08lx", *status);
    return cache;
}

// Makes a cache that never starts the session client. Its replica sets are known by name but get
// no handle from a join, so getNewKey skips the reachability check and the calls that test the
// handle end with kNoServer. With m_client unset, ksvCleanup has nothing to do.
VXRemoteCache* VXRemoteCache::makeDetachedCache(const VXRemoteCacheConfig& config,
                                                unsigned long* status) {
    *status = 0;
    if (config.factory == nullptr || config.registry == nullptr) {
        *status = VXSES_CREATE_FAILED;
        return nullptr;
    }
    auto* cache = new (std::nothrow) VXRemoteCache();
    if (cache == nullptr) {
        *status = VXSES_NO_MEMORY;
        return nullptr;
    }
    cache->m_config = config;
    *status = cache->m_partitions.initialize(config.partitionNames, config.configFile.c_str(),
                                             settingsOf(config), &cache->m_config.hooks);
    for (const std::string& name : config.replicaSets) {
        cache->m_replicaSets[name] = std::make_unique<ReplicaSet>();
    }
    if (*status != 0) {
        delete cache;
        cache = nullptr;
    }
    return cache;
}

// The three thunks are plain functions because the client takes C callbacks. The context names
// both the cache and the replica set, as the event itself carries only the session's id.
void VXRemoteCache::logoutThunk(void* context, const char* id) {
    auto* c = static_cast<CallbackContext*>(context);
    c->cache->logoutCb(c->replicaSet.c_str(), id);
}

void VXRemoteCache::changedThunk(void* context, const char* id, vr_dsess_data_t* data,
                                 int32_t version, int32_t depth) {
    auto* c = static_cast<CallbackContext*>(context);
    c->cache->changedSessionCb(c->replicaSet.c_str(), id, data, static_cast<uint32_t>(version),
                               depth);
}

void VXRemoteCache::availableThunk(void* context, int32_t restarted) {
    auto* c = static_cast<CallbackContext*>(context);
    c->cache->ksvAvailableCb(c->replicaSet.c_str(), restarted);
}

unsigned long VXRemoteCache::ksvSetup() {
    // Done before the client starts, so a value that cannot be opened is reported with its stanza
    // and key and not as a vague join failure.
    if (!sealedValuesOpen(m_config.configFile.c_str())) {
        VXSES_LOG_WNS(VXSES_CREATE_FAILED);
        return VXSES_LOAD_CONFIG;
    }
    vrw_soap_config_interface_t descriptor{clientConfig(), m_config.configFile.c_str(), "dsess",
                                           nullptr};
    int32_t time = keyTime(m_config.inactivity, m_config.lifetime);
    VXSES_TRACE(8, "CALL vr_dsess_initialize");
    uint32_t st = vr_dsess_initialize(&m_client);
    VXSES_TRACE(8, "RETURN vr_dsess_initialize: 0x%08lx", static_cast<unsigned long>(st));
    if (st != 0) {
        // A null m_client tells ksvCleanup that there is nothing to leave or shut down, which
        // holds when the initialisation failed.
        m_client = nullptr;
        VXSES_LOG_WNS_CODE(VXSES_DSESS_INIT, st);
        return st;
    }
    for (const std::string& name : m_config.replicaSets) {
        auto* context = new (std::nothrow) CallbackContext{this, name};
        if (context == nullptr) {
            VXSES_LOG_NO_MEMORY();
            VXSES_LOG_WNS(VXSES_CREATE_FAILED);
            return VXSES_NO_MEMORY;
        }
        // The context is stored in m_contexts before the join because the client may call back as
        // soon as the replica set is joined. It has to live until the set has been left, so it
        // belongs to the cache and not to this loop.
        m_contexts.emplace_back(context);
        vr_dsess_callbacks_t callbacks{context, logoutThunk, changedThunk, availableThunk};
        void* handle = nullptr;
        VXSES_TRACE(8, "CALL vr_dsess_join_replica_set: replicaName=%s, replicaSet=%s, keyTime=%d",
                    m_config.replicaName.c_str(), name.c_str(), time);
        st = vr_dsess_join_replica_set(m_client, m_config.replicaName.c_str(), name.c_str(),
                                       &descriptor, &callbacks, time, &handle);
        VXSES_TRACE(8, "RETURN vr_dsess_join_replica_set: 0x%08lx",
                    static_cast<unsigned long>(st));
        if (st == kSetNotServed) {
            // The client named the replica set and the cluster; this names the entry.
            logReplicaSetPlace(m_config.configFile.c_str(), name.c_str());
        } else if (st != 0) {
            VXSES_LOG_WNS_NAME_CODE(VXSES_DSESS_JOIN, name.c_str(), st);
        }
        // The first replica set that cannot be joined ends the set-up. Sets joined earlier stay in
        // m_replicaSets, where the destructor finds them and leaves them.
        if (st != 0) {
            if (st == kLoginRefused) {
                std::string stanza = passwordStanza(m_config.configFile.c_str());
                VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, kPasswordRefused, "%s%s",
                          stanza.c_str(), m_config.configFile.c_str());
            }
            VXSES_LOG_WNS(VXSES_CREATE_FAILED);
            return st;
        }
        auto rs = std::make_unique<ReplicaSet>();
        rs->handle = handle;
        char* realm = nullptr;
        // The realm is optional: a failed read or a null leaves it empty and recordRealm then does
        // nothing. The client hands the string over and it is released with free.
        if (vr_dsess_get_realm_name(handle, &realm) == 0 && realm != nullptr) {
            rs->realm = realm;
        }
        std::free(realm);
        // An exclusive lock is needed even during set-up, since event threads of the sets already
        // joined may be reading the table.
        std::unique_lock<std::shared_mutex> lock(m_rsLock);
        m_replicaSets[name] = std::move(rs);
    }
    return 0;
}

void VXRemoteCache::ksvCleanup() {
    if (m_client == nullptr) {
        return;
    }
    // Leaving stops the replica set's event threads, which may wait for the table's lock:
    // the handles are copied out first.
    std::vector<std::pair<std::string, void*>> joined;
    {
        std::shared_lock<std::shared_mutex> lock(m_rsLock);
        for (auto& [name, rs] : m_replicaSets) {
            joined.emplace_back(name, rs->handle);
        }
    }
    for (auto& [name, handle] : joined) {
        VXSES_TRACE(8, "CALL vr_dsess_leave_replica_set: replicaSet=%s", name.c_str());
        uint32_t st = vr_dsess_leave_replica_set(m_client, &handle);
        VXSES_TRACE(8, "RETURN vr_dsess_leave_replica_set: 0x%08lx",
                    static_cast<unsigned long>(st));
        if (st != 0) {
            VXSES_LOG_WNS_NAME_CODE(VXSES_DSESS_LEAVE, name.c_str(), st);
        }
    }
    VXSES_TRACE(8, "ENTER vr_dsess_shutdown");
    uint32_t st = vr_dsess_shutdown(&m_client);
    VXSES_TRACE(8, "RETURN vr_dsess_shutdown: 0x%08lx", static_cast<unsigned long>(st));
    if (st != 0) {
        VXSES_LOG_WNS_CODE(VXSES_DSESS_SHUTDOWN, st);
    }
    // Cleared even after a failed shutdown, so a second call returns at once and does not use the
    // client again.
    m_client = nullptr;
}

VXRemoteCache::~VXRemoteCache() {
    // The client's threads end first, so no event meets a half-destroyed cache; the
    // sessions then go locally only (flushing is clear).
    ksvCleanup();
    // Called in the destructor's body, while all members still exist, because each session
    // destroyed here comes back through destroyFn into sesDeleteCb of this object.
    m_partitions.destroyAll();
}

// ---- shared helpers ----

VXRemoteCache::ReplicaSet* VXRemoteCache::findReplicaSet(const char* name, unsigned long* status) {
    // A name that is not in the table, null included (looked up as ""), is logged and gives
    // VXSES_UNKNOWN_RS. The returned pointer is used after the table's lock is released; the map
    // holds the ReplicaSet by unique_ptr, so adding other names does not move it.
    VXSES_TRACE(8, "CALL VXRemoteCache::getRsHandle(%s)", orNull(name));
    ReplicaSet* rs = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(m_rsLock);
        auto it = m_replicaSets.find(std::string_view(name != nullptr ? name : ""));
        if (it != m_replicaSets.end()) {
            rs = it->second.get();
        }
    }
    if (rs == nullptr) {
        VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_ERROR, VXSES_UNKNOWN_RS_NAMED, "%s",
                  orNull(name));
        *status = VXSES_UNKNOWN_RS;
        return nullptr;
    }
    VXSES_TRACE(8, "RETURN VXRemoteCache::getRsHandle = %p", rs->handle);
    *status = 0;
    return rs;
}

// Null has two meanings, told apart by the status: non-zero for an unknown replica set, zero for a
// known one without a handle. Callers that must go on in the second case, such as ksvDeleteSess,
// test both.
void* VXRemoteCache::getRsHandle(const char* name, unsigned long* status) {
    ReplicaSet* rs = findReplicaSet(name, status);
    return rs != nullptr ? rs->handle : nullptr;
}

std::string VXRemoteCache::realmName(const char* replicaSet) {
    unsigned long st = 0;
    ReplicaSet* rs = findReplicaSet(replicaSet, &st);
    if (rs == nullptr) {
        return "";
    }
    // The realm can be replaced by ksvAvailableCb on a client thread, so it is copied out under
    // the replica set's own lock and returned by value.
    std::shared_lock<std::shared_mutex> lock(rs->lock);
    return rs->realm;
}

// Entries that are just local copies of a session go through the factory, so that releasing one is
// kept apart from ending the session itself.
void VXRemoteCache::deleteCopy(VXCacheEntry* entry) const {
    if (entry == nullptr) {
        return;
    }
    if (m_config.factory != nullptr) {
        m_config.factory->deleteCopy(entry);
    } else {
        delete entry;
    }
}

// For records that never reached the partitions or lost to another thread's copy. The entry is
// taken out first, since deleting the record with it inside would release it as a session that
// ends and not as a copy.
void VXRemoteCache::discardRecord(VXRemoteCacheMgmtData* record) const {
    if (record != nullptr) {
        deleteCopy(record->takeEntry());
        delete record;
    }
}

VXRemoteCacheMgmtData* VXRemoteCache::recordOf(VXCacheEntry* entry) {
    // A type comparison (the class is final) in place of a dynamic_cast's walk.
    VXCacheMgmtData* data = entry != nullptr ? entry->getCacheMgmtData() : nullptr;
    return data != nullptr && typeid(*data) == typeid(VXRemoteCacheMgmtData)
               ? static_cast<VXRemoteCacheMgmtData*>(data)
               : nullptr;
}

// The partitions call this for every session they drop, whatever the cause. With an owner,
// sesDeleteCb decides about the server call and the record's fate; without one, the record is
// deleted only if it was marked to go with its session.
void VXRemoteCache::destroyFn(void* data, ses_cache_destroy_reason_t reason) {
    auto* record = static_cast<VXRemoteCacheMgmtData*>(data);
    if (record->m_owner != nullptr) {
        record->m_owner->sesDeleteCb(record, reason);
    } else if (record->m_deleteWithSession != 0) {
        delete record;
    }
}

// Joins a record and an entry, making whichever of the two is null. On failure an entry made here
// is released and the pointer cleared, while one passed in stays with the caller; on success the
// record owns the entry.
void VXRemoteCache::entrySetup(VXRemoteCacheMgmtData** record, VXCacheEntry** entry,
                               unsigned long* status) {
    VXSES_TRACE(8, "ENTER VXRemoteCache::entrySetup, *data=%p, *entry=%p",
                static_cast<void*>(*record), static_cast<void*>(*entry));
    *status = 0;
    bool madeEntry = false;
    if (*entry == nullptr) {
        *entry = m_config.factory->createEntry(status);
        if (*entry == nullptr && *status == 0) {
            *status = VXSES_NO_MEMORY;
        }
        if (*status != 0) {
            deleteCopy(*entry);
            *entry = nullptr;
            VXSES_TRACE(8, "RETURN VXRemoteCache::entrySetup, status=0x%08lx", *status);
            return;
        }
        madeEntry = true;
    }
    if (*record != nullptr) {
        (*record)->storeCacheEntry(*entry);
    } else {
        auto* fresh = new (std::nothrow) VXRemoteCacheMgmtData(this);
        if (fresh == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
            if (madeEntry) {
                deleteCopy(*entry);
                *entry = nullptr;
            }
        } else {
            fresh->storeCacheEntry(*entry);
            *record = fresh;
        }
    }
    VXSES_TRACE(8, "RETURN VXRemoteCache::entrySetup, status=0x%08lx", *status);
}

void VXRemoteCache::localAddSess(VXRemoteCacheMgmtData* record, VXRemoteCacheMgmtData** stored,
                                 bool replace, unsigned long* status) {
    *stored = nullptr;
    VXCacheEntry* entry = record->m_entry;
    int64_t lifetime = entry->getLifetimeTimeout();
    // Zero means that the entry has no expiry of its own and the partition's default applies. The
    // value is handed to addEntry unchanged in either case.
    if (lifetime == 0) {
        VXSES_TRACE(9, "Adding local entry with default timeout");
    } else {
        VXSES_TRACE(9, "Adding local entry with special timeout of 0x%x seconds",
                    static_cast<unsigned>(lifetime));
    }
    // -1 means no partition has been chosen. A session without an owner goes to partition 0 and
    // one with an owner to partition 1. This is settled before filing, because the partition index
    // in the key decides where the entry is stored.
    if (record->m_key->getSessionCacheId() == -1) {
        ZUTF8String owner;
        entry->getSessOwner(owner);
        record->m_key->setSessionCacheId(owner.isEmpty() ? 0 : 1);
    }
    // With replace false, the partitions may answer with a record already filed under the key.
    // *stored then differs from record, and the caller still owns record; findEntry checks for
    // this.
    VXCacheMgmtData* out = nullptr;
    *status = m_partitions.addEntry(record, lifetime, entry->getInactivityTimeout(), destroyFn,
                                    replace, &out);
    if (*status == 0) {
        *stored = static_cast<VXRemoteCacheMgmtData*>(out);
    }
}

// The engine's expiry is taken as the true one when a session is picked up, since a look-up may
// have extended it. localUnlockSess goes the other way, so an expiry that the caller changed
// during the hold reaches the engine.
void VXRemoteCache::syncLifetimeFromEngine(VXRemoteCacheMgmtData* record) {
    VXCacheEntry* entry = record->m_entry;
    if (entry == nullptr) {
        return;
    }
    int64_t engine = m_partitions.getEntryLifetimeTimeout(record);
    if (engine != entry->getLifetimeTimeout()) {
        entry->setLifetimeTimeout(engine, false);
    }
}

void VXRemoteCache::localUnlockSess(VXRemoteCacheMgmtData* record) {
    // The retired copies and the expiry are dealt with before the unlock, because afterwards
    // another thread may take the session or remove it together with its record.
    record->emptyRetired();
    VXCacheEntry* entry = record->m_entry;
    if (entry != nullptr &&
        entry->getLifetimeTimeout() != m_partitions.getEntryLifetimeTimeout(record)) {
        m_partitions.setEntryLifetimeTimeout(record, entry->getLifetimeTimeout());
    }
    m_partitions.unlockEntry(record);
}

// ---- server exchange ----

int32_t VXRemoteCache::calculateSessionPolicy(VXCacheEntry* entry) {
    // A limit of zero or more on the entry is used as it stands. Otherwise the answer depends on
    // displacement: -1 if older sessions may be displaced, 1 if not. An entry with limit 3 gives
    // 3; one with -1 and no displacement gives 1.
    int32_t policy = entry->getMaxSessionPolicy();
    if (policy >= 0) {
        return policy;
    }
    return entry->getAutoDisplaceSessions() != 0 ? -1 : 1;
}

// With all set, every item is written, as a creation, a push and a full comparison need; otherwise
// only the changed ones. The caller owns the result and deletes it. Null comes with a non-zero
// status, and a half-written object is never returned.
VXSerializedCacheEntry* VXRemoteCache::ksvSerialize(VXRemoteCacheMgmtData* record, bool all,
                                                    unsigned long* status) {
    *status = 0;
    auto* out = new (std::nothrow) VXSerializedCacheEntry();
    if (out == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return nullptr;
    }
    if (all) {
        record->m_entry->serializeAll(*out, status);
    } else {
        record->m_entry->serializeChanged(*out, status);
    }
    if (*status != 0) {
        delete out;
        return nullptr;
    }
    return out;
}

// Without a realm the entry is left as it is, so it does not get an empty attribute. The shared
// lock covers the use of the string's buffer, which ksvAvailableCb may replace.
void VXRemoteCache::recordRealm(ReplicaSet* rs, VXCacheEntry* entry, bool inCredential) {
    std::shared_lock<std::shared_mutex> lock(rs->lock);
    if (!rs->realm.empty()) {
        entry->setSessionAttribute(kRealmAttribute, rs->realm.c_str(), inCredential);
    }
}

void VXRemoteCache::ksvCreateSess(VXCacheEntry** entry, VXRemoteCacheMgmtData* record,
                                  VXSerializedCacheEntry* data, unsigned long* status) {
    ReplicaSet* rs = findReplicaSet(record->m_key->getReplicaSet(), status);
    if (rs == nullptr) {
        return;
    }
    recordRealm(rs, record->m_entry, true);
    int32_t policy = calculateSessionPolicy(record->m_entry);
    VXRemoteCacheKey* key = record->key();
    unsigned version = 0;
    int clearOnRead = 0;
    uint32_t st = kNoServer;
    if (sessionTracing()) {
        VXSES_TRACE(8, "CALL vr_dsess_create_session: policy=%d, %s", policy,
                    session2string(data->getAllData()).c_str());
    }
    if (rs->handle != nullptr) {
        char internal[VXRemoteCacheKey::kInternalSize];
        std::memcpy(internal, key->getKSVInternalId(), sizeof internal);
        st = vr_dsess_create_session(rs->handle, data->getAllData(), policy, internal, nullptr,
                                     &version, &clearOnRead);
    }
    VXSES_TRACE(8, "RETURN vr_dsess_create_session: sessVer=%d, clearOnRead=%d, status=0x%08lx",
                static_cast<int>(version), clearOnRead, static_cast<unsigned long>(st));
    // Not a fault of the server, so neither serverCallServed nor serverCallFailed is called. The
    // flag keeps unlockEntry from trying the write again until maintainSessionPolicy clears it,
    // and the session stays in the local cache.
    if (st == kLimitReached) {
        record->limitReached = 1;
        *status = VXSES_LOGGED_IN;
        return;
    }
    if (st == 0) {
        serverCallServed();
        // The server asks for this copy to be read again before use. Marking it out of date makes
        // the next findEntry fetch it, while the current hold goes on with the copy it has.
        if (clearOnRead != 0) {
            record->outOfDate = 1;
        }
        record->onServer = 1;
        // The server's version goes into the key, and m_keyChanged makes the next unlockEntry that
        // is given a place for it return the new key. If the key cannot take the version this is
        // only logged, as the session does exist at the server.
        record->m_keyChanged = 1;
        unsigned long vst = 0;
        key->updateVersion(version, &vst);
        if (vst != 0) {
            VXSES_LOG_WNS(VXSES_NOT_ADDED);
        }
        *status = 0;
        return;
    }
    serverCallFailed(VXSES_CREATE_SESS, st);
    // The session is not on the server, so its removal makes no call; the record and the
    // entry go with it and the caller must not touch the entry again.
    unsigned long rst = 0;
    removeEntry(*entry, &rst);
    if (rst != 0) {
        VXSES_TRACE(8, "removeEntry after a failed creation: 0x%08lx", rst);
    }
    *entry = nullptr;
    *status = st;
}

// A refused update is harmless if the server already holds the same content, for instance when
// another member wrote it first. The server's copy is read just for the comparison and is not
// taken over. A failed read counts as different.
bool VXRemoteCache::canIgnoreOutOfDateSessionError(VXRemoteCacheMgmtData* record,
                                                   const vr_dsess_data_t* local) {
    unsigned long st = 0;
    void* handle = getRsHandle(record->m_key->getReplicaSet(), &st);
    if (handle == nullptr) {
        return false;
    }
    vr_dsess_data_t server{0, nullptr};
    int version = 0;
    int depth = 0;
    uint32_t gst = vr_dsess_get_session(handle, record->key()->getKSVInternalId(),
                                        VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &server,
                                        &version, &depth);
    bool same = false;
    if (gst != 0 && gst != kFromSso) {
        VXSES_TRACE(8, "VXRemoteCache::canIgnoreOutOfDateSessionError: Session Get Failed ");
    } else {
        same = compareSessions(local, &server);
    }
    vr_dsess_free_session(&server);
    return same;
}

void VXRemoteCache::ksvUpdateSess(VXRemoteCacheMgmtData* record, VXSerializedCacheEntry* data,
                                  bool push, unsigned long* status) {
    ReplicaSet* rs = findReplicaSet(record->m_key->getReplicaSet(), status);
    if (rs == nullptr) {
        return;
    }
    recordRealm(rs, record->m_entry, false);
    int32_t policy = calculateSessionPolicy(record->m_entry);
    VXRemoteCacheKey* key = record->key();
    int newVersion = 0;
    int stackIndex = 0;
    int clearOnRead = 0;
    if (sessionTracing()) {
        VXSES_TRACE(8, "CALL vr_dsess_change_session: version=%d, push=%d, policy=%d, %s",
                    static_cast<int>(key->getVersion()), push ? 1 : 0, policy,
                    session2string(data->getAllData()).c_str());
    }
    uint32_t st = kNoServer;
    if (rs->handle != nullptr) {
        st = vr_dsess_change_session(rs->handle, data->getAllData(), key->getKSVInternalId(),
                                     static_cast<int32_t>(key->getVersion()), push ? 1 : 0,
                                     policy, nullptr, &newVersion, &stackIndex, &clearOnRead);
    }
    VXSES_TRACE(8,
                "RETURN vr_dsess_change_session: newVer=%d, stackIdx=%d, clearOnRead=%d, "
                "status=0x%08lx",
                newVersion, stackIndex, clearOnRead, static_cast<unsigned long>(st));
    *status = st;
    // The comparison needs a full serialisation, because data holds only the changed items and
    // would differ from the server's session by its item count alone. If the contents agree, the
    // update counts as done and the copy is marked to be read again, since its version is behind.
    if (st == kOutOfDate) {
        unsigned long sst = 0;
        VXSerializedCacheEntry* full = ksvSerialize(record, true, &sst);
        if (full == nullptr) {
            *status = sst != 0 ? sst : VXSES_NO_MEMORY;
            return;
        }
        bool same = canIgnoreOutOfDateSessionError(record, full->getAllData());
        delete full;
        if (same) {
            VXSES_TRACE(8, "Out of Date Session comparison: Same");
            record->outOfDate = 1;
            *status = 0;
            return;
        }
        VXSES_TRACE(8, "Out of Date Session comparison: Different");
    } else if (st == kLimitReached) {
        // As in ksvCreateSess: the write stops for this session until the policy is applied again,
        // and the caller sees VXSES_LOGGED_IN.
        record->limitReached = 1;
        *status = VXSES_LOGGED_IN;
        return;
    } else if (st == kNoSession) {
        // Ended at the server (or lost with its store): this copy is no longer the session,
        // and is read again before any use, which drops it.
        serverCallServed();
        // The status stays kNoSession. unlockEntry and maintainSessionPolicy look for exactly this
        // code to drop the session, so it must not be translated here.
        record->outOfDate = 1;
        return;
    } else if (st == 0) {
        serverCallServed();
        if (clearOnRead != 0) {
            record->outOfDate = 1;
        }
        key->updateVersion(static_cast<uint32_t>(newVersion), status);
        if (*status == 0) {
            record->m_keyChanged = 1;
        }
        return;
    }
    serverCallFailed(VXSES_UPDATE_SESS, *status);
}

// Reads the session that key names into record, keeping the record's former entry in the retired
// list. ended separates a session that the server says is gone from other failures that also read
// VXSES_NOT_FOUND, such as a bad signature; only the first lets findEntry drop its copy.
void VXRemoteCache::ksvFetchSess(VXRemoteCacheKey& key, VXRemoteCacheMgmtData* record, bool* sso,
                                 unsigned long* status, bool* ended) {
    *sso = false;
    if (ended != nullptr) {
        *ended = false;
    }
    // The key is checked before the server is asked. One with an invalid signature is answered as
    // a session not found, so the caller treats it like an unknown key.
    key.validateSignature(status);
    if (*status != 0) {
        if (*status == kInvalidKey) {
            *status = VXSES_NOT_FOUND;
        }
        return;
    }
    void* handle = getRsHandle(key.getReplicaSet(), status);
    if (handle == nullptr) {
        return;
    }
    vr_dsess_data_t data{0, nullptr};
    int version = 0;
    int depth = 0;
    VXSES_TRACE(8, "CALL vr_dsess_get_session: ssoType=%s, ssoSource=(null)",
                VR_DSESS_RETRIEVE_LOCAL_SESSION);
    uint32_t st = vr_dsess_get_session(handle, key.getKSVInternalId(),
                                       VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &data, &version,
                                       &depth);
    if (sessionTracing()) {
        VXSES_TRACE(8, "RETURN vr_dsess_get_session: version=%d, depth=%d, status=0x%08lx, %s",
                    version, depth, static_cast<unsigned long>(st),
                    session2string(&data).c_str());
    }
    // Each of these answers shows that the server was reached, even where the session does not
    // exist, so a noted failure is over.
    if (st == 0 || st == kNoSession || st == kFromSso) {
        serverCallServed();
    }
    if (st == kNoSession) {
        st = VXSES_NOT_FOUND;
        if (ended != nullptr) {
            *ended = true;
        }
    } else if (st == kFromSso) {
        st = 0;
        *sso = true;
    }
    *status = st;
    if (st == 0) {
        VXRemoteCacheKey* own = record->key();
        // The cache handles one level of push at the most: depth 1 is the plain session and depth
        // 2 the one pushed on top of it. Another depth is refused before the record's version or
        // entry is touched.
        if (depth != 1 && depth != 2) {
            VXSES_LOG_WNS(VXSES_NOT_ADDED);
            *status = VXSES_NOT_ADDED;
        } else {
            if (own->getVersion() != static_cast<uint32_t>(version)) {
                own->updateVersion(static_cast<uint32_t>(version), status);
            }
            if (*status == 0) {
                // The comparison is with the key that the caller presented, as the record's own
                // key has just been brought to the server's version. If the caller presents
                // version 3 and the server answers 5, unlockEntry returns a key with 5.
                if (key.getVersion() != static_cast<uint32_t>(version)) {
                    record->m_keyChanged = 1;
                }
                record->stackDepth = depth;
                ksvDecodeNewSess(&data, record, status);
                if (*status == 0 && depth != 1) {
                    record->m_entry->setIsImpersonated(1);
                }
            }
        }
    }
    // Reached on all paths after the read, failures included, because the client may have filled
    // data in before it returned.
    vr_dsess_free_session(&data);
}

VXRemoteCacheMgmtData* VXRemoteCache::ksvFetchNewSess(VXRemoteCacheKey& key, bool* sso,
                                                      unsigned long* status) {
    auto* record = new (std::nothrow) VXRemoteCacheMgmtData(this);
    // The record needs a key of its own, since the caller's may be gone before the session is. If
    // the record could not be allocated, no clone is made, so the one null test covers both
    // failures.
    VXCacheKey* copy = record != nullptr ? dynamic_cast<VXCacheKey*>(key.clone()) : nullptr;
    if (copy == nullptr) {
        VXSES_LOG_NO_MEMORY();
        delete record;
        *status = VXSES_NO_MEMORY;
        return nullptr;
    }
    record->m_key = copy;
    ksvFetchSess(key, record, sso, status);
    if (*status != 0) {
        discardRecord(record);
        return nullptr;
    }
    return record;
}

void VXRemoteCache::ksvDecodeNewSess(const vr_dsess_data_t* data, VXRemoteCacheMgmtData* record,
                                     unsigned long* status) {
    // The former entry is taken out first, otherwise entrySetup would release it while storing the
    // new one. It is still needed twice: to be put back if decoding fails, and because the caller
    // may have a pointer to it until the unlock.
    VXCacheEntry* former = record->takeEntry();
    VXCacheEntry* fresh = nullptr;
    entrySetup(&record, &fresh, status);
    if (*status != 0) {
        record->storeCacheEntry(former);
        return;
    }
    fresh->deserialize(data, status);
    if (*status != 0) {
        VXSES_LOG_WNS_CODE(VXSES_DECODE_FAILED, *status);
        // Puts the former entry back (the new one goes as a copy), or leaves none.
        record->storeCacheEntry(former);
        return;
    }
    if (former != nullptr) {
        record->retiredEntries.push_back(former);
    }
}

// Sends one of three things: a report of idleness, the end of the pushed level, or the end of the
// whole session. mustEnd chooses vr_dsess_end_session, used where the caller is told the outcome;
// it has no effect on an idle report. The local copy is left to the caller.
void VXRemoteCache::ksvDeleteSess(VXRemoteCacheMgmtData* record, bool pop, bool idle,
                                  int32_t* depth, unsigned long* status, bool mustEnd) {
    void* handle = getRsHandle(record->m_key->getReplicaSet(), status);
    if (handle == nullptr && *status != 0) {
        return;
    }
    const char* id = record->key()->getKSVInternalId();
    uint32_t st = kNoServer;
    int outDepth = 0;
    int newVersion = 0;
    if (idle && !pop) {
        VXSES_TRACE(8, "CALL vr_dsess_idle_timeout");
        if (handle != nullptr) {
            st = vr_dsess_idle_timeout(handle, id);
        }
        VXSES_TRACE(8, "RETURN vr_dsess_idle_timeout: status=0x%08lx",
                    static_cast<unsigned long>(st));
    } else {
        // A pop names level -1 with the copy's version, so it refers to the state that this member
        // knows. A full end uses level 0 and version 0.
        int32_t level = pop ? -1 : 0;
        int32_t version = pop ? static_cast<int32_t>(record->key()->getVersion()) : 0;
        int32_t reason = record->terminationReason();
        VXSES_TRACE(8, "CALL vr_dsess_terminate_session: level=%d, version=%d, reason=0x%08x",
                    level, version, static_cast<unsigned>(reason));
        if (handle != nullptr) {
            st = mustEnd ? vr_dsess_end_session(handle, id, level, version, reason, &outDepth,
                                                &newVersion)
                         : vr_dsess_terminate_session(handle, id, level, version, reason,
                                                      &outDepth, &newVersion);
        }
        VXSES_TRACE(8, "RETURN vr_dsess_terminate_session: depth=%d, newVer=%d, status=0x%08lx",
                    outDepth, newVersion, static_cast<unsigned long>(st));
    }
    if (depth != nullptr) {
        *depth = outDepth;
    }
    *status = st;
    if (idle && !pop) {
        return;  // only waits to be sent: the session client warns when it cannot
    }
    // *status keeps kNoSession although nothing is logged. Callers decide for themselves:
    // removeEntry and renameEntry accept it as done, while popEntry marks the copy out of date.
    if (st == kNoSession) {
        // The server holds no such session: it has ended already (its members are told
        // again), which is no failure of the end.
        VXSES_TRACE(8, "the session had ended at the server");
        serverCallServed();
    } else if (st != 0) {
        serverCallFailed(VXSES_DELETE_SESS, st);
    } else {
        serverCallServed();
    }
}

void VXRemoteCache::serverCallFailed(unsigned long id, unsigned long st) {
    // Picks one slot for each kind of server call, counted from VXSES_CREATE_SESS. An id below
    // that wraps to a huge unsigned number, so the single range test catches both ends, and such
    // an id is logged each time.
    const unsigned long call = id - VXSES_CREATE_SESS;
    if (call >= std::size(m_failedWith)) {
        VXSES_LOG_WNS_CODE(id, st);
        return;
    }
    // The exchange stores the new code and returns the former one in a single step, so of several
    // threads failing alike only the first logs. Codes A, A, B on one slot give two messages, one
    // for the first A and one for B.
    const bool logged = m_failedWith[call].exchange(st, std::memory_order_relaxed) == st;
    m_failing.store(true, std::memory_order_relaxed);  // after: a serve meanwhile clears all
    if (!logged) {
        VXSES_LOG_WNS_CODE(id, st);
    }
}

bool VXRemoteCache::compareSessions(const vr_dsess_data_t* local, const vr_dsess_data_t* server) {
    int32_t n = local != nullptr && local->items != nullptr ? local->count : 0;
    int32_t m = server != nullptr && server->items != nullptr ? server->count : 0;
    // With equal counts and each server item used at most once, finding a partner for each local
    // item proves that the server has no extra ones. The order of the items does not matter.
    if (n != m) {
        VXSES_TRACE(8, "VXRemoteCache::compareSessions: Value Different (Size) ");
        return false;
    }
    // Keeps duplicates apart: two local items with the same class and instance need two such items
    // at the server and cannot both match the first.
    std::vector<bool> matched(static_cast<size_t>(m), false);
    for (int32_t i = 0; i < n; ++i) {
        const vr_dsess_data_item_t& item = local->items[i];
        int32_t found = -1;
        for (int32_t j = 0; j < m; ++j) {
            const vr_dsess_data_item_t& other = server->items[j];
            if (!matched[static_cast<size_t>(j)] && sameText(item.dataClass, other.dataClass) &&
                sameText(item.instance, other.instance)) {
                found = j;
                break;
            }
        }
        if (found < 0) {
            VXSES_TRACE(8, "VXRemoteCache::compareSessions: Value Different (Not found) %s",
                        orNull(item.dataClass));
            return false;
        }
        matched[static_cast<size_t>(found)] = true;
        // These two must be present on both sides but may differ in value, so a difference in them
        // alone does not make an out-of-date update fail. Both names are known to be non-null
        // here, because sameText matched them.
        if (std::strcmp(item.dataClass, "com.kelvani.vr.qz.last-access") == 0 ||
            std::strcmp(item.dataClass, "com.kelvani.vr.vexgard.lifetime-extended") == 0) {
            continue;
        }
        if (!sameValue(item, server->items[found])) {
            return false;
        }
    }
    return true;
}

// ---- the cache operations ----

VXCacheKey* VXRemoteCache::getNewKey(const char* replicaSet, unsigned long* status) {
    VXSES_TRACE(6, "ENTER VXRemoteCache::getNewKey(%s)", orNull(replicaSet));
    // A spare of this thread's was made for the same replica set of this cache, with its
    // handle; the server's reachability is asked each time all the same.
    auto& spares = VXSpareKeys<VXRemoteCacheKey>::ofThread();
    VXRemoteCacheKey* key = spares.take(m_spareOwner, replicaSet != nullptr ? replicaSet : "");
    void* handle = nullptr;
    if (key != nullptr) {
        handle = key->getReplicaSetHandle();
        *status = 0;
    } else {
        ReplicaSet* rs = findReplicaSet(replicaSet, status);
        if (rs == nullptr) {
            VXSES_TRACE(6, "RETURN VXRemoteCache::getNewKey, status=0x%08lx", *status);
            return nullptr;
        }
        handle = rs->handle;
    }
    // Without a handle there is no server to ask, and a key is made all the same. Otherwise a
    // non-zero status refuses the key, so no new session begins while the server cannot take it.
    uint32_t st = handle != nullptr ? vr_dsess_ksv_status(handle) : 0;
    if (st != 0) {
        *status = st;
        // The spare was only borrowed, so it goes back for the next call. If put does not take it,
        // ownership is still here and it must be deleted.
        if (key != nullptr && !spares.put(m_spareOwner, key)) {
            delete key;
        }
        key = nullptr;
    } else if (key == nullptr) {
        key = new (std::nothrow) VXRemoteCacheKey(replicaSet, handle);
        if (key == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
        }
    }
    VXSES_TRACE(6, "RETURN VXRemoteCache::getNewKey, status=0x%08lx", *status);
    return key;
}

// True means that the key now belongs to this thread's spares; on false it is still the caller's
// to delete, as getNewKey does with a refused one.
bool VXRemoteCache::recycleKey(VXCacheKey* key) {
    return VXSpareKeys<VXRemoteCacheKey>::ofThread().put(m_spareOwner, key);
}

// The session is only filed locally here. onServer is not set, so the first unlockEntry that finds
// a change creates it at the server. The entry is consumed in any case: it belongs to the stored
// record, or it is deleted when the status is non-zero. The key is cloned and stays with the
// caller.
void VXRemoteCache::addEntry(VXCacheKey& key, VXCacheEntry* entry, int64_t lifetime,
                             unsigned long* status) {
    RTRACE_ENTER("addEntry");
    *status = 0;
    VXRemoteCacheMgmtData* record = nullptr;
    entrySetup(&record, &entry, status);
    if (*status != 0) {
        delete entry;
        RTRACE_RETURN("addEntry", *status);
        return;
    }
    record->stackDepth = 1;
    record->m_key = dynamic_cast<VXRemoteCacheKey*>(&key) != nullptr
                        ? dynamic_cast<VXCacheKey*>(key.clone())
                        : nullptr;
    if (record->m_key == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
    } else {
        record->m_keyChanged = 1;
        if (lifetime != 0) {
            entry->setLifetimeTimeout(lifetime, true);
        }
        VXRemoteCacheMgmtData* stored = nullptr;
        // replace is true, so a session already filed under the same key gives way to the new one.
        // findEntry passes false, because there the stored copy may be in use by another thread.
        localAddSess(record, &stored, true, status);
    }
    if (*status != 0) {
        delete record;  // and the entry with it
    }
    RTRACE_RETURN("addEntry", *status);
}

// On success the entry is held and must be given back with unlockEntry or removeEntry.
// VXSES_FROM_SSO also comes with an entry, so callers must not treat every non-zero status as a
// failure. When *entry is null nothing is held.
void VXRemoteCache::findEntry(VXCacheKey& key, ExtendTimer mode, VXCacheEntry** entry,
                              unsigned long* status) {
    RTRACE_ENTER("findEntry");
    *entry = nullptr;
    *status = 0;
    // The keys of getNewKey are of exactly this class: a type comparison before the walk.
    auto* rkey = typeid(key) == typeid(VXRemoteCacheKey) ? static_cast<VXRemoteCacheKey*>(&key)
                                                         : dynamic_cast<VXRemoteCacheKey*>(&key);
    if (rkey == nullptr) {
        *status = VXSES_INVALID_ID;
        RTRACE_RETURN("findEntry", *status);
        return;
    }
    bool extend = mode == ExtendLifetime || mode == ExtendBoth;
    bool refresh = mode == ExtendInactivity || mode == ExtendBoth;
    VXCacheMgmtData* found = nullptr;
    *status = m_partitions.findEntry(key, refresh, extend, &found);
    auto* record = static_cast<VXRemoteCacheMgmtData*>(found);
    if (*status == 0 && record != nullptr) {
        syncLifetimeFromEngine(record);
    }
    // Only a plain miss goes on to the server; another local failure is returned as it is, since
    // the session might exist locally all the same.
    if (record == nullptr && *status != VXSES_NOT_FOUND && *status != 0) {
        RTRACE_RETURN("findEntry", *status);
        return;
    }
    // A local key is answered from this cache alone, and a miss is final without a server call.
    if (rkey->isLocalKey() != 0) {
        if (record != nullptr) {
            *entry = record->m_entry;
        } else {
            *status = VXSES_NOT_FOUND;
        }
        RTRACE_RETURN("findEntry", *status);
        return;
    }
    bool sso = false;
    if (record == nullptr) {
        VXRemoteCacheMgmtData* fresh = ksvFetchNewSess(*rkey, &sso, status);
        if (fresh == nullptr) {
            RTRACE_RETURN("findEntry", *status);
            return;
        }
        VXRemoteCacheMgmtData* stored = nullptr;
        localAddSess(fresh, &stored, false, status);
        if (*status != 0) {
            discardRecord(fresh);
            RTRACE_RETURN("findEntry", *status);
            return;
        }
        if (stored == fresh) {
            fresh->onServer = 1;
        } else {
            // Another thread stored the session meanwhile: its copy is the one in use.
            VXSES_TRACE(9, "VXRemoteCache::findEntry: late find");
            discardRecord(fresh);
            syncLifetimeFromEngine(stored);
        }
        record = stored;
    } else if (record->outOfDate != 0 || rkey->getVersion() > record->key()->getVersion()) {
        bool ended = false;
        ksvFetchSess(*rkey, record, &sso, status, &ended);
        if (*status != 0) {
            // A session that ended at the server is removed here as well. After another failure,
            // such as an unreachable server, the copy is only released: outOfDate stays as it was,
            // so the next look-up tries the read again.
            if (ended) {
                dropEnded(record);
            } else {
                localUnlockSess(record);
            }
            RTRACE_RETURN("findEntry", *status);
            return;
        }
        record->outOfDate = 0;
    }
    // The caller's key lags behind, for example 3 against 5, so the unlock must return a fresh
    // one. If the versions agree but the key asks to be regenerated, updateVersion is called with
    // the same number to renew the key's contents.
    if (rkey->getVersion() < record->key()->getVersion()) {
        record->m_keyChanged = 1;
    } else if (rkey->needRegen() != 0) {
        record->key()->updateVersion(record->key()->getVersion(), status);
        if (*status == 0) {
            record->m_keyChanged = 1;
        }
    }
    if (*status != 0) {
        localUnlockSess(record);
    } else {
        *entry = record->m_entry;
        if (sso) {
            *status = VXSES_FROM_SSO;
        }
    }
    RTRACE_RETURN("findEntry", *status);
}

// Ends the hold that findEntry began, writing first and releasing last. If the write fails, the
// session is normally still released and its change flag stays set, so a later unlock tries again.
// The entry must not be touched after this call.
void VXRemoteCache::unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) {
    RTRACE_ENTER("unlockEntry");
    *status = 0;
    if (newKey != nullptr) {
        *newKey = nullptr;
    }
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record == nullptr) {
        RTRACE_RETURN("unlockEntry", *status);
        return;
    }
    // Entries that may not replicate and sessions over the limit are released without a write.
    // forceWrite sends a session that has not changed, which a rename needs because the server
    // does not know the new name yet.
    if ((entry->hasChanged() != 0 || record->forceWrite != 0) && record->limitReached == 0 &&
        entry->canReplicate() != 0) {
        // A session that the server does not hold is sent whole and created; for one that it holds
        // the changed items are enough.
        bool create = record->onServer == 0;
        VXSerializedCacheEntry* data = ksvSerialize(record, create, status);
        if (data != nullptr) {
            if (create) {
                ksvCreateSess(&entry, record, data, status);
            } else {
                ksvUpdateSess(record, data, false, status);
            }
            delete data;
        }
        if (entry == nullptr) {
            // The failed creation removed the session.
            RTRACE_RETURN("unlockEntry", *status);
            return;
        }
        // The update found the session ended at the server. It is dropped here, which also ends
        // the hold, so the release at the end must not be reached.
        if (*status == kNoSession) {
            dropEnded(record);
            *status = VXSES_NOT_FOUND;
            RTRACE_RETURN("unlockEntry", *status);
            return;
        }
        if (*status == 0) {
            record->forceWrite = 0;
            entry->clearHasChanged();
        }
    }
    // The new key is a clone that the caller owns. Without a place for it, or after an error,
    // m_keyChanged stays set and a later unlock delivers the key.
    if (*status == 0 && newKey != nullptr && record->m_keyChanged != 0) {
        *newKey = dynamic_cast<VXCacheKey*>(record->m_key->clone());
        if (*newKey == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
        } else {
            record->m_keyChanged = 0;
        }
    }
    localUnlockSess(record);
    RTRACE_RETURN("unlockEntry", *status);
}

void VXRemoteCache::maintainSessionPolicy(VXCacheEntry** entry, unsigned long* status) {
    RTRACE_ENTER("maintainSessionPolicy");
    *status = 0;
    VXRemoteCacheMgmtData* record = entry != nullptr ? recordOf(*entry) : nullptr;
    if (record == nullptr) {
        return;
    }
    // Cleared so that the write is tried once more; if the server still refuses, ksvCreateSess or
    // ksvUpdateSess sets it again. Unlike unlockEntry, a successful call leaves the session held.
    record->limitReached = 0;
    // The session's owner items name its user to the server, which counts the user's sessions
    // by them: a login that gave the session its credential makes them known before the write.
    ZUTF8String owner;
    (*entry)->getSessOwner(owner);
    bool create = record->onServer == 0;
    VXSerializedCacheEntry* data = ksvSerialize(record, create, status);
    if (data == nullptr) {
        return;
    }
    if (create) {
        ksvCreateSess(entry, record, data, status);
        // After a failed creation *entry may be null and the record already deleted, so both are
        // touched only when the status is zero.
        if (*status == 0) {
            record->forceWrite = 0;
            (*entry)->clearHasChanged();
        }
    } else if (data->getDataSize() > 0) {
        ksvUpdateSess(record, data, false, status);
        if (*status == 0) {
            record->forceWrite = 0;
            (*entry)->clearHasChanged();
        } else if (*status == kNoSession) {
            // Ended at the server: removed here as well, as a failed creation is.
            dropEnded(record);
            *entry = nullptr;
            *status = VXSES_NOT_FOUND;
        }
    } else {
        record->forceWrite = 0;
        (*entry)->clearHasChanged();
    }
    delete data;
}

// Ends the hold in either case. On success the entry is destroyed; on failure it is unlocked and
// stays in the cache. An entry without a record of this class is ignored with status zero.
void VXRemoteCache::removeEntry(VXCacheEntry* entry, unsigned long* status) {
    RTRACE_ENTER("removeEntry");
    *status = 0;
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record == nullptr) {
        RTRACE_RETURN("removeEntry", *status);
        return;
    }
    // A removal (a log-out, an administrator's end) is answered as done: the server ends the
    // session first, and when it cannot the session stays here as it was, so that no instance
    // goes on serving a session that the caller was told had ended. A session the server no
    // longer knows has ended already.
    entry->setDestroyReason(SES_CACHE_DESTROY_REMOVED);
    if (record->onServer != 0) {
        // (a copy that may be old is reported idle, as when it leaves the cache)
        unsigned long st = 0;
        ksvDeleteSess(record, false, record->outOfDate != 0, nullptr, &st, true);
        if (st != 0 && st != kNoSession) {
            *status = st;
            localUnlockSess(record);
            RTRACE_RETURN("removeEntry", *status);
            return;
        }
        // Cleared before the local removal because that comes back through sesDeleteCb, which
        // would otherwise send the end to the server a second time.
        record->onServer = 0;
    }
    m_partitions.removeEntry(record);
    RTRACE_RETURN("removeEntry", *status);
}

// A failure does not stop the loop: the remaining keys are still tried and the last failure is the
// one reported. A key that is not found counts as a failure too. VXSES_FROM_SSO does not, as it
// comes with an entry to remove.
void VXRemoteCache::removeEntriesByKey(ZArrayList& keys, unsigned long* status) {
    RTRACE_ENTER("removeEntriesByKey");
    *status = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto* key = dynamic_cast<VXCacheKey*>(keys.get(i));
        if (key == nullptr) {
            continue;
        }
        VXCacheEntry* entry = nullptr;
        unsigned long st = 0;
        findEntry(*key, NoExtend, &entry, &st);
        if (st != 0 && st != VXSES_FROM_SSO) {
            *status = st;
        }
        if (entry != nullptr) {
            removeEntry(entry, &st);
            if (st != 0) {
                *status = st;
            }
        }
    }
    RTRACE_RETURN("removeEntriesByKey", *status);
}

// Puts newEntry on top of the held session, which must be at depth 1 and known to the server.
// newEntry must not be null and is consumed on every path: the record owns it after success and it
// is released otherwise. The session stays held.
void VXRemoteCache::pushEntry(VXCacheEntry* entry, VXCacheEntry* newEntry, unsigned long* status) {
    RTRACE_ENTER("pushEntry");
    *status = 0;
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record == nullptr || record->onServer == 0 || record->limitReached != 0 ||
        record->stackDepth != 1) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        deleteCopy(newEntry);
        *status = VXSES_NOT_ADDED;
        RTRACE_RETURN("pushEntry", *status);
        return;
    }
    VXCacheEntry* old = record->takeEntry();
    record->storeCacheEntry(newEntry);
    newEntry->setIsImpersonated(1);
    // Serialised in full, because the pushed level is new to the server and a list of changes
    // would leave most of it out.
    VXSerializedCacheEntry* data = ksvSerialize(record, true, status);
    if (data != nullptr) {
        ksvUpdateSess(record, data, true, status);
        delete data;
    }
    if (*status == 0) {
        record->stackDepth = 2;
        // The covered entry is retired and not released, as the caller's pointer entry still
        // refers to it until the unlock. popEntry does not use it again but reads the lower level
        // from the server.
        record->retiredEntries.push_back(old);
    } else {
        record->storeCacheEntry(old);  // the new entry goes as a copy
    }
    RTRACE_RETURN("pushEntry", *status);
}

// The server drops the pushed level first and the remaining level is then read back into the
// record. entry stays readable until the unlock, since the fetch retires it, but *restored is the
// one to go on with.
void VXRemoteCache::popEntry(VXCacheEntry* entry, VXCacheEntry** restored,
                             unsigned long* status) {
    *status = 0;
    *restored = nullptr;
    RTRACE_ENTER("popEntry");
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record == nullptr || record->stackDepth != 2) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        *status = VXSES_NOT_ADDED;
        RTRACE_RETURN("popEntry", *status);
        return;
    }
    entry->setDestroyReason(SES_CACHE_DESTROY_REPLACED);
    ksvDeleteSess(record, true, false, nullptr, status, true);
    if (*status != 0) {
        if (*status == kNoSession) {
            record->outOfDate = 1;  // ended at the server: dropped at the next look-up
        }
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        *status = VXSES_NOT_ADDED;
        RTRACE_RETURN("popEntry", *status);
        return;
    }
    bool sso = false;
    ksvFetchSess(*record->key(), record, &sso, status);
    if (*status != 0) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        RTRACE_RETURN("popEntry", *status);
        return;
    }
    *restored = record->m_entry;
    RTRACE_RETURN("popEntry", *status);
}

// The server cannot rename, so its session is ended under the old name and created afresh under
// the new one by the next unlockEntry, for which onServer is cleared and forceWrite set. The
// caller keeps newKey and continues to hold the session.
void VXRemoteCache::renameEntry(VXCacheEntry* entry, VXCacheKey& newKey, unsigned long* status) {
    RTRACE_ENTER("renameEntry");
    *status = 0;
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record == nullptr || dynamic_cast<VXRemoteCacheKey*>(&newKey) == nullptr) {
        *status = VXSES_NOT_ADDED;
        RTRACE_RETURN("renameEntry", *status);
        return;
    }
    if (record->onServer != 0) {
        entry->setDestroyReason(SES_CACHE_DESTROY_REPLACED);
        ksvDeleteSess(record, false, false, nullptr, status, true);
        if (*status == kNoSession) {
            *status = 0;  // ended already: the new name starts afresh all the same
        }
        if (*status != 0) {
            RTRACE_RETURN("renameEntry", *status);
            return;
        }
        record->onServer = 0;
        record->forceWrite = 1;
    }
    auto* copy = dynamic_cast<VXRemoteCacheKey*>(newKey.clone());
    if (copy == nullptr) {
        // The server's session has already ended: the caller must know the rename failed.
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        RTRACE_RETURN("renameEntry", *status);
        return;
    }
    // The same rule as in localAddSess, so a session that has gained an owner can move from
    // partition 0 to partition 1 during the rename.
    if (copy->getSessionCacheId() == -1) {
        ZUTF8String owner;
        entry->getSessOwner(owner);
        copy->setSessionCacheId(owner.isEmpty() ? 0 : 1);
    }
    VXCacheKey* oldKey = record->m_key;
    // The partitions expect the record to have its new key while the old one is passed separately,
    // as it says where the session is filed now. The old key is therefore deleted only after
    // success and put back after a failure.
    record->m_key = copy;
    unsigned long st = m_partitions.renameEntry(*oldKey, record);
    if (st != 0) {
        delete copy;
        record->m_key = oldKey;
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        *status = st;
    } else {
        // The caller supplied the new key itself, so there is nothing to hand out at the unlock.
        record->m_keyChanged = 0;
        delete oldKey;
    }
    RTRACE_RETURN("renameEntry", *status);
}

void VXRemoteCache::reactivateEntry(VXCacheEntry* entry, unsigned long* status) {
    RTRACE_ENTER("reactivateEntry");
    *status = 0;
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record != nullptr) {
        // The engine comes first because reactivating may move the expiry, which is then copied to
        // the entry. Without the copy, localUnlockSess would see a difference and write the former
        // expiry back.
        m_partitions.reactivateEntry(record);
        syncLifetimeFromEngine(record);
        entry->setIsInactive_(0);
    }
    RTRACE_RETURN("reactivateEntry", *status);
}

void VXRemoteCache::setEntryInactivityTimeout(VXCacheEntry* entry, unsigned long* status) {
    RTRACE_ENTER("setEntryInactivityTimeout");
    *status = 0;
    VXRemoteCacheMgmtData* record = recordOf(entry);
    if (record != nullptr) {
        m_partitions.setEntryInactivityTimeout(record, entry->getInactivityTimeout());
    }
    RTRACE_RETURN("setEntryInactivityTimeout", *status);
}

// Listing is not supported by this cache: the list is left untouched and the answer is
// VXSES_NO_TRACKING.
void VXRemoteCache::getSessionList(const char*, ZArrayList&, unsigned long* status) {
    RTRACE_ENTER("getSessionList");
    VXSES_LOG_WNS(VXSES_NO_TRACKING);
    *status = VXSES_NO_TRACKING;
}

void VXRemoteCache::flushLocalCache(unsigned long* status) {
    RTRACE_ENTER("flushLocalCache");
    // The flag tells sesDeleteCb that this flush ends the sessions for good, so each one is
    // reported to the server. Without it a flushed session is dropped silently, as after a
    // restart. It has to surround the whole flush, because the callbacks run during it.
    m_flushing.store(1);
    m_partitions.flush(-1);
    m_flushing.store(0);
    *status = 0;
    RTRACE_RETURN("flushLocalCache", *status);
}

void VXRemoteCache::registerAuthFailure(const char* replicaSet, const char* user,
                                        const char* reason, unsigned long* status) {
    VXSES_TRACE(8, "ENTER vr_dsess_register_auth_failure: replicaSet='%s', userID='%s', reason='%s'",
                orNull(replicaSet), orNull(user), orNull(reason));
    *status = 0;
    // Without a user there is nothing to count the failure against, so the call ends with status
    // zero and the server is not asked.
    if (user == nullptr) {
        return;
    }
    void* handle = getRsHandle(replicaSet, status);
    if (*status != 0) {
        VXSES_LOG_WNS_NAME_CODE(VXSES_AUTH_FAILURE, user, *status);
    } else {
        uint32_t st = handle != nullptr ? vr_dsess_register_auth_failure(handle, user, reason)
                                        : kNoServer;
        if (st != 0) {
            VXSES_LOG_WNS_NAME_CODE(VXSES_AUTH_FAILURE, user, st);
            *status = st;
        }
    }
    VXSES_TRACE(8, "RETURN vr_dsess_register_auth_failure: status=0x%08lx\n", *status);
}

// ---- events ----

void VXRemoteCache::sesDeleteCb(VXRemoteCacheMgmtData* record, ses_cache_destroy_reason_t reason) {
    VXSES_TRACE(8, "ENTER ses delete callback: reason=%d", static_cast<int>(reason));
    unsigned long st = 0;
    // Set before any server call, because terminationReason reads it from the entry to choose the
    // code that is sent.
    if (record->m_entry != nullptr) {
        record->m_entry->setDestroyReason(reason);
    }
    // A session the server holds that this cache drops only as idle (inactivity here, or
    // eviction) may be live at another server: only the local copy goes, without the
    // session's end actions; the server decides whether the session ends.
    const bool forgetCopy =
        record->onServer != 0 &&
        (reason == SES_CACHE_DESTROY_INACTIVE || reason == SES_CACHE_DESTROY_LRU);
    // Displaced by a full cache before the session is idle by its own time: reported then, by
    // the session client's own thread (unless this cache takes the session again first). Past
    // the client's bound the copy is not reported at all: the session is kept, not ended
    // under the members that may still serve it.
    if (reason == SES_CACHE_DESTROY_LRU && record->onServer != 0) {
        const int64_t idleAt = ses_cache_evicted_idle_at();
        // An idle time still ahead is passed on now, for example one 300 seconds from now, and
        // clearing onServer keeps the block below from reporting the same session again. If the
        // time has already passed, that block reports it as idle at once.
        if (idleAt > static_cast<int64_t>(time(nullptr))) {
            reportIdleAt(record, idleAt);
            record->onServer = 0;
        }
    }
    if (record->onServer != 0) {
        bool call = true;
        bool idle = false;
        if (reason == SES_CACHE_DESTROY_FLUSHED && m_flushing.load() == 0) {
            call = false;  // a flush after a server restart, or the cache's destruction
        } else if (reason == SES_CACHE_DESTROY_INACTIVE || reason == SES_CACHE_DESTROY_LRU) {
            idle = true;
        } else {
            // An expiry or a removal normally ends the session at the server. A copy that is out
            // of date cannot speak for the session's present state, so it is only reported idle.
            idle = record->outOfDate != 0;
        }
        if (call) {
            // A failure is logged once for the outage (ksvDeleteSess), not for each session.
            ksvDeleteSess(record, false, idle, nullptr, &st);
            record->onServer = 0;
        }
    }
    if (record->m_deleteWithSession != 0) {
        // forgetCopy was worked out before onServer was cleared above; tested here, onServer would
        // always look as if the server had never held a reported session. Taking the entry out
        // first makes it go as a copy when the record is deleted.
        if (forgetCopy) {
            deleteCopy(record->takeEntry());
        }
        delete record;
    }
    VXSES_TRACE(8, "RETURN ses delete callback: status=0x%08lx\n", st);
}

// The outcome is only traced: a report that fails leaves the session at the server to run out by
// the server's own rules, and an eviction has no caller to tell.
void VXRemoteCache::reportIdleAt(VXRemoteCacheMgmtData* record, int64_t idleAt) {
    unsigned long st = 0;
    void* handle = getRsHandle(record->m_key->getReplicaSet(), &st);
    uint32_t rc = handle != nullptr ? vr_dsess_idle_timeout_at(
                                          handle, record->key()->getKSVInternalId(), idleAt)
                                    : kNoServer;
    VXSES_TRACE(8, "displaced copy reported idle at %lld: status=0x%08lx",
                static_cast<long long>(idleAt), static_cast<unsigned long>(rc));
}

// Finds the session that an event names without extending its times, so that news from the server
// does not keep an idle session alive. A returned record is held, and the caller must unlock or
// remove it. *key belongs to the caller even when the result is null; a null key means that none
// could be made.
VXRemoteCacheMgmtData* VXRemoteCache::eventFind(const char* replicaSet, const char* id,
                                                VXRemoteCacheKey** key) {
    *key = nullptr;
    unsigned long st = 0;
    auto* k = static_cast<VXRemoteCacheKey*>(getNewKey(replicaSet, &st));
    if (k == nullptr) {
        return nullptr;
    }
    *key = k;
    k->initKSVInternal(id, &st);
    if (st != 0) {
        return nullptr;
    }
    VXCacheMgmtData* found = nullptr;
    if (m_partitions.findEntry(*k, false, false, &found) != 0 || found == nullptr) {
        return nullptr;
    }
    auto* record = static_cast<VXRemoteCacheMgmtData*>(found);
    syncLifetimeFromEngine(record);
    return record;
}

void VXRemoteCache::dropEnded(VXRemoteCacheMgmtData* record) {
    // This must come before the removal, which calls sesDeleteCb while it runs. The removal also
    // ends the hold, so the caller must not unlock the record or use it again.
    record->onServer = 0;  // the server ended it: the removal makes no call
    m_partitions.removeEntry(record);
}

void VXRemoteCache::logoutCb(const char* replicaSet, const char* id) {
    VXSES_TRACE(8, "ENTER dsess logout callback: replica set=%s", orNull(replicaSet));
    VXRemoteCacheKey* key = nullptr;
    VXRemoteCacheMgmtData* record = eventFind(replicaSet, id, &key);
    unsigned long st = 0;
    if (record != nullptr) {
        dropEnded(record);
    } else if (key != nullptr) {
        // Every member hears of every end in its replica sets: one of a session this cache
        // does not hold is nothing to warn of (traced).
        st = VXSES_NOT_FOUND;
    }
    delete key;
    VXSES_TRACE(8, "RETURN dsess logout callback: status=0x%08lx", st);
}

void VXRemoteCache::changedSessionCb(const char* replicaSet, const char* id,
                                     const vr_dsess_data_t* data, uint32_t version,
                                     int32_t depth) {
    if (sessionTracing()) {
        VXSES_TRACE(8, "ENTER dsess changed session callback: replica set=%s, version=%u, "
                       "depth=%d, %s",
                    orNull(replicaSet), version, depth, session2string(data).c_str());
    }
    VXRemoteCacheKey* key = nullptr;
    VXRemoteCacheMgmtData* record = eventFind(replicaSet, id, &key);
    unsigned long st = 0;
    if (record != nullptr) {
        VXRemoteCacheKey* own = record->key();
        uint32_t local = own->getVersion();
        // With a local version of 4, an event for 4 or less is old news, one for 5 can be applied
        // directly, and one for 7 means that changes were missed, so the copy is marked and the
        // next findEntry reads it in full.
        if (local >= version) {
            VXSES_TRACE(9, "Local session up to date");
        } else if (local + 1 != version) {
            VXSES_TRACE(9, "Local session too far behind");
            record->outOfDate = 1;
        } else if (record->stackDepth == depth && record->m_entry != nullptr) {
            VXSES_TRACE(9, "Accepting session update");
            record->m_entry->deserialize(data, &st);
            if (st == 0) {
                unsigned long ignored = 0;
                own->updateVersion(version, &ignored);
                record->onServer = 1;
            } else {
                VXSES_LOG_WNS_CODE(VXSES_DECODE_FAILED, st);
                record->outOfDate = 1;
            }
        } else {
            VXSES_TRACE(9, "Broadcast update was push or pop operation, flagging session as "
                           "out-of-date.");
            record->outOfDate = 1;
        }
    }
    VXSES_TRACE(8, "RETURN dsess changed session callback: status=0x%08lx", st);
    if (record != nullptr) {
        // The RETURN trace comes before this release, and the key is deleted last. A record found
        // by eventFind is still held here on all branches, so it is released once for all of them.
        localUnlockSess(record);
    }
    delete key;
}

void VXRemoteCache::ksvAvailableCb(const char* replicaSet, int32_t restarted) {
    VXSES_TRACE(8, "ENTER dsess KSV available callback: replica set=%s, ksvRestarted=%d\n",
                orNull(replicaSet), restarted);
    if (restarted != 0) {
        VRWEB_LOG(nsupper_svc_handle, kWnsSession, VRW_SVC_WARNING, VXSES_KSV_CLEARED, "%s",
                  replicaSet != nullptr ? replicaSet : "");
        // After a restart the server no longer knows these sessions. m_flushing is normally clear
        // at this point, so sesDeleteCb drops them locally and sends no ends for them.
        m_partitions.flush(-1);
    }
    ReplicaSet* rs = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(m_rsLock);
        // Looked up directly and not with findReplicaSet, which would log an error: ksvSetup files
        // a replica set only after its join has returned, and an event may arrive before that.
        auto it = m_replicaSets.find(std::string_view(replicaSet != nullptr ? replicaSet : ""));
        if (it != m_replicaSets.end()) {
            rs = it->second.get();
        }
    }
    char* realm = nullptr;
    if (rs != nullptr && rs->handle != nullptr && vr_dsess_get_realm_name(rs->handle, &realm) == 0) {
        // The client is asked first and the exclusive lock is taken only for the assignment, so
        // readers of the realm do not wait for a server call. A null realm clears the former one;
        // a failed read leaves it as it was.
        std::unique_lock<std::shared_mutex> lock(rs->lock);
        rs->realm = realm != nullptr ? realm : "";
    }
    std::free(realm);
    VXSES_TRACE(8, "RETURN dsess KSV available callback\n");
}
