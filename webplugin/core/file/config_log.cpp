#include "webplugin/core/file/config_log.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void defaultSink(int, int, int, uint32_t, const char* text) {
    std::fprintf(stderr, "%s\n", text);
}

std::atomic<gtwcfg_log_sink> g_sink{defaultSink};

bool containsNoCase(const char* text, const char* word) {
    size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, word, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

gtwcfg_log_sink gtwcfg_set_log_sink(gtwcfg_log_sink sink) {
    return g_sink.exchange(sink ? sink : defaultSink);
}

void gtwcfg_log(int handle, int subcomp, int severity, uint32_t msgid, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    // Line ends of catalogue texts are not part of the routed message.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    g_sink.load()(handle, subcomp, severity, msgid, text.c_str());
}

bool gtwcfg_is_secret_key(const char* key) {
    if (key == nullptr) {
        return false;
    }
    return containsNoCase(key, "password") || containsNoCase(key, "pwd");
}

const char* gtwcfg_printable_value(const char* key, const char* value) {
    if (value == nullptr) {
        return "";
    }
    if (*value != '\0' && gtwcfg_is_secret_key(key)) {
        return "********";
    }
    return value;
}
