/*
 * Wraps dlopen, dlsym and dlclose so that callers get a plug-in status plus the loader's own text.
 * Opening along a list of directories builds each full path and hands it to the single-path open,
 * so both routes obey the same rule about paths. The loader keeps one pending error, so it is
 * cleared before a call and read straight after it.
 */
#include "webplugin/core/system/shlib.h"

#include <dlfcn.h>
#include <string.h>

#include "webplugin/core/msg/status.h"

namespace {
void setError(GTWString& errorText, const char* fallback) {
    // Reading the loader's error also clears it, so it is fetched once and copied.
    const char* e = dlerror();
    errorText.clear();
    errorText.append(e ? e : fallback);
}
}  // namespace

uint32_t gtw_shlib_open(const char* path, void** handle, GTWString& errorText) {
    *handle = nullptr;
    if (path == nullptr || strchr(path, '/') == nullptr) {
        errorText.clear();
        errorText.append("A library is loaded only from a path that names its directory.");
        return GTW_S_MODULE_OPEN;
    }
    dlerror();
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr) {
        setError(errorText, "The library could not be loaded.");
        return GTW_S_MODULE_OPEN;
    }
    return GTW_S_OK;
}

uint32_t gtw_shlib_resolve(void* handle, const char* symbol, void** address, GTWString& errorText) {
    dlerror();
    *address = dlsym(handle, symbol);
    // The pending error, cleared before the lookup, tells a missing symbol from one whose value is
    // null; both are refused here.
    const char* e = dlerror();
    if (e != nullptr || *address == nullptr) {
        errorText.clear();
        errorText.append(e ? e : "The symbol has no address.");
        *address = nullptr;
        return GTW_S_NO_SYMBOL;
    }
    return GTW_S_OK;
}

int gtw_shlib_close(void* handle) {
    return handle != nullptr && dlclose(handle) == 0 ? 1 : 0;
}

uint32_t gtw_shlib_open_path(const GTWLCPStringRef& baseName, const GTWList<GTWLCPString>& dirs,
                             void** handle, GTWLCPString& fullPath, GTWString& errorText) {
    *handle = nullptr;
    fullPath.clear();
    GTWLCPString file;
    if (!file.append(baseName.getData(), baseName.getLen()) || !file.append(".so")) {
        return GTW_S_NO_MEMORY;
    }
    uint32_t status = GTW_S_MODULE_OPEN;
    errorText.clear();
    errorText.append("No directory was given to look for the library in.");
    // With "/x/a/" and base name "mod" the path tried is "/x/a/mod.so". An empty list skips the
    // loop and returns the status and text set above.
    for (auto it = dirs.begin(); !it.atEnd(); ++it) {
        const GTWLCPString* dir = *it;
        fullPath.clear();
        if (!fullPath.append(dir->getData(), dir->getLen()) || !fullPath.append(file)) {
            return GTW_S_NO_MEMORY;
        }
        status = gtw_shlib_open(fullPath.getData(), handle, errorText);
        if (status == GTW_S_OK)
            return status;
        if (status != GTW_S_MODULE_OPEN)
            return status;
    }
    // No fall-back to the system's search order: a library comes only from the directories.
    fullPath.clear();
    return status;
}
