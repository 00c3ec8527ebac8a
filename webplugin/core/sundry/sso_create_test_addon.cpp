// A test "sso-create" add-on: answers as the script in "KQ-AUTH-INFO" says.
#include <cstdlib>

#include "webplugin/core/sundry/sso_create_test_addon.h"

namespace {
void freeIdent(ks_pam_handle_t*, void* data, int) {
    std::free(data);
}
}  // namespace

extern "C" int pam_sm_authenticate(ks_pam_handle_t* h, int, int, const char**) {
    const void* info = nullptr;
    if (ks_pam_get_data(h, KQ_AUTH_INFO, &info) != KS_PAM_SUCCESS || info == nullptr) {
        return KS_PAM_AUTHINFO_UNAVAIL;
    }
    const auto* script = static_cast<const GTWSSOCreateScript*>(info);
    if (script->count >= 0) {
        auto* id = static_cast<kqauthn_ident_info_t*>(std::calloc(1, sizeof(kqauthn_ident_info_t)));
        if (id == nullptr) {
            return KS_PAM_BUF_ERR;
        }
        id->count = script->count;
        id->attrs = script->attrs;
        ks_pam_set_data(h, KQ_IDENT_INFO, id, freeIdent);
    }
    ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{script->status}), nullptr);
    return script->result;
}
