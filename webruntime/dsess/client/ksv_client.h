// The client object behind a client handle: the joined replica-set clients (key
// "replica:replica set") under a reader/writer lock, one replica manager per replica name,
// the cluster manager of all their clusters and the trace object. The broadcast-events
// threads read the replica-set table under its read lock while they hand out one batch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webruntime/soap/vrwsoap_cluster.h"
#include "webruntime/dsess/client/ksv_replica_set.h"
#include "webruntime/webcore/vrwthread.h"

class VRWKSVClient {
  public:
    VRWKSVClient();
    VRWKSVClient(const VRWKSVClient&) = delete;
    VRWKSVClient& operator=(const VRWKSVClient&) = delete;
    ~VRWKSVClient();

    uint32_t initialize();
    uint32_t joinReplicaSet(const char* replica, const char* replicaSet,
                            const vrw_soap_config_interface_t* config,
                            const vr_dsess_callbacks_t* callbacks, int keyTime,
                            VRWKSVReplicaSetClient** out);
    uint32_t leaveReplicaSet(VRWKSVReplicaSetClient* rs);
    void shutdown();

    // Runs fn on every replica-set client under the table's read lock (broadcast events).
    template <class F>
    uint32_t forEachReplicaSet(F fn) {
        int rc = vrwthread_rwlock_rdlock(&tableLock_);
        if (rc != 0) {
            return static_cast<uint32_t>(rc);
        }
        for (auto& [key, rs] : replicaSets_) {
            fn(rs.get());
        }
        return static_cast<uint32_t>(vrwthread_rwlock_unlock(&tableLock_));
    }

  private:
    bool initialized_ = false;
    std::map<std::string, std::unique_ptr<VRWKSVReplicaSetClient>> replicaSets_;
    vrwthread_rwlock tableLock_{};
    std::map<std::string, std::unique_ptr<VRWKSVReplicaMgr>> managers_;
    std::mutex joinMutex_;
    VRWSOAPClusterMgr clusterMgr_;
    VRWSOAPTrace trace_;
};
