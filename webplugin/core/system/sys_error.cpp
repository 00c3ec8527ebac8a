/*
 * Turns errno values into text and into plug-in statuses. The text is built in a buffer belonging
 * to the calling thread, first in the local code page and then, if asked for, converted to UTF-8
 * in place. The status mapping uses that text to log codes it has no status for, so such a call
 * overwrites text fetched earlier on the same thread.
 */
#include "webplugin/core/system/sys_error.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <string.h>

#include <memory>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

namespace {

constexpr size_t kBufferSize = 1000;

thread_local std::unique_ptr<char[]> t_buffer;

// Allocated on first use; null when memory is short, which callers must handle.
char* threadBuffer() {
    if (!t_buffer) {
        t_buffer.reset(new (std::nothrow) char[kBufferSize]);
    }
    return t_buffer.get();
}

// strncpy adds no terminator when the source fills the space, so the last byte is set by hand and
// text is cut at 999 bytes.
void boundedCopy(char* to, const char* from) {
    strncpy(to, from, kBufferSize - 1);
    to[kBufferSize - 1] = '\0';
}

// strerror_r of either flavour, into buf.
const char* systemText(int code, char* buf, size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // This flavour may return a static string and leave buf untouched, so the returned pointer is
    // what counts.
    return strerror_r(code, buf, size);
#else
    return strerror_r(code, buf, size) == 0 ? buf : nullptr;
#endif
}

}  // namespace

const char* gtw_sys_error_lcp_string(int code) {
    char* buf = threadBuffer();
    if (buf == nullptr) {
        return strerror(code);
    }
    char local[kBufferSize];
    const char* text = systemText(code, local, sizeof local);
    if (text != nullptr && *text != '\0') {
        boundedCopy(buf, text);
        return buf;
    }
    const char* fallback = gtwmsg_builtin_text(GTW_S_NO_ERROR_TEXT);
    boundedCopy(buf, fallback ? fallback : "Unable to convert system error number to error string");
    return buf;
}

const char* gtw_sys_error_utf8_string(int code) {
    const char* lcp = gtw_sys_error_lcp_string(code);
    char* buf = t_buffer.get();
    // Text outside the thread buffer comes from strerror and must not be written to, so it is
    // returned unconverted.
    if (buf == nullptr || lcp != buf) {
        return lcp;
    }
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || strcmp(codeset, "UTF-8") == 0) {
        return buf;
    }
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return buf;
    }
    char in[kBufferSize];
    // The input is copied out because the buffer later receives the result. If conversion fails,
    // it still holds the local text.
    boundedCopy(in, buf);
    char out[kBufferSize * 2];
    char* ip = in;
    size_t il = strlen(in);
    char* op = out;
    size_t ol = sizeof out - 1;
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) {
        *op = '\0';
        boundedCopy(buf, out);
    }
    iconv_close(cd);
    return buf;
}

// Pointers handed out earlier on this thread become invalid; the next request allocates a new
// buffer.
void gtw_sys_error_shutdown() {
    t_buffer.reset();
}

uint32_t gtw_sys_status(int code) {
    switch (code) {
        case 0:
            return GTW_S_OK;
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ESRCH:
            return GTW_S_NO_RESOURCE;
        case EACCES:
        case EPERM:
            return GTW_S_ACCESS_DENIED;
        case ENOMEM:
            return GTW_S_NO_MEMORY;
        case EINVAL:
        case EISDIR:
            return GTW_S_SYS_INVALID;
        case EPIPE:
            return GTW_S_NOT_AVAILABLE;
        default:
            break;
    }
    // ECONNRESET, for example, ends up here: it is logged with its text and becomes
    // GTW_S_SYS_FAILED.
    const char* text = gtw_sys_error_utf8_string(code);
    if (text != nullptr) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MAPPING, text, code);
    } else {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_NO_MAPPING_CODE, code);
    }
    return GTW_S_SYS_FAILED;
}
