/*
 * Fills a caller's table of typed items from a stanza file. load opens the file, moves the cursor
 * to an item's entry and lets store convert the value; a missing item is logged as a failure or,
 * when optional, reset unless it asks to be kept. Items read through the administration API wait
 * for a second pass, which runs after the file is closed and only if the first pass succeeded. A
 * value of the wrong form ends the process instead of returning false. The later functions find an
 * entry's line by a separate scan, so that messages can point at it.
 */
#include "webruntime/webcore/config_item.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/ksadminapi/ksadminapi.h"
#include "platform/ksz/ksz.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/stanza.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kCannotOpen = 0x38ad509a;     // NTXKQ0154E
constexpr uint32_t kStanzaMissing = 0x38ad509b;  // NTXKQ0155E
constexpr uint32_t kItemMissing = 0x38ad509c;    // NTXKQ0156E
constexpr uint32_t kUnexpected = 0x38ad50c8;     // NTXKQ0200E
constexpr uint32_t kConfigError = 0x38cf0132;    // NTXWA0306E
// The names in brackets give the argument order of the message. The format strings in
// config_log_item_place must follow it, as they carry just the types and the order, not the text.
constexpr uint32_t kEntryAt = 0x38cf015e;        // NTXWA0350E (key, stanza, line, file)
constexpr uint32_t kEntryAtWarned = 0x38cf015f;  // NTXWA0351W (key, stanza, line, file)
constexpr uint32_t kEntryNotIn = 0x38cf0160;     // NTXWA0352E (stanza, line, file, key)
constexpr uint32_t kStanzaNotIn = 0x38cf0161;    // NTXWA0353E (file, stanza, key)
constexpr uint32_t kStanzaAt = 0x38cf0163;       // NTXWA0355E (stanza, line, file)

// -1 invalid, 0 false, 1 true.
int yes_no(const char* text) {
    std::string word(text);
    for (char& c : word) {
        // tolower is defined for unsigned char values and EOF, so a plain char with the high bit
        // set has to be cast first.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    for (const char* w : {"yes", "y", "true", "t", "enable", "1"}) {
        if (word == w) {
            return 1;
        }
    }
    for (const char* w : {"no", "n", "false", "f", "disable", "0"}) {
        if (word == w) {
            return 0;
        }
    }
    return -1;
}

// Reads a whole decimal number and clamps it to 32 bits: "99999999999" gives 2147483647. Leading
// blanks are skipped by strtol, but anything after the digits is refused, so "12abc" fails with
// end at the "a".
bool parse_long32(const char* text, int32_t* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0') {
        return false;
    }
    // No digit read: strtol leaves end at the start.
    if (v > INT32_MAX) {
        v = INT32_MAX;
    } else if (v < INT32_MIN) {
        v = INT32_MIN;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The number (from 1) of the line at the byte offset of the stream.
uint32_t line_at(FILE* stream, uint32_t offset) {
    uint32_t line = 1;
    if (fseek(stream, 0, SEEK_SET) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < offset; ++i) {
        int c = fgetc(stream);
        if (c == EOF) {
            break;
        }
        line += c == '\n' ? 1 : 0;
    }
    return line;
}

// Ends the process on the current entry's value, naming the entry as written, the file and
// the line.
[[noreturn]] void invalid_value(stzFile* h, const char* path) {
    std::string value = h->value != nullptr ? h->value : "";
    // Keeps the message bounded when the value is very long; the line number after it still gets
    // printed.
    if (value.size() > 1023) {
        value.resize(1023);
    }
    std::string text = std::string("[") + (h->stanzaName != nullptr ? h->stanzaName : "") + "] " +
                       (h->entryName != nullptr ? h->entryName : "") + " = " + value + " (line " +
                       std::to_string(line_at(h->stream, h->entryPos)) + " of " + path + ")";
    // Has to come before the log call, whose exit action ends the process with the status set
    // here.
    config_mark_refused();
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kConfigError,
            "%s", text.c_str());
    exit(1);  // the log's exit action has ended the process already
}

// Gives a missing optional item its empty value. The old content of the destination is
// overwritten, not freed, so a caller that reuses an item frees the earlier string first.
void reset(const config_item& item) {
    switch (item.type) {
        case CONFIG_ITEM_STRING:
        case CONFIG_ITEM_STRING_OR_NULL:
        case CONFIG_ITEM_ADMIN_STRING:
            *static_cast<char**>(item.destination) = nullptr;
            break;
        case CONFIG_ITEM_INT16:
            *static_cast<int16_t*>(item.destination) = 0;
            break;
        case CONFIG_ITEM_INT32:
        case CONFIG_ITEM_INT32_ALT:
        case CONFIG_ITEM_BOOL_INT:
            *static_cast<int32_t*>(item.destination) = 0;
            break;
        case CONFIG_ITEM_BOOL:
            *static_cast<bool*>(item.destination) = false;
            break;
        case CONFIG_ITEM_MULTI: {
            // A list with no values is an array holding just the terminator, not a null pointer:
            // callers can loop over it without a test, but must free it.
            auto** array = static_cast<char**>(xmalloc(sizeof(char*)));
            array[0] = nullptr;
            *static_cast<char***>(item.destination) = array;
            break;
        }
        case CONFIG_ITEM_INT64:
            *static_cast<int64_t*>(item.destination) = 0;
            break;
        case CONFIG_ITEM_ZUTF8:
            *static_cast<ZUTF8String*>(item.destination) = "";
            break;
        default:
            break;
    }
}

// Converts the current entry's value into the item's destination; an unusable value ends
// the process.
void store(stzFile* h, const char* path, const config_item& item) {
    // Not null here: load calls store only for an entry that has a value.
    const char* v = h->value;
    switch (item.type) {
        case CONFIG_ITEM_STRING:
            *static_cast<char**>(item.destination) = xstrdup(v);
            return;
        case CONFIG_ITEM_STRING_OR_NULL:
            *static_cast<char**>(item.destination) = *v == '\0' ? nullptr : xstrdup(v);
            return;
        case CONFIG_ITEM_INT16:
        case CONFIG_ITEM_INT32:
        case CONFIG_ITEM_INT32_ALT: {
            int32_t n = 0;
            if (!parse_long32(v, &n)) {
                invalid_value(h, path);
            }
            // The number is first clamped to 32 bits, then cut to its low 16: 70000 & 0xFFFF
            // stores 4464.
            if (item.type == CONFIG_ITEM_INT16) {
                *static_cast<int16_t*>(item.destination) = static_cast<int16_t>(n & 0xFFFF);
            } else {
                *static_cast<int32_t*>(item.destination) = n;
            }
            return;
        }
        case CONFIG_ITEM_INT64: {
            long long n = 0;
            char rest[2];
            // The extra %1s catches a non-blank character after the number: "5 6" converts two
            // fields and is refused, while trailing blanks still give one. rest needs room for
            // that character and its terminator.
            if (sscanf(v, "%lld%1s", &n, rest) != 1) {
                invalid_value(h, path);
            }
            *static_cast<int64_t*>(item.destination) = n;
            return;
        }
        case CONFIG_ITEM_BOOL:
        case CONFIG_ITEM_BOOL_INT: {
            int b = yes_no(v);
            if (b < 0) {
                invalid_value(h, path);
            }
            if (item.type == CONFIG_ITEM_BOOL) {
                *static_cast<bool*>(item.destination) = b == 1;
            } else {
                *static_cast<int32_t*>(item.destination) = b;
            }
            return;
        }
        case CONFIG_ITEM_ZUTF8:
            *static_cast<ZUTF8String*>(item.destination) = v;
            return;
        case CONFIG_ITEM_MULTI: {
            // A copy, because h->entryName changes as the cursor moves on.
            std::string name = h->entryName;
            size_t n = 0;
            auto** array = static_cast<char**>(xmalloc(sizeof(char*) * 2));
            // Collects just the unbroken run of entries with this name. With a = 1, a = 2, b = 3,
            // a = 4 the loop stops at b and the array is "1", "2", null.
            while (h->entryName != nullptr && name == h->entryName) {
                // Two slots beyond the n values stored so far: one for the new value and one for
                // the terminator written after the loop.
                array = static_cast<char**>(xrealloc(array, sizeof(char*) * (n + 2)));
                array[n++] = xstrdup(h->value != nullptr ? h->value : "");
                if (stzMoveNextEntry(h) == 0) {
                    break;
                }
            }
            array[n] = nullptr;
            *static_cast<char***>(item.destination) = array;
            return;
        }
        default:
            // An unknown item type ends the process too, though only once its entry has been
            // found.
            invalid_value(h, path);
    }
}

// Copies the whole stanza into the record. A missing stanza leaves the record untouched, even for
// an optional item without keep. *result is only ever set to false here, so a failure noted for an
// earlier item survives.
void load_stanza(stzFile* h, const config_item& item, bool* result) {
    if (stzMoveStanza(h, item.stanza) != 1) {
        if (!item.optional) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kStanzaMissing, "%s", item.stanza);
            *result = false;
        }
        return;
    }
    auto* record = static_cast<config_stanza_entries*>(item.destination);
    uint32_t count = stzStanzaSize(h);
    record->count = count;
    // Both pointers are null for a stanza without entries, so end - entries still gives 0.
    record->entries = nullptr;
    record->end = nullptr;
    if (count == 0) {
        return;
    }
    record->entries =
        static_cast<config_stanza_entry*>(xcalloc(count, sizeof(config_stanza_entry)));
    uint32_t i = 0;
    stzMoveFirstEntry(h);
    // Bounded by the size of the allocation as well as by the cursor, so the array cannot be
    // overrun if the two disagree.
    for (; i < count && h->entryName != nullptr; ++i) {
        config_stanza_entry& e = record->entries[i];
        e.name = xstrdup(h->entryName);
        e.value = xstrdup(h->value != nullptr ? h->value : "");
        e.name_length = static_cast<uint32_t>(strlen(e.name));
        e.value_length = static_cast<uint32_t>(strlen(e.value));
        if (stzMoveNextEntry(h) == 0) {
            // break skips the loop's own increment, so the entry just filled is counted here;
            // otherwise end would leave out the last one.
            ++i;
            break;
        }
    }
    record->end = record->entries + i;
}

// Reads the value of a type-9 item through the administration API.
bool load_admin_value(const char* path, const config_item& item) {
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    if (kqadmin_context_createlocal("", "", "", "local", &ctx, &resp) != KQADMIN_SUCCESS) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kUnexpected, "");
        kqadmin_free(resp);
        if (ctx != nullptr) {
            kqadmin_free(ctx);
        }
        return false;
    }
    kqadmin_free(resp);
    // Cleared so that the next call starts without the freed response and the cleanup does not
    // free it a second time.
    resp = nullptr;
    uint32_t n = 0;
    char** values = nullptr;
    bool ok = true;
    if (kqadmin_cfg_getvalue(ctx, path, item.stanza, item.key, &n, &values, &resp) !=
        KQADMIN_SUCCESS) {
        // A value that is there but cannot be read (an obfuscated one that the key does not
        // open) fails the load under its own reason, also for an optional item.
        const char* why = kqadmin_response_getmessage(resp, 0);
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kConfigError, "%s",
                why != nullptr ? why : item.key);
        // From here on failures are recorded in ok instead of returned at once, because the
        // values, the response and the context still have to be released below.
        ok = false;
    } else if (n >= 1) {
        *static_cast<char**>(item.destination) = xstrdup(values[0]);
    } else if (item.optional) {
        // The same rule as in the first pass: an optional item without keep becomes null, and one
        // with keep is left as it was.
        if (!item.keep) {
            *static_cast<char**>(item.destination) = nullptr;
        }
    } else {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kItemMissing, "%s%s", item.stanza,
                item.key);
        config_log_item_place(path, item.stanza, item.key, nullptr, VRW_SVC_ERROR);
        config_mark_refused();
        ok = false;
    }
    // xstrdup has already made the caller's own copy, so the API's values can go.
    for (uint32_t i = 0; i < n; ++i) {
        kqadmin_free(values[i]);
    }
    kqadmin_free(values);
    kqadmin_free(resp);
    resp = nullptr;
    kqadmin_context_delete(ctx, &resp);
    kqadmin_free(resp);
    kqadmin_free(ctx);
    return ok;
}

// Returns false when the file cannot be opened, a required item is missing or an administration
// value cannot be read. Destinations filled before the failure stay filled, and their strings
// still belong to the caller.
bool load(const char* path, config_item* items, uint32_t count, int flags) {
    int err = 0;
    stzFile* h = stzFileOpen(path, flags, &err);
    if (h == nullptr) {
        // The system's error says why (EISDIR for a directory), where the reader's code would
        // only tell an access refusal from any other failure.
        const int why = errno;
        // errno was copied before this call because logging may change it. For a path that does
        // not exist the message shows 2 (ENOENT).
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kCannotOpen, "%s%d", path,
                err == STZ_ERR_OPEN || err == STZ_ERR_PERMISSION ? why : err);
        return false;
    }
    bool result = true;
    // A miss does not stop the loop, so one run reports every missing item and still fills the
    // items after it.
    for (uint32_t i = 0; i < count; ++i) {
        const config_item& item = items[i];
        if (item.type == CONFIG_ITEM_STANZA) {
            load_stanza(h, item, &result);
            continue;
        }
        if (item.type == CONFIG_ITEM_ADMIN_STRING) {
            continue;
        }
        // An entry with no value after the "=" counts as missing, like one that is not there.
        if (stzMoveEntry(h, item.stanza, item.key) == 1 && h->entryName != nullptr &&
            h->value != nullptr) {
            store(h, path, item);
            continue;
        }
        if (!item.optional) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kItemMissing, "%s%s", item.stanza,
                    item.key);
            config_log_item_place(path, item.stanza, item.key, nullptr, VRW_SVC_ERROR);
            config_mark_refused();
            // The destination of a missing required item is not reset; it keeps what the caller
            // put there.
            result = false;
        } else if (!item.keep) {
            reset(item);
        }
    }
    stzFileClose(h);
    if (!result) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (items[i].type == CONFIG_ITEM_ADMIN_STRING && !load_admin_value(path, items[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" bool config_item_load(const char* path, config_item* items, uint32_t count) {
    return load(path, items, count, STZ_READ);
}

extern "C" bool config_item_load_literal(const char* path, config_item* items, uint32_t count) {
    return load(path, items, count, STZ_READ | STZ_LITERAL);
}

namespace {

// State of one search, shared with find_line. A null key asks for the header itself, a null value
// accepts any value, and line stays 0 until something matches.
struct Lookup {
    const char* stanza;
    const char* key;
    const char* value;
    uint32_t line = 0;
    bool seen = false;     // the stanza's first header was met
    bool inFirst = false;  // the scan is under it
};

// Scan callback: returns 1 to go on and 0 to stop, either with the line found or because the
// wanted stanza has ended.
int find_line(const stzLine* l, void* context) {
    auto* f = static_cast<Lookup*>(context);
    if (l->kind != STZ_LINE_ENTRY) {
        const bool first = l->kind == STZ_LINE_STANZA && !f->seen && l->stanza != nullptr &&
                           strcmp(l->stanza, f->stanza) == 0;
        if (f->inFirst) {
            return 0;  // the first header's entries are over
        }
        // Assigning seen here cannot lose an earlier match: once it is true inFirst is true as
        // well, and the return above has ended the scan.
        f->inFirst = f->seen = first;
        if (first && f->key == nullptr) {
            f->line = l->number;
            return 0;
        }
        return 1;
    }
    // An entry without a value is compared as empty text, so a search for "" finds it.
    if (f->inFirst && f->key != nullptr && l->name != nullptr && strcmp(l->name, f->key) == 0 &&
        (f->value == nullptr || strcmp(l->value != nullptr ? l->value : "", f->value) == 0)) {
        f->line = l->number;
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" uint32_t config_item_line(const char* path, const char* stanza, const char* key,
                                     const char* value) {
    if (path == nullptr || stanza == nullptr) {
        return 0;
    }
    Lookup f{stanza, key, value};
    // The scan's own result is not needed: if the file cannot be read or nothing matches, line is
    // still 0.
    stzScanFile(path, STZ_READ, find_line, &f, nullptr);
    return f.line;
}

extern "C" void config_mark_refused(void) { ks_svc_set_exit_status(1); }

extern "C" void config_log_item_place(const char* path, const char* stanza, const char* key,
                                      const char* value, uint32_t attr) {
    // A fatal place ends the start on the file's text.
    if ((attr & VRW_SVC_SEVERITY) == VRW_SVC_FATAL) {
        // Done before the null test below, so a fatal message without a path also sets the exit
        // status.
        config_mark_refused();
    }
    if (path == nullptr || stanza == nullptr) {
        vrw_svc_actions(attr);
        return;
    }
    const char* k = key != nullptr ? key : "";
    // Larger severity numbers are milder, so this covers warnings and everything below them.
    const bool warning = (attr & VRW_SVC_SEVERITY) >= VRW_SVC_WARNING;
    uint32_t line = key != nullptr ? config_item_line(path, stanza, key, value) : 0;
    if (line == 0 && key != nullptr && value != nullptr) {
        // The value may differ from the text in the file, for instance after a conversion; the
        // first entry of that name is then the best place to show.
        line = config_item_line(path, stanza, key, nullptr);
    }
    if (line != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, attr, warning ? kEntryAtWarned : kEntryAt,
                "%s%s%d%s", k, stanza, static_cast<int>(line), path);
    } else if (warning) {
        // Nothing is logged when the entry is not found, but the actions in attr still have to be
        // taken.
        vrw_svc_actions(attr);  // a warning names a value as written
    } else if (const uint32_t header = config_item_line(path, stanza, nullptr, nullptr);
               header != 0 && key == nullptr) {
        // No key was given, so the message is about the stanza and points at its header.
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, attr, kStanzaAt, "%s%d%s", stanza,
                static_cast<int>(header), path);
    } else if (header != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, attr, kEntryNotIn, "%s%d%s%s", stanza,
                static_cast<int>(header), path, k);
    } else {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, attr, kStanzaNotIn, "%s%s%s", path, stanza, k);
    }
}

// Null and unknown words give false here, whereas an item of a yes/no type ends the process on an
// unknown word.
extern "C" bool config_item_parse_bool(const char* text) {
    return text != nullptr && yes_no(text) == 1;
}
