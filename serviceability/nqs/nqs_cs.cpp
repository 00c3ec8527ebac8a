// Code-set handles: names, canonical form, aliases, table files and the
// process-wide default and operating-system code sets.
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs_internal.h"

#ifndef NQS_DEFAULT_DIR
#define NQS_DEFAULT_DIR ""
#endif

namespace {

constexpr size_t kNameMax = 128;  // working buffer of a code-set name, NUL included
constexpr size_t kMinTable = 1760;
constexpr int kMaxLinks = 5;
constexpr size_t kMaxLinkFile = 256;

nqs_cs_s g_utf8 = [] {
    nqs_cs_s h{};
    h.kind = NQS_KIND_UTF8;
    std::strcpy(h.name, "UTF8");
    return h;
}();

nqs_cs_s g_fallback = [] {
    nqs_cs_s h{};
    h.kind = NQS_KIND_LATIN1;
    std::strcpy(h.name, "OS");
    return h;
}();

// The code set of the C/POSIX locale (nl_langinfo gives ANSI_X3.4-1968): a
// handle without a table, made anew by each nqs_cs_new like a table's handle.
// Like the fallback it passes bytes above 0x7F through unchanged, so a process
// started without a locale keeps the bytes it is given.
const nqs_cs_s g_ascii = [] {
    nqs_cs_s h{};
    h.kind = NQS_KIND_LATIN1;
    std::strcpy(h.name, "ASCII");
    return h;
}();

// Canonical spellings of ASCII, known without the aliases file.
bool ascii_name(const char* canon) {
    static const char* const names[] = {"ASCII",  "ANSIX341968", "ANSIX341986", "USASCII",
                                        "US",     "646",         "ISO646US",    "ISO646IRV1991",
                                        "CP367",  "IBM367",      "20127",       "CSASCII",
                                        "ISOIR6", "ISO6461983"};
    for (const char* n : names) {
        if (std::strcmp(canon, n) == 0) {
            return true;
        }
    }
    return false;
}

struct State {
    std::atomic<bool> initialised{false};
    nqs_cs_t def = &g_fallback;
    nqs_cs_t os = &g_fallback;
};
State g_state;
std::recursive_mutex g_init_mutex;  // start-up and shut-down of the process state

bool builtin(nqs_cs_t cs) {
    return cs == &g_utf8 || cs == &g_fallback;
}

// The code set of the process locale (LC_ALL, LC_CTYPE, LANG), or empty.
std::string os_codeset() {
    std::string r;
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
        const char* cs = nl_langinfo_l(CODESET, loc);
        if (cs != nullptr) {
            r = cs;
        }
        freelocale(loc);
        return r;
    }
    // The locale is not installed: take the code set that its name carries.
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* n : names) {
        const char* v = getenv(n);
        if (v == nullptr || *v == '\0') {
            continue;
        }
        const char* dot = std::strchr(v, '.');
        if (dot != nullptr) {
            r.assign(dot + 1);
            size_t at = r.find('@');
            if (at != std::string::npos) {
                r.resize(at);
            }
        }
        break;
    }
    return r;
}

void upper_in_place(char* s) {
    for (; *s; ++s) {
        *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
    }
}

void copy_trunc(char* dst, size_t len, const char* src) {
    if (len == 0) {
        return;
    }
    size_t n = std::strlen(src);
    if (n >= len) {
        n = len - 1;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A file name that stays inside its directory.
bool safe_file_name(const char* name) {
    if (name == nullptr || *name == '\0' || std::strlen(name) >= kNameMax) {
        return false;
    }
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) {
        return false;
    }
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

FILE* open_aliases() {
    const char* dir = nqs::data_dir();
    size_t dl = std::strlen(dir);
    std::string path;
    if (dl > 0 && dl + 17 < 255) {
        path = std::string(dir) + "/codeset/aliases";
        if (FILE* f = fopen(path.c_str(), "re")) {
            return f;
        }
    }
    if (dl > 0 && dl + 9 < 255) {
        path = std::string(dir) + "/aliases";
        if (FILE* f = fopen(path.c_str(), "re")) {
            return f;
        }
    }
    return fopen("aliases", "re");
}

void apply_alias(char* name, size_t len) {
    FILE* f = open_aliases();
    if (f == nullptr) {
        return;
    }
    char line[130];
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t l = std::strlen(line);
        if (l > 0 && line[l - 1] != '\n' && !feof(f)) {
            // Over-long line: skip its remainder.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '#') {
            continue;
        }
        char alias[130], canon[130];
        if (sscanf(line, "%129s %129s", alias, canon) != 2) {
            continue;
        }
        if (std::strcmp(alias, name) == 0) {
            copy_trunc(name, len, canon);
            break;
        }
    }
    fclose(f);
}

// Table files read once per process: a file is read again only when it
// changed (other inode, size or modification time). Entries are never freed,
// as handles point into them.
struct CachedTable {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    uint8_t* data;
    uint16_t* gb_direct[2];  // GB18030 index shared by every handle of the table
    long refs;               // handles that use the table
};
std::mutex g_table_mutex;
std::vector<CachedTable*>& g_tables = *new std::vector<CachedTable*>;

bool same_file(const CachedTable* e, const std::string& path, const struct stat& st) {
    return e->path == path && e->dev == st.st_dev && e->ino == st.st_ino && e->size == st.st_size &&
           e->mtime.tv_sec == st.st_mtim.tv_sec && e->mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Reads a whole regular file of at most NQS_MAX_TABLE_SIZE bytes. A table
// already read comes from the cache (*cached is set, the buffer is not the
// caller's); otherwise the caller owns the buffer and *st describes the file.
uint8_t* read_file(const std::string& path, uint32_t* size, CachedTable** cached, struct stat* st) {
    *cached = nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size <= 0 ||
        static_cast<uint64_t>(st->st_size) > NQS_MAX_TABLE_SIZE) {
        close(fd);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        for (CachedTable* e : g_tables) {
            if (same_file(e, path, *st)) {
                close(fd);
                ++e->refs;  // taken under the lock: the entry cannot go meanwhile
                *cached = e;
                *size = static_cast<uint32_t>(e->size);
                return e->data;
            }
        }
    }
    size_t n = static_cast<size_t>(st->st_size);
    auto* buf = static_cast<uint8_t*>(malloc(n));
    if (buf == nullptr) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != n) {
        free(buf);
        return nullptr;
    }
    *size = static_cast<uint32_t>(n);
    return buf;
}

void drop(CachedTable* e) {
    free(e->data);
    free(e->gb_direct[0]);
    free(e->gb_direct[1]);
    delete e;
}

// Keeps a table that was read and recognised, with one reference taken;
// returns its entry. An unused older version of the same file is dropped.
CachedTable* remember(const std::string& path, const struct stat& st, uint8_t* data) {
    auto* e = new (std::nothrow) CachedTable{path,       st.st_dev, st.st_ino,          st.st_size,
                                             st.st_mtim, data,      {nullptr, nullptr}, 1};
    if (e == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (size_t i = 0; i < g_tables.size();) {
        CachedTable* other = g_tables[i];
        if (same_file(other, path, st)) {
            // Read by another thread meanwhile: keep the first.
            ++other->refs;
            free(data);
            delete e;
            return other;
        }
        if (other->path == path && other->refs == 0) {
            drop(other);
            g_tables.erase(g_tables.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    g_tables.push_back(e);
    return e;
}

void release(void* ref) {
    if (ref != nullptr) {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        --static_cast<CachedTable*>(ref)->refs;
    }
}

void retain(void* ref) {
    if (ref != nullptr) {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        ++static_cast<CachedTable*>(ref)->refs;
    }
}

bool is_table(const uint8_t* t, uint32_t size) {
    return size >= kMinTable && std::memcmp(t + 8, "ucv", 3) == 0;
}

// Whether one direction's GB18030 range records have the order the lookups rely on: records
// sorted by their first key, each after the keys of those before it except a few single-key
// records inside an earlier range (characters beyond the BMP), and every segment's start the
// first record that reaches the segment. Lookups scan from a segment's start until a record
// begins past the key, so in such a table a key visits at most one segment's records; a
// damaged table could make building the direct index scan every record for every key.
bool gb_records_ordered(const uint8_t* rec, size_t n, const uint8_t* seg, size_t segs) {
    constexpr int kMaxNested = 16;
    int nested = 0;
    int64_t reached = -1;  // the highest key of the records so far
    uint32_t low_before = 0;
    for (size_t r = 0; r < n; ++r) {
        uint32_t low = nqs::rd16le(rec + 8 * r), high = nqs::rd16le(rec + 8 * r + 2);
        if (low > high || low < low_before) {
            return false;
        }
        if (low <= reached && (low != high || ++nested > kMaxNested)) {
            return false;
        }
        low_before = low;
        reached = std::max<int64_t>(reached, high);
    }
    size_t first = 0;
    for (size_t s = 0; s < segs && s < 128; ++s) {
        while (first + 1 < n && nqs::rd16le(rec + 8 * first + 2) < (s << 9)) {
            ++first;
        }
        if (n > 0 && nqs::rd16le(seg + 2 * s) != first) {
            return false;
        }
    }
    return true;
}

// Sets the table views of a handle; false when an offset leaves the file.
bool bind_table(nqs_cs_s* h) {
    const uint8_t* t = h->table;
    const uint64_t size = h->table_size;
    h->map = nqs::rd32le(t);
    uint16_t kind = nqs::rd16le(t + 48);
    if (nqs::rd16le(t + 50) == 0x1100) {
        kind = NQS_KIND_EBCDIC_SBCS;
    }
    h->kind = kind;
    std::memset(h->name, 0, sizeof h->name);
    for (size_t i = 0; i < 31 && t[16 + i] != 0; ++i) {
        h->name[i] = static_cast<char>(t[16 + i]);
    }
    h->subst_cp = nqs::rd16le(t + 58);
    h->subst_byte = t[60];
    if (kind == NQS_KIND_SBCS && h->subst_byte == 0) {
        h->subst_byte = 0x3F;
    }
    if (kind == NQS_KIND_EBCDIC_SBCS) {
        h->subst_byte = 0x6F;
    }
    auto block = [&](uint16_t k, size_t width) -> const uint8_t* {
        uint64_t off = static_cast<uint64_t>(h->map) + 4ull * k;
        if (off + 256ull * width > size) {
            return nullptr;
        }
        return t + off;
    };
    size_t width = 0;
    switch (kind) {
        case NQS_KIND_SBCS:
        case NQS_KIND_EBCDIC_SBCS:
            width = 1;
            break;
        case NQS_KIND_DBCS:
        case NQS_KIND_EBCDIC_DBCS:
            width = 2;
            break;
        case NQS_KIND_MBCS:
            width = 4;
            break;
        default:
            break;
    }
    if (width != 0) {
        for (int hb = 0; hb < 256; ++hb) {
            h->blk_from[hb] = block(nqs::rd16le(t + 224 + 2 * hb), width);
            if (h->blk_from[hb] == nullptr) {
                return false;
            }
        }
    }
    if (kind == NQS_KIND_DBCS) {
        const uint8_t* L = t + 1248;
        h->blk_to[0] = block(nqs::rd16le(t + 736), 2);
        if (h->blk_to[0] == nullptr) {
            return false;
        }
        for (int b = 0x80; b < 256; ++b) {
            if (L[b] == 2) {
                h->blk_to[b] = block(nqs::rd16le(t + 736 + 2 * b), 2);
                if (h->blk_to[b] == nullptr) {
                    return false;
                }
            }
        }
    } else if (kind == NQS_KIND_EBCDIC_DBCS) {
        h->blk_to[0] = block(nqs::rd16le(t + 736), 2);
        if (h->blk_to[0] == nullptr) {
            return false;
        }
        for (int b = 0x40; b < 0xFF; ++b) {
            h->blk_to[b] = block(nqs::rd16le(t + 736 + 2 * b), 2);
            if (h->blk_to[b] == nullptr) {
                return false;
            }
        }
    } else if (kind == NQS_KIND_GB18030) {
        uint64_t g = nqs::rd16le(t + 38);
        if (g + 32 > size) {
            return false;
        }
        const uint64_t base = g + 32;
        for (int dir = 0; dir < 2; ++dir) {
            uint64_t offs[3];
            for (int i = 0; i < 3; ++i) {
                offs[i] = base + 2ull * nqs::rd32le(t + g + 16 * dir + 4 * i);
                if (offs[i] > size) {
                    return false;
                }
            }
            // Each area runs to the next area that follows it, or to the end.
            auto area_end = [&](uint64_t start) {
                uint64_t end = size;
                for (int d2 = 0; d2 < 2; ++d2) {
                    for (int i = 0; i < 3; ++i) {
                        uint64_t o = base + 2ull * nqs::rd32le(t + g + 16 * d2 + 4 * i);
                        if (o > start && o < end) {
                            end = o;
                        }
                    }
                }
                return end;
            };
            h->gb_rec[dir] = t + offs[0];
            h->gb_rec_count[dir] = (area_end(offs[0]) - offs[0]) / 8;
            h->gb_seg[dir] = t + offs[1];
            h->gb_seg_count[dir] = (area_end(offs[1]) - offs[1]) / 2;
            h->gb_val[dir] = t + offs[2];
            h->gb_val_count[dir] = (area_end(offs[2]) - offs[2]) / 2;
            if (!gb_records_ordered(h->gb_rec[dir], h->gb_rec_count[dir], h->gb_seg[dir],
                                    h->gb_seg_count[dir])) {
                return false;
            }
        }
        h->gb_supp_count = 0;
        for (size_t r = 0; r < h->gb_rec_count[1]; ++r) {
            const uint8_t* rec = h->gb_rec[1] + 8 * r;
            uint16_t type = nqs::rd16le(rec + 4);
            if (type >= 5 && type <= 20 && h->gb_supp_count < 16) {
                h->gb_supp_cp[h->gb_supp_count] =
                    (static_cast<uint32_t>(type - 4) << 16) | nqs::rd16le(rec + 6);
                h->gb_supp_d[h->gb_supp_count] = nqs::rd16le(rec);
                ++h->gb_supp_count;
            }
        }
    }
    return true;
}

// Looks for a table named name in dir, following link files.
nqs_cs_s* load_from_dir(const std::string& dir, const char* name) {
    std::string file = name;
    for (int i = 0; i < kMaxLinks; ++i) {
        if (dir.size() + file.size() >= 254) {
            return nullptr;
        }
        const std::string path = dir + file;
        uint32_t size = 0;
        CachedTable* entry = nullptr;
        struct stat st;
        uint8_t* buf = read_file(path, &size, &entry, &st);
        if (buf == nullptr) {
            return nullptr;
        }
        if (entry != nullptr || is_table(buf, size)) {
            auto* h = static_cast<nqs_cs_s*>(calloc(1, sizeof(nqs_cs_s)));
            if (h == nullptr) {
                if (entry == nullptr) {
                    free(buf);
                }
                release(entry);
                return nullptr;
            }
            h->table = buf;
            h->table_size = size;
            if (!bind_table(h)) {
                if (entry == nullptr) {
                    free(buf);
                }
                release(entry);
                free(h);
                return nullptr;
            }
            if (entry == nullptr) {
                entry = remember(path, st, buf);
                if (entry == nullptr) {
                    free(buf);
                    free(h);
                    return nullptr;
                }
                h->table = entry->data;
            }
            // The table belongs to the cache: no handle frees it.
            h->shared = 1;
            h->table_ref = entry;
            for (int dir = 0; dir < 2; ++dir) {
                h->gb_slot[dir] = &entry->gb_direct[dir];
                h->gb_direct[dir] = __atomic_load_n(&entry->gb_direct[dir], __ATOMIC_ACQUIRE);
            }
            return h;
        }
        // A link: the file's visible characters name another file here.
        std::string next;
        if (size <= kMaxLinkFile) {
            for (uint32_t k = 0; k < size; ++k) {
                unsigned char c = buf[k];
                if (!isspace(c) && !iscntrl(c)) {
                    next.push_back(static_cast<char>(c));
                }
            }
        }
        free(buf);
        if (!safe_file_name(next.c_str())) {
            return nullptr;
        }
        file = next;
    }
    return nullptr;
}

nqs_cs_s* load_table(const char* name) {
    const char* dir = nqs::data_dir();
    size_t dl = std::strlen(dir);
    if (dl > 0 && dl + 10 < 255) {
        if (nqs_cs_s* h = load_from_dir(std::string(dir) + "/codeset/", name)) {
            return h;
        }
    }
    if (dl > 0 && dl + 2 < 255) {
        if (nqs_cs_s* h = load_from_dir(std::string(dir) + "/", name)) {
            return h;
        }
    }
    const char* bin = getenv("BINDIR");
    if (bin != nullptr && *bin != '\0' && std::strlen(bin) + 21 < 255) {
        if (nqs_cs_s* h = load_from_dir(std::string(bin) + "/../generic/codeset/", name)) {
            return h;
        }
    }
    return load_from_dir("./", name);
}

}  // namespace

namespace nqs {

const char* data_dir() {
    const char* d = getenv("VRNQSDIR");
    if (d != nullptr && *d != '\0') {
        return d;
    }
    return NQS_DEFAULT_DIR;
}

nqs_cs_t resolve(nqs_cs_t cs) {
    if (cs != nullptr) {
        return cs;
    }
    if (!g_state.initialised) {
        nqs_init();
    }
    return g_state.def;
}

}  // namespace nqs

extern "C" {

int nqs_cs_canonical_name(const char* name, char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return 0;
    }
    char w[kNameMax];
    copy_trunc(w, sizeof w, name != nullptr ? name : "");
    upper_in_place(w);
    if (std::strcmp(w, "DOS") == 0 || std::strcmp(w, "WIN") == 0 || std::strcmp(w, "OS") == 0) {
        // Linux has no separate OEM code page: all three name the locale's code set.
        copy_trunc(w, sizeof w, os_codeset().c_str());
        upper_in_place(w);
    }
    const char* p = w;
    if (std::strncmp(p, "ORVANE", 6) == 0) {
        p += 6;
    }
    char k[kNameMax];
    size_t n = 0;
    for (; *p; ++p) {
        if (isalnum(static_cast<unsigned char>(*p))) {
            k[n++] = *p;
        }
    }
    k[n] = '\0';
    apply_alias(k, sizeof k);
    if (ascii_name(k)) {
        std::strcpy(k, "ASCII");
    }
    copy_trunc(buf, len, k);
    return 0;
}

nqs_cs_t nqs_cs_new(const char* name) {
    if (name == nullptr || std::strlen(name) >= kNameMax) {
        return nullptr;
    }
    // A name may come from outside input (a browser's charset list): it never
    // names a file outside the table directories.
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) {
        return nullptr;
    }
    char canon[kNameMax];
    nqs_cs_canonical_name(name, canon, sizeof canon);
    if (std::strcmp(canon, "UTF8") == 0) {
        return &g_utf8;
    }
    if (std::strcmp(canon, "ASCII") == 0) {
        auto* h = static_cast<nqs_cs_s*>(malloc(sizeof(nqs_cs_s)));
        if (h != nullptr) {
            *h = g_ascii;
        }
        return h;
    }
    if (!safe_file_name(canon)) {
        return nullptr;
    }
    return load_table(canon);
}

int nqs_cs_free(nqs_cs_t cs) {
    if (cs == nullptr || builtin(cs)) {
        return 0;
    }
    if (g_state.def == cs) {
        g_state.def = &g_fallback;
    }
    if (g_state.os == cs) {
        g_state.os = &g_fallback;
    }
    if (!cs->shared) {
        free(const_cast<uint8_t*>(cs->table));
    }
    for (int dir = 0; dir < 2; ++dir) {
        if (cs->gb_direct_owned & (1 << dir)) {
            free(cs->gb_direct[dir]);
        }
    }
    release(cs->table_ref);
    free(cs);
    return 0;
}

nqs_cs_t nqs_cs_dup(nqs_cs_t cs) {
    cs = nqs::resolve(cs);
    auto* h = static_cast<nqs_cs_s*>(malloc(sizeof(nqs_cs_s)));
    if (h == nullptr) {
        return nullptr;
    }
    // What another thread may be writing meanwhile is not copied.
    std::memcpy(static_cast<void*>(h), cs, offsetof(nqs_cs_s, subs));
    h->shared = 1;
    retain(h->table_ref);
    h->subs = 0;
    h->enc_state = 0;
    h->dec_state = 0;
    for (int dir = 0; dir < 2; ++dir) {
        h->gb_direct[dir] = __atomic_load_n(&cs->gb_direct[dir], __ATOMIC_ACQUIRE);
    }
    h->gb_direct_owned = 0;  // a built index stays with the handle that built it
    return h;
}

const char* nqs_get_cs_name(nqs_cs_t cs) {
    return nqs::resolve(cs)->name;
}

unsigned nqs_get_cs_kind(nqs_cs_t cs) {
    return nqs::resolve(cs)->kind;
}

const void* nqs_get_cs_table(nqs_cs_t cs, uint32_t* size) {
    cs = nqs::resolve(cs);
    if (size != nullptr) {
        *size = cs->table != nullptr ? cs->table_size : 0;
    }
    return cs->table;
}

int nqs_set_def_cs(nqs_cs_t cs) {
    if (!g_state.initialised) {
        nqs_init();
    }
    g_state.def = cs != nullptr ? cs : &g_fallback;
    return 0;
}

nqs_cs_t nqs_get_def_cs(void) {
    if (!g_state.initialised) {
        nqs_init();
    }
    return g_state.def;
}

nqs_cs_t nqs_get_os_cs(void) {
    if (!g_state.initialised) {
        nqs_init();
    }
    return g_state.os;
}

nqs_cs_t nqs_get_utf8_cs(void) {
    return &g_utf8;
}

int nqs_os_cs_name(char* buf, size_t len) {
    return nqs_cs_canonical_name("OS", buf, len);
}

unsigned nqs_check_subs(nqs_cs_t cs) {
    cs = nqs::resolve(cs);
    return __atomic_exchange_n(&cs->subs, static_cast<uint16_t>(0), __ATOMIC_RELAXED);
}

int nqs_set_dir(const char* dir) {
    setenv("VRNQSDIR", dir != nullptr ? dir : "", 1);
    return 0;
}

const char* nqs_get_dir(void) {
    return nqs::data_dir();
}

int nqs_init(void) {
    if (g_state.initialised) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
    if (g_state.initialised) {
        return 0;
    }
    g_state.initialised = true;
    const char* env = getenv("NQS_CODESET");
    if (env == nullptr || *env == '\0') {
        env = "OS";
    }
    nqs_cs_t def = nqs_cs_new(env);
    if (def == nullptr) {
        def = nqs_cs_new("DEFAULT");
    }
    if (def != nullptr) {
        g_state.def = def;
    }
    nqs_cs_t os = nqs_cs_new("OS");
    if (os == nullptr) {
        os = nqs_cs_new("OSDEFAULT");
    }
    if (os != nullptr) {
        g_state.os = os;
    }
    return 0;
}

int nqs_term(void) {
    std::lock_guard<std::recursive_mutex> lock(g_init_mutex);
    if (!g_state.initialised) {
        return 0;
    }
    g_state.initialised = false;
    nqs_cs_t def = g_state.def;
    nqs_cs_t os = g_state.os;
    g_state.def = &g_fallback;
    g_state.os = &g_fallback;
    nqs_cs_free(def);
    if (os != def) {
        nqs_cs_free(os);
    }
    return 0;
}

}  // extern "C"
