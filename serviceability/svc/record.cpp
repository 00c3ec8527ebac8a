// Text and XML log records: headers, message texts, parameter lines and the
// escaping that keeps one record one record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/ksutil/log_escape.h"
#include "platform/ksutil/utf16.h"
#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

namespace ks_svc_internal {

namespace {

// Distance, in 100-nanosecond units, from the start of the count in a record's time to the Unix
// epoch. xml_record() subtracts it before it turns the count into milliseconds.
constexpr uint64_t kDist1582 = 0x01B21DD213814000ULL;

// Walks the table from the start instead of indexing it at once, because an entry without a name
// marks its end. With names at 0 to 2 and none at 3, index 5 stops at 3 and gives "?" without
// reading past the table.
const char* subcomponent_name(dce_svc_handle_t h, int idx) {
    if (!h || !h->table || idx < 0)
        return "?";
    for (int i = 0; i <= idx; ++i)
        if (!h->table[i].sc_name)
            return "?";
    return h->table[idx].sc_name;
}

// Drops trailing line ends and turns every other control character, and each byte of a
// character that ends or reorders a line for a reader that knows Unicode (U+0085, U+2028, the
// bidirectional overrides: platform/ksutil/log_escape.h), into a visible escape, so that no
// argument can start a new record line.
std::string one_line(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r'))
        --n;
    // Gives the byte length of a line-breaking character at i, or 0 when there is none. The limit
    // n - i keeps it from looking into the line ends dropped above.
    auto breaker = [&s, n](size_t i) { return ks_utf8_line_breaker(s.data() + i, n - i); };
    // Looks for the first byte that needs an escape. Text without one, the usual case, is returned
    // without being rebuilt.
    size_t k = 0;
    while (k < n && (static_cast<unsigned char>(s[k]) >= 0x20 || s[k] == '\t') &&
           (static_cast<unsigned char>(s[k]) < 0xC2 || breaker(k) == 0))
        ++k;
    if (k == n)
        return s.substr(0, n);
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || (c >= 0xC2 && breaker(i) != 0)) {
            // The length is taken once, before i moves: one byte for a control character, the
            // whole sequence otherwise. U+2028, stored as E2 80 A8, comes out as \xe2\x80\xa8.
            for (size_t end = c < 0x20 ? i + 1 : i + breaker(i); i < end; ++i) {
                char b[8];
                snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
                out += b;
            }
            // The inner loop stops one past the escaped bytes and the outer loop adds one more, so
            // without this step the next character would be lost.
            --i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Valid UTF-8 with only characters XML allows; anything else becomes "?".
std::string xml_clean(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        // Stray continuation bytes and the leads 0xC0 and 0xC1 have length 0. A sequence cut off
        // by the end of the text is also refused here, before the loop below could read past it.
        if (len == 0 || i + len > s.size()) {
            out += '?';
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then adds six more. E2
        // 82 AC goes 0x2, 0x82, 0x20AC.
        uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Refuses overlong forms, surrogates and the two noncharacters XML forbids. E0 80 AF,
            // for example, decodes to 0x2F, which is below 0x800. Two-byte forms need no check,
            // since a lead of 0xC2 or more cannot give an overlong one.
            if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
                ok = false;
        }
        if (!ok) {
            out += '?';
            // Only the lead byte is given up, so a good character right after it survives: E2 41
            // becomes "?A".
            ++i;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

// Text inside a CDATA section: the end marker is split across two sections.
std::string cdata(const std::string& s) {
    // Cleaning comes before the search, so the marker is looked for in the text that is really
    // written.
    std::string c = xml_clean(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t f = c.find("]]>", pos);
        if (f == std::string::npos) {
            out.append(c, pos, std::string::npos);
            break;
        }
        out.append(c, pos, f - pos);
        // Closes the section after "]]" and opens a new one that starts with ">". "a]]>b" becomes
        // "a]]]]><![CDATA[>b", which a parser joins back to "a]]>b". The caller writes the
        // outermost section marks.
        out += "]]]]><![CDATA[>";
        pos = f + 3;
    }
    return out;
}

// Text of an element or attribute value.
std::string esc(const std::string& s) {
    std::string c = xml_clean(s);
    std::string out;
    for (char ch : c) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // A parser turns a raw line feed in an attribute value into a space, and a raw
            // carriage return into a line feed. Character references keep both as they are.
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// Wide text is UTF-16 here, not wchar_t; a null pointer gives an empty string.
std::string utf16_to_utf8(const char16_t* s) {
    return s != nullptr ? ks_utf16_to_utf8(s) : std::string();
}

// How an argument has to be taken from the variable argument list. A wrong entry would misread
// that argument and could shift those after it.
enum ArgType {
    kNone,
    kInt,
    kLong,
    kLongLong,
    kUInt,
    kULong,
    kULongLong,
    kSize,
    kDouble,
    kLongDouble,
    kStr,
    kWStr,
    kPtr
};

// One conversion of a format string, as split up by xml_params(). The length modifier is kept
// apart from the flags because rendering picks its own from the type that was fetched.
struct Conv {
    std::string flags;  // flags, width, precision
    std::string lenmod;
    char conv = 0;
    // Counted from 1, as in "%2$s".
    int argno = 0;  // 0: takes no argument
    ArgType type = kNone;
};

// A fetched argument. The type tells which field is set: signed integers use i, unsigned ones and
// sizes use u, and strings and pointers share p.
struct ArgVal {
    ArgType type = kNone;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    long double ld = 0;
    const void* p = nullptr;
};

// Maps a conversion letter and its length modifier to the type va_arg must be given. Small
// integers arrive promoted, so "%hd", "%c" and "%C" are all read as int.
ArgType type_of(char conv, const std::string& len) {
    switch (conv) {
        case 'd':
        case 'i':
            if (len == "l")
                return kLong;
            if (len == "ll" || len == "q" || len == "L")
                return kLongLong;
            // "%zd" and "%zu" share one type. The bits are kept in an unsigned field and the
            // conversion letter decides the sign when printing, so with a 64-bit size_t a -1 still
            // prints as -1.
            if (len == "z")
                return kSize;
            return kInt;
        case 'c':
            return kInt;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (len == "l")
                return kULong;
            if (len == "ll" || len == "q" || len == "L")
                return kULongLong;
            if (len == "z")
                return kSize;
            return kUInt;
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return len == "L" ? kLongDouble : kDouble;
        case 's':
            return len == "l" ? kWStr : kStr;
        case 'S':
            return kWStr;
        case 'C':
            return kInt;
        case 'p':
            return kPtr;
        default:
            return kNone;
    }
}

}  // namespace

// Goes on after a short write and repeats a call broken off by a signal. On false, part of the
// text may already be in the file and errno holds the reason. An empty string succeeds without a
// write.
bool write_all(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The process id, read again in a child after fork.
std::atomic<pid_t> g_pid{0};
// The fork handler is registered before the first id is stored, and it sets the cache to 0 in the
// child so that the next call there asks again. Threads that find 0 at the same time store the
// same value, so no lock is needed.
pid_t cached_pid() {
    static bool once = [] {
        pthread_atfork(nullptr, nullptr, [] { g_pid = 0; });
        return true;
    }();
    (void)once;
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = getpid();
        g_pid = p;
    }
    return p;
}

void fill_record(ks_svc_record* rec, const MsgInput& in) {
    // Fields not set below must read as zero or null.
    memset(rec, 0, sizeof *rec);
    rec->source_cs = in.utf8 ? ks_svc_cs_utf8 : ks_svc_cs_local;
    rec->other_cs = in.utf8 ? ks_svc_cs_local : ks_svc_cs_utf8;
    rec->handle = in.h;
    rec->in_use = 1;
    ks_utc_gettime(&rec->t);
    // The record only borrows this string and the file name below, so the caller's strings must
    // outlive it.
    rec->argtypes = in.debug ? "?" : in.argtypes;
    rec->table_index = in.table_index;
    rec->attributes = in.attributes;
    rec->message_index = in.debug ? 0 : in.id;
    // This copy belongs to the record and has to be freed with it. It is null without a template
    // and also when strdup fails; both end in the "Unknown message" text unless a ready text was
    // supplied.
    rec->format = in.tmpl ? strdup(in.tmpl) : nullptr;
    const char* f = in.file ? in.file : "?";
    // Messages show the bare file name, so "a/b/c.cpp" becomes "c.cpp". Debug records keep the
    // path as it was given.
    if (!in.debug) {
        const char* slash = strrchr(f, '/');
        if (slash)
            f = slash + 1;
    }
    rec->file = f;
    const char* pg = ks_svc_get_progname();
    // Without a program name the process id stands in for it, for example "PID#1234".
    if (pg[0])
        snprintf(rec->progname, sizeof rec->progname, "%s", pg);
    else
        snprintf(rec->progname, sizeof rec->progname, "PID#%ld", static_cast<long>(cached_pid()));
    rec->line = in.line;
    thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    rec->thread_id = tid;
}

// Produces the message text in the wanted character set. The result is false only when there is
// neither a ready text nor a format. With a format and no ready text, in_.ap must be set, as it is
// dereferenced here.
bool RecordText::format_in(bool utf8, std::string* out) {
    if (in_.ready) {
        bool src_utf8 = in_.utf8;
        // A ready text is in the source character set named by in_.utf8 and is converted only when
        // the other one is asked for.
        if (src_utf8 == utf8)
            *out = *in_.ready;
        else
            *out = utf8 ? local_to_utf8(*in_.ready) : utf8_to_local(*in_.ready);
        return true;
    }
    if (!rec_->format)
        return false;
    std::string s;
    // If formatting fails, the raw template is logged so that the record still says something.
    if (!vformat(&s, in_.utf8, rec_->format, *in_.ap, !in_.debug))
        s = rec_->format;
    if (in_.utf8 == utf8)
        *out = std::move(s);
    else
        *out = utf8 ? local_to_utf8(s) : utf8_to_local(s);
    return true;
}

// Formats on first use and keeps the result. The returned reference stays good for as long as this
// object lives, since the text is not rebuilt.
const std::string& RecordText::local() {
    if (!have_local_) {
        if (!format_in(false, &local_)) {
            char b[40];
            // The precision pads with zeros: index 0x1234 gives "Unknown message 0x00001234".
            snprintf(b, sizeof b, "Unknown message 0x%8.8x", rec_->message_index);
            local_ = b;
        }
        have_local_ = true;
    }
    return local_;
}

// Starts from the source again rather than from local(), so a UTF-8 message does not lose
// characters that the local character set cannot hold.
const std::string& RecordText::utf8() {
    if (!have_utf8_) {
        if (!format_in(true, &utf8_)) {
            char b[40];
            snprintf(b, sizeof b, "Unknown message 0x%8.8x", rec_->message_index);
            utf8_ = b;
        }
        have_utf8_ = true;
    }
    return utf8_;
}

// Builds the fields in front of the message text, ending in sep. An unusable time leaves its field
// empty, and missing names show as "?".
std::string RecordText::header(char sep, bool as_utf8) {
    char when[50];
    if (ks_utc_asclocaltime(when, sizeof when, &rec_->t) != 0)
        when[0] = '\0';
    const char* comp = in_.h && in_.h->name ? in_.h->name : "?";
    const char* sub = subcomponent_name(in_.h, in_.table_index);
    char buf[1024];
    unsigned level = rec_->attributes & svc_c_debug_mask;
    if (in_.debug) {
        snprintf(buf, sizeof buf, "%s %s DEBUG%d %s %s %s %d 0x%8.8lx%c", when, rec_->progname,
                 static_cast<int>(level), comp, sub, rec_->file, rec_->line,
                 static_cast<unsigned long>(rec_->thread_id), sep);
    } else {
        snprintf(buf, sizeof buf, "%s 0x%8.8lX %s %s %s %s %s %d 0x%8.8lx%c", when,
                 static_cast<unsigned long>(rec_->message_index), rec_->progname,
                 ks_svc_inq_sev_name(rec_->attributes & svc_c_sev_mask), comp, sub, rec_->file,
                 rec_->line, static_cast<unsigned long>(rec_->thread_id), sep);
    }
    // The last character is cut off before one_line() and sep is put back after it, because
    // one_line() would drop a line feed at the end. This also makes a header that was cut to the
    // buffer size end in sep.
    std::string h = one_line(std::string(buf, strlen(buf) - 1)) + sep;
    return as_utf8 ? local_to_utf8(h) : h;
}

std::string RecordText::text_record(bool file_sep, bool as_utf8) {
    std::string out;
    // A brief record is the message text alone. The action bit asks for it on any record,
    // g_svc_brief only on debug ones.
    bool brief = (rec_->attributes & svc_c_action_brief) || (in_.debug && g_svc_brief);
    if (!brief)
        out = header(file_sep ? ' ' : '\n', as_utf8);
    // one_line() also removes a line end that the template brings along, so the one added next is
    // the only one.
    out += one_line(as_utf8 ? utf8() : local());
    out += '\n';
    return out;
}

// Renders each format argument as a Param element. It parses the conversions, notes a type for
// each argument number, fetches the arguments in number order, and then prints them in the order
// of the format, since a positional format may name them in any order.
std::string RecordText::xml_params() {
    if (in_.ready_params)
        return *in_.ready_params;
    if (!rec_->format || !in_.ap)
        return "";
    const char* fmt = rec_->format;
    std::vector<Conv> convs;
    int next = 1;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        Conv c;
        // Looks ahead without moving p, because leading digits may be an argument number or a
        // width. "%2$-8s" gives number 2 and flags "-8"; in "%08d" no "$" follows, so p stays and
        // "08" is collected as flags.
        const char* q = p;
        int num = 0;
        while (*q >= '0' && *q <= '9')
            num = num * 10 + (*q++ - '0');
        bool positional = *q == '$' && num > 0;
        if (positional)
            p = q + 1;
        bool star = false;
        // The test of *p is needed because strchr also finds the terminating zero, and the loop
        // would then run past the end of the format.
        while (*p && strchr("0123456789.#*-+ '", *p)) {
            if (*p == '*')
                star = true;
            c.flags += *p++;
        }
        while (*p && strchr("hlLqzjt", *p))
            c.lenmod += *p++;
        c.conv = *p;
        // A format that ends inside a conversion must leave the loop here; its ++p would step over
        // the terminator.
        if (!*p)
            break;
        c.type = type_of(c.conv, c.lenmod);
        if (star || c.type == kNone) {
            // A width from an argument is not rendered; nothing else is taken.
            c.type = kNone;
        } else {
            c.argno = positional ? num : next++;
        }
        // Conversions that take no argument are kept too, so that they still get a Param element
        // with the failure text.
        convs.push_back(c);
    }
    int maxarg = 0;
    for (const Conv& c : convs)
        if (c.argno > maxarg)
            maxarg = c.argno;
    // One slot more than the highest number, as arguments count from 1 and slot 0 stays unused.
    std::vector<ArgType> types(static_cast<size_t>(maxarg) + 1, kNone);
    for (const Conv& c : convs)
        if (c.argno)
            types[c.argno] = c.type;
    std::vector<ArgVal> vals(types.size());
    va_list ap;
    // Works on a copy, since the caller's list is still needed to format the message text.
    va_copy(ap, *in_.ap);
    int fetched = 0;
    // Arguments can only be taken in sequence, and finding one depends on the types of all before
    // it.
    for (int i = 1; i <= maxarg; ++i) {
        ArgVal& v = vals[i];
        v.type = types[i];
        switch (types[i]) {
            case kInt:
                v.i = va_arg(ap, int);
                break;
            case kUInt:
                v.u = va_arg(ap, unsigned);
                break;
            case kLong:
                v.i = va_arg(ap, long);
                break;
            case kULong:
                v.u = va_arg(ap, unsigned long);
                break;
            case kLongLong:
                v.i = va_arg(ap, long long);
                break;
            case kULongLong:
                v.u = va_arg(ap, unsigned long long);
                break;
            case kSize:
                v.u = va_arg(ap, size_t);
                break;
            case kDouble:
                v.d = va_arg(ap, double);
                break;
            case kLongDouble:
                v.ld = va_arg(ap, long double);
                break;
            case kStr:
            case kWStr:
            case kPtr:
                v.p = va_arg(ap, const void*);
                break;
            case kNone:
                break;
        }
        // With "%1$d %3$d" nothing tells the type of argument 2, so fetching stops with fetched at
        // 1 and the third is reported as failed.
        if (types[i] == kNone)
            break;  // an undescribed argument: its type is unknown
        fetched = i;
    }
    va_end(ap);
    std::string out;
    for (const Conv& c : convs) {
        std::string value;
        if (c.argno == 0 || c.argno > fetched) {
            value = "(Failed to handle a data type in svcprintf, printPrefix())";
        } else {
            const ArgVal& v = vals[c.argno];
            std::string spec = "%" + c.flags;
            char buf[512];
            switch (v.type) {
                case kStr: {
                    const char* s = static_cast<const char*>(v.p);
                    std::string t = s ? s : "";
                    // Converted before formatting, so the XML receives UTF-8 whatever the source
                    // character set is. A null string was already turned into an empty one.
                    if (!in_.utf8)
                        t = local_to_utf8(t);
                    // Width and precision apply to the converted text.
                    std::string fs = spec + "s";
                    // The first call only measures. "%-5s" with "ab" gives 5, so the buffer gets 6
                    // bytes for the terminator, which the resize then removes. A negative result
                    // leaves an empty value.
                    int n = snprintf(nullptr, 0, fs.c_str(), t.c_str());
                    std::string r(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
                    snprintf(r.data(), r.size(), fs.c_str(), t.c_str());
                    r.resize(r.size() - 1);
                    value = r;
                    break;
                }
                // Flags, width and precision are not applied to wide strings.
                case kWStr:
                    value = utf16_to_utf8(static_cast<const char16_t*>(v.p));
                    break;
                case kInt:
                    if (c.conv == 'c' || c.conv == 'C') {
                        if (c.conv == 'C') {
                            char16_t w[2] = {static_cast<char16_t>(v.i), 0};
                            value = utf16_to_utf8(w);
                        } else {
                            // A single byte of 0x80 or more is not UTF-8 by itself, and cdata()
                            // later turns it into "?".
                            value = std::string(1, static_cast<char>(v.i));
                        }
                    } else {
                        snprintf(buf, sizeof buf, (spec + c.conv).c_str(), static_cast<int>(v.i));
                        value = buf;
                    }
                    break;
                case kLong:
                case kLongLong:
                    // Both types were widened to long long when stored, so the modifier must be
                    // "ll" even if the format said "l". The same holds for the unsigned types and
                    // sizes below.
                    snprintf(buf, sizeof buf, (spec + "ll" + c.conv).c_str(), v.i);
                    value = buf;
                    break;
                case kUInt:
                    snprintf(buf, sizeof buf, (spec + c.conv).c_str(), static_cast<unsigned>(v.u));
                    value = buf;
                    break;
                case kULong:
                case kULongLong:
                case kSize:
                    snprintf(buf, sizeof buf, (spec + "ll" + c.conv).c_str(), v.u);
                    value = buf;
                    break;
                case kDouble:
                    snprintf(buf, sizeof buf, (spec + c.conv).c_str(), v.d);
                    value = buf;
                    break;
                case kLongDouble:
                    snprintf(buf, sizeof buf, (spec + "L" + c.conv).c_str(), v.ld);
                    value = buf;
                    break;
                case kPtr:
                    snprintf(buf, sizeof buf, "%p", v.p);
                    value = buf;
                    break;
                case kNone:
                    break;
            }
        }
        out += "  <Param><![CDATA[" + cdata(value) + "]]></Param>\n";
    }
    return out;
}

std::string RecordText::xml_record() {
    uint64_t units = 0;
    // The time is stored with its lowest byte first. Building it from byte 7 down gives the same
    // number on any host: bytes 01 02 followed by zeros make 0x0201.
    for (int i = 7; i >= 0; --i)
        units = (units << 8) | rec_->t.char_array[i];
    // 10000 units of 100 nanoseconds are one millisecond.
    unsigned long long millis = (units - kDist1582) / 10000;
    char when[50];
    if (ks_utc_asclocaltime(when, sizeof when, &rec_->t) != 0)
        when[0] = '\0';
    // Keeps at most 23 characters of the time text; a shorter or empty one ends earlier anyway.
    when[23] = '\0';
    std::string comp = in_.h && in_.h->name ? in_.h->name : "?";
    std::string sub = subcomponent_name(in_.h, in_.table_index);
    char b[256];
    std::string out;
    if (in_.debug) {
        unsigned level = rec_->attributes & svc_c_debug_mask;
        out += "<Trace Level=\"";
        // Levels up to 3 are MIN, 4 to 6 are MID and higher ones MAX. The exact number is written
        // further down as a LogAttribs entry.
        out += level <= 3 ? "MIN" : level <= 6 ? "MID" : "MAX";
        out += "\">\n";
    } else {
        std::string tmpl = rec_->format ? rec_->format : "";
        std::string id;
        char sevc = 0;
        // A template of ten characters or more is taken to start with its message id, whose tenth
        // character is the severity letter: "ABCDE1234W text" gives that id and WARN. A letter
        // other than E or W counts as INFO.
        if (tmpl.size() >= 10) {
            id = tmpl.substr(0, 10);
            sevc = tmpl[9];
        } else {
            snprintf(b, sizeof b, "0x%8.8lX", static_cast<unsigned long>(rec_->message_index));
            id = b;
            // A short or missing template leaves only the attributes to go by: severity values 0
            // to 2 become E, 3 becomes W and the rest I.
            unsigned sev = (rec_->attributes & svc_c_sev_mask) >> 4;
            sevc = sev <= 2 ? 'E' : sev == 3 ? 'W' : 'I';
        }
        // Conversion has to come before esc(), which replaces bytes that are not valid UTF-8 with
        // "?".
        if (!in_.utf8)
            id = local_to_utf8(id);
        out += "<Message Id=\"" + esc(id) + "\" Severity=\"";
        out += sevc == 'E' ? "ERROR" : sevc == 'W' ? "WARN" : "INFO";
        out += "\">\n";
    }
    snprintf(b, sizeof b, " <Time Millis=\"%llu\">%s</Time>\n", millis, when);
    out += b;
    out += " <Component>" + esc(local_to_utf8(comp)) + "/" + esc(local_to_utf8(sub)) +
           "</Component>\n";
    if (!in_.debug) {
        snprintf(b, sizeof b,
                 " <LogAttribs><KeyName><![CDATA[Message Number]]></KeyName> "
                 "<Value><![CDATA[0x%8.8lX]]></Value></LogAttribs>\n",
                 static_cast<unsigned long>(rec_->message_index));
        out += b;
    }
    snprintf(b, sizeof b, "%d", rec_->line);
    out += " <Source FileName=\"" + esc(local_to_utf8(rec_->file)) +
           "\" Method=\"unknown\" Line=\"" + b + "\"></Source>\n";
    out += " <Process>" + esc(local_to_utf8(rec_->progname)) + "</Process>\n";
    snprintf(b, sizeof b, " <Thread>0x%8.8lx</Thread>\n",
             static_cast<unsigned long>(rec_->thread_id));
    out += b;
    if (in_.debug) {
        snprintf(b, sizeof b,
                 " <LogAttribs><KeyName><![CDATA[Numeric Trace Level]]></KeyName> "
                 "<Value><![CDATA[%u]]></Value></LogAttribs>\n",
                 rec_->attributes & svc_c_debug_mask);
        out += b;
    } else {
        snprintf(b, sizeof b,
                 " <TranslationInfo Type=\"XPG4\" Catalog=\"%s\" SetId=\"1\" MsgKey=\"%lx\">\n",
                 catalogue_name_for_xml(rec_->message_index).c_str(),
                 static_cast<unsigned long>(rec_->message_index));
        out += b;
        out += xml_params();
        out += " </TranslationInfo>\n";
    }
    out += " <LogText><![CDATA[";
    // A copy, because the line ends are trimmed here and utf8() hands out the text it keeps for
    // later calls. Line feeds inside the text stay, unlike in text records.
    std::string text = utf8();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    out += cdata(text);
    out += " ]]></LogText>\n";
    // Must match the element opened at the top, which depends on the same flag.
    out += in_.debug ? "</Trace>\n\n" : "</Message>\n\n";
    return out;
}

}  // namespace ks_svc_internal
