// Stand-in for the "wns" catalogue's logging; see nsupper_log.h.
#include "reverseproxy/datastreams/pending/nsupper_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<void (*)(uint32_t, const char*)> g_sink{nullptr};
}

void vrweb_ns_log(uint32_t msgid, const char* format, ...) {
    // Holds 1023 characters and the ending null; vsnprintf cuts a longer text.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Loaded once, so a sink cleared by another thread cannot turn null between the test and the
    // call.
    auto* sink = g_sink.load();
    if (sink != nullptr) {
        sink(msgid, text);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

void vrweb_ns_set_sink(void (*sink)(uint32_t, const char*)) {
    g_sink.store(sink);
}
