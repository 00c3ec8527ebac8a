/*
 * Applies recorded changes to a text file in one forward pass. Callers first name the files with
 * setFiles, then put changes into the three lists through addChange, and finally call write, which
 * can run again because the lists are left as they are. addChange keeps each list sorted by line,
 * and write relies on that: it merges the three lists with the input lines and never steps back.
 * Line numbers always refer to the input, whatever earlier changes add or remove.
 */
#include "webplugin/core/file/line_file_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/paths.h"

namespace {

// fgets stores up to 255 bytes plus the terminating null, so a longer line is read, and counted,
// as several lines.
constexpr int kPiece = 256;  // one line is at most 255 bytes

void logOpenFailure(const char* path) {
    gtwcfg_log(GTWCFG_LOG_CONFIG, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35E1E0E9,
               "QLBCO0233E   The file %s could not be opened.\n", path);
}

using Iter = GTWLineFileEditor::ChangeList::Iterator;

// An exhausted list yields the largest value, so the minimum over the three lists picks the
// nearest change still pending.
int32_t lineAt(const Iter& it) {
    return it.atEnd() ? INT32_MAX : (*it)->line;
}

}  // namespace

uint32_t GTWLineFileEditor::setFiles(const char* input, const char* output) {
    if (!m_input.assign(input ? input : "") || !m_output.assign(output ? output : "")) {
        return GTWLFE_S_NO_MEMORY;
    }
    m_initialized = true;
    return 0;
}

uint32_t GTWLineFileEditor::getInputFile(GTWStringRef* file) {
    GTW_ASSERT(file);
    if (!m_initialized) {
        return GTWLFE_S_NOT_INIT;
    }
    file->set(m_input);
    return 0;
}

uint32_t GTWLineFileEditor::getOutputFile(GTWStringRef* file) {
    GTW_ASSERT(file);
    if (!m_initialized) {
        return GTWLFE_S_NOT_INIT;
    }
    file->set(m_output);
    return 0;
}

// Text without a final line feed gets one, so "new" is stored as "new\n". Empty text stays empty:
// as an insertion it writes nothing, as a replacement it drops the line.
uint32_t GTWLineFileEditor::addChange(int32_t line, const char* text, ChangeList& list) {
    auto* change = new FileChange;
    if (change == nullptr) {
        return GTWLFE_S_NO_MEMORY;
    }
    change->line = line;
    bool ok = true;
    if (text != nullptr && *text != '\0') {
        ok = change->text.assign(text);
        if (ok && text[std::strlen(text) - 1] != '\n') {
            ok = change->text.append('\n');
        }
    }
    if (!ok) {
        delete change;
        return GTWLFE_S_NO_MEMORY;
    }
    // Before the first change of a larger line: equal lines keep the order they came in.
    Iter at = list.begin();
    while (!at.atEnd() && (*at)->line <= line) {
        ++at;
    }
    uint32_t st = list.insertBefore(at, change);
    if (st != 0) {
        delete change;
    }
    return st;
}

uint32_t GTWLineFileEditor::write() {
    if (!m_initialized) {
        return GTWLFE_S_NOT_INIT;
    }
    FILE* in = std::fopen(m_input.getData(), "re");
    if (in == nullptr) {
        logOpenFailure(m_input.getData());
        return GTWLFE_S_FILE_OPEN;
    }
    // The temporary file goes into the directory of the output because rename cannot cross file
    // systems. "out.conf" gives "./.lfedit.XXXXXX".
    std::string target = m_output.getData();
    size_t slash = target.rfind('/');
    std::string tmp =
        (slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash)) +
        "/.lfedit.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        logOpenFailure(m_output.getData());
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        std::fclose(in);
        return GTWLFE_S_FILE_OPEN;
    }
    struct stat info {};
    // mkostemp creates the file with mode 0600, so the permissions are taken from the existing
    // output or, failing that, from the input.
    if (stat(target.c_str(), &info) == 0 || stat(m_input.getData(), &info) == 0) {
        fchmod(fd, info.st_mode & 07777);
    }
    char piece[kPiece];
    bool ok = true;
    auto put = [&](const char* text) { ok = ok && std::fputs(text, out) >= 0; };
    Iter ins = m_insertions.begin();
    Iter del = m_deletions.begin();
    Iter rep = m_replacements.begin();
    // next is the number of the line that the following fgets will return; numbering starts at 1.
    int32_t next = 1;
    bool ended = false;
    for (;;) {
        int32_t n = std::min(lineAt(ins), std::min(lineAt(del), lineAt(rep)));
        if (n == INT32_MAX) {
            while (std::fgets(piece, sizeof piece, in) != nullptr) {
                put(piece);
            }
            break;
        }
        for (; next < n; ++next) {
            if (std::fgets(piece, sizeof piece, in) == nullptr) {
                ended = true;
                break;
            }
            put(piece);
        }
        if (ended || std::fgets(piece, sizeof piece, in) == nullptr) {
            ended = true;
            break;
        }
        // Insertions are written before line n even if it is deleted, so an insertion and a
        // deletion at the same number replace the line.
        for (; lineAt(ins) == n; ++ins) {
            put((*ins)->text.getData());
        }
        bool deleted = false;
        const FileChange* replacement = nullptr;
        for (; lineAt(del) == n; ++del) {
            deleted = true;
        }
        // The last replacement recorded for a line wins, and a deletion overrides them all.
        for (; lineAt(rep) == n; ++rep) {
            replacement = *rep;
        }
        if (!deleted) {
            put(replacement ? replacement->text.getData() : piece);
        }
        next = n + 1;
    }
    // Deletions and replacements beyond the end are dropped.
    if (ended && !ins.atEnd()) {
        // Insertions beyond the end: a line feed, then their texts.
        put("\n");
        for (; !ins.atEnd(); ++ins) {
            put((*ins)->text.getData());
        }
    }
    std::fclose(in);
    ok = ok && std::fflush(out) == 0 && fsync(fd) == 0;
    // fclose comes first in the expression so that the stream is closed even after an earlier
    // failure.
    ok = std::fclose(out) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return 0x35F02036u;
    }
    return 0;
}
