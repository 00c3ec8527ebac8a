#include "webplugin/core/file/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/paths.h"

namespace {

constexpr int kLineBuffer = 2048;  // at most 2047 bytes per read

int32_t trimmedLength(const char* s) {
    int32_t n = static_cast<int32_t>(std::strlen(s));
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) {
        --n;
    }
    return n;
}

bool appendLine(GTWList<GTWString>& list, const char* text, int32_t len) {
    auto* line = new GTWString(text, len);
    if (line == nullptr || line->getLen() != len || list.append(line) != 0) {
        delete line;
        return false;
    }
    return true;
}

void logOpenFailure(const char* path, int err) {
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F02005,
               "QLBIC0005E   Could not open file %s: system error: %s (system error code: %d).",
               path, std::strerror(err), err);
}

// The length of a stanza name up to its first "]" or ":".
size_t cutLength(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == ']' || s[i] == ':') {
            return i;
        }
    }
    return n;
}

}  // namespace

// ---- Comment blocks ----

uint32_t GTWConfigFileComment::read(FILE* stream, bool head) {
    clear();
    char buf[kLineBuffer];
    for (;;) {
        long offset = std::ftell(stream);
        if (offset < 0) {
            return GTWCFGFILE_S_SYSTEM;
        }
        if (std::fgets(buf, sizeof buf, stream) == nullptr) {
            return GTWCFGFILE_S_EOF;
        }
        int32_t len = trimmedLength(buf);
        bool take;
        if (buf[0] == '#') {
            take = true;
        } else if (len > 0) {
            take = false;
        } else {
            take = head || entries() == 0;
        }
        if (!take) {
            if (buf[0] == '[') {
                // The writer puts two empty lines before every header: drop the empty ones
                // among the last two lines taken.
                const int32_t count = static_cast<int32_t>(entries());
                for (int32_t back = 1; back <= 2; ++back) {
                    int32_t index = count - back;
                    if (index < 0) {
                        break;
                    }
                    if (getAt(index)->getLen() == 0) {
                        Iterator it = begin();
                        for (int32_t i = 0; i < index; ++i) {
                            ++it;
                        }
                        delete remove(it);
                    }
                }
            }
            if (std::fseek(stream, offset, SEEK_SET) != 0) {
                return GTWCFGFILE_S_SYSTEM;
            }
            return 0;
        }
        if (!appendLine(*this, buf, len)) {
            return GTWCFGFILE_S_NO_MEMORY;
        }
    }
}

bool GTWConfigFileComment::copyLines(const GTWConfigFileComment& other) {
    for (auto it = other.begin(); !it.atEnd(); ++it) {
        if (!appendLine(*this, (*it)->getData(), (*it)->getLen())) {
            return false;
        }
    }
    return true;
}

// ---- Entries ----

GTWConfigFileEntry::GTWConfigFileEntry(const GTWString* fileName, const GTWConfigFileEntry& other)
    : GTWConfigFileComment(fileName) {
    m_copied = copyLines(other) && m_key.assign(other.m_key) && m_value.assign(other.m_value) &&
               m_line.assign(other.m_line);
}

uint32_t GTWConfigFileEntry::read(FILE* stream) {
    uint32_t st = GTWConfigFileComment::read(stream, true);
    if (st == GTWCFGFILE_S_EOF) {
        return entries() > 0 ? 0 : GTWCFGFILE_S_EOF;
    }
    if (st != 0) {
        return st;
    }
    long offset = std::ftell(stream);
    if (offset < 0) {
        return GTWCFGFILE_S_SYSTEM;
    }
    char buf[kLineBuffer];
    if (std::fgets(buf, sizeof buf, stream) == nullptr) {
        return GTWCFGFILE_S_EOF;
    }
    if (buf[0] == '[') {
        if (std::fseek(stream, offset, SEEK_SET) != 0) {
            return GTWCFGFILE_S_SYSTEM;
        }
        return entries() > 0 ? 0 : GTWCFGFILE_S_NOT_AVAILABLE;
    }
    const char* start = buf;
    while (*start != '\0' && std::isspace(static_cast<unsigned char>(*start))) {
        ++start;
    }
    int32_t len = trimmedLength(start);
    if (!m_line.assign(start, len)) {
        return GTWCFGFILE_S_NO_MEMORY;
    }
    // Key: the text up to the first blank or "=", so that "k = v" and "k=v" are both the key
    // k; value: the first blank-delimited word after the first "=".
    const std::string line(m_line.getData(), static_cast<size_t>(m_line.getLen()));
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t keyEnd = 0;
    while (keyEnd < line.size() && line[keyEnd] != '=' && !blank(line[keyEnd])) {
        ++keyEnd;
    }
    std::string value;
    size_t eq = line.find('=', keyEnd);
    if (eq != std::string::npos) {
        size_t start = eq + 1;
        while (start < line.size() && blank(line[start])) {
            ++start;
        }
        size_t end = start;
        while (end < line.size() && !blank(line[end])) {
            ++end;
        }
        value = line.substr(start, end - start);
    }
    m_key.clear();
    m_value.clear();
    if (keyEnd > 0 && !m_key.assign(line.c_str(), static_cast<int32_t>(keyEnd))) {
        return GTWCFGFILE_S_NO_MEMORY;
    }
    if (!value.empty() && !m_value.assign(value.c_str())) {
        return GTWCFGFILE_S_NO_MEMORY;
    }
    return 0;
}

bool GTWConfigFileEntry::matches(const char* key) const {
    return key != nullptr && m_key.compare(key, static_cast<int32_t>(std::strlen(key))) == 0;
}

// ---- Stanzas ----

GTWConfigFileStanza::GTWConfigFileStanza(const GTWString* fileName,
                                         const GTWConfigFileStanza& other)
    : GTWConfigFileComment(fileName), m_entries(true) {
    m_copied = copyLines(other) && m_name.assign(other.m_name);
    for (auto it = other.m_entries.begin(); m_copied && !it.atEnd(); ++it) {
        m_copied = addEntry(**it) == 0;
    }
}

uint32_t GTWConfigFileStanza::read(FILE* stream) {
    m_entries.clear();
    char buf[kLineBuffer];
    if (std::fgets(buf, sizeof buf, stream) == nullptr) {
        return GTWCFGFILE_S_EOF;
    }
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        --n;
    }
    if (n > 0 && buf[n - 1] == '\r') {
        --n;
    }
    if (!m_name.assign(buf, static_cast<int32_t>(n))) {
        return GTWCFGFILE_S_NO_MEMORY;
    }
    uint32_t st = GTWConfigFileComment::read(stream, false);
    if (st != 0) {
        return st;
    }
    for (;;) {
        auto* entry = new GTWConfigFileEntry(m_fileName);
        if (entry == nullptr) {
            return GTWCFGFILE_S_NO_MEMORY;
        }
        st = entry->read(stream);
        if (st == 0) {
            if (m_entries.append(entry) != 0) {
                delete entry;
                return GTWCFGFILE_S_NO_MEMORY;
            }
            continue;
        }
        delete entry;
        if (st == GTWCFGFILE_S_NOT_AVAILABLE) {
            return 0;
        }
        if (st == GTWCFGFILE_S_EOF) {
            return m_name.getLen() > 0 ? 0 : GTWCFGFILE_S_EOF;
        }
        return st;
    }
}

bool GTWConfigFileStanza::matches(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    size_t a = cutLength(m_name.getData(), static_cast<size_t>(m_name.getLen()));
    size_t b = cutLength(name, std::strlen(name));
    return a == b && std::memcmp(m_name.getData(), name, a) == 0;
}

uint32_t GTWConfigFileStanza::findEntries(const char* key, GTWList<GTWConfigFileEntry>& out) {
    for (auto it = m_entries.begin(); !it.atEnd(); ++it) {
        if ((*it)->matches(key) && out.append(*it) != 0) {
            return GTWCFGFILE_S_NO_MEMORY;
        }
    }
    return 0;
}

uint32_t GTWConfigFileStanza::addEntry(const GTWConfigFileEntry& entry) {
    auto* copy = new GTWConfigFileEntry(m_fileName, entry);
    if (copy == nullptr || !copy->copied() || m_entries.append(copy) != 0) {
        delete copy;
        return GTWCFGFILE_S_NO_MEMORY;
    }
    return 0;
}

// ---- Files ----

GTWConfigFile::~GTWConfigFile() {
    delete m_head;
}

uint32_t GTWConfigFile::read(const char* fileName) {
    m_stanzas.clear();
    m_fileName.assign(fileName ? fileName : "");
    FILE* f = fileName ? std::fopen(fileName, "rbe") : nullptr;
    if (f == nullptr) {
        logOpenFailure(fileName ? fileName : "", errno);
        return GTWCFGFILE_S_FILE_OPEN;
    }
    delete m_head;
    m_head = new GTWConfigFileComment(&m_fileName);
    if (m_head == nullptr) {
        std::fclose(f);
        return GTWCFGFILE_S_NO_MEMORY;
    }
    uint32_t st = m_head->read(f, true);
    if (st != 0) {
        std::fclose(f);
        return st;
    }
    for (;;) {
        auto* stanza = new GTWConfigFileStanza(&m_fileName);
        if (stanza == nullptr) {
            std::fclose(f);
            return GTWCFGFILE_S_NO_MEMORY;
        }
        st = stanza->read(f);
        bool keep = st == 0 || (st == GTWCFGFILE_S_EOF && stanza->getName().getLen() > 0);
        if (keep && m_stanzas.append(stanza) == 0) {
            stanza = nullptr;
        }
        delete stanza;
        if (st != 0) {
            std::fclose(f);
            return st == GTWCFGFILE_S_EOF ? 0 : st;
        }
    }
}

uint32_t GTWConfigFile::write() {
    const char* path = m_fileName.getData();
    // The contents before the first rewrite stay available as the backup. A backup that is
    // there already is kept: the upgrade took it before its first write, and after a run
    // that failed half-way the file is no longer the one to go back to.
    struct stat info {};
    if (stat(path, &info) != 0) {
        return GTWCFGFILE_S_FILE_OPEN;  // nothing to back up: nothing is written
    }
    std::string backup = std::string(path) + ".bck";
    struct stat kept {};
    if (lstat(backup.c_str(), &kept) != 0) {
        if (errno != ENOENT) {
            return GTWCFGFILE_S_SYSTEM;
        }
        if (uint32_t st = gtw_file_copy(path, backup.c_str()); st != 0) {
            return st;
        }
    }
    mode_t mode = info.st_mode & 07777;
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = dir + "/.cfgwrite.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        logOpenFailure(tmp.c_str(), errno);
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        return GTWCFGFILE_S_FILE_OPEN;
    }
    fchmod(fd, mode);
    bool ok = true;
    auto lines = [&](const GTWList<GTWString>& block) {
        for (auto it = block.begin(); ok && !it.atEnd(); ++it) {
            ok = std::fprintf(out, "%s\n", (*it)->getData()) >= 0;
        }
    };
    if (m_head != nullptr) {
        lines(*m_head);
    }
    for (auto s = m_stanzas.begin(); ok && !s.atEnd(); ++s) {
        const GTWConfigFileStanza* stanza = *s;
        ok = std::fprintf(out, "\n\n%s\n", stanza->getName().getData()) >= 0;
        lines(*stanza);
        for (auto e = stanza->getEntries().begin(); ok && !e.atEnd(); ++e) {
            lines(**e);
            if (ok && (*e)->getLine().getLen() > 0) {
                ok = std::fprintf(out, "%s\n", (*e)->getLine().getData()) >= 0;
            }
        }
    }
    ok = ok && std::fflush(out) == 0 && fsync(fd) == 0;
    ok = std::fclose(out) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return GTWCFGFILE_S_SYSTEM;
    }
    return 0;
}

uint32_t GTWConfigFile::findStanzas(const char* name, GTWList<GTWConfigFileStanza>& out) {
    for (auto it = m_stanzas.begin(); !it.atEnd(); ++it) {
        if ((*it)->matches(name) && out.append(*it) != 0) {
            return GTWCFGFILE_S_NO_MEMORY;
        }
    }
    return 0;
}

uint32_t GTWConfigFile::addStanza(const GTWConfigFileStanza& stanza) {
    auto* copy = new GTWConfigFileStanza(&m_fileName, stanza);
    if (copy == nullptr || !copy->copied() || m_stanzas.append(copy) != 0) {
        delete copy;
        return GTWCFGFILE_S_NO_MEMORY;
    }
    return 0;
}
