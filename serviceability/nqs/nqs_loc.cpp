// Locale names: canonical locale, catalogue language, the operating system's
// language, and locale handles.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "serviceability/nqs/nqs_internal.h"

namespace {

// Turns locale names into a canonical form, a catalogue language or a small heap handle. Names
// pass first through an exact alias table, then through shape rules that settle case and
// separator; the catalogue lookup and the handles both build on that canonical form. The string
// functions write into the caller's buffer, cut to fit, and return 0 even when there is no room,
// so truncation goes unreported.
const char* const kAliases[][2] = {
    {"C", "C"},   {"american", "C"},     {"ar_AA", "ar"},    {"Ar_AA", "ar"},
    {"cz", "cs"}, {"japanese", "ja_JP"}, {"Jp_JP", "ja_JP"},
};

const char* const kCatalogueLang[][2] = {
    {"C", "C"},      {"en", "C"},        {"fr", "fr_FR"}, {"ja", "ja_JP"},
    {"pt", "pt_BR"}, {"pt_BR", "pt_BR"}, {"zh", "zh_CN"}, {"zh_TW", "zh_TW"},
};

// Keeps one byte for the terminator: "en_US" into four bytes gives "en_". The zero check must come
// first, since len - 1 would wrap.
void put(char* buf, size_t len, const char* s, size_t n) {
    if (len == 0) {
        return;
    }
    if (n >= len) {
        n = len - 1;
    }
    std::memcpy(buf, s, n);
    buf[n] = '\0';
}

void put(char* buf, size_t len, const char* s) {
    put(buf, len, s, std::strlen(s));
}

// The cast matters because isalpha is undefined for negative char values other than EOF.
bool letter(char c) {
    return isalpha(static_cast<unsigned char>(c)) != 0;
}
bool alnum(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0;
}

const char* lookup(const char* const (*table)[2], size_t n, const char* key) {
    for (size_t i = 0; i < n; ++i) {
        if (std::strcmp(table[i][0], key) == 0) {
            return table[i][1];
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

int nqs_os_lang_name(char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return 0;
    }
    // LANG first; without it the locale the process runs in, else "C".
    for (const char* var : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
        const char* v = getenv(var);
        if (v != nullptr && *v != '\0') {
            put(buf, len, v);
            return 0;
        }
    }
    put(buf, len, "C");
    return 0;
}

int nqs_canonical_loc(const char* name, char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return 0;
    }
    if (name == nullptr) {
        name = "";
    }
    // Aliases go before the shape rules, which would turn "Jp_JP" into "jp_JP" instead of "ja_JP".
    if (const char* a = lookup(kAliases, sizeof kAliases / sizeof kAliases[0], name)) {
        put(buf, len, a);
        return 0;
    }
    // The seventh byte stays zero because strncpy adds no terminator after six characters; shorter
    // names read as zeros below.
    char w[7] = {};
    std::strncpy(w, name, 6);
    if (w[2] == '-') {
        w[2] = '_';
    }
    // "deDE8" becomes "de_DE"; the digit is dropped, so the language_TERRITORY test below accepts
    // it.
    if (letter(w[0]) && letter(w[1]) && letter(w[2]) && letter(w[3]) &&
        isdigit(static_cast<unsigned char>(w[4]))) {
        char t[7] = {w[0], w[1], '_', w[2], w[3], 0, 0};
        std::memcpy(w, t, sizeof w);
    }
    char r[6];
    if (!letter(w[0]) || !letter(w[1])) {
        put(buf, len, name);
        return 0;
    }
    // A bare language or one followed by punctuation: "DE.x" gives "de", while "deu" falls through
    // unchanged.
    if (w[2] != '_' && !alnum(w[2])) {
        r[0] = static_cast<char>(tolower(static_cast<unsigned char>(w[0])));
        r[1] = static_cast<char>(tolower(static_cast<unsigned char>(w[1])));
        put(buf, len, r, 2);
        return 0;
    }
    // Any suffix after the territory is dropped, so "en-us.UTF-8" gives "en_US".
    if (w[2] == '_' && letter(w[3]) && letter(w[4]) && !alnum(w[5])) {
        r[0] = static_cast<char>(tolower(static_cast<unsigned char>(w[0])));
        r[1] = static_cast<char>(tolower(static_cast<unsigned char>(w[1])));
        r[2] = '_';
        r[3] = static_cast<char>(toupper(static_cast<unsigned char>(w[3])));
        r[4] = static_cast<char>(toupper(static_cast<unsigned char>(w[4])));
        put(buf, len, r, 5);
        return 0;
    }
    put(buf, len, name);
    return 0;
}

int nqs_canonical_lang(const char* name, char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return 0;
    }
    char loc[32];
    nqs_canonical_loc(name, loc, sizeof loc);
    loc[5] = '\0';
    const size_t n = sizeof kCatalogueLang / sizeof kCatalogueLang[0];
    if (const char* c = lookup(kCatalogueLang, n, loc)) {
        put(buf, len, c);
        return 0;
    }
    // The full name was tried first so that "zh_TW" keeps its own entry; "zh_HK" falls back to
    // "zh" and gives "zh_CN", and "de_AT" gives plain "de".
    if (loc[2] == '_') {
        loc[2] = '\0';
        const char* c = lookup(kCatalogueLang, n, loc);
        put(buf, len, c != nullptr ? c : loc);
        return 0;
    }
    put(buf, len, loc);
    return 0;
}

// Returns null when allocation fails; otherwise the caller releases the handle with nqs_loc_free.
nqs_loc_t nqs_loc_new(const char* name) {
    auto* h = static_cast<nqs_loc_s*>(calloc(1, sizeof(nqs_loc_s)));
    if (h != nullptr) {
        nqs_canonical_loc(name, h->name, sizeof h->name);
    }
    return h;
}

int nqs_loc_free(nqs_loc_t loc) {
    free(loc);
    return 0;
}

// The returned pointer lies inside the handle and dies with it.
const char* nqs_get_loc_name(nqs_cs_t, nqs_loc_t loc) {
    return loc != nullptr ? loc->name : "C";
}

}  // extern "C"
