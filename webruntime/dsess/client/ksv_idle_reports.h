// The idle reports of one replica-set client. A member that drops its copy of a session tells
// the server so, at once (the copy went idle in its cache) or at the copy's own idle time (a
// full cache displaced it before then). The reports wait here, one per session, and go out on
// this object's own thread when they are due, never on the thread that asked for them: a burst
// of displacements costs each request a map insertion, and a member with no requests still
// reports on time. A report is made when it is asked for: it names the take it follows (see
// VRWKSVReplicaSetClient::nextTake), so a later take of the session by this member keeps its
// copy at the server even if the report reaches the server after it; a take also withdraws the
// report that waits for its session. A report that reaches no server is sent again later.
// Bounded: past the bound a report is refused (warned once until there is room again), and the
// copy stays counted at the server, so that the session is kept rather than ended under a
// member that may still serve it; it then ends with its log-out or the server's lifetime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class VRWSOAPCluster;
class VRWSOAPCall;

class VRWKSVIdleReports {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxWaiting = 65536;

    VRWKSVIdleReports() = default;
    VRWKSVIdleReports(const VRWKSVIdleReports&) = delete;
    VRWKSVIdleReports& operator=(const VRWKSVIdleReports&) = delete;
    ~VRWKSVIdleReports() { shutdown(); }

    // Starts the thread that sends the reports of the replica set on the cluster.
    uint32_t start(VRWSOAPCluster* cluster, const std::string& replica, const std::string& set,
                   const std::string& instance);
    // Ends the thread (a report in progress is abandoned) and forgets the reports not sent.
    void shutdown();

    // The copy of the session is idle at due (now or before: at once); take is the report's.
    // A report that waits for the session already is replaced. 0, or KSV_GENERAL_FAILURE when
    // the bound is reached.
    uint32_t report(const std::string& id, uint64_t take, Clock::time_point due);
    // The member took the session again: the report that waits for it goes.
    void withdraw(const std::string& id);
    size_t waiting();
    // The number of reports that may wait (tests lower it).
    void setBound(size_t bound);

  private:
    struct Waiting {
        uint64_t take = 0;
        int attempts = 0;  // sendings that reached no server
        std::multimap<Clock::time_point, const std::string*>::iterator due;
    };
    void body();
    // Queues the report (the caller holds mutex_).
    void add(const std::string& id, uint64_t take, Clock::time_point due, int attempts);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
    bool warned_ = false;  // the bound was reached and warned of
    size_t bound_ = kMaxWaiting;
    VRWSOAPCluster* cluster_ = nullptr;
    std::string replica_, set_, instance_;
    std::map<std::string, Waiting> byId_;
    std::multimap<Clock::time_point, const std::string*> byDue_;  // into byId_'s keys
    VRWSOAPCall* sending_ = nullptr;  // the report on its way, for the stop
    std::string sendingId_;
    bool sendingWithdrawn_ = false;
};
