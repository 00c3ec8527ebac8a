#include "webplugin/config/config.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serviceability/base/gtw_printf.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/trace/log.h"

bool GTWConfig::s_force = false;
bool GTWConfig::s_forceAsked = false;
bool GTWConfig::s_interactive = true;

namespace {

constexpr uint32_t kForceQuestion = 0x35E1E0A5u;

// Opens one log for appending, created owner-only; null when it cannot be opened.
FILE* openLog(const char* dir, const char* name) {
    if (dir == nullptr) {
        return nullptr;
    }
    std::string path = std::string(dir) + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

// The text in the process's local code set; false when it has no form there.
bool toLocal(const char* utf8, std::string* out) {
    const char* cs = nl_langinfo(CODESET);
    if (cs == nullptr || strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0) {
        *out = utf8;
        return true;
    }
    iconv_t cd = iconv_open(cs, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    size_t inLeft = std::strlen(utf8);
    std::string buf(inLeft * 4 + 4, '\0');
    char* in = const_cast<char*>(utf8);
    char* o = buf.data();
    size_t outLeft = buf.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) {
        return false;
    }
    out->assign(buf.data(), buf.size() - outLeft);
    return true;
}

}  // namespace

std::string GTWConfigIO::localText(const char* utf8) {
    std::string local;
    return toLocal(utf8, &local) ? local : std::string(utf8);
}

GTWConfigIO::GTWConfigIO() {
    const char* dir = gtw_get_path(GTW_STATS_LOG_DIR);
    m_localLog = openLog(dir, "msg__ksgtwcfg.log");
    m_utf8Log = openLog(dir, "msg__ksgtwcfg_utf8.log");
    char when[64];
    GTWLog::getTimeString(when);
    std::string header = std::string("\n---------------------------------------------\n") + when +
                         "\n---------------------------------------------\n\n";
    writeLogs(header.c_str(), true);
}

GTWConfigIO::~GTWConfigIO() {
    if (m_localLog != nullptr) {
        std::fclose(m_localLog);
    }
    if (m_utf8Log != nullptr) {
        std::fclose(m_utf8Log);
    }
}

void GTWConfigIO::writeLogs(const char* utf8, bool utf8WhenUnconvertible) {
    if (m_utf8Log != nullptr) {
        std::fputs(utf8, m_utf8Log);
        std::fflush(m_utf8Log);
    }
    if (m_localLog != nullptr) {
        std::string local;
        if (toLocal(utf8, &local)) {
            std::fputs(local.c_str(), m_localLog);
        } else if (utf8WhenUnconvertible) {
            std::fputs(utf8, m_localLog);
        }
        std::fflush(m_localLog);
    }
}

void GTWConfigIO::logMessage(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    vlogMessage(id, ap);
    va_end(ap);
}

void GTWConfigIO::vlogMessage(uint32_t id, va_list ap) {
    char* text = ks_vsprintf_utf8(id, ap);
    if (text == nullptr) {
        return;
    }
    writeLogs(text, true);
    ks_free(text);
}

void GTWConfigIO::log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void GTWConfigIO::vlog(const char* fmt, va_list ap) {
    char* text = nullptr;
    if (gtw_vasprintf_utf8(&text, fmt, ap) < 0 || text == nullptr) {
        return;
    }
    writeLogs(text, false);
    std::free(text);
}

void GTWConfigIO::trace(const char* fmt, ...) {
    if (!m_debug) {
        return;
    }
    log("%s", "[DEBUG] ");
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
    log("%s", "\n");
}

uint32_t GTWConfigIO::promptCredentials(uint32_t nameId, uint32_t passwordId, std::string& name,
                                        std::string& password) {
    if (uint32_t st = promptString(nameId, name, false); st != 0) {
        return st;
    }
    return promptString(passwordId, password, true);
}

uint32_t GTWConfig::askForce() {
    if (m_io == nullptr) {
        return GTWCFG_S_NOT_INIT;
    }
    if (s_force || s_forceAsked) {
        return 0;
    }
    s_forceAsked = true;
    return m_io->askYesNo(kForceQuestion, &s_force);
}

bool gtwcfg_find_option(GTWCmdLine& cmdLine, const char* name, std::string* value) {
    GTWStringRef ref;
    if (cmdLine.findOption(GTWString(name), ref) != 0) {
        return false;
    }
    if (value != nullptr) {
        value->assign(ref.getData() != nullptr ? ref.getData() : "", ref.getLen());
    }
    return true;
}

void gtwcfg_validated(GTWCmdLine& cmdLine, const char* name) {
    cmdLine.validated(GTWString(name));
}

bool gtwcfg_equals_nocase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0 && a.size() == std::strlen(b);
}
