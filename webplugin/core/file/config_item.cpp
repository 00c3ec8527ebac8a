// Item-table loader over the stanza API, and the option scanner.
#include "webplugin/core/file/config_item.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "webplugin/core/file/config_log.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_tables.h"

namespace {

char* heapCopy(const char* s) {
    const char* t = s ? s : "";
    size_t n = std::strlen(t) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr) {
        std::memcpy(p, t, n);
    }
    return p;
}

// Case-insensitive comparison in the process's locale, character by character.
bool equalsNoCase(const char* a, const char* b) {
    std::mbstate_t sa{}, sb{};
    size_t la = std::strlen(a), lb = std::strlen(b);
    while (la > 0 && lb > 0) {
        wchar_t wa, wb;
        size_t ra = std::mbrtowc(&wa, a, la, &sa);
        size_t rb = std::mbrtowc(&wb, b, lb, &sb);
        if (ra == 0 || rb == 0 || ra > la || rb > lb) {
            return false;
        }
        if (std::towlower(static_cast<wint_t>(wa)) != std::towlower(static_cast<wint_t>(wb))) {
            return false;
        }
        a += ra;
        la -= ra;
        b += rb;
        lb -= rb;
    }
    return la == 0 && lb == 0;
}

int32_t toBool(const char* v) {
    if (v == nullptr) {
        return 0;
    }
    for (const char* w : {"yes", "y", "true", "t", "1"}) {
        if (equalsNoCase(v, w)) {
            return 1;
        }
    }
    return 0;
}

bool fillStanza(gtwStanzaFile* h, gtwconfig_stanza_table* t) {
    t->count = 0;
    t->entries = nullptr;
    t->fill = nullptr;
    int n = h->stzKey ? gtwStzStanzaSize(h) : 0;
    if (n <= 0) {
        return true;
    }
    t->entries = static_cast<gtwconfig_stanza_entry*>(std::calloc(n, sizeof *t->entries));
    if (t->entries == nullptr) {
        return false;
    }
    t->count = n;
    t->fill = t->entries;
    gtwStzMoveFirstEntry(h);
    while (h->stzKey != nullptr && t->fill < t->entries + n) {
        gtwconfig_stanza_entry* e = t->fill;
        e->key = heapCopy(h->stzKey);
        e->value = heapCopy(h->stzValue);
        if (e->key == nullptr || e->value == nullptr) {
            return false;
        }
        e->keyLen = static_cast<int32_t>(std::strlen(e->key));
        e->valueLen = static_cast<int32_t>(std::strlen(e->value));
        ++t->fill;
        if (!gtwStzMoveNextEntry(h)) {
            break;
        }
    }
    return true;
}

void storeMissing(const gtwconfig_item& it) {
    switch (it.type) {
        case GTWCONFIG_STRING:
        case GTWCONFIG_STRING2:
            *static_cast<char**>(it.destination) = nullptr;
            break;
        case GTWCONFIG_SHORT:
            *static_cast<int16_t*>(it.destination) = 0;
            break;
        case GTWCONFIG_SHORT_KEEP:
            break;
        case GTWCONFIG_INT:
        case GTWCONFIG_LONG:
        case GTWCONFIG_BOOL:
            *static_cast<int32_t*>(it.destination) = 0;
            break;
        case GTWCONFIG_STRING_LIST: {
            char** list = static_cast<char**>(std::calloc(1, sizeof(char*)));
            *static_cast<char***>(it.destination) = list;
            break;
        }
        default:
            break;
    }
}

bool storeFound(gtwStanzaFile* h, const gtwconfig_item& it) {
    const char* v = h->stzValue;
    switch (it.type) {
        case GTWCONFIG_STRING:
        case GTWCONFIG_STRING2: {
            char* copy = heapCopy(v);
            *static_cast<char**>(it.destination) = copy;
            return copy != nullptr;
        }
        case GTWCONFIG_SHORT:
        case GTWCONFIG_SHORT_KEEP:
            *static_cast<int16_t*>(it.destination) = static_cast<int16_t>(std::atoi(v ? v : ""));
            return true;
        case GTWCONFIG_INT:
            *static_cast<int32_t*>(it.destination) = std::atoi(v ? v : "");
            return true;
        case GTWCONFIG_LONG:
            *static_cast<int32_t*>(it.destination) = static_cast<int32_t>(std::atol(v ? v : ""));
            return true;
        case GTWCONFIG_BOOL:
            *static_cast<int32_t*>(it.destination) = toBool(v);
            return true;
        case GTWCONFIG_STRING_LIST: {
            size_t n = 0;
            char** list = static_cast<char**>(std::calloc(1, sizeof(char*)));
            bool ok = list != nullptr;
            while (ok && h->stzKey != nullptr && std::strcmp(h->stzKey, it.key) == 0) {
                char** grown = static_cast<char**>(std::realloc(list, (n + 2) * sizeof(char*)));
                if (grown == nullptr) {
                    ok = false;
                    break;
                }
                list = grown;
                list[n] = nullptr;
                char* copy = heapCopy(h->stzValue);
                if (copy == nullptr) {
                    ok = false;
                    break;
                }
                list[n++] = copy;
                list[n] = nullptr;
                if (!gtwStzMoveNextEntry(h)) {
                    break;
                }
            }
            *static_cast<char***>(it.destination) = list;
            return ok;
        }
        default:
            return false;
    }
}

void logNoMemory() {
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F0200C,
               "QLBIC0012E   Memory could not be allocated.");
}

// The catalogue text of a status, without its message identifier.
const char* statusText(uint32_t status) {
    const char* text = gtwmsg_builtin_text(status);
    if (text == nullptr) {
        return "";
    }
    const char* body = std::strstr(text, "   ");
    return body != nullptr ? body + 3 : text;
}

// The rest of the argument being scanned; an empty text between arguments.
const char* g_scan = "";

}  // namespace

extern "C" {

int32_t gtw_optind = 1;
char* gtw_optarg = nullptr;
int32_t gtw_optopt = 0;

int gtwconfig_item_load(const char* fileName, gtwconfig_item* items, int count) {
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(fileName, GTW_STZ_READ_ONLY, &st);
    if (h == nullptr) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020C1,
                   "QLBIC0193E   The configuration file %s could not be opened: error: %s "
                   "(error code: %#x).",
                   fileName ? fileName : "", statusText(st), st);
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < count && ok; ++i) {
        const gtwconfig_item& it = items[i];
        if (it.type < 0 || it.type > GTWCONFIG_STANZA) {
            gtw_assert_fail(__FILE__, __LINE__, "item type 0 to 8");
        }
        if (it.type == GTWCONFIG_STANZA) {
            auto* t = static_cast<gtwconfig_stanza_table*>(it.destination);
            if (gtwStzMoveStanza(h, it.stanza) && !fillStanza(h, t)) {
                logNoMemory();
                ok = 0;
            }
            continue;
        }
        if (gtwStzMoveEntry(h, it.stanza, it.key)) {
            if (!storeFound(h, it)) {
                logNoMemory();
                ok = 0;
            }
            continue;
        }
        if (h->stzStatus != 0) {
            int err = errno;
            gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020D5,
                       "QLBIC0213E   An error occurred when reading configuration file %s: "
                       "system error: %s (system error code: %d).",
                       fileName, std::strerror(err), err);
            ok = 0;
        } else if (it.optional) {
            storeMissing(it);
        } else {
            gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020D3,
                       "QLBIC0211E   The %s stanza of %s requires specification of the %s "
                       "configuration parameter.",
                       it.stanza, fileName, it.key);
            ok = 0;
        }
    }
    gtwStzFileClose(h);
    return ok;
}

void gtw_getopt_reset(void) {
    gtw_optind = 1;
    gtw_optarg = nullptr;
    gtw_optopt = 0;
    g_scan = "";
}

int gtw_getopt(int argc, char* const* argv, const char* optstring) {
    if (*g_scan == '\0') {
        if (gtw_optind >= argc || argv[gtw_optind] == nullptr || argv[gtw_optind][0] != '-' ||
            argv[gtw_optind][1] == '\0') {
            return -1;
        }
        if (std::strcmp(argv[gtw_optind], "--") == 0) {
            ++gtw_optind;
            return -1;
        }
        g_scan = argv[gtw_optind] + 1;
    }
    int c = static_cast<unsigned char>(*g_scan++);
    gtw_optopt = c;
    const char* spec = c == ':' ? nullptr : std::strchr(optstring, c);
    if (spec == nullptr) {
        g_scan = "";
        ++gtw_optind;
        return '?';
    }
    if (spec[1] == ':') {
        if (*g_scan != '\0') {
            gtw_optarg = const_cast<char*>(g_scan);
            ++gtw_optind;
        } else {
            ++gtw_optind;
            if (gtw_optind >= argc) {
                std::fprintf(stderr, "%s: %s: %c\n", "getopt", "option requires an argument", c);
                g_scan = "";
                return -1;
            }
            gtw_optarg = argv[gtw_optind++];
        }
        g_scan = "";
        return c;
    }
    gtw_optarg = nullptr;
    if (*g_scan == '\0') {
        ++gtw_optind;
    }
    return c;
}

}  // extern "C"
