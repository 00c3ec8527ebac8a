/*
 * Wraps the dlopen family and records the outcome of zdlopen, zdlsym and zdlclose in two
 * thread-local variables, which zdlerror reads. A success resets them, so only the latest call
 * counts.
 */
#include "platform/ksz/zdl.h"

#include <dlfcn.h>

#include <string>

namespace {

thread_local int t_code = ZDL_OK;
thread_local std::string t_text;

// Joins what and detail, as in "library path is not absolute: libc.so.6". The detail is copied
// because dlerror's text does not outlast later loader calls; null or empty leaves it out.
void fail(int code, const char* what, const char* detail) {
    t_code = code;
    t_text = what;
    if (detail != nullptr && *detail != '\0') {
        t_text += ": ";
        t_text += detail;
    }
}

void ok() {
    t_code = ZDL_OK;
    t_text.clear();
}

}  // namespace

extern "C" {

zdl_handle_t zdlopen(const char* path) {
    if (path == nullptr || *path == '\0') {
        fail(ZDL_E_ARGUMENT, "no library path", nullptr);
        return nullptr;
    }
    if (path[0] != '/') {
        fail(ZDL_E_NOT_ABSOLUTE, "library path is not absolute", path);
        return nullptr;
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        fail(ZDL_E_OPEN, "cannot load library", dlerror());
        return nullptr;
    }
    ok();
    return h;
}

void* zdlsym(zdl_handle_t handle, const char* symbol) {
    if (handle == nullptr || symbol == nullptr) {
        fail(ZDL_E_ARGUMENT, "no library or symbol", nullptr);
        return nullptr;
    }
    // Discards an older error, so that the one read below belongs to this dlsym. A symbol whose
    // address is null also counts as missing; dlerror may then be null and the name is reported.
    dlerror();
    void* p = dlsym(handle, symbol);
    if (p == nullptr) {
        const char* e = dlerror();
        fail(ZDL_E_SYMBOL, "symbol not found", e != nullptr ? e : symbol);
        return nullptr;
    }
    ok();
    return p;
}

int zdlerror(const char** text) {
    if (text != nullptr) {
        *text = t_text.c_str();
    }
    return t_code;
}

int zdlclose(zdl_handle_t handle) {
    if (handle == nullptr) {
        fail(ZDL_E_ARGUMENT, "no library", nullptr);
        return -1;
    }
    if (dlclose(handle) != 0) {
        fail(ZDL_E_CLOSE, "cannot unload library", dlerror());
        return -1;
    }
    ok();
    return 0;
}
}
