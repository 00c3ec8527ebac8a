#include "webruntime/webcore/install_record.h"

#include <cstdlib>

// The record is the "Path" value of the runtime's key; the environment variable
// KS_WEBRTE_PATH overrides it, and the install root of the build is the default.
bool vrw_read_install_record(std::string* path) {
    const char* env = getenv("KS_WEBRTE_PATH");
    if (env != nullptr) {
        if (*env == '\0') {
            return false;
        }
        *path = env;
        return true;
    }
#ifdef KS_INSTALL_ROOT
    *path = KS_INSTALL_ROOT;
    return true;
#else
    return false;
#endif
}
