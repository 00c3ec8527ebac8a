#include "sessionserver/core/vrs_util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <mutex>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/trvkit/icc.h"
#include "serviceability/base/gtw_assert.h"
#include "serviceability/base/gtw_printf.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/encoders/base64.h"

namespace {

constexpr char kCommandLineKey[] = "SOFTWARE\\Kelvani\\Sentrix Session Management Command Line";
constexpr char kRuntimeKey[] = "SOFTWARE\\Kelvani\\Brannock Runtime";

// Short and long forms are the same on this system: one table serves both.
const char* g_paths[10];

// The cleaned "Path" value of a registry key, or the install root.
std::string root_of(const char* key) {
    std::string v;
    if (!ks_registry_get_path(key, &v) || v.empty())
        v = ks_install_root();
    std::string buf = v;
    vrs_canonicalize_path(buf.data());
    buf.resize(strlen(buf.c_str()));
    return buf;
}

const char* keep(const std::string& s) {
    return strdup(s.c_str());
}

void fill_paths() {
    std::string root = root_of(kCommandLineKey);
    if (root == "/")
        root.clear();
    // Filled in this order; the first allocation that fails leaves the rest empty.
    static const struct {
        int slot;
        const char* suffix;
    } kSlots[] = {{0, "/"},     {1, "/bin/"},     {2, "/etc/"}, {4, "/bin/"},
                  {5, "/bin/"}, {6, "/nls/msg/"}, {8, "/log/"}, {3, "/log/"}};
    for (const auto& s : kSlots) {
        g_paths[s.slot] = keep(root + s.suffix);
        if (g_paths[s.slot] == nullptr)
            return;
    }
    const char* dir = nqs_get_dir();
    g_paths[7] = keep(dir ? dir : "");
    std::string runtime = root_of(kRuntimeKey);
    g_paths[9] = keep(runtime == "/" ? runtime : runtime + "/");
}

std::once_flag g_paths_once;

// The crypto core's context, made once; null when it could not be made.
ICC_CTX* g_icc = nullptr;
std::once_flag g_icc_once;

void icc_start() {
    ICC_STATUS st;
    memset(&st, 0, sizeof st);
    g_icc = ICC_Init(&st, nullptr);
    if (g_icc == nullptr)
        return;
    ICC_SetValue(g_icc, &st, ICC_FIPS_APPROVED_MODE, "off");
    ICC_Attach(g_icc, &st);
}

}  // namespace

extern "C" {

const char* vrs_get_path(int slot) {
    std::call_once(g_paths_once, fill_paths);
    return slot >= 0 && slot < 10 ? g_paths[slot] : nullptr;
}

const char* vrs_get_long_path(int slot) {
    return vrs_get_path(slot);
}

void vrs_canonicalize_path(char* path) {
    if (path == nullptr)
        return;
    char* from = path;
    while (*from == ' ' || *from == '\t')
        ++from;
    char* to = path;
    for (; *from; ++from) {
        char c = *from == '\\' ? '/' : *from;
        if (c == '/' && to > path && to[-1] == '/')
            continue;
        *to++ = c;
    }
    *to = '\0';
    while (to > path && (to[-1] == ' ' || to[-1] == '\t'))
        *--to = '\0';
    if (to - path > 1 && to[-1] == '/')
        *--to = '\0';
}

uint32_t vrs_strtol(const char* text, int base, int32_t* value) {
    // A base strtol refuses leaves its end pointer unset: no number is read.
    if (text == nullptr || base < 0 || base == 1 || base > 36) {
        *value = 0;
        return VRS_S_INVALID_NUMBER;
    }
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, base);
    bool range = errno == ERANGE;
    if (v > INT32_MAX) {
        v = INT32_MAX;
        range = true;
    } else if (v < INT32_MIN) {
        v = INT32_MIN;
        range = true;
    }
    *value = static_cast<int32_t>(v);
    if (end != nullptr && *end != '\0')
        return VRS_S_INVALID_NUMBER;
    if (range)
        return VRS_S_NUMBER_TOO_LARGE;
    return 0;
}

uint32_t vrs_get_random_bytes(unsigned char* buf, uint32_t len) {
    std::call_once(g_icc_once, icc_start);
    if (len == 0)
        return VRS_S_BAD_INPUT;
    if (g_icc == nullptr)
        return VRS_S_NO_MEMORY;
    if (len <= INT_MAX && ICC_RAND_bytes(g_icc, buf, static_cast<int>(len)) == 1)
        return 0;
    unsigned long e = ICC_ERR_get_error(g_icc);
    if (e != 0) {
        char text[256] = "";
        ICC_ERR_error_string(g_icc, e, text);
        VRS_LOG_CORE_ERROR("%s%s", VRS_S_ICC_ERROR, "ICC_RAND_bytes", text);
    } else {
        VRS_LOG_CORE_ERROR("%s", VRS_S_ICC_NO_DETAILS, "ICC_RAND_bytes");
    }
    return VRS_S_ICC_FAILURE;
}

void vrs___assert(vrs_svc_handle_t h, const char* expression, const char* file, int line) {
    if (h != nullptr)
        vrs_svc_printf_withfile(h, file, line, "%s%s%d", 0, VRS_SVC_SEV_FATAL, 0x106521FAu,
                                expression, file, line);
    gtw_assert_fail(file, line, expression);
}

int32_t vrs_snprintf(char* buf, uint32_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n =
        gtw_vsnprintf(buf, size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), fmt, ap);
    va_end(ap);
    return n;
}

// A buffer too small for the text and its terminator is left as it is.
void vrs_base64_std_encode(const unsigned char* src, uint32_t len, char* dst, uint32_t dstsize) {
    if (dstsize >= gtw_base64_encoded_size(len))
        gtw_base64_std_encode(src, len, dst, dstsize);
}

void vrs_base64_uri_encode(const unsigned char* src, uint32_t len, char* dst, uint32_t dstsize) {
    if (dstsize >= gtw_base64_encoded_size(len))
        gtw_base64_uri_encode(src, len, dst, dstsize);
}

void vrs_base64_std_decode(const char* src, uint32_t len, unsigned char* dst, uint32_t* outlen) {
    size_t n = 0;
    gtw_base64_std_decode(src, len, dst, &n);
    *outlen = static_cast<uint32_t>(n);
}

void vrs_base64_uri_decode(const char* src, uint32_t len, unsigned char* dst, uint32_t* outlen) {
    size_t n = 0;
    gtw_base64_uri_decode(src, len, dst, &n);
    *outlen = static_cast<uint32_t>(n);
}

nqs_cs_t vrssvc_get_local_code_page(void) {
    nqs_cs_t cs = gtwsvc_get_local_code_page();
    if (cs == nullptr) {
        char name[64] = "";
        nqs_os_cs_name(name, sizeof name);
        char routine[96];
        snprintf(routine, sizeof routine, "nqs_cs_new(%s)", name);
        VRS_LOG_CORE_ERROR("%s%d", VRS_S_SYSTEM_CALL, routine, 0);
    }
    return cs;
}

char* vrsmsg_get_utf8_locale_msg(uint32_t id, const char* locale, int* must_free,
                                 uint32_t* status) {
    int dummy;
    if (must_free == nullptr)
        must_free = &dummy;
    uint32_t st = 0;
    if (locale == nullptr || strcmp(locale, "C") != 0) {
        char* text = vrs_msg_get_locale_cat_msg(id, locale, "UTF8", 4, &st);
        if (text != nullptr && st == 0) {
            *must_free = 1;
            if (status)
                *status = 0;
            return text;
        }
        free(text);
    }
    *must_free = 0;
    const char* builtin = vrs_msg_get_default_msg(id, &st);
    if (status)
        *status = builtin ? 0 : st;
    return const_cast<char*>(builtin);
}

void vrsmsg_free(char* text) {
    free(text);
}

int vrsthread_rwlock_init(vrsthread_rwlock_t* lock, const void* attributes) {
    return vrwthread_rwlock_init(lock, attributes);
}
int vrsthread_rwlock_destroy(vrsthread_rwlock_t* lock) {
    return vrwthread_rwlock_destroy(lock);
}
int vrsthread_rwlock_rdlock(vrsthread_rwlock_t* lock) {
    return vrwthread_rwlock_rdlock(lock);
}
int vrsthread_rwlock_wrlock(vrsthread_rwlock_t* lock) {
    return vrwthread_rwlock_wrlock(lock);
}
int vrsthread_rwlock_unlock(vrsthread_rwlock_t* lock) {
    return vrwthread_rwlock_unlock(lock);
}

}  // extern "C"
