/*
 * Tests group membership by fetching the credential's list of group names and scanning it for the
 * given one.
 */
#include <strings.h>

#include "reverseproxy/daemon/pending/authn_road_stand_ins.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"

bool is_group_member(const char* shortName, azn_creds_h_t creds) {
    if (shortName == nullptr || *shortName == '\0' || creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    uint32_t status = 0;
    char** groups = client_ident_get_groups(creds, &status);
    if (groups == nullptr) {
        return false;
    }
    bool member = false;
    // The list ends with a null pointer, and the scan stops at the first match.
    for (char** g = groups; *g != nullptr && !member; ++g) {
        member = strcasecmp(*g, shortName) == 0;
    }
    // The list is this function's to free, whether or not a match was found.
    client_ident_free_list(groups);
    return member;
}
