#include "reverseproxy/daemon/junctions/framework/jct_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace {

std::mutex g_mutex;
std::deque<uint32_t> g_codes;
constexpr size_t kKept = 4096;

bool is_admin_code(uint32_t code) {
    uint32_t range = code & 0xfffff000u;
    return range == 0x38983000u || range == 0x389d5000u || range == 0x38b9a000u;
}

}  // namespace

void jct_log(const char* file, int line, uint32_t attr, uint32_t code, const char* types, ...) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_codes.push_back(code);
        if (g_codes.size() > kKept) {
            g_codes.pop_front();
        }
    }
    va_list ap;
    va_start(ap, types);
    if (is_admin_code(code)) {
        // The administration catalogue's messages of this code carry at most two texts.
        int count = 0;
        for (const char* t = types; t != nullptr && *t != '\0'; ++t) {
            count += *t == '%' ? 1 : 0;
        }
        const char* first = count > 0 ? va_arg(ap, const char*) : "";
        const char* second = count > 1 ? va_arg(ap, const char*) : "";
        vrweb_svc_log(&adm_svc_handle, file, line, types, WAD_S_GENERAL, attr, code, first,
                      second);
    } else {
        // NTXWM codes belong to "wwm", NTXKQ ones to "wkq", the others to "wwa".
        uint32_t range = code & 0xfffff000u;
        int component = range == 0x38cfc000u ? VRW_SVC_WWM
                        : range == 0x38ad5000u ? VRW_SVC_WKQ
                                               : VRW_SVC_WWA;
        vrw_svc_vlog(component, file, line, types, 0, attr, code, ap);
    }
    va_end(ap);
}

std::vector<uint32_t> jct_logged_codes() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_codes.begin(), g_codes.end()};
}

void jct_logged_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.clear();
}

int jct_logged_count(uint32_t code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(std::count(g_codes.begin(), g_codes.end(), code));
}
