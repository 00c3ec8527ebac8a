/*
 * Carries the junction database out of and into the server as attribute lists, and reloads the
 * running tables from it. Export walks the database list and adds one point and one file text per
 * junction, so equal indexes belong together. Import checks the version first, writes the files
 * one by one through a backup and a temporary file, and reloads only when every one was written.
 * Import and reload end in the same report function, which turns the reload record into text and
 * the command's status. The commands share no state but the configured database directory and the
 * tables behind jct_reload.
 */
#include "reverseproxy/daemon/admin/jct_move_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"

namespace {

// Each value is both the status a command returns and the number its message text is looked up by,
// which is why fail() needs only one argument for the two.
constexpr uint32_t kBadData = 0x38983148;        // NTXAD0328E
constexpr uint32_t kBadVersion = 0x38983149;     // NTXAD0329E
constexpr uint32_t kCannotCreate = 0x3898314a;   // NTXAD0330E
constexpr uint32_t kCannotWrite = 0x3898314b;    // NTXAD0331E
constexpr uint32_t kCannotList = 0x3898314c;     // NTXAD0332E
constexpr uint32_t kCannotAdd = 0x3898314d;      // NTXAD0333E
constexpr uint32_t kBadPoint = 0x3898314e;       // NTXAD0334E
constexpr uint32_t kCannotLoad = 0x38cf04c8;     // NTXWA1224E

constexpr char kVersion[] = "version";
constexpr char kPoints[] = "junction points";
constexpr char kData[] = "junction data";
// The version export writes; import takes it and the versions of older servers.
constexpr char kExportVersion[] = "KS6.1.0";
// Versions are compared as whole strings, with no ordering, so a new export version has to stand
// in this list before its own exports can be imported.
constexpr const char* kImportVersions[] = {"KS3.7.0", "KS3.7.1", "KS3.7.2", "KS3.8.0", "KS3.9.0",
                                           kExportVersion};

// An unset directory becomes an empty string, so JunctionDB is not handed a null pointer.
const char* db_directory() {
    return vx_cfg.junction_junction_db != nullptr ? vx_cfg.junction_junction_db : "";
}

uint32_t fail(uint32_t status, const char* locale, expbuf* out) {
    cmd_append_msg_text(status, locale, out);
    return status;
}

// The whole file, read without following a link.
bool read_file(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text->clear();
    char buffer[8192];
    ssize_t n = 0;
    // An interrupted read leaves n at -1 and goes round again, hence the inner test before
    // appending. The loop ends with 0 at the end of the file or a negative n on a real error, and
    // the return value tells the two apart.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return n == 0;
}

// write() may take fewer bytes than offered, so the loop goes on from what was done. A return of 0
// counts as failure, or the loop might not end. The fsync puts the data on disk before the caller
// renames the file into place.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// The i-th string value of the name, or false.
bool value_at(azn_attrlist_h_t list, const char* name, uint32_t index, std::string* value) {
    azn_string_t v = nullptr;
    bool ok = list != 0 && azn_attrlist_get_entry_string_value(list, name, index, &v) == 0 &&
              v != nullptr;
    if (ok) {
        *value = v;
    }
    // Released on success and failure alike, after the text was copied; on failure *value keeps
    // what it held.
    azn_release_string(&v);
    return ok;
}

class JuncExportCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t results) override {
        if (azn_attrlist_add_entry(results, kVersion, kExportVersion) != 0) {
            return fail(kCannotAdd, locale, out);
        }
        JunctionDB db(db_directory());
        int32_t st = 0;
        db.openList(&st);
        uint32_t status = st != 0 ? kCannotList : 0;
        while (status == 0) {
            char* point = nullptr;
            db.readNext(&point, &st);
            // The end of the list arrives as a status of its own and leaves the command's status
            // at 0; any other nonzero value is a failed listing.
            if (st == JDB_END_OF_LIST) {
                break;
            }
            if (st != 0) {
                status = kCannotList;
                break;
            }
            char* path = nullptr;
            int32_t nameStatus = 0;
            db.getFileName(point, &path, &nameStatus);
            bool added = azn_attrlist_add_entry(results, kPoints, point) == 0;
            free(point);
            std::string data;
            if (!added || nameStatus != 0 || !read_file(path, &data) ||
                azn_attrlist_add_entry(results, kData, data.c_str()) != 0) {
                status = kCannotAdd;
            }
            free(path);
        }
        // closeList writes into st as well, so the outcome is held in status and survives the
        // call.
        db.closeList(&st);
        return status != 0 ? fail(status, locale, out) : 0;
    }
};

// Writes one junction file: an existing one is kept as <file>.bak, the data goes to a new
// owner-only file beside it that is renamed over the name; on failure the backup goes back.
uint32_t write_junction_file(const std::string& path, const std::string& data) {
    const std::string backup = path + ".bak";
    const std::string temp = path + ".new";
    // The rename fails when there is no file yet. backedUp records that, so an older .bak is not
    // mistaken for this call's backup when a failure is undone.
    bool backedUp = rename(path.c_str(), backup.c_str()) == 0;
    // A .new file left by an interrupted write would make the O_EXCL open below fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    uint32_t status = 0;
    if (fd < 0) {
        status = kCannotCreate;
    } else {
        bool written = write_all(fd, data);
        // close() stands first in the condition so that the descriptor is closed even after a
        // failed write, and an error reported only at close still counts.
        written = close(fd) == 0 && written;
        if (!written || rename(temp.c_str(), path.c_str()) != 0) {
            status = kCannotWrite;
        }
    }
    if (status != 0) {
        unlink(temp.c_str());
        if (backedUp) {
            rename(backup.c_str(), path.c_str());
        }
    }
    return status;
}

// Stops at the first junction that fails, and the files written before it stay. With two data
// values and one point, the first file is written, the second pass answers kBadData and no reload
// follows.
class JuncImportCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t) override {
        // A version this server cannot read writes nothing: the files would be taken in at
        // the next reload or start.
        std::string version;
        if (!value_at(input, kVersion, 0, &version) ||
            std::find_if(std::begin(kImportVersions), std::end(kImportVersions),
                         [&](const char* v) { return version == v; }) ==
                std::end(kImportVersions)) {
            return fail(kBadVersion, locale, out);
        }
        JunctionDB db(db_directory());
        uint32_t count = 0;
        uint32_t status = 0;
        if (azn_attrlist_name_get_num(input, kData, &count) != 0) {
            status = kBadData;
            count = 0;
        }
        for (uint32_t i = 0; i < count && status == 0; ++i) {
            std::string data;
            std::string point;
            if (!value_at(input, kData, i, &data) || !value_at(input, kPoints, i, &point)) {
                status = kBadData;
                break;
            }
            char* path = nullptr;
            int32_t nameStatus = 0;
            db.getFileName(point.c_str(), &path, &nameStatus);
            if (nameStatus != 0 || path == nullptr) {
                free(path);
                status = kBadPoint;
                break;
            }
            status = write_junction_file(path, data);
            free(path);
        }
        if (status != 0) {
            return fail(status, locale, out);
        }
        jct_reload_result record;
        jct_reload(&record);
        return jct_cmd_report_reload(record, locale, out);
    }
};

class JuncReloadCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        jct_reload_result record;
        jct_reload(&record);
        return jct_cmd_report_reload(record, locale, out);
    }
};

}  // namespace

// A skipped reload carries its warning as the result too, so a result already among the warnings
// is not printed again. With warning 0x389832f4 and that same result the answer is one line; with
// result 0x38cf04c0 instead, the load's text and NTXWA1224E follow the warning.
uint32_t jct_cmd_report_reload(const jct_reload_result& record, const char* locale,
                               expbuf* out) {
    for (uint32_t warning : record.warnings) {
        cmd_append_msg_text(warning, locale, out);
        cmd_append_string("\n", out);
    }
    if (record.result != 0 &&
        std::find(record.warnings.begin(), record.warnings.end(), record.result) ==
            record.warnings.end()) {
        cmd_append_string(cmd_status_text(record.result, locale).c_str(), out);
        cmd_append_string("\n", out);
        cmd_append_msg_text(kCannotLoad, locale, out);
    }
    return record.result;
}

// The last argument is true for the two hidden commands and false for reload.
uint32_t registerJuncMigCmds(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "export", 0x38983146, 0x38983147, std::make_unique<SimpleCommandFactory<JuncExportCmd>>(),
        true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "import", 0x38983142, 0x38983143, std::make_unique<SimpleCommandFactory<JuncImportCmd>>(),
        true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "reload", 0x38983144, 0x38983145, std::make_unique<SimpleCommandFactory<JuncReloadCmd>>(),
        false));
    return 0;
}
