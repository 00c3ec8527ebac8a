/*
 * Wraps the dynamic loader in calls that return 1 or 0 with an allocated error text, and runs an
 * authentication mechanism once in configuration mode. The loader calls clear their outputs first,
 * so a failure leaves no old handle or address behind. The configuration call selects the
 * mechanism, opens a session, passes the input in as session data, authenticates, and reads back
 * the module's data and status.
 */
#include "webruntime/azn/ksw_shlib.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "serviceability/svc/ks_svc.h"

namespace {

constexpr uint32_t kNoErrorText = 0x38CF0822;  // NTXWA2082E
constexpr uint32_t kConfigAnswer = 0x132120C9;

// The loader's text of the failure, else the catalogue's text for an unconvertible error.
char* error_text(const char* system_text) {
    // The loader's message lives in storage that a later loader call may overwrite, so the caller
    // gets a copy to release with free.
    if (system_text != nullptr && *system_text != '\0') {
        if (char* copy = strdup(system_text)) {
            return copy;
        }
    }
    error_status_t st = 0;
    char* msg = ks_msg_get_msg(kNoErrorText, &st);
    char* copy = nullptr;
    if (st == 0 && msg != nullptr) {
        copy = strdup(msg);
    }
    free(msg);
    return copy != nullptr ? copy : strdup("Unable to convert system error number to error string");
}

uint32_t session_status(int error) {
    // Several session errors share one status, so the mapping cannot be reversed: 4, 18 and 29 all
    // give 0x13212064. Numbers not listed give 0x13212065.
    switch (error) {
        case 0:
            return 0;
        case 3:
            return 0x1321206E;
        case 4:
        case 18:
        case 29:
            return 0x13212064;
        case 5:
            return 0x1321206F;
        case 9:
        case 20:
            return 0x132120C9;
        case 26:
            return 0x13212070;
        case 28:
            return 0x13212068;
        default:
            return 0x13212065;
    }
}

}  // namespace

extern "C" {

int ksw_shlib_open(const char* file, void** handle, char** error) {
    *handle = nullptr;
    *error = nullptr;
    // Any slash satisfies the test, so a relative path such as ./m.so is accepted. With a slash in
    // the name dlopen does not search its library directories.
    if (file == nullptr || strchr(file, '/') == nullptr) {
        std::string t = "A shared library is loaded only from a path that names its directory: ";
        t += file != nullptr ? file : "(null)";
        *error = error_text(t.c_str());
        return 0;
    }
    // Drops an error left by an earlier call. RTLD_NOW then makes unresolved functions fail at
    // this point instead of at their first use.
    dlerror();
    *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr) {
        *error = error_text(dlerror());
        return 0;
    }
    return 1;
}

int ksw_shlib_resolve(void** handle, const char* symbol, void** function, char** error) {
    *function = nullptr;
    *error = nullptr;
    if (handle == nullptr || *handle == nullptr || symbol == nullptr) {
        *error = error_text(nullptr);
        return 0;
    }
    dlerror();
    *function = dlsym(*handle, symbol);
    // A symbol may exist and have a null address, so dlerror decides whether the lookup failed. A
    // null address is refused as well, and error_text then falls back to the catalogue.
    const char* e = dlerror();
    if (e != nullptr || *function == nullptr) {
        *function = nullptr;
        *error = error_text(e);
        return 0;
    }
    return 1;
}

int ksw_shlib_close(void* handle) { return handle != nullptr && dlclose(handle) == 0 ? 1 : 0; }

uint32_t ksw_configure_cdas(const char* mechanism, void* config_info, void** config_data) {
    *config_data = nullptr;
    kqpam_mech_t mech = nullptr;
    uint32_t st = 0;
    kqpam_mech_select(mechanism, &mech, &st);
    if (st != 0) {
        return st;
    }
    ks_pam_handle_t* h = nullptr;
    int err = ks_pam_start(nullptr, nullptr, nullptr, &h);
    if (err != 0) {
        return session_status(err);
    }
    uint32_t module_status = 0;
    err = ks_pam_set_item(h, KS_PAM_KQ_METHOD, mechanism);
    if (err == 0) {
        err = ks_pam_set_data(h, KQ_CONFIG_INFO, config_info, nullptr);
        if (err == 0) {
            err = ks_pam_authenticate(h, 0);
            if (err == 0) {
                const void* data = nullptr;
                err = ks_pam_get_data(h, KQ_CONFIG_DATA, &data);
                *config_data = const_cast<void*>(data);
            }
        }
        const void* status = nullptr;
        // A status left by the module outranks the session's result, which is why err is cleared.
        // A module that fails with 0x132120C9 as its status thus ends with both values 0, and the
        // caller sees success without data.
        if (ks_pam_get_data(h, KQ_STATUS, &status) != KS_PAM_NO_MODULE_DATA) {
            module_status = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status));
            err = 0;
            if (module_status == kConfigAnswer) {
                module_status = 0;
                *config_data = nullptr;
            }
        }
    }
    // The session ends before the caller sees the data pointer, so what a module hands out must
    // outlive the session.
    ks_pam_end(h, err);
    if (module_status != 0) {
        *config_data = nullptr;
        return module_status;
    }
    if (err != 0) {
        *config_data = nullptr;
    }
    return session_status(err);
}
}
