// Built-in message tables, the cache of open catalogues and message lookup.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

using namespace ks_svc_internal;

// One open catalogue, owned by the cache in MsgState. The mask covers the bits of a code that
// number a message within the catalogue, and base is the rest. With a mask of 0xFFF, code
// 0x35F02022 would split into base 0x35F02000 and message 0x22.
struct ks_msg_cat_handle {
    uint32_t base;
    uint32_t mask;
    void* cat;
    char* locale;  // null: the process locale
    char* file;
};

// Callers may pass this array or their own "UTF8" string; ks_msg_get_locale_cat_msg compares the
// address first, then the text.
extern "C" const char ks_svc_utf8_cs[] = "UTF8";

namespace {

// One registered table. Registrations form a list that only ever grows at
// its end: a look-up walks it without a lock while another thread appends,
// and no node is replaced or freed, so a reader never meets a freed one.
struct Registration {
    // The caller's array, not a copy. Look-ups return text pointers straight out of it, so it must
    // stay in place for the life of the process.
    const ks_msg_table_entry* table;
    uint32_t count;
    // Smallest and largest id in the table, used to skip it without a scan. An empty table keeps
    // lo at 0xFFFFFFFF and hi at 0, which no id can satisfy.
    uint32_t lo, hi;
    std::atomic<Registration*> next{nullptr};
};

// A catalogue that could not be opened, remembered for a few seconds so that
// a busy logger does not search the catalogue path for every message.
struct FailedOpen {
    std::string file;
    // Empty stands for the process locale, as the null locale does in a handle.
    std::string locale;
    int flags;
    // Part of the key, so that a changed search path is tried at once instead of waiting for the
    // old failure to expire.
    std::string search_path;
    time_t when;
    error_status_t status;
};
// The limit is exclusive: a failure noted at second 100 is reused up to 104 and the open is tried
// again at 105.
constexpr time_t kFailedOpenSeconds = 5;

// Two independent locks: msg_lock orders the appends to the registrations, cat_lock guards both
// rows and failed.
struct MsgState {
    Mutex msg_lock;
    RwLock cat_lock;
    std::vector<FailedOpen> failed;
    int noxpgcat = 0;
    // The registrations in registration order; a node is linked in only
    // when complete (release), so a look-up takes no lock.
    std::atomic<Registration*> regs{nullptr};
    Registration* last = nullptr;  // under msg_lock
    // Each row is filled from the left, keeps the catalogue last moved or added at the front, and
    // ends at its first null.
    ks_msg_cat_handle* rows[4][8] = {};
};

MsgState& st() {
    // Built once by the first caller, so SVC_NOXPGCAT must be set before then; later changes have
    // no effect. The object is never deleted, so messages logged while statics are being destroyed
    // still find it.
    static MsgState* s = [] {
        auto* m = new MsgState;
        const char* v = getenv("SVC_NOXPGCAT");
        m->noxpgcat = v ? atoi(v) : 0;
        return m;
    }();
    return *s;
}

// Handed to cat_gets as the text to return for a missing message. Callers compare by content, so a
// catalogue text with this very wording counts as missing too.
const char kNope[] = "?NOPE?";

error_status_t map_errno(int e) {
    if (e == 2)
        return ks_s_msg_cat_not_found;
    if (e == 1)
        return ks_s_msg_cat_denied;
    return ks_s_msg_cat_error;
}

// Finds or opens the catalogue of a code; catalogue lock taken here.
ks_msg_cat_handle* cat_lookup(error_status_t code, const char* locale, int flags,
                              error_status_t* status) {
    char file[32], alt[32];
    uint32_t mask;
    ks_svc_cat_file_name(code, file, alt, &mask);
    std::string loc;
    // Naming the process locale explicitly is folded into null, so both spellings share one cached
    // handle and one failure record.
    if (locale) {
        loc = locale;
        if (loc == process_locale_name())
            locale = nullptr;
    }
    error_status_t result = 0;
    ks_msg_cat_handle* found = nullptr;
    MsgState& s = st();
    auto matches = [&](ks_msg_cat_handle* h) {
        bool same_loc =
            (!h->locale && !locale) || (h->locale && locale && strcmp(h->locale, locale) == 0);
        return (code & ~h->mask) == h->base && same_loc;
    };
    std::string search = cat_search_path();
    time_t now = time(nullptr);
    bool known_failure = false;
    {
        // Common case: the catalogue is already first in its row.
        s.cat_lock.lock_shared();
        // The flags pick the row: 14, 12, 10, 8 and 0 give rows 3, 2, 1, 0 and 0. Only the first
        // slot is tested here, because moving a later hit to the front needs the exclusive lock.
        ks_msg_cat_handle* first = s.rows[(flags / 2) % 4][0];
        if (first && matches(first))
            found = first;
        if (!found) {
            for (const FailedOpen& f : s.failed) {
                // The test now >= f.when drops a record that lies in the future after the clock
                // was set back; without it the failure could be reused far longer than intended.
                if (f.file == file && f.flags == flags && f.locale == (locale ? locale : "") &&
                    f.search_path == search && now - f.when < kFailedOpenSeconds && now >= f.when) {
                    result = f.status;
                    known_failure = true;
                    break;
                }
            }
        }
        s.cat_lock.unlock_shared();
    }
    if (!found && !known_failure) {
        LibGuard g(s.cat_lock);
        ks_msg_cat_handle** row = s.rows[(flags / 2) % 4];
        // The whole row is searched again from the start, since another thread may have opened
        // this catalogue between the release of the shared lock and the taking of the exclusive
        // one.
        for (int i = 0; i < 8 && row[i]; ++i) {
            ks_msg_cat_handle* h = row[i];
            bool same_loc =
                (!h->locale && !locale) || (h->locale && locale && strcmp(h->locale, locale) == 0);
            if ((code & ~h->mask) == h->base && same_loc) {
                // Move to front: a hit at index 2 shifts entries 0 and 1 to 1 and 2, then takes
                // slot 0, where the shared-lock path finds it next time.
                for (int j = i; j > 0; --j)
                    row[j] = row[j - 1];
                row[0] = h;
                found = h;
                break;
            }
        }
        if (!found) {
            int err = 0;
            const char* used = file;
            void* cat = cat_open(file, flags | 1, locale, &err);
            // The alternative name is tried only when there is one. If it fails too, the status is
            // taken from err as this second attempt leaves it.
            if (!cat && alt[0]) {
                cat = cat_open(alt, flags | 1, locale, &err);
                used = alt;
            }
            if (!cat) {
                result = map_errno(err);
                auto it = s.failed.begin();
                // Drops the older record for the same file, flags and locale, whatever its search
                // path, along with expired ones, so the list holds no duplicates and makes room
                // for itself.
                while (it != s.failed.end()) {
                    if ((it->file == file && it->flags == flags &&
                         it->locale == (locale ? locale : "")) ||
                        now - it->when >= kFailedOpenSeconds)
                        it = s.failed.erase(it);
                    else
                        ++it;
                }
                // With 64 live records the new failure is simply not remembered; the next look-up
                // searches the path again.
                if (s.failed.size() < 64)
                    s.failed.push_back({file, locale ? locale : "", flags, search, now, result});
            } else {
                auto* h = static_cast<ks_msg_cat_handle*>(calloc(1, sizeof(ks_msg_cat_handle)));
                char* fcopy = strdup(used);
                char* lcopy = locale ? strdup(locale) : nullptr;
                // Whichever allocation failed, the others are released; free accepts null. This
                // failure is not put in the failed list, so the next call tries again at once.
                if (!h || !fcopy || (locale && !lcopy)) {
                    free(h);
                    free(fcopy);
                    free(lcopy);
                    cat_close(cat);
                    result = ks_s_msg_no_memory;
                } else {
                    h->base = code & ~mask;
                    h->mask = mask;
                    h->cat = cat;
                    h->locale = lcopy;
                    h->file = fcopy;
                    // A full row gives up its last entry. It must be released before the shift
                    // below, which overwrites row[7] and with it the cache's pointer to that
                    // handle.
                    if (ks_msg_cat_handle* last = row[7]) {
                        cat_close(last->cat);
                        free(last->locale);
                        free(last->file);
                        free(last);
                    }
                    for (int j = 7; j > 0; --j)
                        row[j] = row[j - 1];
                    row[0] = h;
                    found = h;
                }
            }
        }
    }
    // Printed on every look-up while the variable is set, cache hits included. The name shown is
    // the primary one even if the alternative was opened.
    if (getenv("KSSVC_DEBUG_MSG")) {
        fprintf(stderr, "NLSPATH=%s\n", cat_search_path().c_str());
        fprintf(stderr, "VRNQSDIR=%s\n", text_dir().c_str());
#ifdef KS_SVC_DEBUG_MSG_PLAIN
        fprintf(stderr, "catopen(%s) status = %8.8lx\n", file, static_cast<unsigned long>(result));
#else
        fprintf(stderr, "catopen(%s) status = 0x%lx\n", file, static_cast<unsigned long>(result));
#endif
    }
    if (status)
        *status = result;
    return found;
}

const char* default_msg(error_status_t id, error_status_t* status) {
    // Code 0 has no text of its own and is looked up as the general success message; cat_msg does
    // the same.
    if (id == 0)
        id = ks_s_msg_ok_text;
    // Tables are walked in registration order, so for an id defined twice the earliest
    // registration wins. Each acquire load pairs with the release store that linked the node,
    // which makes its fields visible.
    for (const Registration* r = st().regs.load(std::memory_order_acquire); r;
         r = r->next.load(std::memory_order_acquire)) {
        if (id < r->lo || id > r->hi)
            continue;
        // A linear scan, so the entries of a table need not be sorted.
        for (uint32_t i = 0; i < r->count; ++i) {
            if (static_cast<uint32_t>(r->table[i].message) == id) {
                if (status)
                    *status = 0;
                return r->table[i].text;
            }
        }
    }
    if (status)
        *status = ks_s_msg_not_in_table;
    return nullptr;
}

const char* cat_msg(error_status_t code, error_status_t* status) {
    if (code == 0)
        code = ks_s_msg_ok_text;
    // With catalogues switched off this reports a miss without touching the cache, and
    // ks_msg_get_msg goes on to the built-in tables.
    if (st().noxpgcat) {
        if (status)
            *status = ks_s_msg_not_in_cat;
        return nullptr;
    }
    ks_msg_cat_handle* h = ks_msg_cat_open(code, status);
    if (!h)
        return nullptr;
    return ks_msg_cat_get_msg(h, code, status);
}

char* heap_copy(const char* s, error_status_t* status) {
    // Status is written only on failure; callers set their own result beforehand, and running out
    // of memory replaces it.
    char* c = strdup(s);
    if (!c && status)
        *status = ks_s_msg_no_memory;
    return c;
}

// Heap copy of a found text (status 0), else of "Unknown message number"
// with the look-up's status.
char* found_or_unknown(const char* t, error_status_t code, error_status_t lookup_status,
                       error_status_t* status) {
    // Code 0x35F02022 gives "Unknown message number 0x35f02022", 33 characters and the terminator.
    // The buffer is local, so the text has to be copied before returning.
    char buf[48];
    if (t) {
        if (status)
            *status = 0;
    } else {
        snprintf(buf, sizeof buf, "Unknown message number 0x%8.8lx",
                 static_cast<unsigned long>(code));
        t = buf;
        if (status)
            *status = lookup_status;
    }
    return heap_copy(t, status);
}

// Catalogue text in the given code set (utf8 or process default), heap copy.
// Catalogue text in UTF-8 (utf8), the process default code set, or, with a
// code-set name, in that code set (converted from UTF-8); heap copy.
char* locale_cat_msg(error_status_t code, const char* locale, bool utf8, const char* csname,
                     int flags, error_status_t* status) {
    ks_msg_cat_handle* h = cat_lookup(code, locale, flags, status);
    if (!h)
        return nullptr;
    // May hold the text that t points to, so it must live until the copy is made. The code-set
    // conversion below reads its UTF-8 input from here.
    std::string storage;
    const char* t =
        cat_gets(h->cat, static_cast<int>(code & h->mask), kNope, utf8 || csname, &storage);
    if (!t || strcmp(t, kNope) == 0) {
        if (status)
            *status = ks_s_msg_not_in_cat;
        return nullptr;
    }
    if (csname) {
        std::string out;
        // A text that cannot be converted is reported as an error rather than returned in the
        // wrong code set.
        if (!utf8_to_codeset(csname, storage, &out)) {
            if (status)
                *status = ks_s_msg_cat_error;
            return nullptr;
        }
        return heap_copy(out.c_str(), status);
    }
    return heap_copy(t, status);
}

// Maps the caller's kind to catalogue flags; -1 marks an unknown kind, which the caller turns into
// ks_s_svc_bad_cskind. Kind 4 gives the same flags as ks_msg_cat_open.
int kind_flags(int kind) {
    switch (kind) {
        case 0:
            return 14;
        case 1:
            return 12;
        case 2:
            return 10;
        case 3:
            return 8;
        case 4:
            return 0;
        default:
            return -1;
    }
}

}  // namespace

extern "C" {

// Releases the strings returned as char* by this interface, which come from strdup and so need
// free.
void ks_free(void* p) {
    free(p);
}

void ks_msg_define_msg_table(const ks_msg_table_entry* table, uint32_t count,
                             error_status_t* status) {
    MsgState& s = st();
    // The range starts inside out, so the first entry sets both ends.
    auto* r = new (std::nothrow) Registration{table, count, 0xFFFFFFFFu, 0};
    if (!r) {
        if (status)
            *status = ks_s_msg_no_memory;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = static_cast<uint32_t>(table[i].message);
        if (id < r->lo)
            r->lo = id;
        if (id > r->hi)
            r->hi = id;
    }
    {
        // The node is complete before it is linked, because readers may reach it as soon as the
        // store is done. The lock only keeps two appends from using the same last node.
        Guard g(s.msg_lock);
        if (s.last)
            s.last->next.store(r, std::memory_order_release);
        else
            s.regs.store(r, std::memory_order_release);
        s.last = r;
    }
    if (status)
        *status = 0;
}

// The result points into the registered table and must not be freed.
const char* ks_msg_get_default_msg(error_status_t id, error_status_t* status) {
    return default_msg(id, status);
}

// The handle stays the property of the cache; callers must not free it.
ks_msg_cat_handle* ks_msg_cat_open(error_status_t code, error_status_t* status) {
    return cat_lookup(code, nullptr, 0, status);
}

const char* ks_msg_cat_get_msg(ks_msg_cat_handle* h, error_status_t code, error_status_t* status) {
    if (!h) {
        if (status)
            *status = ks_s_msg_not_in_cat;
        return nullptr;
    }
    // The text stays valid while the catalogue is cached: the reader returns
    // its own storage for texts in the process default code set.
    const char* t = cat_gets(h->cat, static_cast<int>(code & h->mask), kNope, false, nullptr);
    if (!t || strcmp(t, kNope) == 0) {
        if (status)
            *status = ks_s_msg_not_in_cat;
        return nullptr;
    }
    if (status)
        *status = 0;
    return t;
}

// Does nothing to the handle, since the cache closes a catalogue itself when its row needs the
// slot.
void ks_msg_cat_close(ks_msg_cat_handle*, error_status_t* status) {
    if (status)
        *status = 0;
}

const char* ks_msg_get_cat_msg(error_status_t code, error_status_t* status) {
    return cat_msg(code, status);
}

char* ks_msg_get_locale_cat_msg(error_status_t code, const char* locale, const char* codeset,
                                int kind, error_status_t* status) {
    if (status)
        *status = 0;
    // Returns null with status 0, so a null result alone does not mean an error.
    // ks_msg_get_msg_utf8 then falls back to the table's success text.
    if (code == 0)
        return nullptr;
    bool utf8 = false;
    const char* other = nullptr;
    // Without a code set, utf8 stays false and other null, which selects the process default code
    // set.
    if (codeset) {
        if (codeset == ks_svc_utf8_cs || strcmp(codeset, "UTF8") == 0) {
            utf8 = true;
        } else if (!codeset_known(codeset)) {
            if (status)
                *status = ks_s_msg_cat_error;
            return nullptr;
        } else {
            other = codeset;
        }
    }
    int flags = kind_flags(kind);
    if (flags < 0) {
        if (status)
            *status = ks_s_svc_bad_cskind;
        return nullptr;
    }
    return locale_cat_msg(code, locale, utf8, other, flags, status);
}

// Catalogue first, then built-in tables, then the "Unknown message number" text. Only the table's
// status is reported for a miss; the catalogue's s1 is dropped. The result is a heap copy for
// ks_free.
char* ks_msg_get_msg(error_status_t code, error_status_t* status) {
    error_status_t s1 = 0, s2 = 0;
    // The catalogue cache has its own lock; the message lock only guards
    // the table registry, so look-ups of many threads do not queue on it.
    const char* t = cat_msg(code, &s1);
    if (!t)
        t = default_msg(code, &s2);
    return found_or_unknown(t, code, s2, status);
}

char* ks_msg_get_msg_utf8(error_status_t code, error_status_t* status) {
    error_status_t s1 = 0, s2 = 0;
    char* c = nullptr;
    // Checked here because ks_msg_get_locale_cat_msg, unlike cat_msg, does not look at the switch.
    if (!st().noxpgcat) {
        std::string loc = process_locale_name();
        c = ks_msg_get_locale_cat_msg(code, loc.empty() ? nullptr : loc.c_str(), ks_svc_utf8_cs, 4,
                                      &s1);
    }
    if (c && s1 == 0) {
        if (status)
            *status = 0;
        return c;
    }
    free(c);
    const char* t = default_msg(code, &s2);
    return found_or_unknown(t, code, s2, status);
}

}  // extern "C"

namespace ks_svc_internal {

// Unlike ks_msg_get_msg this returns null for an unknown id, so the caller can tell a real
// template from the placeholder text. The caller frees the result.
char* message_template(uint32_t id, bool utf8) {
    error_status_t s = 0;
    if (!utf8) {
        char* t = ks_msg_get_msg(id, &s);
        // A text with a non-zero status is the "Unknown message number" placeholder and is thrown
        // away.
        if (t && s != 0) {
            free(t);
            return nullptr;
        }
        return t;
    }
    char* t = ks_msg_get_locale_cat_msg(id, nullptr, ks_svc_utf8_cs, 4, &s);
    if (t && s == 0)
        return t;
    free(t);
    const char* d = default_msg(id, &s);
    // Table text is not on the heap; the copy lets the caller free the result whichever way it was
    // found.
    return d ? strdup(d) : nullptr;
}

}  // namespace ks_svc_internal
