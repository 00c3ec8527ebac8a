// Registry adapter calls (kobr_*) and the util_* helpers over the process's registry
// (platform/ksira/registry.h). kobr_is_registry answers 1 only when the settings make the
// adapter the registry ([kobr] is-registry = yes); otherwise callers use the directory
// calls (ira_*). Records are made by kobr_alloc_*, their texts by kobr_strdup/kobr_alloc,
// and everything is freed by the matching kobr_free_* (null accepted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksutil/uuid.h"

extern "C" {

inline constexpr uint32_t KOBR_S_OK = 0;
inline constexpr uint32_t KOBR_E_INIT = 0x14C01420;
inline constexpr uint32_t KOBR_E_NO_REGISTRY = 0x14C01421;
inline constexpr uint32_t KOBR_E_GROUP_NOT_FOUND = 0x14C01423;
inline constexpr uint32_t KOBR_E_BAD_ARGUMENT = 0x14C01425;
inline constexpr uint32_t KOBR_E_RESCREDS_NOT_FOUND = 0x14C01430;

typedef struct kobr_handle_s* kobr_handle_t;

typedef struct kobr_group {
    char* name;
    char* uuid;
    char* dn;
    char* description;
} kobr_group_t;

typedef struct kobr_user {
    char* name;
    char* domain;
} kobr_user_t;

// key: "r:<resource>" or "g:<resource group>".
typedef struct kobr_rescreds {
    char* key;
    char* id;
    char* password;
} kobr_rescreds_t;

typedef struct kobr_resgroup {
    char* name;
    uint32_t count;
    char** members;
    struct kobr_resgroup* next;
} kobr_resgroup_t;

typedef struct kobr_resgrouplist {
    kobr_resgroup_t* first;
    kobr_resgroup_t* cursor;
} kobr_resgrouplist_t;

int kobr_is_registry(void);
// A handle on the registry; the configuration file is accepted and not read.
uint32_t kobr_initialize(const char* config_file, kobr_handle_t* handle);
uint32_t kobr_terminate(kobr_handle_t handle);
// "Stub": the adapter stands on the directory registry.
const char* kobr_registry_type(kobr_handle_t handle);
// 0 (one domain); *text, when asked for, is "Default" (free with free()).
int kobr_check_multidomain(kobr_handle_t handle, char** text);

void* kobr_alloc(size_t size);  // zero-filled
char* kobr_strdup(const char* text);
void kobr_free(void* p);

kobr_group_t* kobr_alloc_group(void);
void kobr_free_group(kobr_group_t* group);
// Fills name, DN and description of the group whose uuid field is set.
uint32_t kobr_get_group_by_uuid(kobr_handle_t handle, kobr_group_t* group);

kobr_user_t* kobr_alloc_user(const char* name, const char* domain);
void kobr_free_user(kobr_user_t* user);
kobr_rescreds_t* kobr_alloc_rescreds(void);
void kobr_free_rescreds(kobr_rescreds_t* creds);
// Fills id and password of the credential whose key is set; KOBR_E_RESCREDS_NOT_FOUND when none.
uint32_t kobr_get_rescreds(kobr_handle_t handle, const kobr_user_t* user, kobr_rescreds_t* creds);

kobr_resgroup_t* kobr_alloc_resgroup(void);
void kobr_free_resgroup(kobr_resgroup_t* group);
kobr_resgrouplist_t* kobr_alloc_resgrouplist(void);
void kobr_free_resgrouplist(kobr_resgrouplist_t* list);
uint32_t kobr_get_resgrouplist(kobr_handle_t handle, kobr_resgrouplist_t* list);
kobr_resgroup_t* kobr_first_resgroup(kobr_resgrouplist_t* list);
kobr_resgroup_t* kobr_next_resgroup(kobr_resgrouplist_t* list);

// The UUID of the group of that name (the same one credentials carry in
// AZN_CRED_GROUP_UUIDS); domain and handle may be null.
uint32_t util_lookup_group_uuid(const char* name, ks_uuid_t* uuid, const char* domain,
                                kobr_handle_t handle);
// Resolves a short group name in place to the name credentials list the group under
// (AZN_CRED_GROUPS): *name (made by kobr_strdup or malloc) is replaced by a kobr_strdup of
// the registry's name and the old text freed. KOBR_E_GROUP_NOT_FOUND (or KOBR_E_NO_REGISTRY,
// KOBR_E_BAD_ARGUMENT) leaves *name as it was.
uint32_t util_resolve_systemid(char** name);
}
