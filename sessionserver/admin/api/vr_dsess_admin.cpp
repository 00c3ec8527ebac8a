/*
 * Turns the plain C calls of the administration client into operation objects: a call builds one
 * on its handle, gives it the credentials and the interface version, performs it and copies the
 * answer out. The copies are plain C heap blocks, so vr_dsess_admin_free can release them with the
 * same helpers that clean up a half-built result. A manager comes from initialize, makes the
 * handles, takes them back and is deleted by shutdown last. Statuses of the operations are passed
 * on unchanged, 0 being success; an allocation that fails here is logged and reported as noMemory.
 */
#include "sessionserver/admin/api/vr_dsess_admin.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "sessionserver/admin/api/vrksv_admin_ops.h"
#include "sessionserver/core/svcutl/vrs_svc.h"

namespace {

using vrksv_admin_status::noMemory;

// Sent with every operation, also with the one that carries no credentials.
constexpr const char* kInterfaceVersion = "6.0.0.0";

// Logs and gives the status in one expression, so that a failed allocation is handled by a return
// or by setting st.
uint32_t no_memory() {
    VRS_LOG_CORE_ERROR("", noMemory);
    return noMemory;
}

// Has to run before perform(). A null auth sets no credentials but still sets the version; null
// members of a given auth are handed on as they are.
void credentials(VRKSVAdminOperation& op, const vr_dsess_admin_auth_t* a) {
    if (a != nullptr) {
        op.setCredentials(a->user_name, a->registry_name, a->user_session, a->password);
    }
    op.setVersion(kInterfaceVersion);
}

// Frees the texts and their array but not the struct, which is the caller's or part of a realm
// entry. With count and values cleared, a second call does nothing.
void free_mv(vr_dsess_admin_mv_string_t* mv) {
    for (int i = 0; i < mv->count; ++i) {
        free(mv->values[i]);
    }
    free(mv->values);
    mv->count = 0;
    mv->values = nullptr;
}

// n is the allocated length, not the number of entries filled. The array comes from calloc, so an
// entry not reached has a null name and a count of 0: with n = 3 and a failure at index 1, index 2
// frees nothing.
void free_realms(vr_dsess_admin_realm_info_t* r, int n) {
    for (int i = 0; i < n; ++i) {
        free(r[i].realm_name);
        free_mv(&r[i].replica_sets);
    }
    free(r);
}

void free_replicas(vr_dsess_admin_replica_info_t* r, int n) {
    for (int i = 0; i < n; ++i) {
        free(r[i].replica_name);
    }
    free(r);
}

// An entry may hold just one of its two texts when a copy failed; free accepts the null one.
void free_sessions(vr_dsess_admin_session_info_t* s, int n) {
    for (int i = 0; i < n; ++i) {
        free(s[i].session_index);
        free(s[i].session_name);
    }
    free(s);
}

// The key of a generateNewKey or getClusterInfo answer, its id copied.
uint32_t read_key(VRKSVAdminGenerateNewKeyOp& op, vr_dsess_admin_key_info_t* key) {
    char* id = nullptr;
    uint32_t created = 0, expires = 0;
    uint32_t st = op.key(&id, &created, &expires);
    if (st != 0) {
        return st;
    }
    // The copy outlives op. The times are written only after it succeeds, so a failure here leaves
    // key_id null and both times as they were.
    key->key_id = strdup(id);
    if (key->key_id == nullptr) {
        return no_memory();
    }
    key->creation_time = created;
    key->expiry_time = expires;
    return 0;
}

}  // namespace

extern "C" {

uint32_t vr_dsess_admin_initialize(uint32_t timeout, const vr_dsess_admin_mv_string_t* urls,
                                   const vr_dsess_admin_ssl_config_t* ssl,
                                   vr_dsess_admin_trace_fn trace, vr_dsess_admin_mgr_t** mgr) {
    // One variable for the whole client: a second initialize also redirects the trace of managers
    // made earlier.
    vrksv_admin_trace = trace;
    // The nothrow form makes a failed allocation a status, as no exception may pass into C
    // callers.
    auto* m = new (std::nothrow) VRKSVAdminMgr();
    if (m == nullptr) {
        return no_memory();
    }
    uint32_t st = m->initialize(timeout, urls, ssl);
    if (st != 0) {
        delete m;
        return st;
    }
    *mgr = m;
    return 0;
}

// Takes the address of the caller's pointer in order to null it, so a repeated call finds nothing
// to delete and still gives 0.
uint32_t vr_dsess_admin_shutdown(vr_dsess_admin_mgr_t** mgr) {
    if (mgr != nullptr && *mgr != nullptr) {
        delete *mgr;
        *mgr = nullptr;
    }
    return 0;
}

// mgr must not be null, as it is used directly; the manager supplies both the status and the
// handle.
uint32_t vr_dsess_admin_create_handle(vr_dsess_admin_mgr_t* mgr, vr_dsess_admin_handle_t** h) {
    return mgr->createHandle(h);
}

uint32_t vr_dsess_admin_release_handle(vr_dsess_admin_mgr_t* mgr, vr_dsess_admin_handle_t** h) {
    if (mgr != nullptr) {
        mgr->releaseHandle(h);
    }
    return 0;
}

uint32_t vr_dsess_admin_get_server_version(vr_dsess_admin_handle_t* h,
                                           vr_dsess_admin_mv_string_t* versions) {
    VRKSVAdminGetServerVerOp op(h);
    credentials(op, nullptr);
    uint32_t st = op.perform();
    if (st != 0) {
        return st;
    }
    char** values = nullptr;
    int n = 0;
    st = op.versions(&values, &n);
    if (st != 0) {
        return st;
    }
    // A view over the operation's values, without ownership, so that the shared copying function
    // can be used; it has to be copied while op still exists.
    const vr_dsess_admin_mv_string_t found{n, values};
    return vr_dsess_admin_copy_mv_string(&found, versions);
}

uint32_t vr_dsess_admin_get_trace_level(vr_dsess_admin_handle_t* h,
                                        const vr_dsess_admin_auth_t* auth, int* level) {
    VRKSVAdminGetTraceLvlOp op(h);
    credentials(op, auth);
    uint32_t st = op.perform();
    int32_t v = 0;
    if (st == 0) {
        st = op.level(&v);
    }
    // The caller's level changes only if both the call and the reading of its answer succeeded.
    if (st == 0) {
        *level = v;
    }
    return st;
}

uint32_t vr_dsess_admin_set_trace_level(vr_dsess_admin_handle_t* h,
                                        const vr_dsess_admin_auth_t* auth, int level) {
    VRKSVAdminSetTraceLvlOp op(h, level);
    credentials(op, auth);
    return op.perform();
}

uint32_t vr_dsess_admin_generate_new_key(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth,
                                         vr_dsess_admin_key_info_t* key) {
    VRKSVAdminGenerateNewKeyOp op(h);
    credentials(op, auth);
    uint32_t st = op.perform();
    return st != 0 ? st : read_key(op, key);
}

uint32_t vr_dsess_admin_get_cluster_info(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth, int* realm_count,
                                         vr_dsess_admin_realm_info_t** realms,
                                         vr_dsess_admin_key_info_t* key) {
    VRKSVAdminGetClusterInfoOp op(h);
    credentials(op, auth);
    uint32_t st = op.perform();
    if (st == 0) {
        // Read before the realms, so any later failure has to give the key's id back.
        st = read_key(op, key);
    }
    if (st != 0) {
        return st;
    }
    const int n = op.realmCount();
    *realm_count = n;
    *realms = nullptr;
    if (n == 0) {
        return 0;
    }
    auto* out = static_cast<vr_dsess_admin_realm_info_t*>(calloc(static_cast<size_t>(n),
                                                                 sizeof(vr_dsess_admin_realm_info_t)));
    if (out == nullptr) {
        st = no_memory();
    }
    // Testing st here ends the loop when copying the replica sets fails, which sets st without a
    // break.
    for (int i = 0; st == 0 && i < n; ++i) {
        char* realm = nullptr;
        char** sets = nullptr;
        int setCount = 0;
        st = op.nextRealm(&realm, &sets, &setCount);
        if (st != 0) {
            break;
        }
        out[i].realm_name = strdup(realm);
        if (out[i].realm_name == nullptr) {
            st = no_memory();
            break;
        }
        const vr_dsess_admin_mv_string_t found{setCount, sets};
        st = vr_dsess_admin_copy_mv_string(&found, &out[i].replica_sets);
    }
    if (st != 0) {
        free_realms(out, n);
        // read_key had already filled this in. After a failure the caller owns neither realms nor
        // a key id, but the realm count may have been written, so the status has to be checked
        // first.
        free(key->key_id);
        key->key_id = nullptr;
        return st;
    }
    *realms = out;
    return 0;
}

uint32_t vr_dsess_admin_get_replica_set_info(vr_dsess_admin_handle_t* h,
                                             const vr_dsess_admin_auth_t* auth,
                                             const char* replica_set, int* replica_count,
                                             vr_dsess_admin_replica_info_t** replicas) {
    VRKSVAdminGetRSetInfoOp op(h, replica_set);
    credentials(op, auth);
    uint32_t st = op.perform();
    if (st != 0) {
        return st;
    }
    const int n = op.replicaCount();
    *replica_count = n;
    // An empty set is a success that leaves *replicas as it was; callers set it to null beforehand
    // to know whether there is an array to free.
    if (n <= 0) {
        return 0;
    }
    auto* out = static_cast<vr_dsess_admin_replica_info_t*>(calloc(static_cast<size_t>(n),
                                                                   sizeof(vr_dsess_admin_replica_info_t)));
    if (out == nullptr) {
        *replicas = nullptr;
        return no_memory();
    }
    for (int i = 0; st == 0 && i < n; ++i) {
        char* name = nullptr;
        st = op.nextReplica(&name, &out[i].joined);
        // The name is copied only after nextReplica succeeded; joined was written straight into
        // the entry.
        if (st == 0 && (out[i].replica_name = strdup(name)) == nullptr) {
            st = no_memory();
        }
    }
    if (st != 0) {
        free_replicas(out, n);
        *replicas = nullptr;
        return st;
    }
    *replicas = out;
    return 0;
}

uint32_t vr_dsess_admin_list_sessions(vr_dsess_admin_handle_t* h,
                                      const vr_dsess_admin_auth_t* auth,
                                      const vr_dsess_admin_session_filter_t* filter, int maximum,
                                      int* matches, int* session_count,
                                      vr_dsess_admin_session_info_t** sessions) {
    VRKSVAdminListSessionsOp op(h, filter, maximum);
    credentials(op, auth);
    uint32_t st = op.perform();
    int32_t found = 0, returned = 0;
    if (st == 0) {
        // found is the number of matches, returned the number of entries in this answer, which
        // maximum may limit: two matches with a maximum of 1 give 2 and 1. Only returned sizes the
        // array.
        st = op.counts(&found, &returned);
    }
    if (st != 0) {
        return st;
    }
    *matches = found;
    *session_count = returned;
    if (returned <= 0) {
        return 0;
    }
    auto* out = static_cast<vr_dsess_admin_session_info_t*>(
        calloc(static_cast<size_t>(returned), sizeof(vr_dsess_admin_session_info_t)));
    if (out == nullptr) {
        *sessions = nullptr;
        return no_memory();
    }
    for (int i = 0; st == 0 && i < returned; ++i) {
        char* index = nullptr;
        char* name = nullptr;
        st = op.nextSession(&index, &name, &out[i].creation_time);
        if (st == 0) {
            out[i].session_index = strdup(index);
            out[i].session_name = strdup(name);
            // Tested after both copies, so if one failed the other is already in the entry and
            // free_sessions releases it.
            if (out[i].session_index == nullptr || out[i].session_name == nullptr) {
                st = no_memory();
            }
        }
    }
    if (st != 0) {
        free_sessions(out, returned);
        *sessions = nullptr;
        return st;
    }
    *sessions = out;
    return 0;
}

// Only a status comes back. A 0 does not mean that a session was ended: a filter value that no
// user has gives 0 too.
uint32_t vr_dsess_admin_terminate_sessions(vr_dsess_admin_handle_t* h,
                                           const vr_dsess_admin_auth_t* auth,
                                           const vr_dsess_admin_session_filter_t* filter) {
    VRKSVAdminTerminateSessionsOp op(h, filter);
    credentials(op, auth);
    return op.perform();
}

uint32_t vr_dsess_admin_refresh_sessions(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth,
                                         const vr_dsess_admin_session_filter_t* filter) {
    VRKSVAdminRefreshSessionsOp op(h, filter);
    credentials(op, auth);
    return op.perform();
}

// What value points to depends on type: the struct itself for a text list or a key, the block for
// FREE_BLOCK, and the caller's array pointer for the three arrays. Only the arrays use count,
// which must be the count returned with them. The result is 0 in every case, also for an unknown
// type.
uint32_t vr_dsess_admin_free(vr_dsess_admin_free_t* what) {
    if (what == nullptr) {
        return 0;
    }
    switch (what->type) {
        case VR_DSESS_ADMIN_FREE_MV_STRING:
            if (what->value != nullptr) {
                free_mv(static_cast<vr_dsess_admin_mv_string_t*>(what->value));
            }
            break;
        case VR_DSESS_ADMIN_FREE_BLOCK:
            free(what->value);
            // Clears the pointer in what only; the caller's own copy of the address is not
            // changed.
            what->value = nullptr;
            break;
        case VR_DSESS_ADMIN_FREE_REALMS:
        case VR_DSESS_ADMIN_FREE_REPLICAS:
        case VR_DSESS_ADMIN_FREE_SESSIONS: {
            // With the address of the caller's pointer, the pointer can be nulled after the free,
            // and a second call with the same struct stops at the check below.
            auto** array = static_cast<void**>(what->value);
            if (array == nullptr || *array == nullptr) {
                break;
            }
            if (what->type == VR_DSESS_ADMIN_FREE_REALMS) {
                free_realms(static_cast<vr_dsess_admin_realm_info_t*>(*array), what->count);
            } else if (what->type == VR_DSESS_ADMIN_FREE_REPLICAS) {
                free_replicas(static_cast<vr_dsess_admin_replica_info_t*>(*array), what->count);
            } else {
                free_sessions(static_cast<vr_dsess_admin_session_info_t*>(*array), what->count);
            }
            *array = nullptr;
            break;
        }
        case VR_DSESS_ADMIN_FREE_KEY:
            if (what->value != nullptr) {
                auto* key = static_cast<vr_dsess_admin_key_info_t*>(what->value);
                // Only the id is on the heap; the key struct stays the caller's and its times are
                // kept.
                free(key->key_id);
                key->key_id = nullptr;
            }
            break;
        default:
            break;
    }
    return 0;
}

}  // extern "C"
