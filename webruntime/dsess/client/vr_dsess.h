/* The C interface of the session client vrdsess: one client handle per process, one
 * replica-set handle per joined replica set. Session data passed in belongs to the caller;
 * blocks handed out by vr_dsess_get_session are released with vr_dsess_free_session, texts of
 * vr_dsess_get_realm_name with free. Call-backs run on the library's own threads. Every
 * function but vr_dsess_initialize_msg returns 0 or a catalogue status. */
#pragma once

#include <stdint.h>

#include "webruntime/soap/vrwsoap_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vr_dsess_data_item_t {
    char* dataClass;
    char* instance;
    int32_t changePolicy;
    int32_t valueLength; /* -1: NUL-terminated text; otherwise binary of this many bytes */
    char* value;
} vr_dsess_data_item_t;

typedef struct vr_dsess_data_t {
    int32_t count;
    vr_dsess_data_item_t* items;
} vr_dsess_data_t;

typedef struct vr_dsess_callbacks_t {
    void* userData;
    void (*terminated)(void* userData, const char* sessionId);
    void (*changed)(void* userData, const char* sessionId, vr_dsess_data_t* data, int32_t version,
                    int32_t stackDepth);
    void (*joined)(void* userData, int32_t newlyJoined);
} vr_dsess_callbacks_t;

extern char* VR_DSESS_RETRIEVE_LOCAL_SESSION;
extern char* VR_DSESS_PRIMARY_LIST_CLASS;
extern char* VR_DSESS_PRIMARY_LIST_INSTANCE;
extern char* VR_DSESS_PRIMARY_LIST_DATA_INSTANCE;

uint32_t vr_dsess_initialize(void** client);
void vr_dsess_initialize_msg(void);
uint32_t vr_dsess_shutdown(void** client);
uint32_t vr_dsess_join_replica_set(void* client, const char* replica, const char* replicaSet,
                                   vrw_soap_config_interface_t* config,
                                   vr_dsess_callbacks_t* callbacks, int32_t keyTime,
                                   void** replicaSetHandle);
uint32_t vr_dsess_leave_replica_set(void* client, void** replicaSetHandle);
uint32_t vr_dsess_validate_session_id(void* rs, const char* externalId, int32_t verify,
                                      char* internalId, int* version, int* notCurrentKey);
// 0 when both identifiers name the same session: the same internal identifier and, for the
// same version block, the same signature; identifiers of different versions match when
// both signatures verify under the replica set's keys (a null rs: they do not).
uint32_t vr_dsess_validate_session_id_by_compare(void* rs, const char* a, const char* b);
uint32_t vr_dsess_generate_session_id(void* rs, const char* internalId, int32_t version,
                                      char* externalId);
uint32_t vr_dsess_get_realm_name(void* rs, char** realm);
uint32_t vr_dsess_create_session(void* rs, vr_dsess_data_t* data, int32_t sessionLimit,
                                 char* internalId, char* externalId, unsigned* version,
                                 int* clearOnRead);
uint32_t vr_dsess_change_session(void* rs, vr_dsess_data_t* data, const char* internalId,
                                 int32_t version, int32_t push, int32_t sessionLimit,
                                 char* externalId, int* newVersion, int* stackDepth,
                                 int* clearOnRead);
uint32_t vr_dsess_get_session(void* rs, const char* internalId, const char* ssoType,
                              const char* ssoSource, vr_dsess_data_t* data, int* version,
                              int* stackDepth);
uint32_t vr_dsess_terminate_session(void* rs, const char* internalId, int32_t level,
                                    int32_t version, int32_t reason, int* stackDepth,
                                    int* newVersion);
/* As vr_dsess_terminate_session, but an end that reached no server is not queued: 0 only once
 * a server has ended the session (idle and lifetime reasons are queued all the same). */
uint32_t vr_dsess_end_session(void* rs, const char* internalId, int32_t level, int32_t version,
                              int32_t reason, int* stackDepth, int* newVersion);
/* Reports this member's copy of the session idle; the report goes out on the client's own
 * thread, and a later take of the session by this member (get, change) keeps the copy. */
uint32_t vr_dsess_idle_timeout(void* rs, const char* internalId);
/* The same for a copy that the member dropped before its idle time (a full cache): reported
 * at idleAt (seconds since the epoch), unless the member takes the session again first. */
uint32_t vr_dsess_idle_timeout_at(void* rs, const char* internalId, int64_t idleAt);
uint32_t vr_dsess_register_auth_failure(void* rs, const char* user, const char* reason);
uint32_t vr_dsess_ksv_status(void* rs);
uint32_t vr_dsess_free_session(vr_dsess_data_t* data);

/* The "wsi" catalogue. */
#include "serviceability/svc/ks_svc.h"
extern const ks_msg_table_entry vrksv_if_svc_g_table[];
extern const uint32_t vrksv_if_svc_g_table_size;
extern ks_svc_subcomponent vrksv_if_svc_table[];
extern dce_svc_handle_t vrksv_if_svc_handle;

#ifdef __cplusplus
}
#endif
