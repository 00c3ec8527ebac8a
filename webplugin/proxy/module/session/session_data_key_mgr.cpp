#include "webplugin/proxy/module/session/session_data_key_mgr.h"

#include <cstring>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/session/session_data.h"

namespace {
constexpr uint32_t kBuckets = 19;
constexpr uint32_t kMutexDestroy = 0x35F02146u;  // QLBIC0326E
constexpr uint32_t kMutexDestroyStatus = 0x35F02147u;
}  // namespace

GTWSessionDataCreator::GTWSessionDataCreator(const GTWStringRef& type, const GTWStringRef& instance)
    : m_type(type), m_instance(instance), m_typeRef(m_type), m_instanceRef(m_instance) {}

GTWSessionDataKeyManager::~GTWSessionDataKeyManager() {
    shutdown();
}

int GTWSessionDataKeyManager::initialize(GTWAllocator*) {
    if (m_initialized)
        return 0;
    int rc = gtwthread_rwlock_init(&m_lock, nullptr);
    if (rc != 0) {
        GTW_MSG_LOG(GTW_SVC_THREAD, GTW_SEV_ERROR, GTW_S_THREAD_INIT_SYS, strerror(rc), rc);
        return static_cast<int>(GTW_S_THREAD_INIT);
    }
    if (m_table.initialize(kBuckets, true) != 0) {
        gtwthread_rwlock_destroy(&m_lock);
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    m_nextKey = 0;
    m_initialized = true;
    return 0;
}

int GTWSessionDataKeyManager::shutdown() {
    if (!m_initialized)
        return 0;
    int rc = gtwthread_rwlock_destroy(&m_lock);
    if (rc != 0) {
        GTW_MSG_LOG(GTW_SVC_THREAD, GTW_SEV_ERROR, kMutexDestroy, strerror(rc), rc);
        return static_cast<int>(kMutexDestroyStatus);
    }
    // Names and keys are freed; creators belong to whoever registered them.
    m_table.clear();
    m_initialized = false;
    return 0;
}

int GTWSessionDataKeyManager::enter(const GTWStringRef& type, const GTWStringRef& instance, int key,
                                    const GTWSessionDataCreator* creator) {
    auto* n = new GTWSessionDataKeyName(type, instance);
    auto* k = new GTWSessionDataKey{key, creator};
    if (n == nullptr || k == nullptr || m_table.insert(n, k) != 0) {
        delete n;
        delete k;
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    return 0;
}

int GTWSessionDataKeyManager::createKey(const GTWStringRef& type, const GTWStringRef& instance,
                                        int* key, const GTWSessionDataCreator* creator) {
    GTWSessionDataKeyName name(type, instance);
    gtwthread_rwlock_wrlock(&m_lock);
    int rc = 0;
    if (GTWSessionDataKey* known = m_table.findValue(name)) {
        *key = known->key;
        rc = known->creator == creator ? 0 : static_cast<int>(GTW_S_SYS_INVALID);
    } else {
        *key = m_nextKey++;
        rc = enter(type, instance, *key, creator);
    }
    gtwthread_rwlock_unlock(&m_lock);
    return rc;
}

int GTWSessionDataKeyManager::registerKey(const GTWStringRef& type, const GTWStringRef& instance,
                                          int key, const GTWSessionDataCreator* creator) {
    GTWSessionDataKeyName name(type, instance);
    gtwthread_rwlock_wrlock(&m_lock);
    int rc = 0;
    if (GTWSessionDataKey* known = m_table.findValue(name)) {
        rc = known->key == key && known->creator == creator ? 0
                                                            : static_cast<int>(GTW_S_SYS_INVALID);
    } else if (key < m_nextKey) {
        rc = static_cast<int>(GTW_S_SYS_INVALID);
    } else {
        m_nextKey = key + 1;
        rc = enter(type, instance, key, creator);
    }
    gtwthread_rwlock_unlock(&m_lock);
    return rc;
}

int GTWSessionDataKeyManager::createSessionData(const GTWStringRef& type,
                                                const GTWStringRef& instance, GTWSessionData** data,
                                                int* key) const {
    GTWSessionDataKeyName name(type, instance);
    gtwthread_rwlock_rdlock(&m_lock);
    GTWSessionDataKey* known = m_table.findValue(name);
    GTWSessionDataKey found{-1, nullptr};
    if (known != nullptr)
        found = *known;
    gtwthread_rwlock_unlock(&m_lock);
    *data = nullptr;
    if (known == nullptr)
        return static_cast<int>(GTW_S_SYS_INVALID);
    if (found.creator != nullptr) {
        *data = found.creator->create();
        if (*data == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
    }
    *key = found.key;
    return 0;
}

int GTWSessionDataKeyManager::nextKey() const {
    if (!m_initialized)
        return m_nextKey;
    gtwthread_rwlock_rdlock(&m_lock);
    int n = m_nextKey;
    gtwthread_rwlock_unlock(&m_lock);
    return n;
}
