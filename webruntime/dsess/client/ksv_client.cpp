/*
 * Implements the client object behind a client handle and the C functions that wrap it. A join
 * finds or makes the replica's manager, builds a replica-set client, gives it a cluster, starts
 * it, and then puts it in the table that the broadcast threads read. joinMutex_ serializes joins
 * and guards the managers, while tableLock_ guards the table alone. The C functions turn handles
 * back into objects and carry results out through plain C types. vr_dsess_initialize comes first,
 * then joins and session calls, then leaves, and vr_dsess_shutdown last.
 */
#include "webruntime/dsess/client/ksv_client.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr uint32_t kCompInitFailed = 0x38ad5097;  // NTXKQ0151E
constexpr uint32_t kRwlockInit = 0x38ad51d7;      // NTXKQ0471E
constexpr uint32_t kLockFailed = 0x38ad51c8;      // NTXKQ0456E
constexpr uint32_t kUnlockFailed = 0x38ad51c9;    // NTXKQ0457E
constexpr uint32_t kJoinedTwice = 0x38a0a13f;     // NTXDS0319E

// Shared by all client objects of the process and created by the first one to initialize;
// g_factory_mutex guards the test and the creation, so two clients starting together cannot make
// two.
VRWKSVServiceFactory* g_factory = nullptr;
std::mutex g_factory_mutex;
std::mutex g_msg_mutex;

}  // namespace

extern "C" {
// These four stay null until vr_dsess_initialize fills them with message texts, so a C caller must
// not read them before that call has returned 0.
char* VR_DSESS_RETRIEVE_LOCAL_SESSION = nullptr;
char* VR_DSESS_PRIMARY_LIST_CLASS = nullptr;
char* VR_DSESS_PRIMARY_LIST_INSTANCE = nullptr;
char* VR_DSESS_PRIMARY_LIST_DATA_INSTANCE = nullptr;
ks_svc_subcomponent vrksv_if_svc_table[] = {{"keys", "ksksv.keys", 0x38c58fd2, 0},
                                            {"interface", "ksksv.interface", 0x38c58fd3, 0},
                                            {nullptr, nullptr, 0, 0}};
// Doubles as the mark that the catalog is set up: vr_dsess_initialize_msg returns at once when it
// is not null.
dce_svc_handle_t vrksv_if_svc_handle = nullptr;
}

VRWKSVClient::VRWKSVClient() = default;

VRWKSVClient::~VRWKSVClient() {
    shutdown();
    VRWSOAPTrace* self = &trace_;
    // Clears the global trace pointer only if it still names this object's trace. A client
    // initialized later has put its own trace there, and that one must stay in use.
    g_ksv_trace.compare_exchange_strong(self, nullptr);
}

uint32_t VRWKSVClient::initialize() {
    uint32_t st = trace_.initialize("ksweb.dsess.client");
    if (st != 0) {
        return st;
    }
    // Published only once set up: threads of other clients read the trace through it.
    g_ksv_trace = &trace_;
    KSV_TRACE(9, "Initializing KSV client object\n");
    // From here on, a failure must undo the lock by hand: initialized_ is still false, so the
    // shutdown() that the destructor runs returns early and would not destroy it.
    int rc = vrwthread_rwlock_init(&tableLock_, nullptr);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kRwlockInit, "%d", rc);
        return KSV_INIT_FAILED;
    }
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        if (g_factory == nullptr) {
            g_factory = new VRWKSVServiceFactory();  // process-wide, never freed
        }
    }
    st = clusterMgr_.initialize(g_factory, &trace_);
    if (st != 0) {
        vrwthread_rwlock_destroy(&tableLock_);
        return st;
    }
    initialized_ = true;
    return 0;
}

// Joins one replica set and gives its client out. Until the client is in the table, a failing
// return lets the unique_ptr destroy it, and its destructor stops what was started. *out stays
// null unless the result is 0.
uint32_t VRWKSVClient::joinReplicaSet(const char* replica, const char* replicaSet,
                                      const vrw_soap_config_interface_t* config,
                                      const vr_dsess_callbacks_t* callbacks, int keyTime,
                                      VRWKSVReplicaSetClient** out) {
    *out = nullptr;
    if (replica == nullptr || replicaSet == nullptr || config == nullptr || !initialized_) {
        return KSV_INIT_FAILED;
    }
    KSV_TRACE(9, "joinReplicaSet(): Called - replica %s, set %s\n", replica, replicaSet);
    // Held to the end, so joins run one after another. The duplicate test below and the insertion
    // further down take tableLock_ separately, and this mutex keeps a second join of the same key
    // from slipping in between.
    std::lock_guard<std::mutex> join(joinMutex_);
    VRWKSVReplicaMgr* mgr = nullptr;
    std::unique_ptr<VRWKSVReplicaMgr> newMgr;
    // One manager serves all sets joined under a replica name, so they share its instance name and
    // its broadcast threads.
    if (auto it = managers_.find(replica); it != managers_.end()) {
        mgr = it->second.get();
    } else {
        newMgr.reset(new (std::nothrow) VRWKSVReplicaMgr());
        if (newMgr == nullptr) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
            return KSV_NO_MEMORY;
        }
        std::string server;
        bool have = vrw_soap_config_value(config, "aznapi-configuration", nullptr,
                                          "azn-server-name", &server) == 0;
        // A missing server name is no error: the manager then gets null and its instance name is
        // the UUID alone.
        uint32_t st = newMgr->initialize(have ? server.c_str() : nullptr, replica, this);
        if (st != 0) {
            return st;
        }
        mgr = newMgr.get();
    }
    // Replica "r1" with set "s1" gives the key "r1:s1"; the same set may therefore be joined again
    // under another replica name.
    std::string key = std::string(replica) + ":" + replicaSet;
    int rc = vrwthread_rwlock_rdlock(&tableLock_);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kLockFailed, "%d", rc);
        return KSV_GENERAL_FAILURE;
    }
    bool present = replicaSets_.count(key) != 0;
    vrwthread_rwlock_unlock(&tableLock_);
    // The precise reason goes to the log alone; the caller sees the general failure code.
    if (present) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kJoinedTwice, "%s%s", replicaSet, replica);
        return KSV_GENERAL_FAILURE;
    }
    std::unique_ptr<VRWKSVReplicaSetClient> rs(new (std::nothrow) VRWKSVReplicaSetClient());
    if (rs == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
        return KSV_NO_MEMORY;
    }
    uint32_t st = rs->initialize(replica, mgr->instance().c_str(), replicaSet, config, callbacks,
                                 keyTime);
    if (st != 0) {
        return st;
    }
    VRWSOAPCluster* cluster = nullptr;
    // The caller's record is const and is not handed on for changing; addCluster gets a local
    // copy.
    vrw_soap_config_interface_t copy = *config;
    st = clusterMgr_.addCluster(rs->clusterName().c_str(), true, &copy, &cluster);
    if (st != 0) {
        return st;
    }
    // setCluster() must precede start(): the first join runs on the cluster, and a retry of it
    // goes through the request queue that setCluster() sets up.
    st = rs->setCluster(cluster);
    if (st == 0) {
        st = rs->start();
    }
    if (st != 0) {
        return st;
    }
    rc = vrwthread_rwlock_wrlock(&tableLock_);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kLockFailed, "%d", rc);
        return KSV_GENERAL_FAILURE;
    }
    // Taken before the move, which empties rs; from then on the table owns the client and the
    // caller holds a plain pointer.
    VRWKSVReplicaSetClient* handle = rs.get();
    replicaSets_[key] = std::move(rs);
    vrwthread_rwlock_unlock(&tableLock_);
    // Comes after the insertion, so that a new broadcast thread finds the set in the table with
    // its first batch. If the manager already has a thread for this cluster, nothing is started.
    st = mgr->addCluster(cluster);
    // A new manager is kept whether or not addCluster() succeeded; a later join of the replica
    // finds it and uses the same instance name.
    if (newMgr != nullptr) {
        managers_[replica] = std::move(newMgr);
    }
    if (st != 0) {
        // Takes the client out of the table again and destroys it. This works here because the
        // write lock was given back above and leaveReplicaSet() does not take joinMutex_, which
        // this method still holds.
        leaveReplicaSet(handle);
        return st;
    }
    *out = handle;
    return 0;
}

// Removes the client from the table and destroys it; null counts as already left. The replica's
// manager and its broadcast thread stay, even when no set of the replica is left.
uint32_t VRWKSVClient::leaveReplicaSet(VRWKSVReplicaSetClient* rs) {
    if (rs == nullptr) {
        return 0;
    }
    KSV_TRACE(9, "leaveReplicaSet(): Called - replica %s, set %s\n", rs->replica().c_str(),
              rs->replicaSet().c_str());
    // Carries the client out of the locked section, so that its destructor runs after the unlock.
    std::unique_ptr<VRWKSVReplicaSetClient> gone;
    int rc = vrwthread_rwlock_wrlock(&tableLock_);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kLockFailed, "%d", rc);
        return KSV_GENERAL_FAILURE;
    }
    // A handle carries no key, so the entry is found by comparing pointers.
    for (auto it = replicaSets_.begin(); it != replicaSets_.end(); ++it) {
        if (it->second.get() == rs) {
            gone = std::move(it->second);
            replicaSets_.erase(it);
            break;
        }
    }
    rc = vrwthread_rwlock_unlock(&tableLock_);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kUnlockFailed, "%d", rc);
    }
    // The destructor joins the idle-report thread and stops the request queue, which can take
    // time; under the write lock it would hold up broadcast threads and other joins.
    gone.reset();
    return 0;
}

// May be called repeatedly: vr_dsess_shutdown calls it and then deletes the object, whose
// destructor calls it again, and the second call stops at initialized_.
void VRWKSVClient::shutdown() {
    KSV_TRACE(9, "Shutting down KSV client object\n");
    if (!initialized_) {
        return;
    }
    {
        std::lock_guard<std::mutex> join(joinMutex_);
        // The managers go first because their broadcast threads walk the replica-set table under
        // tableLock_; both must outlive those threads.
        managers_.clear();
    }
    KSV_TRACE(9, "Shutting down all active replica set clients\n");
    std::map<std::string, std::unique_ptr<VRWKSVReplicaSetClient>> all;
    if (vrwthread_rwlock_wrlock(&tableLock_) == 0) {
        // The swap empties the table in one step under the lock, and the clients are destroyed
        // below without it.
        all.swap(replicaSets_);
        vrwthread_rwlock_unlock(&tableLock_);
    }
    all.clear();
    vrwthread_rwlock_destroy(&tableLock_);
    // Last, because the managers' threads and the replica-set clients still use their clusters
    // while they stop, for a final call to the server and to deregister the recovery callback.
    clusterMgr_.shutdown();
    initialized_ = false;
}

// ---- The C interface --------------------------------------------------------------------

extern "C" void vr_dsess_initialize_msg(void) {
    std::lock_guard<std::mutex> lock(g_msg_mutex);
    if (vrksv_if_svc_handle != nullptr) {
        return;
    }
    error_status_t st = 0;
    webmsg_init_catalog("wsi", vrksv_if_svc_table, vrksv_if_svc_g_table,
                        vrksv_if_svc_g_table_size, &vrksv_if_svc_handle, &st);
    if (st != 0) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_FATAL | VRW_SVC_ACTION_ABORT, kCompInitFailed, "%s%lx",
                "wsi", static_cast<unsigned long>(st));
    }
}

extern "C" uint32_t vr_dsess_initialize(void** client) {
    auto* c = new (std::nothrow) VRWKSVClient();
    if (c == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
        return KSV_NO_MEMORY;
    }
    uint32_t st = c->initialize();
    // Nothing has been given out yet, so the half-built client is deleted here and *client keeps
    // the value it had.
    if (st != 0) {
        delete c;
        return st;
    }
    *client = c;
    vr_dsess_initialize_msg();
    struct Export {
        char** target;
        uint32_t id;
    };
    const Export exports[] = {{&VR_DSESS_RETRIEVE_LOCAL_SESSION, 0x38c580cc},
                              {&VR_DSESS_PRIMARY_LIST_CLASS, 0x38c5809e},
                              {&VR_DSESS_PRIMARY_LIST_INSTANCE, 0x38c5809f},
                              {&VR_DSESS_PRIMARY_LIST_DATA_INSTANCE, 0x38c580a0}};
    for (const Export& e : exports) {
        error_status_t mst = 0;
        // The text is not copied: the exported pointer refers to the string the message service
        // returned, and the const_cast only fits it to the C declaration.
        const char* text = ks_msg_get_default_msg(e.id, &mst);
        if (mst != 0 || text == nullptr) {
            // A null text with status 0 is also an error, so it is turned into the general failure
            // code rather than returned as 0.
            return mst != 0 ? mst : KSV_GENERAL_FAILURE;
        }
        *e.target = const_cast<char*>(text);
    }
    return 0;
}

// A null handle, or one already shut down, is accepted and gives 0, since *client is set to null
// after the delete.
extern "C" uint32_t vr_dsess_shutdown(void** client) {
    if (client != nullptr && *client != nullptr) {
        auto* c = static_cast<VRWKSVClient*>(*client);
        c->shutdown();
        delete c;
        *client = nullptr;
    }
    return 0;
}

extern "C" uint32_t vr_dsess_join_replica_set(void* client, const char* replica,
                                              const char* replicaSet,
                                              vrw_soap_config_interface_t* config,
                                              vr_dsess_callbacks_t* callbacks, int32_t keyTime,
                                              void** handle) {
    *handle = nullptr;
    if (client == nullptr) {
        return KSV_INIT_FAILED;
    }
    VRWKSVReplicaSetClient* rs = nullptr;
    uint32_t st = static_cast<VRWKSVClient*>(client)->joinReplicaSet(replica, replicaSet, config,
                                                                     callbacks, keyTime, &rs);
    if (st == 0) {
        *handle = rs;
    }
    return st;
}

extern "C" uint32_t vr_dsess_leave_replica_set(void* client, void** handle) {
    if (client == nullptr || handle == nullptr) {
        return KSV_GENERAL_FAILURE;
    }
    // An empty *handle passes through as null, which leaveReplicaSet() answers with 0.
    uint32_t st = static_cast<VRWKSVClient*>(client)->leaveReplicaSet(
        static_cast<VRWKSVReplicaSetClient*>(*handle));
    *handle = nullptr;
    return st;
}

namespace {
VRWKSVReplicaSetClient* rs_of(void* h) { return static_cast<VRWKSVReplicaSetClient*>(h); }
}  // namespace

extern "C" uint32_t vr_dsess_validate_session_id(void* rs, const char* externalId, int32_t verify,
                                                 char* internalId, int* version,
                                                 int* notCurrentKey) {
    if (rs == nullptr) {
        return KSV_GENERAL_FAILURE;
    }
    bool flag = false;
    // A null notCurrentKey is passed down as null, so the key question is not asked at all;
    // otherwise the C++ bool becomes 0 or 1 and is written on failure too.
    uint32_t st = rs_of(rs)->validateSessionID(externalId, verify != 0, internalId, version,
                                               notCurrentKey != nullptr ? &flag : nullptr);
    if (notCurrentKey != nullptr) {
        *notCurrentKey = flag ? 1 : 0;
    }
    return st;
}

extern "C" uint32_t vr_dsess_validate_session_id_by_compare(void* rs, const char* a, const char* b) {
    // rs may be null here, unlike in the session calls below; the two identifiers are then
    // compared without a key store.
    return VRWKSVReplicaSetClient::validateSessionIDByCompare(a, b, rs_of(rs));
}

extern "C" uint32_t vr_dsess_generate_session_id(void* rs, const char* internalId,
                                                 int32_t version, char* externalId) {
    if (rs == nullptr) {
        return KSV_GENERAL_FAILURE;
    }
    return rs_of(rs)->generateSessionID(internalId, version, externalId);
}

extern "C" uint32_t vr_dsess_get_realm_name(void* rs, char** realm) {
    // From here down to vr_dsess_ksv_status, rs is used without a test: it must be a handle from a
    // successful join that has not been left.
    return rs_of(rs)->getRealmName(realm);
}

extern "C" uint32_t vr_dsess_create_session(void* rs, vr_dsess_data_t* data, int32_t limit,
                                            char* internalId, char* externalId, unsigned* version,
                                            int* clearOnRead) {
    bool flag = false;
    unsigned v = 0;
    // Local variables take the results because C callers may pass null for those they don't need.
    // They are copied out on failure too and hold 0 unless the call set them.
    uint32_t st = rs_of(rs)->createSession(data, limit, internalId, externalId, &v, &flag);
    if (version != nullptr) {
        *version = v;
    }
    if (clearOnRead != nullptr) {
        *clearOnRead = flag ? 1 : 0;
    }
    return st;
}

extern "C" uint32_t vr_dsess_change_session(void* rs, vr_dsess_data_t* data,
                                            const char* internalId, int32_t version, int32_t push,
                                            int32_t limit, char* externalId, int* newVersion,
                                            int* stackDepth, int* clearOnRead) {
    bool flag = false;
    int v = 0;
    int depth = 0;
    uint32_t st = rs_of(rs)->changeSession(data, internalId, version, push, limit, externalId, &v,
                                           &depth, &flag);
    if (newVersion != nullptr) {
        *newVersion = v;
    }
    if (stackDepth != nullptr) {
        *stackDepth = depth;
    }
    if (clearOnRead != nullptr) {
        *clearOnRead = flag ? 1 : 0;
    }
    return st;
}

extern "C" uint32_t vr_dsess_get_session(void* rs, const char* internalId, const char* ssoType,
                                         const char* ssoSource, vr_dsess_data_t* data,
                                         int* version, int* stackDepth) {
    int v = 0;
    int depth = 0;
    uint32_t st = rs_of(rs)->getSession(internalId, ssoType, ssoSource, data, &v, &depth);
    if (version != nullptr) {
        *version = v;
    }
    if (stackDepth != nullptr) {
        *stackDepth = depth;
    }
    return st;
}

extern "C" uint32_t vr_dsess_terminate_session(void* rs, const char* internalId, int32_t level,
                                               int32_t version, int32_t reason, int* stackDepth,
                                               int* newVersion) {
    return rs_of(rs)->terminateSession(internalId, level, version, reason, stackDepth, newVersion);
}

extern "C" uint32_t vr_dsess_end_session(void* rs, const char* internalId, int32_t level,
                                         int32_t version, int32_t reason, int* stackDepth,
                                         int* newVersion) {
    // Same path as vr_dsess_terminate_session, with an explicit false as the last argument where
    // that function leaves the default.
    return rs_of(rs)->terminateSession(internalId, level, version, reason, stackDepth, newVersion,
                                       false);
}

extern "C" uint32_t vr_dsess_idle_timeout(void* rs, const char* internalId) {
    return rs_of(rs)->idleTimeout(internalId);
}

extern "C" uint32_t vr_dsess_idle_timeout_at(void* rs, const char* internalId, int64_t idleAt) {
    return rs_of(rs)->idleTimeout(internalId, idleAt);
}

extern "C" uint32_t vr_dsess_register_auth_failure(void* rs, const char* user, const char* reason) {
    return rs_of(rs)->registerAuthFailure(user, reason);
}

extern "C" uint32_t vr_dsess_ksv_status(void* rs) { return rs_of(rs)->status(); }

extern "C" uint32_t vr_dsess_free_session(vr_dsess_data_t* data) {
    if (data == nullptr) {
        return 0;
    }
    if (data->items != nullptr) {
        // The array holds one element more than count says. With count 3, items 0 to 2 are data
        // and items[3] is the trailer; its changePolicy 1 marks that instance really points to a
        // GetSessionResponse to be freed. It is read before the array that contains it is
        // released.
        vr_dsess_data_item_t& trailer = data->items[data->count];
        if (trailer.changePolicy == 1) {
            ksv_free_deep(reinterpret_cast<GetSessionResponse*>(trailer.instance));
        }
        free(data->items);
    }
    // Resetting both fields makes a second call on the same block harmless: items is null and
    // nothing is freed again.
    data->count = 0;
    data->items = nullptr;
    return 0;
}
