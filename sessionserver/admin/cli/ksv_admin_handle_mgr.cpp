#include "sessionserver/admin/cli/ksv_admin_handle_mgr.h"

#include <cstdarg>
#include <mutex>

#include "platform/vraudutl/trace.h"
#include "sessionserver/admin/cli/ksv_admin_config.h"

namespace {

constexpr uint32_t kUnknownInstance = 0x38C52148u;

ks_trace_component_public* g_trace = nullptr;
std::once_flag g_traceOnce;

void trace(int level, const char* format, ...) {
    if (g_trace == nullptr || level < 0 || g_trace->level.load() < static_cast<uint32_t>(level)) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    ks_vtrace(g_trace, __FILE__, __LINE__, static_cast<uint32_t>(level), format, ap);
    va_end(ap);
}

}  // namespace

KSVAdminHandleMgr& KSVAdminHandleMgr::instance() {
    static auto* m = new KSVAdminHandleMgr();
    return *m;
}

void KSVAdminHandleMgr::clear() {
    for (Instance& i : instances_) {
        vr_dsess_admin_shutdown(&i.manager);
    }
    instances_.clear();
}

uint32_t KSVAdminHandleMgr::initialize(const std::string& configFile) {
    if (refs_ > 0) {
        ++refs_;
        return 0;
    }
    std::call_once(g_traceOnce, [] {
        if (ks_trace_register_component("ksksv.admin", &g_trace) != 0) {
            g_trace = nullptr;
        }
    });
    // What an earlier failed start left behind goes first.
    clear();
    KSVAdminConfig config;
    uint32_t st = config.load(configFile);
    if (st != 0) {
        return st;
    }
    default_ = config.defaultInstance();
    for (const std::string& name : config.instances()) {
        Instance inst{name, nullptr};
        st = vr_dsess_admin_initialize(static_cast<uint32_t>(config.timeout()),
                                       config.urls(name.c_str()), config.ssl(), trace,
                                       &inst.manager);
        if (st != 0) {
            return st;
        }
        instances_.push_back(inst);
    }
    ++refs_;
    return 0;
}

void KSVAdminHandleMgr::release() {
    if (refs_ == 0) {
        return;
    }
    if (--refs_ == 0) {
        clear();
    }
}

uint32_t KSVAdminHandleMgr::acquire(const char* name, Handle* out) {
    const std::string want = name != nullptr ? std::string(name) : default_;
    for (Instance& i : instances_) {
        if (i.name == want) {
            out->manager = i.manager;
            return vr_dsess_admin_create_handle(i.manager, &out->handle);
        }
    }
    return kUnknownInstance;
}

std::vector<std::string> KSVAdminHandleMgr::instanceNames() const {
    std::vector<std::string> names;
    if (refs_ == 0) {
        return names;  // what a failed start left behind is no configuration
    }
    for (const Instance& i : instances_) {
        names.push_back(i.name);
    }
    return names;
}

void KSVAdminHandleMgr::giveBack(Handle* h) {
    if (h->handle != nullptr) {
        vr_dsess_admin_release_handle(h->manager, &h->handle);
    }
    h->manager = nullptr;
}
