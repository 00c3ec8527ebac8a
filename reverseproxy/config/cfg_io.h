// How the instance configuration program talks to the user and keeps its configuration log:
// the interaction object (the log file, and message boxes in its dialog form), error boxes
// that are also routed through the serviceability library, and the log routing of the
// program's start.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/mfc/backend.h"

namespace vrwebcfg {

// A catalogue message formatted in the system's locale; before the message set-up its
// built-in text serves. The arguments are the message's own (its "%s" and "%d").
std::string vformatMessage(uint32_t id, va_list ap);
std::string formatMessage(uint32_t id, ...);

class WebConfigIO {
  public:
    // Opens the log for appending; when it cannot, NTXCF0453E goes to standard output and
    // every later write is skipped.
    explicit WebConfigIO(const std::string& logPath);
    // Closes the log (NTXCF0454E on standard output when that fails).
    virtual ~WebConfigIO();
    WebConfigIO(const WebConfigIO&) = delete;
    WebConfigIO& operator=(const WebConfigIO&) = delete;

    bool hasLog() const { return m_log != nullptr; }
    // The formatted text as one line of the log; the result is never a format again.
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The formatted catalogue message as one line of the log.
    void logMessage(uint32_t id, ...);
    virtual void showText(const std::string& text) = 0;
    void showMessage(uint32_t id, ...);
    // Shown, and written to the log.
    void showAndLogMessage(uint32_t id, ...);
    // Shows what was collected; nothing is in this program.
    virtual int flush() { return 0; }

  protected:
    void writeLine(std::string line);

  private:
    std::string m_path;
    FILE* m_log = nullptr;
};

// The dialog form: every shown text in an OK box.
class WebConfigWindowsIO : public WebConfigIO {
  public:
    WebConfigWindowsIO(const std::string& logPath, mfc::Backend& ui)
        : WebConfigIO(logPath), m_ui(ui) {}
    void showText(const std::string& text) override;

  private:
    mfc::Backend& m_ui;
};

// The message in an error box, then routed with its severity (its identifier's last letter)
// through its catalogue's handle, which reaches the log and standard output once the routing
// is set. `argtypes` describes the arguments as the serviceability library wants ("%s%d").
void showError(mfc::Backend& ui, uint32_t id, const char* argtypes, ...);

// Routes fatal, error, warning and notice messages to the log file and standard output;
// false when the serviceability library refuses a rule.
bool setLogRouting(const std::string& logPath);

}  // namespace vrwebcfg
