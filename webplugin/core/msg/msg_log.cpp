/*
 * Turns a status code and its arguments into one message and picks its destination. An installed
 * writer comes first, then the serviceability routing if the code's handle exists, then standard
 * error. The writer and its context are shared by all threads and are read and replaced as a pair
 * under g_writerLock.
 */
#include "webplugin/core/msg/msg_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "webplugin/core/msg/msg_tables.h"
#include "serviceability/base/gtw_printf.h"

namespace {
std::mutex g_writerLock;
gtwmsg_writer_fn g_writer = nullptr;
void* g_writerContext = nullptr;

void defaultWrite(const char* text) {
    // One write per message, so that lines of several threads do not interleave.
    std::string line(text);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

// Keeps the length modifiers and conversion letter of each conversion and drops flags, width and
// precision: "%-5s %ld" gives "%s%ld", and "%%" gives nothing.
std::string gtwmsg_argtypes(const char* text) {
    std::string types;
    for (const char* p = text; p && *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && strchr("#0- +'123456789.*$", *p))
            ++p;
        std::string spec = "%";
        while (*p && strchr("hlLqjzt", *p))
            spec += *p++;
        // The text ended inside a conversion; leaving here keeps the loop's ++p from stepping past
        // the terminator.
        if (!*p)
            break;
        spec += *p;
        types += spec;
    }
    return types;
}

void gtwmsg_vlog(const char* file, int line, uint32_t subcomponent, uint32_t attributes,
                 uint32_t code, va_list args) {
    const char* format = gtwmsg_builtin_text(code);
    gtwmsg_writer_fn writer;
    void* context;
    {
        // Held only for the copy, so a writer may itself log or replace the writer without
        // deadlock.
        std::lock_guard<std::mutex> guard(g_writerLock);
        writer = g_writer;
        context = g_writerContext;
    }
    // Once the message start-up has registered the plug-in's table, messages go through the
    // serviceability routing.
    dce_svc_handle_t handle =
        (code & 0xFFFFF000u) == 0x35E1E000u ? gtwmsg_pco_handle : gtwmsg_pic_handle;
    // The code's upper 20 bits chose the handle: 0x35E1E001 goes to "pco", 0x35F0200C to "pic". A
    // code without a built-in text cannot be routed, as its argument types are derived from that
    // text.
    if (writer == nullptr && handle != nullptr && format != nullptr) {
        std::string types = gtwmsg_argtypes(format);
        ks_svc_vprintf_withfile(handle, file, line, types.c_str(), static_cast<int>(subcomponent),
                                attributes, code, args);
        return;
    }
    std::string text;
    if (format == nullptr) {
        char buf[64];
        snprintf(buf, sizeof buf, "Unknown message number 0x%8.8x", code);
        text = buf;
    } else {
        // The plug-in's printf engine, as the serviceability library formats: "%S" and "%C"
        // take 16-bit units there, never the C library's 32-bit wide characters.
        char* formatted = nullptr;
        if (gtw_vasprintf(&formatted, format, args) < 0 || formatted == nullptr) {
            // If formatting fails, the raw text is written with its conversions, so the message is
            // not lost.
            text = format;
        } else {
            text = formatted;
        }
        gtw_asprintf_free(formatted);
    }
    if (writer != nullptr) {
        writer(context, file, line, subcomponent, attributes, code, text.c_str());
    } else {
        defaultWrite(text.c_str());
    }
}

void gtwmsg_log(const char* file, int line, uint32_t subcomponent, uint32_t attributes,
                uint32_t code, ...) {
    va_list args;
    va_start(args, code);
    gtwmsg_vlog(file, line, subcomponent, attributes, code, args);
    va_end(args);
}

gtwmsg_writer_fn gtwmsg_set_writer(gtwmsg_writer_fn writer, void* context, void** previousContext) {
    std::lock_guard<std::mutex> guard(g_writerLock);
    gtwmsg_writer_fn old = g_writer;
    // The old context must be handed out before it is overwritten below; the caller needs it
    // together with the returned writer to restore both.
    if (previousContext != nullptr) {
        *previousContext = g_writerContext;
    }
    g_writer = writer;
    g_writerContext = context;
    return old;
}
