/*
 * Looks a message text up under the shared lock, fetches a missing one while holding no lock, and
 * inserts it under the exclusive lock. Two threads may therefore fetch the same text, and
 * addToHashTable() settles which copy stays. Without a working lock nothing is cached and
 * getMessage() returns null.
 */
#include "sessionserver/core/vrs_msg_cache.h"

#include <stdlib.h>
#include <string.h>

VRSMsgCache::VRSMsgCache() {
    memset(m_buckets, 0, sizeof m_buckets);
    m_lockReady = vrsthread_rwlock_init(&m_lock, nullptr) == 0;
}

VRSMsgCache::~VRSMsgCache() {
    bool locked = m_lockReady && vrsthread_rwlock_wrlock(&m_lock) == 0;
    for (Node*& head : m_buckets) {
        while (head != nullptr) {
            Node* next = head->next;
            free(head->text);
            free(head);
            head = next;
        }
    }
    if (locked)
        vrsthread_rwlock_unlock(&m_lock);
    if (m_lockReady)
        vrsthread_rwlock_destroy(&m_lock);
}

const char* VRSMsgCache::searchHashTable(uint32_t number, bool* found) {
    *found = false;
    if (!m_lockReady || vrsthread_rwlock_rdlock(&m_lock) != 0)
        return nullptr;
    const char* text = nullptr;
    const Node* n = m_buckets[number % kBuckets];
    // Ascending order lets the walk stop early: 5, 102 and 199 share chain 5, and a search for 102
    // or for 8 + 97 * 0 in its own chain never passes the first number not below it.
    while (n != nullptr && n->number < number)
        n = n->next;
    if (n != nullptr && n->number == number) {
        *found = true;
        text = n->text;
    }
    if (vrsthread_rwlock_unlock(&m_lock) != 0) {
        *found = false;
        return nullptr;
    }
    return text;
}

uint32_t VRSMsgCache::addToHashTable(uint32_t number, char** text) {
    // Allocated before the lock is taken, which keeps the exclusive section short. On an error
    // return *text still belongs to the caller.
    Node* node = static_cast<Node*>(malloc(sizeof(Node)));
    if (node == nullptr) {
        VRS_LOG_CORE_ERROR("", VRS_S_NO_MEMORY);
        return VRS_S_NO_MEMORY;
    }
    node->number = number;
    node->text = *text;
    node->next = nullptr;
    if (!m_lockReady) {
        free(node);
        return 22;
    }
    int st = vrsthread_rwlock_wrlock(&m_lock);
    if (st != 0) {
        free(node);
        return static_cast<uint32_t>(st);
    }
    // slot is the link to change, so inserting at the head, middle or end needs no special case.
    Node** slot = &m_buckets[number % kBuckets];
    while (*slot != nullptr && (*slot)->number < number)
        slot = &(*slot)->next;
    if (*slot != nullptr && (*slot)->number == number) {
        // Another caller stored it meanwhile: every caller sees that one text.
        free(node);
        free(*text);
        *text = (*slot)->text;
    } else {
        node->next = *slot;
        *slot = node;
    }
    vrsthread_rwlock_unlock(&m_lock);
    return 0;
}

const char* VRSMsgCache::getMessage(uint32_t number) {
    bool found = false;
    const char* text = searchHashTable(number, &found);
    // A stored null text counts as found and is not fetched again.
    if (found)
        return text;
    uint32_t st = 0;
    char* fresh = vrs_msg_get_msg(number, &st);
    if (addToHashTable(number, &fresh) != 0) {
        free(fresh);
        return nullptr;
    }
    return fresh;
}
