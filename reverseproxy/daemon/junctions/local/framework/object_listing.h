// The object listing of a path of the protected web space for administration's browsing: what
// the path's junction lists there, the dynamic-URL objects and the junction points below it.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"

// The listing is emptied and gets a copy of the path. A missing path (0x38cf04b2) or one that
// is no directory (0x38cf04b4) still lists what lies below it and then answers 0; a server
// without a query-contents program (0x38cf04b5) keeps the listing with that status. On any
// other failure the listing is freed (its path too).
void dirlist_build(const char* path, ObjectListing* listing, uint32_t* status);
