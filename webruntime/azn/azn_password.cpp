#include "webruntime/azn/azn_password.h"

#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

azn_status_t azn_of(uint32_t minor) {
    return minor == 0 ? azn_util_errcode(0, 0) : azn_util_errcode(1, minor);
}

}  // namespace

extern "C" azn_status_t azn_util_password_authenticate2(const char* user, const char* password,
                                                        azn_attrlist_h_t attrs_in,
                                                        azn_attrlist_h_t* attrs_out) {
    if (attrs_out != nullptr)
        *attrs_out = AZN_C_INVALID_HANDLE;
    if (user == nullptr || *user == '\0')
        return azn_of(KQAUTHN_E_BAD_ARGUMENT);
    azn_ulong_t notice = 0;
    if (attrs_in != AZN_C_INVALID_HANDLE)
        (void)azn_attrlist_get_entry_ulong_value(attrs_in, azn_reg_lockout_notice, 0, &notice);
    kqauthn_password_data_t data{user, password != nullptr ? password : ""};
    kqauthn_info_t info{};
    info.data = &data;
    info.late_lockout = notice == 1 ? 0 : 1;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t major = 0;
    uint32_t minor = 0;
    const uint32_t st = kqauthn_authenticate2("password", &info, &creds, &major, &minor);
    const uint32_t code = st != 0 ? st : minor;
    if (code == 0 && attrs_out != nullptr && creds != AZN_C_INVALID_HANDLE)
        (void)azn_creds_get_attrlist_for_subject(creds, 0, attrs_out);
    if (creds != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&creds);
    return azn_of(code);
}

extern "C" azn_status_t azn_util_password_change(const char* user, const char* old_password,
                                                 const char* new_password) {
    uint32_t st = 0;
    kqauthn_change_domain_password("password", user, old_password, new_password, nullptr, &st);
    return azn_of(st);
}
