// The replica-set client behind a replica-set handle (its names, keys, identifier pool,
// cluster, request queue and the caller's call-backs, with the join protocol and the session
// operations), and the replica manager of one replica name, which runs one broadcast-events
// thread (a long poll of getUpdates) per server cluster. The client object owns both; the
// cluster belongs to the client object's cluster manager.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "webruntime/dsess/client/ksv_idle_reports.h"
#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/dsess/client/ksv_soap_calls.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/vrw_list.h"

class VRWKSVClient;
class VRWKSVReplicaMgr;

class VRWKSVReplicaSetClient {
  public:
    VRWKSVReplicaSetClient() = default;
    VRWKSVReplicaSetClient(const VRWKSVReplicaSetClient&) = delete;
    VRWKSVReplicaSetClient& operator=(const VRWKSVReplicaSetClient&) = delete;
    ~VRWKSVReplicaSetClient();

    uint32_t initialize(const char* replica, const char* instance, const char* replicaSet,
                        const vrw_soap_config_interface_t* config,
                        const vr_dsess_callbacks_t* callbacks, int keyTime);
    uint32_t setCluster(VRWSOAPCluster* cluster);
    uint32_t start();
    uint32_t join(bool queued);
    uint32_t joinCompletion(JoinReplicaSetResponse* answer, uint32_t status, bool queued);
    uint32_t processBroadcastEvents(GetUpdatesResponse* answer);
    void shutdown();

    // Identifiers.
    uint32_t validateSessionID(const char* external, bool verify, char* internal, int* version,
                               bool* notCurrent);
    // Identifiers of one session; two of different versions match only when both signatures
    // verify under the keys of the replica set (none given: they do not match).
    static uint32_t validateSessionIDByCompare(const char* a, const char* b,
                                               VRWKSVReplicaSetClient* rs = nullptr);
    uint32_t generateSessionID(const char* internal, int version, char* external);

    // Session operations.
    uint32_t createSession(vr_dsess_data_t* data, int limit, char* internal, char* external,
                           unsigned* version, bool* clearOnRead);
    uint32_t changeSession(vr_dsess_data_t* data, const char* internal, int version, int push,
                           int limit, char* external, int* newVersion, int* stackDepth,
                           bool* clearOnRead);
    uint32_t getSession(const char* internal, const char* ssoType, const char* ssoSource,
                        vr_dsess_data_t* data, int* version, int* stackDepth);
    // queue: an end that reached no server is queued to be sent later (false: the caller is
    // told and nothing is left behind, for ends that must be done before they are answered).
    uint32_t terminateSession(const char* internal, int level, int version, int reason,
                              int* stackDepth, int* newVersion, bool queue = true);
    // Reports this member's copy of the session idle at idleAt (seconds since the epoch; now
    // or earlier: at once), sent by the idle reports' thread (VRWKSVIdleReports).
    uint32_t idleTimeout(const char* internal, int64_t idleAt = 0);
    uint32_t registerAuthFailure(const char* user, const char* reason);
    uint32_t getRealmName(char** realm);
    uint32_t status();

    const std::string& clusterName() const { return clusterName_; }
    const std::string& replicaSet() const { return replicaSetName_; }
    const std::string& replica() const { return replicaName_; }
    VRWSOAPCluster* cluster() const { return cluster_; }
    VRWKSVKeyTable& keys() { return keys_; }
    VRWKSVIdleReports& idleReports() { return idle_; }
    size_t queuedCalls() { return queue_.pending(); }

  private:
    // The take of a call that gives, keeps or gives back this member's copy of a session: the
    // calls of the member numbered in the order they are made.
    uint64_t nextTake() { return takes_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Marks the call with the member and a new take.
    void mark(VRWKSVSOAPCall& call) { call.setMember(instance_, nextTake()); }
    static void recovered(void* self);
    static void joinDone(VRWSOAPCall* call, uint32_t status, void* self);
    uint32_t queueJoin();

    bool started_ = false;
    bool recoveryRegistered_ = false;
    vr_dsess_callbacks_t callbacks_{};
    std::string replicaSetName_;
    std::string replicaName_;
    std::string clusterName_;
    std::string instance_;
    int poolSize_ = 0;
    VRWKSVSessionIDPool pool_;
    VRWKSVKeyTable keys_;
    VRWSOAPCluster* cluster_ = nullptr;
    VRWSOAPCallQueue queue_;
    VRWKSVIdleReports idle_;
    std::atomic<uint64_t> takes_{0};
    void* recoveryHandle_ = nullptr;
    std::mutex joinMutex_;
    bool joinInProgress_ = false;  // a queued join waits or runs
    bool directJoin_ = false;      // the first join runs on the caller's thread
    int joinAttempts_ = 0;
};

class VRWKSVBroadcastEventsThread {
  public:
    VRWKSVBroadcastEventsThread() = default;
    ~VRWKSVBroadcastEventsThread();
    uint32_t start(VRWKSVReplicaMgr* manager, VRWSOAPCluster* cluster);
    void shutdown();
    VRWSOAPCluster* cluster() const { return cluster_; }

  private:
    void body();

    std::atomic<bool> running_{false};
    VRWKSVReplicaMgr* manager_ = nullptr;
    VRWSOAPCluster* cluster_ = nullptr;
    std::thread thread_;
    std::mutex callMutex_;
    VRWSOAPCall* call_ = nullptr;  // the poll in progress
};

class VRWKSVReplicaMgr {
  public:
    VRWKSVReplicaMgr() = default;
    ~VRWKSVReplicaMgr();
    uint32_t initialize(const char* serverName, const char* replica, VRWKSVClient* client);
    uint32_t addCluster(VRWSOAPCluster* cluster);
    void shutdown();
    const std::string& instance() const { return instance_; }
    const std::string& replica() const { return replica_; }
    VRWKSVClient* client() const { return client_; }

  private:
    bool running_ = false;
    std::string replica_;
    std::string instance_;
    VRWList<VRWKSVBroadcastEventsThread> threads_;
    VRWKSVClient* client_ = nullptr;
    std::mutex mutex_;
};
