#include "webplugin/proxy/module/modules/handshake/handshake_store.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "webplugin/core/threads/clock.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

GTWHandshakeStoreBase::~GTWHandshakeStoreBase() {
    // The typed layer stops the store in its own destructor, while its table still exists.
}

int GTWHandshakeStoreBase::startConnectionStore(int* sysError) {
    *sysError = 0;
    if (!initTable())
        return static_cast<int>(GTW_S_NO_MEMORY);
    m_tableReady = true;
    m_stop = false;
    try {
        if (s_failThreadStart != 0) {
            const int e = s_failThreadStart;
            s_failThreadStart = 0;
            throw std::system_error(e, std::generic_category());
        }
        m_thread = std::thread([this] { expiryLoop(); });
    } catch (const std::system_error& e) {
        *sysError = e.code().value() != 0 ? e.code().value() : EAGAIN;
        m_tableReady = false;
        freeTable();
        return static_cast<int>(GTW_S_THREAD_INIT);
    }
    return 0;
}

void GTWHandshakeStoreBase::stopConnectionStore() {
    if (!m_tableReady)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::vector<Taken> all;
    {
        std::lock_guard lock(m_mutex);
        takeAll(&all);
        freeTable();
        m_tableReady = false;
    }
    for (Taken& t : all)
        t.record->deleteMe();
}

void GTWHandshakeStoreBase::expireOnce() {
    const int64_t at = now();
    std::vector<Taken> expired;
    {
        std::lock_guard lock(m_mutex);
        if (!m_tableReady)
            return;
        takeExpired(at, &expired);
    }
    for (Taken& t : expired) {
        trace(7, "Removing expired connection  " + t.id + "\n");
        t.record->deleteMe();
    }
}

void GTWHandshakeStoreBase::expiryLoop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_wake.wait_for(lock, std::chrono::seconds(kExpiry), [this] { return m_stop; }))
            break;
        lock.unlock();
        expireOnce();
        lock.lock();
    }
}

GTWSessionData* GTWHandshakeStoreBase::takeFromSession(GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session == nullptr || m_sessionKey < 0)
        return nullptr;
    GTWSessionData* data = session->getSessionData(m_sessionKey);
    if (data == nullptr || !isMine(data))
        return nullptr;
    session->setSessionData(m_sessionKey, nullptr, true);
    session->deregisterFromEvents(m_owner);
    return data;
}

int GTWHandshakeStoreBase::putInSession(
    GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, GTWSessionData* record,
    const std::function<int(GTWProxyTransaction*, GTWSession*)>& hook) {
    if (m_sessionKey < 0 || sessionRef == nullptr)
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr) {
        session = m_owner != nullptr ? m_owner->createSession() : nullptr;
        if (session == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        if (int st = sessionRef->setSession(session); st != 0) {
            session->deleteMe();
            return st;
        }
    }
    const int result = hook ? hook(transaction, session) : 0;
    if (int st = session->setSessionData(m_sessionKey, record, false); st != 0)
        return st;
    if (int st = session->registerForEvents(m_owner); st != 0) {
        session->setSessionData(m_sessionKey, nullptr, true);
        return st;
    }
    return result;
}

void GTWHandshakeStoreBase::releaseSessionRecord(GTWSession* session) {
    if (session == nullptr || m_sessionKey < 0)
        return;
    GTWSessionData* data = session->getSessionData(m_sessionKey);
    if (data == nullptr || !isMine(data))
        return;
    // Out of the slot first: a second end of the same session finds nothing to release.
    session->setSessionData(m_sessionKey, nullptr, true);
    data->deleteMe();
}

uint32_t GTWHandshakeStoreBase::connectionID(GTWProxyTransaction* transaction, GTWStringRef* id) {
    uint32_t st = transaction != nullptr ? transaction->request().getConnectionID(id)
                                         : static_cast<uint32_t>(GTW_S_NOT_AVAILABLE);
    if (st == 0 && id->getLen() == 0)
        st = GTW_S_NOT_AVAILABLE;
    if (st != 0)
        trace(1, "Failed to identify connection.");
    return st;
}

void GTWHandshakeStoreBase::trace(uint32_t level, const std::string& text) {
    GTW_TRACE(m_trace, level, "%s", text.c_str());
}

int64_t GTWHandshakeStoreBase::now() const { return m_clock != nullptr ? m_clock->time() : 0; }
