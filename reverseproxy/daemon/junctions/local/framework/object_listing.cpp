/*
 * Fills a listing with the objects directly below a path from up to three sources: the junction's
 * own objects, the dynurl names and the junction points. The answer of the first decides whether
 * the others are asked, and a missing object still succeeds when they supply children.
 */
#include "reverseproxy/daemon/junctions/local/framework/object_listing.h"

#include <string>
#include <vector>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kNoQueryContents = 0x38cf04b5;  // NTXWA1205E

}  // namespace

void dirlist_build(const char* path, ObjectListing* listing, uint32_t* status) {
    dirlist_free(listing);
    const char* text = path != nullptr ? path : "";
    listing->path = xstrdup(text);
    *status = 0;
    uint32_t found = 0;
    jct_list_objects(text, listing, &found);
    if (found == 0 || found == JCT_S_OBJECT_MISSING || found == LOCAL_S_NOT_DIRECTORY ||
        found == kNoQueryContents) {
        std::string base = text;
        // dirlist_add_child takes nothing for a base without its final "/", so "/app" becomes
        // "/app/" before names are appended.
        if (base.empty() || base.back() != '/') {
            base += '/';
        }
        std::vector<std::string> names;
        dynurl_list_objects(text, &names);
        std::string full;
        for (const std::string& name : names) {
            full.assign(base).append(name);
            dirlist_add_child(base.c_str(), listing, full.c_str(), OBJLIST_LEAF);
        }
        uint32_t points = 0;
        jct_list_junction_points(text, listing, &points);
        if (points != 0) {
            *status = points;
        } else if ((found == JCT_S_OBJECT_MISSING || found == LOCAL_S_NOT_DIRECTORY) &&
                   listing->count > 0) {
            *status = 0;
        } else {
            *status = found;
        }
    } else {
        *status = found;
    }
    // kNoQueryContents is returned as a status but keeps the children gathered so far; for another
    // failure the caller gets an emptied listing.
    if (*status != 0 && *status != kNoQueryContents) {
        dirlist_free(listing);
    }
}
