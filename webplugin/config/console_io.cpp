/*
 * Shows messages and menus on standard output, reads answers from standard input and copies both
 * to the logs. The public choose methods hand either texts or catalogue ids to a shared loop,
 * which prints the menu, reads a line and asks again until the answer is valid or cancelled.
 * m_lineOpen ties the output methods together: message() sets it, print() and a read answer clear
 * it, and error() looks at it before writing. A prompt is therefore a message() followed by
 * print(), which continues the same line.
 */
#include "webplugin/config/console_io.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serviceability/base/gtw_printf.h"
#include "serviceability/svc/ks_svc.h"

namespace {

constexpr uint32_t kMenuPromptOne = 0x35E1E091u;
constexpr uint32_t kMenuPromptSeveral = 0x35E1E090u;
constexpr uint32_t kNotValid = 0x35E1E092u;

void stripLineEnd(std::string* line) {
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
        line->pop_back();
    }
}

}  // namespace

GTWConfigConsoleIO::~GTWConfigConsoleIO() { endOpenLine(); }

void GTWConfigConsoleIO::endOpenLine() {
    if (m_lineOpen) {
        print("%s", "\n");
    }
}

// Decorations continue the line on purpose (a menu item after its number, the default after
// a question).
void GTWConfigConsoleIO::print(const char* fmt, ...) {
    m_lineOpen = false;
    va_list ap;
    va_start(ap, fmt);
    char* text = nullptr;
    int32_t n = gtw_vasprintf_utf8(&text, fmt, ap);
    va_end(ap);
    // Without a converted text the raw format goes to both outputs. The argument list is started
    // anew for each, because a va_list cannot be walked again after vfprintf has used it.
    if (n < 0 || text == nullptr) {
        va_start(ap, fmt);
        std::vfprintf(stdout, fmt, ap);
        va_end(ap);
        va_start(ap, fmt);
        vlog(fmt, ap);
        va_end(ap);
        return;
    }
    std::fputs(text, stdout);
    log("%s", text);
    std::free(text);
}

bool GTWConfigConsoleIO::readLine(std::string* line, bool logged) {
    std::fflush(stdout);
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        // Text stops at 199 units so that the line feed still fits as the 200th. The rest of the
        // line is read and dropped; left in the stream, it would answer the next question.
        if (line->size() < GTWCFG_ANSWER_UNITS - 1 || c == '\n') {
            line->push_back(static_cast<char>(c));
        }
        if (c == '\n') {
            break;
        }
    }
    if (!any) {
        return false;
    }
    m_lineOpen = false;  // the answer ended the line
    // A line cut at the answer's size ends with whole characters.
    if (line->size() >= GTWCFG_ANSWER_UNITS - 1) {
        // Steps back over continuation bytes to the last lead byte and drops that character if its
        // bytes are incomplete. After 198 letters and the first byte of a two-byte character, body
        // is 199 and one byte of the needed two is there, so 198 letters remain.
        size_t body = line->back() == '\n' ? line->size() - 1 : line->size();
        size_t start = body;
        while (start > 0 && (static_cast<unsigned char>((*line)[start - 1]) & 0xC0) == 0x80) {
            --start;
        }
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>((*line)[start - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && body - (start - 1) < need) {
                line->erase(start - 1, body - (start - 1));
            }
        }
    }
    if (logged) {
        log("%s", line->c_str());
    }
    return true;
}

uint32_t GTWConfigConsoleIO::error(const char* text) {
    endOpenLine();
    std::fflush(stdout);
    std::fprintf(stderr, " ERROR %s\n", localText(text).c_str());
    std::fflush(stderr);
    log("%s", text);
    return 0;
}

uint32_t GTWConfigConsoleIO::message(uint32_t id, ...) {
    va_list ap;
    va_start(ap, id);
    char* text = ks_vsprintf_utf8(id, ap);
    va_end(ap);
    if (text == nullptr) {
        return 0;
    }
    // A text that begins with its own line feed ends the open line by itself; ending it here too
    // would leave an empty line.
    if (text[0] != '\n') {
        endOpenLine();
    }
    std::fputs(localText(text).c_str(), stdout);
    std::fflush(stdout);
    writeLogs(text, true);
    size_t n = std::strlen(text);
    m_lineOpen = n > 0 && text[n - 1] != '\n';
    ks_free(text);
    return 0;
}

uint32_t GTWConfigConsoleIO::newLine() {
    print("%s", "\n");
    return 0;
}

// The value passed in is the default shown in brackets. It stays as it was on an empty line and on
// cancellation; an unknown word repeats the whole question.
uint32_t GTWConfigConsoleIO::askYesNo(uint32_t id, bool* answer) {
    for (;;) {
        message(id);
        print(" (y/n) [%s] : ", *answer ? "y" : "n");
        std::string line;
        if (!readLine(&line, true)) {
            return GTWCFG_S_CANCELLED;
        }
        stripLineEnd(&line);
        if (line.empty()) {
            return 0;
        }
        int yn = gtwcfg_yes_no(line.c_str());
        if (yn >= 0) {
            *answer = yn == 1;
            return 0;
        }
    }
}

void GTWConfigConsoleIO::showMenu(uint32_t titleId, const char* const* items,
                                  const uint32_t* ids, uint32_t promptId, size_t* count) {
    message(titleId);
    size_t n = 0;
    if (ids != nullptr) {
        for (; ids[n] != GTWCFG_END_OF_IDS; ++n) {
            print("\t%d. ", static_cast<int>(n + 1));
            message(ids[n]);
        }
    } else {
        for (; items[n] != nullptr; ++n) {
            print("\t%d. %s\n", static_cast<int>(n + 1), items[n]);
        }
    }
    message(promptId);
    *count = n;
}

uint32_t GTWConfigConsoleIO::chooseOneOf(uint32_t titleId, const char* const* items,
                                         const uint32_t* ids, uint32_t* index) {
    for (;;) {
        size_t n = 0;
        showMenu(titleId, items, ids, kMenuPromptOne, &n);
        std::string line;
        if (!readLine(&line, true)) {
            return GTWCFG_S_CANCELLED;
        }
        // Compared with the line feed still on, so "X" or "x " does not cancel but falls through
        // to the number check.
        if (line == "x\n") {
            return GTWCFG_S_CANCELLED;
        }
        // A line without a number parses as 0 and becomes -1 here, so it is refused like an answer
        // beyond the menu.
        long i = gtwcfg_leading_number(line.c_str()) - 1;
        if (i < 0 || static_cast<size_t>(i) >= n) {
            message(kNotValid);
            continue;
        }
        *index = static_cast<uint32_t>(i);
        return 0;
    }
}

uint32_t GTWConfigConsoleIO::chooseOne(uint32_t titleId, const char* const* items,
                                       uint32_t* index) {
    return chooseOneOf(titleId, items, nullptr, index);
}

uint32_t GTWConfigConsoleIO::chooseOneById(uint32_t titleId, const uint32_t* ids,
                                           uint32_t* index) {
    return chooseOneOf(titleId, nullptr, ids, index);
}

uint32_t GTWConfigConsoleIO::chooseSeveralOf(uint32_t titleId, const char* const* items,
                                             const uint32_t* ids, std::string& indexes) {
    for (;;) {
        size_t n = 0;
        showMenu(titleId, items, ids, kMenuPromptSeveral, &n);
        std::string line;
        if (!readLine(&line, true)) {
            return GTWCFG_S_CANCELLED;
        }
        if (line == "x\n") {
            return GTWCFG_S_CANCELLED;
        }
        if (line == "all\n") {
            indexes.clear();
            for (size_t i = 0; i < n; ++i) {
                indexes += std::to_string(i) + " ";
            }
            return 0;
        }
        stripLineEnd(&line);
        if (gtwcfg_parse_index_list(line.c_str(), n, &indexes)) {
            return 0;
        }
        // The parser may have stored some indexes before it met the bad item, as with "1,9" in a
        // menu of three. Clearing them keeps a later cancel from returning half a list.
        indexes.clear();
        message(kNotValid);
    }
}

uint32_t GTWConfigConsoleIO::chooseSeveral(uint32_t titleId, const char* const* items,
                                           std::string& indexes) {
    return chooseSeveralOf(titleId, items, nullptr, indexes);
}

uint32_t GTWConfigConsoleIO::chooseSeveralById(uint32_t titleId, const uint32_t* ids,
                                               std::string& indexes) {
    return chooseSeveralOf(titleId, nullptr, ids, indexes);
}

uint32_t GTWConfigConsoleIO::promptString(uint32_t id, std::string& value, bool hidden) {
    if (id != 0) {
        message(id);
        if (!hidden && !value.empty()) {
            print(" [%s]", value.c_str());
        }
        print("%s", " : ");
    }
    struct termios saved {};
    bool echoOff = false;
    if (hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards what was typed before echo went off. The saved settings are put
        // back below only if this change succeeded.
        echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::string line;
    bool got = readLine(&line, !hidden);
    if (got && hidden) {
        log("%s", "****\n");
    }
    // The user's Enter was not echoed, so the line feed is printed here to keep later output off
    // the prompt's line.
    if (echoOff) {
        print("%s", "\n");
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (!got) {
        return GTWCFG_S_CANCELLED;
    }
    // A bare line feed keeps the caller's value, including a hidden one that the prompt did not
    // show.
    if (line != "\n") {
        stripLineEnd(&line);
        value = line;
    }
    return 0;
}

uint32_t GTWConfigConsoleIO::promptNumber(uint32_t id, uint32_t* value) {
    if (id != 0) {
        message(id);
        // 0xFFFFFFFF means that the caller has no default, so no brackets are shown.
        if (*value != 0xFFFFFFFFu) {
            print(" [%d]", static_cast<int>(*value));
        }
        print("%s", " : ");
    }
    std::string line;
    if (!readLine(&line, true)) {
        return GTWCFG_S_CANCELLED;
    }
    if (line != "\n") {
        *value = static_cast<uint32_t>(gtwcfg_leading_number(line.c_str()));
    }
    return 0;
}
