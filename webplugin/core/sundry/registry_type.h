// Which user registry the policy uses, decided at run time and cached for the process: the
// directory registry access library or the registry adapter. Owns the process-wide adapter
// handle (initialised once from kswebgtw.conf) and offers group look-ups through either.
#pragma once

#include "platform/kobr/kobr.h"
#include "platform/ksira/ksira.h"

extern "C" {

// 0 directory library, 1 registry adapter, 2 not known (asked again next time).
int gtw_determine_registry_type(void);
// Hands the policy domain names to the directory library when it is in use; returns 0.
int gtw_registry_init(void);
// The adapter handle when the adapter is the registry and its initialisation worked, else null.
kobr_handle_t gtw_kobr_handle(void);
// 0 Active Directory, 1 the groupware directory, 2 not known.
int gtw_determine_kobr_registry_type(void);
// The adapter's answer; a text handed out through text belongs to the caller (free()).
int gtw_kobr_check_multidomain(char** text);
// The directory group of the DN, or null (logged unless the group does not exist).
ira_group* gtw_ira_lookup_group_by_dn(const char* domain, const char* dn, void* unused, void* arg);
// The name of the group with the UUID text (free()), or null.
char* gtw_kobr_lookup_group_by_uuid(const char* domain, const char* uuid);
}
