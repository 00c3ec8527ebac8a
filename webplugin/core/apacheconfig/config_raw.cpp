/*
 * Keeps an explicit stack of file records and reads from the one on top. At an Include line
 * getLine stores the offset behind that line, closes the stream and lets addFiles push the named
 * files, so the next turn of its loop opens the first of them. A file that ends is popped, which
 * brings its includer back to the top, to be reopened at the stored offset. A null m_stream is the
 * signal to open whatever is on top. admit stops loops among files, m_expanding those among
 * directories.
 */
#include "webplugin/core/apacheconfig/config_raw.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webplugin/core/apacheconfig/config_parsed.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// "Could not open file %s: system error: %s (system error code: %d)."
constexpr uint32_t kFileOpenSystemError = 0x35F02005u;
constexpr uint16_t kModeDirectory = 0x4000;

std::string toString(const GTWLCPStringRef& text) {
    return std::string(text.getData(), static_cast<size_t>(text.getLen()));
}

// The path with symbolic links and "." and ".." resolved; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return std::string();
    }
    std::string out = real;
    std::free(real);
    return out;
}

// An include that would loop or nest too deep is dropped with the system's own text for it.
void logLoop(const std::string& path) {
    GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kFileOpenSystemError, path.c_str(),
                std::strerror(ELOOP), ELOOP);
}

bool isDirectory(const gtw_file_properties& p) {
    return (p.mode & kModeDirectory) != 0;
}

}  // namespace

GTWApacheConfigFileRaw::GTWApacheConfigFileRaw() = default;

GTWApacheConfigFileRaw::GTWApacheConfigFileRaw(const GTWLCPStringRef& mainFile)
    : m_mainFile(toString(mainFile)) {}

GTWApacheConfigFileRaw::GTWApacheConfigFileRaw(const GTWLCPStringRef& mainFile,
                                               const GTWLCPStringRef& serverRoot)
    : m_mainFile(toString(mainFile)), m_serverRoot(toString(serverRoot)) {}

GTWApacheConfigFileRaw::~GTWApacheConfigFileRaw() {
    closeStream();
}

// m_opened stays set after the last line, so a new name is accepted again only after closeFile.
uint32_t GTWApacheConfigFileRaw::setConfigFilename(const GTWLCPStringRef& name) {
    if (m_opened) {
        return GTW_S_ALREADY_INIT;
    }
    m_mainFile = toString(name);
    return 0;
}

uint32_t GTWApacheConfigFileRaw::setServerRoot(const GTWLCPStringRef& root) {
    m_serverRoot = toString(root);
    if (m_serverRoot.empty() || m_serverRoot.back() != '/') {
        m_serverRoot += '/';
    }
    return m_serverRoot.size() < 2 ? GTW_S_NO_MEMORY : 0;
}

// text[7] is looked at only when seven characters matched, so it is at worst the terminating zero.
// It also tells "Include x" from "IncludeOptional x", which has an "O" there.
bool GTWApacheConfigFileRaw::isIncludeDirective(const char* text) {
    if (text == nullptr) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    return std::strncmp(text, "Include", 7) == 0 && (text[7] == ' ' || text[7] == '\t');
}

bool GTWApacheConfigFileRaw::isPattern(const char* text) {
    if (text == nullptr) {
        return false;
    }
    // Set by a "[" and needed before a "]" counts: "[ab]" is a pattern, "a]b" and "[x" are not.
    bool classOpen = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '*' || *p == '?') {
            return true;
        }
        if (*p == '[') {
            classOpen = true;
        } else if (*p == ']' && classOpen) {
            return true;
        } else if (*p == '\\' && p[1] != '\0') {
            // Steps over the escaped character, so in "\*x" the star is never tested. The check of
            // p[1] keeps a backslash at the very end from moving p past the terminating zero.
            ++p;
        }
    }
    return false;
}

void GTWApacheConfigFileRaw::closeStream() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
}

// The main file name and the server root stay, so reading can start again. m_endLine keeps its
// value until the next getLine sets it to 0.
uint32_t GTWApacheConfigFileRaw::closeFile() {
    closeStream();
    m_stack.clear();
    m_expanding.clear();
    m_opened = false;
    return 0;
}

uint32_t GTWApacheConfigFileRaw::getCurrentPosition(GTWLCPString* file, int32_t* line,
                                                    bool useReadPath) {
    GTW_ASSERT(file && line);
    if (m_stack.empty()) {
        return GTW_S_SYS_INVALID;
    }
    const FilePosition& head = *m_stack.back();
    const std::string& name = useReadPath ? head.path : head.reported;
    if (!file->assign(name.c_str(), static_cast<int32_t>(name.size()))) {
        return GTW_S_NO_MEMORY;
    }
    *line = head.lines;
    return 0;
}

uint32_t GTWApacheConfigFileRaw::getEOFPosition(GTWLCPString* file, int32_t* line) {
    GTW_ASSERT(file && line);
    if (!file->assign(m_mainFile.c_str(), static_cast<int32_t>(m_mainFile.size()))) {
        return GTW_S_NO_MEMORY;
    }
    *line = m_endLine;
    return 0;
}

// The file is not opened here; getLine does that when the record reaches the top.
uint32_t GTWApacheConfigFileRaw::pushFile(const std::string& path) {
    auto record = std::make_unique<FilePosition>();
    record->path = path;
    record->reported = path;
    m_stack.push_back(std::move(record));
    return 0;
}

// A file is read when it is no deeper than the limit and is none of the files that include
// it (compared by resolved path, so a symbolic link to an includer counts as the includer).
// The started records below the head are exactly its includers: siblings pushed with it are
// not started until they come to the top.
bool GTWApacheConfigFileRaw::admit(FilePosition& record) {
    // Counts the includers only, so the main file has depth 0. With the limit at 64, a file with
    // 64 includers is still read and one with 65 is dropped.
    size_t depth = 0;
    record.real = resolved(record.path);
    for (const auto& below : m_stack) {
        if (below.get() == &record || !below->started) {
            continue;
        }
        ++depth;
        // Two paths that could not be resolved are both empty and must not count as the same file.
        if (!record.real.empty() && below->real == record.real) {
            logLoop(record.path);
            return false;
        }
    }
    if (depth > kMaxIncludeDepth) {
        logLoop(record.path);
        return false;
    }
    return true;
}

// Loops until there is a line to return or the stack is empty, so one call may finish several
// files and pass several Include lines.
uint32_t GTWApacheConfigFileRaw::getLine(char* buffer, int size) {
    GTW_ASSERT(buffer && size > 1);
    for (;;) {
        if (!m_opened) {
            if (m_mainFile.empty()) {
                return GTW_S_NOT_INITIALIZED;
            }
            m_endLine = 0;
            uint32_t st = pushFile(m_mainFile);
            if (st != 0) {
                return st;
            }
            m_opened = true;
        }
        // Covers both a file opened for the first time and an includer taken up again; started
        // tells them apart, so admit runs once for each record.
        if (m_stream == nullptr) {
            if (m_stack.empty()) {
                return GTW_S_EOF;
            }
            FilePosition& head = *m_stack.back();
            if (!head.started) {
                if (!admit(head)) {
                    m_stack.pop_back();
                    continue;
                }
                head.started = true;
            }
            // A file that cannot be opened reads as empty.
            m_stream = std::fopen(head.path.c_str(), "re");
            if (m_stream == nullptr) {
                m_stack.pop_back();
                continue;
            }
            if (head.resume != 0 && std::fseek(m_stream, head.resume, SEEK_SET) != 0) {
                closeStream();
                m_stack.pop_back();
                continue;
            }
        }
        if (std::fgets(buffer, size, m_stream) == nullptr) {
            closeStream();
            // Taken before pop_back destroys the record. The main file is at the bottom of the
            // stack, so ten lines in it give m_endLine 11; a main file that cannot be opened
            // leaves it at 0.
            int32_t lines = m_stack.back()->lines;
            m_stack.pop_back();
            if (m_stack.empty()) {
                m_endLine = lines + 1;
            }
            continue;
        }
        FilePosition& head = *m_stack.back();
        ++head.lines;
        if (!isIncludeDirective(buffer)) {
            return 0;
        }

        // ftell needs the stream still open. The paths below all leave m_stream null, so this file
        // is reopened at resume once the files pushed on top of it are done.
        head.resume = std::ftell(m_stream);
        closeStream();
        // The node gets its own copy, so buffer still holds the line if it has to be returned
        // below.
        std::vector<char> copy(buffer, buffer + std::strlen(buffer) + 1);
        GTWApacheConfigFileNode node(copy.data());
        GTWLCPStringRef directive;
        GTWLCPStringRef value;
        node.getValues(&directive, &value);
        std::string location = toString(value);
        if (location.empty()) {
            continue;
        }
        std::string directory;
        std::string name;
        if (location[0] != '/') {
            if (m_serverRoot.empty()) {
                continue;  // a relative include before any server root is known
            }
            directory = m_serverRoot;
        }
        size_t slash = location.rfind('/');
        if (slash == std::string::npos) {
            name = location;
        } else if (slash + 1 == location.size()) {
            directory += location;
        } else {
            directory += location.substr(0, slash + 1);
            name = location.substr(slash + 1);
        }
        if (isPattern(directory.c_str())) {
            return 0;  // a wildcard in a directory part is not expanded: the line as it is
        }
        // The status is not used: an include that names nothing pushes nothing, and the loop goes
        // on with the includer.
        addFiles(directory, name);
    }
}

void GTWApacheConfigFileRaw::insertSorted(std::vector<std::string>& list,
                                          const std::string& path) {
    // Descending byte order: pushing the records one after another leaves the least on top.
    auto at = list.begin();
    while (at != list.end() && *at > path) {
        ++at;
    }
    list.insert(at, path);
}

// Collects the paths first, then pushes them. The directory is put before a name as it stands, so
// it has to end in "/" when it is not empty.
uint32_t GTWApacheConfigFileRaw::addFiles(const std::string& directory, const std::string& name) {
    if (isPattern(directory.c_str())) {
        return GTW_S_SYS_INVALID;
    }
    std::vector<std::string> paths;
    bool listed = false;  // this call lists a directory and guards it against loops
    if (isPattern(name.c_str())) {
        gtw_dir_listing* listing = nullptr;
        if (gtw_opendir(directory.c_str(), &listing) != 0) {
            return GTW_S_NOT_AVAILABLE;
        }
        while (const char* entry = gtw_readdir(listing)) {
            if (wildmat(entry, name.c_str()) == 0) {
                continue;
            }
            std::string path = directory + entry;
            gtw_file_properties props{};
            // A pattern takes files only; a directory that matches is left out, unlike one found
            // by listing a directory.
            if (gtw_get_file_properties(path.c_str(), &props) == 0 && !isDirectory(props)) {
                insertSorted(paths, path);
            }
        }
        gtw_closedir(listing);
    } else {
        std::string path = directory + name;
        gtw_file_properties props{};
        if (gtw_get_file_properties(path.c_str(), &props) != 0) {
            return GTW_S_SYS_INVALID;
        }
        if (isDirectory(props)) {
            // m_expanding holds the directories this call is nested in. A link in d that leads
            // back to d resolves to an entry already there; the 0 returned lets the caller go on
            // with the other entries.
            std::string real = resolved(path);
            for (const auto& outer : m_expanding) {
                if (outer == real) {
                    logLoop(path);
                    return 0;
                }
            }
            if (m_expanding.size() >= kMaxIncludeDepth) {
                logLoop(path);
                return 0;
            }
            gtw_dir_listing* listing = nullptr;
            uint32_t st = gtw_opendir(path.c_str(), &listing);
            if (st != 0) {
                return st;
            }
            while (const char* entry = gtw_readdir(listing)) {
                insertSorted(paths, path + "/" + entry);
            }
            gtw_closedir(listing);
            // Added before the loop below calls addFiles for subdirectories. That loop leaves by
            // break, not by return, so that the entry is taken off again at the end.
            m_expanding.push_back(real);
            listed = true;
        } else {
            paths.push_back(path);
        }
    }

    uint32_t result = 0;
    for (const auto& path : paths) {
        gtw_file_properties props{};
        uint32_t st = gtw_get_file_properties(path.c_str(), &props);
        if (st != 0) {
            result = st;
            // An entry whose properties cannot be read is skipped; the others are still pushed,
            // though the caller gets a status.
            continue;
        }
        if (isDirectory(props)) {
            st = addFiles(path.back() == '/' ? path : path + "/", std::string());
            if (st != 0) {
                result = st;
                break;
            }
        } else if ((st = pushFile(path)) != 0) {
            result = st;
            break;
        }
    }
    if (listed) {
        m_expanding.pop_back();
    }
    return result;
}
