// Directory listings: the HTML page a local junction answers for a directory without an index
// file (every name and the path HTML-escaped, links percent-encoded), and the object listing
// of a path of the protected web space, one level below it.
#pragma once

#include <cstdint>

class FileContext;
class HTTPRequest;
class HTTPResponse;

enum : uint32_t { OBJLIST_LEAF = 1, OBJLIST_CONTAINER = 3, OBJLIST_JUNCTION = 4 };

struct ObjectListingEntry {
    char* name;
    uint32_t type;
};

struct ObjectListing {
    char* path = nullptr;
    int32_t count = 0;
    ObjectListingEntry* entries = nullptr;
};

// Adds the component of fullName directly below base (a container when more follows it).
void dirlist_add_child(const char* base, ObjectListing* listing, const char* fullName,
                       uint32_t type);
void dirlist_free(ObjectListing* listing);
ObjectListingEntry* dirlist_alloc_entries(int32_t count);
// The directory's entries as a listing: 0x38ad50b2 on a system error, 0x38cf04b2 when missing,
// 0x38cf04b4 when not a directory.
uint32_t local_list_objects(const char* directory, ObjectListing* listing);

// The listing page of the directory; without body only its headers.
uint32_t writeDirectoryPage(const FileContext& file, HTTPRequest* request,
                            HTTPResponse* response, bool withBody);
