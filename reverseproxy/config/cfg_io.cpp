/*
 * Turns message identifiers into text and delivers it to the log file, the user or the
 * serviceability library. vformatMessage does the lookup; the member functions pass the finished
 * string to writeLine, showText or both, and showError adds routing by catalogue and severity.
 * Finished text is not used as a format again, so a percent sign in a path stays as it is.
 */
#include "reverseproxy/config/cfg_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webmsg/webmsg.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kFileNotOpened = 0x389D51C5;  // NTXCF0453E
constexpr uint32_t kFileNotClosed = 0x389D51C6;  // NTXCF0454E

// Measures first and prints second. A pass uses up its argument list, so the measuring one works
// on a copy. The extra byte holds the terminating null and is cut off again; a formatting error
// returns the raw text.
std::string vformatText(const char* text, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    if (n < 0)
        return text;
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), text, ap);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The handle of the catalogue a message belongs to: the program's own, or the runtime's
// "wwm" and "wkq" for the five of theirs the program shows.
dce_svc_handle_t* handleOf(uint32_t id) {
    // The upper 20 bits select the catalogue: 0x389D51C5 gives 0x389D5000, matches neither test
    // and gets the program's own handle.
    if ((id & 0xFFFFF000u) == 0x38CFC000u)
        return &webmisc_svc_handle;
    if ((id & 0xFFFFF000u) == 0x38AD5000u)
        return &webcore_svc_handle;
    return &vrweb_cfg_svc_handle;
}

uint32_t severityOf(const std::string& text) {
    // "NTXCF0462E   ...": the letter after the ten-character identifier.
    char letter = text.size() >= 10 ? text[9] : 'E';
    switch (letter) {
        case 'W':
            return VRW_SVC_WARNING;
        case 'I':
        case 'N':
            return VRW_SVC_NOTICE;
        default:
            return VRW_SVC_ERROR;
    }
}

}  // namespace

// Tries the catalogue, then the built-in text, then a line with the bare number. The catalogue
// works on a copy because the built-in text may still need ap; a caller that needs its arguments
// again has to pass a copy too.
std::string vformatMessage(uint32_t id, va_list ap) {
    // The catalogues answer once the message set-up has registered them.
    if (vrweb_cfg_svc_handle != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        char* text = webmsg_oslocale_vsprintf(nullptr, id, copy);
        va_end(copy);
        if (text != nullptr) {
            std::string out = text;
            std::free(text);
            return out;
        }
    }
    const char* builtin = vrweb_builtin_msg_text(id);
    if (builtin == nullptr) {
        char unknown[40];
        std::snprintf(unknown, sizeof unknown, "Unknown message 0x%8.8x", id);
        return unknown;
    }
    return vformatText(builtin, ap);
}

std::string formatMessage(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    std::string out = vformatMessage(id, ap);
    va_end(ap);
    return out;
}

WebConfigIO::WebConfigIO(const std::string& logPath) : m_path(logPath) {
    // A failure is printed directly, since showText is pure virtual and cannot be called while the
    // base class is being constructed.
    m_log = std::fopen(logPath.c_str(), "ae");
    if (m_log == nullptr) {
        std::fprintf(stdout, "%s\n", formatMessage(kFileNotOpened, logPath.c_str(), errno).c_str());
        std::fflush(stdout);
    }
}

WebConfigIO::~WebConfigIO() {
    if (m_log != nullptr && std::fclose(m_log) != 0) {
        std::fprintf(stdout, "%s\n", formatMessage(kFileNotClosed, m_path.c_str(), errno).c_str());
        std::fflush(stdout);
    }
}

// Ends the text with one newline whether or not the message brought its own, and flushes at once
// so that a later crash does not lose the line.
void WebConfigIO::writeLine(std::string line) {
    if (m_log == nullptr)
        return;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m_log);
    std::fflush(m_log);
}

void WebConfigIO::trace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformatText(format, ap);
    va_end(ap);
    writeLine(std::move(text));
}

void WebConfigIO::logMessage(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    std::string text = vformatMessage(id, ap);
    va_end(ap);
    writeLine(std::move(text));
}

void WebConfigIO::showMessage(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    std::string text = vformatMessage(id, ap);
    va_end(ap);
    showText(text);
}

void WebConfigIO::showAndLogMessage(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    std::string text = vformatMessage(id, ap);
    va_end(ap);
    // Showing comes first, because writeLine takes the string over.
    showText(text);
    writeLine(std::move(text));
}

void WebConfigWindowsIO::showText(const std::string& text) {
    m_ui.messageBox(text, "", mfc::Buttons::Ok);
}

// The arguments are read twice, for the box and for the routing, hence the copy. While the
// catalogue's handle is still null, the text goes to standard error instead.
void showError(mfc::Backend& ui, uint32_t id, const char* argtypes, ...) {
    va_list ap;
    va_start(ap, argtypes);
    va_list copy;
    va_copy(copy, ap);
    std::string text = vformatMessage(id, copy);
    va_end(copy);
    ui.messageBox(text, "", mfc::Buttons::Ok, mfc::Dialog::Icon::Error);
    dce_svc_handle_t* handle = handleOf(id);
    if (*handle != nullptr) {
        ks_svc_vprintf_withfile(*handle, __FILE__, __LINE__, argtypes, 0, severityOf(text), id, ap);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    va_end(ap);
}

// Hands in one rule per level, such as ERROR:FILE:/x/a.log:-;STDOUT:-, and stops at the first
// refusal, when earlier levels have already been handed in.
bool setLogRouting(const std::string& logPath) {
    for (const char* level : {"FATAL", "ERROR", "WARNING", "NOTICE"}) {
        std::string rule = std::string(level) + ":FILE:" + logPath + ":-;STDOUT:-";
        error_status_t st = 0;
        ks_svc_routing(rule.c_str(), &st);
        if (st != 0)
            return false;
    }
    return true;
}

}  // namespace vrwebcfg
