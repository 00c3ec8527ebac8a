// Log writers: a line of text with a severity, its source file and line and the name of the
// component that wrote it. GTWLog writes to standard output, GTWFileLog appends to a file,
// GTWSvcLog hands trace lines to a serviceability sub-component and GTWVRTraceLog to a
// component of the trace library.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/vraudutl/trace.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/buffers/string.h"

enum GTWLogSeverity : int {
    GTW_LOG_INFO = 0,
    GTW_LOG_WARNING = 1,
    GTW_LOG_ERROR = 2,
    GTW_LOG_TRACE0 = 3,  // trace at level 0; GTW_LOG_TRACE0 + n is level n (up to 9)
    GTW_LOG_TRACE9 = 12,
};

// The seven-character word a line prints for the severity.
const char* gtw_log_severity_word(int severity);

class GTWLog {
  public:
    explicit GTWLog(bool utf8 = false) : m_utf8(utf8) {}
    virtual ~GTWLog() = default;

    // UTF-8 text; a negative length takes the text up to its NUL.
    virtual void log(int severity, const char* file, int line, const char* component,
                     const char* text, int32_t length);
    virtual void log(int severity, const char* file, int line, const char* component,
                     const GTWLCPStringRef& text);
    virtual void log(int severity, const char* file, int line, const char* component,
                     const GTWStringRef& text);
    virtual void logLCP(int severity, const char* file, int line, const char* component,
                        const char* text, int32_t length);
    virtual void flog(int severity, const char* file, int line, const char* component,
                      const char* format, ...);
    virtual void flog(int severity, const char* file, int line, const char* component,
                      const char* format, va_list args);
    virtual void flogLCP(int severity, const char* file, int line, const char* component,
                         const char* format, ...);
    virtual void flogLCP(int severity, const char* file, int line, const char* component,
                         const char* format, va_list args);

    // The current local time as YYYY-MM-DD-hh:mm:ss.mmm+hh:mm with the local zone's offset
    // from UTC; buffer of at least 30 bytes.
    static void getTimeString(char* buffer);

    bool wantsUTF8() const { return m_utf8; }

  protected:
    // Writes the line; the text is already in the log's encoding.
    virtual void logImpl(int severity, const char* file, int line, const char* component,
                         const GTWStringRefT<char>& text);
    // The whole line as the base class and GTWFileLog write it.
    static std::string formatLine(int severity, const char* file, int line, const char* component,
                                  const GTWStringRefT<char>& text);

  private:
    bool m_utf8;
};

class GTWFileLog : public GTWLog {
  public:
    GTWFileLog() : GTWLog(false) {}
    explicit GTWFileLog(const char* path);
    explicit GTWFileLog(const GTWLCPStringRef& path);
    ~GTWFileLog() override;
    GTWFileLog(const GTWFileLog&) = delete;
    GTWFileLog& operator=(const GTWFileLog&) = delete;

    // Closes the current stream and opens the path for appending, unbuffered; on failure the
    // log has no stream and drops its lines. A line after the file was renamed (a log
    // rotation) or removed goes to a new file of the path.
    void open(const char* path);
    bool isOpen() const { return m_stream != nullptr; }

  protected:
    void logImpl(int severity, const char* file, int line, const char* component,
                 const GTWStringRefT<char>& text) override;

  private:
    void followRename();

    FILE* m_stream = nullptr;
    std::string m_path;
};

class GTWSvcLog : public GTWLog {
  public:
    GTWSvcLog(dce_svc_handle_t handle, int32_t index)
        : GTWLog(false), m_handle(handle), m_index(index) {}

  protected:
    // Trace lines only, when the sub-component's debug level admits them.
    void logImpl(int severity, const char* file, int line, const char* component,
                 const GTWStringRefT<char>& text) override;

  private:
    dce_svc_handle_t m_handle;
    int32_t m_index;
};

class GTWVRTraceLog : public GTWLog {
  public:
    explicit GTWVRTraceLog(const char* component);

  protected:
    // Trace lines only, when the trace library's level of the component admits them.
    void logImpl(int severity, const char* file, int line, const char* component,
                 const GTWStringRefT<char>& text) override;

  private:
    ks_trace_component_public* m_record = nullptr;
};
