// The junction database: one directory holding one XML file per junction, named by the
// mime64 form of the junction point ("/" is Lw==.xml). JunctionDB is the only code that turns
// a point into a file name and back and reads, writes and deletes these files as whole units.
// A write goes to a temporary file beside the old one, reaches the disk and is then renamed
// over it, so a failed write leaves the previous definition in place. Files are owner-only
// (they hold base64 passwords), and so is the directory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct JunctionDefinition;

// Statuses of the junction database.
enum : int32_t {
    JDB_OK = 0,
    JDB_NO_FILE = 1,
    JDB_NOT_REMOVED = 2,
    JDB_NO_DIRECTORY = 3,
    JDB_END_OF_LIST = 4,
    JDB_NO_BACKUP = 5,
    JDB_NO_ROOT = 6,
    JDB_HAS_ROOT = 7,
    JDB_UNREADABLE = 8,
    JDB_UNWRITABLE = 9,
    JDB_NO_NAME = 10,
};

enum : uint32_t {
    JDB_MSG_BAD_POINT = 0x3898314f,  // NTXAD0335E Error reading junction point %s.
    JDB_MSG_BAD_FILE = 0x38983150,   // NTXAD0336E Error reading junction file %s.
};

class JunctionDB {
  public:
    explicit JunctionDB(const char* directory);
    ~JunctionDB();
    JunctionDB(const JunctionDB&) = delete;
    JunctionDB& operator=(const JunctionDB&) = delete;

    // New buffer (free) with <directory>/<mime64 of point>.xml; status 0 or 10.
    void getFileName(const char* point, char** path, int32_t* status) const;
    void readJunction(JunctionDefinition* definition, const char* point, int32_t* status);
    void writeJunction(const JunctionDefinition* definition, const char* point, int32_t* status);
    void deleteJunction(const char* point, int32_t* status);
    void checkRootJunction(int32_t* status) const;
    void openList(int32_t* status);
    void readNext(char** point, int32_t* status);
    void closeList(int32_t* status);
    static void junctionFromFileName(const char* name, char** point, int32_t* status);
    const std::string& getDirectory() const { return m_directory; }

  private:
    std::mutex m_mutex;
    std::string m_directory;
    std::vector<std::string> m_listing;
    size_t m_cursor = 0;
};
