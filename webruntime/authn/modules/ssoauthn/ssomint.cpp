// Entry points of the token add-on: the authentication layer loads it for "sso-create" and
// calls pam_sm_init once, pam_sm_authenticate for each configuration or token request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "webruntime/authn/modules/ssoauthn/ssomint.h"

namespace {

using ConfigureFn = uint32_t (*)(const ksw_cdas_config*, SSOTokenConfig**);

struct Module {
    std::mutex lock;
    std::atomic<bool> started{false};
    uint32_t start_status = 0;
    void* glue = nullptr;
    ConfigureFn configure = nullptr;
};

Module& module() {
    static Module* m = new Module;
    return *m;
}

uint32_t sso_xauthn_initialize(Module& m) {
    m.configure = sso_configure;
    return 0;
}

uint32_t start(ks_pam_handle_t* handle, int flags, int argc, const char** argv) {
    Module& m = module();
    if (m.started.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard g(m.lock);
    if (!m.started.load(std::memory_order_relaxed)) {
        uint32_t st = ksxglue_init(handle, flags, argc, argv, &m.glue);
        if (st == 0) {
            st = ksxglue_xauthn_to_kqauthn_st(sso_xauthn_initialize(m));
        }
        m.start_status = st;
        checkPropagateCustomCdasErrors(argc, argv);
        m.started.store(st == 0, std::memory_order_release);
    }
    return m.start_status;
}

int answer(ks_pam_handle_t* handle, uint32_t st) {
    ksxglue_return_data(handle, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{st}));
    return ksxglue_kqauthn_to_pam_st(st);
}

}  // namespace

extern "C" {

int pam_sm_init(ks_pam_handle_t* handle, int, int, const char**) {
    uint32_t st = ksxglue_return_data(handle, "KQ-UTF8", reinterpret_cast<void*>(uintptr_t{1}));
    if (st == 0) {
        st = ksxglue_return_data(handle, KQ_STATUS, nullptr);
    }
    return st == 0 ? 0 : ksxglue_kqauthn_to_pam_st(st);
}

int pam_sm_authenticate(ks_pam_handle_t* handle, int flags, int argc, const char** argv) {
    uint32_t st = start(handle, flags, argc, argv);
    if (st != 0) {
        return answer(handle, st);
    }
    Module& m = module();
    const void* request = nullptr;
    st = ksxglue_make_config_info(handle, m.glue, &request);
    if (st == 0) {
        if (m.configure == nullptr) {
            return answer(handle, KQAUTHN_E_CONFIG_ANSWER);
        }
        SSOTokenConfig* config = nullptr;
        st = ksxglue_xauthn_to_kqauthn_st(m.configure(static_cast<const ksw_cdas_config*>(request), &config));
        if (st == 0) {
            ksxglue_return_config_handle(handle, config);
        }
        return answer(handle, st);
    }
    if (st != KQAUTHN_E_CONFIG_ANSWER) {
        return answer(handle, st);
    }
    xnvlist* list = nullptr;
    st = ksxglue_make_auth_info(handle, m.glue, &list);
    if (st == 0) {
        kqauthn_ident_t* identity = nullptr;
        st = ksxglue_make_identity(handle, &identity);
        if (st == 0) {
            uint32_t module_status = sso_authenticate(list, identity);
            ksxglue_check_identity(handle, list, identity, module_status);
            st = ksxglue_xauthn_to_kqauthn_st(module_status);
        }
        ksxglue_destroy_auth_info(&list);
    }
    return answer(handle, st);
}

// A password change is no operation of a token module: it answers "not supported" rather than
// a success that changed nothing.
int pam_sm_chauthtok(ks_pam_handle_t* handle, int flags, int argc, const char** argv) {
    uint32_t st = start(handle, flags, argc, argv);
    if (st == 0) {
        xnvlist* list = nullptr;
        st = ksxglue_make_chpass_info(handle, module().glue, &list);
        ksxglue_destroy_auth_info(&list);
        if (st == 0) {
            st = KQAUTHN_E_NOT_CONFIGURED;
        }
    }
    return answer(handle, st);
}

}  // extern "C"
