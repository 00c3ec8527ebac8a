// Helpers that the authentication mechanism modules share: tag/value attributes read from
// the user registry, conversion of registry statuses, the module's level argument, release of
// the identity record a module hands to the authentication layer, token-status messages, the
// time-of-day check and the machine and domain names of cross-domain tokens. Texts handed out
// are the caller's (free); the tag configuration is read once and kept for the process.
#pragma once

#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"

extern "C" {

// Attribute count and {name, value} pairs: the shape of the identity record's last fields.
typedef struct authmech_tagvalue_list {
    uint32_t count;
    kqauthn_ident_pair_t* attrs;
} authmech_tagvalue_list;

void authmech_append_extcred_tags(const char* identity, authmech_tagvalue_list* list,
                                  uint32_t* registry_status);
uint32_t authmech_add_extcred_tags(const char* identity, authmech_tagvalue_list** list,
                                   uint32_t* status);
uint32_t authmech_convert_ira_status(uint32_t registry_status);
void add_extended_attribute(kqauthn_ident_info_t* record, const char* name, const char* value,
                            uint32_t* status);
void authmech_ident_cleanup(ks_pam_handle_t* handle, void* record, int status);
// Releases a list made by authmech_add_extcred_tags (null is ignored).
void authmech_tagvalue_list_free(authmech_tagvalue_list* list);
char* authmech_parse_level(int argc, const char* const* argv, uint32_t* status);
uint32_t authmech_check_tod_access(const char* user);
void translate_token_error(uint32_t token_status, const char* description, uint32_t* status);
char* cdsso_get_machine_name(void);
char* cdsso_get_domain_name(void);
void domain_search(const char* host, const char** found);
}
