/*
 * Hands out code-set and locale handles, one per thread, plus one UTF-8 handle shared by the
 * process. The two per-thread getters first run a pthread_once routine that creates the thread key
 * and does the process-wide set-up, then look in the thread's slot and fill it when it is empty.
 * The process-wide local handle and locale are the fallback when the key or the slot cannot be
 * used. Eager init functions and lazy getters share the same globals, so a set-up that succeeded
 * is not repeated. gtwmsg_shutdown deletes the keys.
 */
#include "serviceability/base/svc_handles.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kspthread/kspthread.h"

namespace {

char* g_localName = nullptr;                   // heap copy of the local code-set name
std::atomic<nqs_cs_t> g_localHandle{nullptr};  // process-wide local code-set handle
bool g_localSetUp = false;                     // the local set-up ran (with or without luck)
char g_languageName[512] = {0};                // process language name
nqs_loc_t g_processLocale = nullptr;           // locale made from that name
std::atomic<nqs_cs_t> g_utf8Handle{nullptr};   // the UTF-8 handle
std::atomic<gtwsvc_error_reporter_t> g_reporter{nullptr};

pthread_once_t g_codeSetOnce = PTHREAD_ONCE_INIT;
pthread_once_t g_localeOnce = PTHREAD_ONCE_INIT;
pthread_once_t g_utf8Once = PTHREAD_ONCE_INIT;
pthread_key_t g_codeSetKey;
pthread_key_t g_localeKey;
// Set once the key exists; a getter must not touch the key while this is false.
std::atomic<bool> g_codeSetKeyMade{false};
std::atomic<bool> g_localeKeyMade{false};

void report(const char* routine, int code) {
    gtwsvc_error_reporter_t reporter = g_reporter.load();
    if (reporter != nullptr) {
        reporter(GTW_STATUS_TEXT_LIBRARY_FAILED, routine, code);
        return;
    }
    std::fprintf(stderr, "QLBIC0056E The %s system routine failed: system error code: %d\n",
                 routine, code);
}

void reportNew(const char* name) {
    // Holds the longest local name: 11 characters of text, 31 of name, the closing parenthesis and
    // the NUL make 44.
    char text[45];
    std::snprintf(text, sizeof text, "nqs_cs_new(%s)", name);
    report(text, 0);
}

// Destructor of the code-set key, run at thread exit. The cell is a heap box around the handle, so
// a stored cell can also record that no handle could be made.
void freeCodeSetCell(void* cell) {
    nqs_cs_t* p = static_cast<nqs_cs_t*>(cell);
    if (*p != nullptr) {
        nqs_cs_free(*p);
    }
    std::free(p);
}

void freeLocale(void* locale) {
    nqs_loc_free(static_cast<nqs_loc_t>(locale));
}

void makeCodeSetKey() {
    if (_pthread_key_create(&g_codeSetKey, freeCodeSetCell) == 0) {
        g_codeSetKeyMade = true;
    }
    // Runs even when the key could not be made, because the getter then falls back to the
    // process-wide handle.
    gtwsvc_init_local_code_set();
}

void makeLocaleKey() {
    if (_pthread_key_create(&g_localeKey, freeLocale) == 0) {
        g_localeKeyMade = true;
    }
    gtwsvc_init_process_language();
}

void makeUtf8() {
    g_utf8Handle = nqs_cs_new("UTF8");
}

}  // namespace

void gtwsvc_set_error_reporter(gtwsvc_error_reporter_t reporter) {
    g_reporter = reporter;
}

void gtwsvc_init_local_code_set() {
    // Only a handle that was made stops a later call. After a failure the next call tries again,
    // and keeps the name found earlier if the query fails this time.
    if (g_localHandle.load() != nullptr) {
        return;
    }
    char name[32] = {0};
    int status = nqs_os_cs_name(name, sizeof name);
    if (status != 0) {
        report("nqs_os_cs_nam()", status);
    } else {
        char* copy = strdup(name);
        if (copy != nullptr) {
            std::free(g_localName);
            g_localName = copy;
        }
    }
    if (g_localName != nullptr) {
        nqs_cs_t handle = nqs_cs_new(g_localName);
        if (handle == nullptr) {
            reportNew(g_localName);
        }
        g_localHandle = handle;
    }
    g_localSetUp = true;
}

void gtwsvc_init_process_language() {
    if (g_languageName[0] != 0) {
        return;
    }
    std::memset(g_languageName, 0, sizeof g_languageName);
    nqs_os_lang_name(g_languageName, sizeof g_languageName);
    g_languageName[sizeof g_languageName - 1] = 0;
    g_processLocale = nqs_loc_new(g_languageName);
}

void gtwsvc_init_utf8_code_set() {
    _pthread_once(&g_utf8Once, makeUtf8);
}

nqs_cs_t gtwsvc_get_local_code_page() {
    _pthread_once(&g_codeSetOnce, makeCodeSetKey);
    if (!g_codeSetKeyMade) {
        return g_localHandle.load();
    }
    nqs_cs_t* cell = static_cast<nqs_cs_t*>(_pthread_getspecific(g_codeSetKey));
    if (cell != nullptr) {
        return *cell;
    }
    // The cell is stored even around a null handle, so a failed nqs_cs_new is tried and reported
    // once per thread, not at each lookup.
    cell = static_cast<nqs_cs_t*>(std::malloc(sizeof(nqs_cs_t)));
    if (cell == nullptr) {
        return nullptr;
    }
    *cell = nullptr;
    if (g_localName != nullptr) {
        *cell = nqs_cs_new(g_localName);
        if (*cell == nullptr) {
            reportNew(g_localName);
        }
    }
    if (_pthread_setspecific(g_codeSetKey, cell) != 0) {
        // A cell that was not stored never reaches the key's destructor, so it is freed here. The
        // handle is copied out first because it lives in the cell.
        nqs_cs_t handle = *cell;
        std::free(cell);
        if (handle != nullptr) {
            nqs_cs_free(handle);
        }
        return g_localHandle.load();
    }
    return *cell;
}

nqs_loc_t gtwsvc_get_locale() {
    _pthread_once(&g_localeOnce, makeLocaleKey);
    if (!g_localeKeyMade) {
        return g_processLocale;
    }
    nqs_loc_t locale = static_cast<nqs_loc_t>(_pthread_getspecific(g_localeKey));
    if (locale != nullptr) {
        return locale;
    }
    // A null locale is not stored, since null in the slot means "none yet"; the next call tries
    // again.
    locale = nqs_loc_new(g_languageName);
    if (locale != nullptr && _pthread_setspecific(g_localeKey, locale) != 0) {
        nqs_loc_free(locale);
        return g_processLocale;
    }
    return locale;
}

const char* gtwsvc_get_locale_name() {
    _pthread_once(&g_localeOnce, makeLocaleKey);
    return g_languageName;
}

nqs_cs_t gtwsvc_get_utf8_code_page() {
    // Skips the once call when the handle is there. If nqs_cs_new failed, the once routine does
    // not run again and the result stays null.
    nqs_cs_t handle = g_utf8Handle.load(std::memory_order_acquire);
    if (handle != nullptr) {
        return handle;
    }
    gtwsvc_init_utf8_code_set();
    return g_utf8Handle.load();
}

uint32_t gtwmsg_shutdown() {
    uint32_t status = 0;
    // The exchange clears the flag before the key goes, so a second shutdown deletes nothing. Of
    // the two deletions, the first non-zero status is returned.
    if (g_codeSetKeyMade.exchange(false)) {
        status = static_cast<uint32_t>(_pthread_key_delete(g_codeSetKey));
    }
    if (g_localeKeyMade.exchange(false)) {
        uint32_t s = static_cast<uint32_t>(_pthread_key_delete(g_localeKey));
        if (status == 0) {
            status = s;
        }
    }
    return status;
}

// Whether the local code-set set-up has run in this process (for tests and start-up).
bool gtwsvc_local_code_set_ready() {
    return g_localSetUp;
}
