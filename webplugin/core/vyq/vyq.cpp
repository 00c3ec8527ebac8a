#include "webplugin/core/vyq/vyq.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksira/ksira.h"
#include "platform/vyqmgmt/vyqmgmt.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr int kRecords = 10;
constexpr int kRetryStatus = 81;
// A stale handle that reopens every time must not loop for ever.
constexpr int kMaxRefetches = 8;
constexpr int kNoConnection = 0x35F0234D;
constexpr int kNoMemory = 0x35F0200C;
constexpr int kVyqException = 0x35F02358;
constexpr int kVyqError = 0x35F0235D;
constexpr int kNoUserDn = 0x35F02341;
constexpr int kAdapterError = 0x35F02340;

struct Slot {
    std::mutex lock;
    int mode = 0;
    void* context = nullptr;
    void* handle = nullptr;
    Vyq_handle vyq = nullptr;
};

struct Record {
    Slot slots[2];
};

// The pool lock and condition live as long as the process, so a waiter that wakes after the
// last user has gone never meets a destroyed object, and the pool can be started again.
std::mutex g_lock;
std::condition_variable g_cond;
std::vector<Record*> g_free;  // the back is the front of the free list
int g_made = 0;               // records in the pool, free or in use
int g_users = 0;

void wipe(char* text) {
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
    }
}

// Heap copies of the id and password for the caller; on a failed copy neither is handed out.
int copyOut(const char* id, const char* pw, char** userId, char** password) {
    *userId = id != nullptr ? strdup(id) : nullptr;
    *password = pw != nullptr ? strdup(pw) : nullptr;
    if ((id != nullptr && *userId == nullptr) || (pw != nullptr && *password == nullptr)) {
        wipe(*password);
        std::free(*userId);
        std::free(*password);
        *userId = *password = nullptr;
        return kNoMemory;
    }
    return 0;
}

int mapVyqStatus(int status) {
    static constexpr struct {
        int status;
        int code;
    } kTable[] = {
        {0, 0},
        {2, kNoConnection},
        {1010, kNoConnection},
        {1012, kNoMemory},
        {4, 0x14C0138F},
        {5, 0x14C0139B},
        {6, 0x14C0139C},
        {7, 0x14C01390},
        {8, 0x14C01397},
        {10, 0x14C0138C},
        {11, 0x14C013A4},
        {13, 0x14C01394},
        {14, 0x14C01396},
        {17, 0x14C0138D},
        {19, 0x14C0139A},
        {23, 0x14C013AF},
        {24, 0x14C01395},
        {26, 0x14C0138E},
        {28, 0x14C01399},
        {29, 0x14C01392},
        {31, 0x14C01393},
        {32, 0x14C01398},
        {33, 0x14C013A3},
        {1000, 0x14C0139D},
        {1001, 0x14C01387},
        {1002, 0x14C01388},
        {1003, 0x14C01385},
        {1004, 0x14C01384},
        {1005, 0x14C01389},
        {1006, 0x14C01386},
        {1007, 0x14C0138A},
        {1008, 0x14C013C0},
        {1009, 0x14C013C1},
    };
    for (const auto& row : kTable) {
        if (row.status == status) {
            return row.code;
        }
    }
    return 0x14C013AE;
}

void closeSlot(Slot& slot) {
    if (slot.vyq != nullptr) {
        Vyq_close(slot.vyq, 0);
        slot.vyq = nullptr;
    }
    if (slot.handle != nullptr || slot.context != nullptr) {
        ira_handle_release(slot.context, slot.handle);
        slot.handle = nullptr;
        slot.context = nullptr;
    }
}

int openVyq(Slot& slot) {
    return mapVyqStatus(Vyq_open_sec_domain(slot.context, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr,
                                            gtw_get_vr_domain_name(), &slot.vyq, 0));
}

// Opens the slot's global sign-on handle, retrying while the directory library asks for
// another try. Returns the mapped result; retryStatus holds the last retry status.
int openWithRetry(Slot& slot, uint32_t& retryStatus) {
    int rc = openVyq(slot);
    while (rc == kNoConnection && ira_handle_retry(slot.context, slot.handle, &retryStatus) != 0) {
        rc = openVyq(slot);
    }
    return rc;
}

// Takes the slot lock and makes the slot ready; the lock stays held on success only.
int connectSlot(Record& record, int index) {
    Slot& slot = record.slots[index];
    slot.lock.lock();
    if (slot.handle == nullptr) {
        if (ira_handle_get(slot.mode + 4, &slot.context, &slot.handle) != 0) {
            slot.lock.unlock();
            return kNoConnection;
        }
    }
    if (slot.context == nullptr) {
        uint32_t status = kRetryStatus;
        ira_handle_retry(slot.context, slot.handle, &status);
        if (status != 0) {
            slot.lock.unlock();
            return kNoConnection;
        }
        if (index == 0) {
            std::lock_guard<std::mutex> other(record.slots[1].lock);
            closeSlot(record.slots[1]);
        }
    }
    if (slot.vyq == nullptr) {
        uint32_t retryStatus = 0;
        int rc = openWithRetry(slot, retryStatus);
        if (rc != 0) {
            slot.lock.unlock();
            return retryStatus != 0 ? kNoConnection : rc;
        }
    }
    return 0;
}

int fetch(const char* userKey, const Vyq_cred_request_t& request, Vyq_cred_result_t& result) {
    Record* record = nullptr;
    {
        std::unique_lock<std::mutex> g(g_lock);
        if (g_users == 0) {
            g.unlock();
            g_cond.notify_all();
            return kVyqException;
        }
        g_cond.wait(g, [] { return !g_free.empty() || g_users == 0; });
        if (g_users == 0) {
            g.unlock();
            g_cond.notify_all();
            return kVyqException;
        }
        record = g_free.back();
        g_free.pop_back();
    }
    Slot& slot = record->slots[1];
    int rc = connectSlot(*record, 1);
    if (rc == 0) {
        for (int attempt = 0;; ++attempt) {
            rc = mapVyqStatus(Vyq_getCredential(slot.vyq, userKey, &request, &result));
            if (rc != kNoConnection || attempt == kMaxRefetches) {
                break;
            }
            Vyq_close(slot.vyq, 0);
            slot.vyq = nullptr;
            uint32_t retryStatus = kRetryStatus;
            int open = kNoConnection;
            for (;;) {
                bool again = ira_handle_retry(slot.context, slot.handle, &retryStatus) != 0;
                if (!again && retryStatus != 0) {
                    break;  // the connection cannot be restored
                }
                open = openVyq(slot);
                if (open == 0 || !again) {
                    break;
                }
            }
            if (open != 0) {
                rc = retryStatus != 0 ? kNoConnection : open;
                break;
            }
        }
        slot.lock.unlock();
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_free.push_back(record);
    }
    g_cond.notify_all();
    return rc;
}

// RFC 4514 escaping of an attribute value, so that a user name cannot add DN components.
std::string dnEscape(const char* value) {
    std::string out;
    size_t n = std::strlen(value);
    for (size_t i = 0; i < n; ++i) {
        char c = value[i];
        bool special = std::strchr(",+\"\\<>;=", c) != nullptr ||
                       (i == 0 && (c == ' ' || c == '#')) || (i + 1 == n && c == ' ');
        if (special) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

int directoryCred(const char* user, const char* resource, char** userId, char** password) {
    char* dn = nullptr;
    uint32_t st = ira_get_dn_utf8(0, user, &dn);
    if (st != 0 || dn == nullptr) {
        std::free(dn);
        switch (st) {
            case 1:
            case 14:
            case 51:
            case 52:
            case 53:
            case 81:
                return kNoConnection;
            default:
                return kNoUserDn;
        }
    }
    std::string key = "cn=" + dnEscape(user) + "," + dn;
    std::free(dn);
    auto* userKey = static_cast<char*>(xmalloc(key.size() + 1));
    std::memcpy(userKey, key.c_str(), key.size() + 1);
    Vyq_cred_request_t request{};
    request.resource = resource;
    Vyq_cred_result_t result{};
    int rc = fetch(userKey, request, result);
    if (rc == 0) {
        rc = copyOut(result.id, result.password, userId, password);
    }
    wipe(result.password);
    Vyq_memfree(result.id);
    Vyq_memfree(result.password);
    std::free(userKey);
    return rc;
}

char* prefixedKey(const char* prefix, const char* name) {
    size_t n = std::strlen(name);
    auto* key = static_cast<char*>(kobr_alloc(n + 3));
    if (key != nullptr) {
        std::memcpy(key, prefix, 2);
        std::memcpy(key + 2, name, n + 1);
    }
    return key;
}

// The resource credential through a resource group that lists the resource.
int groupCred(kobr_handle_t handle, const kobr_user_t* user, kobr_rescreds_t* creds,
              const char* resource) {
    kobr_resgroup_t* group = kobr_alloc_resgroup();
    kobr_resgrouplist_t* list = kobr_alloc_resgrouplist();
    int rc = kAdapterError;
    if (group != nullptr && list != nullptr && kobr_get_resgrouplist(handle, list) == 0) {
        if (list->first == nullptr) {
            rc = 1;  // no groups at all: success without a credential
        }
        for (kobr_resgroup_t* g = kobr_first_resgroup(list); g != nullptr && rc == kAdapterError;
             g = kobr_next_resgroup(list)) {
            for (uint32_t i = 0; i < g->count; ++i) {
                if (g->members[i] != nullptr && std::strcmp(g->members[i], resource) == 0) {
                    char* key = prefixedKey("g:", g->name != nullptr ? g->name : "");
                    if (key != nullptr) {
                        kobr_free(creds->key);
                        creds->key = key;
                        rc = kobr_get_rescreds(handle, user, creds) == 0 ? 0 : kAdapterError;
                    }
                    break;
                }
            }
            if (rc != kAdapterError) {
                break;
            }
        }
    }
    kobr_free_resgrouplist(list);
    kobr_free_resgroup(group);
    return rc;
}

int adapterCred(const char* user, const char* resource, char** userId, char** password) {
    kobr_user_t* u = kobr_alloc_user(user, "Default");
    kobr_rescreds_t* creds = kobr_alloc_rescreds();
    int rc = kNoMemory;
    if (u != nullptr && creds != nullptr && (creds->key = prefixedKey("r:", resource)) != nullptr) {
        kobr_handle_t handle = gtw_kobr_handle();
        if (handle == nullptr) {
            rc = kAdapterError;
        } else if (kobr_get_rescreds(handle, u, creds) == 0) {
            rc = 0;
        } else {
            rc = groupCred(handle, u, creds, resource);
        }
        if (rc == 0) {
            rc = copyOut(creds->id, creds->password, userId, password);
        } else if (rc == 1) {
            rc = 0;
        }
        wipe(creds->password);
    }
    kobr_free_user(u);
    kobr_free_rescreds(creds);
    return rc;
}

}  // namespace

extern "C" {

int gtw_vyq_init(void) {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_users;
    if (g_users != 1) {
        return 0;
    }
    g_free.clear();
    g_made = 0;
    try {
        g_free.reserve(kRecords);
    } catch (...) {
        return kNoMemory;
    }
    for (int i = 0; i < kRecords; ++i) {
        Record* record = new (std::nothrow) Record;
        if (record == nullptr) {
            return kNoMemory;
        }
        record->slots[0].mode = 3;
        record->slots[1].mode = 1;
        g_free.push_back(record);
        ++g_made;
    }
    return 0;
}

int gtw_vyq_term(void) {
    std::unique_lock<std::mutex> g(g_lock);
    if (g_users == 0) {
        return 0;
    }
    if (--g_users > 0) {
        return 0;
    }
    // Wait for the records that were made, not for a full pool a partial start never had.
    g_cond.wait(g, [] { return static_cast<int>(g_free.size()) >= g_made || g_users > 0; });
    if (g_users > 0) {
        return 0;
    }
    for (Record* record : g_free) {
        for (Slot& slot : record->slots) {
            closeSlot(slot);
        }
        delete record;
    }
    g_free.clear();
    g_made = 0;
    g.unlock();
    // Callers still waiting for a record learn that the pool is gone.
    g_cond.notify_all();
    return 0;
}

int gtw_vyq_users(void) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_users;
}

int gtw_vyq_resource_cred_show(const char* user, const char* resource, char** userId,
                               char** password) {
    int kind = gtw_determine_registry_type();
    if (kind == 2) {
        return kVyqError;
    }
    *userId = nullptr;
    *password = nullptr;
    if (user == nullptr || resource == nullptr) {
        return kVyqError;
    }
    return kind == 0 ? directoryCred(user, resource, userId, password)
                     : adapterCred(user, resource, userId, password);
}
}
