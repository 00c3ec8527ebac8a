// The two interfaces of the plug-in configuration programs. GTWConfig is what every
// configurator implements; GTWConfigIO is how the engine and the configurators talk to the
// user, and it owns the configuration log (msg__ksgtwcfg.log in the local code page and
// msg__ksgtwcfg_utf8.log in UTF-8, both under the installation's log directory, owner-only).
// One thread drives both; nothing here locks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/sundry/command_line.h"

// Statuses of the configuration programs and the plug-in that the engine and pages pass.
inline constexpr uint32_t GTWCFG_S_BACK = 0x35E1E1A5u;
inline constexpr uint32_t GTWCFG_S_CANCELLED = 0x35E1E195u;
inline constexpr uint32_t GTWCFG_S_BAD_ARGS = 0x35E1E0C1u;
inline constexpr uint32_t GTWCFG_S_NOT_SUPPORTED = 0x35F02001u;
inline constexpr uint32_t GTWCFG_S_NOT_INIT = 0x35F02010u;
inline constexpr uint32_t GTWCFG_S_NO_MEMORY = 0x35F0200Cu;
inline constexpr uint32_t GTWCFG_S_NOT_AVAILABLE = 0x35F02002u;
inline constexpr uint32_t GTWCFG_S_START_FAILED = 0x35E1E04Bu;
inline constexpr uint32_t GTWCFG_S_STOP_FAILED = 0x35E1E04Du;
inline constexpr uint32_t GTWCFG_S_ALREADY_CONFIGURED = 0x35E1E0F0u;

// The end marks of the choice lists.
inline constexpr uint32_t GTWCFG_END_OF_IDS = 0xFFFFFFFFu;

class GTWConfigIO {
  public:
    GTWConfigIO();
    GTWConfigIO(const GTWConfigIO&) = delete;
    GTWConfigIO& operator=(const GTWConfigIO&) = delete;
    virtual ~GTWConfigIO();

    virtual uint32_t error(const char* text) = 0;
    virtual uint32_t message(uint32_t id, ...) = 0;
    virtual uint32_t newLine() { return 0; }
    // *answer: the default on entry, the answer on return.
    virtual uint32_t askYesNo(uint32_t id, bool* answer) = 0;
    // items end with a null; *index is 0-based.
    virtual uint32_t chooseOne(uint32_t titleId, const char* const* items, uint32_t* index) = 0;
    // indexes receives the chosen 0-based indexes, each followed by one blank.
    virtual uint32_t chooseSeveral(uint32_t titleId, const char* const* items,
                                   std::string& indexes) = 0;
    virtual uint32_t chooseSeveralById(uint32_t titleId, const uint32_t* ids,
                                       std::string& indexes) = 0;
    virtual uint32_t chooseOneById(uint32_t titleId, const uint32_t* ids, uint32_t* index) = 0;
    // value: the default on entry, the answer on return. Hidden input is neither echoed nor
    // logged.
    virtual uint32_t promptString(uint32_t id, std::string& value, bool hidden) = 0;
    // 0xFFFFFFFF on entry: no default.
    virtual uint32_t promptNumber(uint32_t id, uint32_t* value) = 0;
    // A name and its password as one question (the password hidden); the console asks them
    // one after the other.
    virtual uint32_t promptCredentials(uint32_t nameId, uint32_t passwordId, std::string& name,
                                       std::string& password);
    virtual uint32_t flushMessages() { return 0; }

    // A progress message of the engine: the console shows it; a dialog front end only logs
    // it, the user watching its progress window instead.
    virtual uint32_t progress(uint32_t id) { return message(id); }
    // The long configure or unconfigure step whose progress message is id begins, or is over.
    virtual void beginStep(uint32_t id) { (void)id; }
    virtual void endStep() {}

    // Describes the page of the next question: whether the user may go back from it
    // (answered 0x35E1E1A5), and the items it shows chosen at first (a comma list of their
    // texts). The console offers neither; the next question takes the description and
    // clears it.
    void setPage(bool backAllowed, std::string preselected = {}) {
        m_pageBack = backAllowed;
        m_pagePreselected = std::move(preselected);
    }

    // Writes to the logs only.
    void logMessage(uint32_t id, ...);
    void vlogMessage(uint32_t id, va_list ap);
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vlog(const char* fmt, va_list ap);
    // "[DEBUG] " lines, in debug mode only.
    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    void setBuffered(bool on) { m_buffered = on; }
    bool isBuffered() const { return m_buffered; }
    void setDebug(bool on) { m_debug = on; }
    bool isDebug() const { return m_debug; }

    // The text in the process's local code set, or the UTF-8 text when it has no form there.
    static std::string localText(const char* utf8);

  protected:
    // Writes UTF-8 text to both logs; toLocalOnFailure: write the UTF-8 text to the local
    // log when it has no local form.
    void writeLogs(const char* utf8, bool utf8WhenUnconvertible);

    // The description of the page being asked, cleared for the next question.
    void takePage(bool* backAllowed, std::string* preselected) {
        *backAllowed = m_pageBack;
        *preselected = std::move(m_pagePreselected);
        m_pageBack = false;
        m_pagePreselected.clear();
    }

  private:
    bool m_pageBack = false;
    std::string m_pagePreselected;
    FILE* m_localLog = nullptr;
    FILE* m_utf8Log = nullptr;
    bool m_buffered = false;
    bool m_debug = false;
};

class GTWConfig {
  public:
    virtual ~GTWConfig() = default;
    virtual uint32_t configure(bool firstConfiguration) = 0;
    virtual uint32_t restartWebServer() { return GTWCFG_S_NOT_SUPPORTED; }
    virtual uint32_t processOptions(bool configuring, bool firstConfiguration,
                                    GTWCmdLine& cmdLine) = 0;
    virtual uint32_t requestInformation(bool configuring, bool firstConfiguration) = 0;
    virtual uint32_t unconfigure(bool completely) = 0;
    virtual bool needsInformation(bool configuring, bool firstConfiguration) {
        (void)configuring;
        (void)firstConfiguration;
        return false;
    }

    uint32_t setIO(GTWConfigIO* io) {
        m_io = io;
        return 0;
    }
    GTWConfigIO* getIO() const { return m_io; }
    void setHasPreviousPage(bool on) { m_hasPreviousPage = on; }
    bool hasPreviousPage() const { return m_hasPreviousPage; }

    static void setForce(bool on) { s_force = on; }
    static bool getForce() { return s_force; }
    static void setInteractive(bool on) { s_interactive = on; }
    static bool isInteractive() { return s_interactive; }
    // Asks once per process whether to force the unconfiguration.
    uint32_t askForce();
    // Back to the state of a new process (for a second run in one process).
    static void resetStatics() {
        s_force = false;
        s_forceAsked = false;
        s_interactive = true;
    }

  protected:
    GTWConfig() = default;

    GTWConfigIO* m_io = nullptr;
    bool m_hasPreviousPage = false;

  private:
    static bool s_force;
    static bool s_forceAsked;
    static bool s_interactive;
};

// Option helpers over the UTF-8 view of the command line.
// True and the value when the option is given.
bool gtwcfg_find_option(GTWCmdLine& cmdLine, const char* name, std::string* value);
void gtwcfg_validated(GTWCmdLine& cmdLine, const char* name);
// Case-blind ASCII comparison, as the option values are compared.
bool gtwcfg_equals_nocase(const std::string& a, const char* b);
