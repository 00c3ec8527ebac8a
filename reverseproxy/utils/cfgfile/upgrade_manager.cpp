/*
 * Brings a configuration file of an earlier release up to the current one. upgradeIfNeeded reads
 * the recorded version and leaves a current, later or unreadable file alone; otherwise it saves a
 * backup, drops duplicate failover stanzas if the reader refused the file over them, and has
 * performUpgrade run the registered modules. The modules work on three property sets, a work copy,
 * the shipped template and the target, of which the target is stamped with the new version and
 * saved. When a step after the backup fails, the backup is moved back over the file. Results
 * travel as status codes, with 0 for success.
 */
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kspthread/exc.h"
#include "platform/ksutil/stanza_line.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/stanza.h"

namespace {

// The number string2version makes of the text below: 7 * 100 + 0 * 10 + 0 = 700. Both must change
// together, since the text is stamped into the file and the next run compares its number with this
// one.
constexpr int32_t kCurrentVersion = 700;
constexpr char kCurrentVersionText[] = "7.0.0";
// Where the file records its release: the item table's [meta-info] version, which the shipped
// default and template carry and the upgrade stamps.
constexpr char kVersionStanza[] = "meta-info";
constexpr char kVersionKey[] = "version";

// "wad" messages.
constexpr uint32_t kVersionInvalid = 0x38983259;      // NTXAD0601E
constexpr uint32_t kOrigVersionUnknown = 0x3898325A;  // NTXAD0602E
constexpr uint32_t kBackupFailed = 0x3898325B;        // NTXAD0603E
constexpr uint32_t kRestoreFailed = 0x3898325C;       // NTXAD0604E
constexpr uint32_t kEntryMissing = 0x3898325D;        // NTXAD0605W
constexpr uint32_t kLaterRelease = 0x3898325F;        // NTXAD0607E
constexpr uint32_t kBackupSaved = 0x38983260;         // NTXAD0608I
constexpr uint32_t kRestored = 0x38983261;            // NTXAD0609I
constexpr uint32_t kMigrating = 0x38983262;           // NTXAD0610I
constexpr uint32_t kMigrationFailed = 0x38983263;     // NTXAD0611E
constexpr uint32_t kRepairing = 0x38983264;           // NTXAD0612I
constexpr uint32_t kMigrated = 0x38983265;            // NTXAD0613I
// Runtime messages.
constexpr uint32_t kConfigOpenFailed = 0x38AD509A;
constexpr uint32_t kStanzaErrorAt = 0x38AD50C5;
constexpr uint32_t kStanzaError = 0x38AD50C6;
constexpr uint32_t kExceptionAt = 0x38AD50C7;
constexpr uint32_t kException = 0x38AD50C8;
constexpr uint32_t kOpenFailed = 0x38AD52F0;
constexpr uint32_t kCloseStatus = 0x38AD52F2;
constexpr uint32_t kWriteFailed = 0x38AD52FE;
constexpr uint32_t kReadFailed = 0x38AD5301;
constexpr uint32_t kCloseFailed = 0x38AD5302;
constexpr uint32_t kStanzaFileFailed = 0x38CFC193;

#define ADM_LOG(attr, id, types, ...) \
    VRWEB_LOG(adm_svc_handle, WAD_S_UPGRADE, (attr), (id), (types), ##__VA_ARGS__)
#define RTE_LOG(attr, id, types, ...) \
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, (attr), (id), (types), ##__VA_ARGS__)

std::string install_file(const char* relative) {
    return std::string(get_ksweb_install_dir()) + relative;
}

// A line's stanza header is looked for in its first bytes only.
constexpr size_t kHeaderBytes = 1023;

std::string read_all(FILE* in) {
    std::string text;
    char buf[8192];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) {
        text.append(buf, got);
    }
    return text;
}

// A refused line as written, with what is wrong with it when the stanza reader has words for
// it (a header without its bracket, an entry without its separator).
std::string refused_line(const std::string& raw) {
    // The line is parsed again to find out what is wrong with it. An entry with an empty name gets
    // the separator message too, and a line of any other kind is returned as it is.
    ks_stanza_line l = ks_parse_stanza_line(raw);
    const int code = l.kind == ks_stanza_line_kind::bad_stanza ? STZ_ERR_NO_BRACKET
                     : l.kind == ks_stanza_line_kind::no_equals ||
                             (l.kind == ks_stanza_line_kind::entry && l.name.empty())
                         ? STZ_ERR_NO_SEPARATOR
                         : 0;
    return code == 0 ? raw : raw + " (" + stzGetErrorDescription(code) + ")";
}

}  // namespace

KSVXUpgradeManager::KSVXUpgradeManager() : m_modules(10, true) {}

void KSVXUpgradeManager::addModule(KSVXUpgradeModule* module) {
    m_modules.add(module);
}

// Turns "6.1.0" into 610, so that releases compare as numbers. Null, fewer than three parts or a
// part above 9 give -1 and a log entry. Whatever follows the third number is ignored, so a line
// read with its newline is accepted.
int32_t KSVXUpgradeManager::string2version(const char* text) {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    // Each part is one digit: "6.10.0" must not pass for 700.
    if (text == nullptr || std::sscanf(text, " %u.%u.%u", &a, &b, &c) != 3 || a > 9 || b > 9 ||
        c > 9) {
        ADM_LOG(VRW_SVC_ERROR, kVersionInvalid, "%s", text != nullptr ? text : "");
        return -1;
    }
    return static_cast<int32_t>(a * 100 + b * 10 + c);
}

// Reading uses plain fopen; the other modes go through open, because fopen can neither set the
// permissions nor refuse a link. The 0600 applies only when the file is created, so an existing
// file keeps its mode. A failure is logged here and gives null.
FILE* KSVXUpgradeManager::openFile(const char* path, const char* mode) {
    FILE* f = nullptr;
    if (mode[0] == 'r') {
        f = std::fopen(path, mode);
    } else {
        // Files written here hold configuration: created owner-only, never through a link.
        int flags =
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
        int fd = ::open(path, flags, 0600);
        f = fd >= 0 ? fdopen(fd, mode) : nullptr;
        // When fdopen fails, the descriptor still belongs to this method and would leak if it were
        // not closed.
        if (fd >= 0 && f == nullptr) {
            ::close(fd);
        }
    }
    if (f == nullptr) {
        RTE_LOG(VRW_SVC_ERROR, kOpenFailed, "%s%d", path, errno);
    }
    return f;
}

// Buffered output may reach the file only in fclose, so a failure here can mean lost text. The
// status is written only on failure: the caller must set it beforehand, and an earlier value
// survives a good close.
void KSVXUpgradeManager::closeFile(FILE* file, const char* path, uint32_t& status) {
    if (std::fclose(file) != 0) {
        RTE_LOG(VRW_SVC_WARNING, kCloseFailed, "%s%d", path, errno);
        status = kCloseStatus;
    }
}

bool KSVXUpgradeManager::isStanzaLine(const char* line) {
    line += std::strspn(line, " \t");
    return *line == '[';
}

bool KSVXUpgradeManager::stanzaNameIs(const char* line, const char* name) {
    const char* open = std::strchr(line, '[');
    size_t n = std::strlen(name);
    // The closing bracket must follow the name at once, so "[failover-attributes-x]" does not
    // match. It is looked at only after all n characters have matched, which keeps the index
    // inside the string.
    return open != nullptr && std::strncmp(open + 1, name, n) == 0 && open[1 + n] == ']';
}

void KSVXUpgradeManager::backupConfigFile(const char* path, ZUTF8String& backup_name,
                                          uint32_t& status) {
    backup_name = path;
    backup_name.append(".bak");
    status = KSWFile(path).copyFile(backup_name.getChars());
}

// Turns the reader's exceptions into status codes. kStanzaError matters most to upgradeIfNeeded,
// as it is the one status that may lead to a repair instead of ending the upgrade.
void KSVXUpgradeManager::openProperties(const char* path, ZStanzaFileProperties& properties,
                                        uint32_t& status) {
    status = 0;
    try {
        properties.load(path);
    } catch (const ZIOException& e) {
        RTE_LOG(VRW_SVC_ERROR, kConfigOpenFailed, "%s%d", path, e.getErrorNumber());
        status = kStanzaFileFailed;
    } catch (const ZInvalidDataException& e) {
        // Only a fault in the text marks the configuration as refused: it stays until the file is
        // edited, while an I/O error may be gone at the next start.
        config_mark_refused();
        RTE_LOG(VRW_SVC_ERROR, kStanzaErrorAt, "%s%d%s", path, e.getLineNumber(),
                refused_line(e.getText()).c_str());
        status = kStanzaError;
    }
    EXC_CATCH_ALL {
        RTE_LOG(VRW_SVC_ERROR, kException, "");
        status = kException;
    }
}

void KSVXUpgradeManager::copyAndOpenProperties(const char* path, const char* copy_path,
                                               ZStanzaFileProperties& properties,
                                               uint32_t& status) {
    status = KSWFile(path).copyFile(copy_path);
    if (status == 0) {
        openProperties(copy_path, properties, status);
    }
}

void KSVXUpgradeManager::callModules(const char* path, int32_t version, ZStanzaFileProperties& work,
                                     ZStanzaFileProperties& tmpl, ZStanzaFileProperties& target,
                                     uint32_t& status) {
    status = 0;
    try {
        // Modules run one after the other until one sets a status. A failure or an exception can
        // leave the target half changed, but performUpgrade saves it only when the status is 0.
        for (size_t i = 0; i < m_modules.size() && status == 0; ++i) {
            auto* step = dynamic_cast<KSVXUpgradeModule*>(m_modules.get(i));
            if (step != nullptr) {
                step->apply(path, version, work, tmpl, target, status);
            }
        }
    } catch (const ZException& e) {
        RTE_LOG(VRW_SVC_ERROR, kExceptionAt, "%s%d", e.getSourceFile(), e.getSourceLine());
        status = kException;
    }
    EXC_CATCH_ALL {
        RTE_LOG(VRW_SVC_ERROR, kException, "");
        status = kException;
    }
}

void KSVXUpgradeManager::updateVersion(ZStanzaFileProperties& properties, uint32_t& status) {
    // Changes the properties in memory only; the new version reaches the file with saveProperties.
    // On the next run the file then compares equal to the current version and is left alone.
    properties.setProperty(kVersionStanza, kVersionKey, kCurrentVersionText);
    status = 0;
}

void KSVXUpgradeManager::saveProperties(const char* path, const ZStanzaFileProperties& properties,
                                        uint32_t& status) {
    status = 0;
    try {
        properties.store(path);
    } catch (const ZIOException& e) {
        RTE_LOG(VRW_SVC_ERROR, kConfigOpenFailed, "%s%d", path, e.getErrorNumber());
        status = kStanzaFileFailed;
    }
    EXC_CATCH_ALL {
        RTE_LOG(VRW_SVC_ERROR, kException, "");
        status = kException;
    }
}

void KSVXUpgradeManager::restoreConfigFile(const char* path, const char* backup_name,
                                           uint32_t& status) {
    // The backup is moved, not copied, so it is gone after a successful restore.
    status = KSWFile(backup_name).moveFile(path);
    if (status == 0) {
        vrweb_print_msg_line(kRestored, path);
    } else {
        ADM_LOG(VRW_SVC_ERROR, kRestoreFailed, "");
    }
}

int32_t KSVXUpgradeManager::getCurVersion(uint32_t& status) {
    status = 0;
    return kCurrentVersion;
}

// Takes the version from the file itself, or from etc/upgradever.txt when the file has none. On
// failure it returns -1 and a status; a kStanzaError from openProperties is passed on unchanged,
// because upgradeIfNeeded decides on a repair by it.
int32_t KSVXUpgradeManager::getOrigVersion(const char* path, uint32_t& status) {
    ZStanzaFileProperties properties;
    openProperties(path, properties, status);
    if (status != 0) {
        return -1;
    }
    if (const char* v = properties.getProperty(kVersionStanza, kVersionKey)) {
        int32_t n = string2version(v);
        if (n < 0) {
            // The file's own text: no later start takes it either.
            config_mark_refused();
            status = kOrigVersionUnknown;
        }
        return n;
    }
    ADM_LOG(VRW_SVC_WARNING, kEntryMissing, "%s%s", kVersionStanza, kVersionKey);
    // Files that do not record their release were written for the one installed before.
    std::string ver_file = install_file("etc/upgradever.txt");
    FILE* f = openFile(ver_file.c_str(), "r");
    if (f == nullptr) {
        status = kOrigVersionUnknown;
        return -1;
    }
    char line[32];
    int32_t n = -1;
    if (std::fgets(line, sizeof line, f) == nullptr) {
        RTE_LOG(VRW_SVC_WARNING, kReadFailed, "%s%d", ver_file.c_str(), errno);
    } else {
        n = string2version(line);
    }
    std::fclose(f);
    // A failed read and an invalid text both leave n at -1. The configuration is not marked as
    // refused here, since the fault lies in the version file.
    if (n < 0) {
        status = kOrigVersionUnknown;
    }
    return n;
}

std::string KSVXUpgradeManager::filterDupStanza(const std::string& text, std::vector<int>* numbers,
                                                bool* seen) {
    std::string kept;
    bool failover_seen = false;
    bool dropping = false;
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The end lies past the newline, or at the end of the text for a last line without one.
        end = end == std::string::npos ? text.size() : end + 1;
        ++number;
        const std::string head = text.substr(at, std::min(end - at, kHeaderBytes));
        // Only a header changes the dropping state, so the lines below it share its fate until the
        // next header.
        if (isStanzaLine(head.c_str())) {
            const bool failover = stanzaNameIs(head.c_str(), "failover-attributes");
            // Uses failover_seen before the next line updates it; the other way round, the first
            // stanza would be dropped as well.
            dropping = failover && failover_seen;
            failover_seen = failover_seen || failover;
        }
        if (!dropping) {
            kept.append(text, at, end - at);
            if (numbers != nullptr) {
                numbers->push_back(number);
            }
        }
        at = end;
    }
    if (seen != nullptr) {
        *seen = failover_seen;
    }
    return kept;
}

bool KSVXUpgradeManager::hasDupStanza(const char* path) {
    FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
        // A file that cannot be opened counts as having no duplicates, so no repair is tried.
        return false;
    }
    const std::string text = read_all(in);
    std::fclose(in);
    // The filter drops lines only from a second stanza on.
    return filterDupStanza(text, nullptr, nullptr).size() != text.size();
}

// Tries the repair in memory, before the backup is made or the file is changed. False means that
// the text would still be refused with the duplicates gone.
bool KSVXUpgradeManager::repairMends(const char* path) {
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        return true;  // the repair reports it
    }
    const std::string text = read_all(in);
    std::fclose(in);
    // The file as the repair leaves it, and the file's own number of each line kept.
    std::vector<int> numbers;
    const std::string kept = filterDupStanza(text, &numbers, nullptr);
    try {
        ZStanzaFileProperties properties;
        properties.parse(kept.data(), kept.size());
    } catch (const ZInvalidDataException& e) {
        const int line = e.getLineNumber();
        config_mark_refused();
        RTE_LOG(VRW_SVC_ERROR, kStanzaErrorAt, "%s%d%s", path,
                line >= 1 && static_cast<size_t>(line) <= numbers.size() ? numbers[line - 1] : line,
                refused_line(e.getText()).c_str());
        return false;
    }
    return true;
}

bool KSVXUpgradeManager::removeDupStanza(FILE* input, const char* output_name, FILE* output) {
    bool seen = false;
    const std::string kept = filterDupStanza(read_all(input), nullptr, &seen);
    if (std::fwrite(kept.data(), 1, kept.size(), output) != kept.size()) {
        RTE_LOG(VRW_SVC_WARNING, kWriteFailed, "%s%d", output_name, errno);
    }
    return seen;
}

void KSVXUpgradeManager::cleanStanzaFile(const char* path, uint32_t& status) {
    vrweb_print_msg_line(kRepairing, path);
    status = 0;
    FILE* in = openFile(path, "r");
    if (in == nullptr) {
        return;  // the version read that follows reports the problem
    }
    std::string work = std::string(path) + ".wrk";
    // The filtered text goes to a work file first, and path stays as it is until the move. If the
    // work file cannot be opened, the duplicates remain and the version read in upgradeIfNeeded
    // fails on them again.
    FILE* out = openFile(work.c_str(), "w");
    if (out != nullptr) {
        struct stat st {};
        if (fstat(fileno(in), &st) == 0) {
            // openFile creates files as 0600, so without this the repaired configuration could
            // lose access that its group or others had.
            fchmod(fileno(out), st.st_mode & 0777);  // the configuration file's own mode
        }
        removeDupStanza(in, work.c_str(), out);
    }
    uint32_t ignored = 0;
    closeFile(in, path, ignored);
    if (out != nullptr) {
        // Closed before the move, so that the buffered text is written out first.
        closeFile(out, work.c_str(), status);
        uint32_t moved = KSWFile(work.c_str()).moveFile(path);
        // An error from closing the file is kept in preference to one from the move.
        if (status == 0) {
            status = moved;
        }
    }
}

void KSVXUpgradeManager::performUpgrade(const char* path, int32_t version, uint32_t& status) {
    ZStanzaFileProperties tmpl;
    openProperties(install_file("etc/vexgardd.conf.template").c_str(), tmpl, status);
    if (status != 0) {
        return;
    }
    std::string work_path = std::string(path) + ".wrk";
    ZStanzaFileProperties work;
    ZStanzaFileProperties config;
    // The file is loaded twice: work from a copy at path.wrk, and config from path itself. Only
    // config is stamped and saved, and this method writes to path nowhere but in saveProperties.
    copyAndOpenProperties(path, work_path.c_str(), work, status);
    if (status == 0) {
        openProperties(path, config, status);
    }
    if (status == 0) {
        callModules(path, version, work, tmpl, config, status);
    }
    if (status == 0) {
        updateVersion(config, status);
        saveProperties(path, config, status);
    }
    KSWFile work_file(work_path.c_str());
    // The work copy is deleted after a failure too. The result of the delete counts only when
    // nothing failed before, so the caller sees the first cause.
    uint32_t deleted = work_file.deleteFile();
    if (status == 0) {
        status = deleted;
    }
}

void KSVXUpgradeManager::upgradeIfNeeded(const char* path, uint32_t& status) {
    status = 0;
    // st holds the result of the step just done, while status is what the caller gets; it stays 0
    // when nothing was needed and when the upgrade succeeded.
    uint32_t st = 0;
    int32_t current = getCurVersion(st);
    int32_t orig = getOrigVersion(path, st);
    if (st == 0 && orig == current) {
        return;
    }
    // The repair only drops duplicate [failover-attributes] stanzas: any other refused line
    // ends the upgrade with its own message, which named the file and the line.
    bool repair = st == kStanzaError && hasDupStanza(path);
    // Checked ahead of the backup, so a file with other faults as well is left untouched.
    if (repair && !repairMends(path)) {
        status = kStanzaError;
        return;
    }
    if (st != 0 && !repair) {
        status = st;
        return;
    }
    // A later release's file is left as it is: older steps must not run over it.
    if (st == 0 && orig > current) {
        config_mark_refused();
        ADM_LOG(VRW_SVC_ERROR, kLaterRelease, "%s%d%d", path, orig, current);
        status = kLaterRelease;
        return;
    }
    ZUTF8String backup;
    // Nothing has been changed so far, and without a backup nothing will be, since the later
    // failures rely on it.
    backupConfigFile(path, backup, st);
    if (st != 0) {
        ADM_LOG(VRW_SVC_ERROR, kBackupFailed, "");
        status = kBackupFailed;
        return;
    }
    vrweb_print_msg_line(kBackupSaved, backup.getChars());
    // Takes the result of restoring the backup, so that status keeps the reason for the restore.
    uint32_t ignored = 0;
    if (repair) {
        cleanStanzaFile(path, st);
        if (st == 0) {
            // The first read stopped at the duplicate stanza and gave -1, so the version is known
            // only now.
            orig = getOrigVersion(path, st);
        }
        if (st != 0) {
            ADM_LOG(VRW_SVC_ERROR, kOrigVersionUnknown, "");
            status = kOrigVersionUnknown;
            restoreConfigFile(path, backup.getChars(), ignored);
            return;
        }
        // The same test as above, for a version that could not be read before the repair. The file
        // has been rewritten by now, so this time the backup is moved back.
        if (orig > current) {
            config_mark_refused();
            ADM_LOG(VRW_SVC_ERROR, kLaterRelease, "%s%d%d", path, orig, current);
            status = kLaterRelease;
            restoreConfigFile(path, backup.getChars(), ignored);
            return;
        }
        // The duplicates were all that was wrong: the repaired file stays, and so does the backup.
        if (orig == current) {
            return;
        }
    }
    vrweb_print_msg_line(kMigrating, path, orig, current);
    performUpgrade(path, orig, st);
    if (st == 0) {
        vrweb_print_msg_line(kMigrated);
        return;
    }
    ADM_LOG(VRW_SVC_ERROR, kMigrationFailed, "");
    status = st;
    // The save may have failed halfway, so the file is put back as it was before the upgrade and
    // any repair; its old version lets a later run try again.
    restoreConfigFile(path, backup.getChars(), ignored);
}
