// Stanza file reader, index and in-place editor.
#include "webplugin/core/file/stanza.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/ksutil/text_file.h"
#include "webplugin/core/file/config_log.h"

namespace {

constexpr size_t kMaxWide = 2048;

// The handle as the API allocates it: the public record first, then private state.
struct StzImpl {
    gtwStanzaFile pub;
    uint32_t errStatus = 0;  // the last malformed line met by a scan
    int32_t errLine = 0;
    std::string errText;
};

StzImpl* impl(gtwStanzaFile* h) {
    return reinterpret_cast<StzImpl*>(h);
}

char* dupText(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

// The texts of a sequential handle are its own heap copies; those of an indexed handle point
// into the index.
void clearText(gtwStanzaFile* h, char*& field) {
    if (h->stzIndex == nullptr) {
        std::free(field);
    }
    field = nullptr;
}

void setOwnedText(gtwStanzaFile* h, char*& field, char* text) {
    clearText(h, field);
    field = text;
}

bool toWide(const char* s, std::wstring& out) {
    out.clear();
    std::mbstate_t st{};
    size_t len = std::strlen(s);
    while (len > 0 && out.size() < kMaxWide) {
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, s, len, &st);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            return false;
        }
        if (r == 0) {
            break;
        }
        out.push_back(wc);
        s += r;
        len -= r;
    }
    return true;
}

bool toMb(const std::wstring& w, std::string& out) {
    out.clear();
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (wchar_t wc : w) {
        size_t r = std::wcrtomb(buf, wc, &st);
        if (r == static_cast<size_t>(-1)) {
            return false;
        }
        out.append(buf, r);
    }
    return true;
}

std::string wideForLog(const std::wstring& w) {
    std::string s;
    if (!toMb(w, s)) {
        s.clear();
        for (wchar_t wc : w) {
            s.push_back(wc < 0x80 ? static_cast<char>(wc) : '?');
        }
    }
    return s;
}

// A malformed line is printed in messages; when it mentions a secret, only its first word.
std::string lineForLog(const std::string& line) {
    if (!gtwcfg_is_secret_key(line.c_str())) {
        return line;
    }
    size_t n = line.find_first_of(" \t=");
    return line.substr(0, n) + " ********";
}

int32_t lineNumberAt(FILE* f, long offset) {
    long saved = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        return 0;
    }
    int32_t line = 1;
    long pos = 0;
    int c;
    while (pos < offset && (c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            ++line;
        }
        ++pos;
    }
    if (saved >= 0) {
        std::fseek(f, saved, SEEK_SET);
    }
    return line;
}

void setError(gtwStanzaFile* h, uint32_t status) {
    clearText(h, h->stzStanza);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    if (h->stzStream != nullptr) {
        std::fseek(h->stzStream, 0, SEEK_END);
        long end = std::ftell(h->stzStream);
        h->stzStanzaOffset = static_cast<int32_t>(end);
        h->stzLineOffset = static_cast<int32_t>(end);
    }
    if (h->stzIndex != nullptr) {
        h->stzIndex->curStanza = nullptr;
        h->stzIndex->curEntry = nullptr;
    }
    h->stzStatus = status;
}

// Records a malformed line (its number and text) and stores the status through setError.
void lineError(gtwStanzaFile* h, uint32_t status, long start, const std::string& raw) {
    StzImpl* p = impl(h);
    p->errStatus = status;
    p->errLine = h->stzStream ? lineNumberAt(h->stzStream, start) : 0;
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    p->errText = lineForLog(text);
    setError(h, status);
}

enum class ReadResult { kEof, kOk, kConversion, kIoError };

ReadResult readLine(gtwStanzaFile* h, long& start, std::wstring& line, std::string& raw) {
    char buf[GTW_STZ_MAX_LINE + 1];
    start = std::ftell(h->stzStream);
    if (std::fgets(buf, sizeof buf, h->stzStream) == nullptr) {
        return std::ferror(h->stzStream) ? ReadResult::kIoError : ReadResult::kEof;
    }
    raw = buf;
    if (!toWide(buf, line)) {
        return ReadResult::kConversion;
    }
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == L'\r') {
        line.resize(n - 2);
    } else if (n >= 1 && line[n - 1] == L'\n') {
        line.resize(n - 1);
    }
    return ReadResult::kOk;
}

size_t skipBlanks(const std::wstring& s, size_t pos) {
    while (pos < s.size() && std::iswspace(static_cast<wint_t>(s[pos]))) {
        ++pos;
    }
    return pos;
}

// Converts a parsed text back to the local code page; logs and returns false on failure.
bool backToMb(gtwStanzaFile* h, const std::wstring& w, char*& out) {
    std::string s;
    if (!toMb(w, s)) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F0203A,
                   "QLBIC0058E   A Unicode string could not be converted to a multi-byte "
                   "character string: %s",
                   wideForLog(w).c_str());
        setError(h, GTW_STZ_S_WC_TO_MB);
        return false;
    }
    out = dupText(s.c_str());
    if (out == nullptr) {
        setError(h, GTW_STZ_S_NO_MEMORY);
        return false;
    }
    return true;
}

bool parseHeader(gtwStanzaFile* h, const std::wstring& line, size_t pos, long start,
                 const std::string& raw) {
    size_t close = line.find(L']', pos + 1);
    if (close == std::wstring::npos) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020C8,
                   "QLBIC0200E   There is no terminating bracket on the stanza name: %s.",
                   lineForLog(wideForLog(line.substr(pos + 1))).c_str());
        lineError(h, GTW_STZ_S_NO_BRACKET, start, raw);
        return false;
    }
    char* name = nullptr;
    if (!backToMb(h, line.substr(pos + 1, close - pos - 1), name)) {
        return false;
    }
    setOwnedText(h, h->stzStanza, name);
    return true;
}

bool parseEntry(gtwStanzaFile* h, const std::wstring& line, size_t pos, long start,
                const std::string& raw) {
    size_t eq = line.find(L'=', pos);
    if (eq == std::wstring::npos || eq == pos) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020C6,
                   "QLBIC0198E   A configuration entry is invalid. There is no separator "
                   "between the entry name and value on the line '%s' in stanza [%s].",
                   lineForLog(wideForLog(line.substr(pos))).c_str(),
                   h->stzStanza ? h->stzStanza : "");
        lineError(h, GTW_STZ_S_NO_SEPARATOR, start, raw);
        return false;
    }
    size_t keyEnd = eq;
    while (keyEnd > pos && std::iswspace(static_cast<wint_t>(line[keyEnd - 1]))) {
        --keyEnd;
    }
    size_t v = skipBlanks(line, eq + 1);
    bool hasValue = v < line.size() && line[v] != L'#';
    size_t vEnd = 0;
    if (hasValue) {
        vEnd = line.find(L'#', v);
        if (vEnd == std::wstring::npos) {
            vEnd = line.size();
        }
        while (vEnd > v && std::iswspace(static_cast<wint_t>(line[vEnd - 1]))) {
            --vEnd;
        }
    }
    char* key = nullptr;
    if (!backToMb(h, line.substr(pos, keyEnd - pos), key)) {
        return false;
    }
    char* value = nullptr;
    if (hasValue && !backToMb(h, line.substr(v, vEnd - v), value)) {
        std::free(key);
        return false;
    }
    setOwnedText(h, h->stzKey, key);
    setOwnedText(h, h->stzValue, value);
    return true;
}

void syncFromIndex(gtwStanzaFile* h) {
    gtwStanzaIndex* ix = h->stzIndex;
    h->stzStanza = ix->curStanza ? ix->curStanza->name : nullptr;
    h->stzKey = ix->curEntry ? ix->curEntry->key : nullptr;
    h->stzValue = ix->curEntry ? ix->curEntry->value : nullptr;
}

int scanIndex(gtwStanzaFile* h, bool stanzaMode, bool across) {
    gtwStanzaIndex* ix = h->stzIndex;
    if (stanzaMode) {
        if (ix->curStanza != nullptr) {
            ix->curStanza = ix->curStanza->next;
        }
        ix->curEntry = ix->curStanza ? ix->curStanza->firstEntry : nullptr;
    } else if (across) {
        if (ix->curEntry != nullptr) {
            ix->curEntry = ix->curEntry->next;
        } else if (ix->curStanza != nullptr) {
            ix->curEntry = ix->curStanza->firstEntry;
        }
        while (ix->curEntry == nullptr && ix->curStanza != nullptr) {
            ix->curStanza = ix->curStanza->next;
            ix->curEntry = ix->curStanza ? ix->curStanza->firstEntry : nullptr;
        }
    } else if (ix->curStanza != nullptr) {
        ix->curEntry = ix->curEntry ? ix->curEntry->next : ix->curStanza->firstEntry;
    }
    syncFromIndex(h);
    return 1;
}

// The scanner: stanza moves set both flags, entry moves neither, validation only `across`.
int scan(gtwStanzaFile* h, bool stanzaMode, bool across) {
    h->stzStatus = 0;
    if (h->stzIndex != nullptr) {
        return scanIndex(h, stanzaMode, across);
    }
    if (h->stzStream == nullptr) {
        setError(h, GTW_STZ_S_NOT_OPEN);
        return 0;
    }
    FILE* f = h->stzStream;
    long returnPoint = std::ftell(f);
    std::wstring line;
    std::string raw;
    for (;;) {
        long start = 0;
        ReadResult r = readLine(h, start, line, raw);
        if (r == ReadResult::kIoError) {
            setError(h, GTW_STZ_S_READ_FAILED);
            return 0;
        }
        if (r == ReadResult::kEof) {
            long end = std::ftell(f);
            if (stanzaMode) {
                clearText(h, h->stzStanza);
                h->stzStanzaOffset = static_cast<int32_t>(end);
            }
            h->stzLineOffset = static_cast<int32_t>(end);
            clearText(h, h->stzKey);
            clearText(h, h->stzValue);
            return 1;
        }
        if (r == ReadResult::kConversion) {
            std::string shown = raw;
            while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
                shown.pop_back();
            }
            gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F0203C,
                       "QLBIC0060E   A multi-byte character string could not be converted to a "
                       "Unicode string: %s",
                       lineForLog(shown).c_str());
            lineError(h, GTW_STZ_S_MB_TO_WC, start, raw);
            return 0;
        }
        size_t pos = skipBlanks(line, 0);
        if (pos >= line.size() || line[pos] == L'#') {
            continue;
        }
        if (line[pos] == L'[') {
            clearText(h, h->stzKey);
            clearText(h, h->stzValue);
            h->stzLineOffset = static_cast<int32_t>(start);
            if (!stanzaMode && !across) {
                std::fseek(f, returnPoint, SEEK_SET);
                return 1;
            }
            if (!parseHeader(h, line, pos, start, raw)) {
                return 0;
            }
            long behind = std::ftell(f);
            h->stzStanzaOffset = static_cast<int32_t>(behind);
            h->stzLineOffset = static_cast<int32_t>(behind);
            returnPoint = behind;
            stanzaMode = false;
            across = false;
            continue;
        }
        if (stanzaMode) {
            continue;
        }
        if (!parseEntry(h, line, pos, start, raw)) {
            return 0;
        }
        h->stzLineOffset = static_cast<int32_t>(start);
        return 1;
    }
}

void freeIndex(gtwStanzaIndex* ix) {
    if (ix == nullptr) {
        return;
    }
    for (gtwStanzaIndexStanza* s = ix->firstStanza; s != nullptr;) {
        for (gtwStanzaIndexEntry* e = s->firstEntry; e != nullptr;) {
            gtwStanzaIndexEntry* next = e->next;
            std::free(e->key);
            std::free(e->value);
            std::free(e);
            e = next;
        }
        gtwStanzaIndexStanza* next = s->next;
        std::free(s->name);
        std::free(s);
        s = next;
    }
    std::free(ix);
}

// Reads the index of an open sequential handle; false when a node cannot be allocated.
bool buildIndex(gtwStanzaFile* h, gtwStanzaIndex* ix) {
    gtwStzMoveFirstStanza(h);
    while (h->stzStatus == 0 && h->stzStanza != nullptr) {
        auto* s = static_cast<gtwStanzaIndexStanza*>(std::calloc(1, sizeof(gtwStanzaIndexStanza)));
        if (s == nullptr || (s->name = dupText(h->stzStanza)) == nullptr) {
            std::free(s);
            return false;
        }
        s->next = ix->firstStanza;
        ix->firstStanza = s;
        gtwStanzaIndexEntry** tail = &s->firstEntry;
        while (h->stzKey != nullptr) {
            auto* e =
                static_cast<gtwStanzaIndexEntry*>(std::calloc(1, sizeof(gtwStanzaIndexEntry)));
            if (e == nullptr) {
                return false;
            }
            e->key = h->stzKey;
            e->value = h->stzValue;
            h->stzKey = nullptr;
            h->stzValue = nullptr;
            *tail = e;
            tail = &e->next;
            if (!scan(h, false, false)) {
                return true;  // a malformed line ends the index there; it stays recorded
            }
        }
        if (!gtwStzMoveNextStanza(h)) {
            return true;
        }
    }
    return true;
}

bool lineIsSafe(const char* text) {
    return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

// The checks every edit makes first; false with the status set when one fails.
bool editAllowed(gtwStanzaFile* h, bool needStanza) {
    if (h->stzStream == nullptr) {
        setError(h, GTW_STZ_S_NOT_OPEN);
        return false;
    }
    if (!(h->stzFlags & GTW_STZ_UPDATE) || (h->stzFlags & GTW_STZ_READ_ONLY)) {
        setError(h, GTW_STZ_S_READ_ONLY);
        return false;
    }
    if (needStanza && h->stzStanza == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return false;
    }
    return true;
}

// The checks before a new entry is written into the current stanza; on success the status is
// cleared, otherwise it is set.
bool entryEditAllowed(gtwStanzaFile* h, const char* key, const char* value) {
    if (!editAllowed(h, true)) {
        return false;
    }
    if (key == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return false;
    }
    if (!lineIsSafe(key) || !lineIsSafe(value)) {
        setError(h, GTW_STZ_S_BAD_ARG);
        return false;
    }
    h->stzStatus = 0;
    return true;
}

std::string entryLine(const char* key, const char* value) {
    std::string line = key;
    line += " = ";
    line += value ? value : "";
    line += '\n';
    return line;
}

// Reopens the handle's stream on the rewritten file and places it at offset.
bool reopenAt(gtwStanzaFile* h, long offset) {
    h->stzStream = std::freopen(h->stzPath, "r+be", h->stzStream);
    if (h->stzStream == nullptr) {
        return false;
    }
    return std::fseek(h->stzStream, offset, offset < 0 ? SEEK_END : SEEK_SET) == 0;
}

// Replaces [start, end) of the handle's file by text and reopens the stream.
bool replaceRange(gtwStanzaFile* h, long start, long end, const std::string& text) {
    std::fflush(h->stzStream);
    if (!gtwStzRewriteFile(h->stzPath, start, end, text.c_str())) {
        return false;
    }
    return reopenAt(h, start + static_cast<long>(text.size()));
}

// The byte in front of offset is a line feed (or offset is 0): new text starts a line.
bool atLineStart(FILE* f, long offset) {
    if (offset <= 0) {
        return true;
    }
    long saved = std::ftell(f);
    std::fseek(f, offset - 1, SEEK_SET);
    int c = std::fgetc(f);
    std::fseek(f, saved, SEEK_SET);
    return c == '\n';
}

void insertLine(gtwStanzaFile* h, const char* key, const char* value) {
    std::string line = entryLine(key, value);
    if (line.size() > GTW_STZ_MAX_LINE) {
        setError(h, GTW_STZ_S_BAD_ARG);
        return;
    }
    long at = h->stzLineOffset;
    std::string text = atLineStart(h->stzStream, at) ? line : "\n" + line;
    char* k = dupText(key);
    char* v = value ? dupText(value) : nullptr;
    if (k == nullptr || (value != nullptr && v == nullptr)) {
        std::free(k);
        std::free(v);
        setError(h, GTW_STZ_S_NO_MEMORY);
        return;
    }
    if (!replaceRange(h, at, at, text)) {
        std::free(k);
        std::free(v);
        setError(h, GTW_STZ_S_UPDATE_FAILED);
        return;
    }
    h->stzLineOffset = static_cast<int32_t>(at + static_cast<long>(text.size() - line.size()));
    setOwnedText(h, h->stzKey, k);
    setOwnedText(h, h->stzValue, v);
}

}  // namespace

extern "C" {

int gtwStzRewriteFile(const char* path, long start, long end, const char* text) {
    char resolved[PATH_MAX];
    const char* target = realpath(path, resolved) ? resolved : path;
    std::string dir = target;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    std::string tmpl = dir + "/.stzedit.XXXXXX";
    if (tmpl.size() > 1023) {
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F02005,
                   "QLBIC0005E   Could not open file %s: system error: %s (system error code: "
                   "%d).",
                   tmpl.c_str(), std::strerror(ENAMETOOLONG), ENAMETOOLONG);
        return 0;
    }
    FILE* in = std::fopen(target, "rbe");
    if (in == nullptr) {
        return 0;
    }
    struct stat st {};
    fstat(fileno(in), &st);
    std::string tmp = tmpl;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F02005,
                   "QLBIC0005E   Could not open file %s: system error: %s (system error code: "
                   "%d).",
                   tmpl.c_str(), std::strerror(err), err);
        std::fclose(in);
        return 0;
    }
    // The new file keeps the original's permissions (and owner, where allowed).
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted for an ordinary user; the file then belongs to the caller.
    }
    FILE* out = fdopen(fd, "wb");
    bool ok = out != nullptr;
    char buf[8192];
    long copied = 0;
    while (ok && copied < start) {
        size_t want = static_cast<size_t>(std::min<long>(sizeof buf, start - copied));
        size_t got = std::fread(buf, 1, want, in);
        if (got == 0) {
            break;
        }
        ok = std::fwrite(buf, 1, got, out) == got;
        copied += static_cast<long>(got);
    }
    size_t tlen = std::strlen(text);
    ok = ok && std::fwrite(text, 1, tlen, out) == tlen;
    ok = ok && std::fseek(in, end, SEEK_SET) == 0;
    while (ok) {
        size_t got = std::fread(buf, 1, sizeof buf, in);
        if (got == 0) {
            ok = !std::ferror(in);
            break;
        }
        ok = std::fwrite(buf, 1, got, out) == got;
    }
    std::fclose(in);
    ok = ok && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    if (out != nullptr) {
        ok = std::fclose(out) == 0 && ok;
    } else {
        close(fd);
    }
    ok = ok && std::rename(tmp.c_str(), target) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

gtwStanzaFile* gtwStzFileOpen(const char* fileName, int flags, uint32_t* status) {
    uint32_t dummy = 0;
    if (status == nullptr) {
        status = &dummy;
    }
    if (!(flags & (GTW_STZ_READ_ONLY | GTW_STZ_UPDATE)) || (flags & ~15) ||
        ((flags & GTW_STZ_UPDATE) && (flags & GTW_STZ_INDEX)) || fileName == nullptr) {
        *status = GTW_STZ_S_BAD_ARG;
        return nullptr;
    }
    StzImpl* p = new (std::nothrow) StzImpl();
    if (p == nullptr) {
        *status = GTW_STZ_S_NO_MEMORY;
        return nullptr;
    }
    gtwStanzaFile* h = &p->pub;
    std::memset(h, 0, sizeof *h);
    h->stzPath = dupText(fileName);
    if (h->stzPath == nullptr) {
        delete p;
        *status = GTW_STZ_S_NO_MEMORY;
        return nullptr;
    }
    h->stzFlags = flags;
    h->stzStream = ks_fopen_file(fileName, (flags & GTW_STZ_READ_ONLY) ? "rbe" : "r+be");
    if (h->stzStream == nullptr) {
        int err = errno;
        gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F02005,
                   "QLBIC0005E   Could not open file %s: system error: %s (system error code: "
                   "%d).",
                   fileName, std::strerror(err), err);
        std::free(h->stzPath);
        delete p;
        *status = err == EACCES ? GTW_STZ_S_NO_PERMISSION : GTW_STZ_S_OPEN_FAILED;
        return nullptr;
    }
    if (!(flags & GTW_STZ_INDEX)) {
        gtwStzMoveFirstStanza(h);
        *status = 0;
        return h;
    }
    auto* ix = static_cast<gtwStanzaIndex*>(std::calloc(1, sizeof(gtwStanzaIndex)));
    if (ix == nullptr || !buildIndex(h, ix)) {
        freeIndex(ix);
        gtwStzFileClose(h);
        *status = GTW_STZ_S_NO_MEMORY;
        return nullptr;
    }
    clearText(h, h->stzStanza);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    std::fclose(h->stzStream);
    h->stzStream = nullptr;
    h->stzIndex = ix;
    gtwStzMoveFirstStanza(h);
    *status = 0;
    return h;
}

void gtwStzFileClose(gtwStanzaFile* h) {
    if (h == nullptr) {
        return;
    }
    if (h->stzStream != nullptr) {
        std::fclose(h->stzStream);
    }
    clearText(h, h->stzStanza);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    freeIndex(h->stzIndex);
    std::free(h->stzPath);
    delete impl(h);
}

uint32_t gtwStzGetLineError(const gtwStanzaFile* h, int32_t* line, const char** text) {
    const StzImpl* p = reinterpret_cast<const StzImpl*>(h);
    if (line != nullptr) {
        *line = p->errLine;
    }
    if (text != nullptr) {
        *text = p->errText.c_str();
    }
    return p->errStatus;
}

int gtwStzValidate(gtwStanzaFile* h) {
    h->stzStatus = 0;
    if (h->stzIndex != nullptr) {
        // The file was read once while indexing; report what that read met.
        h->stzStatus = impl(h)->errStatus;
        return h->stzStatus == 0;
    }
    if (h->stzStream == nullptr) {
        h->stzStatus = GTW_STZ_S_NOT_OPEN;
        return 0;
    }
    std::fseek(h->stzStream, 0, SEEK_SET);
    h->stzStanzaOffset = 0;
    h->stzLineOffset = 0;
    clearText(h, h->stzStanza);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    while (scan(h, false, true) && h->stzKey != nullptr) {
    }
    return h->stzStatus == 0;
}

void gtwStzMoveFirstStanza(gtwStanzaFile* h) {
    if (h->stzIndex != nullptr) {
        h->stzStatus = 0;
        h->stzIndex->curStanza = h->stzIndex->firstStanza;
        h->stzIndex->curEntry =
            h->stzIndex->curStanza ? h->stzIndex->curStanza->firstEntry : nullptr;
        syncFromIndex(h);
        return;
    }
    clearText(h, h->stzStanza);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    if (h->stzStream == nullptr) {
        setError(h, GTW_STZ_S_NOT_OPEN);
        return;
    }
    std::fseek(h->stzStream, 0, SEEK_SET);
    h->stzStanzaOffset = 0;
    h->stzLineOffset = 0;
    scan(h, true, true);
}

int gtwStzMoveNextStanza(gtwStanzaFile* h) {
    return scan(h, true, true);
}

int gtwStzMoveFirstEntry(gtwStanzaFile* h) {
    if (h->stzIndex != nullptr) {
        if (h->stzIndex->curStanza == nullptr) {
            h->stzIndex->curStanza = h->stzIndex->firstStanza;
        }
        h->stzIndex->curEntry = nullptr;
        return scan(h, false, false);
    }
    if (h->stzStream == nullptr) {
        setError(h, GTW_STZ_S_NOT_OPEN);
        return 0;
    }
    std::fseek(h->stzStream, h->stzStanzaOffset, SEEK_SET);
    return scan(h, false, false);
}

int gtwStzMoveNextEntry(gtwStanzaFile* h) {
    return scan(h, false, false);
}

int gtwStzMoveStanza(gtwStanzaFile* h, const char* name) {
    if (name == nullptr) {
        return 0;
    }
    if (h->stzStanza != nullptr && std::strcmp(h->stzStanza, name) == 0) {
        return gtwStzMoveFirstEntry(h);
    }
    gtwStzMoveFirstStanza(h);
    while (h->stzStatus == 0 && h->stzStanza != nullptr) {
        if (std::strcmp(h->stzStanza, name) == 0) {
            return 1;
        }
        if (!gtwStzMoveNextStanza(h)) {
            return 0;
        }
    }
    return 0;
}

namespace {
// Steps through the stanza's entries from the current one until one has the key: 1 there, 0 when
// the stanza ends first.
int findEntryFromCurrent(gtwStanzaFile* h, const char* key) {
    while (h->stzKey != nullptr) {
        if (std::strcmp(h->stzKey, key) == 0) {
            return 1;
        }
        if (!scan(h, false, false)) {
            return 0;
        }
    }
    return 0;
}

// Reads the line at the offset into buf (the stream left after it); false with the status set
// when it cannot be read.
bool readLineAt(gtwStanzaFile* h, long at, char (&buf)[GTW_STZ_MAX_LINE + 1]) {
    if (std::fseek(h->stzStream, at, SEEK_SET) != 0 ||
        std::fgets(buf, sizeof buf, h->stzStream) == nullptr) {
        setError(h, GTW_STZ_S_READ_FAILED);
        return false;
    }
    return true;
}
}  // namespace

int gtwStzMoveEntryInStanza(gtwStanzaFile* h, const char* key) {
    if (key == nullptr) {
        return 0;
    }
    if (h->stzKey != nullptr && std::strcmp(h->stzKey, key) == 0) {
        return 1;
    }
    if (!gtwStzMoveFirstEntry(h)) {
        return 0;
    }
    return findEntryFromCurrent(h, key);
}

int gtwStzIterateEntryInStanza(gtwStanzaFile* h, const char* key) {
    if (key == nullptr || !scan(h, false, false)) {
        return 0;
    }
    return findEntryFromCurrent(h, key);
}

int gtwStzMoveEntry(gtwStanzaFile* h, const char* stanza, const char* key) {
    return gtwStzMoveStanza(h, stanza) && gtwStzMoveEntryInStanza(h, key);
}

int gtwStzStanzaSize(gtwStanzaFile* h) {
    if (h->stzStanza == nullptr || h->stzKey == nullptr || h->stzStatus != 0) {
        return 0;
    }
    std::string key = h->stzKey;
    int count = 0;
    if (!gtwStzMoveFirstEntry(h)) {
        return count;
    }
    while (h->stzKey != nullptr) {
        ++count;
        if (!scan(h, false, false)) {
            return count;
        }
    }
    gtwStzMoveEntryInStanza(h, key.c_str());
    return count;
}

void gtwStzChangeValue(gtwStanzaFile* h, const char* value) {
    if (!editAllowed(h, true)) {
        return;
    }
    if (h->stzKey == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return;
    }
    if (!lineIsSafe(value)) {
        setError(h, GTW_STZ_S_BAD_ARG);
        return;
    }
    h->stzStatus = 0;
    long at = h->stzLineOffset;
    char buf[GTW_STZ_MAX_LINE + 1];
    if (!readLineAt(h, at, buf)) {
        return;
    }
    long lineEnd = std::ftell(h->stzStream);
    std::string line = entryLine(h->stzKey, value);
    if (line.size() > GTW_STZ_MAX_LINE) {
        setError(h, GTW_STZ_S_BAD_ARG);
        return;
    }
    char* v = value ? dupText(value) : nullptr;
    if (value != nullptr && v == nullptr) {
        setError(h, GTW_STZ_S_NO_MEMORY);
        return;
    }
    setOwnedText(h, h->stzValue, v);
    if (!replaceRange(h, at, lineEnd, line)) {
        setError(h, GTW_STZ_S_UPDATE_FAILED);
        return;
    }
    readLineAt(h, at, buf);
}

void gtwStzAddStanza(gtwStanzaFile* h, const char* name) {
    if (!editAllowed(h, false)) {
        return;
    }
    if (name == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return;
    }
    std::string line = std::string("[") + name + "]\n";
    if (!lineIsSafe(name) || line.size() > GTW_STZ_MAX_LINE) {
        setError(h, GTW_STZ_S_BAD_ARG);
        return;
    }
    h->stzStatus = 0;
    if (gtwStzMoveStanza(h, name) || h->stzStatus != 0) {
        return;
    }
    std::fseek(h->stzStream, 0, SEEK_END);
    long end = std::ftell(h->stzStream);
    std::string text = atLineStart(h->stzStream, end) ? line : "\n" + line;
    char* n = dupText(name);
    if (n == nullptr) {
        setError(h, GTW_STZ_S_NO_MEMORY);
        return;
    }
    if (!replaceRange(h, end, end, text)) {
        std::free(n);
        setError(h, GTW_STZ_S_UPDATE_FAILED);
        return;
    }
    long newEnd = end + static_cast<long>(text.size());
    setOwnedText(h, h->stzStanza, n);
    clearText(h, h->stzKey);
    clearText(h, h->stzValue);
    h->stzStanzaOffset = static_cast<int32_t>(newEnd);
    h->stzLineOffset = static_cast<int32_t>(newEnd);
}

void gtwStzAddEntry(gtwStanzaFile* h, const char* key, const char* value) {
    if (!entryEditAllowed(h, key, value)) {
        return;
    }
    if (gtwStzMoveEntryInStanza(h, key)) {
        gtwStzChangeValue(h, value);
        return;
    }
    if (h->stzStatus != 0) {
        return;
    }
    insertLine(h, key, value);
}

void gtwStzInsertEntry(gtwStanzaFile* h, const char* key, const char* value) {
    if (!entryEditAllowed(h, key, value)) {
        return;
    }
    insertLine(h, key, value);
}

int gtwStzDeleteCurrentEntry(gtwStanzaFile* h) {
    if (!editAllowed(h, true)) {
        return 0;
    }
    if (h->stzKey == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return 0;
    }
    h->stzStatus = 0;
    long at = h->stzLineOffset;
    char buf[GTW_STZ_MAX_LINE + 1];
    if (!readLineAt(h, at, buf)) {
        return 0;
    }
    long lineEnd = std::ftell(h->stzStream);
    if (!replaceRange(h, at, lineEnd, std::string())) {
        setError(h, GTW_STZ_S_UPDATE_FAILED);
        return 0;
    }
    std::fseek(h->stzStream, 0, SEEK_END);
    return 1;
}

int gtwStzDeleteEntry(gtwStanzaFile* h, const char* stanza, const char* key) {
    if (!editAllowed(h, false)) {
        return 0;
    }
    if (stanza == nullptr || key == nullptr) {
        setError(h, GTW_STZ_S_NULL_ARG);
        return 0;
    }
    h->stzStatus = 0;
    if (!gtwStzMoveEntry(h, stanza, key)) {
        if (h->stzStatus == 0) {
            setError(h, GTW_STZ_S_NOT_PRESENT);
        }
        return 0;
    }
    return gtwStzDeleteCurrentEntry(h);
}

}  // extern "C"
