/*
 * Resolves the product's install directory from the registry settings and hands it out as one
 * shared C string, next to thin wrappers over the runtime's allocator. The first directory request
 * runs the look-up under a once-control, and later requests reuse the stored pointer. The instance
 * directory is that same string, and the data directory is reported as null.
 */
#include "reverseproxy/utils/installdir/install_dir.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kspthread/kspthread.h"
#include "platform/ksutil/settings.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr char kRegistryKey[] = "SOFTWARE\\Kelvani\\Sentrix Vexgard\\7.0.0";

pthread_once_t g_dir_once = PTHREAD_ONCE_INIT;
char* g_install_dir = nullptr;

// Leaves g_install_dir null when the key has no path or an empty one; install_dir decides whether
// that is fatal.
void find_install_dir() {
    std::string path;
    if (!ks_registry_get_path(kRegistryKey, &path) || path.empty()) {
        return;
    }
    // Callers append names directly, so "/opt/x" becomes "/opt/x/" while "/opt/x/" stays as it is.
    if (path.back() != '/') {
        path += '/';
    }
    // The copy must outlive the local string, because every caller receives this pointer.
    g_install_dir = xstrdup(path.c_str());
}

// The looked-up directory; ends the process when the once-control fails or, with must_exist,
// when there is none.
const char* install_dir(bool must_exist, const char* file, int line) {
    if (_pthread_once(&g_dir_once, find_install_dir) != 0) {
        if (must_exist) {
            std::fprintf(stderr,
                         "%s:%d - Failed trying to determine KSWeb installation directory.This "
                         "program is terminating.\n",
                         file, line);
        }
        std::exit(1);
    }
    if (must_exist && g_install_dir == nullptr) {
        std::fprintf(stderr,
                     "%s:%d - Could not determine KSWeb installation directory, aborting.\n", file,
                     line);
        std::exit(1);
    }
    return g_install_dir;
}

}  // namespace

extern "C" const char* get_ksweb_install_dir(void) {
    return install_dir(true, __FILE__, __LINE__);
}

extern "C" const char* get_ksweb_data_dir(void) {
    // The result is dropped, yet a failing once-control still ends the process here; a missing
    // directory does not.
    install_dir(false, __FILE__, __LINE__);
    return nullptr;
}

extern "C" const char* get_ksweb_instance_dir(void) {
    return install_dir(true, __FILE__, __LINE__);
}

extern "C" void set_ksweb_instance_dir(const char* /*directory*/) {}

extern "C" void* kqalloc_internal(size_t size) {
    return xmalloc(size);
}

extern "C" void kqfree_internal(void* pointer) {
    std::free(pointer);
}

extern "C" void free_readin_file(void* pointer) {
    std::free(pointer);
}

extern "C" void* kqrealloc_internal(void* pointer, size_t size) {
    return xrealloc(pointer, size);
}
