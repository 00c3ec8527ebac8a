/*
 * Queues idle reports and sends them from one worker thread. byId_ owns the waiting reports and
 * byDue_ orders them by time through pointers to byId_'s keys, so both change together under
 * mutex_. body() takes the earliest report out of both maps, sends it with the mutex released, and
 * puts it back with a delay if it failed and nothing newer overtook it.
 */
#include "webruntime/dsess/client/ksv_idle_reports.h"

#include <algorithm>
#include <system_error>

#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/dsess/client/ksv_soap_calls.h"
#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kReportsFull = 0x38a0a19b;  // NTXDS0411W
constexpr int kMaxRetryDelay = 60;              // seconds

}  // namespace

uint32_t VRWKSVIdleReports::start(VRWSOAPCluster* cluster, const std::string& replica,
                                  const std::string& set, const std::string& instance) {
    // Allows a restart on another cluster: assigning to a thread object that is still joinable
    // would end the process. It runs before the lock because shutdown() takes mutex_ itself.
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    cluster_ = cluster;
    replica_ = replica;
    set_ = set;
    instance_ = instance;
    stopping_ = false;
    try {
        thread_ = std::thread([this] { body(); });
    } catch (const std::system_error&) {
        return KSV_GENERAL_FAILURE;
    }
    started_ = true;
    return 0;
}

void VRWKSVIdleReports::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            return;
        }
        stopping_ = true;
        if (sending_ != nullptr) {
            // Aborts the call on its way, so that the join below need not wait for its answer. The
            // join happens without mutex_, which body() needs in order to finish.
            sending_->abort();
        }
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    byDue_.clear();
    byId_.clear();
    started_ = false;
}

void VRWKSVIdleReports::add(const std::string& id, uint64_t take, Clock::time_point due,
                            int attempts) {
    auto [it, fresh] = byId_.try_emplace(id);
    if (!fresh) {
        // Just the old time entry goes; the map node stays, so the address of its key remains
        // valid for the new entry.
        byDue_.erase(it->second.due);
    }
    it->second.take = take;
    it->second.attempts = attempts;
    it->second.due = byDue_.emplace(due, &it->first);
    // A wake-up is needed only when this report is now the earliest; otherwise the worker already
    // wakes in time.
    if (byDue_.begin() == it->second.due) {
        wake_.notify_all();
    }
}

uint32_t VRWKSVIdleReports::report(const std::string& id, uint64_t take, Clock::time_point due) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || stopping_) {
        return KSV_GENERAL_FAILURE;
    }
    // Replacing a report adds none, so it is allowed at the bound: with bound 2 and a and b
    // waiting, b is accepted and c refused.
    if (byId_.size() >= bound_ && byId_.count(id) == 0) {
        if (!warned_) {
            warned_ = true;
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_WARNING, kReportsFull, "%d%s",
                    static_cast<int>(byId_.size()), set_.c_str());
        }
        return KSV_GENERAL_FAILURE;
    }
    add(id, take, due, 0);
    return 0;
}

void VRWKSVIdleReports::withdraw(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sending_ != nullptr && sendingId_ == id) {
        // The report has left the maps and cannot be recalled, but the mark keeps body() from
        // queueing it again after a failure.
        sendingWithdrawn_ = true;
    }
    auto it = byId_.find(id);
    if (it == byId_.end()) {
        return;
    }
    byDue_.erase(it->second.due);
    byId_.erase(it);
}

size_t VRWKSVIdleReports::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return byId_.size() + (sending_ != nullptr ? 1 : 0);
}

void VRWKSVIdleReports::setBound(size_t bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    bound_ = bound;
}

void VRWKSVIdleReports::body() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (byDue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // A copy: the entry may go while the thread waits.
        if (const Clock::time_point due = byDue_.begin()->first; due > Clock::now()) {
            wake_.wait_until(lock, due);
            continue;
        }
        auto first = byId_.find(*byDue_.begin()->second);
        // Copied before the erasures, since the key it comes from dies with the map entry; the
        // call uses this text while the mutex is released.
        sendingId_ = first->first;
        const uint64_t take = first->second.take;
        const int attempts = first->second.attempts;
        byDue_.erase(byDue_.begin());
        byId_.erase(first);
        if (byId_.size() < bound_) {
            warned_ = false;
        }
        VRWKSVIdleTimeout call(replica_.c_str(), set_.c_str(), sendingId_.c_str());
        call.setMember(instance_, take);
        sending_ = &call;
        sendingWithdrawn_ = false;
        lock.unlock();
        VRWSOAPHandleRef ref;
        bool answered = false;
        uint32_t st = call.execute(cluster_, &ref, &answered);
        ref.giveBack();
        lock.lock();
        // Cleared under the mutex before the call object goes out of scope, so shutdown() cannot
        // abort a dead call.
        sending_ = nullptr;
        // Not delivered, or the server could not complete it (its store is down): again
        // later, waiting longer each time. The take makes a report that arrives twice count
        // once.
        if ((!answered || st == KSV_SERVER_ERROR) && !stopping_ && !sendingWithdrawn_ &&
            byId_.count(sendingId_) == 0) {
            // Attempts 0, 1, 2 give 1, 2, 4 seconds; attempt 5 gives 32, and from 6 on 64 is cut
            // to 60. The inner limit also keeps the shift small.
            int delay = std::min(kMaxRetryDelay, 1 << std::min(attempts, 6));
            KSV_TRACE(5, "idleTimeout: not delivered (0x%x), again in %d s\n", st, delay);
            add(sendingId_, take, Clock::now() + std::chrono::seconds(delay), attempts + 1);
        }
    }
}
