/*
 * Writes junctions to an archive file and reads them back. Writing starts with writeHeader, which
 * empties the file, and exportJunction then appends one entry per call. For reading,
 * applySubstitutions may first put an edited temporary copy in m_stream; readHeader checks version
 * and type, nextJunction makes a reader placed at the first entry, and importJunction is called on
 * it for one entry after another. All reading shares m_stream and its position, so the order of
 * these calls matters.
 */
#include "reverseproxy/daemon/junctions/database/conversion/junction_db_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/database/conversion/ksvxjuncent.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

namespace {

// Lines are read in pieces of at most this many characters.
constexpr int kLineLength = 2055;

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

const char* configured_version() { return or_empty(vx_cfg.meta_info_version); }

// The same default serves writeHeader and readHeader, so an archive written without a configured
// type is accepted where none is configured.
const char* configured_type() {
    const char* type = vx_cfg.meta_info_server_type;
    return type != nullptr && *type != '\0' ? type : "software";
}

// The text between the line's first ">" and its last "<"; false when there is none (or it is
// empty).
bool element_text(const std::string& line, std::string* text, size_t* open, size_t* close) {
    // For a tab, a NAME tag, /app and the end tag, gt is 6 and lt is 11, so the 4 characters from
    // index 7 are taken. The outputs are set on success only.
    size_t gt = line.find('>');
    size_t lt = line.rfind('<');
    if (gt == std::string::npos || lt == std::string::npos || lt <= gt + 1) {
        return false;
    }
    *text = line.substr(gt + 1, lt - gt - 1);
    if (open != nullptr) {
        *open = gt;
    }
    if (close != nullptr) {
        *close = lt;
    }
    return true;
}

// The line without its line end (a carriage return before the line feed belongs to it).
std::string without_line_end(const char* line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// Reads up to and including the line that closes a junction, leaving the next entry in the stream.
// This is needed because an XML document has one root element, so each entry must be parsed as a
// document of its own.
size_t ArchiveIFile::read(char* buffer, size_t length) {
    static const char kEnd[] = "\n</JUNCTION>\n";  // 13 characters
    size_t n = 0;
    while (n < length) {
        int c = fgetc(stream());
        if (c == EOF) {
            break;
        }
        // Carriage returns are dropped before the comparison, so the end marker is also found in a
        // file with CRLF line ends.
        if (c == '\r') {
            continue;
        }
        buffer[n++] = static_cast<char>(c);
        // The window is a member because the marker may begin in one call and end in the next.
        m_window.push_back(static_cast<char>(c));
        if (m_window.size() > 13) {
            m_window.erase(0, m_window.size() - 13);
        }
        if (isgraph(c) != 0) {
            m_printable = true;
        }
        if (m_window == kEnd) {
            break;
        }
    }
    return n;
}

JunctionDbArchive::~JunctionDbArchive() {
    if (m_stream != nullptr) {
        fclose(m_stream);
    }
}

uint32_t JunctionDbArchive::writeHeader() {
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, and the mode counts
    // only when the file is created.
    int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return ARCHIVE_S_OPEN_FAILED;
    }
    // An archive that existed before keeps no wider access than a new one.
    fchmod(fd, 0600);
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        // Without a stream nothing else would close the descriptor; once fdopen succeeds, fclose
        // does it.
        close(fd);
        return ARCHIVE_S_OPEN_FAILED;
    }
    int written = fprintf(out, "<META-INFO>\n\t<VERSION>%s</VERSION>\n\t<TYPE>%s</TYPE>\n</META-INFO>\n",
                          configured_version(), configured_type());
    // fclose comes first in the condition so that the file is closed even if fprintf failed. Its
    // result matters too, since buffered text may reach the file only now.
    if (fclose(out) != 0 || written < 0) {
        return ARCHIVE_S_OPEN_FAILED;
    }
    return 0;
}

// Opens, appends and closes for each junction. A failed write gives the same status as a failed
// open, because both arrive as migrationException_.
void JunctionDbArchive::exportJunction(const char* path, const JunctionDefinition* definition,
                                       uint32_t* status) {
    *status = 0;
    try {
        ifile writer(path, 'a');
        ksVXjuncent entry(&writer, or_empty(definition->point), definition);
        entry.Write();
        writer.finishWrite(false);
    } catch (migrationException_&) {
        *status = ARCHIVE_S_OPEN_FAILED;
    }
}

// Each call goes back to the start, whether the stream is the archive or the substituted copy. The
// rewind is also what allows reading from the copy after it was written.
bool JunctionDbArchive::openForReading() {
    if (m_stream != nullptr) {
        rewind(m_stream);
        return true;
    }
    m_stream = fopen(m_path.c_str(), "re");
    return m_stream != nullptr;
}

// Rewrites the archive line by line into a temporary file, leaving the archive itself unchanged.
// The table maps a junction name to its old and new values. A value is replaced when it is the
// whole text of an element that follows the NAME line in that junction's entry; the name itself is
// kept.
uint32_t JunctionDbArchive::applySubstitutions(const JunctionSubstitutions& table) {
    if (m_stream != nullptr) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    FILE* copy = tmpfile();
    if (copy == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, ARCHIVE_S_TEMP_FAILED, "");
        return ARCHIVE_S_TEMP_FAILED;
    }
    FILE* source = fopen(m_path.c_str(), "re");
    if (source == nullptr) {
        fclose(copy);
        return ARCHIVE_S_OPEN_FAILED;
    }
    const std::map<std::string, std::string>* current = nullptr;
    char piece[kLineLength + 1];
    while (fgets(piece, sizeof piece, source) != nullptr) {
        std::string line = piece;
        std::string text = without_line_end(piece);
        // Keeps the original line end, or nothing for a piece of a line longer than the buffer, so
        // that it can be put back unchanged.
        std::string ending = line.substr(text.size());
        std::string value;
        size_t open = 0;
        size_t close = 0;
        if (text.find("<NAME>") != std::string::npos) {
            if (element_text(text, &value, nullptr, nullptr)) {
                auto it = table.find(value);
                // A name that is not in the table clears current, so its entry is copied as it is.
                current = it != table.end() ? &it->second : nullptr;
            }
        } else if (text.find("</JUNCTION>") != std::string::npos) {
            current = nullptr;
        } else if (current != nullptr && element_text(text, &value, &open, &close)) {
            auto it = current->find(value);
            if (it != current->end()) {
                line = text.substr(0, open + 1) + it->second + text.substr(close) + ending;
            }
        }
        if (fputs(line.c_str(), copy) < 0) {
            JCT_LOG(VRW_SVC_ERROR, ARCHIVE_S_TEMP_FAILED, "");
            fclose(copy);
            fclose(source);
            return ARCHIVE_S_TEMP_FAILED;
        }
    }
    if (fflush(copy) != 0) {
        JCT_LOG(VRW_SVC_ERROR, ARCHIVE_S_TEMP_FAILED, "");
        fclose(copy);
        fclose(source);
        return ARCHIVE_S_TEMP_FAILED;
    }
    fclose(source);
    // Set on success only. After a failure m_stream is null, and the next openForReading opens the
    // archive itself.
    m_stream = copy;
    return 0;
}

uint32_t JunctionDbArchive::readHeader() {
    if (!openForReading()) {
        return ARCHIVE_S_OPEN_FAILED;
    }
    std::string version;
    std::string type;
    bool inside = false;
    char piece[kLineLength + 1];
    while (fgets(piece, sizeof piece, m_stream) != nullptr) {
        std::string line = without_line_end(piece);
        if (!inside) {
            inside = line.find("<META-INFO>") != std::string::npos;
            continue;
        }
        if (line.find("</META-INFO>") != std::string::npos) {
            break;
        }
        std::string value;
        if (line.find("<VERSION>") != std::string::npos) {
            if (element_text(line, &value, nullptr, nullptr)) {
                version = value;
            }
        } else if (line.find("<TYPE>") != std::string::npos) {
            if (element_text(line, &value, nullptr, nullptr)) {
                type = value;
            }
        }
    }
    // An empty version is refused even if the configured one is empty as well. The version is
    // tested before the type, so it decides the status when both are wrong.
    if (version.empty() || version != configured_version()) {
        return ARCHIVE_S_BAD_VERSION;
    }
    if (type.empty() || type != configured_type()) {
        return ARCHIVE_S_BAD_TYPE;
    }
    return 0;
}

void JunctionDbArchive::nextJunction(ArchiveIFile** reader, uint32_t* status) {
    *reader = nullptr;
    *status = 0;
    if (!openForReading()) {
        *status = ARCHIVE_S_OPEN_FAILED;
        return;
    }
    char piece[kLineLength + 1];
    bool found = false;
    for (;;) {
        // The position is taken before the line is read, so that the seek below lets the parser
        // see the opening tag again.
        long start = ftell(m_stream);
        if (fgets(piece, sizeof piece, m_stream) == nullptr) {
            break;
        }
        const std::string line = without_line_end(piece);
        const std::string tag = "<JUNCTION>";
        if (line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0) {
            fseek(m_stream, start, SEEK_SET);
            found = true;
            break;
        }
    }
    if (!found) {
        // Without an entry the caller still gets a reader, one at the end of the stream, and
        // status 0.
        fseek(m_stream, 0, SEEK_END);
    }
    *reader = new (std::nothrow) ArchiveIFile(m_stream);
    if (*reader == nullptr) {
        *status = ARCHIVE_S_NO_MEMORY;
    }
}

bool JunctionDbArchive::importJunction(ArchiveIFile* reader, JunctionDefinition* definition,
                                       uint32_t* status) {
    reader->clearWindow();
    // The definition is reused from entry to entry, so what the last one left is released first.
    definition->free();
    try {
        ksVXjuncent entry(reader, definition);
        entry.Read();
        return true;
    } catch (migrationException_&) {
        // Tells a damaged entry from the plain end of the archive, where at most blank space is
        // left. In that case false is returned and status is not touched, so the caller should
        // have set it beforehand.
        if (reader->sawPrintable()) {
            *status = ARCHIVE_S_BAD_JUNCTION;
        }
        return false;
    }
}

// Deleting null does nothing, so this may also be called when no reader was made, or twice.
void JunctionDbArchive::freeReader(ArchiveIFile** reader) {
    delete *reader;
    *reader = nullptr;
}
