#include "webruntime/webcore/install_record.h"

#include "platform/ksutil/settings.h"

// The record is the "Path" value of the runtime's registry key in the settings (environment
// KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_WEB_SECURITY_RUNTIME_7_0_0_PATH overrides it); without
// one, the install root.
bool vrw_read_install_record(std::string* path) {
    return ks_registry_get_path("SOFTWARE\\Kelvani\\Sentrix Web Security Runtime\\7.0.0", path) &&
           !path->empty();
}
