/*
 * Reads and writes environment variables, joins entries onto ';'-separated lists and caches the
 * installation directory for the life of the process. Both path functions share one helper, which
 * reads the old value and writes the joined one back through the null-checking setter. The setters
 * give 0 on success, 1 for a null argument and -1 when setenv fails.
 */
#include "webruntime/webcore/envtools.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "webruntime/webcore/install_record.h"
#include "webruntime/webcore/xmalloc.h"

extern "C" int envtools_putenv(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return 1;
    }
    return setenv(name, value, 1) == 0 ? 0 : -1;
}

extern "C" const char* envtools_getenv(const char* name) {
    return name == nullptr ? nullptr : getenv(name);
}

namespace {

int join_path(const char* name, const char* entry, bool prepend) {
    if (name == nullptr || entry == nullptr) {
        return 1;
    }
    const char* old = getenv(name);
    if (old == nullptr || *old == '\0') {
        return envtools_putenv(name, entry);
    }
    // The joined text is built before the setter runs, because setenv may invalidate the pointer
    // getenv returned.
    std::string value = prepend ? std::string(entry) + ";" + old : std::string(old) + ";" + entry;
    return envtools_putenv(name, value.c_str());
}

}  // namespace

extern "C" int envtools_prepend_path(const char* name, const char* entry) {
    return join_path(name, entry, true);
}

extern "C" int envtools_append_path(const char* name, const char* entry) {
    return join_path(name, entry, false);
}

extern "C" const char* get_zozurovu_install_dir() {
    static std::once_flag once;
    static char* dir = nullptr;
    std::call_once(once, [] {
        std::string path;
        if (vrw_read_install_record(&path)) {
            // Copied to the heap because path dies with this lambda, while callers keep the
            // pointer.
            dir = xstrdup(path.c_str());
        }
    });
    if (dir == nullptr) {
        fputs("Could not determine ZOZurOVU installation directory, aborting.\n", stderr);
        abort();
    }
    return dir;
}
