#include "platform/kobr/ad_ldap/ad_ldap_trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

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

void adldap_warning(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Directory values in the text cannot break the line: control characters as \XX.
    std::string line;
    for (const char* c = text; *c != '\0'; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch == 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "\\%02X", ch);
            line += escaped;
        } else {
            line += *c;
        }
    }
    std::fprintf(stderr, "rgy warning: %s\n", line.c_str());
    ADLDAP_TRACE(1, "%s", line.c_str());
}
