// A test add-on: pam_sm_init counts its arguments, pam_sm_authenticate accepts the password
// "addon-secret" and names the user in the identity record; a password "status:<hex>" fails
// with that status and a password "down" fails to run (no status), so tests can script the
// service's answers.
#include <cstdlib>
#include <cstring>

#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {
int g_init_args = -1;

void cleanup(ks_pam_handle_t*, void* data, int) {
    auto* id = static_cast<kqauthn_ident_info_t*>(data);
    std::free(id->identity);
    std::free(id);
}
}  // namespace

extern "C" int pam_sm_init(ks_pam_handle_t*, int, int argc, const char**) {
    g_init_args = argc;
    return KS_PAM_SUCCESS;
}

extern "C" int pam_sm_authenticate(ks_pam_handle_t* h, int, int argc, const char** argv) {
    const void* info = nullptr;
    if (ks_pam_get_data(h, KQ_AUTH_INFO, &info) != KS_PAM_SUCCESS || info == nullptr ||
        argc != g_init_args || argc < 1 || std::strcmp(argv[0], "-l") != 0) {
        return KS_PAM_AUTHINFO_UNAVAIL;
    }
    const auto* ai = static_cast<const kqauthn_info_t*>(info);
    const auto* pw = static_cast<const kqauthn_password_data_t*>(ai->data);
    if (pw != nullptr && pw->password != nullptr && std::strncmp(pw->password, "status:", 7) == 0) {
        const uintptr_t status = std::strtoul(pw->password + 7, nullptr, 16);
        ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(status), nullptr);
        return KS_PAM_AUTH_ERR;
    }
    if (pw != nullptr && pw->password != nullptr && std::strcmp(pw->password, "down") == 0) {
        return KS_PAM_SYSTEM_ERR;
    }
    if (pw == nullptr || pw->password == nullptr || std::strcmp(pw->password, "addon-secret") != 0) {
        ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{KQAUTHN_E_FAILED}), nullptr);
        return KS_PAM_AUTH_ERR;
    }
    auto* id = static_cast<kqauthn_ident_info_t*>(std::calloc(1, sizeof(kqauthn_ident_info_t)));
    id->identity = strdup(pw->user);
    ks_pam_set_data(h, KQ_IDENT_INFO, id, cleanup);
    ks_pam_set_data(h, KQ_STATUS, nullptr, nullptr);
    return KS_PAM_SUCCESS;
}
