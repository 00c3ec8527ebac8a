// A cross-domain authentication service for the tests. Started in configuration mode it
// answers 0x132120C9 in "KQ-STATUS"; given the argument "data" it hands the configuration
// information back as "KQ-CONFIG-DATA" instead.
#include <cstdint>
#include <cstring>

#include "webruntime/ksauthnv2/ksauthnv2.h"

extern "C" int pam_sm_authenticate(ks_pam_handle_t* h, int, int argc, const char** argv) {
    const void* info = nullptr;
    ks_pam_get_data(h, KQ_CONFIG_INFO, &info);
    if (argc > 0 && std::strcmp(argv[0], "data") == 0) {
        ks_pam_set_data(h, KQ_CONFIG_DATA, const_cast<void*>(info), nullptr);
        return KS_PAM_SUCCESS;
    }
    ks_pam_set_data(h, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{KQAUTHN_E_CONFIG_ANSWER}),
                    nullptr);
    return KS_PAM_AUTHINFO_UNAVAIL;
}
