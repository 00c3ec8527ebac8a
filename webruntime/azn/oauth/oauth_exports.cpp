// The exports of vrwoautheas (azn_svc_initialize, azn_svc_decision_access_allowed_ext,
// azn_svc_shutdown) and the process's module. The runtime passes the service's name as
// argv[0] and the words after the library's path as the arguments: here exactly one, the
// configuration file.
#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/azn/oauth/oauth_module.h"
#include "webruntime/webcore/config_iface.h"

namespace {

// The trace object is made before the module, so that it outlives the module's destructor.
VRWSOAPTrace& g_trace = vrwoauth_trace();
VRWOAuthModule g_module;

// The first value of the key in [oauth-eas]; false when missing or empty.
bool trace_component(const char* file, std::string* out) {
    char** values = nullptr;
    bool found = ksw_load_entry(file, VRWOAUTH_STANZA, nullptr, "trace-component", &values, 0) &&
                 values != nullptr && values[0] != nullptr && values[0][0] != '\0';
    if (found) {
        *out = values[0];
    }
    ksw_release_entry_data(values);
    return found;
}

}  // namespace

extern "C" {

azn_status_t azn_svc_initialize(int argc, char** argv, azn_attrlist_h_t,
                                azn_attrlist_h_t* svcInfo) {
    try {
        if (svcInfo == nullptr) {
            return azn_util_errcode(1, VRWOAUTH_S_NO_SVC_INFO);
        }
        if (argc != 2 || argv == nullptr || argv[1] == nullptr) {
            return azn_util_errcode(1, VRWOAUTH_S_BAD_ARGS);
        }
        const char* file = argv[1];
        std::string component;
        if (!trace_component(file, &component)) {
            return azn_util_errcode(1, VRWOAUTH_S_ENTRY_MISSING);
        }
        g_trace.initialize(component.c_str());
        if (uint32_t st = g_module.initialize(file)) {
            return azn_util_errcode(1, st);
        }
        bool created = false;
        if (*svcInfo == AZN_C_INVALID_HANDLE) {
            if (azn_status_t s = azn_attrlist_create(svcInfo)) {
                return s;
            }
            created = true;
        }
        azn_status_t s = azn_attrlist_add_entry(*svcInfo, azn_svc_version, VRWOAUTH_SERVICE_NAME);
        if (s != 0 && created) {
            azn_attrlist_delete(svcInfo);
        }
        return s;
    } catch (...) {
        return azn_util_errcode(1, VRWOAUTH_S_DECODE);
    }
}

azn_status_t azn_svc_decision_access_allowed_ext(azn_creds_h_t, const char*, const char*,
                                                 azn_attrlist_h_t appContext,
                                                 int32_t* permission,
                                                 azn_attrlist_h_t* permInfo) {
    static constexpr char kName[] = "azn_svc_decision_access_allowed_ext";
    VRWOAUTH_TRACE(6, "Enter %s", kName);
    if (permission == nullptr) {
        VRWOAUTH_TRACE(6, "Exit %s", kName);
        return azn_util_errcode(28, 0);
    }
    *permission = 0;
    uint32_t st = 0;
    try {
        st = g_module.authorize(appContext, permission, permInfo);
    } catch (...) {
        // No exception leaves the export; an unexpected one denies.
        *permission = AZN_C_NOT_PERMITTED;
        st = VRWOAUTH_S_DECODE;
    }
    VRWOAUTH_TRACE(6, "Exit %s (0x%lx)", kName, static_cast<unsigned long>(st));
    return st != 0 ? azn_util_errcode(1, st) : 0;
}

azn_status_t azn_svc_shutdown(int, char**) {
    g_module.shutdown();
    return 0;
}
}
