/*
 * Takes log text in UTF-8 or in the local code set, brings it to the encoding the log wants and
 * hands it to the virtual logImpl, which decides where the line goes. The printf-style entries
 * format first and then pass through the same text entries, so conversion happens in one place.
 * Standard output and the file log share one line layout, while the two trace logs pass the bare
 * text on, with file and line as separate arguments. The file log checks its path before each
 * line, so it can follow a rename without replacing its stream object.
 */
#include "webplugin/core/trace/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webplugin/core/buffers/converter.h"
#include "serviceability/base/gtw_printf.h"
#include "serviceability/base/svc_handles.h"

const char* gtw_log_severity_word(int severity) {
    static const char* const words[] = {"INFO   ", "WARNING", "ERROR  ", "TRACE 0", "TRACE 1",
                                        "TRACE 2", "TRACE 3", "TRACE 4", "TRACE 5", "TRACE 6",
                                        "TRACE 7", "TRACE 8", "TRACE 9"};
    // The index matches the enum: severity 6 is GTW_LOG_TRACE0 + 3 and gives TRACE 3. A value out
    // of range, such as 13 for trace level 10, gets a word of the same width, so the columns still
    // line up.
    return severity >= 0 && severity <= GTW_LOG_TRACE9 ? words[severity] : "TRACE ?";
}

void GTWLog::log(int severity, const char* file, int line, const char* component, const char* text,
                 int32_t length) {
    log(severity, file, line, component, GTWStringRef(text, length));
}

namespace {
// True when the calling thread's local code set is UTF-8, so that the text needs no conversion.
bool localIsUTF8() {
    nqs_cs_t local = gtwsvc_get_local_code_page();
    // With no local code page the answer is false, and the caller that asked goes on to its
    // converter.
    return local != nullptr && nqs_get_cs_kind(local) == NQS_KIND_UTF8;
}
}  // namespace

void GTWLog::log(int severity, const char* file, int line, const char* component,
                 const GTWLCPStringRef& text) {
    // Text in the local code set is converted only for a UTF-8 log whose local code set is
    // something else; otherwise the bytes go through unchanged.
    if (!m_utf8 || localIsUTF8()) {
        logImpl(severity, file, line, component, text);
        return;
    }
    GTWString utf8;
    GTWCPToUTF8Converter(gtwsvc_get_local_code_page()).convert(utf8, text);
    logImpl(severity, file, line, component, GTWStringRef(utf8));
}

void GTWLog::log(int severity, const char* file, int line, const char* component,
                 const GTWStringRef& text) {
    // The mirror case: a UTF-8 log takes the bytes as they are, and a log in the local code set,
    // such as GTWFileLog, converts unless that set is UTF-8 too.
    if (m_utf8 || localIsUTF8()) {
        logImpl(severity, file, line, component, text);
        return;
    }
    GTWLCPString lcp;
    GTWUTF8ToCPConverter(gtwsvc_get_local_code_page()).convert(lcp, text);
    logImpl(severity, file, line, component, GTWLCPStringRef(lcp));
}

void GTWLog::logLCP(int severity, const char* file, int line, const char* component,
                    const char* text, int32_t length) {
    log(severity, file, line, component, GTWLCPStringRef(text, length));
}

void GTWLog::flog(int severity, const char* file, int line, const char* component,
                  const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Passing a va_list selects the overload that takes one, because an exact match wins over the
    // ellipsis; without that overload this call would recurse.
    flog(severity, file, line, component, format, ap);
    va_end(ap);
}

namespace {
using GTWLogTextSink = void (GTWLog::*)(int, const char*, int, const char*, const char*, int32_t);

// Formats the text with the given formatter and hands it to the given (virtual) text entry;
// a text that cannot be formatted is not logged.
void gtw_log_formatted(GTWLog& log, GTWLogTextSink sink,
                       int32_t (*vformat)(char**, const char*, va_list), int severity,
                       const char* file, int line, const char* component, const char* format,
                       va_list args) {
    char* text = nullptr;
    int32_t n = vformat(&text, format, args);
    if (n < 0 || text == nullptr)
        return;
    (log.*sink)(severity, file, line, component, text, n);
    // Freed as soon as the sink returns, so a class that overrides the text entry must not keep
    // the pointer.
    gtw_asprintf_free(text);
}
}  // namespace

void GTWLog::flog(int severity, const char* file, int line, const char* component,
                  const char* format, va_list args) {
    // The parameter type of the sink picks the overload with pointer and length out of the several
    // named log. A call through a pointer to a virtual member still dispatches on the object, so
    // an override in a derived class is reached.
    gtw_log_formatted(*this, &GTWLog::log, gtw_vasprintf_utf8, severity, file, line, component,
                      format, args);
}

void GTWLog::flogLCP(int severity, const char* file, int line, const char* component,
                     const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    flogLCP(severity, file, line, component, format, ap);
    va_end(ap);
}

void GTWLog::flogLCP(int severity, const char* file, int line, const char* component,
                     const char* format, va_list args) {
    gtw_log_formatted(*this, &GTWLog::logLCP, gtw_vasprintf_lcp, severity, file, line, component,
                      format, args);
}

void GTWLog::getTimeString(char* buffer) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm local;
    localtime_r(&secs, &local);
    long offset = local.tm_gmtoff;
    // The sign is taken off first because the fields below are printed unsigned: an offset of
    // -12600 seconds becomes '-' and 12600, which prints as -03:30.
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    // The result is 29 characters and the NUL, hence the limit of 30. Microseconds are cut, not
    // rounded: 45678 prints as 045.
    snprintf(buffer, 30, "%4.4u-%2.2u-%2.2u-%2.2u:%2.2u:%2.2u.%3.3u%c%2.2u:%2.2u",
             static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
             static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
             static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
             static_cast<unsigned>(tv.tv_usec / 1000), sign, static_cast<unsigned>(offset / 3600),
             static_cast<unsigned>((offset % 3600) / 60));
}

std::string GTWLog::formatLine(int severity, const char* file, int line, const char* component,
                               const GTWStringRefT<char>& text) {
    char time[32];
    getTimeString(time);
    char head[512];
    int n =
        snprintf(head, sizeof head, "%s %s %s %s %u %8u %lx ", time, component ? component : "",
                 gtw_log_severity_word(severity), file ? file : "", static_cast<unsigned>(line),
                 static_cast<unsigned>(getpid()), static_cast<unsigned long>(syscall(SYS_gettid)));
    // snprintf returns the length the head would have had, so a long file or component name can
    // give, say, 600 while the buffer holds 511 characters; the smaller number is used. A negative
    // result leaves the head empty.
    std::string out(head, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof head - 1) : 0);
    // The text is appended by length, not through the head buffer, so it is neither cut at 512
    // bytes nor read as a format.
    out.append(text.getData(), static_cast<size_t>(text.getLen()));
    out.push_back('\n');
    return out;
}

void GTWLog::logImpl(int severity, const char* file, int line, const char* component,
                     const GTWStringRefT<char>& text) {
    std::string out = formatLine(severity, file, line, component, text);
    fwrite(out.data(), 1, out.size(), stdout);
}

GTWFileLog::GTWFileLog(const char* path) : GTWLog(false) {
    open(path);
}

GTWFileLog::GTWFileLog(const GTWLCPStringRef& path) : GTWLog(false) {
    // The reference carries a length, while open needs a NUL-terminated path, so a copy is made.
    std::string p(path.getData(), static_cast<size_t>(path.getLen()));
    open(p.c_str());
}

GTWFileLog::~GTWFileLog() {
    if (m_stream)
        fclose(m_stream);
}

void GTWFileLog::open(const char* path) {
    if (m_stream) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    // Cleared before anything can fail, so that m_path names a file only while a stream is open. A
    // null path therefore just closes the log.
    m_path.clear();
    if (path == nullptr)
        return;
    // Owner and group only, whatever the umask.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    m_stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    // When fdopen fails the descriptor still belongs to this method and would leak if it were not
    // closed here.
    if (m_stream == nullptr && fd >= 0)
        ::close(fd);
    if (m_stream) {
        // Unbuffered, so that no part of a line is still waiting in the stream when followRename
        // changes the file under it.
        setvbuf(m_stream, nullptr, _IONBF, 0);
        m_path = path;
    }
}

void GTWFileLog::followRename() {
    struct stat named{}, held{};
    // The caller has checked that m_stream is not null.
    int fd = fileno(m_stream);
    // Device and inode together identify a file. If the path still leads to the file the stream
    // holds, nothing is done; if stat fails or finds another file, a rename or removal has
    // happened and the code goes on.
    if (fstat(fd, &held) != 0 ||
        (stat(m_path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino))
        return;
    // Renamed or removed: the stream's descriptor is pointed at a file of the path, so that a
    // line goes whole to the old file or the new one (two threads that both see the rename
    // open the same new file).
    int fresh = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fresh < 0)
        return;  // the lines go on to the renamed file
    // The new file takes over the old descriptor number in one step, so the FILE object stays
    // valid and other threads never find the number closed. The close-on-exec flag is not
    // inherited by a duplicate and has to be given again.
    dup3(fresh, fd, O_CLOEXEC);
    // The stream now has its own descriptor for the new file, and this one is spare.
    close(fresh);
}

void GTWFileLog::logImpl(int severity, const char* file, int line, const char* component,
                         const GTWStringRefT<char>& text) {
    if (m_stream == nullptr)
        return;
    followRename();
    // One write per line, so that lines of several threads never interleave.
    std::string out = formatLine(severity, file, line, component, text);
    fwrite(out.data(), 1, out.size(), m_stream);
}

void GTWSvcLog::logImpl(int severity, const char* file, int line, const char*,
                        const GTWStringRefT<char>& text) {
    if (severity < GTW_LOG_TRACE0 || m_handle == nullptr)
        return;
    // Severities below GTW_LOG_TRACE0 have returned already, so the subtraction cannot go
    // negative: severity 5 becomes level 2.
    uint32_t level = static_cast<uint32_t>(severity - GTW_LOG_TRACE0);
    if (ks_svc__debug_fillin2(m_handle, m_index) >= level) {
        // The text goes in as an argument of "%.*s", so percent signs in it are not interpreted
        // and it needs no terminating NUL.
        ks_svc__debug_withfile(m_handle, file, line, m_index, level, "%.*s",
                               static_cast<int>(text.getLen()), text.getData());
    }
}

GTWVRTraceLog::GTWVRTraceLog(const char* component) : GTWLog(true) {
    ks_trace_component_public* rec = nullptr;
    // When registration does not return 0, m_record stays null and logImpl drops the lines.
    if (component != nullptr && ks_trace_register_component(component, &rec) == 0) {
        m_record = rec;
    }
}

void GTWVRTraceLog::logImpl(int severity, const char* file, int line, const char*,
                            const GTWStringRefT<char>& text) {
    if (severity < GTW_LOG_TRACE0 || m_record == nullptr)
        return;
    uint32_t level = static_cast<uint32_t>(severity - GTW_LOG_TRACE0);
    if (m_record->level.load() >= level) {
        ks_trace(m_record, file, line, level, "%.*s", static_cast<int>(text.getLen()),
                 text.getData());
    }
}
