/*
 * Reads a stanza file through a cursor that stands on one stanza and one entry at a time, and can
 * also scan a whole file line by line for a visitor. The stz move functions check the handle,
 * place the stream and let step() read on; step() updates the names, value, comment and offsets in
 * the handle, which owns those texts. A move can return 1 at the end of a stanza or file, so
 * callers must look for a null stanzaName or entryName. A syntax or read failure returns 0 and
 * sets the handle's error.
 */
#include "webruntime/webcore/stanza.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ksutil/text_file.h"
#include "webruntime/webcore/xmalloc.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr int kLineBuffer = 4096;

// Error code -> message id; index 0 and unknown codes describe as "Unknown internal exception".
constexpr uint32_t kUnknownMsg = 0x38cfc1a0;
// Indexed by error code. The size 15 is repeated in g_descriptions, the loading loop and the range
// check of stzGetErrorDescription(), so a new code means changing them together.
constexpr uint32_t kDescriptionMsg[15] = {
    kUnknownMsg, 0x38cfc194, 0x38cfc195,  0x38cfc196, 0x38cfc197,
    0x38cfc198,  0x38cfc199, kUnknownMsg, 0x38cfc19a, 0x38cfc19b,
    0x38cfc193,  0x38cfc19c, 0x38cfc19d,  0x38cfc19e, 0x38cfc19f,
};

// Filled once and not freed here, so a handle's error can point into it without owning the text.
const char* g_descriptions[15];

// The texts are copied: a looked-up message belongs to the looking-up thread's cache.
void load_descriptions() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 15; ++i) {
            const char* text = ksw_i18n_msg(kDescriptionMsg[i]);
            g_descriptions[i] = xstrdup(text != nullptr ? text : "");
        }
    });
}

// A fixed list instead of isspace(), so the result depends neither on the locale nor on the sign
// of char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Takes ownership of text and frees the old one, so text must be newly allocated or null and must
// not be the field's present value.
void set_text(char*& field, char* text) {
    free(field);
    field = text;
}

void clear_entry(stzFile* h) {
    set_text(h->entryName, nullptr);
    set_text(h->value, nullptr);
    set_text(h->comment, nullptr);
}

uint32_t tell(stzFile* h) {
    return static_cast<uint32_t>(ftell(h->stream));
}

// Drops the current position, moves to the end of the file and sets the error. Returning 0 lets
// callers write "return fail(...)".
int fail(stzFile* h, int code) {
    clear_entry(h);
    set_text(h->stanzaName, nullptr);
    fseek(h->stream, 0, SEEK_END);
    h->stanzaStart = h->entryPos = tell(h);
    h->error = stzGetErrorDescription(code);
    return 0;
}

// Joins consecutive comment lines with a newline, each keeping its '#'.
void append_comment(stzFile* h, const char* text) {
    size_t add = strlen(text);
    if (h->comment == nullptr) {
        h->comment = static_cast<char*>(xmalloc(add + 1));
        memcpy(h->comment, text, add + 1);
        return;
    }
    size_t old = strlen(h->comment);
    // Two bytes more than the texts: one for the newline and one for the terminating zero.
    h->comment = static_cast<char*>(xrealloc(h->comment, old + add + 2));
    h->comment[old] = '\n';
    memcpy(h->comment + old + 1, text, add + 1);
}

char* copy_range(const char* begin, const char* end) {
    size_t n = static_cast<size_t>(end - begin);
    char* t = static_cast<char*>(xmalloc(n + 1));
    memcpy(t, begin, n);
    t[n] = '\0';
    return t;
}

const char* trim_end(const char* begin, const char* end) {
    while (end > begin && is_space(end[-1])) {
        --end;
    }
    return end;
}

// Parses an entry line; false when it has no '=' or starts with one.
bool parse_entry(stzFile* h, const char* line) {
    // Splits at the first '=', so later ones belong to the value: "a = b=c" gives name "a" and
    // value "b=c".
    const char* eq = strchr(line, '=');
    if (eq == nullptr || eq == line) {
        return false;
    }
    char* name = copy_range(line, trim_end(line, eq));
    const char* v = eq + 1;
    while (*v != '\0' && is_space(*v)) {
        ++v;
    }
    // In literal mode, and for these two names, '#' is part of the value instead of starting a
    // comment.
    const bool literal = (h->flags & STZ_LITERAL) != 0 || strcmp(name, "substring") == 0 ||
                         strcmp(name, "policy-attr-separator") == 0;
    const char* end = v + strlen(v);
    if (!literal) {
        const char* hash = strchr(v, '#');
        if (hash != nullptr) {
            end = hash;
        }
    }
    end = trim_end(v, end);
    // The handle changes only once the line is known to be an entry. "a = b # c" stores "b"; an
    // entry with nothing after the '=', or only a comment there, stores a null value.
    set_text(h->entryName, name);
    set_text(h->value, end > v ? copy_range(v, end) : nullptr);
    return true;
}

// One piece of a line as the reader takes it: at most kLineBuffer - 1 bytes, its line end
// removed, its leading white space skipped. ended: the piece ends its line.
struct Piece {
    const char* line;
    bool ended;
};

// Reads the next piece into buf; false at the end of the stream or on a read error.
bool read_piece(FILE* stream, char (&buf)[kLineBuffer], Piece* piece) {
    if (fgets(buf, sizeof buf, stream) == nullptr) {
        return false;
    }
    size_t n = strlen(buf);
    piece->ended = n > 0 && buf[n - 1] == '\n';
    if (piece->ended) {
        buf[--n] = '\0';
        if (n > 0 && buf[n - 1] == '\r') {
            buf[--n] = '\0';
        }
    }
    // The piece points into buf, so it holds only until the next read into the same buffer.
    const char* line = buf;
    while (*line != '\0' && is_space(*line)) {
        ++line;
    }
    piece->line = line;
    return true;
}

// One step of the cursor: searches the next stanza header (then its first entry) or the next
// entry of the current stanza.
int step(stzFile* h, bool search_stanza) {
    // Remembers where this step began, to return there if the current stanza turns out to have no
    // further entry.
    uint32_t start = tell(h);
    set_text(h->comment, nullptr);
    char buf[kLineBuffer];
    for (;;) {
        // Taken before the read, because an entry's position is the start of its line.
        uint32_t offset = tell(h);
        Piece piece{};
        if (!read_piece(h->stream, buf, &piece)) {
            // fgets() returns null both for an error and for the end; only the first is a failure.
            // At the end the names become null and the step still returns 1.
            if (ferror(h->stream)) {
                return fail(h, STZ_ERR_READ);
            }
            uint32_t end = tell(h);
            if (search_stanza) {
                set_text(h->stanzaName, nullptr);
                h->stanzaStart = end;
            }
            clear_entry(h);
            h->entryPos = end;
            return 1;
        }
        const char* line = piece.line;
        if (*line == '\0') {
            continue;
        }
        if (*line == '#') {
            append_comment(h, line);
            continue;
        }
        if (*line == '[') {
            if (!search_stanza) {
                // The current stanza has ended; stay in front of the header.
                clear_entry(h);
                h->entryPos = offset;
                // Going back means that asking for the next entry again meets the same header and
                // again reports none, while a stanza search finds it.
                fseek(h->stream, start, SEEK_SET);
                return 1;
            }
            const char* close = strchr(line + 1, ']');
            if (close == nullptr) {
                return fail(h, STZ_ERR_NO_BRACKET);
            }
            // Also drops the comments collected above the header, so an entry gets only those
            // between it and the header or entry before it.
            clear_entry(h);
            set_text(h->stanzaName, copy_range(line + 1, close));
            // start must move behind the header. With "[a]" directly followed by "[b]", the step
            // returns to offset 4 and the next search finds "[b]"; with the old start of 0 it
            // would find "[a]" again each time.
            h->stanzaStart = h->entryPos = start = tell(h);
            // From here the same loop looks for the first entry of the stanza just found.
            search_stanza = false;
            continue;
        }
        // Lines in the rest of the old stanza are passed over unparsed, so a malformed entry there
        // does not stop the search.
        if (search_stanza) {
            continue;
        }
        if (!parse_entry(h, line)) {
            return fail(h, STZ_ERR_NO_SEPARATOR);
        }
        h->entryPos = offset;
        return 1;
    }
}

bool usable(stzFile* h) {
    if (h == nullptr) {
        return false;
    }
    // Clears the error of the previous call, so the handle's error describes the latest move only.
    h->error = nullptr;
    if (h->stream == nullptr) {
        h->error = stzGetErrorDescription(STZ_ERR_NOT_OPEN);
        return false;
    }
    return true;
}

}  // namespace

// An unknown code gives the text of index 0. The caller must not free the result.
extern "C" const char* stzGetErrorDescription(int code) {
    load_descriptions();
    if (code < 0 || code >= 15) {
        code = 0;
    }
    return g_descriptions[code];
}

// Only the three known flags are accepted, and STZ_READ is required. On success the cursor already
// stands on the first stanza; a syntax error met there does not fail the open but shows in the
// handle's error.
extern "C" stzFile* stzFileOpen(const char* path, int flags, int* error) {
    load_descriptions();
    if ((flags & ~(STZ_READ | STZ_NOLOCK | STZ_LITERAL)) != 0 || (flags & STZ_READ) == 0 ||
        path == nullptr) {
        *error = STZ_ERR_INVALID_ARG;
        return nullptr;
    }
    // Zeroed memory makes the text fields null, which set_text() needs because it frees the old
    // value.
    auto* h = static_cast<stzFile*>(calloc(1, sizeof(stzFile)));
    if (h == nullptr) {
        *error = STZ_ERR_NO_MEMORY;
        return nullptr;
    }
    h->stream = ks_fopen_file(path, "rb");
    if (h->stream == nullptr) {
        const int why = errno;  // kept for the caller's message
        *error = (why == EACCES || why == EPERM) ? STZ_ERR_PERMISSION : STZ_ERR_OPEN;
        free(h);
        // free() may change errno, so it is put back for the caller.
        errno = why;
        return nullptr;
    }
    // Must be set before the first move, since parse_entry() reads the literal flag.
    h->flags = static_cast<uint32_t>(flags);
    *error = 0;
    stzMoveFirstStanza(h);
    return h;
}

extern "C" void stzFileClose(stzFile* h) {
    if (h == nullptr) {
        return;
    }
    if (h->stream != nullptr) {
        fclose(h->stream);
    }
    clear_entry(h);
    set_text(h->stanzaName, nullptr);
    free(h);
}

extern "C" int stzMoveFirstStanza(stzFile* h) {
    if (!usable(h)) {
        return 0;
    }
    rewind(h->stream);
    return step(h, true);
}

extern "C" int stzMoveNextStanza(stzFile* h) {
    if (!usable(h)) {
        return 0;
    }
    return step(h, true);
}

extern "C" int stzMoveStanza(stzFile* h, const char* name) {
    if (!usable(h)) {
        return 0;
    }
    if (name == nullptr) {
        return fail(h, STZ_ERR_NULL_ARG);
    }
    // Already in this stanza: the cursor stays on its present entry and does not go back to the
    // first.
    if (h->stanzaName != nullptr && strcmp(h->stanzaName, name) == 0) {
        return 1;
    }
    rewind(h->stream);
    for (;;) {
        if (step(h, true) == 0) {
            return 0;
        }
        // step() returned 1 at the end of the file, so the null name is the sign that the stanza
        // is absent. The result is 0 with no error set.
        if (h->stanzaName == nullptr) {
            return 0;
        }
        if (strcmp(h->stanzaName, name) == 0) {
            return 1;
        }
    }
}

extern "C" int stzMoveFirstEntry(stzFile* h) {
    if (!usable(h)) {
        return 0;
    }
    // stanzaStart is the offset just behind the header line, so the step reads the stanza's own
    // lines.
    fseek(h->stream, h->stanzaStart, SEEK_SET);
    return step(h, false);
}

extern "C" int stzMoveNextEntry(stzFile* h) {
    if (!usable(h)) {
        return 0;
    }
    return step(h, false);
}

// Returns at once if the cursor is already on that name, otherwise searches from the first entry,
// so entries before the cursor are found too.
extern "C" int stzMoveEntryInStanza(stzFile* h, const char* name) {
    if (!usable(h)) {
        return 0;
    }
    if (name == nullptr) {
        return fail(h, STZ_ERR_NULL_ARG);
    }
    if (h->entryName != nullptr && strcmp(h->entryName, name) == 0) {
        return 1;
    }
    if (stzMoveFirstEntry(h) == 0) {
        return 0;
    }
    while (h->entryName != nullptr) {
        if (strcmp(h->entryName, name) == 0) {
            return 1;
        }
        if (step(h, false) == 0) {
            return 0;
        }
    }
    return 0;
}

extern "C" int stzMoveEntry(stzFile* h, const char* stanza, const char* entry) {
    if (stzMoveStanza(h, stanza) == 0) {
        return 0;
    }
    return stzMoveEntryInStanza(h, entry);
}

// Counts by walking the stanza from its first entry, which moves the cursor; afterwards the entry
// is looked up again by name. Without a current entry the result is 0.
extern "C" uint32_t stzStanzaSize(stzFile* h) {
    if (h == nullptr || h->stream == nullptr || h->error != nullptr || h->stanzaName == nullptr ||
        h->entryName == nullptr) {
        return 0;
    }
    // A copy is needed because each step frees the handle's entryName.
    char* current = xstrdup(h->entryName);
    uint32_t count = 0;
    if (stzMoveFirstEntry(h) != 0) {
        while (h->entryName != nullptr) {
            ++count;
            if (step(h, false) == 0) {
                break;
            }
        }
    }
    if (h->error == nullptr) {
        stzMoveEntryInStanza(h, current);
    }
    free(current);
    return count;
}

// Passes headers, entries and malformed lines to visit. Unlike the cursor, it goes on after a
// syntax error, so one scan can report several. The texts in the stzLine last only for the
// duration of the call.
extern "C" int stzScanFile(const char* path, int flags, int (*visit)(const stzLine*, void*),
                           void* context, int* error) {
    int err = 0;
    stzFile* h = stzFileOpen(path, flags, &err);
    if (error != nullptr) {
        *error = err;
    }
    if (h == nullptr) {
        return 0;
    }
    rewind(h->stream);
    char buf[kLineBuffer];
    Piece piece{};
    uint32_t number = 1;     // the line the next piece starts on
    char* stanza = nullptr;  // the current stanza; null before the first and after a bad header
    bool go_on = true;
    while (go_on && read_piece(h->stream, buf, &piece)) {
        // The number grows only after a piece that ends its line, so the pieces of an overlong
        // line share one number.
        const uint32_t here = number;
        if (piece.ended) {
            ++number;
        }
        const char* line = piece.line;
        if (*line == '\0' || *line == '#') {
            continue;
        }
        stzLine l{here, STZ_LINE_ENTRY, line, stanza, nullptr, nullptr, 0};
        if (*line == '[') {
            const char* close = strchr(line + 1, ']');
            free(stanza);
            stanza = close != nullptr ? copy_range(line + 1, close) : nullptr;
            // l was filled with the old stanza pointer, which has just been freed, so it must be
            // set again before visit sees it.
            l.stanza = stanza;
            l.kind = close != nullptr ? STZ_LINE_STANZA : STZ_LINE_ERROR;
            l.error = close != nullptr ? 0 : STZ_ERR_NO_BRACKET;
        } else if (stanza == nullptr) {
            continue;  // no stanza to belong to: the reader never returns it
        } else if (parse_entry(h, line)) {
            l.name = h->entryName;
            l.value = h->value;
        } else {
            l.kind = STZ_LINE_ERROR;
            l.error = STZ_ERR_NO_SEPARATOR;
        }
        // A zero from visit ends the scan early, and that still counts as success.
        go_on = visit(&l, context) != 0;
    }
    // Read before the close, which frees both the stream and the handle.
    const bool failed = ferror(h->stream) != 0;
    free(stanza);
    stzFileClose(h);
    if (failed && error != nullptr) {
        *error = STZ_ERR_READ;
    }
    return failed ? 0 : 1;
}
