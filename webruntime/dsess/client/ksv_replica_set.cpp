/*
 * Keeps a member joined to a replica set, checks and makes its session identifiers, and brings it
 * the server's broadcast events. A replica-set client needs initialize(), setCluster() and start()
 * in that order; the first join is made directly, later ones go through the request queue, and
 * both end in joinCompletion(), which renews the keys. A replica manager runs one broadcast thread
 * per cluster. That thread waits for updates and hands each answer to all clients in the table,
 * which pick out their own set's sessions.
 */
#include "webruntime/dsess/client/ksv_replica_set.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/ksutil/uuid.h"
#include "webruntime/dsess/client/ksv_client.h"
#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kItemMissing = 0x38ad509c;  // NTXKQ0156E
constexpr uint32_t kBadInteger = 0x38cf080a;   // NTXWA2058E
constexpr uint32_t kUuidFailed = 0x38a0a096;   // NTXDS0150E
constexpr uint32_t kThreadFailed = 0x38ad51c2; // NTXKQ0450E
constexpr uint32_t kSetNotServed = 0x38a0a19c; // NTXDS0412E
constexpr int kCapabilities = 15;
constexpr int kMaxJoinDelay = 30;

// The first value of a key of the record's stanza: 0 and the value, 1 when missing, or
// KSV_INIT_FAILED when the configuration cannot be read.
uint32_t read_config(const vrw_soap_config_interface_t* config, const char* key,
                     std::string* value) {
    int rc = vrw_soap_config_value(config, config != nullptr ? config->stanza : nullptr,
                                   config != nullptr ? config->qualifier : nullptr, key, value);
    return rc == 2 ? KSV_INIT_FAILED : static_cast<uint32_t>(rc);
}

}  // namespace

// ---- Replica-set client -----------------------------------------------------------------

VRWKSVReplicaSetClient::~VRWKSVReplicaSetClient() { shutdown(); }

uint32_t VRWKSVReplicaSetClient::initialize(const char* replica, const char* instance,
                                            const char* replicaSet,
                                            const vrw_soap_config_interface_t* config,
                                            const vr_dsess_callbacks_t* callbacks, int keyTime) {
    replicaName_ = replica != nullptr ? replica : "";
    instance_ = instance != nullptr ? instance : "";
    replicaSetName_ = replicaSet != nullptr ? replicaSet : "";
    if (callbacks != nullptr) {
        // The structure is copied, so the caller may discard it; what userData points to must live
        // as long as this client.
        callbacks_ = *callbacks;
    }
    KSV_TRACE(9, "Creating a new replica set client: %s - %s", replicaName_.c_str(),
              replicaSetName_.c_str());
    const char* stanza = config != nullptr && config->stanza != nullptr ? config->stanza : "";
    const char* qualifier = config != nullptr ? config->qualifier : nullptr;
    std::string value;
    uint32_t st = read_config(config, "dsess-sess-id-pool-size", &value);
    // A missing key is reported here by name; an unreadable configuration takes the same failure
    // return below without this message.
    if (st == 1) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kItemMissing, "%s%s", stanza,
                "dsess-sess-id-pool-size");
        vrw_soap_config_log_place(config, stanza, qualifier, "dsess-sess-id-pool-size",
                                  VRW_SVC_ERROR);
    }
    if (st != 0) {
        return KSV_INIT_FAILED;
    }
    // atoi gives 0 for text that is no number, so the range test rejects that as well. Accepted
    // values are 1 to 100000.
    poolSize_ = atoi(value.c_str());
    if (poolSize_ <= 0 || poolSize_ > 100000) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBadInteger, "%s%s%s", value.c_str(),
                "dsess-sess-id-pool-size", stanza);
        vrw_soap_config_log_place(config, stanza, qualifier, "dsess-sess-id-pool-size",
                                  VRW_SVC_ERROR);
        return KSV_INIT_FAILED;
    }
    st = read_config(config, "dsess-cluster-name", &clusterName_);
    if (st == 1) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kItemMissing, "%s%s", stanza, "dsess-cluster-name");
        vrw_soap_config_log_place(config, stanza, qualifier, "dsess-cluster-name", VRW_SVC_ERROR);
    }
    if (st != 0) {
        return KSV_INIT_FAILED;
    }
    // The key store is set up before the pool, which keeps a pointer to it.
    st = keys_.initialize(keyTime, replicaName_.c_str(), replicaSetName_.c_str());
    if (st != 0) {
        return st;
    }
    st = pool_.initialize(poolSize_, &keys_);
    if (st != 0) {
        return st;
    }
    // Set last; shutdown() does nothing as long as it is false.
    started_ = true;
    return 0;
}

uint32_t VRWKSVReplicaSetClient::setCluster(VRWSOAPCluster* cluster) {
    cluster_ = cluster;
    // The queue is emptied first so that the method can be called again with another cluster;
    // idle_.start() does the same for its own thread.
    queue_.shutdown();
    uint32_t st = queue_.initialize(cluster, g_ksv_trace.load());
    return st != 0 ? st : idle_.start(cluster, replicaName_, replicaSetName_, instance_);
}

void VRWKSVReplicaSetClient::recovered(void* self) {
    auto* rs = static_cast<VRWKSVReplicaSetClient*>(self);
    KSV_TRACE(5, "Recovering replica set client: %s - %s, for cluster: %s",
              rs->replicaName_.c_str(), rs->replicaSetName_.c_str(), rs->clusterName_.c_str());
    // Queued rather than direct, so the thread that reports the recovery does not wait for the
    // server's answer.
    rs->join(true);
}

uint32_t VRWKSVReplicaSetClient::start() {
    KSV_TRACE(9, "Starting replica set client: %s - %s", replicaName_.c_str(),
              replicaSetName_.c_str());
    // Registered before the first join, so that a recovery during that join is not missed. join()
    // ignores it while directJoin_ is set, because the first join serves the same purpose.
    recoveryHandle_ = cluster_->registerRecoveryCallback(&recovered, this, 0);
    if (recoveryHandle_ == nullptr) {
        return KSV_INIT_FAILED;
    }
    recoveryRegistered_ = true;
    uint32_t st = join(false);
    if (st != 0) {
        // The cluster holds a pointer to this object, and joinReplicaSet() destroys the object
        // when start() fails, so the callback must be withdrawn.
        cluster_->deregisterRecoveryCallback(recoveryHandle_);
        recoveryRegistered_ = false;
    }
    return st;
}

void VRWKSVReplicaSetClient::joinDone(VRWSOAPCall* call, uint32_t status, void* self) {
    auto* rs = static_cast<VRWKSVReplicaSetClient*>(self);
    // The cast holds because join() sets this completion on join calls alone.
    auto* join = static_cast<VRWKSVJoinReplicaSet*>(call);
    KSV_TRACE(5, "replica set client Join Completed : %s - %s, for cluster: %s",
              rs->replicaName_.c_str(), rs->replicaSetName_.c_str(), rs->clusterName_.c_str());
    rs->joinCompletion(join->answer, status, true);
}

uint32_t VRWKSVReplicaSetClient::queueJoin() { return join(true); }

// With queued true it hands the call to the queue and returns without waiting; with false it sends
// the call on the caller's thread and returns the outcome. joinMutex_ guards the two flags and the
// attempt count but is not held during the call itself.
uint32_t VRWKSVReplicaSetClient::join(bool queued) {
    KSV_TRACE(9, "joinReplicaSet() Called");
    int delay = 0;
    if (queued) {
        std::lock_guard<std::mutex> lock(joinMutex_);
        // The first join is itself the (re)join a recovery would queue; its own outcome decides.
        if (joinInProgress_ || directJoin_) {
            // Returns 0 although nothing was queued: the join already under way does the work, so
            // several recoveries in a row lead to one join.
            return 0;
        }
        joinInProgress_ = true;
        // A join that failed before is sent again after a growing, capped delay.
        if (joinAttempts_ > 0) {
            // Failures 1, 2, 3 give delays of 1, 2, 4; the fifth gives 16, and from the sixth on
            // 32 is cut to 30. Limiting the exponent to 5 keeps the shift in range however long
            // the server is away.
            delay = std::min(kMaxJoinDelay, 1 << std::min(joinAttempts_ - 1, 5));
        }
    }
    auto* call = new (std::nothrow) VRWKSVJoinReplicaSet(
        replicaName_.c_str(), instance_.c_str(), kCapabilities, replicaSetName_.c_str());
    if (call == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
        return KSV_NO_MEMORY;
    }
    // The header tells the server that this member names its instance in its session calls.
    mark(*call);
    if (queued) {
        call->setCompletion(&joinDone, this);
        uint32_t st = queue_.queueRequest(call, delay);
        if (st != 0) {
            std::lock_guard<std::mutex> lock(joinMutex_);
            // The request was not queued, so no completion will come to clear the flag; left set,
            // it would block all later rejoins. The call still belongs to this method and is
            // deleted here.
            joinInProgress_ = false;
            delete call;
        }
        return st;
    }
    {
        std::lock_guard<std::mutex> lock(joinMutex_);
        directJoin_ = true;
    }
    VRWSOAPHandleRef ref;
    uint32_t st = call->execute(cluster_, &ref, nullptr);
    {
        std::lock_guard<std::mutex> lock(joinMutex_);
        // Must be cleared before joinCompletion(): that may queue a retry, and join(true) would
        // drop it while the flag is set.
        directJoin_ = false;
    }
    // Reads the answer held by the call, so the call is deleted after it.
    uint32_t result = joinCompletion(call->answer, st, false);
    ref.giveBack();
    delete call;
    return result;
}

// queued says which join this is: the caller's first join must not be taken for a queued one
// that a recovery started meanwhile, or a refused first join would be reported as joined.
uint32_t VRWKSVReplicaSetClient::joinCompletion(JoinReplicaSetResponse* answer, uint32_t status,
                                                bool queued) {
    // Being registered already counts as joined and goes on to the key handling below.
    if (status != 0 && status != KSV_ALREADY_REGISTERED) {
        // A queued join is retried whatever the error, as no caller waits for its result. The
        // direct join is retried for the three statuses listed, and any other goes back to
        // start(), which then gives up.
        if (queued || status == KSV_UNREACHABLE || status == KSV_NO_RESPONSE ||
            status == KSV_SERVER_ERROR) {
            KSV_TRACE(9, "\tJoinReplicaSet %s Completion error %x - retrying",
                      replicaSetName_.c_str(), status);
            {
                std::lock_guard<std::mutex> lock(joinMutex_);
                if (queued) {
                    joinInProgress_ = false;
                }
                // Counted before the retry is queued, because join() derives its delay from it:
                // the first failure waits 1.
                ++joinAttempts_;
            }
            // For the direct join this result reaches start(), so a server that cannot be reached
            // yet still lets the caller's join succeed, with the real join following in the
            // background.
            return queueJoin();
        }
        KSV_TRACE(9, "\tJoinReplicaSet %s Fatal Completion error %x", replicaSetName_.c_str(),
                  status);
        if (status == KSV_NO_SUCH_REPLICA_SET) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kSetNotServed, "%s%s", clusterName_.c_str(),
                    replicaSetName_.c_str());
        }
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (queued) {
            joinInProgress_ = false;
        }
        joinAttempts_ = 0;
    }
    if (answer != nullptr && answer->currentKey != nullptr) {
        // The server's keys replace the stored ones entirely. The old key is optional and is added
        // before the current one. An answer without a current key leaves the store as it was.
        keys_.clear();
        uint32_t st = 0;
        if (answer->oldKey != nullptr) {
            st = keys_.add(answer->oldKey, answer->oldKeyID, 0);
        }
        if (st == 0) {
            st = keys_.add(answer->currentKey, answer->currentKeyID, answer->currentKeyAge);
        }
        if (st != 0) {
            return st;
        }
        // An age of -1 switches expiry off for this key store.
        if (answer->currentKeyAge == -1) {
            keys_.stopExpiry();
        }
    }
    // The pool works with keys_, so it is flushed once they may have changed; this happens even
    // when the answer brought no key.
    pool_.flush();
    KSV_TRACE(9, "join Completion: %s: replica %s - replica set %s",
              status == 0 ? "Successfully (re)joined" : "Already a member", replicaName_.c_str(),
              replicaSetName_.c_str());
    if (callbacks_.joined != nullptr) {
        // The callback gets 1 for a fresh join or rejoin and 0 when the server already knew this
        // member.
        callbacks_.joined(callbacks_.userData, status == 0 ? 1 : 0);
    }
    return 0;
}

// Applies one answer to this client. The broadcast thread passes the same answer to the other
// clients in turn and frees it afterwards, so nothing in it may be changed or kept.
uint32_t VRWKSVReplicaSetClient::processBroadcastEvents(GetUpdatesResponse* answer) {
    KSV_TRACE(9, "processBroadcastEvents() Called");
    // A new key carries no set name and is taken by each client that sees the answer. It is stored
    // before the sessions in the answer are handled.
    if (answer->newKey != nullptr) {
        KSV_TRACE(5, "Broadcast event: new key: %s  v%d", "<key>", answer->newKeyID);
        uint32_t st = keys_.add(answer->newKey, answer->newKeyID, 0);
        if (st != 0) {
            return st;
        }
        pool_.flush();
    }
    if (answer->updates.m_Size > 0) {
        KSV_TRACE(5, "Broadcast event: changed sessions (total %d for all rep sets)",
                  answer->updates.m_Size);
        // One vector serves all updates. Its items point into the answer, so the changed callback
        // must copy whatever it wants to keep beyond the call.
        std::vector<vr_dsess_data_item_t> items;
        for (int i = 0; i < answer->updates.m_Size; ++i) {
            SessionUpdate* u = answer->updates.m_Array[i];
            if (u == nullptr || u->key == nullptr || u->key->replicaSet == nullptr ||
                u->key->sessionID == nullptr) {
                continue;
            }
            if (replicaSetName_ != u->key->replicaSet) {
                KSV_TRACE(9, "\tChanged session ignored - not this replica set");
                continue;
            }
            KSV_TRACE(9, "\t%s:%s", u->key->replicaSet, ksv_trace_id(u->key->sessionID).c_str());
            items.clear();
            bool complete = true;
            const char* expiry = nullptr;
            for (int j = 0; j < u->data.m_Size; ++j) {
                SessionData* d = u->data.m_Array[j];
                if (d == nullptr || d->dataClass == nullptr || d->instance == nullptr ||
                    d->value == nullptr) {
                    // One incomplete item discards the whole update: if the second of three items
                    // has no value, the callback is not called, rather than being given a session
                    // with parts missing.
                    complete = false;
                    break;
                }
                if (strcmp(d->dataClass, "com.kelvani.vr.qz.expiry") == 0) {
                    // Used for the trace text alone; the item is passed to the callback like the
                    // others.
                    expiry = d->value;
                }
                items.push_back(vr_dsess_data_item_t{d->dataClass, d->instance, 0, -1, d->value});
            }
            if (!complete) {
                continue;
            }
            // Built after the last push_back, since a growing vector moves its items and would
            // leave the pointer dangling.
            vr_dsess_data_t block{static_cast<int32_t>(items.size()), items.data()};
            if (ksv_trace_on(1)) {
                std::string when = ksv_time_text(expiry);
                if (when.empty()) {
                    KSV_TRACE(1, "Update Session: ID %s", ksv_trace_id(u->key->sessionID).c_str());
                } else {
                    KSV_TRACE(1, "Update Session: ID %s Expires %.*s",
                              ksv_trace_id(u->key->sessionID).c_str(), 49, when.c_str());
                }
                ksv_trace_items(&block);
            }
            if (callbacks_.changed != nullptr) {
                callbacks_.changed(callbacks_.userData, u->key->sessionID, &block, u->version,
                                   u->stackDepth);
            }
        }
    }
    if (answer->terminations.m_Size > 0) {
        KSV_TRACE(5, "Broadcast event: terminated sessions (total %d for all rep sets)",
                  answer->terminations.m_Size);
        for (int i = 0; i < answer->terminations.m_Size; ++i) {
            SessionKey* k = answer->terminations.m_Array[i];
            if (k == nullptr || k->replicaSet == nullptr || k->sessionID == nullptr) {
                continue;
            }
            // The answer covers all replica sets, so keys of the other sets are passed over here
            // just as for the updates.
            if (replicaSetName_ != k->replicaSet) {
                KSV_TRACE(9, "\tTerminated session ignored - not this replica set");
                continue;
            }
            KSV_TRACE(1, "Delete Session: ID %s", ksv_trace_id(k->sessionID).c_str());
            KSV_TRACE(9, "\t%s:%s", k->replicaSet, ksv_trace_id(k->sessionID).c_str());
            if (callbacks_.terminated != nullptr) {
                callbacks_.terminated(callbacks_.userData, k->sessionID);
            }
        }
    }
    return 0;
}

void VRWKSVReplicaSetClient::shutdown() {
    KSV_TRACE(9, "Shutting down replica set client: %s - %s", replicaName_.c_str(),
              replicaSetName_.c_str());
    if (!started_) {
        return;
    }
    started_ = false;
    // The queue and the idle reports stop first, because a join completion still uses the keys and
    // the pool. The pool then goes before the key store it points to.
    queue_.shutdown();
    idle_.shutdown();
    // False when start() was never reached or has already withdrawn the callback after a failed
    // join.
    if (recoveryRegistered_) {
        cluster_->deregisterRecoveryCallback(recoveryHandle_);
        recoveryRegistered_ = false;
    }
    pool_.shutdown();
    keys_.shutdown();
}

// ---- Identifiers ------------------------------------------------------------------------

uint32_t VRWKSVReplicaSetClient::validateSessionID(const char* external, bool verify,
                                                   char* internal, int* version,
                                                   bool* notCurrent) {
    // Runs on every request of a distributed session: the trace level is asked once.
    const bool tracing = ksv_trace_on(5);
    if (tracing) {
        KSV_TRACE(9, "validateSessionID() Called");
    }
    VRWKSVSessionID id;
    uint32_t st = id.importExternal(external);
    if (st != 0) {
        if (tracing) {
            KSV_TRACE(9, "\tValidation failed at import");
        }
        return st;
    }
    if (tracing) {
        KSV_TRACE(5, "Validate session: ID %s, vers %ld", ksv_trace_id(external).c_str(),
                  static_cast<long>(version != nullptr ? *version : 0));
    }
    if (notCurrent != nullptr) {
        *notCurrent = false;
    }
    // A null notCurrent is passed on, so check() can tell that the caller does not ask about the
    // key's age.
    st = id.check(verify, &keys_, notCurrent);
    if (st != 0) {
        if (tracing) {
            KSV_TRACE(9, "\tValidation failed");
        }
        return st;
    }
    if (internal != nullptr) {
        id.internalOut(internal);
    }
    if (version != nullptr) {
        *version = static_cast<int>(id.version());
    }
    if (tracing) {
        KSV_TRACE(9, "\tValidation succeeded");
    }
    return 0;
}

uint32_t VRWKSVReplicaSetClient::validateSessionIDByCompare(const char* a, const char* b,
                                                           VRWKSVReplicaSetClient* rs) {
    // Runs on every request of a cached distributed session: the trace level is asked once.
    const bool tracing = ksv_trace_on(9);
    if (tracing) {
        KSV_TRACE(9, "validateSessionIDByCompare() Called");
        KSV_TRACE(9, "Validate using compare: (%s) (%s)", ksv_trace_id(a).c_str(),
                  ksv_trace_id(b).c_str());
    }
    VRWKSVSessionID x;
    // The first text is parsed even if both are equal, so a malformed identifier is not accepted
    // merely because it matches itself. After that, equal texts save the second parse and the key
    // comparison.
    uint32_t st = x.importExternal(a);
    // The same text (the cookie of a cached session, as a rule): the same identifier.
    if (st == 0 && b != nullptr && strcmp(a, b) == 0) {
        if (tracing) {
            KSV_TRACE(9, "\tValidation succeeded");
        }
        return 0;
    }
    VRWKSVSessionID y;
    if (st == 0) {
        st = y.importExternal(b);
    }
    if (st != 0) {
        KSV_TRACE(9, "\tValidation failed at import");
        return st;
    }
    // Different texts can still name the same session, so compare() decides on the parsed forms,
    // with this set's keys if rs is given.
    st = x.compare(y, rs != nullptr ? &rs->keys_ : nullptr);
    if (st != 0) {
        KSV_TRACE(9, "\tValidation failed");
        return st;
    }
    KSV_TRACE(9, "\tValidation succeeded");
    return 0;
}

uint32_t VRWKSVReplicaSetClient::generateSessionID(const char* internal, int version,
                                                   char* external) {
    KSV_TRACE(9, "generateSessionID() Called");
    VRWKSVSessionID id;
    // The reverse of validateSessionID(): the internal identifier and version go in, and the key
    // store is used to form the external text. external is left untouched on failure.
    uint32_t st = id.setInternal(internal, static_cast<uint32_t>(version));
    if (st == 0) {
        st = id.makeExternal(&keys_);
    }
    if (st != 0) {
        return st;
    }
    id.externalOut(external);
    KSV_TRACE(5, "Generated new session ID: ID %s, vers %ld", ksv_trace_id(internal).c_str(),
              static_cast<long>(version));
    return 0;
}

// ---- Broadcast events -------------------------------------------------------------------

VRWKSVBroadcastEventsThread::~VRWKSVBroadcastEventsThread() { shutdown(); }

uint32_t VRWKSVBroadcastEventsThread::start(VRWKSVReplicaMgr* manager, VRWSOAPCluster* cluster) {
    manager_ = manager;
    cluster_ = cluster;
    KSV_TRACE(9, "Starting broadcast events thread for cluster %s, replica %s\n",
              cluster->getName(), manager->replica().c_str());
    // Set before the thread exists, together with manager_ and cluster_, because body() reads all
    // three from its first step.
    running_ = true;
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error& e) {
        running_ = false;
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kThreadFailed, "%d", e.code().value());
        return KSV_GENERAL_FAILURE;
    }
    return 0;
}

// Runs one request after another until shutdown. A failed request leads to a pause before the
// next, while a successful one is followed at once by another, so that events are fetched without
// delay.
void VRWKSVBroadcastEventsThread::body() {
    uint32_t last = 0;
    while (running_) {
        if (last != 0) {
            KSV_TRACE(9, "broadcastEventsThread(): delaying for %d secs (status %p)\n", 1,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(last)));
            // The second's pause is cut into 20 steps of 50 ms, so a shutdown waits for about one
            // step and not for the whole pause.
            for (int i = 0; i < 20 && running_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!running_) {
                break;
            }
        }
        KSV_TRACE(9, "broadcastEventsThread(): waiting for a broadcast event\n");
        auto* call = new VRWKSVGetUpdates();
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            // Tested again under the mutex under which shutdown() clears running_ and aborts
            // call_. So either the call is not sent, or shutdown() finds it in call_ and can abort
            // it.
            if (!running_) {
                delete call;
                break;
            }
            call_ = call;
        }
        GetUpdatesResponse* answer = nullptr;
        VRWSOAPHandleRef ref;
        // The cast relies on the cluster being a VRWKSVCluster; its response time is read anew for
        // each request and sent along as the wait.
        int wait = static_cast<VRWKSVCluster*>(cluster_)->responseBy();
        last = call->execute(cluster_, &ref, nullptr, manager_->replica().c_str(),
                             manager_->instance().c_str(), static_cast<const char*>(nullptr), wait,
                             &answer);
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            // Withdrawn before the delete, so that shutdown() cannot abort a call that no longer
            // exists.
            call_ = nullptr;
        }
        delete call;
        if (last == 0 && answer != nullptr && running_) {
            KSV_TRACE(9, "broadcastEventsThread(): processing received events\n");
            // The callbacks run under the table's read lock, so they must not join or leave a
            // replica set, which needs the write lock. A nonzero st comes from the lock itself, as
            // the lambda drops the clients' own results.
            uint32_t st = manager_->client()->forEachReplicaSet(
                [answer](VRWKSVReplicaSetClient* rs) { rs->processBroadcastEvents(answer); });
            if (st != 0) {
                ksv_free_deep(answer);
                ref.giveBack();
                KSV_TRACE(9, "broadcastEventsThread(): terminating on fatal error (%p)\n",
                          reinterpret_cast<void*>(static_cast<uintptr_t>(st)));
                break;
            }
        }
        ksv_free_deep(answer);
        ref.giveBack();
    }
}

// Stops the thread and then tells the server that this instance is gone. The order matters: after
// the join no further request for events can follow that message. A second call finds manager_
// null and returns.
void VRWKSVBroadcastEventsThread::shutdown() {
    if (manager_ == nullptr) {
        return;
    }
    if (running_ || thread_.joinable()) {
        KSV_TRACE(9, "Shutting down broadcast events thread for replica %s, cluster %s\n",
                  manager_->replica().c_str(), cluster_->getName());
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            // The mutex is given back before the join, as body() needs it to clear call_ on its
            // way out.
            running_ = false;
            if (call_ != nullptr) {
                call_->abort();
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Names the instance, so that the server drops its copies also under a shared name.
    VRWKSVReplicaShutdown call;
    call.setMember(manager_->instance(), 0);
    VRWSOAPHandleRef ref;
    call.execute(cluster_, &ref, nullptr, manager_->replica().c_str());
    ref.giveBack();
    // Cleared after the last call, which still takes the replica and instance names from the
    // manager; the manager must therefore outlive its threads.
    manager_ = nullptr;
    cluster_ = nullptr;
    KSV_TRACE(9, "Shutdown complete\n");
}

// ---- Replica manager --------------------------------------------------------------------

VRWKSVReplicaMgr::~VRWKSVReplicaMgr() { shutdown(); }

// Makes the instance name, a new UUID for each manager, followed by ":" and the server name if
// there is one. Two processes that use the same replica name thus remain distinct to the server.
uint32_t VRWKSVReplicaMgr::initialize(const char* serverName, const char* replica,
                                      VRWKSVClient* client) {
    KSV_TRACE(9, "Initializing replica manager for server %s, replica %s\n",
              serverName != nullptr ? serverName : "unknown", replica);
    ks_uuid_t uuid;
    uint32_t st = 0;
    ks_uuid_create(&uuid, &st);
    char* text = nullptr;
    if (st == 0) {
        ks_uuid_to_string(&uuid, &text, &st);
    }
    if (st != 0 || text == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kUuidFailed, "%s%x", ksv_code_text(st), st);
        return KSV_INIT_FAILED;
    }
    instance_ = text;
    if (serverName != nullptr) {
        instance_ += ":";
        instance_ += serverName;
    }
    // instance_ holds its own copy by now, so the UUID text can be released.
    ks_uuid_string_free(&text, &st);
    replica_ = replica;
    client_ = client;
    // Set on success alone; shutdown() of a manager that failed to initialize has nothing to do.
    running_ = true;
    return 0;
}

// Makes sure that a broadcast thread runs for the cluster. If two sets of the replica are on the
// same cluster, the second join finds the thread of the first, which already delivers to all
// clients in the table.
uint32_t VRWKSVReplicaMgr::addCluster(VRWSOAPCluster* cluster) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* n = threads_.head(); n != nullptr; n = n->next) {
        if (n->item->cluster() == cluster) {
            return 0;
        }
    }
    KSV_TRACE(9, "Creating broadcast events thread (replica %s, cluster %s)\n", replica_.c_str(),
              cluster->getName());
    auto* t = new (std::nothrow) VRWKSVBroadcastEventsThread();
    if (t == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
        return KSV_NO_MEMORY;
    }
    uint32_t st = t->start(this, cluster);
    if (st != 0) {
        // Not in the list yet, so it is deleted here; the list receives threads that have started.
        delete t;
        return st;
    }
    threads_.append(t);
    return 0;
}

void VRWKSVReplicaMgr::shutdown() {
    if (!running_) {
        return;
    }
    KSV_TRACE(9, "Shutting down replica manager object, replica %s\n", replica_.c_str());
    KSV_TRACE(9, "Shutting down all active broadcast event threads\n");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.empty();
    }
    // Cleared after the threads are dealt with, because body() reaches the replica-set table
    // through this pointer.
    client_ = nullptr;
    running_ = false;
}
