#include "reverseproxy/daemon/http/urls/url_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/vraudutl/trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/snoop.h"

namespace vxurl {

std::atomic<ks_trace_component_public*> url_trace_component_seen{nullptr};

namespace {

ks_trace_component_public* component() {
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        if (ks_trace_register_component("ksweb.url", &r) != 0) {
            r = nullptr;
        }
        url_trace_component_seen.store(r, std::memory_order_relaxed);
        return r;
    }();
    return record;
}

bool url_level(uint32_t level) {
    ks_trace_component_public* c = component();
    return c != nullptr && c->level.load(std::memory_order_relaxed) >= level;
}

void dump(uint32_t level, const char* label, const char* text, size_t length) {
    char* hex = vrw_snoop_build_trace_buf(text, static_cast<uint32_t>(length));
    ks_trace(component(), __FILE__, __LINE__, level, "%s\n%s", label, hex != nullptr ? hex : "");
    free(hex);
}

}  // namespace

void url_trace_failure(const char* reason, const char* text, size_t length) {
    if (url_level(2)) {
        dump(2, reason, text, length);
    }
}

void url_trace_text_out(const char* stage, const char* text, size_t length) {
    if (url_level(4)) {
        dump(4, stage, text, length);
    }
}

void url_trace_detail(const char* format, ...) {
    if (!url_level(9)) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    ks_vtrace(component(), __FILE__, __LINE__, 9, format, ap);
    va_end(ap);
}

namespace {

void entry_line(const char* kind, const char* function) {
    if (url_trace_entries_on()) {
        char line[160];
        snprintf(line, sizeof line, "%s Entry: %s", kind, function);
        vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, kHttpTraceSub, 8, line);
    }
}

void exit_line(const char* kind, const char* function, uint32_t status) {
    if (url_trace_entries_on()) {
        char line[160];
        snprintf(line, sizeof line, "%s EXIT %s with status:  0x%8.8lx", kind, function,
                 static_cast<unsigned long>(status));
        vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, kHttpTraceSub, 8, line);
    }
}

}  // namespace

void url_trace_entry(const char* function) {
    entry_line("CII", function);
}

void url_trace_exit(const char* function, uint32_t status) {
    exit_line("CII", function, status);
}

void url_trace_api_entry(const char* function) {
    entry_line("CEI", function);
}

void url_trace_api_exit(const char* function, uint32_t status) {
    exit_line("CEI", function, status);
}

}  // namespace vxurl
