// Message catalogue files: search by name, path and language, the cache of
// open catalogues, and message lookup by set and number in a code set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs_internal.h"

namespace {

// The header fields used are the magic at 0, a word at 8 that must be 1, the number of sets at 20
// and the offset of the first set record at 24.
constexpr size_t kHeaderSize = 28;
// Seven big-endian words: set number, offset of the next record, index offset, text offset, text
// size, message count and a deleted mark.
constexpr size_t kSetRecord = 28;
// The message number, its offset in the text area, and a third word that is not read.
constexpr size_t kIndexEntry = 12;
constexpr size_t kMaxPath = 1023;
const char kMagic[8] = {'*', 'n', 'a', 'z', 'g', 'u', 'l', '*'};

// Texts returned for code sets other than UTF-8 and the default are kept for
// the catalogue's life, one per code set and message, so that a text once
// returned never changes and threads may read it while others look up more.
// A message keeps at most kMaxVariants of them; a lookup in yet another code
// set converts into a buffer of the calling thread (valid until that thread's
// next such lookup).
constexpr size_t kMaxVariants = 8;

// One converted text, identified by code-set name and kind rather than by handle, so equal code
// sets of different threads share it. The text has its own heap block and stays in place when the
// vector of variants grows.
struct Variant {
    char cs_name[32];
    unsigned cs_kind;
    std::unique_ptr<char[]> text;
};

// raw and conv point into the buffers of the owning Set, which therefore must not be resized once
// the messages are built.
struct Message {
    uint32_t number;
    const char* raw;  // UTF-8, inside the set's raw area
    char* conv;       // converted to the default code set at load time
    size_t room;      // size of conv and of each converted text
    std::vector<Variant> variants;
};

// The numbers and offsets come from the set record when the file is opened; the vectors stay empty
// until load_set fills them on the first lookup.
struct Set {
    uint32_t number;
    uint32_t index_off;
    uint32_t text_off;
    uint32_t text_size;
    uint32_t count;
    bool loaded;
    std::vector<Message> msgs;
    std::vector<char> raw;   // text area plus a closing NUL
    std::vector<char> conv;  // conv areas of all messages
};

}  // namespace

// An open catalogue. The descriptor stays open for its whole life because sets are read on demand.
struct nqs_catd_s {
    int flags;
    int fd;
    uint32_t size;
    std::vector<Set> sets;
};

namespace {

// A slot is free when catd is null. With users at 0 the catalogue is still cached and can be
// reused or evicted.
struct CacheEntry {
    std::string path;
    nqs_catd_t catd = nullptr;
    uint64_t stamp = 0;
    int users = 0;  // openers that have not closed it yet
};

// Guards the cache, the stamps, the loading of sets and the variants; the public open, lookup and
// close functions hold it throughout.
std::mutex g_mutex;
// Never destroyed: catalogues stay usable while other objects of the process
// are destroyed at exit.
std::vector<CacheEntry>& g_cache = *new std::vector<CacheEntry>(10);
// Counts openings; the entry with the smallest stamp was opened longest ago.
uint64_t g_stamp = 0;

// Reads exactly n bytes or fails. pread may return less than asked, hence the loop; end of file
// counts as failure.
bool read_at(int fd, uint64_t off, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r =
            pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

void close_catd(nqs_catd_t c) {
    if (c == nullptr) {
        return;
    }
    if (c->fd >= 0) {
        close(c->fd);
    }
    delete c;
}

nqs_catd_t open_file(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    // The size limit lets the size fit the 32-bit field of the handle.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
        close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint8_t h[kHeaderSize];
    // The order matters: the size is checked before the header is read, and the header is read
    // before its fields are compared.
    if (size < kHeaderSize || !read_at(fd, 0, h, sizeof h) || std::memcmp(h, kMagic, 8) != 0 ||
        nqs::rd32be(h + 8) != 1 || nqs::rd32be(h + 20) == 0) {
        close(fd);
        return nullptr;
    }
    const uint32_t nsets = nqs::rd32be(h + 20);
    // Each set needs a record of its own, so a file of 280 bytes can hold at most 10; a larger
    // number is refused before the chain is read.
    if (nsets > size / kSetRecord) {
        close(fd);
        return nullptr;
    }
    auto* c = new nqs_catd_s;
    c->flags = flags;
    c->fd = fd;
    c->size = static_cast<uint32_t>(size);
    uint64_t off = nqs::rd32be(h + 24);
    // Each record of the chain is read once at most: a loop cannot hold us.
    uint64_t budget = size / kSetRecord + 1;
    while (c->sets.size() < nsets) {
        uint8_t r[kSetRecord];
        // Deleted records use up the budget without adding a set. With 280 bytes the budget is 11,
        // so a twelfth pass gives up. The offset is 64 bits wide, so adding the record size cannot
        // wrap.
        if (budget-- == 0 || off + kSetRecord > size || !read_at(fd, off, r, sizeof r)) {
            close_catd(c);
            return nullptr;
        }
        Set s{};
        s.number = nqs::rd32be(r);
        s.index_off = nqs::rd32be(r + 8);
        s.text_off = nqs::rd32be(r + 12);
        s.text_size = nqs::rd32be(r + 16);
        s.count = nqs::rd32be(r + 20);
        // Taken before the deleted test, so that skipping a record still moves on along the chain.
        off = nqs::rd32be(r + 4);
        if (nqs::rd32be(r + 24) != 0) {
            continue;  // deleted
        }
        c->sets.push_back(std::move(s));
    }
    return c;
}

// Reads a set's index and texts and converts them to the default code set.
bool load_set(nqs_catd_t c, Set& s) {
    const uint64_t size = c->size;
    // Added in 64 bits: two 32-bit values near the top of their range would otherwise wrap and
    // pass the test.
    if (static_cast<uint64_t>(s.text_off) + s.text_size > size ||
        static_cast<uint64_t>(s.index_off) + static_cast<uint64_t>(s.count) * kIndexEntry > size) {
        return false;
    }
    std::vector<uint8_t> index(static_cast<size_t>(s.count) * kIndexEntry);
    // The extra NUL ends a last text that has no terminator of its own, so strlen below stays
    // inside the buffer.
    std::vector<char> raw(static_cast<size_t>(s.text_size) + 1, '\0');
    if (!read_at(c->fd, s.index_off, index.data(), index.size()) ||
        !read_at(c->fd, s.text_off, raw.data(), s.text_size)) {
        return false;
    }
    std::vector<Message> msgs;
    msgs.reserve(s.count);
    size_t total = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint8_t* e = &index[i * kIndexEntry];
        uint32_t number = nqs::rd32be(e), off = nqs::rd32be(e + 4);
        if (off >= s.text_size) {
            continue;  // an offset outside the text area names no text
        }
        Message m{};
        m.number = number;
        m.raw = raw.data() + off;
        // A text of 3 bytes gets 7: twice its length plus the NUL.
        m.room = 2 * std::strlen(m.raw) + 1;
        total += m.room;
        msgs.push_back(std::move(m));
    }
    // Allocated in one piece after all rooms are known, since growing it later would move the
    // areas the messages point to. The added byte keeps it non-empty when the set has no messages.
    std::vector<char> conv(total + 1);
    size_t at = 0;
    for (Message& m : msgs) {
        m.conv = conv.data() + at;
        at += m.room;
        // The length -1 marks a NUL-terminated source, and the null handle selects the default
        // code set.
        nqs_from_utf8(nullptr, m.raw, -1, m.conv, static_cast<int>(m.room));
    }
    // The set changes only after all reads have succeeded, so a failed load is tried again at the
    // next lookup. Moving a vector keeps its heap block, so the pointers in the messages stay
    // valid.
    s.raw = std::move(raw);
    s.conv = std::move(conv);
    s.msgs = std::move(msgs);
    s.loaded = true;
    return true;
}

// Finds the element with the given number; the vector must be in ascending order. For numbers 1,
// 2, 5, 9 and key 5 the first probe is 4 * 3 / 8 = 1, which holds 2. The search then probes index
// 3, which holds 9, and index 2, which matches.
template <typename T, typename F>
T* search(std::vector<T>& v, uint32_t key, F number) {
    size_t lo = 0, hi = v.size();
    if (hi == 0) {
        return nullptr;
    }
    // Seed the first probe by interpolation, then bisect.
    uint32_t first = number(v.front()), last = number(v.back());
    size_t mid =
        (last > first && key >= first && key <= last)
            ? static_cast<size_t>((static_cast<uint64_t>(key - first) * (hi - 1)) / (last - first))
            : hi / 2;
    while (lo < hi) {
        uint32_t n = number(v[mid]);
        if (n == key) {
            return &v[mid];
        }
        if (n < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
        mid = lo + (hi - lo) / 2;
    }
    return nullptr;
}

// Paths are compared as text, so two spellings of one file give two entries.
CacheEntry* find_cached(const std::string& path) {
    for (CacheEntry& e : g_cache) {
        if (e.catd != nullptr && e.path == path) {
            return &e;
        }
    }
    return nullptr;
}

// A cached path counts as existing without asking the file system, even if the file has been
// removed since.
bool exists(const std::string& path) {
    if (find_cached(path) != nullptr) {
        return true;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the cached catalogue or opens the file and caches it. A cached catalogue keeps the flags
// of its first opener.
nqs_catd_t open_path(const std::string& path, int flags) {
    if (CacheEntry* e = find_cached(path)) {
        ++e->users;
        e->stamp = ++g_stamp;
        return e->catd;
    }
    // Opened before a slot is chosen, so that a file that cannot be opened evicts nothing.
    nqs_catd_t c = open_file(path, flags);
    if (c == nullptr) {
        return nullptr;
    }
    CacheEntry* slot = nullptr;
    for (CacheEntry& e : g_cache) {
        if (e.catd == nullptr) {
            slot = &e;
            break;
        }
    }
    if (slot == nullptr) {
        for (CacheEntry& e : g_cache) {
            // Only catalogues without users may go, the least recently opened first; the handles
            // of the others are still held by callers.
            if (e.users == 0 && (slot == nullptr || e.stamp < slot->stamp)) {
                slot = &e;
            }
        }
        if (slot != nullptr) {
            close_catd(slot->catd);
            slot->catd = nullptr;
        }
    }
    if (slot == nullptr) {
        // All slots are in use: 10 become 20 and the new catalogue takes index 10. Resizing moves
        // the entries, so the slot address is taken afterwards; callers hold the catalogue
        // pointer, which does not move.
        size_t n = g_cache.size();
        g_cache.resize(2 * n);
        slot = &g_cache[n];
    }
    slot->path = path;
    slot->catd = c;
    slot->users = 1;
    slot->stamp = ++g_stamp;
    return c;
}

// A language form may come from outside (a browser's language list): one
// that could climb out of the catalogue directories is not tried.
bool safe_lang(const std::string& l) {
    return l.find('/') == std::string::npos && l.find('\\') == std::string::npos &&
           l.find("..") == std::string::npos;
}

// Fills a path template. With name "svc" and language "de_DE.UTF-8", %N gives "svc", %L the whole
// language, %l "de", %t "DE" and %c "UTF-8". False when the result is longer than kMaxPath.
bool expand(const std::string& tpl, const char* name, const std::string& lang, std::string* out) {
    out->clear();
    size_t us = lang.find('_');
    size_t dot = lang.find('.');
    // npos is the largest value, so the minimum is the first separator present, or npos when there
    // is none.
    size_t cut = std::min(us, dot);
    std::string l = lang.substr(0, cut == std::string::npos ? lang.size() : cut);
    std::string t;
    if (us != std::string::npos) {
        size_t end = lang.find('.', us + 1);
        t = lang.substr(us + 1, end == std::string::npos ? std::string::npos : end - us - 1);
    }
    std::string c = dot == std::string::npos ? std::string() : lang.substr(dot + 1);
    for (size_t i = 0; i < tpl.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as it is.
        if (tpl[i] != '%' || i + 1 >= tpl.size()) {
            out->push_back(tpl[i]);
            continue;
        }
        char k = tpl[++i];
        switch (k) {
            case 'N':
                *out += name;
                break;
            case 'L':
                *out += lang;
                break;
            case 'l':
                *out += l;
                break;
            case 't':
                *out += t;
                break;
            case 'c':
                *out += c;
                break;
            default:
                out->push_back('%');
                out->push_back(k);
                break;
        }
    }
    return out->size() <= kMaxPath;
}

// Splits at semicolons and colons, except that a colon after exactly one character stays:
// "C:/msg;/x:/y" gives "C:/msg", "/x" and "/y". Elements may be empty; nqs_catopen skips those.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> v;
    std::string cur;
    for (char ch : path) {
        if (ch == ';' || (ch == ':' && cur.size() != 1)) {
            v.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    v.push_back(cur);
    return v;
}

// The text of a message in the code set of cs (not UTF-8); called under g_mutex.
const char* converted(Message& m, nqs_cs_t cs) {
    for (const Variant& v : m.variants) {
        if (v.cs_kind == cs->kind && std::strcmp(v.cs_name, cs->name) == 0) {
            return v.text.get();
        }
    }
    const int room = static_cast<int>(m.room);
    if (m.variants.size() < kMaxVariants) {
        Variant v{};
        std::memcpy(v.cs_name, cs->name, sizeof v.cs_name);
        v.cs_name[sizeof v.cs_name - 1] = '\0';
        v.cs_kind = cs->kind;
        // A failed allocation gives null instead of throwing, and the lookup then goes on with the
        // thread's buffer.
        v.text.reset(new (std::nothrow) char[m.room]);
        if (v.text != nullptr) {
            nqs_from_utf8(cs, m.raw, -1, v.text.get(), room);
            m.variants.push_back(std::move(v));
            return m.variants.back().text.get();
        }
    }
    // Shared by all messages this thread looks up in this way, so the next such lookup overwrites
    // the text or moves it.
    thread_local std::vector<char> t_text;
    t_text.resize(m.room);
    nqs_from_utf8(cs, m.raw, -1, t_text.data(), room);
    return t_text.data();
}

}  // namespace

extern "C" {

const char* nqs_get_nlspath(void) {
    const char* p = getenv("NLSPATH");
    return p != nullptr ? p : "";
}

int nqs_set_nlspath(const char* path) {
    setenv("NLSPATH", path != nullptr ? path : "", 1);
    return 0;
}

// Puts the path in front, so it is searched first: "/a" before "/b" gives "/a;/b". The old value
// is copied into the string before setenv replaces it.
int nqs_add_nlspath(const char* path) {
    std::string v = path != nullptr ? path : "";
    v += ";";
    v += nqs_get_nlspath();
    setenv("NLSPATH", v.c_str(), 1);
    return 0;
}

// The language comes from lang, else from the environment if the flag asks for it, else from the
// system.
nqs_catd_t nqs_catopen(const char* name, int flags, const char* lang) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // A name with a separator is taken as a path; neither NLSPATH nor the language plays a part.
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) {
        return exists(name) ? open_path(name, flags) : nullptr;
    }
    char chosen[32];
    if (lang != nullptr) {
        std::strncpy(chosen, lang, sizeof chosen - 1);
        chosen[sizeof chosen - 1] = '\0';
    } else {
        const char* env = nullptr;
        if (flags & NQS_CAT_ENVLANG) {
            env = getenv("LC_ALL");
            if (env == nullptr || *env == '\0') {
                env = getenv("LC_MESSAGES");
            }
        }
        if (env != nullptr && *env != '\0') {
            std::strncpy(chosen, env, sizeof chosen - 1);
            chosen[sizeof chosen - 1] = '\0';
        } else {
            nqs_os_lang_name(chosen, sizeof chosen);
        }
    }
    char l1[32], l3[32];
    nqs_canonical_loc(chosen, l1, sizeof l1);
    nqs_canonical_lang(chosen, l3, sizeof l3);
    std::vector<std::string> forms;
    forms.emplace_back(l1);
    // With "de_DE" the forms are "de_DE", "de", the catalogue language if it differs, and "C". A
    // form of two letters is not added twice.
    if (!(flags & NQS_CAT_NO_LANG2) && std::strlen(l1) > 2) {
        forms.emplace_back(l1, 2);
    }
    if (!(flags & NQS_CAT_NO_CATLANG) && std::strcmp(l3, l1) != 0) {
        forms.emplace_back(l3);
    }
    if (!(flags & NQS_CAT_NO_C)) {
        forms.emplace_back("C");
    }
    std::string search = nqs_get_nlspath();
    if (search.empty()) {
        search = "%N.cat";
    }
    std::string candidate;
    for (const std::string& tpl : split_path(search)) {
        if (tpl.empty()) {
            continue;
        }
        // The languages are tried within each path element, so a "C" catalogue in an earlier
        // element wins over the wanted language in a later one.
        for (const std::string& form : forms) {
            if (!safe_lang(form) || !expand(tpl, name, form, &candidate)) {
                continue;
            }
            // The first existing candidate decides: if it cannot be opened as a catalogue, the
            // result is null and the search ends.
            if (exists(candidate)) {
                return open_path(candidate, flags);
            }
        }
    }
    return nullptr;
}

// Each failure returns def itself, unconverted. The numbers are checked while still signed,
// because the search takes unsigned keys.
const char* nqs_catgets(nqs_catd_t catd, int set, int msg, const char* def, nqs_cs_t cs) {
    if (catd == nullptr || set < 0 || msg < 1) {
        return def;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    Set* s = search(catd->sets, static_cast<uint32_t>(set), [](const Set& x) { return x.number; });
    if (s == nullptr) {
        return def;
    }
    if (!s->loaded && !load_set(catd, *s)) {
        return def;
    }
    Message* m =
        search(s->msgs, static_cast<uint32_t>(msg), [](const Message& x) { return x.number; });
    if (m == nullptr) {
        return def;
    }
    // The default code set and UTF-8 need no work here: load_set has prepared both texts.
    if (cs == nullptr) {
        return m->conv;
    }
    if (cs->kind == NQS_KIND_UTF8) {
        return m->raw;
    }
    return converted(*m, cs);
}

// Gives up one use but closes nothing: the catalogue and its texts stay until open_path needs the
// slot. The result is -1 for null or a handle that is not in the cache.
int nqs_catclose(nqs_catd_t catd) {
    if (catd == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (CacheEntry& e : g_cache) {
        if (e.catd == catd) {
            // Keeps a surplus close from taking the number of users below zero.
            if (e.users > 0) {
                --e.users;
            }
            return 0;
        }
    }
    return -1;
}

}  // extern "C"
