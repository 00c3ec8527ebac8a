#include "platform/kobr/ad_ldap/ad_ldap_trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/vraudutl/trace.h"

namespace {

ks_trace_component_public* component() {
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        return ks_trace_register_component("ks.rgy.adldap", &r) == KS_TRACE_S_OK ? r : nullptr;
    }();
    return record;
}

}  // namespace

void adldap_trace_at(const char* file, int line, uint32_t level, const char* format, ...) {
    ks_trace_component_public* c = component();
    if (c == nullptr || c->level.load(std::memory_order_relaxed) < level) {
        return;
    }
    va_list args;
    va_start(args, format);
    ks_vtrace(c, file, line, level, format, args);
    va_end(args);
}

void adldap_message(uint32_t number, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "rgy 0x%08x: %s\n", number, text);
}
