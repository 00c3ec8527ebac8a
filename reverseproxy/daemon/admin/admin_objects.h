// The daemon's branch of the protected object space, "/Vexgard/" + [server] server-name, as
// the administration service browses it: the branch root described, and the children of one
// of its objects (junction points, the objects a junction lists, dynamic-URL objects) listed
// for a requester who holds "l" on the object. Each object goes into the result list as one
// azn_admin_svc_pobj record; a failed listing answers its status with its reason as the
// azn_admin_svc_results text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

struct ObjectListingEntry;

// "/Vexgard/" + [server] server-name, built on first use.
const std::string& objects_prefix();

// One record for the root name as given: type 16, "Object from host <web host name>.".
uint32_t objects_root(const char* locale, const char* name, azn_attrlist_h_t results);
// The children of name, each named name + "/" + child, in listing order.
uint32_t objects_list(azn_creds_h_t creds, const char* locale, const char* name,
                      azn_attrlist_h_t results);

// The record of one child below parent (freed by azn_release_pobj); null when parent is
// missing or relative, or the entry has no name.
azn_pobj_t objects_make_pobj(const char* parent, const ObjectListingEntry* entry,
                             const char* locale);
