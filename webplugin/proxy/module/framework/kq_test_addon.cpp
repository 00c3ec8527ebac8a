// An authentication add-on for the module-base tests: the password names the status the
// mechanism answers ("ok" succeeds for the named user; otherwise the text is the status in
// hexadecimal, such as "132120EA").
#include <cstdlib>
#include <cstring>

#include "platform/ksauthnv2/ksauthnv2.h"

namespace {
void cleanup(ks_pam_handle_t*, void* data, int) {
    auto* id = static_cast<kqauthn_ident_info_t*>(data);
    std::free(id->identity);
    std::free(id);
}
}  // namespace

extern "C" int pam_sm_authenticate(ks_pam_handle_t* h, int, int, const char**) {
    const void* info = nullptr;
    if (ks_pam_get_data(h, KQ_AUTH_INFO, &info) != KS_PAM_SUCCESS || info == nullptr)
        return KS_PAM_AUTHINFO_UNAVAIL;
    const auto* pw = static_cast<const kqauthn_password_data_t*>(
        static_cast<const kqauthn_info_t*>(info)->data);
    if (pw == nullptr || pw->password == nullptr || pw->user == nullptr)
        return KS_PAM_AUTHINFO_UNAVAIL;
    if (std::strcmp(pw->password, "ok") != 0) {
        const uintptr_t status = std::strtoul(pw->password, nullptr, 16);
        ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(status), nullptr);
        return KS_PAM_AUTH_ERR;
    }
    auto* id = static_cast<kqauthn_ident_info_t*>(std::calloc(1, sizeof(kqauthn_ident_info_t)));
    id->identity = strdup(pw->user);
    ks_pam_set_data(h, KQ_IDENT_INFO, id, cleanup);
    ks_pam_set_data(h, KQ_STATUS, nullptr, nullptr);
    return KS_PAM_SUCCESS;
}
