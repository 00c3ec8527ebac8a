#include "reverseproxy/daemon/admin/admin_objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/local/framework/object_listing.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/installdir/install_dir.h"

namespace {

constexpr uint32_t kObjectFromHost = 0x38983136;
constexpr uint32_t kInvalidObject = 0x38983137;
constexpr uint32_t kListFailed = 0x38983138;
constexpr uint32_t kNoQueryContents = 0x38cf04b5;
constexpr int32_t kRootType = 16;
constexpr uint32_t kListPermission = 8;  // "l"

// The message formatted with one text argument.
std::string format(uint32_t id, const char* locale, const char* argument) {
    const char* text = cmd_msg_text(id, locale);
    if (text == nullptr) {
        return {};
    }
    int n = snprintf(nullptr, 0, text, argument);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(out.data(), out.size(), text, argument);
    out.resize(static_cast<size_t>(n));
    return out;
}

char* copy(const std::string& text) { return strdup(text.c_str()); }

void add_record(azn_attrlist_h_t results, const char* name, int32_t type,
                const std::string& description) {
    azn_pobj_desc record{const_cast<char*>(name), type, const_cast<char*>(description.c_str()),
                         1};
    azn_attrlist_add_entry_pobj(results, azn_admin_svc_pobj, &record);
}

void add_failure(azn_attrlist_h_t results, uint32_t status, const char* locale) {
    std::string text = format(kListFailed, locale, cmd_status_text(status, locale).c_str());
    azn_attrlist_add_entry(results, azn_admin_svc_results, text.c_str());
}

// The path below the branch: "/" for the branch itself; false for a name outside it.
bool path_below_branch(const char* name, std::string* path) {
    const std::string& prefix = objects_prefix();
    if (name == nullptr || strncmp(name, prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    const char* rest = name + prefix.size();
    if (*rest == '\0') {
        *path = "/";
        return true;
    }
    if (*rest != '/') {
        return false;
    }
    *path = rest;
    return true;
}

}  // namespace

const std::string& objects_prefix() {
    static std::once_flag once;
    static std::string prefix;
    std::call_once(once, [] {
        prefix = "/Vexgard/";
        if (vx_cfg.server_server_name != nullptr) {
            prefix += vx_cfg.server_server_name;
        }
    });
    return prefix;
}

uint32_t objects_root(const char* locale, const char* name, azn_attrlist_h_t results) {
    std::string description =
        format(kObjectFromHost, locale, vx_host_name != nullptr ? vx_host_name : "");
    add_record(results, name != nullptr ? name : "", kRootType, description);
    return 0;
}

azn_pobj_t objects_make_pobj(const char* parent, const ObjectListingEntry* entry,
                             const char* locale) {
    if (parent == nullptr || *parent != '/' || entry == nullptr || entry->name == nullptr) {
        return nullptr;
    }
    uint32_t id = entry->type == OBJLIST_LEAF        ? 0x38cfc6c6   // " (File) "
                  : entry->type == OBJLIST_CONTAINER ? 0x38cfc6c8   // " (Directory) "
                  : entry->type == OBJLIST_JUNCTION  ? 0x38cfc6c9   // " (Junction) "
                                                     : 0x38cfc6d4;  // " (Unknown) "
    const char* description = cmd_msg_text(id, locale);
    auto* record = static_cast<azn_pobj_t>(calloc(1, sizeof(azn_pobj_desc)));
    if (record == nullptr) {
        return nullptr;
    }
    record->name = copy(std::string(parent) + "/" + entry->name);
    record->description = copy(description != nullptr ? description : "");
    record->type = static_cast<int32_t>(entry->type);
    record->attachable = 1;
    if (record->name == nullptr || record->description == nullptr) {
        azn_release_pobj(&record);
    }
    return record;
}

uint32_t objects_list(azn_creds_h_t creds, const char* locale, const char* name,
                      azn_attrlist_h_t results) {
    std::string path;
    if (!path_below_branch(name, &path)) {
        add_failure(results, kInvalidObject, locale);
        return kInvalidObject;
    }
    uint32_t status = 0;
    char* canonical = jct_canonical_dir_path(path.c_str(), &status);
    if (status == 0) {
        client_ident_t id{};
        client_ident_init_admin(&id, creds);
        id.creds_shared = 1;  // the caller's credential: lent to the check
        unsigned long checked = 0;
        bool allowed = checkObjectAccess(&id, canonical, kListPermission, nullptr, nullptr, 0, 0,
                                         nullptr, 0, &checked, nullptr);
        if (!allowed) {
            status = checked == VX_AZN_INSUFFICIENT_QOP ? VX_PRIVACY_REQUIRED
                     : checked != 0                     ? static_cast<uint32_t>(checked)
                                                        : VX_FORBIDDEN;
        }
    }
    if (status == 0) {
        ObjectListing listing;
        dirlist_build(canonical, &listing, &status);
        if (status == 0 || status == kNoQueryContents) {
            for (int32_t i = 0; i < listing.count; ++i) {
                azn_pobj_t record = objects_make_pobj(name, &listing.entries[i], locale);
                if (record != nullptr) {
                    azn_attrlist_add_entry_pobj(results, azn_admin_svc_pobj, record);
                    azn_release_pobj(&record);
                }
            }
        }
        dirlist_free(&listing);
    }
    if (status != 0) {
        add_failure(results, status, locale);
    }
    kqfree_internal(canonical);
    // The failure's status goes back with its text, so that the requester sees the listing
    // failed (one without query contents lists what it found all the same).
    return status;
}
