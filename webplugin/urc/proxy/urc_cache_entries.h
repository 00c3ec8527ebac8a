// Entries of the authorization server's unprotected-resource cache: a database per virtual
// host, each a list of protected object-space branches with the permission text granted on
// them ("*": the branch needs no permission). The cache-version answer carries them to the
// plug-in. The cache itself (its version, read lock and rebuild) completes this header.
#pragma once

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/list/list.h"

class GTWProxyURCBranchEntry {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWString branch;
    GTWString permission;
};

class GTWProxyURCDatabaseEntry {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWString key;  // the virtual host to which the database belongs
    GTWList<GTWProxyURCBranchEntry>* branches = nullptr;  // owned
    ~GTWProxyURCDatabaseEntry() { delete branches; }
};

using GTWProxyURCDatabaseList = GTWList<GTWProxyURCDatabaseEntry>;
