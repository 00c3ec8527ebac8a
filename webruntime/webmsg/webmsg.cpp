/*
 * Finds message texts by language and connects the runtime's five components to the serviceability
 * library. kswrte_msg_init prepares the process: it sets the locale and NLSPATH, then registers
 * each component with its message table and fills the handles that the logging and debug functions
 * pass on. A lookup turns a language list or locale name into short keys and tries them in turn
 * through lookup, which answers from the calling thread's cache and goes to fetch on a miss.
 * Returned texts point into that cache, while formatted messages and the chosen language are
 * copies that the caller frees.
 */
#include "webruntime/webmsg/webmsg.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/kspthread/kspthread.h"
#include "platform/ksutil/ksutil.h"
#include "serviceability/nqs/nqs.h"
#include "webruntime/webcore/accept_list.h"
#include "webruntime/webcore/envtools.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"
#include "webruntime/webmsg/msg_tables.h"

extern "C" {

// The handles are null until registration; the logging and debug functions below take null to mean
// "not registered" and pass nothing on.
dce_svc_handle_t webcore_svc_handle = nullptr;
dce_svc_handle_t wnd_svc_handle = nullptr;
dce_svc_handle_t webmisc_svc_handle = nullptr;
dce_svc_handle_t cdas_svc_handle = nullptr;
dce_svc_handle_t vrdsess_svc_handle = nullptr;

// Row n gets the base plus 1800 plus n: KQ_SC(2, "pthread") becomes "ksweb.wco.pthread" with
// 0x38AD5000 + 0x708 + 2 = 0x38AD570A.
#define KQ_SC(n, name) \
    { name, "ksweb.wco." name, 0x38AD5000u + 1800u + (n), 0 }
// The null row ends the table. Registration is given no row count, so a table without this row
// would be read past its end.
ks_svc_subcomponent webcore_svc_table[] = {
    KQ_SC(0, "general"), KQ_SC(1, "login"),  KQ_SC(2, "pthread"),     KQ_SC(3, "rpc"),
    KQ_SC(4, "file"),    KQ_SC(5, "stream"), KQ_SC(6, "socket"),      KQ_SC(7, "ssl"),
    KQ_SC(8, "azn"),     KQ_SC(9, "shlib"),  {nullptr, nullptr, 0, 0}};
#define WA_SC(n, name) \
    { name, "ksweb.wan." name, 0x38CF0000u + 1800u + (n), 0 }
// The "locks" row is written out because its long name ends in "lock", which WA_SC would not
// produce; its number still fits the pattern, base + 1800 + 3.
ks_svc_subcomponent wnd_svc_table[] = {
    WA_SC(0, "general"),     WA_SC(1, "server"),
    WA_SC(2, "mgmt"),        {"locks", "ksweb.wan.lock", 0x38CF0000u + 1803u, 0},
    WA_SC(4, "http"),        WA_SC(5, "jct"),
    WA_SC(6, "ssl"),         WA_SC(7, "idmap"),
    WA_SC(8, "isv"),         WA_SC(9, "cache"),
    WA_SC(10, "sso"),        WA_SC(11, "cdsso"),
    WA_SC(12, "zorb"),       WA_SC(13, "fsso"),
    WA_SC(14, "su"),         WA_SC(15, "bool"),
    WA_SC(16, "refresh"),    WA_SC(17, "backwards"),
    WA_SC(18, "spnego"),     WA_SC(19, "eai"),
    WA_SC(20, "azn"),        WA_SC(21, "credpol"),
    WA_SC(22, "audit"),      WA_SC(23, "soap"),
    {nullptr, nullptr, 0, 0}};
// Numbers start at 3600 here, not 1800: WM_SC(2, "wand") gives 0x38CFC000 + 0xE10 + 2 =
// 0x38CFCE12.
#define WM_SC(n, name) \
    { name, "ksweb.wms." name, 0x38CFC000u + 3600u + (n), 0 }
ks_svc_subcomponent webmisc_svc_table[] = {
    WM_SC(0, "kqcore"),  WM_SC(1, "reserved"),    WM_SC(2, "wand"),     WM_SC(3, "kqmgrd"),
    WM_SC(4, "kqacld"),  WM_SC(5, "libkqacl"),    WM_SC(6, "kqpolicy"), WM_SC(7, "object"),
    WM_SC(8, "kqadmin"), {nullptr, nullptr, 0, 0}};
#define CA_SC(n, name) \
    { name, "ksweb.cas." name, 0x389D0000u + 1800u + (n), 0 }
ks_svc_subcomponent cdas_svc_table[] = {CA_SC(0, "general"), CA_SC(1, "token"),
                                        CA_SC(2, "cert"),    CA_SC(3, "xkms"),
                                        CA_SC(4, "revpwd"),  {nullptr, nullptr, 0, 0}};
// No single name prefix fits these rows: "stsclient" is under "ksweb.sts.", the others under
// "ksweb.dsess.".
ks_svc_subcomponent vrdsess_svc_table[] = {
    {"general", "ksweb.dsess.general", 0x38A0A000u + 1800u, 0},
    {"client", "ksweb.dsess.client", 0x38A0A000u + 1801u, 0},
    {"stsclient", "ksweb.sts.client", 0x38A0A000u + 1802u, 0},
    {"server", "ksweb.dsess.server", 0x38A0A000u + 1803u, 0},
    {nullptr, nullptr, 0, 0}};
}

namespace {

// The low twelve bits are the decimal number in the message name: 0x097 is 151 and 0x1D3 is 467.
constexpr uint32_t kCompInitFailed = 0x38AD5097;  // NTXKQ0151E
constexpr uint32_t kTableFailed = 0x38AD5098;     // NTXKQ0152E
constexpr uint32_t kKeyFailed = 0x38AD51D3;       // NTXKQ0467E
constexpr uint32_t kUnexpectedAt = 0x38AD50C7;    // NTXKQ0199E

// Indexed by the comp argument of the logging and debug functions and, in step, by the position in
// kComponents, so both lists must keep the same order and length. The array holds addresses, so a
// handle filled in later is seen through it.
dce_svc_handle_t* const kHandles[] = {&webcore_svc_handle, &wnd_svc_handle, &webmisc_svc_handle,
                                      &cdas_svc_handle, &vrdsess_svc_handle};

// The component is registered under name, which a table failure also reports; reported_name goes
// into the initialization failure message. The two differ for "wwa", reported as "wan", and "wwm",
// reported as "wms".
struct Component {
    const char* name;
    const char* reported_name;
    ks_svc_subcomponent* table;
    const ks_msg_table_entry* messages;
    // Points to the count because its value is defined elsewhere; it is read when the table is
    // registered.
    const uint32_t* rows;
};

const Component kComponents[] = {
    {"wkq", "wkq", webcore_svc_table, webcore_svc_g_table, &webcore_svc_g_table_size},
    {"wwa", "wan", wnd_svc_table, wand_svc_g_table, &wand_svc_g_table_size},
    {"wwm", "wms", webmisc_svc_table, webmisc_svc_g_table, &webmisc_svc_g_table_size},
    {"wca", "wca", cdas_svc_table, cdas_svc_g_table, &cdas_svc_g_table_size},
    {"wds", "wds", vrdsess_svc_table, vrdsess_svc_g_table, &vrdsess_svc_g_table_size},
};

bool g_init_done = false;

// Writes straight to stderr, since the library that would carry a log record is the one that did
// not start.
[[noreturn]] void svc_init_failed(error_status_t st) {
    fprintf(stderr, "Cannot initialize DCE servicibility messages(status 0x%8lx)\n",
            static_cast<unsigned long>(st));
    abort();
}

// ---- Per-thread message cache ----------------------------------------------------------

constexpr uint32_t kBuckets = 300;
// A thread's cache keeps at most this many entries for named languages, so that a stream of
// invented language names cannot grow it without end. Beyond it a named language that is not
// cached counts as one without a text (the caller goes on to its next choice and finally to
// the process locale); the process-locale and built-in texts are always cached. Texts once
// handed out stay valid until the thread ends.
constexpr uint32_t kMaxLanguageEntries = 4096;

// A text is not changed or moved once its entry is linked in, so pointers from c_str() hold until
// the cache is destroyed. An empty text records that nothing was found, which spares a second
// catalogue search.
struct Entry {
    uint32_t hash;
    uint32_t number;
    // Holds at most five characters of a name such as "fr_CA", padded with null bytes. "NULL"
    // stands for the process locale and "C" for the built-in text.
    char lang[8];
    std::string text;
    Entry* next;
};

struct Cache {
    bool owns_values = true;
    uint32_t count = 0;
    // Counts only named languages, the ones limited by kMaxLanguageEntries; count covers every
    // entry.
    uint32_t language_entries = 0;
    uint32_t bucket_count = kBuckets;
    Entry* buckets[kBuckets] = {};
    ~Cache() {
        for (Entry*& head : buckets) {
            while (head != nullptr) {
                Entry* next = head->next;
                delete head;
                head = next;
            }
        }
    }
};

pthread_key_t g_cache_key;
pthread_once_t g_cache_once = PTHREAD_ONCE_INIT;
bool g_cache_key_ok = false;

// The pthread library calls this at the end of a thread that has a cache, and the texts handed out
// to that thread end with it.
void delete_cache(void* p) {
    delete static_cast<Cache*>(p);
}

void make_cache_key() {
    int rc = _pthread_key_create(&g_cache_key, delete_cache);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, kKeyFailed, "%d", rc);
        abort();
    }
    g_cache_key_ok = true;
}

// Makes the cache on the thread's first use. No other thread reaches it, so lookups need no lock.
Cache* thread_cache() {
    if (_pthread_once(&g_cache_once, make_cache_key) != 0 || !g_cache_key_ok) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kUnexpectedAt, "%s%d", __FILE__,
                __LINE__);
        abort();
    }
    auto* c = static_cast<Cache*>(_pthread_getspecific(g_cache_key));
    if (c == nullptr) {
        c = new Cache;
        _pthread_setspecific(g_cache_key, c);
    }
    return c;
}

// Feeds the number's bytes in memory order, then the language, through h * 33 + byte, wrapping at
// 32 bits. On a little-endian machine (1, "C") runs through 1, 33, 1089 and 35937 to 35937 * 33 +
// 67 = 1185988, which falls in bucket 1185988 % 300 = 88.
uint32_t hash_of(uint32_t number, const char* lang) {
    uint32_t h = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&number);
    for (size_t i = 0; i < sizeof number; ++i) {
        h = h * 33 + bytes[i];
    }
    for (const char* p = lang; *p != '\0'; ++p) {
        h = h * 33 + static_cast<unsigned char>(*p);
    }
    return h;
}

// Gets a text without the cache; an empty result means there is none. For "NULL", "C" and "en" an
// unknown number ends in an "Unknown message number" text, but a named language stays empty so
// that the caller can try its next choice.
std::string fetch(uint32_t n, const char* k) {
    error_status_t st = 0;
    if (strcmp(k, "NULL") == 0) {
        char* t = ks_msg_get_msg(n, &st);
        std::string text;
        const char* builtin = vrw_builtin_msg_text(n);
        // With a failed status the built-in text is preferred even if the library returned
        // something; only without a built-in text is the library's own answer used.
        if (st != 0 && builtin != nullptr) {
            // The tables are not registered yet: the runtime's own text.
            text = builtin;
            ks_free(t);
        } else if (t != nullptr) {
            text = t;
            ks_free(t);
        } else if (st != 0) {
            char buf[64];
            snprintf(buf, sizeof buf, "Unknown message number (0x%8.8lx).",
                     static_cast<unsigned long>(n));
            text = buf;
        }
        return text;
    }
    if (strcmp(k, "C") == 0 || strcmp(k, "en") == 0) {
        const char* t = ks_msg_get_default_msg(n, &st);
        if (t == nullptr) {
            t = vrw_builtin_msg_text(n);
        }
        if (t == nullptr) {
            char buf[64];
            snprintf(buf, sizeof buf, "Unknown message number (0x%8.8lx).",
                     static_cast<unsigned long>(n));
            return buf;
        }
        return t;
    }
    // A null result alone marks a miss; the status is not looked at.
    char* t = ks_msg_get_locale_cat_msg(n, k, ks_svc_utf8_cs, 4, &st);
    std::string text = t != nullptr ? t : "";
    free(t);
    return text;
}

// The text for (number, language key); null when it is empty.
const char* lookup(uint32_t n, const char* lang) {
    // At most five characters go into eight zeroed ones, so the key is terminated even when the
    // name is longer.
    char key[8] = {};
    strncpy(key, lang != nullptr ? lang : "C", 5);
    Cache* c = thread_cache();
    uint32_t h = hash_of(n, key);
    Entry** bucket = &c->buckets[h % kBuckets];
    for (Entry* e = *bucket; e != nullptr; e = e->next) {
        if (e->hash == h && e->number == n && strcmp(e->lang, key) == 0) {
            return e->text.empty() ? nullptr : e->text.c_str();
        }
    }
    const bool named = strcmp(key, "NULL") != 0 && strcmp(key, "C") != 0 && strcmp(key, "en") != 0;
    if (named) {
        // Checked after the bucket search, so names that are already cached are still served at
        // the limit.
        if (c->language_entries >= kMaxLanguageEntries) {
            return nullptr;
        }
        // Counted before the fetch, because a miss is stored as an entry too. A request that
        // misses on "xx_YY" and then on "xx" uses two of the 4096.
        ++c->language_entries;
    }
    std::string text = fetch(n, key);
    // The new entry takes the old chain head as its next and then becomes the head itself.
    auto* e = new Entry{h, n, {}, std::move(text), *bucket};
    memcpy(e->lang, key, sizeof key);
    *bucket = e;
    ++c->count;
    return e->text.empty() ? nullptr : e->text.c_str();
}

char* copy(const char* s) {
    return s != nullptr ? xstrdup(s) : nullptr;
}

}  // namespace

// Each step puts its path in front, so the ".cat" form, added last, is searched first. If the
// second step fails, the first path stays in NLSPATH.
extern "C" int webmsg_add_nlspath_dir(const char* dir) {
    if (dir == nullptr) {
        return 1;
    }
    std::string d(dir);
    if (envtools_prepend_path("NLSPATH", (d + "/nls/msg/%L/%N").c_str()) != 0) {
        return 1;
    }
    return envtools_prepend_path("NLSPATH", (d + "/nls/msg/%L/%N.cat").c_str()) != 0 ? 1 : 0;
}

extern "C" int init_nlspath() {
    char* root = ks_get_path("");
    if (root == nullptr) {
        return 1;
    }
    int rc = webmsg_add_nlspath_dir(root);
    free(root);
    if (rc != 0) {
        return 1;
    }
    // Added after the root directory and therefore searched before it.
    return webmsg_add_nlspath_dir(get_zozurovu_install_dir());
}

// *handle is written whatever the outcome, so callers must judge by *status. A failed registration
// returns without a log record; a failed table is logged and leaves the handle set.
extern "C" void webmsg_init_catalog(const char* component, ks_svc_subcomponent* table,
                                    const ks_msg_table_entry* messages, uint32_t rows,
                                    dce_svc_handle_t* handle, error_status_t* status) {
    *handle = ks_svc_register(table, component, status);
    if (*status != 0) {
        return;
    }
    ks_msg_define_msg_table(messages, rows, status);
    if (*status != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kTableFailed, "%s%lx", component,
                static_cast<unsigned long>(*status));
    }
}

extern "C" void kswrte_msg_init(const char* progname, const char* routing_file) {
    if (g_init_done) {
        return;
    }
    setlocale(LC_ALL, "");
    char* nqs_dir = ks_get_path("/opt/Orvane/Kelvani/RerUdedezaru\\nls\\NQS");
    if (nqs_dir != nullptr) {
        nqs_set_dir(nqs_dir);
        free(nqs_dir);
    }
    if (init_nlspath() != 0) {
        fputs("Cannot initialize NLSPATH.", stderr);
        abort();
    }
    // A routing file already named in the environment wins over the caller's.
    if (getenv("KS_SVC_ROUTING_FILE") == nullptr && routing_file != nullptr) {
        envtools_putenv("KS_SVC_ROUTING_FILE", routing_file);
    }
    error_status_t st = 0;
    ks_svc_set_progname(progname != nullptr ? progname : "", &st);
    if (st != 0) {
        svc_init_failed(st);
    }
    // Can be set ahead of the loop because every failure below ends the process, so a later call
    // cannot return early on a set-up that failed.
    g_init_done = true;
    for (size_t i = 0; i < sizeof kComponents / sizeof kComponents[0]; ++i) {
        const Component& c = kComponents[i];
        dce_svc_handle_t h = ks_svc_register(c.table, c.name, &st);
        if (h == nullptr || st != 0) {
            // Failures are logged through the first component, so when that one is missing stderr
            // is the only outlet left.
            if (i == 0) {
                svc_init_failed(st);
            }
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kCompInitFailed, "%s%lx",
                    c.reported_name, static_cast<unsigned long>(st));
            abort();
        }
        *kHandles[i] = h;
        ks_msg_define_msg_table(c.messages, *c.rows, &st);
        if (st != 0) {
            // The handle is stored by now, so this can be logged. For the second component the two
            // records carry different names, "wwa" here and "wan" below.
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kTableFailed, "%s%lx", c.name,
                    static_cast<unsigned long>(st));
            if (i == 0) {
                svc_init_failed(st);
            }
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kCompInitFailed, "%s%lx",
                    c.reported_name, static_cast<unsigned long>(st));
            abort();
        }
    }
    // Creates the key and this thread's cache now, so that a failure to get a key shows at
    // start-up and not at the first lookup.
    thread_cache();
}

// For each accepted language this tries the full name, then built-in English if the language is
// English, then the bare language: "fr-CA" is looked up as "fr_CA" and then "fr" before the next
// item has its turn.
extern "C" const char* webmsg_get_msg_full(const char* languages, uint32_t msgid, char** chosen) {
    if (chosen != nullptr) {
        *chosen = nullptr;
    }
    if (languages == nullptr || *languages == '\0') {
        return lookup(msgid, "NULL");
    }
    // The languages the list accepts, the most wanted first; one it refuses (q=0) is none.
    for (std::string_view accepted : accept_list_preferred(languages)) {
        std::string item(accepted);
        char canon[6] = {};
        nqs_canonical_loc(item.c_str(), canon, sizeof canon);
        const char* text = lookup(msgid, canon);
        if (text != nullptr) {
            if (chosen != nullptr) {
                *chosen = copy(canon);
            }
            return text;
        }
        // Reached when the English variant has no text of its own. The built-in text then ends the
        // search, so for "en-GB, fr" without an en_GB catalogue French is not tried and *chosen is
        // "en".
        if (strncmp(canon, "en", 2) == 0) {
            if (chosen != nullptr) {
                *chosen = copy("en");
            }
            return lookup(msgid, "C");
        }
        if (canon[2] == '_') {
            canon[2] = '\0';
            text = lookup(msgid, canon);
            if (text != nullptr) {
                if (chosen != nullptr) {
                    *chosen = copy(canon);
                }
                return text;
            }
        }
    }
    // *chosen is still null here, which tells the caller that the process locale answered.
    return lookup(msgid, "NULL");
}

// Includes entries that record a miss. A thread without a cache gets one here and reports 0.
extern "C" uint32_t webmsg_cache_entries() {
    return thread_cache()->count;
}

extern "C" const char* webmsg_get_msg(const char* languages, uint32_t msgid) {
    return webmsg_get_msg_full(languages, msgid, nullptr);
}

extern "C" const char* ksw_i18n_msg(uint32_t msgid) {
    return webmsg_get_msg_full(nullptr, msgid, nullptr);
}

// Takes a single locale, not a weighted list: "fr_FR" is tried, then "fr", then the process
// locale. English needs no branch of its own, since "en_GB" shortens to the key "en", which fetch
// answers with the built-in text.
extern "C" const char* webmsg_get_msg_oslocale(const char* locale, uint32_t msgid) {
    while (locale != nullptr && (*locale == ' ' || *locale == '\t')) {
        ++locale;
    }
    if (locale == nullptr || *locale == '\0') {
        return lookup(msgid, "NULL");
    }
    char canon[6] = {};
    nqs_canonical_lang(locale, canon, sizeof canon);
    const char* text = lookup(msgid, canon);
    if (text == nullptr && canon[2] == '_') {
        canon[2] = '\0';
        text = lookup(msgid, canon);
    }
    return text != nullptr ? text : lookup(msgid, "NULL");
}

extern "C" char* webmsg_oslocale_vsprintf(const char* locale, uint32_t msgid, va_list ap) {
    const char* text = webmsg_get_msg_oslocale(locale, msgid);
    if (text == nullptr) {
        return nullptr;
    }
    char* out = nullptr;
    // The text belongs to the cache, so a failed formatting returns a copy of it with its
    // placeholders unfilled; the caller can free either result.
    if (vrw_utf8_vsprintf(&out, text, ap) < 0 || out == nullptr) {
        return xstrdup(text);
    }
    return out;
}

extern "C" char* webmsg_oslocale_sprintf(const char* locale, uint32_t msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    char* out = webmsg_oslocale_vsprintf(locale, msgid, ap);
    va_end(ap);
    return out;
}

extern "C" bool webmsg_svc_vlog(int comp, const char* file, int line, const char* argtypes, int sub,
                                uint32_t attr, uint32_t msgid, va_list ap) {
    // comp runs from 0 to 4 in the order of kHandles.
    if (comp < 0 || comp > 4 || *kHandles[comp] == nullptr) {
        return false;
    }
    ks_svc_vprintf_withfile(*kHandles[comp], file, line, argtypes, sub, attr, msgid, ap);
    return true;
}

extern "C" void vrw_svc_debug(int comp, const char* file, int line, int sub, int level,
                              const char* text) {
    if (comp < 0 || comp > 4 || *kHandles[comp] == nullptr) {
        return;
    }
    // The text is an argument to "%s", so percent signs in it are printed and not read as
    // directives.
    ks_svc__debug_utf8_withfile(*kHandles[comp], file, line, sub, static_cast<uint32_t>(level),
                                "%s", text);
}

extern "C" int vrw_svc_debug_level(int comp, int sub) {
    if (comp < 0 || comp > 4 || *kHandles[comp] == nullptr) {
        return 0;
    }
    // Only the low four bits are kept, giving a level from 0 to 15; an unregistered component
    // counts as level 0.
    return static_cast<int>(ks_svc_debug_level(*kHandles[comp], sub) & 0xF);
}
