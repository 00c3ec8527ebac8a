// The junction archive: the definitions of all junctions of a server in one text file, a
// header of four lines (version and server type) followed by junction blocks, each exactly the
// content of a junction file. Archives hold junction secrets and are created owner-only. On
// import, values can be replaced per junction from a substitution table; the substituted copy
// is an unnamed temporary file, and the archive on disk is never changed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "reverseproxy/daemon/junctions/database/conversion/ifile.h"

struct JunctionDefinition;

enum : uint32_t {
    ARCHIVE_S_OPEN_FAILED = 0x38983182,   // NTXAD0386E
    ARCHIVE_S_BAD_JUNCTION = 0x38983183,  // NTXAD0387E
    ARCHIVE_S_TEMP_FAILED = 0x3898319d,   // NTXAD0413E (logged)
    ARCHIVE_S_BAD_VERSION = 0x38983421,   // NTXAD1057I
    ARCHIVE_S_BAD_TYPE = 0x38983422,      // NTXAD1058I
    ARCHIVE_S_NO_MEMORY = 0x38cf0096,     // NTXWA0150E
};

// Reads one junction block of an archive stream (borrowed): it stops right after the line feed
// that follows "</JUNCTION>", so the stream stays at the start of the next block.
class ArchiveIFile : public ifile {
  public:
    explicit ArchiveIFile(FILE* stream) : ifile(stream, false) {}
    // Forgets the window and the printable flag before the next block.
    void clearWindow() {
        m_window.clear();
        m_printable = false;
    }
    bool sawPrintable() const { return m_printable; }

  protected:
    size_t read(char* buffer, size_t length) override;

  private:
    std::string m_window;  // the last 13 characters read
    bool m_printable = false;
};

// Junction point -> (old value -> new value).
using JunctionSubstitutions = std::map<std::string, std::map<std::string, std::string>>;

class JunctionDbArchive {
  public:
    explicit JunctionDbArchive(const char* path) : m_path(path != nullptr ? path : "") {}
    ~JunctionDbArchive();
    JunctionDbArchive(const JunctionDbArchive&) = delete;
    JunctionDbArchive& operator=(const JunctionDbArchive&) = delete;

    // Creates or empties the archive (owner-only) and writes its header.
    uint32_t writeHeader();
    // Appends the definition's block to the archive at path.
    static void exportJunction(const char* path, const JunctionDefinition* definition,
                               uint32_t* status);
    // Reads from here on a copy of the archive with the table's substitutions made.
    uint32_t applySubstitutions(const JunctionSubstitutions& table);
    // Checks the header against the configured version and server type.
    uint32_t readHeader();
    // A reader positioned at the first block.
    void nextJunction(ArchiveIFile** reader, uint32_t* status);
    // Reads the next block into the definition; false at the end or on a bad block (status
    // 0x38983183 when the block held printable text).
    bool importJunction(ArchiveIFile* reader, JunctionDefinition* definition, uint32_t* status);
    static void freeReader(ArchiveIFile** reader);

  private:
    bool openForReading();

    std::string m_path;
    FILE* m_stream = nullptr;
};
