// Editable in-memory model of a whole stanza file that keeps every comment and blank line, so
// that a program can read a configuration file, change or add stanzas and entries, and write
// it back with the reader's comments in place.
#pragma once

#include <cstdint>
#include <cstdio>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

inline constexpr uint32_t GTWCFGFILE_S_NOT_AVAILABLE = 0x35F02002u;  // end of a stanza
inline constexpr uint32_t GTWCFGFILE_S_FILE_OPEN = 0x35F02004u;
inline constexpr uint32_t GTWCFGFILE_S_NO_MEMORY = 0x35F0200Cu;
inline constexpr uint32_t GTWCFGFILE_S_SYSTEM = 0x35F02036u;
inline constexpr uint32_t GTWCFGFILE_S_EOF = 0x35F0203Eu;

// A block of comment lines, in file order, each without its trailing white space.
class GTWConfigFileComment : public GTWList<GTWString> {
  public:
    explicit GTWConfigFileComment(const GTWString* fileName = nullptr)
        : GTWList<GTWString>(true), m_fileName(fileName) {}
    // Reads the block: in head mode blank lines and comments in any order; otherwise at
    // most one blank line, and only as the first line.
    uint32_t read(FILE* stream, bool head);
    // Appends copies of another block's lines; false when memory runs out.
    bool copyLines(const GTWConfigFileComment& other);

  protected:
    const GTWString* m_fileName;
};

class GTWConfigFileEntry : public GTWConfigFileComment {
  public:
    explicit GTWConfigFileEntry(const GTWString* fileName = nullptr)
        : GTWConfigFileComment(fileName) {}
    GTWConfigFileEntry(const GTWString* fileName, const GTWConfigFileEntry& other);
    uint32_t read(FILE* stream);
    // True when the key equals the text exactly.
    bool matches(const char* key) const;
    const GTWString& getKey() const { return m_key; }
    const GTWString& getValue() const { return m_value; }
    // The line written back; empty for an entry of comments only.
    const GTWString& getLine() const { return m_line; }
    bool copied() const { return m_copied; }

  private:
    GTWString m_key;
    GTWString m_value;
    GTWString m_line;
    bool m_copied = true;
};

class GTWConfigFileStanza : public GTWConfigFileComment {
  public:
    explicit GTWConfigFileStanza(const GTWString* fileName = nullptr)
        : GTWConfigFileComment(fileName), m_entries(true) {}
    GTWConfigFileStanza(const GTWString* fileName, const GTWConfigFileStanza& other);
    uint32_t read(FILE* stream);
    // The whole header line as read.
    const GTWString& getName() const { return m_name; }
    // Both names cut at their first "]" or ":" and compared.
    bool matches(const char* name) const;
    // Appends the matching entries to out, which must not own its items.
    uint32_t findEntries(const char* key, GTWList<GTWConfigFileEntry>& out);
    // Appends a deep copy; 0 or 0x35F0200C.
    uint32_t addEntry(const GTWConfigFileEntry& entry);
    uint32_t getEntryIterator(GTWList<GTWConfigFileEntry>::Iterator& out) {
        out = m_entries.begin();
        return 0;
    }
    GTWList<GTWConfigFileEntry>& getEntries() { return m_entries; }
    const GTWList<GTWConfigFileEntry>& getEntries() const { return m_entries; }
    bool copied() const { return m_copied; }

  private:
    GTWList<GTWConfigFileEntry> m_entries;
    GTWString m_name;
    bool m_copied = true;
};

class GTWConfigFile {
  public:
    GTWConfigFile() : m_stanzas(true) {}
    GTWConfigFile(const GTWConfigFile&) = delete;
    GTWConfigFile& operator=(const GTWConfigFile&) = delete;
    ~GTWConfigFile();

    uint32_t read(const char* fileName);
    // Writes the model to the file it was read from. Without a "<file>.bck" the previous
    // contents are kept as one; an existing one is left as it is (the upgrade decides which
    // copy it holds). The new file replaces the old one in one step, so a failure leaves the
    // file as it was.
    uint32_t write();
    uint32_t findStanzas(const char* name, GTWList<GTWConfigFileStanza>& out);
    uint32_t addStanza(const GTWConfigFileStanza& stanza);
    uint32_t getStanzaIterator(GTWList<GTWConfigFileStanza>::Iterator& out) {
        out = m_stanzas.begin();
        return 0;
    }
    const GTWConfigFileComment* getHeadComment() const { return m_head; }
    const GTWString& getFileName() const { return m_fileName; }

  private:
    GTWConfigFileComment* m_head = nullptr;
    GTWList<GTWConfigFileStanza> m_stanzas;
    GTWString m_fileName;
};
