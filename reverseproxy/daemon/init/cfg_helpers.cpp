// Helpers shared with the configuration program.
#include "reverseproxy/daemon/init/cfg_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/stanza.h"

namespace {

constexpr uint32_t kFatal = VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR;
constexpr uint32_t kNoValue = 0x389D51EF;       // NTXCF0495E
constexpr uint32_t kNoPermission = 0x389D51F0;  // NTXCF0496E
constexpr uint32_t kNoDescription = 0x389D51FF; // NTXCF0511E

[[noreturn]] void no_value(const char* path, const char* stanza, const char* key) {
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, kFatal, kNoValue, "%s%s%s", stanza, key, path);
    exit(1);
}

const char* first_message(kqadmin_response resp) {
    const char* m = kqadmin_response_getmessage(resp, 0);
    return m != nullptr ? m : "";
}

}  // namespace

bool cfg_check_admin_password(const char* domain, const char* user, const char* password) {
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    if (kqadmin_context_createdefault2(user, password, domain, &ctx, &resp) != KQADMIN_SUCCESS) {
        fprintf(stderr, "%s\n", first_message(resp));
        kqadmin_free(resp);
        return true;
    }
    kqadmin_free(resp);
    kqadmin_accessOutdata out = nullptr;
    bool again = kqadmin_protobj_access(ctx, "/Management/Config", "m", &out, nullptr) !=
                     KQADMIN_SUCCESS ||
                 kqadmin_accessOutdata_getAccessResult(out) != 0;
    if (again) {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoPermission, "%s", user);
    }
    kqadmin_free(out);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    return again;
}

int cfg_create_group(kqadmin_context ctx, const char* group, const char* description) {
    if (kqadmin_group_get(ctx, group, nullptr) != KQADMIN_SUCCESS &&
        kqadmin_group_create2(ctx, group, "", group, 0, nullptr) != KQADMIN_SUCCESS) {
        return 0;
    }
    kqadmin_response resp = nullptr;
    int ok = kqadmin_group_setdescription(ctx, group, description, &resp);
    if (ok != KQADMIN_SUCCESS) {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoDescription, "%s%s%s", group,
                  description, first_message(resp));
    }
    kqadmin_free(resp);
    return ok == KQADMIN_SUCCESS ? 1 : 0;
}

char* cfg_read_stanza_value(const char* path, const char* stanza, const char* key,
                            int keep_going) {
    int err = 0;
    stzFile* file = stzFileOpen(path, STZ_READ, &err);
    if (file == nullptr) {
        if (keep_going != 0) {
            return nullptr;
        }
        no_value(path, stanza, key);
    }
    char* value = nullptr;
    if (stzMoveEntry(file, stanza, key) == 1 && file->value != nullptr && *file->value != '\0') {
        value = strdup(file->value);
    }
    stzFileClose(file);
    if (value == nullptr && strcmp(key, "azn-app-host") != 0 &&
        strcmp(key, "kelvani_common_dir") != 0) {
        no_value(path, stanza, key);
    }
    return value;
}
