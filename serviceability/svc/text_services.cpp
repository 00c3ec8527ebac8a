// Formatting, code-set conversion and catalogue access for the library.
//
// With the text-internationalisation library (KS_SVC_WITH_NQS) catalogues
// come from its catalogue reader and conversions from its converters; with
// the plug-in printf engine (KS_SVC_WITH_GTW_PRINTF) message templates are
// formatted by it, so that every route renders X/Open numbered arguments and
// 16-bit wide strings alike. Without them the C library stands in.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/ksutil/log_escape.h"
#include "serviceability/svc/svc_internal.h"

#ifdef KS_SVC_WITH_NQS
#include "serviceability/nqs/nqs.h"
#include "serviceability/base/svc_handles.h"
#endif
#ifdef KS_SVC_WITH_GTW_PRINTF
#include "serviceability/base/gtw_printf.h"
#endif

namespace ks_svc_internal {

namespace {

#ifdef KS_SVC_WITH_NQS
nqs_cs_t utf8_cs() {
    return gtwsvc_get_utf8_code_page();
}
// The calling thread's local code set.
nqs_cs_t local_cs() {
    return gtwsvc_get_local_code_page();
}
#endif

#ifndef KS_SVC_WITH_NQS
bool codeset_is_utf8(const char* cs) {
    return cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0);
}

// Converts with iconv and puts a '?' in place of input that has no valid reading. If the pair of
// code sets cannot be opened, s comes back unchanged, so the caller gets a text back and no error.
std::string iconv_convert(const std::string& s, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return s;
    std::string out;
    // Four output bytes for one input byte covers the longest UTF-8 sequence, and the 16 give
    // short texts some slack: three input bytes get room for 28. If the room still runs out, the
    // loop stops and what was written so far is returned.
    out.resize(s.size() * 4 + 16);
    char* in = const_cast<char*>(s.data());
    size_t inleft = s.size();
    char* o = out.data();
    size_t oleft = out.size();
    while (inleft > 0) {
        if (iconv(cd, &in, &inleft, &o, &oleft) == static_cast<size_t>(-1)) {
            // EILSEQ means an invalid sequence, EINVAL one cut off at the end of the input. In
            // both cases iconv leaves the input pointer at the offending sequence, so skipping one
            // byte by hand is what lets the loop move on and end.
            if (errno == EILSEQ || errno == EINVAL) {
                if (oleft == 0)
                    break;
                *o++ = '?';
                --oleft;
                ++in;
                --inleft;
                continue;
            }
            break;
        }
    }
    // The string was sized for the worst case; oleft is the part not written.
    out.resize(out.size() - oleft);
    iconv_close(cd);
    return out;
}
#endif

}  // namespace

// Asked afresh at each conversion. With the C library the answer follows the LC_CTYPE locale in
// force, so a later setlocale changes it.
bool local_is_utf8() {
#ifdef KS_SVC_WITH_NQS
    return nqs_get_cs_kind(local_cs()) == NQS_KIND_UTF8;
#else
    return codeset_is_utf8(nl_langinfo(CODESET));
#endif
}

std::string local_to_utf8(const std::string& s) {
    if (s.empty() || local_is_utf8())
        return s;
#ifdef KS_SVC_WITH_NQS
    std::string out(s.size() * 3 + 1, '\0');
    int n = nqs_to_utf8(local_cs(), s.data(), static_cast<int>(s.size()), out.data(),
                        static_cast<int>(out.size()));
    // A zero or negative result from the converter gives an empty string, not the padding NULs the
    // buffer was filled with.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
#else
    return iconv_convert(s, "UTF-8", nl_langinfo(CODESET));
#endif
}

std::string utf8_to_local(const std::string& s) {
    if (s.empty() || local_is_utf8())
        return s;
#ifdef KS_SVC_WITH_NQS
    std::string out(s.size() * 2 + 1, '\0');
    int n = nqs_from_utf8(local_cs(), s.data(), static_cast<int>(s.size()), out.data(),
                          static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
#else
    std::string cs = nl_langinfo(CODESET);
    // With glibc the suffix makes iconv try a similar character first when the local code set
    // lacks the wanted one.
    return iconv_convert(s, (cs + "//TRANSLIT").c_str(), "UTF-8");
#endif
}

// Opening a converter is the whole test; it is closed again at once and no text is converted.
bool codeset_known(const char* name) {
#ifdef KS_SVC_WITH_NQS
    nqs_cs_t cs = nqs_cs_new(name);
    if (!cs)
        return false;
    nqs_cs_free(cs);
    return true;
#else
    iconv_t cd = iconv_open(name, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
#endif
}

bool utf8_to_codeset(const char* name, const std::string& in, std::string* out) {
#ifdef KS_SVC_WITH_NQS
    nqs_cs_t cs = nqs_cs_new(name);
    if (!cs)
        return false;
    out->assign(in.size() * 2 + 1, '\0');
    int n = nqs_from_utf8(cs, in.data(), static_cast<int>(in.size()), out->data(),
                          static_cast<int>(out->size()));
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    nqs_cs_free(cs);
    return true;
#else
    *out = iconv_convert(in, name, "UTF-8");
    return true;
#endif
}

// Formats into a stack buffer first and touches the heap for the text only when the result is
// longer. False means a null template or a formatting error, and out is then empty. The caller's
// ap is read through copies, so it is not consumed here.
bool vformat(std::string* out, bool utf8, const char* fmt, va_list ap, bool escape_strings) {
    out->clear();
    if (!fmt)
        return false;
    char small[1024];
#ifdef KS_SVC_WITH_GTW_PRINTF
    gtw_vsnprintf_ctx ctx;
    va_list cp;
    va_copy(cp, ap);
#ifdef KS_SVC_WITH_NQS
    nqs_cs_t cs = utf8 ? utf8_cs() : local_cs();
#else
    nqs_cs_t cs = nullptr;
    (void)utf8;
#endif
    int32_t rc = gtw_vsnprintf_parse(&ctx, cs, fmt, cp);
    va_end(cp);
    if (rc != 0) {
        // The context is released on each way out after the parse, including this one where the
        // parse itself failed.
        gtw_vsnprintf_done(&ctx);
        return false;
    }
    // Each "%s" argument rendered from its escaped text, which lives until the rendering ends.
    std::vector<std::string> escaped;
    if (escape_strings) {
        // The arguments will point into these strings, and a growing vector would move short
        // strings together with their characters. Reserving one slot per argument rules that out,
        // since an argument is replaced at most once.
        escaped.reserve(static_cast<size_t>(ctx.nargs));
        for (int32_t i = 0; i < ctx.nspecs; ++i) {
            const gtw_printf_spec& spec = ctx.specs[i];
            if (spec.end[-1] != 's' || spec.index < 1 || spec.index > ctx.nargs) {
                continue;
            }
            gtw_printf_arg& arg = ctx.args[spec.index];  // the arguments are numbered from 1
            const char* text = static_cast<const char*>(arg.value.p);
            bool done = false;
            // A numbered template may name one argument twice, as in "%1$s %1$s". The second visit
            // finds the argument already pointing at an escaped copy and must leave it, or the
            // escapes would be escaped again.
            for (const std::string& e : escaped) {
                done = done || e.c_str() == text;
            }
            if (text == nullptr || done) {
                continue;
            }
            std::string e;
            ks_log_escape_append(&e, text);
            // Equal length is taken to mean that nothing was escaped, and the argument then keeps
            // its own pointer.
            if (e.size() != strlen(text)) {
                arg.value.p = escaped.emplace_back(std::move(e)).c_str();
            }
        }
    }
    int32_t n = gtw_vsnprintf_render(&ctx, small, sizeof small);
    if (n < 0) {
        gtw_vsnprintf_done(&ctx);
        return false;
    }
    // n excludes the NUL, so 1023 characters still fit in small, while 1024 need the second
    // rendering.
    if (static_cast<size_t>(n) < sizeof small) {
        out->assign(small, static_cast<size_t>(n));
    } else {
        // One extra byte for the NUL the renderer writes; the resize afterwards drops it from the
        // string's length.
        out->resize(static_cast<size_t>(n) + 1);
        gtw_vsnprintf_render(&ctx, out->data(), n + 1);
        out->resize(static_cast<size_t>(n));
    }
    gtw_vsnprintf_done(&ctx);
    return true;
#else
    (void)utf8;
    (void)escape_strings;
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) < sizeof small) {
        out->assign(small, static_cast<size_t>(n));
        return true;
    }
    out->resize(static_cast<size_t>(n) + 1);
    // The first vsnprintf used up cp, so the second pass needs a new copy of ap.
    va_copy(cp, ap);
    vsnprintf(out->data(), out->size(), fmt, cp);
    va_end(cp);
    out->resize(static_cast<size_t>(n));
    return true;
#endif
}

std::string process_locale_name() {
#ifdef KS_SVC_WITH_NQS
    const char* n = gtwsvc_get_locale_name();
    return n ? n : "";
#else
    return "";
#endif
}

void* cat_open(const char* file, int flags, const char* locale, int* err) {
#ifdef KS_SVC_WITH_NQS
    // Cleared first so that a value left by an earlier call is not reported as the reason; if the
    // open sets none, *err becomes 2. On success *err is not written.
    errno = 0;
    nqs_catd_t c = nqs_catopen(file, flags, locale);
    if (!c)
        *err = errno ? errno : 2;
    return c;
#else
    (void)file;
    (void)flags;
    (void)locale;
    *err = 2;
    return nullptr;
#endif
}

// Messages are looked up in set 1. When storage is given, the text is copied there and the result
// stays valid until storage changes; without it the catalogue's own pointer is returned. With no
// catalogue reader the answer is def itself.
const char* cat_gets(void* cat, int n, const char* def, bool utf8, std::string* storage) {
#ifdef KS_SVC_WITH_NQS
    const char* t =
        nqs_catgets(static_cast<nqs_catd_t>(cat), 1, n, def, utf8 ? utf8_cs() : nullptr);
    if (storage && t) {
        *storage = t;
        return storage->c_str();
    }
    return t;
#else
    (void)cat;
    (void)n;
    (void)utf8;
    (void)storage;
    return def;
#endif
}

void cat_close(void* cat) {
#ifdef KS_SVC_WITH_NQS
    nqs_catclose(static_cast<nqs_catd_t>(cat));
#else
    (void)cat;
#endif
}

// An unset variable and an empty one look the same to the caller: both give "".
std::string cat_search_path() {
#ifdef KS_SVC_WITH_NQS
    return nqs_get_nlspath();
#else
    const char* p = getenv("NLSPATH");
    return p ? p : "";
#endif
}

std::string text_dir() {
#ifdef KS_SVC_WITH_NQS
    return nqs_get_dir();
#else
    const char* p = getenv("VRNQSDIR");
    return p ? p : "";
#endif
}

bool strnieq(const char* a, const char* b, size_t n) {
#ifdef KS_SVC_WITH_NQS
    return nqs_strnicmp(nullptr, nullptr, a, b, n) == 0;
#else
    return strncasecmp(a, b, n) == 0;
#endif
}

}  // namespace ks_svc_internal
