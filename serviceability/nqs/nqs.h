// Text-internationalisation library: code sets and converters, code-set-aware
// string operations, UCS-2 strings with case and class tables, locale names,
// message catalogues, positional formatted output and time texts.
//
// Every operation that takes a code-set handle accepts null for the process
// default code set. Lengths marked "int" may be negative where noted (NUL-
// terminated source). UCS-2 text is made of nqs_wchar units.
#ifndef SERVICEABILITY_NQS_NQS_H
#define SERVICEABILITY_NQS_NQS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

typedef uint16_t nqs_wchar;             // one UCS-2 unit
typedef struct nqs_cs_s* nqs_cs_t;      // code-set handle (null = default code set)
typedef struct nqs_loc_s* nqs_loc_t;    // locale handle (accepted, not consulted)
typedef struct nqs_catd_s* nqs_catd_t;  // open message catalogue

// Converter families of a code-set handle.
enum {
    NQS_KIND_SBCS = 1,         // single-byte, ASCII-based
    NQS_KIND_DBCS = 2,         // lead-byte double-byte, ASCII-based
    NQS_KIND_MBCS = 3,         // EUC-like multi-byte
    NQS_KIND_EBCDIC_DBCS = 4,  // EBCDIC with shift-out/shift-in
    NQS_KIND_UTF8 = 6,
    NQS_KIND_EBCDIC_SBCS = 8,
    NQS_KIND_LATIN1 = 9,  // built-in fallback
    NQS_KIND_GB18030 = 10
};

// Results of the reentrant converters.
enum {
    NQS_CONV_DONE = 0,       // input used up
    NQS_CONV_FULL = 1,       // output full
    NQS_CONV_INCOMPLETE = 2  // input ends inside a multi-byte sequence
};

// Flags of nqs_catopen.
enum {
    NQS_CAT_ENVLANG = 1,     // language from LC_ALL, else LC_MESSAGES
    NQS_CAT_NO_LANG2 = 2,    // do not try the two-letter language
    NQS_CAT_NO_CATLANG = 4,  // do not try the catalogue language
    NQS_CAT_NO_C = 8         // do not try "C"
};

// Largest table file that nqs_cs_new reads.
#define NQS_MAX_TABLE_SIZE (4u * 1024u * 1024u)

// ---- Code-set handles, names and process defaults --------------------------

nqs_cs_t nqs_cs_new(const char* name);
int nqs_cs_free(nqs_cs_t cs);
nqs_cs_t nqs_cs_dup(nqs_cs_t cs);
const char* nqs_get_cs_name(nqs_cs_t cs);
unsigned nqs_get_cs_kind(nqs_cs_t cs);
const void* nqs_get_cs_table(nqs_cs_t cs, uint32_t* size);
int nqs_set_def_cs(nqs_cs_t cs);
nqs_cs_t nqs_get_def_cs(void);
nqs_cs_t nqs_get_os_cs(void);    // the operating system's code set
nqs_cs_t nqs_get_utf8_cs(void);  // the built-in UTF-8 handle
int nqs_os_cs_name(char* buf, size_t len);
unsigned nqs_check_subs(nqs_cs_t cs);
int nqs_set_dir(const char* dir);
const char* nqs_get_dir(void);
int nqs_init(void);
int nqs_term(void);
// Canonical form of a code-set name (upper case, letters and digits only,
// aliases applied); the result is always NUL-terminated.
int nqs_cs_canonical_name(const char* name, char* buf, size_t len);

// ---- Converters ------------------------------------------------------------

int nqs_to_ucs2_r(nqs_cs_t cs, const char** in, size_t* inleft, nqs_wchar** out, size_t* outleft);
int nqs_from_ucs2_r(nqs_cs_t cs, const nqs_wchar** in, size_t* inleft, char** out, size_t* outleft);
int nqs_to_utf8_r(nqs_cs_t cs, const char** in, size_t* inleft, char** out, size_t* outleft);
int nqs_from_utf8_r(nqs_cs_t cs, const char** in, size_t* inleft, char** out, size_t* outleft);

// A negative srclen means a NUL-terminated source: one unit of the destination
// is reserved and a NUL is appended and counted. Results are units written.
int nqs_to_utf8(nqs_cs_t cs, const char* src, int srclen, char* dst, int dstsize);
int nqs_from_utf8(nqs_cs_t cs, const char* src, int srclen, char* dst, int dstsize);
int nqs_to_ucs2(nqs_cs_t cs, const char* src, int srclen, nqs_wchar* dst, int dstsize);
int nqs_from_ucs2(nqs_cs_t cs, const nqs_wchar* src, int srclen, char* dst, int dstsize);

char* nqs_tou_alloc(nqs_cs_t cs, const char* src, int len, int* outlen);
char* nqs_fromu_alloc(nqs_cs_t cs, const char* src, int len, int* outlen);
void nqs_free(void* buf);
// The caching forms convert a NUL-terminated source (null = empty). When *buf
// holds a buffer, size is its size: the output is cut at a character boundary
// to fit and always terminated (null when size is 0). Otherwise a new buffer of
// the full size (3, 2 or 4 times the source length, plus 1) is made and stored
// in *buf; the caller frees it with nqs_free.
char* nqs_to_utf8_cached(nqs_cs_t cs, const char* src, char** buf, size_t size);
char* nqs_from_utf8_cached(nqs_cs_t cs, const char* src, char** buf, size_t size);
char* nqs_cs_to_cs(nqs_cs_t from, nqs_cs_t to, const char* src, char** buf, size_t size);

// ---- Code-set-aware character and string operations ------------------------
//
// A malformed sequence, or one without a mapping in the code set, is no
// character here: nqs_mbtowc, nqs_mbtocp, nqs_mblen, nqs_byte_type and
// nqs_mbstowcs return -1 for it (nothing is counted), nqs_strlower and
// nqs_strupper stop at it, the comparisons compare it byte by byte and the
// searches and spans step over it. Only the buffer converters write "?".

int nqs_mbtowc(nqs_cs_t cs, nqs_wchar* out, const char* s, size_t n);
int nqs_wctomb(nqs_cs_t cs, char* out, nqs_wchar wc);
int nqs_mblen(nqs_cs_t cs, const char* s, size_t n);
int nqs_mbtocp(nqs_cs_t cs, uint32_t* cp, const char* s, size_t n);
int nqs_byte_type(nqs_cs_t cs, const char* s, size_t offset);
bool nqs_is_lead_byte(nqs_cs_t cs, const char* start, const char* pos);
int nqs_mbstowcs(nqs_cs_t cs, nqs_wchar* out, const char* s, size_t n);
int nqs_wcstombs(nqs_cs_t cs, char* out, const nqs_wchar* s, size_t n);
char* nqs_strncpy(nqs_cs_t cs, char* dst, const char* src, size_t n);
char* nqs_strncat(nqs_cs_t cs, char* dst, const char* src, size_t n);
size_t nqs_strnbytes(nqs_cs_t cs, const char* s, size_t n);
char* nqs_strchr(nqs_cs_t cs, const char* s, int c);
char* nqs_strrchr(nqs_cs_t cs, const char* s, int c);
size_t nqs_strcspn(nqs_cs_t cs, const char* s, const char* set);
size_t nqs_strspn(nqs_cs_t cs, const char* s, const char* set);
char* nqs_strpbrk(nqs_cs_t cs, const char* s, const char* set);
char* nqs_strtok(nqs_cs_t cs, char* s, const char* delim, char** save);
char* nqs_strstr(nqs_cs_t cs, const char* text, const char* pattern);
int nqs_stricmp(nqs_cs_t cs, nqs_loc_t loc, const char* a, const char* b);
int nqs_strnicmp(nqs_cs_t cs, nqs_loc_t loc, const char* a, const char* b, size_t n);
char* nqs_strlower(nqs_cs_t cs, nqs_loc_t loc, char* s);
char* nqs_strupper(nqs_cs_t cs, nqs_loc_t loc, char* s);

// ---- Wide strings, case mapping and character classes ----------------------

// Class bits of nqs_iswctype.
enum {
    NQS_CT_UPPER = 0x0001,
    NQS_CT_LOWER = 0x0002,
    NQS_CT_DIGIT = 0x0004,
    NQS_CT_SPACE = 0x0008,
    NQS_CT_PUNCT = 0x0010,
    NQS_CT_CNTRL = 0x0020,
    NQS_CT_BLANK = 0x0040,
    NQS_CT_XDIGIT = 0x0080,
    NQS_CT_ALPHA = 0x0100,
    NQS_CT_ALNUM = 0x0200,
    NQS_CT_GRAPH = 0x0400,
    NQS_CT_PRINT = 0x0800,
    NQS_CT_DECIMAL = 0x1000,
    NQS_CT_LATIN = 0x8000
};

nqs_wchar nqs_towlower(nqs_loc_t loc, nqs_wchar c);
nqs_wchar nqs_towupper(nqs_loc_t loc, nqs_wchar c);
nqs_wchar* nqs_wcslower(nqs_loc_t loc, nqs_wchar* s);
nqs_wchar* nqs_wcsupper(nqs_loc_t loc, nqs_wchar* s);
int nqs_wcsicmp(nqs_loc_t loc, const nqs_wchar* a, const nqs_wchar* b);
int nqs_wcsnicmp(nqs_loc_t loc, const nqs_wchar* a, const nqs_wchar* b, size_t n);
int nqs_wcsncmp(const nqs_wchar* a, const nqs_wchar* b, size_t n);
size_t nqs_wcslen(const nqs_wchar* s);
size_t nqs_wcsnlen(const nqs_wchar* s, size_t n);
nqs_wchar* nqs_wcscpy(nqs_wchar* dst, const nqs_wchar* src);
nqs_wchar* nqs_wcscat(nqs_wchar* dst, const nqs_wchar* src);
nqs_wchar* nqs_wcsncpy(nqs_wchar* dst, const nqs_wchar* src, size_t n);
nqs_wchar* nqs_wcsncat(nqs_wchar* dst, const nqs_wchar* src, size_t n);
nqs_wchar* nqs_wcschr(const nqs_wchar* s, nqs_wchar c);
nqs_wchar* nqs_wcsrchr(const nqs_wchar* s, nqs_wchar c);
size_t nqs_wcsspn(const nqs_wchar* s, const nqs_wchar* set);
size_t nqs_wcscspn(const nqs_wchar* s, const nqs_wchar* set);
nqs_wchar* nqs_wcspbrk(const nqs_wchar* s, const nqs_wchar* set);
nqs_wchar* nqs_wcsstr(const nqs_wchar* s, const nqs_wchar* pattern);
nqs_wchar* nqs_wcstok(nqs_wchar* s, const nqs_wchar* delim, nqs_wchar** save);
bool nqs_iswctype(nqs_wchar c, uint32_t mask);
bool nqs_iswupper(nqs_wchar c);
bool nqs_iswlower(nqs_wchar c);
bool nqs_iswdigit(nqs_wchar c);
bool nqs_iswspace(nqs_wchar c);
bool nqs_iswpunct(nqs_wchar c);
bool nqs_iswcntrl(nqs_wchar c);
bool nqs_iswblank(nqs_wchar c);
bool nqs_iswxdigit(nqs_wchar c);
bool nqs_iswalpha(nqs_wchar c);
bool nqs_iswalnum(nqs_wchar c);
bool nqs_iswgraph(nqs_wchar c);
bool nqs_iswprint(nqs_wchar c);

// ---- Locale names ----------------------------------------------------------

int nqs_os_lang_name(char* buf, size_t len);
int nqs_canonical_loc(const char* name, char* buf, size_t len);
int nqs_canonical_lang(const char* name, char* buf, size_t len);
nqs_loc_t nqs_loc_new(const char* name);
int nqs_loc_free(nqs_loc_t loc);
const char* nqs_get_loc_name(nqs_cs_t ignored, nqs_loc_t loc);

// ---- Message catalogues ----------------------------------------------------

nqs_catd_t nqs_catopen(const char* name, int flags, const char* lang);
// The text returned lives as long as the catalogue stays open or cached. In a
// code set other than UTF-8 and the default it is converted once per message
// and code set and then stays unchanged (beyond eight code sets of one message,
// a text is converted into a buffer of the calling thread, valid until that
// thread's next such lookup). Lookups may run in several threads at once.
const char* nqs_catgets(nqs_catd_t catd, int set, int msg, const char* def, nqs_cs_t cs);
int nqs_catclose(nqs_catd_t catd);
const char* nqs_get_nlspath(void);
int nqs_set_nlspath(const char* path);
int nqs_add_nlspath(const char* path);

// ---- Positional formatted output -------------------------------------------
//
// Formats with X/Open argument numbers (%2$s). The string forms take the size
// of the destination: they never write past it, always terminate it (size > 0)
// and, like snprintf, return the length the whole output has (excluding the
// NUL), so a result >= size means it was cut. -1: null format or destination,
// an argument number that the format never describes, a %n conversion (refused:
// formats come from catalogue files), or a failed write.

int nqs_printf(nqs_cs_t cs, nqs_loc_t loc, const char* fmt, ...);
int nqs_fprintf(nqs_cs_t cs, nqs_loc_t loc, FILE* fp, const char* fmt, ...);
int nqs_sprintf(nqs_cs_t cs, nqs_loc_t loc, char* dst, size_t size, const char* fmt, ...);
int nqs_vprintf(nqs_cs_t cs, nqs_loc_t loc, const char* fmt, va_list ap);
int nqs_vfprintf(nqs_cs_t cs, nqs_loc_t loc, FILE* fp, const char* fmt, va_list ap);
int nqs_vsprintf(nqs_cs_t cs, nqs_loc_t loc, char* dst, size_t size, const char* fmt, va_list ap);

// ---- Time texts in a code set ----------------------------------------------

size_t nqs_strftime(nqs_cs_t cs, nqs_loc_t loc, char* dst, size_t size, const char* fmt,
                    const struct tm* tm);
char* nqs_strptime(nqs_cs_t cs, nqs_loc_t loc, const char* in, const char* fmt, struct tm* tm);

#ifdef __cplusplus
}
#endif

#endif
