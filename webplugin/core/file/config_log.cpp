#include "webplugin/core/file/config_log.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"

namespace {

std::atomic<gtwcfg_log_sink> g_sink{nullptr};

bool containsNoCase(const char* text, const char* word) {
    size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, word, n) == 0) {
            return true;
        }
    }
    return false;
}

std::string formatText(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    }
    // Line ends of catalogue texts are not part of the routed message.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A text of the local code set as 16-bit units, the form of "%S" arguments; a byte that is
// no character of the code set becomes U+FFFD.
std::u16string toUtf16(const char* text) {
    std::u16string out;
    std::mbstate_t st{};
    const char* p = text;
    size_t left = std::strlen(text);
    while (left > 0) {
        wchar_t wc = 0;
        size_t r = std::mbrtowc(&wc, p, left, &st);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            out.push_back(u'\uFFFD');
            st = std::mbstate_t{};
            r = 1;
        } else {
            uint32_t c = static_cast<uint32_t>(wc);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                c -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                out.push_back(c <= 0xFFFF ? static_cast<char16_t>(c) : u'\uFFFD');
            }
        }
        p += r;
        left -= r;
    }
    return out;
}

constexpr size_t kMaxTextArgs = 8;

// Routes a message whose catalogue text takes the caller's texts with some of them wide
// ("%S" where the caller's text has "%s"); only messages whose arguments are all texts
// qualify. False when the message does not qualify.
bool routeWidened(const char* file, int line, int subcomp, int severity, uint32_t msgid,
                  const std::string& callerTypes, const std::string& tableTypes, va_list ap) {
    if (callerTypes.size() != tableTypes.size() || callerTypes.size() > 2 * kMaxTextArgs) {
        return false;
    }
    for (size_t i = 0; i + 1 < callerTypes.size(); i += 2) {
        if (callerTypes.compare(i, 2, "%s") != 0 ||
            (tableTypes.compare(i, 2, "%s") != 0 && tableTypes.compare(i, 2, "%S") != 0)) {
            return false;
        }
    }
    const void* args[kMaxTextArgs] = {};
    std::u16string wide[kMaxTextArgs];
    va_list copy;
    va_copy(copy, ap);
    for (size_t i = 0; i < callerTypes.size() / 2; ++i) {
        const char* text = va_arg(copy, const char*);
        if (tableTypes[2 * i + 1] == 'S') {
            wide[i] = toUtf16(text != nullptr ? text : "");
            args[i] = wide[i].c_str();
        } else {
            args[i] = text;
        }
    }
    va_end(copy);
    // Unused trailing arguments are never read.
    gtwmsg_log(file, line, static_cast<uint32_t>(subcomp), static_cast<uint32_t>(severity), msgid,
               args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
    return true;
}

// Hands the message to the plug-in's front end when its catalogue is registered and the
// catalogue text takes the caller's arguments; false otherwise.
bool routeThroughMsg(const char* file, int line, int subcomp, int severity, uint32_t msgid,
                     const char* fmt, va_list ap) {
    dce_svc_handle_t handle =
        (msgid & 0xFFFFF000u) == 0x35E1E000u ? gtwmsg_pco_handle : gtwmsg_pic_handle;
    const char* table = gtwmsg_builtin_text(msgid);
    if (handle == nullptr || table == nullptr) {
        return false;
    }
    std::string callerTypes = gtwmsg_argtypes(fmt);
    std::string tableTypes = gtwmsg_argtypes(table);
    if (callerTypes == tableTypes) {
        gtwmsg_vlog(file, line, static_cast<uint32_t>(subcomp), static_cast<uint32_t>(severity),
                    msgid, ap);
        return true;
    }
    return routeWidened(file, line, subcomp, severity, msgid, callerTypes, tableTypes, ap);
}

}  // namespace

gtwcfg_log_sink gtwcfg_set_log_sink(gtwcfg_log_sink sink) {
    return g_sink.exchange(sink);
}

void gtwcfg_vlog_withfile(const char* file, int line, int handle, int subcomp, int severity,
                          uint32_t msgid, const char* fmt, va_list ap) {
    gtwcfg_log_sink sink = g_sink.load();
    if (sink != nullptr) {
        std::string text = formatText(fmt, ap);
        sink(handle, subcomp, severity, msgid, text.c_str());
    } else if (!routeThroughMsg(file, line, subcomp, severity, msgid, fmt, ap)) {
        std::string text = formatText(fmt, ap);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

void gtwcfg_log_withfile(const char* file, int line, int handle, int subcomp, int severity,
                         uint32_t msgid, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    gtwcfg_vlog_withfile(file, line, handle, subcomp, severity, msgid, fmt, ap);
    va_end(ap);
}

bool gtwcfg_is_secret_key(const char* key) {
    if (key == nullptr) {
        return false;
    }
    return containsNoCase(key, "password") || containsNoCase(key, "pwd") ||
           std::strcmp(key, "audit-session-id-key") == 0;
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
