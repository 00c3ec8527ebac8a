// The external-authentication interface ("xauthn") and the glue that runs a module written
// against it inside the authentication layer (webruntime/ksauthnv2): the name/value list a
// call's data arrives in, the attribute list of the identity record, the status maps, the
// code-page conversions and memory owned by the layer's handle. Lists hold heap blocks that
// they own (freed with free); a list from ksxglue_make_auth_info belongs to the caller, the
// identity of ksxglue_make_identity to the handle, conversion blocks made with a handle to the
// handle until ksxglue_conv_freeall. The only process state is the trace handle (made on first
// use) and the propagate flag (set only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"

extern "C" {

// ---- name/value and attribute lists -------------------------------------------------------

typedef struct xnvlist_item {
    char* name;   // null: an empty entry
    void* value;  // usually a text
    int32_t size; // bytes of the value (a text's length plus one)
} xnvlist_item;

typedef struct xnvlist {
    int32_t count;  // entries, empty ones included
    xnvlist_item* items;
} xnvlist;

typedef struct xattr_item {
    char* name;  // null: an empty item
    char* value;
} xattr_item;

typedef struct xattr {
    uint32_t count;
    xattr_item* items;
} xattr;

xnvlist* xnvlist_malloc(int32_t n);
void xnvlist_free(xnvlist* list);
// Takes over name and value; size 0: the value is a text. 0, or 1 (the caller keeps both).
int xnvlist_set(xnvlist* list, char* name, void* value, int32_t size);
// A new copy of the first value of the name (byte for byte); 0, else 1.
int xnvlist_get(const xnvlist* list, const char* name, void** value, int32_t* size);
// The stored value itself; 0 when found, else 1.
int xnvlist_lookup(const xnvlist* list, const char* name, void** value, int32_t* size);
// A new text copy of the first value whose name matches ignoring case; 0, else 1.
int xnvlist_caselookup(const xnvlist* list, const char* name, void** value, int32_t* size);
xnvlist_item* xnvlist_items_dup(const xnvlist* list);
xnvlist* xnvlist_dup(const xnvlist* list);

xattr* xattr_malloc(int32_t n);
void xattr_free(xattr* list);
int xattr_set(xattr* list, char* name, char* value);
// Sets *value to the first value of the name; 1 only for a null list (found or not, else 0).
int xattr_get(const xattr* list, const char* name, char** value);
xattr* xattr_dup(const xattr* list);
xattr_item* xattr_items_dup(const xattr* list);

// Handles that travel as "0x" and hexadecimal digits.
uint64_t xauthn_util_entry_to_creds(const char* text);
void* xauthn_util_entry_to_pointer(const char* text);

// ---- records the glue reads and fills -----------------------------------------------------

// The identity record ("KQ-IDENT-INFO"): the layer's kqauthn_ident_info_t, seen with its
// attributes as an xattr.
typedef struct kqauthn_ident {
    uint32_t type;
    char* name;
    char* user_info;
    char* mech_info;
    xattr attrs;
} kqauthn_ident_t;
static_assert(sizeof(kqauthn_ident_t) == sizeof(kqauthn_ident_info_t));
static_assert(offsetof(kqauthn_ident_t, name) == offsetof(kqauthn_ident_info_t, identity));
static_assert(offsetof(kqauthn_ident_t, user_info) == offsetof(kqauthn_ident_info_t, text2));
static_assert(offsetof(kqauthn_ident_t, mech_info) == offsetof(kqauthn_ident_info_t, text3));
static_assert(offsetof(kqauthn_ident_t, attrs) == offsetof(kqauthn_ident_info_t, count));
static_assert(offsetof(kqauthn_ident_t, attrs) + offsetof(xattr, items) ==
              offsetof(kqauthn_ident_info_t, attrs));

// ---- the glue -----------------------------------------------------------------------------

// Module statuses are small numbers (0 to 37); library statuses the layer's 0x132120xx codes.
uint32_t ksxglue_init(ks_pam_handle_t* handle, int flags, int argc, const char** argv,
                      void** glue);
uint32_t ksxglue_make_config_info(ks_pam_handle_t* handle, void* glue, const void** config);
uint32_t ksxglue_return_config_handle(ks_pam_handle_t* handle, void* config);
uint32_t ksxglue_return_data(ks_pam_handle_t* handle, const char* name, void* value);
uint32_t ksxglue_make_auth_info(ks_pam_handle_t* handle, void* glue, xnvlist** list);
uint32_t ksxglue_make_chpass_info(ks_pam_handle_t* handle, void* glue, xnvlist** list);
void ksxglue_destroy_auth_info(xnvlist** list);
uint32_t ksxglue_add_common_data(xnvlist* list, const kqauthn_info_t* info);
uint32_t ksxglue_make_identity(ks_pam_handle_t* handle, kqauthn_ident_t** identity);
void ksxglue_check_identity(ks_pam_handle_t* handle, const xnvlist* list,
                            const kqauthn_ident_t* identity, uint32_t module_status);
void xauthn_glue_ident_cleanup(ks_pam_handle_t* handle, void* identity, int status);
uint32_t ksxglue_xauthn_to_kqauthn_st(uint32_t module_status);
int ksxglue_kqauthn_to_pam_st(uint32_t status);
uint32_t ksxglue_ira_to_xauthn_st(uint32_t registry_status);
void checkPropagateCustomCdasErrors(int argc, const char** argv);

void* ksxglue_conv_alloc(ks_pam_handle_t* handle, size_t size);
char* ksxglue_conv_strdup(ks_pam_handle_t* handle, const char* text);
void ksxglue_conv_freeall(ks_pam_handle_t* handle);
char* utf82lcp(ks_pam_handle_t* handle, const char* text);
char* lcp2utf8(ks_pam_handle_t* handle, const char* text);
// PAM codes.
int ksxglue_convert_utf82lcp(ks_pam_handle_t* handle);
int ksxglue_convert_lcp2utf8(ks_pam_handle_t* handle);

// Appends the configured tag/value attributes of the user; the module status, also in *status.
uint32_t ksxauthn_utils_append_extcred_tags(const char* user, xattr* list, uint32_t* status);

// Names of the glue's bookkeeping data on the handle.
inline constexpr char KSXGLUE_CONV_MEMORY[] = "_PAM_KQ_CONVERSION_MEMORY";
inline constexpr char KSXGLUE_TMP_AUTH_INFO[] = "PAM_KQ_TMP_UTF8_AUTH_INFO";
inline constexpr char KSXGLUE_TMP_AUDIT_USER[] = "PAM_KQ_TMP_UTF8_AUDIT_USER";
}
