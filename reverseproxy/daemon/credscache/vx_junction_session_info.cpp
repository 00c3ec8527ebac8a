/*
 * Keeps a session's junction tokens, one list for each junction name, and lets one request at a
 * time fetch new ones. getToken takes a usable token from the list under the mutex; when there is
 * none, it claims the update, fetches without the mutex, stores the result and wakes the waiters.
 * The lock class pairs the held mutex with the list of one junction, and the reference class keeps
 * the shared object alive. Lists are deleted only with the object, so a list pointer stays valid
 * across waits.
 */
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"

#include <cstdlib>
#include <new>

#include "reverseproxy/session/vx_session_log.h"

void VXJunctionToken::clear() {
    free(value);
    value = nullptr;
}

VXJunctionTokenList::VXJunctionTokenList() : m_inline{}, m_slots(m_inline) {}

// The values are freed before the overflow block, because the slots that point to them may lie in
// it.
VXJunctionTokenList::~VXJunctionTokenList() {
    freeValues();
    free(m_overflow);
}

void VXJunctionTokenList::freeValues() {
    for (int32_t i = 0; i < m_count; ++i) {
        m_slots[i].clear();
    }
}

// Returns the next valid token, or null when none is left. With slots 0 to 2 of which 0 has
// expired, an advancing list gives slot 1, then slot 2, then null; one that does not advance gives
// slot 1 until it expires. The text stays owned by the list, so copy it before the mutex is
// released.
const char* VXJunctionTokenList::next(int64_t now) {
    for (int32_t i = m_position; i < m_count; ++i) {
        if (m_slots[i].isValid(now)) {
            m_position = m_advance ? i + 1 : i;
            return m_slots[i].value;
        }
    }
    m_position = m_count;
    return nullptr;
}

VXJunctionToken* VXJunctionTokenList::reset(int32_t count, bool advance) {
    // Must come first: it needs the old count and slots, which the next lines reset.
    freeValues();
    m_count = 0;
    m_position = 0;
    m_advance = true;
    m_slots = m_inline;
    if (count < 0) {
        count = 0;
    }
    // The overflow block is kept between calls and replaced only when too small. If allocation
    // fails, the list is left empty and usable, and the caller still owns its tokens.
    if (count >= kInlineSlots && count > m_capacity) {
        free(m_overflow);
        m_capacity = 0;
        m_overflow = static_cast<VXJunctionToken*>(calloc(static_cast<size_t>(count),
                                                          sizeof(VXJunctionToken)));
        if (m_overflow == nullptr) {
            return nullptr;
        }
        m_capacity = count;
    }
    if (count >= kInlineSlots) {
        m_slots = m_overflow;
    }
    for (int32_t i = 0; i < count; ++i) {
        m_slots[i] = VXJunctionToken{nullptr, 0};
    }
    m_count = count;
    m_advance = advance;
    return m_slots;
}

VXJunctionSessionInfo::VXJunctionSessionInfo() {
    // Each flag records a successful init, so the destructor destroys only what was made.
    int rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_CREATE, rc);
    } else {
        m_mutexMade = true;
    }
    rc = pthread_cond_init(&m_condition, nullptr);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_COND_CREATE, rc);
    } else {
        m_conditionMade = true;
    }
}

VXJunctionSessionInfo::~VXJunctionSessionInfo() {
    for (auto& entry : m_tokens) {
        delete entry.second;
    }
    if (m_conditionMade) {
        pthread_cond_destroy(&m_condition);
    }
    if (m_mutexMade) {
        pthread_mutex_destroy(&m_mutex);
    }
}

// The count is atomic: every request of a session takes and drops a reference, and the token
// mutex is only for the token lists.
uint32_t VXJunctionSessionInfo::addRef() {
    m_refs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t VXJunctionSessionInfo::release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        // Nobody else holds a reference, so nobody else can be waiting on the mutex.
        delete this;
    }
    return 0;
}

// Call with the mutex held. Either the claim is taken at once, or the call sleeps until woken and
// returns with claimed false, after which the caller must look at its list again. The claim covers
// the whole session, not one junction.
uint32_t VXJunctionSessionInfo::claimUpdate(bool* claimed) {
    if (!m_busy) {
        m_busy = true;
        *claimed = true;
        return 0;
    }
    *claimed = false;
    int rc = pthread_cond_wait(&m_condition, &m_mutex);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, 0x38ad51ccu, "%d", rc);  // NTXKQ0460E
    }
    return static_cast<uint32_t>(rc);
}

// Wakes all waiters, since they may want different junctions and each has to check its own list.
uint32_t VXJunctionSessionInfo::releaseUpdate() {
    m_busy = false;
    pthread_cond_broadcast(&m_condition);
    return 0;
}

uint32_t VXJunctionSessionInfo::getToken(const char* junction, bool advance, const Fetch& fetch,
                                         std::string* out) {
    out->clear();
    VXJunctionSessionInfoLock lock;
    uint32_t st = lock.lock(this, junction);
    if (st != 0) {
        return st;
    }
    if (lock.getList() == nullptr) {
        return VXSES_NO_MEMORY;
    }
    const char* token = lock.getList()->next();
    bool claimed = false;
    // Loops because a wake-up promises nothing: the fetch may have failed, served another junction
    // or had its tokens used up. The waiter then tries to claim the update itself.
    while (token == nullptr && !claimed) {
        st = claimUpdate(&claimed);
        if (st != 0) {
            return st;
        }
        if (!claimed) {
            token = lock.getList()->next();
        }
    }
    if (token == nullptr) {
        // Fetch without the mutex, so the session's other requests are not held up.
        lock.unlock();
        std::vector<VXJunctionToken> tokens;
        uint32_t fetched = fetch(tokens);
        st = lock.lock(this, junction);
        // The tokens were never stored, so their values are freed here, and the claim must be
        // given back or later requests would wait forever.
        if (st != 0 || lock.getList() == nullptr) {
            for (auto& t : tokens) {
                t.clear();
            }
            if (st == 0) {
                releaseUpdate();
                return VXSES_NO_MEMORY;
            }
            // Without the mutex the claim cannot be given back safely; take it to do so.
            if (pthread_mutex_lock(&m_mutex) == 0) {
                releaseUpdate();
                pthread_mutex_unlock(&m_mutex);
            }
            return st;
        }
        if (fetched == 0) {
            VXJunctionToken* slots =
                lock.getList()->reset(static_cast<int32_t>(tokens.size()), advance);
            for (size_t i = 0; i < tokens.size(); ++i) {
                if (slots != nullptr) {
                    // The value pointer moves into the slot, and the list frees it from now on.
                    slots[i] = tokens[i];
                } else {
                    tokens[i].clear();
                }
            }
        } else {
            for (auto& t : tokens) {
                t.clear();
            }
        }
        // Done after the list is filled and with the mutex still held, so waiters that wake find
        // the new tokens. It also runs after a failed fetch, letting a waiter try its own.
        releaseUpdate();
        if (fetched != 0) {
            return fetched;
        }
        token = lock.getList()->next();
    }
    if (token != nullptr) {
        out->assign(token);
    }
    return lock.unlock();
}

uint32_t VXJunctionSessionInfoLock::lock(VXJunctionSessionInfo* info, const char* junction) {
    // Gives up what this object already holds, so it never owns two mutexes and can be used again
    // after unlock.
    uint32_t st = unlock();
    if (st != 0) {
        return st;
    }
    int rc = pthread_mutex_lock(&info->m_mutex);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
        return static_cast<uint32_t>(rc);
    }
    m_info = info;
    // A null junction shares the list kept under the empty name.
    const std::string name = junction != nullptr ? junction : "";
    auto it = info->m_tokens.find(name);
    if (it != info->m_tokens.end()) {
        m_list = it->second;
        return 0;
    }
    // Without memory for a new list the lock holds the mutex and no list.
    auto* list = new (std::nothrow) VXJunctionTokenList();
    if (list != nullptr) {
        try {
            info->m_tokens.emplace(name, list);
        } catch (const std::bad_alloc&) {
            // The map did not take the list, so it is freed here; the caller sees a null list
            // while the mutex stays held.
            delete list;
            list = nullptr;
        }
    }
    m_list = list;
    return 0;
}

uint32_t VXJunctionSessionInfoLock::unlock() {
    if (m_info == nullptr) {
        return 0;
    }
    int rc = pthread_mutex_unlock(&m_info->m_mutex);
    m_info = nullptr;
    m_list = nullptr;
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_UNLOCK, rc);
    }
    return static_cast<uint32_t>(rc);
}

uint32_t VXJunctionSessionInfoRef::reset() {
    if (m_info == nullptr) {
        return 0;
    }
    VXJunctionSessionInfo* info = m_info;
    // Cleared before the release, which may delete the object.
    m_info = nullptr;
    return info->release();
}

uint32_t VXJunctionSessionInfoRef::assign(VXJunctionSessionInfo* info) {
    // Assigning the same object must change nothing: dropping the old reference first could delete
    // the object about to be kept.
    if (info == m_info) {
        return 0;
    }
    uint32_t st = reset();
    if (st != 0) {
        return st;
    }
    if (info != nullptr) {
        st = info->addRef();
        if (st == 0) {
            m_info = info;
        }
    }
    return st;
}
