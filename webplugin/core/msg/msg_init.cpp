/*
 * Brings up the message system once per process and then serves catalogue texts from it.
 * gtwmsg_init extends NLSPATH, sets the program name, registers message tables before the handles
 * that use them, and prepares the text library last; g_initialised records that it ran, and
 * gtwmsg_init_catalog insists on it. Lookups try the locale's catalogue first and fall back on the
 * registered built-in tables, and the formatting function builds on that lookup.
 */
#include "webplugin/core/msg/msg_init.h"

#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/ksutil/ksutil.h"
#include "serviceability/nqs/nqs.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/gtw_printf.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/system/sys_error.h"
#include "webplugin/core/trace/routine_trace.h"
#include "webplugin/core/trace/trace.h"

namespace {

bool g_initialised = false;

void reportTextLibrary(uint32_t status, const char* routine, int code) {
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, status, routine, code);
}

}  // namespace

int init_nlspath() {
    const char* dir = gtw_get_path(GTW_NLS_MSG_DIR);
    if (dir == nullptr)
        return 1;
    std::string d = dir;
    // Without trailing slashes the search below compares like with like, and the joined value has
    // no double slash; a lone "/" is kept.
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    const char* current = nqs_get_nlspath();
    std::string p = current ? current : "";
    if (!p.empty()) {
        char* hit = nqs_strstr(gtwsvc_get_local_code_page(), p.c_str(), d.c_str());
        if (hit != nullptr)
            return 0;
    }
    // The plug-in's directory goes in front, so its catalogues are found before those of the old
    // path. With d "/opt/x/nls/msg" and an empty old path the value is
    // "/opt/x/nls/msg/%L/%N;/opt/x/nls/msg/%L/%N.cat;".
    std::string value = d + "/%L/%N;" + d + "/%L/%N.cat;" + p;
    return setenv("NLSPATH", value.c_str(), 1) == 0 ? 0 : 1;
}

int gtwmsg_init(const char* programPath, int utf8Default) {
    if (g_initialised)
        return 1;
    const char* prog = gtw_basename(programPath ? programPath : "");
    kqmsg_init(prog);
    setlocale(LC_ALL, "");
    // Not fatal: start-up goes on, since texts can still come from the built-in tables.
    if (init_nlspath() != 0) {
        fputs("Cannot initialize NLSPATH.", stderr);
    }
    error_status_t st = 0;
    ks_svc_set_progname(prog, &st);
    if (st != 0) {
        fprintf(stderr, "Cannot initialize DCE servicibility messages(status 0x%lx)\n",
                static_cast<unsigned long>(st));
        return 0;
    }
    g_initialised = true;
    ks_msg_define_msg_table(gtw_pic_msg_table, gtw_pic_msg_table_size, &st);
    if (st == 0) {
        // The in-server plug-in's library start-up may have registered "pic" already.
        gtwmsg_pic_handle = ks_gtw_svc_handle != nullptr
                                ? ks_gtw_svc_handle
                                : ks_svc_register(gtw_pic_svc_table, "pic", &st);
    }
    if (st != 0 || gtwmsg_pic_handle == nullptr) {
        fprintf(stderr, "Cannot initialize servicibility messages(status 0x%8x)\n",
                static_cast<unsigned>(st));
        return 0;
    }
    // Texts of the authentication service's statuses, for the login pages and challenges.
    ks_msg_define_msg_table(gtw_kqa_msg_table, gtw_kqa_msg_table_size, &st);
    ks_msg_define_msg_table(gtw_pco_msg_table, gtw_pco_msg_table_size, &st);
    // A failure here does not fail start-up: gtwmsg_pco_handle is left as it was, and while it is
    // null gtwmsg_vlog formats the "pco" messages itself.
    if (st == 0) {
        dce_svc_handle_t h = ks_gtw_config_svc_handle != nullptr
                                 ? ks_gtw_config_svc_handle
                                 : ks_svc_register(gtw_pco_svc_table, "pco", &st);
        if (st == 0)
            gtwmsg_pco_handle = h;
    }
    // Installed after the handles exist, because reportTextLibrary logs through gtwmsg_log, which
    // needs gtwmsg_pic_handle to reach the routing.
    gtwsvc_set_error_reporter(&reportTextLibrary);
    gtwsvc_init_local_code_set();
    gtwsvc_init_process_language();
    gtwsvc_init_utf8_code_set();
    if (utf8Default) {
        nqs_cs_t utf8 = nqs_cs_new("UTF8");
        if (utf8 != nullptr)
            nqs_set_def_cs(utf8);
    }
    return 1;
}

// The handle is registered only after the table was accepted; if the table is refused, *handle
// stays untouched. The same status is returned and stored in *status when that is given.
uint32_t gtwmsg_init_catalog(const char* component, ks_svc_subcomponent* table,
                             const ks_msg_table_entry* messages, uint32_t count,
                             dce_svc_handle_t* handle, uint32_t* status) {
    if (!g_initialised)
        gtw_assert_fail(__FILE__, __LINE__, "init_svc");
    error_status_t st = 0;
    ks_msg_define_msg_table(messages, count, &st);
    if (st == 0)
        *handle = ks_svc_register(table, component, &st);
    if (status)
        *status = st;
    return st;
}

char* gtwmsg_get_utf8_locale_msg(uint32_t id, const char* locale, int* callerFrees,
                                 uint32_t* status) {
    int dummy;
    if (callerFrees == nullptr)
        callerFrees = &dummy;
    *callerFrees = 1;
    error_status_t st = 0;
    // A null locale still consults the catalogues; only the exact name "C" skips them.
    if (locale == nullptr || strcmp(locale, "C") != 0) {
        char* text = ks_msg_get_locale_cat_msg(id, locale, ks_svc_utf8_cs, 4, &st);
        if (text != nullptr && st == 0) {
            if (status)
                *status = 0;
            return text;
        }
        // A text that came with an error status is released before the built-in text is tried.
        ks_free(text);
    }
    const char* builtin = ks_msg_get_default_msg(id, &st);
    if (builtin != nullptr && st == 0) {
        *callerFrees = 0;
        if (status)
            *status = 0;
        return const_cast<char*>(builtin);
    }
    // A null result must not carry status 0, so a lookup that found nothing without reporting an
    // error gives GTW_S_NOT_AVAILABLE.
    if (status)
        *status = st ? st : GTW_S_NOT_AVAILABLE;
    return nullptr;
}

// Formats twice, first to measure and then into a buffer of the measured size. Null means that
// there was no text, that measuring failed or that memory ran out.
char* gtwmsg_utf8_locale_sprintf(uint32_t id, const char* locale, ...) {
    int oldState = 0;
    // A thread cancelled between the lookup and the release would leak the text and the buffer.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    int frees = 0;
    uint32_t st = 0;
    char* text = gtwmsg_get_utf8_locale_msg(id, locale, &frees, &st);
    char* out = nullptr;
    if (text != nullptr) {
        va_list ap, cp;
        va_start(ap, locale);
        // The measuring pass uses up its argument list, so it works on a copy and leaves ap for
        // the second pass.
        va_copy(cp, ap);
        int32_t n = gtw_vsnprintf_utf8(nullptr, 0, text, cp);
        va_end(cp);
        if (n >= 0) {
            out = static_cast<char*>(malloc(static_cast<size_t>(n) + 2));
            if (out != nullptr)
                gtw_vsnprintf_utf8(out, n + 2, text, ap);
        }
        va_end(ap);
        if (frees)
            ks_free(text);
    }
    if (oldState == PTHREAD_CANCEL_ENABLE)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    return out;
}

void gtw_shutdown() {
    gtw_sys_error_shutdown();
    GTWDebugRoutineTrace::shutdown();
    GTWTrace::shutdown();
    gtwmsg_shutdown();
}
