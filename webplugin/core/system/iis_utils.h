// The plug-in's IIS helpers: its three virtual directories under a site (extension requests,
// client-certificate requests, web-server authentication), each pointing at the plug-in
// library directory with its own access and authentication flags; and the access list of the
// plug-in's log directory.
//
// On Linux the access list is the directory's POSIX ACL: the owner, root (the system and the
// administrators) and the IIS worker accounts get read, write and search, and the directory
// carries the sticky bit, so a worker adds to its logs but cannot remove or replace a file it
// does not own. The worker accounts are the identities of the metabase's application pools
// ("WAMUserName" under IIS://LocalHost/W3SVC/AppPools).
#pragma once

#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "webplugin/core/system/adsi_object.h"

// Each finds the virtual directory name under parent; create makes it when it is missing,
// update writes its properties also when it exists. On success *out is the directory (the
// caller owns it); on failure *out is not written.
uint32_t gtw_iis_get_ext_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                 bool update, GTWADObject** out);
uint32_t gtw_iis_get_cert_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                  bool update, GTWADObject** out);
uint32_t gtw_iis_get_wsa_req_uri(GTWADObject* parent, const GTWSysWStringRef& name, bool create,
                                 bool update, GTWADObject** out);

// The access list and the mode bits to add that together make a directory's protection.
struct GTWIISSecurityDescriptor {
    acl_t dacl = nullptr;  // not owned
    mode_t addMode = S_ISVTX;
};

// Merges the plug-in's entries into existing (may be null: an empty list); hands out the new
// list (free with acl_free) and, when asked, a descriptor over it (free with delete). 0,
// 0x35F02002 when the worker accounts are needed and there are none, 0x35F02036 after a
// failed system call (logged as 0x35F02037), 0x35F0200C.
uint32_t gtw_build_iis_acl(acl_t existing, acl_t* newList, GTWIISSecurityDescriptor** descriptor);

// Sets the descriptor on a directory: its list as the access ACL, its mode bits added.
uint32_t gtw_set_iis_security(const char* directory, const GTWIISSecurityDescriptor& descriptor);

// The Linux accounts for a Windows account name: "IIS_IUSRS" and "<computer>\IIS_WPG" stand for
// the application pools' identities that exist here; 0x35F02002 when none is mapped.
uint32_t gtw_iis_lookup_accounts(const char* name, std::vector<uid_t>* uids);
