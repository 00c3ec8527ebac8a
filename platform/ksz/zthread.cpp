#include "platform/ksz/zthread.h"

#include <chrono>
#include <system_error>

ZThread_7_0_0::~ZThread_7_0_0() { join(); }

bool ZThread_7_0_0::start() {
    join();
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ZThread_7_0_0::join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

bool ZCondition_7_0_0::wait(uint32_t seconds) {
    std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
    bool woken = m_cond.wait_for(held, std::chrono::seconds(seconds)) == std::cv_status::no_timeout;
    held.release();
    return woken;
}
