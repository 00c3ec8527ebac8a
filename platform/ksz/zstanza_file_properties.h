// The class library's stanza-file properties: a whole stanza file ("[stanza]" headers,
// "key = value" entries, '#' or ';' comment lines) read into memory, queried and changed by
// stanza and key, and written back. Comments, blank lines and the order of entries survive a
// change. Problems are reported as the library's exceptions: an I/O error (with the system's
// error number) or invalid data (with the line number and its text).
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ksz/ksz.h"

// Base of the library's exceptions: the source position where it was raised.
class ZException_7_0_0 {
  public:
    ZException_7_0_0(const char* file, int line) : m_file(file), m_line(line) {}
    virtual ~ZException_7_0_0() = default;
    const char* getSourceFile() const { return m_file; }
    int getSourceLine() const { return m_line; }

  private:
    const char* m_file;
    int m_line;
};
using ZException = ZException_7_0_0;

class ZIOException_7_0_0 : public ZException_7_0_0 {
  public:
    ZIOException_7_0_0(const char* file, int line, int error_number)
        : ZException_7_0_0(file, line), m_errno(error_number) {}
    int getErrorNumber() const { return m_errno; }

  private:
    int m_errno;
};
using ZIOException = ZIOException_7_0_0;

class ZInvalidDataException_7_0_0 : public ZException_7_0_0 {
  public:
    ZInvalidDataException_7_0_0(const char* file, int line, int bad_line, std::string text)
        : ZException_7_0_0(file, line), m_bad_line(bad_line), m_text(std::move(text)) {}
    int getLineNumber() const { return m_bad_line; }  // 1 for the first line
    const char* getText() const { return m_text.c_str(); }

  private:
    int m_bad_line;
    std::string m_text;
};
using ZInvalidDataException = ZInvalidDataException_7_0_0;

class ZStanzaFileProperties_7_0_0 : public ZObject_7_0_0 {
  public:
    ZStanzaFileProperties_7_0_0() = default;
    // Reads the file (see load).
    explicit ZStanzaFileProperties_7_0_0(const char* path) { load(path); }

    // Replaces the contents with the file's. Throws ZIOException when the file cannot be read,
    // ZInvalidDataException for a line that is neither blank, a comment, a stanza header nor
    // an entry, an entry before the first stanza, an entry without a key, and a stanza that
    // appears a second time.
    void load(const char* path);
    // Parses a text the same way (the whole file's contents); line numbers count from 1.
    void parse(const char* text, size_t length);
    // Parses it and hands every entry to take first (its stanza, key and value, views into the
    // text): an entry take keeps (true) is left out of the properties. For stanzas of bulk
    // data, read once without a copy.
    using EntryTaker =
        std::function<bool(std::string_view stanza, std::string_view key, std::string_view value)>;
    void parse(const char* text, size_t length, const EntryTaker& take);
    // Writes the properties to the file through a temporary file in the same directory,
    // flushed to disk and renamed over it; an existing file keeps its permission bits, a new
    // one is readable and writable by its owner only. Throws ZIOException.
    void store(const char* path) const;
    // The file's text as store writes it.
    std::string toText() const;

    // The value of the first entry key in the stanza, or null.
    const char* getProperty(const char* stanza, const char* key) const;
    bool hasStanza(const char* stanza) const;
    // Sets the first entry key of the stanza (adding it after the stanza's last entry, and
    // the stanza at the end of the file, when missing).
    void setProperty(const char* stanza, const char* key, const char* value);

    // Stanza names in file order.
    std::vector<std::string> keyNames() const;
    bool hasEntry(const char* stanza, const char* key) const;
    // The stanza's keys in file order, each once.
    std::vector<std::string> entryNames(const char* stanza) const;
    // Every value of the key in the stanza, in file order.
    std::vector<std::string> entryValues(const char* stanza, const char* key) const;
    // The stanza's keys as entryNames gives them, each with its values as entryValues gives
    // them, read in one pass (for stanzas of many entries).
    std::vector<std::pair<std::string, std::vector<std::string>>> entries(
        const char* stanza) const;
    // Removes every entry key of the stanza.
    void removeEntry(const char* stanza, const char* key);
    // Adds an empty stanza at the end of the file when it is missing.
    void addStanza(const char* stanza);
    // Removes the stanza's header, entries and comments.
    void deleteStanza(const char* stanza);
    // Appends a line (a comment) to the end of the file.
    void addComment(const char* text);
    // Adds a line (a comment) after the stanza's last entry.
    void addStanzaComment(const char* stanza, const char* text);
    // Adds a line (a comment) just before the entry key of the stanza.
    void addEntryComment(const char* stanza, const char* key, const char* text);
    // Adds one more entry key = value after the key's last entry (values already there stay).
    void addValue(const char* stanza, const char* key, const char* value);
    // Adds one more entry key = value before the key's first entry, or after the stanza's
    // last entry when the key has none (the stanza is added when missing).
    void insertValue(const char* stanza, const char* key, const char* value);
    // Adds one more entry key = value after the stanza's last entry, whatever its keys.
    void appendValue(const char* stanza, const char* key, const char* value);
    // Removes the entries key of the stanza whose value is value; how many went.
    size_t removeValue(const char* stanza, const char* key, const char* value);

  private:
    // Where a new line of the stanza goes: after its last entry (or its header).
    size_t stanzaEnd(int stanza) const;
    // Where a new entry goes: before the key's first entry, after its last, or at the
    // stanza's end; the stanza's end also when the key has no entry.
    enum class Place { BeforeFirst, AfterLast, StanzaEnd };
    void insertLine(const char* stanza, const char* key, const char* value, Place place);
    struct Line {
        std::string raw;
        int stanza;  // index into m_stanzas, -1 before the first header
        bool entry;
        std::string key;
        std::string value;
    };
    int findStanza(const char* name) const;

    std::vector<std::string> m_stanzas;
    std::vector<Line> m_lines;
};
using ZStanzaFileProperties = ZStanzaFileProperties_7_0_0;
