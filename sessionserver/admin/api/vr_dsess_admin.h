/* The C interface of the session management server's administration client: initialise once
   with the server URLs, a time-out and the TLS settings, make handles, run operations on a
   handle (one thread at a time each) with the administrator's credentials, free what they hand
   out with vr_dsess_admin_free, release the handles and shut down last. Statuses are 0 or a
   number of the session management server catalogue: the client's own (0x38C52xxx) or a
   server's result code (0x38C58xxx). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vr_dsess_admin_mv_string {
    int count;
    char** values;
} vr_dsess_admin_mv_string_t;

/* Both the key database and its stash are required; the accepted DNs may be empty. */
typedef struct vr_dsess_admin_ssl_config {
    vr_dsess_admin_mv_string_t server_dns;
    char* key_file;
    char* stash_file;
    char* label; /* may be null */
    int fips_mode;
} vr_dsess_admin_ssl_config_t;

typedef struct vr_dsess_admin_auth {
    char* user_name;
    char* registry_name;
    char* user_session;
    char* password;
} vr_dsess_admin_auth_t;

typedef struct vr_dsess_admin_key_info {
    char* key_id;
    uint32_t creation_time;
    uint32_t expiry_time;
} vr_dsess_admin_key_info_t;

typedef struct vr_dsess_admin_realm_info {
    char* realm_name;
    vr_dsess_admin_mv_string_t replica_sets;
} vr_dsess_admin_realm_info_t;

typedef struct vr_dsess_admin_replica_info {
    char* replica_name;
    uint32_t joined;
} vr_dsess_admin_replica_info_t;

typedef struct vr_dsess_admin_session_info {
    char* session_index;
    char* session_name;
    uint32_t creation_time;
} vr_dsess_admin_session_info_t;

typedef struct vr_dsess_admin_session_filter {
    char* realm;
    char* session_data_class;
    char* session_data_instance;
    int value_count;
    char** values;
    int session_name_count;
    char** session_names;
} vr_dsess_admin_session_filter_t;

/* What vr_dsess_admin_free frees, by type. */
enum {
    VR_DSESS_ADMIN_FREE_MV_STRING = 0,
    VR_DSESS_ADMIN_FREE_BLOCK = 1,
    VR_DSESS_ADMIN_FREE_REALMS = 2,
    VR_DSESS_ADMIN_FREE_REPLICAS = 3,
    VR_DSESS_ADMIN_FREE_SESSIONS = 4,
    VR_DSESS_ADMIN_FREE_KEY = 5
};

typedef struct vr_dsess_admin_free {
    int type;
    int count;
    void* value;
} vr_dsess_admin_free_t;

typedef void (*vr_dsess_admin_trace_fn)(int level, const char* format, ...);

typedef struct VRKSVAdminMgr vr_dsess_admin_mgr_t;
typedef struct VRKSVAdminHandle vr_dsess_admin_handle_t;

/* The trace call-back is replaced first, also by a failing call; *mgr is written on success.
   ssl null asks for plain HTTP (the caller's explicit choice; no password is then sent). */
uint32_t vr_dsess_admin_initialize(uint32_t timeout, const vr_dsess_admin_mv_string_t* urls,
                                   const vr_dsess_admin_ssl_config_t* ssl,
                                   vr_dsess_admin_trace_fn trace, vr_dsess_admin_mgr_t** mgr);
uint32_t vr_dsess_admin_shutdown(vr_dsess_admin_mgr_t** mgr);
uint32_t vr_dsess_admin_create_handle(vr_dsess_admin_mgr_t* mgr, vr_dsess_admin_handle_t** handle);
uint32_t vr_dsess_admin_release_handle(vr_dsess_admin_mgr_t* mgr,
                                       vr_dsess_admin_handle_t** handle);

uint32_t vr_dsess_admin_get_server_version(vr_dsess_admin_handle_t* h,
                                           vr_dsess_admin_mv_string_t* versions);
uint32_t vr_dsess_admin_get_trace_level(vr_dsess_admin_handle_t* h,
                                        const vr_dsess_admin_auth_t* auth, int* level);
uint32_t vr_dsess_admin_set_trace_level(vr_dsess_admin_handle_t* h,
                                        const vr_dsess_admin_auth_t* auth, int level);
uint32_t vr_dsess_admin_generate_new_key(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth,
                                         vr_dsess_admin_key_info_t* key);
uint32_t vr_dsess_admin_get_cluster_info(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth, int* realm_count,
                                         vr_dsess_admin_realm_info_t** realms,
                                         vr_dsess_admin_key_info_t* key);
uint32_t vr_dsess_admin_get_replica_set_info(vr_dsess_admin_handle_t* h,
                                             const vr_dsess_admin_auth_t* auth,
                                             const char* replica_set, int* replica_count,
                                             vr_dsess_admin_replica_info_t** replicas);
/* The filter's session names are not used. */
uint32_t vr_dsess_admin_list_sessions(vr_dsess_admin_handle_t* h,
                                      const vr_dsess_admin_auth_t* auth,
                                      const vr_dsess_admin_session_filter_t* filter, int maximum,
                                      int* matches, int* session_count,
                                      vr_dsess_admin_session_info_t** sessions);
uint32_t vr_dsess_admin_terminate_sessions(vr_dsess_admin_handle_t* h,
                                           const vr_dsess_admin_auth_t* auth,
                                           const vr_dsess_admin_session_filter_t* filter);
uint32_t vr_dsess_admin_refresh_sessions(vr_dsess_admin_handle_t* h,
                                         const vr_dsess_admin_auth_t* auth,
                                         const vr_dsess_admin_session_filter_t* filter);
uint32_t vr_dsess_admin_free(vr_dsess_admin_free_t* what);

/* Copies count and every text; an empty source gives count 0 and no values array. */
uint32_t vr_dsess_admin_copy_mv_string(const vr_dsess_admin_mv_string_t* source,
                                       vr_dsess_admin_mv_string_t* copy);

#ifdef __cplusplus
}
#endif
