// The class library's dynamic loader, over dlopen. A library is opened by an absolute path
// only: a name without a directory is refused rather than looked up along a search path, so
// that a configured library can never be replaced by one found elsewhere. Failures are kept
// per thread and read back with zdlerror.
#pragma once

extern "C" {

typedef void* zdl_handle_t;

// Loader codes of zdlerror.
enum : int {
    ZDL_OK = 0,
    ZDL_E_NOT_ABSOLUTE = 1,  // the path does not start with '/'
    ZDL_E_OPEN = 2,          // the library could not be loaded
    ZDL_E_SYMBOL = 3,        // the library has no such symbol
    ZDL_E_CLOSE = 4,
    ZDL_E_ARGUMENT = 5,
};

// Loads the library (all symbols resolved now, kept local); null on failure.
zdl_handle_t zdlopen(const char* path);
// The address of the symbol, or null.
void* zdlsym(zdl_handle_t handle, const char* symbol);
// The code of the calling thread's last failure (ZDL_OK when none) and, when text is given,
// its description (valid until the thread's next loader call). Reading does not clear it.
int zdlerror(const char** text);
// Unloads the library; 0 on success.
int zdlclose(zdl_handle_t handle);
}
