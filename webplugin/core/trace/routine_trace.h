// Structured trace lines: routine entry and exit lines indented by the calling thread's routine
// nesting depth, and one-shot printf-style lines.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "webplugin/core/trace/trace.h"

// Meant to live on the stack for the length of a routine: construction marks the entry,
// destruction the exit. It must be destroyed on the thread that built it, because the depth it
// raised belongs to that thread.
class GTWDebugRoutineTrace {
  public:
    GTWDebugRoutineTrace(GTWTrace* trace, uint32_t level, const char* file, int line,
                         const char* routine);
    GTWDebugRoutineTrace(GTWTrace* trace, uint32_t level, const char* routine);
    virtual ~GTWDebugRoutineTrace();
    // A copy would free the same m_entryText twice and lower the depth a second time.
    GTWDebugRoutineTrace(const GTWDebugRoutineTrace&) = delete;
    GTWDebugRoutineTrace& operator=(const GTWDebugRoutineTrace&) = delete;

    virtual int32_t nestingLevel();
    virtual void incrementNestingLevel();
    virtual void decrementNestingLevel();
    // 4 x (depth - 1) blanks; empty for a depth of 0 or 1.
    virtual const char* indentSpace();

    static const char* simpleEntryFormat() { return "API ENTRY: %s%s"; }
    // EXIT is followed by two blanks, so routine names line up with those of the ENTRY lines.
    static const char* simpleExitFormat() { return "API EXIT:  %s%s"; }
    static const char* complexExitFormat() { return "API EXIT:  %s%s: %s"; }
    // "API ENTRY: " + indentation + routine (+ ": " + detail), composed once.
    const char* complexEntryFormat();
    const char* exitString() { return ""; }
    void releaseResources();

    static void initOnce() {}
    static void shutdown();

  protected:
    void init(uint32_t level, const char* file, int line, const char* routine, const char* detail);

  private:
    // True while this object accounts for one step of the thread's depth.
    bool m_incremented = false;
    // Not owned, may be null, and must outlive this object because the destructor uses it.
    GTWTrace* m_trace;
    uint32_t m_level = 0;
    // This pointer and m_file are kept without a copy, so the strings must last until the exit
    // line; literals and __FILE__ do.
    const char* m_routine = nullptr;
    const char* m_file = "<unknown>";
    int m_line = 0;
    const char* m_detail = nullptr;
    char* m_entryText = nullptr;
    char* m_exitText = nullptr;
};

class GTWDebugTrace {
  public:
    // Writes one line at once when the component is enabled at the level.
    GTWDebugTrace(GTWTrace* trace, uint32_t level, const char* file, int line, const char* format,
                  ...) __attribute__((format(printf, 6, 7)));
    GTWDebugTrace(GTWTrace* trace, uint32_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    virtual ~GTWDebugTrace() = default;
    virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  protected:
    // Sets the fields without writing a line. The public constructors delegate to it and then
    // write, and a derived class can use it and call trace later.
    GTWDebugTrace(GTWTrace* trace, uint32_t level, const char* file, int line)
        : m_trace(trace), m_level(level), m_file(file), m_line(line) {}
    GTWDebugTrace(GTWTrace* trace, uint32_t level)
        : m_trace(trace), m_level(level), m_file("<unknown>"), m_line(0) {}

  private:
    void write(const char* format, va_list args);
    GTWTrace* m_trace;
    uint32_t m_level;
    const char* m_file;
    int m_line;
};

// Declares a variable that lasts to the end of the enclosing scope, so it must stand as a
// statement of its own in that scope; twice in one scope is a redefinition.
#define GTW_ROUTINE_TRACE(t, level, routine) \
    GTWDebugRoutineTrace gtw_routine_trace_((t), (level), __FILE__, __LINE__, (routine))
