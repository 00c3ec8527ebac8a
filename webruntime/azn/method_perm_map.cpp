/*
 * Loads a configuration stanza into a hash table from method names to permission strings, with a
 * default for methods not listed, and checks these strings against the authorization policy. The
 * table is filled only during initialization; lookups afterwards read it without the lock. The
 * iterator's position is stored in the map itself, so a walk goes lock, reset, next until 0,
 * unlock. Validation makes such a walk and asks for one decision per entry, as an unauthenticated
 * user.
 */
#include "webruntime/azn/method_perm_map.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwthread.h"

namespace {

constexpr uint32_t kBuckets = 34;
constexpr uint32_t kNoMemory = 0x38cf0096;
constexpr uint32_t kNoStanza = 0x38cf0807;     // NTXWA2055E
constexpr uint32_t kNoDefault = 0x38cf0806;    // NTXWA2054E
constexpr uint32_t kNullValue = 0x38ad50a6;
constexpr uint32_t kErrorReadingStanza = 0x38CF07D8;  // NTXWA2008E
constexpr uint32_t kInvalidPermission = 0x38AD50CC;   // NTXKQ0204E

// A link in a bucket's chain, owned by the map. The full hash is stored so that a search compares
// strings only when the hashes agree.
struct Entry {
    uint32_t hash;
    std::string method;
    std::string perms;
    Entry* next;
};

uint32_t method_hash(const char* method) { return ZUTF8String(method).hash(); }

}  // namespace

struct kssMethodPermMap {
    Entry* buckets[kBuckets] = {};
    uint32_t count = 0;
    // The iterator.
    uint32_t bucket = 0;
    Entry* current = nullptr;
    Entry* previous = nullptr;
    // Tells a walk that has not begun from one that has ended, since current is null in both
    // cases.
    bool restart = true;
    bool started = false;
    std::string defaultPerms;
    std::string validationObject = "/Permission-Configuration";
    vrwthread_rwlock lock{};
    // Set only after the lock was created, so that deleting a half-built map does not destroy a
    // lock that never existed.
    bool lockReady = false;

    ~kssMethodPermMap() {
        for (Entry*& head : buckets) {
            while (head != nullptr) {
                Entry* next = head->next;
                delete head;
                head = next;
            }
        }
        if (lockReady) {
            vrwthread_rwlock_destroy(&lock);
        }
    }

    Entry* find(const char* method, uint32_t h) const {
        // The bucket is the remainder of the hash: a hash of 70 falls into bucket 70 % 34 = 2.
        // insert must use the same rule, or entries could not be found again.
        for (Entry* e = buckets[h % kBuckets]; e != nullptr; e = e->next) {
            if (e->hash == h && e->method == method) {
                return e;
            }
        }
        return nullptr;
    }

    void insert(const char* method, const char* perms) {
        uint32_t h = method_hash(method);
        // A repeated method replaces the permissions in place, so count remains the number of
        // distinct methods.
        if (Entry* e = find(method, h)) {
            e->perms = perms;
            return;
        }
        Entry*& head = buckets[h % kBuckets];
        // The new entry goes to the front of its chain. If the allocation throws, head and count
        // are still as they were.
        head = new Entry{h, method, perms, head};
        ++count;
    }

    void reset() {
        restart = true;
        started = false;
        current = nullptr;
        previous = nullptr;
        bucket = 0;
    }

    Entry* first_from(uint32_t b) {
        // Leaves bucket at the place found, from which iterNext goes on, or at kBuckets when no
        // entry remains.
        for (bucket = b; bucket < kBuckets; ++bucket) {
            if (buckets[bucket] != nullptr) {
                return buckets[bucket];
            }
        }
        return nullptr;
    }
};

extern "C" {

uint32_t kssMethodPermMap_initialize(const char* source, const ksw_config_interface_s* config,
                                     const char* stanza, const char* qualifier,
                                     kssMethodPermMap** out) {
    if (out == nullptr) {
        return kNoMemory;
    }
    *out = nullptr;
    auto* map = new (std::nothrow) kssMethodPermMap;
    if (map == nullptr) {
        return kNoMemory;
    }
    ksw_config_pair* pairs = nullptr;
    if (config == nullptr || !config->load_stanza(source, stanza, qualifier, &pairs)) {
        delete map;
        return kNoStanza;
    }
    uint32_t st = 0;
    // Copying strings and creating entries may throw. Catching it here keeps the exception from
    // crossing the C interface and lets the stanza data be released below.
    try {
        for (ksw_config_pair* p = pairs; p != nullptr && p->name != nullptr; ++p) {
            if (p->value == nullptr) {
                VRW_LOG(VRW_SVC_WWA, WWA_S_ISV, VRW_SVC_ERROR, kErrorReadingStanza, "%s%s",
                        stanza != nullptr ? stanza : "", p->name);
                st = kNullValue;
                // A name without a value ends the load with an error; the entries read so far go
                // when the map is deleted.
                break;
            }
            if (strcmp(p->name, "<default>") == 0) {
                map->defaultPerms = p->value;
            } else if (strcmp(p->name, "<validation>") == 0) {
                // The object name gets a leading slash only when it lacks one: "my-object" becomes
                // "/my-object", while "/a" stays as it is.
                map->validationObject = p->value[0] == '/' ? "" : "/";
                map->validationObject += p->value;
            } else {
                map->insert(p->name, p->value);
            }
        }
    } catch (const std::bad_alloc&) {
        st = kNoMemory;
    }
    // The map holds its own copies of all strings, so the pairs can go now, on success and on
    // error alike.
    config->release_stanza_data(pairs);
    // Tested after the loop because the default may stand anywhere in the stanza. A missing line
    // and an empty value look the same here.
    if (st == 0 && map->defaultPerms.empty()) {
        st = kNoDefault;
    }
    if (st == 0) {
        int rc = vrwthread_rwlock_init(&map->lock, nullptr);
        if (rc != 0) {
            st = static_cast<uint32_t>(rc);
        } else {
            map->lockReady = true;
            kssMethodPermMap_iterLock(map);
            map->reset();
            kssMethodPermMap_iterUnlock(map);
        }
    }
    if (st != 0) {
        delete map;
        return st;
    }
    *out = map;
    return 0;
}

uint32_t kssMethodPermMap_shutdown(kssMethodPermMap* map) {
    delete map;
    return 0;
}

const char* kssMethodPermMap_getPermBits(kssMethodPermMap* map, const char* method) {
    // A null method gets the default, like an unknown one. The returned text belongs to the map
    // and is valid until shutdown.
    if (method != nullptr) {
        if (const Entry* e = map->find(method, method_hash(method))) {
            return e->perms.c_str();
        }
    }
    return map->defaultPerms.c_str();
}

const char* kssMethodPermMap_getDefaultPermission(kssMethodPermMap* map) {
    return map->defaultPerms.c_str();
}

const char* kssMethodPermMap_getValidationObject(kssMethodPermMap* map) {
    return map->validationObject.c_str();
}

uint32_t kssMethodPermMap_iterLock(kssMethodPermMap* map) {
    // The write lock is needed although the entries do not change, because each step of a walk
    // moves the position stored in the map.
    return static_cast<uint32_t>(vrwthread_rwlock_wrlock(&map->lock));
}

uint32_t kssMethodPermMap_iterUnlock(kssMethodPermMap* map) {
    return static_cast<uint32_t>(vrwthread_rwlock_unlock(&map->lock));
}

uint32_t kssMethodPermMap_iterReset(kssMethodPermMap* map) {
    map->reset();
    return map->count;
}

int kssMethodPermMap_iterNext(kssMethodPermMap* map, const char** method, const char** perms) {
    Entry* next = nullptr;
    // The first call after a reset looks from bucket 0. Later calls finish the current chain
    // before moving to the next filled bucket, and after the end current stays null, so the result
    // stays 0.
    if (map->restart) {
        map->restart = false;
        map->started = true;
        next = map->first_from(0);
    } else if (map->current != nullptr) {
        next = map->current->next != nullptr ? map->current->next : map->first_from(map->bucket + 1);
    }
    map->previous = map->current;
    map->current = next;
    if (next == nullptr) {
        return 0;
    }
    if (method != nullptr) {
        *method = next->method.c_str();
    }
    if (perms != nullptr) {
        *perms = next->perms.c_str();
    }
    return 1;
}

uint32_t kssMethodPermMap_validatePerms(kssMethodPermMap* map, const char* stanza) {
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_create(&creds);
    if (st != 0) {
        return static_cast<uint32_t>(st);
    }
    // The unauthenticated identity needs no mechanism data, so an empty buffer is passed.
    azn_buffer_desc empty{0, nullptr};
    st = vrw_azn_id_get_creds2(nullptr, KQ_UNAUTH, &empty, &creds);
    if (st != 0) {
        azn_creds_delete(&creds);
        return static_cast<uint32_t>(st);
    }
    azn_creds_set_attr_value_string(creds, 0, KSAZN_AUTHENTICATION_LEVEL, "0");
    const char* where = stanza != nullptr ? stanza : "";
    // The permission string is passed as the operation. Only the status counts: a string the
    // policy knows is valid even if this user is refused it.
    auto check = [&](const char* method, const char* perms) {
        int32_t permission = AZN_C_NOT_PERMITTED;
        azn_status_t s = vrw_azn_decision_access_allowed(creds, map->validationObject.c_str(),
                                                         perms, &permission);
        if (s != 0) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kInvalidPermission, "%s%s%s",
                    perms, method, where);
        }
        return s;
    };
    azn_status_t last = 0;
    kssMethodPermMap_iterLock(map);
    kssMethodPermMap_iterReset(map);
    const char* method = nullptr;
    const char* perms = nullptr;
    while (kssMethodPermMap_iterNext(map, &method, &perms) != 0) {
        if (azn_status_t s = check(method, perms); s != 0) {
            // The walk goes on after a bad entry so that each one is logged; the status kept is
            // that of the last failure.
            last = s;
        }
    }
    kssMethodPermMap_iterUnlock(map);
    // The default is not part of the walk and is checked separately. If it fails, its status is
    // returned instead of one kept from the entries.
    if (azn_status_t s = check("<default>", map->defaultPerms.c_str()); s != 0) {
        azn_creds_delete(&creds);
        return static_cast<uint32_t>(s);
    }
    azn_creds_delete(&creds);
    return static_cast<uint32_t>(last);
}
}
