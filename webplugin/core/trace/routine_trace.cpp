/*
 * Writes an entry line when a routine trace object is built and an exit line when it is destroyed,
 * with the indentation taken from a depth counter kept per thread. An object that did not write
 * its entry line does not count towards the depth. One-shot traces format their text and pass it
 * to the same GTWTrace, which adds its own prefix and picks the log.
 */
#include "webplugin/core/trace/routine_trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "serviceability/base/gtw_printf.h"

namespace {
thread_local int32_t t_depth = 0;
thread_local std::string t_indent;
}  // namespace

GTWDebugRoutineTrace::GTWDebugRoutineTrace(GTWTrace* trace, uint32_t level, const char* file,
                                           int line, const char* routine)
    : m_trace(trace) {
    init(level, file, line, routine, nullptr);
    // A disabled trace returns before the depth changes, and m_incremented stays false to tell the
    // destructor so.
    if (m_trace == nullptr || m_trace->getLevel() < m_level)
        return;
    // Counted before the line is written, so the outermost routine runs at depth 1, without
    // indentation. Virtual calls made in this constructor reach this class's versions, not those
    // of a derived class.
    incrementNestingLevel();
    m_trace->ftrace(m_level, m_file, m_line, "API ENTRY: %s%s", indentSpace(),
                    m_routine ? m_routine : "");
}

GTWDebugRoutineTrace::GTWDebugRoutineTrace(GTWTrace* trace, uint32_t level, const char* routine)
    : GTWDebugRoutineTrace(trace, level, "<unknown>", 0, routine) {}

GTWDebugRoutineTrace::~GTWDebugRoutineTrace() {
    // The level is read again here, so a change during the routine can leave an entry line without
    // its exit line, or the reverse.
    if (m_trace != nullptr && m_trace->getLevel() >= m_level) {
        m_trace->ftrace(m_level, m_file, m_line, "API EXIT:  %s%s", indentSpace(),
                        m_routine ? m_routine : "");
    }
    // Runs after the exit line, so that entry and exit get the same indentation, and runs even if
    // the level has dropped since.
    decrementNestingLevel();
    releaseResources();
}

void GTWDebugRoutineTrace::init(uint32_t level, const char* file, int line, const char* routine,
                                const char* detail) {
    m_level = level;
    m_file = file ? file : "<unknown>";
    m_line = line;
    m_routine = routine;
    m_detail = detail;
    m_incremented = false;
    m_entryText = nullptr;
    m_exitText = nullptr;
}

int32_t GTWDebugRoutineTrace::nestingLevel() {
    return t_depth;
}

void GTWDebugRoutineTrace::incrementNestingLevel() {
    ++t_depth;
    m_incremented = true;
}

void GTWDebugRoutineTrace::decrementNestingLevel() {
    // Only an object that raised the depth lowers it, and only once. With an enabled outer trace
    // at depth 1, a disabled inner one ends and the depth stays 1.
    if (m_incremented && t_depth > 0) {
        --t_depth;
        m_incremented = false;
    }
}

const char* GTWDebugRoutineTrace::indentSpace() {
    size_t n = t_depth > 1 ? static_cast<size_t>(4 * (t_depth - 1)) : 0;
    // The returned pointer is into this thread's string and holds until the next call on the same
    // thread. Depth 3 gives 8 blanks.
    t_indent.assign(n, ' ');
    return t_indent.c_str();
}

const char* GTWDebugRoutineTrace::complexEntryFormat() {
    if (m_entryText == nullptr) {
        std::string s = "API ENTRY: ";
        s += indentSpace();
        s += m_routine ? m_routine : "";
        if (m_detail) {
            s += ": ";
            s += m_detail;
        }
        m_entryText = strdup(s.c_str());
        if (m_entryText == nullptr)
            return "%sAPI ENTRY: %s%s";
    }
    return m_entryText;
}

void GTWDebugRoutineTrace::releaseResources() {
    free(m_entryText);
    free(m_exitText);
    m_entryText = m_exitText = nullptr;
}

void GTWDebugRoutineTrace::shutdown() {
    // The swap frees the buffer, which clear need not do; only the calling thread's string is
    // affected.
    std::string().swap(t_indent);
}

GTWDebugTrace::GTWDebugTrace(GTWTrace* trace, uint32_t level, const char* file, int line,
                             const char* format, ...)
    : GTWDebugTrace(trace, level, file, line) {
    va_list ap;
    va_start(ap, format);
    write(format, ap);
    va_end(ap);
}

GTWDebugTrace::GTWDebugTrace(GTWTrace* trace, uint32_t level, const char* format, ...)
    : GTWDebugTrace(trace, level) {
    va_list ap;
    va_start(ap, format);
    write(format, ap);
    va_end(ap);
}

void GTWDebugTrace::trace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write(format, ap);
    va_end(ap);
}

void GTWDebugTrace::write(const char* format, va_list args) {
    if (m_trace == nullptr || m_trace->getLevel() < m_level)
        return;
    char* text = nullptr;
    if (gtw_vasprintf(&text, format, args) < 0 || text == nullptr)
        return;
    // Goes to trace, not ftrace, since the text is already formatted and a percent sign in it must
    // not be interpreted again.
    m_trace->trace(m_level, m_file, m_line, text, -1);
    gtw_asprintf_free(text);
}
