/*
 * Carries SOAP calls to the members of a named cluster and moves on to another member when one
 * gives no answer. A call takes the cluster's candidates, borrows a handle from a member's pool,
 * makes the exchange and reports the outcome, which sets the member's up flag. A monitor thread
 * pings members that are down or hold a call too long, and runs the recovery callbacks. The queue
 * executes calls on its own thread and retries undelivered ones. Locks nest in the order cluster
 * mutex_, member callsMutex, call activeMutex_.
 */
#include "webruntime/soap/vrwsoap_cluster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kMemberUnprotected = 0x38a0a190;  // NTXDS0400W
constexpr uint32_t kMemberRefused = 0x38a0a191;      // NTXDS0401E
constexpr uint32_t kNoKeyFile = 0x38a0a192;          // NTXDS0402E
constexpr uint32_t kBasicInClear = 0x38a0a193;       // NTXDS0403E
constexpr uint32_t kMemberLost = 0x38a0a195;         // NTXDS0405W
constexpr uint32_t kMemberBack = 0x38a0a196;         // NTXDS0406I
constexpr uint32_t kClusterLost = 0x38a0a199;        // NTXDS0409W
constexpr uint32_t kTlsUnusable = 0x38a0a19a;        // NTXDS0410E
constexpr uint32_t kItemMissing = 0x38ad509c;        // NTXKQ0156E
constexpr uint32_t kBadInteger = 0x38cf080a;         // NTXWA2058E
constexpr int kPingInterval = 2;                     // seconds between pings of a down member
// A ping waits this long for its answer (at most the cluster's time-out): a member that holds
// a call and does not answer a ping in time is hung, not merely slow or quiet.
constexpr int kPingTimeout = 2;
// A member that has held a call this long is pinged, at most once in this time.
constexpr auto kBusyAfter = std::chrono::seconds(1);
// How often the monitor wakes to look for hung members. With one busy member, a hang is noticed 1
// to about 1.5 seconds after the call began, and the ping adds up to 2 seconds.
constexpr auto kCheckEvery = std::chrono::milliseconds(500);

time_t now_seconds() { return time(nullptr); }

// At most nine characters are taken, so the value fits an int without an overflow check. strtol
// accepts a sign, so "-5" converts and callers must check the lower bound themselves.
bool to_int(const std::string& text, int* out) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (*end != '\0') {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// ---- Handles ----------------------------------------------------------------------------

VRWSOAPHandleMgr::~VRWSOAPHandleMgr() { clear(); }

// Stores what lend needs to make new handles. The member is kept as a plain pointer and must
// outlive this manager's use.
void VRWSOAPHandleMgr::configure(VRWSOAPServiceFactory* factory, VRWSOAPMember* member,
                                 int poolSize, int idleTimeout, int timeout,
                                 const std::string& secure, const std::string& authorization) {
    std::lock_guard<std::mutex> lock(mutex_);
    authorization_ = authorization;
    factory_ = factory;
    member_ = member;
    poolSize_ = poolSize;
    idleTimeout_ = idleTimeout;
    timeout_ = timeout;
    secure_ = secure;
}

// Takes the most recently returned handle first and makes a new one when the pool has none fit for
// use. The caller owns the result until it gives it to returnHandle or deletes it. Null means that
// no stub could be created.
VRWSOAPHandle* VRWSOAPHandleMgr::lend() {
    std::vector<VRWSOAPHandle*> stale;
    VRWSOAPHandle* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        time_t now = now_seconds();
        while (!idle_.empty()) {
            VRWSOAPHandle* c = idle_.back();
            idle_.pop_back();
            // With a limit of 240, a handle idle for 240 seconds is still used and one idle for
            // 241 is dropped. A limit of 0 turns ageing off.
            if (idleTimeout_ > 0 && now - c->idleSince_ > idleTimeout_) {
                stale.push_back(c);
                continue;
            }
            h = c;
            break;
        }
    }
    // Deleted after the lock is released, so other threads do not wait for the clean-up.
    for (VRWSOAPHandle* s : stale) {
        delete s;
    }
    if (h != nullptr) {
        // The previous call may have set its own time-out on this handle, so the pool's value is
        // put back.
        h->setTimeout(timeout_);
        return h;
    }
    VRWSOAPStub* stub = factory_ != nullptr ? factory_->createServiceStub() : nullptr;
    if (stub == nullptr) {
        return nullptr;
    }
    if (!secure_.empty()) {
        factory_->setSecure(stub, secure_.c_str());
    }
    stub->setEndpoint(member_->url.c_str());
    stub->setTimeout(timeout_);
    if (!authorization_.empty()) {
        stub->setTransportProperty("Authorization", authorization_.c_str());
    }
    return new VRWSOAPHandle(stub, member_);
}

// Takes the handle over in every case. One whose last exchange got no answer is deleted instead of
// pooled, as is one that finds the pool full; a pool size of 0 therefore keeps none.
void VRWSOAPHandleMgr::returnHandle(VRWSOAPHandle* container) {
    if (container == nullptr) {
        return;
    }
    if (container->axisHandle()->answered()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (static_cast<int>(idle_.size()) < poolSize_) {
            container->idleSince_ = now_seconds();
            idle_.push_back(container);
            return;
        }
    }
    delete container;
}

// Handles on loan are not affected; they come back through returnHandle later.
void VRWSOAPHandleMgr::clear() {
    std::vector<VRWSOAPHandle*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(idle_);
    }
    for (VRWSOAPHandle* h : all) {
        delete h;
    }
}

// ---- Cluster ----------------------------------------------------------------------------

VRWSOAPCluster::~VRWSOAPCluster() { shutdown(); }

// The default accepts the configuration. initialize calls it after the members are built and
// before the monitor starts, and a non-zero result makes initialize fail.
uint32_t VRWSOAPCluster::configure(const char*, const vrw_soap_config_interface_t*) { return 0; }

bool VRWSOAPCluster::readValues(const vrw_soap_config_interface_t* config, const char* qualifier,
                                const char* key, std::vector<std::string>* values, bool* failed) {
    // The cluster's own stanza first, then the stanza of all clusters.
    int rc = vrw_soap_config_values(config, stanza_.c_str(), qualifier, key, values);
    // The second lookup happens only when the first reports 1, nothing found. A result of 2 is a
    // failed read and goes to the caller through *failed instead of being hidden by the general
    // stanza.
    if (rc == 1 && qualifier != nullptr) {
        rc = vrw_soap_config_values(config, stanza_.c_str(), nullptr, key, values);
    }
    *failed = rc == 2;
    return rc == 0;
}

// Gives the first of several values. When it returns false, *failed tells a failed read from an
// absent entry.
bool VRWSOAPCluster::readValue(const vrw_soap_config_interface_t* config, const char* qualifier,
                               const char* key, std::string* value, bool* failed) {
    std::vector<std::string> values;
    if (!readValues(config, qualifier, key, &values, failed)) {
        return false;
    }
    *value = values.front();
    return true;
}

// Reads the configuration, builds the members in priority order and starts the monitor last. The
// error returns all come before the monitor starts, so a failed cluster has no thread running. The
// member list is not changed afterwards, which is why other methods walk it without a lock.
uint32_t VRWSOAPCluster::initialize(const char* name, VRWSOAPServiceFactory* factory,
                                    VRWSOAPTrace* trace,
                                    const vrw_soap_config_interface_t* config) {
    name_ = name != nullptr ? name : "";
    factory_ = factory;
    trace_ = trace;
    stanza_ = factory->clusterStanzaName();
    bool failed = false;
    std::vector<std::string> servers;
    if (!readValues(config, name, "server", &servers, &failed)) {
        if (!failed) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kItemMissing, "%s%s",
                    (stanza_ + ":" + name_).c_str(), "server");
            vrw_soap_config_log_place(config, stanza_.c_str(), name, "server", VRW_SVC_ERROR);
        }
        return VRWSOAP_CONFIG_FAILED;
    }
    // An absent entry gives the fallback and counts as success; a failed read, a malformed number
    // or one below the minimum makes it return false. With a minimum of 1, a time-out of "0" is
    // refused.
    auto read_int = [&](const char* key, int fallback, int minimum, int* out) {
        std::string text;
        bool f = false;
        if (!readValue(config, name, key, &text, &f)) {
            *out = fallback;
            return !f;
        }
        int v = 0;
        if (!to_int(text, &v) || v < minimum) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBadInteger, "%s%s%s", text.c_str(), key,
                    (stanza_ + ":" + name_).c_str());
            vrw_soap_config_log_place(config, stanza_.c_str(), name, key, VRW_SVC_ERROR);
            return false;
        }
        *out = v;
        return true;
    };
    int pool = 10;
    int idle = 240;
    if (!read_int("timeout", 30, 1, &timeout_) || !read_int("handle-pool-size", 10, 0, &pool) ||
        !read_int("handle-idle-timeout", 240, 0, &idle)) {
        return VRWSOAP_CONFIG_FAILED;
    }
    std::string baUser;
    std::string baPassword;
    bool f = false;
    readValue(config, name, "basic-auth-user", &baUser, &f);
    readValue(config, name, "basic-auth-passwd", &baPassword, &f);
    std::string authorization;
    if (!baUser.empty()) {
        // The header value is built once here and handed to the member pools, which set it on each
        // new stub. An empty user name means no Authorization header, even if a password is
        // configured.
        std::string pair = baUser + ":" + baPassword;
        char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                  static_cast<uint32_t>(pair.size()));
        if (b64 == nullptr) {
            return VRWSOAP_CONFIG_FAILED;
        }
        authorization = std::string("Basic ") + b64;
        free(b64);
    }
    std::string secure;
    bool haveKeyFile = false;
    bool haveStash = false;
    // The entries found are joined as "key=value;" into one string, used both for the TLS
    // environment below and for the stubs the pools create.
    for (const char* key : {"ssl-keyfile", "ssl-keyfile-stash", "ssl-keyfile-label",
                            "ssl-valid-server-dn", "ssl-fips-enabled"}) {
        std::string v;
        bool f = false;
        if (readValue(config, name, key, &v, &f)) {
            secure += std::string(key) + "=" + v + ";";
            haveKeyFile = haveKeyFile || (std::string_view(key) == "ssl-keyfile" && !v.empty());
            haveStash = haveStash || (std::string_view(key) == "ssl-keyfile-stash" && !v.empty());
        }
    }
    for (const std::string& line : servers) {
        auto member = std::make_unique<VRWSOAPMember>();
        std::string url = line;
        size_t comma = line.find(',');
        if (comma != std::string::npos && line.find("://") > comma) {
            int p = 0;
            if (!to_int(line.substr(0, comma), &p) || p < 1 || p > 9) {
                VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBadInteger, "%s%s%s", line.c_str(),
                        "server", (stanza_ + ":" + name_).c_str());
                vrw_soap_config_log_place(config, stanza_.c_str(), name, "server", VRW_SVC_ERROR);
                return VRWSOAP_CONFIG_FAILED;
            }
            member->priority = p;
            url = line.substr(comma + 1);
            while (!url.empty() && url.front() == ' ') {
                url.erase(0, 1);
            }
        }
        VRWSOAPUrl parsed;
        if (!vrwsoap_parse_url(url, &parsed)) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kMemberRefused, "%s%s", url.c_str(),
                    name_.c_str());
            vrw_soap_config_log_place(config, stanza_.c_str(), name, "server", VRW_SVC_ERROR);
            return VRWSOAP_CONFIG_FAILED;
        }
        if (parsed.secure && !haveKeyFile) {
            // Without a key database no server certificate can be verified.
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kNoKeyFile, "%s%s", url.c_str(),
                    name_.c_str());
            vrw_soap_config_log_place(config, stanza_.c_str(), name, "ssl-keyfile",
                                      VRW_SVC_ERROR);
            return VRWSOAP_CONFIG_FAILED;
        }
        if (!parsed.secure && !baUser.empty()) {
            // Basic credentials are never sent in clear.
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBasicInClear, "%s%s", url.c_str(),
                    name_.c_str());
            vrw_soap_config_log_place(config, stanza_.c_str(), name, "basic-auth-user",
                                      VRW_SVC_ERROR);
            return VRWSOAP_CONFIG_FAILED;
        }
        // A plain URL is allowed when no basic user is set, but it is reported as a warning.
        if (!parsed.secure) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_WARNING, kMemberUnprotected, "%s%s", url.c_str(),
                    name_.c_str());
        }
        member->config.useSSL_ = parsed.secure;
        member->config.baUser_ = baUser;
        member->config.baPassword_ = baPassword;
        member->config.timeout_ = timeout_;
        if (parsed.secure) {
            // The remaining array elements are null. Either of the two steps below can fail, and
            // both then leave trvEnv_ null with the reason in why.
            const char* settings[8] = {secure.c_str()};
            VRWSOAPTlsSettings tls;
            std::string why;
            if (VRWSOAPTlsSettings::fromSecureSettings(settings, &tls, &why)) {
                member->config.trvEnv_ = VRWSOAPTlsEnvironment::get(tls, &why);
            }
            if (member->config.trvEnv_ == nullptr) {
                VRWSOAP_TRACE(trace_, 1, "Cluster %s: member %s: %s\n", name_.c_str(),
                              url.c_str(), why.c_str());
                if (!haveStash) {
                    // The key database did not open without its stash file.
                    VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kItemMissing, "%s%s",
                            (stanza_ + ":" + name_).c_str(), "ssl-keyfile-stash");
                    vrw_soap_config_log_place(config, stanza_.c_str(), name,
                                              "ssl-keyfile-stash", VRW_SVC_ERROR);
                    return VRWSOAP_CONFIG_FAILED;
                }
                VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kTlsUnusable, "%s%s%s", url.c_str(),
                        name_.c_str(), why.c_str());
                vrw_soap_config_log_place(config, stanza_.c_str(), name, "ssl-keyfile",
                                          VRW_SVC_ERROR);
                return VRWSOAP_CONFIG_FAILED;
            }
        }
        member->url = url;
        // The raw member pointer stays valid through the push_back and the sort below, as those
        // move the unique_ptr and not the member it owns.
        member->handles.configure(factory, member.get(), pool, idle, timeout_, secure,
                                  authorization);
        members_.push_back(std::move(member));
    }
    // Highest priority first. The sort is stable, so members of equal priority keep their
    // configured order, and candidates can rely on equal priorities being neighbours.
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a->priority > b->priority; });
    uint32_t st = configure(name, config);
    if (st != 0) {
        return st;
    }
    startMonitor();
    return 0;
}

bool VRWSOAPCluster::available() const {
    for (const auto& m : members_) {
        if (m->up.load()) {
            return true;
        }
    }
    return false;
}

// Lists the members that are up, grouped by falling priority, with a rotating start inside a group
// to spread the calls. With A and B at 9, C at 5 and turn 1, the order is B, A, C; with turn 2 it
// is A, B, C.
std::vector<VRWSOAPMember*> VRWSOAPCluster::candidates() {
    std::vector<VRWSOAPMember*> out;
    unsigned turn = turn_.fetch_add(1);
    size_t i = 0;
    while (i < members_.size()) {
        size_t j = i;
        while (j < members_.size() && members_[j]->priority == members_[i]->priority) {
            ++j;
        }
        std::vector<VRWSOAPMember*> group;
        for (size_t k = i; k < j; ++k) {
            if (members_[k]->up.load()) {
                group.push_back(members_[k].get());
            }
        }
        // An empty group must be skipped, as the modulo below would divide by zero.
        if (!group.empty()) {
            std::rotate(group.begin(), group.begin() + static_cast<long>(turn % group.size()),
                        group.end());
            out.insert(out.end(), group.begin(), group.end());
        }
        i = j;
    }
    return out;
}

void VRWSOAPCluster::memberFailed(VRWSOAPMember* member, const std::string& why) {
    // The exchange lets one of several threads that fail at the same time do the logging and clear
    // the pool. The flag is already false when available() is asked, so that answer is about the
    // other members.
    if (member->up.exchange(false)) {
        VRWSOAP_TRACE(trace_, 3, "Cluster %s: member %s is not reachable\n", name_.c_str(),
                      member->url.c_str());
        // The others take its calls only when one of them answers.
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_WARNING, available() ? kMemberLost : kClusterLost,
                "%s%s%s", member->url.c_str(), name_.c_str(),
                why.empty() ? "no answer" : why.c_str());
        member->handles.clear();
    }
    // Taken only now, so callers must not hold mutex_. The flag remembers that no member was up,
    // which memberAnswered later turns into a recovery.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!available()) {
        wasUnavailable_ = true;
    }
    wake_.notify_all();
}

// Called for an answer of any kind, including one that carries an error. Like memberFailed it
// locks mutex_ itself.
void VRWSOAPCluster::memberAnswered(VRWSOAPMember* member) {
    if (!member->up.exchange(true)) {
        VRWSOAP_TRACE(trace_, 3, "Cluster %s: member %s answers again\n", name_.c_str(),
                      member->url.c_str());
        member->markBack();  // its return is logged at the first call it serves, once
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer after a total loss requests the recovery once. The callbacks run on the
    // monitor thread, not on the thread whose call was answered.
    if (wasUnavailable_) {
        wasUnavailable_ = false;
        recoveryDue_ = true;
        wake_.notify_all();
    }
}

void VRWSOAPCluster::memberServed(VRWSOAPMember* member, const std::string& operation) {
    // The relaxed read spares the usual case, a member without failures, the mutex; markServed
    // decides again under the lock.
    if (member->failing.load(std::memory_order_relaxed) && member->markServed(operation)) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_NOTICE, kMemberBack, "%s%s", member->url.c_str(),
                name_.c_str());
    }
}

// The operations of failedOperations; the empty name stands for any operation (the member
// answers again after it did not, and none of its answers has failed since).
bool VRWSOAPMember::markFailing(const std::string& operation) {
    std::lock_guard<std::mutex> lock(failingMutex);
    // True for the first failure of a run, and for the first one after markBack. Erasing the empty
    // name means that from now on one of the operations that failed has to succeed.
    const bool first = !failing.exchange(true) || failedOperations.erase("") != 0;
    failedOperations.insert(operation);
    return first;
}

bool VRWSOAPMember::markServed(const std::string& operation) {
    std::lock_guard<std::mutex> lock(failingMutex);
    // If "a" has failed, a successful "b" changes nothing, while a successful "a" clears the whole
    // set and returns true, so the return is logged once.
    if (failedOperations.count(operation) == 0 && failedOperations.count("") == 0) {
        return false;
    }
    failedOperations.clear();
    return failing.exchange(false);
}

// Replaces earlier failures by the empty name, so the next operation served, whatever its name,
// counts as the member's return.
void VRWSOAPMember::markBack() {
    std::lock_guard<std::mutex> lock(failingMutex);
    failedOperations = {""};
    failing.store(true);
}

// Requests the same recovery as after a total loss, although the members may have been up
// throughout.
void VRWSOAPCluster::registrationLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    recoveryDue_ = true;
    wake_.notify_all();
}

// The handle is the address of the stored entry, and deregisterRecoveryCallback finds the entry by
// comparing addresses, so entries must stay where they are while registered.
void* VRWSOAPCluster::registerRecoveryCallback(RecoveryFn fn, void* context, int) {
    if (fn == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    recoveries_.push_back(Recovery{fn, context});
    return &recoveries_.back();
}

void VRWSOAPCluster::deregisterRecoveryCallback(void* handle) {
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    for (auto it = recoveries_.begin(); it != recoveries_.end(); ++it) {
        if (&*it == handle) {
            recoveries_.erase(it);
            return;
        }
    }
}

void VRWSOAPCluster::runRecovery() {
    VRWSOAP_TRACE(trace_, 3, "Cluster %s has recovered\n", name_.c_str());
    // Held while the callbacks run, so a deregistered callback is no longer running once
    // deregisterRecoveryCallback returns. A callback must not register or deregister itself, as
    // that would lock this mutex twice.
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    for (const Recovery& r : recoveries_) {
        r.fn(r.context);
    }
}

void VRWSOAPCluster::startMonitor() {
    monitor_ = std::thread([this] { monitorBody(); });
}

// The caller holds the lock on entry and again on return, but it is released during the exchange,
// so stopping_ and other guarded state may have changed by then.
bool VRWSOAPCluster::pingMember(VRWSOAPMember* member, std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<VRWSOAPCall> ping(factory_->createPingCall(member));
    if (ping == nullptr) {
        return true;  // nothing tells: taken as answering
    }
    ping->setProbe();
    // With a cluster time-out of 30 the ping waits 2 seconds, with one of 1 it waits 1.
    ping->setTimeout(std::min(kPingTimeout, timeout_));
    // Published while the lock is held, so shutdown can abort the ping. The shared pointer keeps
    // the call alive for that.
    pingInProgress_ = ping;
    // The exchange may take seconds and can call back into memberAnswered, which locks mutex_
    // itself.
    lock.unlock();
    VRWSOAPHandleRef ref;
    bool answered = false;
    const bool up = member->up.load();
    // A member that was down is marked up by the ping's answer; one that is up is marked down
    // by the caller, with the reason.
    uint32_t st = ping->execute(up ? nullptr : this, &ref, &answered);
    ref.giveBack();
    lock.lock();
    pingInProgress_.reset();
    // A member that was down is up again only once its ping succeeds; one that holds calls is
    // alive as long as it answers at all.
    return up ? answered : st == 0;
}

// Looks for members that are up but have held a call for kBusyAfter or longer, and pings them. The
// lock is held on entry and on return, and is released around the slow steps.
void VRWSOAPCluster::checkBusyMembers(std::unique_lock<std::mutex>& lock) {
    for (const auto& owned : members_) {
        VRWSOAPMember* m = owned.get();
        const auto now = std::chrono::steady_clock::now();
        if (!m->up.load() || now - m->lastCheck < kBusyAfter) {
            continue;
        }
        bool busy = false;
        {
            std::lock_guard<std::mutex> calls(m->callsMutex);
            for (const auto& c : m->calls) {
                busy = busy || now - c.second >= kBusyAfter;
            }
        }
        if (!busy) {
            continue;
        }
        // Set before the ping, so the pause between two checks counts from its start.
        m->lastCheck = now;
        if (pingMember(m, lock) || stopping_) {
            continue;
        }
        // Hung: down for every call, and the calls it holds go elsewhere.
        lock.unlock();
        memberFailed(m, "it holds calls but did not answer a ping within " +
                            std::to_string(std::min(kPingTimeout, timeout_)) + " seconds");
        lock.lock();
        // A call takes itself off this list under the same mutex before it ends, so the pointers
        // are alive here. abortExchange breaks only the exchange under way, and the call then goes
        // on to its next candidate.
        std::lock_guard<std::mutex> calls(m->callsMutex);
        for (const auto& c : m->calls) {
            c.first->abortExchange();
        }
    }
}

// The monitor thread. It holds mutex_ except while it waits, pings, runs callbacks or reports a
// member's state. A due recovery goes before the next wait and the pings.
void VRWSOAPCluster::monitorBody() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(kPingInterval);
    while (!stopping_) {
        if (recoveryDue_) {
            recoveryDue_ = false;
            lock.unlock();
            runRecovery();
            lock.lock();
            continue;
        }
        // A wake-up may come early or for no reason; that is harmless, since the ping of down
        // members goes by nextPing and not by the number of wake-ups.
        wake_.wait_for(lock, kCheckEvery);
        if (stopping_ || recoveryDue_) {
            continue;
        }
        checkBusyMembers(lock);
        if (stopping_ || std::chrono::steady_clock::now() < nextPing) {
            continue;
        }
        nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(kPingInterval);
        for (const auto& owned : members_) {
            VRWSOAPMember* m = owned.get();
            if (m->up.load()) {
                continue;
            }
            bool ok = pingMember(m, lock);
            if (stopping_) {
                break;
            }
            // This covers a member for which no ping call could be made and which is taken as
            // answering. After a real ping, execute has already reported the answer, and the
            // second report changes nothing.
            if (ok) {
                lock.unlock();
                memberAnswered(m);
                lock.lock();
            }
        }
    }
}

// Can be called repeatedly, as the thread is joined only while joinable. It must not run on the
// monitor thread, so a recovery callback must not call it.
void VRWSOAPCluster::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (pingInProgress_ != nullptr) {
            pingInProgress_->abort();
        }
        wake_.notify_all();
    }
    // Joined without mutex_, which the monitor needs to reach its stop test. The pools are emptied
    // only after that, when no ping can return a handle to them.
    if (monitor_.joinable()) {
        monitor_.join();
    }
    for (auto& m : members_) {
        m->handles.clear();
    }
}

// ---- Cluster manager --------------------------------------------------------------------

VRWSOAPClusterMgr::~VRWSOAPClusterMgr() { shutdown(); }

// Must come before addCluster, which fails as long as no factory is set.
uint32_t VRWSOAPClusterMgr::initialize(VRWSOAPServiceFactory* factory, VRWSOAPTrace* trace) {
    if (factory == nullptr) {
        return VRWSOAP_GENERAL_FAILURE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    factory_ = factory;
    trace_ = trace;
    return 0;
}

// Returns the cluster of that name, or builds one when create is set. For an existing cluster the
// configuration passed in is ignored. The manager keeps ownership, so *cluster is valid until
// shutdown.
uint32_t VRWSOAPClusterMgr::addCluster(const char* name, bool create,
                                       const vrw_soap_config_interface_t* config,
                                       VRWSOAPCluster** cluster) {
    *cluster = nullptr;
    if (name == nullptr) {
        return VRWSOAP_CONFIG_FAILED;
    }
    // Held through the initialisation too, so two threads asking for the same new name cannot both
    // build it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (factory_ == nullptr) {
        return VRWSOAP_GENERAL_FAILURE;
    }
    for (const auto& c : clusters_) {
        if (strcmp(c->getName(), name) == 0) {
            *cluster = c.get();
            return 0;
        }
    }
    if (!create) {
        return VRWSOAP_CONFIG_FAILED;
    }
    std::unique_ptr<VRWSOAPCluster> c(factory_->createCluster());
    if (c == nullptr) {
        return 0x38cf0096;
    }
    // On failure the new cluster is destroyed here and was not yet in the list, so a later call
    // can try the name again.
    uint32_t st = c->initialize(name, factory_, trace_, config);
    if (st != 0) {
        return st;
    }
    *cluster = c.get();
    clusters_.push_back(std::move(c));
    return 0;
}

void VRWSOAPClusterMgr::shutdown() {
    std::vector<std::unique_ptr<VRWSOAPCluster>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(clusters_);
    }
    // Stopping joins threads and may take time, so it is done on the swapped-out list without the
    // manager's lock. The clusters are destroyed on return.
    for (auto& c : all) {
        c->shutdown();
    }
}

// ---- Calls ------------------------------------------------------------------------------

VRWSOAPCall::VRWSOAPCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace)
    : trace_(trace), name_(name != nullptr ? name : ""), flag_(flag), member_(member) {}

VRWSOAPCall::~VRWSOAPCall() = default;

// Ends the whole call: aborted_ stays set, so no further member is tried and a later execute of
// this object is refused too.
void VRWSOAPCall::abort() {
    std::lock_guard<std::mutex> lock(activeMutex_);
    aborted_ = true;
    if (active_ != nullptr) {
        active_->axisHandle()->abort();
    }
}

// Leaves aborted_ alone, so executeV sees a member that did not answer and tries the next one.
void VRWSOAPCall::abortExchange() {
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (active_ != nullptr) {
        active_->axisHandle()->abort();
    }
}

uint32_t VRWSOAPCall::execute(VRWSOAPCluster* cluster, VRWSOAPHandleRef* ref, bool* answered,
                              ...) {
    va_list args;
    va_start(args, answered);
    uint32_t st = executeV(cluster, ref, answered, args);
    va_end(args);
    return st;
}

// Tries the members in turn until one answers. An answer that carries an error also ends the
// search, so an operation is not repeated elsewhere after a server has replied. On an answer the
// handle passes to the caller through ref, to be given back; otherwise ref stays empty.
uint32_t VRWSOAPCall::executeV(VRWSOAPCluster* cluster, VRWSOAPHandleRef* ref, bool* answered,
                               va_list args) {
    if (answered != nullptr) {
        *answered = false;
    }
    ref->handle = nullptr;
    ref->mgr = nullptr;
    answeredMember_ = nullptr;
    std::vector<VRWSOAPMember*> members;
    // A call bound to a member tries that one alone. With neither a member nor a cluster the list
    // is empty and the result stays VRWSOAP_SERVICE_UNAVAILABLE.
    if (member_ != nullptr) {
        members.push_back(member_);
    } else if (cluster != nullptr) {
        members = cluster->candidates();
    }
    uint32_t result = VRWSOAP_SERVICE_UNAVAILABLE;
    for (VRWSOAPMember* m : members) {
        VRWSOAPHandle* h = m->handles.lend();
        if (h == nullptr) {
            result = 0x38cf0096;
            break;
        }
        if (timeout_ > 0) {
            h->setTimeout(timeout_);
        }
        {
            // The test and the assignment share one lock with abort, so no abort is lost: an
            // earlier one is seen here, a later one finds active_.
            std::lock_guard<std::mutex> lock(activeMutex_);
            if (aborted_) {
                delete h;
                result = 0x38a0a13c;
                break;
            }
            active_ = h;
        }
        {
            // Lets the monitor see how long this member has held the call, and gives it the call
            // to interrupt.
            std::lock_guard<std::mutex> lock(m->callsMutex);
            m->calls.emplace_back(this, std::chrono::steady_clock::now());
        }
        va_list copy;
        // soapCall uses up its argument list, so a retry at the next member needs a fresh copy.
        va_copy(copy, args);
        result = soapCall(h, m->url.c_str(), copy);
        va_end(copy);
        bool was_aborted;
        {
            std::lock_guard<std::mutex> lock(activeMutex_);
            active_ = nullptr;
            was_aborted = aborted_;
        }
        {
            std::lock_guard<std::mutex> lock(m->callsMutex);
            auto& calls = m->calls;
            calls.erase(std::find_if(calls.begin(), calls.end(),
                                     [this](const auto& c) { return c.first == this; }));
        }
        if (h->axisHandle()->answered()) {
            if (answered != nullptr) {
                *answered = true;
            }
            if (cluster != nullptr) {
                cluster->memberAnswered(m);
            }
            answeredMember_ = m;
            ref->handle = h;
            ref->mgr = &m->handles;
            // For a call with flag_ set, an error that hasRecovered accepts makes the monitor run
            // the recovery callbacks.
            if (result != 0 && flag_ && cluster != nullptr && hasRecovered(result)) {
                cluster->registrationLost();
            }
            break;
        }
        VRWSOAP_TRACE(trace_, 4, "%s: no answer from %s: %s\n", name_.c_str(), m->url.c_str(),
                      h->axisHandle()->lastError().c_str());
        // The text is copied because the handle that holds it is deleted on the next line.
        std::string why = h->axisHandle()->lastError();
        delete h;
        // An aborted exchange says nothing about the member, so it is not marked down.
        if (was_aborted) {
            break;
        }
        if (cluster != nullptr) {
            cluster->memberFailed(m, why);
        }
    }
    {
        // A call ended by the stop is no failure of the server's: nothing to map or log.
        std::lock_guard<std::mutex> lock(activeMutex_);
        if (aborted_ && result != 0) {
            return result;
        }
    }
    uint32_t st =
        result == 0 ? 0
                    : mapError(cluster != nullptr ? cluster->getName() : "", name_.c_str(), result);
    // Judged on the mapped status. Pings are left out, so a member's return is logged at a real
    // call.
    if (st == 0 && !probe_ && answeredMember_ != nullptr && cluster != nullptr) {
        cluster->memberServed(answeredMember_, name_);
    }
    return st;
}

// ---- Call queue -------------------------------------------------------------------------

VRWSOAPCallQueue::~VRWSOAPCallQueue() { shutdown(); }

// Stops an earlier run first, so the queue can be started again. The new thread blocks on mutex_
// until started_ is set.
uint32_t VRWSOAPCallQueue::initialize(VRWSOAPCluster* cluster, VRWSOAPTrace* trace) {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    cluster_ = cluster;
    trace_ = trace;
    stopping_ = false;
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error&) {
        return VRWSOAP_GENERAL_FAILURE;
    }
    started_ = true;
    return 0;
}

// On 0 the queue owns the call and deletes it in the end; on failure it remains the caller's. A
// negative delay counts as 0.
uint32_t VRWSOAPCallQueue::queueRequest(VRWSOAPCall* call, int delaySeconds) {
    if (call == nullptr) {
        return VRWSOAP_GENERAL_FAILURE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) {
        return VRWSOAP_GENERAL_FAILURE;
    }
    if (calls_.size() >= kMaxQueued) {
        return 0x38cf0096;
    }
    call->due_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, delaySeconds));
    call->attempts_ = 0;
    calls_.push_back(call);
    wake_.notify_all();
    return 0;
}

size_t VRWSOAPCallQueue::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call being executed is in running_ and no longer in calls_, so it is added here.
    return calls_.size() + (running_ != nullptr ? 1 : 0);
}

void VRWSOAPCallQueue::body() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (calls_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // The earliest due time wins, and among equal times the one queued first. The calls are
        // not kept sorted, so this scans them all.
        auto first = std::min_element(calls_.begin(), calls_.end(),
                                      [](VRWSOAPCall* a, VRWSOAPCall* b) { return a->due_ < b->due_; });
        auto now = std::chrono::steady_clock::now();
        if ((*first)->due_ > now) {
            // Queueing another call ends this wait, and the choice is made again in case the new
            // one is due sooner.
            wake_.wait_until(lock, (*first)->due_);
            continue;
        }
        VRWSOAPCall* call = *first;
        calls_.erase(first);
        running_ = call;
        lock.unlock();
        VRWSOAPHandleRef ref;
        bool answered = false;
        uint32_t st = call->execute(cluster_, &ref, &answered);
        ref.giveBack();
        lock.lock();
        running_ = nullptr;
        // A call caught by the stop is deleted without its completion being called.
        if (stopping_) {
            delete call;
            break;
        }
        // Only calls without a completion function are retried, and only when no member answered;
        // an error answer counts as delivered. The delays run 1, 2, 4 seconds and so on up to 64,
        // limited by kMaxRetryDelay.
        if (call->completion_ == nullptr && !answered) {
            // Not delivered: try again later, waiting longer each time.
            int delay = std::min(kMaxRetryDelay, 1 << std::min(call->attempts_, 6));
            call->attempts_++;
            call->due_ = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
            VRWSOAP_TRACE(trace_, 5, "%s: not delivered (0x%x), retrying in %d s\n", call->name(),
                          st, delay);
            calls_.push_back(call);
            continue;
        }
        lock.unlock();
        // Run without the lock, so the completion may queue another call. The call is deleted
        // right after it and must not be kept.
        if (call->completion_ != nullptr) {
            call->completion_(call, st, call->completionContext_);
        }
        delete call;
        lock.lock();
    }
}

// Aborts the running call, waits for the thread and deletes what is left without calling
// completions. It must not be called from a completion, which runs on the thread being joined.
void VRWSOAPCallQueue::shutdown() {
    std::deque<VRWSOAPCall*> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            return;
        }
        stopping_ = true;
        if (running_ != nullptr) {
            running_->abort();
        }
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(calls_);
    started_ = false;
    for (VRWSOAPCall* c : left) {
        delete c;
    }
}
