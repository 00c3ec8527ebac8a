#include "reverseproxy/daemon/ras/httplog_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {
constexpr unsigned kBadDirective = 0x389D520B;  // NTXCF0523E
constexpr unsigned kBadParameter = 0x389D520C;  // NTXCF0524E

// Checks a braced directive whose "{" is at text; on success *end is the letter after "}".
bool braced_ok(const char* text, const char** end) {
    const char* close = strchr(text + 1, '}');
    if (close == nullptr || close == text + 1 || close[1] == '\0' ||
        strchr(HTTPLOG_PARAM_LETTERS, close[1]) == nullptr) {
        return false;
    }
    *end = close + 1;
    return true;
}
}  // namespace

unsigned httplog_format_fault(const char* format, char directive[3]) {
    directive[0] = '\0';
    if (format == nullptr) {
        return 0;
    }
    const char* p = format;
    while (*p != '\0') {
        if (*p == '\\') {
            size_t run = 0;
            while (p[run] == '\\') {
                ++run;
            }
            p += run;
            if (*p == '%') {
                // After an even run the expansion reads the backslashes as pairs, so a
                // following "%{" is a real directive and must be complete.
                if (run % 2 == 0 && p[1] == '{') {
                    const char* end = nullptr;
                    if (!braced_ok(p + 1, &end)) {
                        return kBadParameter;
                    }
                    p = end + 1;
                    continue;
                }
                ++p;
            }
            continue;
        }
        if (*p != '%') {
            ++p;
            continue;
        }
        char c = p[1];
        if (c == '\0') {
            return 0;
        }
        if (c == '%') {
            ++p;  // the directive begins again at the second "%"
            continue;
        }
        if (c == '{') {
            const char* end = nullptr;
            if (!braced_ok(p + 1, &end)) {
                return kBadParameter;
            }
            p = end + 1;
            continue;
        }
        if (strchr(HTTPLOG_PLAIN_LETTERS, c) == nullptr) {
            directive[0] = '%';
            directive[1] = c;
            directive[2] = '\0';
            return kBadDirective;
        }
        p += 2;
    }
    return 0;
}

void httplog_check_format(const char* format, const char* path) {
    char directive[3];
    unsigned fault = httplog_format_fault(format, directive);
    if (fault == 0) {
        return;
    }
    if (fault == kBadDirective) {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_FATAL, fault, "%s", directive);
    } else {
        VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_FATAL, fault, "");
    }
    config_log_item_place(path, "logging", "request-log-format", nullptr, VRW_SVC_FATAL);
    // Through the serviceability exit hook when one is set.
    if (ks_svc_exit_hook_t hook = ks_svc_get_exit_hook()) {
        hook(1);
    }
    exit(1);
}
