// The SOAP cluster and call layer. A cluster is a named group of server members read from a
// cluster stanza; a call object runs its SOAP operation on one member through a handle lent by
// that member's handle pool and fails over to the next member when a member cannot be reached.
// Unreachable members are pinged in the background, and so are reachable ones that hold a call
// for a while: one that does not answer (hung) is marked down and its calls fail over. When the
// cluster comes back after being unavailable (or a server reports that it lost this client's
// registration) the recovery call-backs run. A call queue runs calls later on its own thread and retries those that did not
// reach a server after a growing, capped delay.
//
// Ownership: the cluster manager owns its clusters; a cluster owns its members and their handle
// pools; the service factory belongs to the caller and outlives the manager. A handle lent by
// execute is given back by the caller (VRWSOAPHandleRef::giveBack) after it has freed the
// answer. The call queue owns the calls it accepted.
//
// Cluster stanza keys (stanza "<factory stanza>:<cluster name>", each missing key taken from
// the stanza "<factory stanza>" without qualifier):
//   server               one line per member: "[priority,]URL", priority 1-9 (default 9);
//                        calls go to the available members of the highest priority, spread
//                        over them in turn, and fail over to lower ones
//   timeout              seconds each send or receive may wait (default 30, at least 1)
//   handle-pool-size     idle connections kept per member (default 10)
//   handle-idle-timeout  seconds an idle connection is kept (default 240)
//   basic-auth-user, basic-auth-passwd
//                        Basic credentials sent with every call and ping of the cluster; a
//                        plain http:// member is refused at start when a user is set
//   ssl-keyfile, ssl-keyfile-stash, ssl-keyfile-label, ssl-valid-server-dn, ssl-fips-enabled
//                        settings of HTTPS members, handed to the service factory's set-secure
//                        operation as one "key=value;" text (see vrwsoap_tls.h). An https://
//                        member needs ssl-keyfile (else it is refused with a log message); every
//                        http:// member is logged at start as carrying data unprotected.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/soap/vrwsoap_config.h"
#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/soap/vrwsoap_trace.h"

class VRWSOAPCall;
class VRWSOAPCluster;
class VRWSOAPHandleMgr;
struct VRWSOAPMember;

inline constexpr uint32_t VRWSOAP_SERVICE_UNAVAILABLE = 0x38cf0432;  // no member available
inline constexpr uint32_t VRWSOAP_CONFIG_FAILED = 0x38a0a12c;
inline constexpr uint32_t VRWSOAP_GENERAL_FAILURE = 0x38a0a12d;

// Makes the stubs, ping calls and clusters of one service.
class VRWSOAPServiceFactory {
  public:
    virtual ~VRWSOAPServiceFactory() = default;
    virtual VRWSOAPStub* createServiceStub() = 0;                    // slot 0
    virtual VRWSOAPCall* createPingCall(VRWSOAPMember* member) = 0;  // slot 1
    virtual VRWSOAPCluster* createCluster() = 0;                     // slot 2
    virtual void setSecure(VRWSOAPStub* stub, const char* settings) = 0;  // slot 3
    virtual const char* clusterStanzaName() = 0;                     // slot 4
};

// What a handle's calls need beside the stub: whether the member speaks TLS, the cluster's
// Basic credentials (null: none), the transfer time-out in seconds and the TLS client
// environment of an https:// member (null for http://). Fixed once the cluster is started.
class VRWSOAPHandleConfig {
  public:
    VRWSOAPHandleConfig() = default;
    // A configuration made by hand (tools and tests; the cluster makes its members' own).
    VRWSOAPHandleConfig(bool useSSL, std::string user, std::string password, int timeout,
                        std::shared_ptr<VRWSOAPTlsEnvironment> env)
        : useSSL_(useSSL), baUser_(std::move(user)), baPassword_(std::move(password)),
          timeout_(timeout), trvEnv_(std::move(env)) {}
    bool useSSL() const { return useSSL_; }
    const char* baUser() const { return baUser_.empty() ? nullptr : baUser_.c_str(); }
    const char* baPassword() const { return baUser_.empty() ? nullptr : baPassword_.c_str(); }
    int timeout() const { return timeout_; }
    const std::shared_ptr<VRWSOAPTlsEnvironment>& trvEnv() const { return trvEnv_; }

  private:
    friend class VRWSOAPCluster;
    bool useSSL_ = false;
    std::string baUser_;
    std::string baPassword_;
    int timeout_ = 30;
    std::shared_ptr<VRWSOAPTlsEnvironment> trvEnv_;
};

// A connection to one member: the service stub and its transfer time-out.
class VRWSOAPHandle {
  public:
    VRWSOAPHandle(VRWSOAPStub* stub, VRWSOAPMember* member) : stub_(stub), member_(member) {}
    VRWSOAPStub* axisHandle() const { return stub_.get(); }
    VRWSOAPMember* member() const { return member_; }
    const VRWSOAPHandleConfig& config() const;
    int getTimeout() const { return stub_->getTimeout(); }
    void setTimeout(int seconds) { stub_->setTimeout(seconds); }

  private:
    friend class VRWSOAPHandleMgr;
    std::unique_ptr<VRWSOAPStub> stub_;
    VRWSOAPMember* member_;
    time_t idleSince_ = 0;
};

// The idle handles of one member.
class VRWSOAPHandleMgr {
  public:
    VRWSOAPHandleMgr() = default;
    ~VRWSOAPHandleMgr();
    void configure(VRWSOAPServiceFactory* factory, VRWSOAPMember* member, int poolSize,
                   int idleTimeout, int timeout, const std::string& secure,
                   const std::string& authorization = std::string());
    // An idle handle or a new one (null when the factory makes no stub).
    VRWSOAPHandle* lend();
    // Takes a handle back: kept for reuse when it answered and the pool has room, else freed.
    void returnHandle(VRWSOAPHandle* container);
    void clear();

  private:
    std::mutex mutex_;
    std::vector<VRWSOAPHandle*> idle_;
    VRWSOAPServiceFactory* factory_ = nullptr;
    VRWSOAPMember* member_ = nullptr;
    int poolSize_ = 10;
    int idleTimeout_ = 240;
    int timeout_ = 30;
    std::string secure_;
    std::string authorization_;  // "Basic ..." header value, empty for none
};

struct VRWSOAPHandleRef {
    VRWSOAPHandle* handle = nullptr;
    VRWSOAPHandleMgr* mgr = nullptr;
    void giveBack() {
        if (handle != nullptr && mgr != nullptr) {
            mgr->returnHandle(handle);
        }
        handle = nullptr;
        mgr = nullptr;
    }
};

struct VRWSOAPMember {
    std::string url;
    int priority = 9;
    std::atomic<bool> up{true};
    // Whether its answers are failures (faults, a refused login), noted by the call's mapping
    // with the operations that got them, so that the change is logged once: true for the first
    // failure since the member last served such an operation.
    bool markFailing(const std::string& operation);
    // The member served the operation: true when it had failed it, and then the failure ends
    // (an operation that needs nothing of what failed, such as a ping, proves no return).
    bool markServed(const std::string& operation);
    // The member answers again after it did not: whatever failed before is forgotten, and its
    // return is logged once it serves a call (a ping proves no return: the server may answer
    // it while it can serve nothing else).
    void markBack();
    std::atomic<bool> failing{false};
    std::mutex failingMutex;
    std::set<std::string> failedOperations;
    VRWSOAPHandleConfig config;
    VRWSOAPHandleMgr handles;

    // The calls waiting on the member's answer, each with the moment it was sent, so that a
    // member that holds them without answering a ping (hung: it still accepts connections)
    // is told from one that is only slow or quiet (a long poll), and its calls fail over.
    std::mutex callsMutex;
    std::vector<std::pair<VRWSOAPCall*, std::chrono::steady_clock::time_point>> calls;
    std::chrono::steady_clock::time_point lastCheck{};  // the monitor thread's
};

inline const VRWSOAPHandleConfig& VRWSOAPHandle::config() const { return member_->config; }

class VRWSOAPCluster {
  public:
    using RecoveryFn = void (*)(void* context);

    VRWSOAPCluster() = default;
    VRWSOAPCluster(const VRWSOAPCluster&) = delete;
    VRWSOAPCluster& operator=(const VRWSOAPCluster&) = delete;
    virtual ~VRWSOAPCluster();

    // Slot 0: reads the subclass's own keys (qualifier: the cluster name). Default: nothing.
    virtual uint32_t configure(const char* qualifier, const vrw_soap_config_interface_t* config);

    // Reads the members and the base keys, then runs configure; 0 or 0x38a0a12c.
    uint32_t initialize(const char* name, VRWSOAPServiceFactory* factory, VRWSOAPTrace* trace,
                        const vrw_soap_config_interface_t* config);
    const char* getName() const { return name_.c_str(); }
    const char* stanzaName() const { return stanza_.c_str(); }
    int timeout() const { return timeout_; }
    VRWSOAPServiceFactory* factory() const { return factory_; }
    VRWSOAPTrace* trace() const { return trace_; }
    // True while at least one member is thought reachable.
    bool available() const;
    // Handle or null; fn(context) runs on the layer's monitor thread after the cluster came back.
    void* registerRecoveryCallback(RecoveryFn fn, void* context, int mode);
    // After it returns the call-back is not running and will not run.
    void deregisterRecoveryCallback(void* handle);
    void shutdown();

    // Layer internals used by the calls.
    std::vector<VRWSOAPMember*> candidates();
    // A member that did not answer (why: the transport's reason) and one that did: the change
    // between the two is logged once, naming the member's URL.
    void memberFailed(VRWSOAPMember* member, const std::string& why = {});
    void memberAnswered(VRWSOAPMember* member);
    // The member's call succeeded: a member whose answers were failures is logged as back.
    void memberServed(VRWSOAPMember* member, const std::string& operation);
    void registrationLost();

  protected:
    // Reads the first value of a key of this cluster's stanza (with the qualifier, then
    // without). False when the entry is missing; *failed when the configuration operation
    // itself cannot be used.
    bool readValue(const vrw_soap_config_interface_t* config, const char* qualifier,
                   const char* key, std::string* value, bool* failed);
    bool readValues(const vrw_soap_config_interface_t* config, const char* qualifier,
                    const char* key, std::vector<std::string>* values, bool* failed);

  private:
    struct Recovery {
        RecoveryFn fn;
        void* context;
    };
    void monitorBody();
    // Pings each reachable member that has held a call for a while; one that does not answer
    // is marked down and its calls fail over. Runs on the monitor thread, with mutex_ held.
    void checkBusyMembers(std::unique_lock<std::mutex>& lock);
    // The ping of one member with the ping time-out: true when it answered.
    bool pingMember(VRWSOAPMember* member, std::unique_lock<std::mutex>& lock);
    void runRecovery();
    void startMonitor();

    std::string name_;
    std::string stanza_;
    VRWSOAPServiceFactory* factory_ = nullptr;
    VRWSOAPTrace* trace_ = nullptr;
    int timeout_ = 30;
    std::vector<std::unique_ptr<VRWSOAPMember>> members_;
    std::atomic<unsigned> turn_{0};

    mutable std::mutex mutex_;  // monitor state
    std::condition_variable wake_;
    std::thread monitor_;
    bool stopping_ = false;
    bool recoveryDue_ = false;
    bool wasUnavailable_ = false;
    std::shared_ptr<VRWSOAPCall> pingInProgress_;

    std::mutex recoveryMutex_;  // held while call-backs run and while the list changes
    std::list<Recovery> recoveries_;
};

class VRWSOAPClusterMgr {
  public:
    VRWSOAPClusterMgr() = default;
    ~VRWSOAPClusterMgr();
    uint32_t initialize(VRWSOAPServiceFactory* factory, VRWSOAPTrace* trace);
    // The cluster of that name, made through the factory and configured when it is new.
    uint32_t addCluster(const char* name, bool create, const vrw_soap_config_interface_t* config,
                        VRWSOAPCluster** cluster);
    void shutdown();

  private:
    std::mutex mutex_;
    VRWSOAPServiceFactory* factory_ = nullptr;
    VRWSOAPTrace* trace_ = nullptr;
    std::vector<std::unique_ptr<VRWSOAPCluster>> clusters_;
};

class VRWSOAPCall {
  public:
    using Completion = void (*)(VRWSOAPCall* call, uint32_t status, void* context);

    // flag: the call needs this client's registration on the server, so an answer that reports
    // the registration lost runs the cluster's recovery call-backs.
    VRWSOAPCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace);
    VRWSOAPCall(const VRWSOAPCall&) = delete;
    VRWSOAPCall& operator=(const VRWSOAPCall&) = delete;
    virtual ~VRWSOAPCall();

    const char* name() const { return name_.c_str(); }
    virtual uint32_t mapError(const char* cluster, const char* operation, uint32_t result) = 0;
    virtual bool hasRecovered(uint32_t result) = 0;  // the result reports a lost registration
    virtual uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) = 0;

    // Runs soapCall on a member of the cluster (or the call's own member). *answered (may be
    // null) tells whether a server answered. 0, or the status mapError made of the result.
    uint32_t execute(VRWSOAPCluster* cluster, VRWSOAPHandleRef* ref, bool* answered, ...);
    uint32_t executeV(VRWSOAPCluster* cluster, VRWSOAPHandleRef* ref, bool* answered,
                      va_list args);
    // Ends an execute in progress on another thread; later executes fail at once.
    void abort();
    // Ends the exchange in progress only: the execute takes it as unanswered and goes on to
    // the next member.
    void abortExchange();
    // Seconds each send or receive of this call may wait instead of the member's time-out
    // (0: the member's).
    void setTimeout(int seconds) { timeout_ = seconds; }
    // A probe of the member (the cluster's ping): its success serves no call of the member's.
    void setProbe() { probe_ = true; }

    void setCompletion(Completion fn, void* context) {
        completion_ = fn;
        completionContext_ = context;
    }

  protected:
    // The member whose answer the result is, for mapError; null when none answered.
    VRWSOAPMember* answeredMember() const { return answeredMember_; }
    VRWSOAPTrace* trace_;

  private:
    friend class VRWSOAPCallQueue;
    VRWSOAPMember* answeredMember_ = nullptr;
    std::string name_;
    bool flag_;
    VRWSOAPMember* member_;
    Completion completion_ = nullptr;
    void* completionContext_ = nullptr;
    std::mutex activeMutex_;
    VRWSOAPHandle* active_ = nullptr;
    bool aborted_ = false;
    int timeout_ = 0;
    bool probe_ = false;
    // Queue state.
    std::chrono::steady_clock::time_point due_{};
    int attempts_ = 0;
};

class VRWSOAPCallQueue {
  public:
    static constexpr size_t kMaxQueued = 100000;
    static constexpr int kMaxRetryDelay = 60;

    VRWSOAPCallQueue() = default;
    VRWSOAPCallQueue(const VRWSOAPCallQueue&) = delete;
    VRWSOAPCallQueue& operator=(const VRWSOAPCallQueue&) = delete;
    ~VRWSOAPCallQueue();

    uint32_t initialize(VRWSOAPCluster* cluster, VRWSOAPTrace* trace);
    // 0: the queue took the call and runs it after delaySeconds; otherwise the caller keeps it.
    uint32_t queueRequest(VRWSOAPCall* call, int delaySeconds = 0);
    // Stops the thread (ending a call in progress) and frees the calls not run.
    void shutdown();
    size_t pending();

  private:
    void body();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<VRWSOAPCall*> calls_;
    VRWSOAPCall* running_ = nullptr;
    VRWSOAPCluster* cluster_ = nullptr;
    VRWSOAPTrace* trace_ = nullptr;
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
};
