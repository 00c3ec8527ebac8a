#include "reverseproxy/daemon/admin/cfgdb_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrw_icc.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kExported = 0x3898318f;       // NTXAD0399I
constexpr uint32_t kImported = 0x38983190;       // NTXAD0400I
constexpr uint32_t kNotArchived = 0x38983191;    // NTXAD0401I
constexpr uint32_t kBadVersion = 0x38983421;     // NTXAD1057I
constexpr uint32_t kBadServerType = 0x38983422;  // NTXAD1058I
constexpr uint32_t kInvalidArgument = 0x38cfc19c;
constexpr uint32_t kCannotOpen = 0x38ad52f0;   // NTXKQ0752E
constexpr uint32_t kBadPath = 0x38ad52f8;      // NTXKQ0760W
constexpr uint32_t kItemMissing = 0x38ad509c;  // NTXKQ0156E
constexpr uint32_t kInvalidEntry = 0x35e51027;
constexpr uint32_t kBadLine = 0x38ad50c5;  // NTXKQ0197E
// Used here only as a returned status, like kIoStatus; the text the administrator sees comes from
// the message id paired with it in Failure.
constexpr uint32_t kBadLineStatus = 0x38ad50c6;
constexpr uint32_t kCannotOpenConfig = 0x38ad509a;  // NTXKQ0154E
constexpr uint32_t kIoStatus = 0x38cfc193;
constexpr uint32_t kException = 0x38ad50c7;  // NTXKQ0199E
constexpr uint32_t kTooSmall = 0x38cf0097;   // NTXWA0151E
constexpr char kCipher[] = "DES-EDE3";
// Marks an archived value as encrypted with the archive key. The import recognises a sealed value
// by this prefix alone, so export and import must agree on it.
constexpr char kObfuscatedPrefix[] = "obfuscated_value::";
// The rest of the stanza name after this prefix is the file's spec. The configuration's own stanza
// "cfg-db-cmd:files" lacks the last colon, so it is not taken for a carried file.
constexpr char kFilesPrefix[] = "cfg-db-cmd:files:";
// Raw bytes per chunk line, before encoding. A full chunk becomes (1024 + 2) / 3 * 4 = 1368 base64
// characters.
constexpr size_t kChunk = 1024;

// Both names are wildmat patterns. The order of rules matters, since selected() stops at the first
// that matches.
struct Rule {
    bool include;
    std::string stanza;
    std::string entry;
};

struct FileRecord {
    // The value exactly as configured, such as "cfg(stanza::entry)". It names the file in the
    // archive, so an importing server with the same spec can resolve it to a path of its own.
    std::string spec;
    // The path the spec stands for on this server. When it is empty, export and import both skip
    // the record.
    std::string path;
};

struct RuleSet {
    std::vector<Rule> rules;
    std::vector<FileRecord> files;
    std::string keyFile;  // [server] cfgdb-value-key-file
};

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    // For an empty or all-blank text both searches give npos, so b is tested before the
    // subtraction is used.
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

bool is_set(const char* text) {
    return text != nullptr && *text != '\0';
}

// Builds the rules from the configuration file as it is on disk. The include argument only sets
// the rule for [meta-info]: true for export, false for import. Bad entries are logged and do not
// stop the server from registering its commands.
RuleSet read_rules(bool include) {
    RuleSet set;
    const char* config = vx_config_file_path();
    ZStanzaFileProperties conf;
    try {
        conf.load(config);
    } catch (const ZIOException& e) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kCannotOpen, "%s%d", config,
                  e.getErrorNumber());
        // The set is still empty here, so selected() will refuse every entry.
        return set;
    } catch (const ZException&) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kCannotOpen, "%s%d", config,
                  EINVAL);
        return set;
    }
    // [meta-info] travels with every export and is never applied by an import.
    set.rules.push_back({include, "meta-info", "*"});
    const char* entries = "cfg-db-cmd:entries";
    // Each key is a pattern pair and each of its values a verdict. A key "server::http*" set to
    // include gives stanza "server" and entry "http*"; a key "logging" without "::" covers every
    // entry of that stanza.
    for (const std::string& key : conf.entryNames(entries)) {
        for (const std::string& value : conf.entryValues(entries, key.c_str())) {
            if (value != "include" && value != "exclude") {
                VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kInvalidEntry, "%s%s%s%s",
                          config, value.c_str(), key.c_str(), entries);
                continue;
            }
            size_t sep = key.find("::");
            set.rules.push_back({value == "include", key.substr(0, sep),
                                 sep == std::string::npos ? "*" : key.substr(sep + 2)});
        }
    }
    const char* files = "cfg-db-cmd:files";
    for (const std::string& key : conf.entryNames(files)) {
        if (key != "file") {
            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kInvalidEntry, "%s%s%s%s",
                      config, "", key.c_str(), files);
            continue;
        }
        for (const std::string& value : conf.entryValues(files, key.c_str())) {
            std::string path = value;
            // For "cfg( server :: name )" sep is the "::" and close the first ")" after it;
            // trimming leaves "server" and "name", whose configured value becomes the path. Any
            // other value is used as the path itself.
            if (value.compare(0, 4, "cfg(") == 0) {
                size_t sep = value.find("::", 4);
                // A missing "::" makes close npos too, so the one test below covers both malformed
                // cases.
                size_t close = sep == std::string::npos ? sep : value.find(')', sep + 2);
                if (close == std::string::npos) {
                    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kInvalidEntry,
                              "%s%s%s%s", config, value.c_str(), key.c_str(), files);
                    return set;
                }
                std::string stanza = trim(value.substr(4, sep - 4));
                std::string entry = trim(value.substr(sep + 2, close - sep - 2));
                const char* named = conf.getProperty(stanza.c_str(), entry.c_str());
                if (named == nullptr) {
                    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kItemMissing, "%s%s",
                              stanza.c_str(), entry.c_str());
                    return set;
                }
                path = named;
            }
            set.files.push_back({value, path});
        }
    }
    const char* keyFile = conf.getProperty("server", "cfgdb-value-key-file");
    // getProperty gives null for an absent entry, and a std::string must not be assigned from
    // null. An empty name is reported by read_value_key, only once a sealed value needs the key.
    set.keyFile = keyFile != nullptr ? keyFile : "";
    return set;
}

// The first matching rule decides, and an entry that no rule matches is left out. As read_rules
// puts [meta-info] first, no configured rule can override it.
bool selected(const RuleSet& set, const std::string& stanza, const std::string& entry) {
    for (const Rule& r : set.rules) {
        if (wildmat(stanza.c_str(), r.stanza.c_str()) && wildmat(entry.c_str(), r.entry.c_str())) {
            return r.include;
        }
    }
    return false;
}

// The places a carried file is looked for, in order.
std::vector<std::string> places(const std::string& path) {
    // The plain path is added unconditionally, so the list is never empty; plan_import relies on
    // that when it takes front().
    std::vector<std::string> out;
    if (is_set(vx_cfg.server_server_root)) {
        out.push_back(std::string(vx_cfg.server_server_root) + "/" + path);
    }
    // No separator is added here, unlike after the server root, so the directory text must bring
    // its own trailing slash.
    out.push_back(get_ksweb_install_dir() + path);
    out.push_back(get_ksweb_instance_dir() + path);
    out.push_back(path);
    return out;
}

// Appends to what data already holds. On a read error it returns false and keeps the bytes read so
// far, so callers must look at the result before the text.
bool read_all(int fd, std::string* data) {
    // A regular file is read in one go, straight into the text (an archive that carries files
    // runs to megabytes); the byte past its size shows the end, or that it grew.
    struct stat st {};
    // Used for pipes and for files that report size 0, where the size says nothing about how much
    // can be read.
    size_t room = 65536;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        room = static_cast<size_t>(st.st_size) + 1;
    }
    size_t have = data->size();
    for (;;) {
        // The text is grown before the read and cut back to the bytes really received when the
        // loop ends, so no filler remains.
        data->resize(have + room);
        ssize_t n = read(fd, data->data() + have, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            data->resize(have);
            return n == 0;
        }
        have += static_cast<size_t>(n);
        room = 65536;
    }
}

// The archive value key: the text of an owner-only regular file of this user.
uint32_t read_value_key(const RuleSet& set, std::string* key, std::string* why) {
    // On failure key is left alone, why names the culprit and the returned id serves as both
    // status and message.
    if (set.keyFile.empty()) {
        *why = "server, cfgdb-value-key-file";
        return kItemMissing;
    }
    // The checks below use fstat on this descriptor, not the path, so they describe the very file
    // that is read even if the name is changed meanwhile. O_NOFOLLOW refuses a symbolic link as
    // the last component.
    int fd = open(set.keyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    std::string text;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && read_all(fd, &text);
    if (fd >= 0) {
        close(fd);
    }
    // Editors usually end a file with a line end. Left in, it would become part of the key, and
    // two servers with the same key could not read each other's archives.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (!ok || text.empty()) {
        *why = set.keyFile;
        return kCannotOpen;
    }
    *key = text;
    return 0;
}

// Appends one chunk's bytes; false for text that is no base64 or more than a chunk and its
// slack.
bool decode_chunk(std::string_view text, std::string* bytes) {
    // Rejects oversized text before any memory is grown. A full chunk of 1368 characters gives
    // 1026, within the limit of 1027; four characters more give 1029 and are refused.
    if (text.size() / 4 * 3 > kChunk + 3) {
        return false;
    }
    size_t at = bytes->size();
    bytes->resize(at + text.size() / 4 * 3);
    size_t n = 0;
    bool ok = base64_std_decode_exact(text.data(), text.size(),
                                      reinterpret_cast<unsigned char*>(bytes->data() + at), &n);
    // Padding makes the real length smaller than the estimate, so the text is cut to what was
    // decoded. For a full chunk 1026 bytes were reserved and 1024 remain.
    bytes->resize(at + n);
    return ok && n <= kChunk + 1;
}

// The chunks of an archive's file stanzas, taken from the text while it is parsed (their text
// is never copied): the bytes of each stanza of a file the rule set carries, decoded, or with
// no rule set every chunk only checked. The first stanza with a chunk that is no base64 of a
// chunk is kept; nothing is decoded after it.
class ChunkReader {
  public:
    ChunkReader(const RuleSet* set, const std::string& text) : m_set(set), m_text(text) {}

    // Called for each value as the parser meets it. Returns true for a value of a file stanza,
    // even one that is not decoded, and false for the rest, which stay with the parser. The entry
    // name is ignored, so chunks are joined in the order of the text, not by their number.
    bool take(std::string_view stanza, std::string_view, std::string_view value) {
        if (stanza.compare(0, strlen(kFilesPrefix), kFilesPrefix) != 0) {
            return false;
        }
        if (!bad.empty()) {
            return true;
        }
        // The lookup runs only when the stanza changes, and m_bytes carries its result to the
        // following chunks. It stays null for a file the rule set does not carry, whose chunks are
        // then not even checked.
        if (stanza != m_stanza) {
            m_stanza = stanza;
            m_bytes = nullptr;
            std::string_view spec = stanza.substr(strlen(kFilesPrefix));
            // Both choices are const vectors, so the loop walks the original and copies nothing.
            // Without a rule set m_none makes it run zero times.
            for (const FileRecord& r : m_set != nullptr ? m_set->files : m_none) {
                if (r.spec == spec && !r.path.empty()) {
                    m_bytes = &files[std::string(stanza)];
                    // Room for the rest of the text decoded: one allocation for the file. (An
                    // empty value's view points nowhere.)
                    const char* end = m_text.data() + m_text.size();
                    std::less<const char*> before;
                    // std::less orders any two pointers, where a plain < on pointers into
                    // different objects has no defined result. Outside the text the reservation is
                    // skipped and the string simply grows as needed.
                    if (!before(value.data(), m_text.data()) && !before(end, value.data())) {
                        m_bytes->reserve(static_cast<size_t>(end - value.data()) / 4 * 3);
                    }
                }
            }
        }
        std::string* into = m_bytes;
        if (m_set == nullptr) {
            m_scratch.clear();
            into = &m_scratch;
        }
        if (into != nullptr && !decode_chunk(value, into)) {
            bad = stanza;
        }
        return true;
    }

    std::map<std::string, std::string> files;  // by stanza
    std::string bad;

  private:
    const RuleSet* m_set;
    // A reference, so the text must outlive the reader and stay unchanged during the parse.
    const std::string& m_text;
    const std::vector<FileRecord> m_none;
    std::string m_stanza;
    // Points into a value of files. A std::map does not move its elements on insertion, so the
    // pointer holds while further files are added.
    std::string* m_bytes = nullptr;
    std::string m_scratch;
};

// A failure with its message: the id and its two arguments.
struct Failure {
    uint32_t status = 0;
    uint32_t msg = 0;
    std::string arg;
    int number = 0;
};

// The messages take different arguments, so each id needs its matching call. For kItemMissing the
// stanza and entry are given separately, because arg holds them joined in one string.
void append_failure(const Failure& f, const char* locale, expbuf* out) {
    if (f.msg == kCannotOpen || f.msg == kCannotOpenConfig) {
        cmd_append_msg(f.msg, locale, out, f.arg.c_str(), f.number);
    } else if (f.msg == kItemMissing) {
        cmd_append_msg(f.msg, locale, out, "server", "cfgdb-value-key-file");
    } else if (f.msg == kBadLine) {
        cmd_append_msg(f.msg, locale, out, f.arg.c_str(), f.number, "");
    } else {
        cmd_append_msg(f.msg, locale, out, f.arg.c_str());
    }
}

// Appends the file's chunk lines ("chunk_<n> = ", the base64 of 1024 bytes, the line end),
// reading a block of chunks at a time; false when the file cannot be read.
bool append_chunks(int fd, std::string* text) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        auto size = static_cast<size_t>(st.st_size);
        // Reserves the encoded size plus 24 characters a line for the name, the number, the line
        // end and the padding, so a large file seldom forces the text to be copied.
        text->reserve(text->size() + (size + kChunk - 1) / kChunk * 24 + (size + 2) / 3 * 4 + 2);
    }
    std::vector<unsigned char> block(64 * kChunk);
    size_t n = 0;
    for (bool end = false; !end;) {
        size_t got = 0;
        // A read may return less than asked for, so the block is filled before it is split. Only
        // the file's last chunk can then be short: 2500 bytes give chunks of 1024, 1024 and 452.
        while (got < block.size()) {
            ssize_t r = read(fd, block.data() + got, block.size() - got);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                return false;
            }
            if (r == 0) {
                end = true;
                break;
            }
            got += static_cast<size_t>(r);
        }
        for (size_t at = 0; at < got; at += kChunk, ++n) {
            size_t len = std::min(kChunk, got - at);
            *text += "chunk_";
            *text += std::to_string(n);
            *text += " = ";
            size_t line = text->size();
            // One byte more than the encoded length is made available to the encoder; the resize
            // below cuts the line to the count it reports.
            text->resize(line + (len + 2) / 3 * 4 + 1);
            uint32_t written = 0;
            base64_std_encode2(block.data() + at, static_cast<uint32_t>(len), text->data() + line,
                               &written);
            text->resize(line + written);
            *text += '\n';
        }
    }
    return true;
}

// The archive of the configuration as the rules select it.
Failure build_archive(const RuleSet& set, std::string* text) {
    Failure f;
    ZStanzaFileProperties conf;
    try {
        conf.load(vx_config_file_path());
    } catch (const ZIOException& e) {
        return {kIoStatus, kCannotOpenConfig, vx_config_file_path(), e.getErrorNumber()};
    } catch (const ZException&) {
        return {kBadLineStatus, kCannotOpenConfig, vx_config_file_path(), EINVAL};
    }
    std::string key;
    bool keyRead = false;
    for (const std::string& stanza : conf.keyNames()) {
        // The selected names are gathered first, so that a stanza with none of them gets no header
        // in the archive.
        std::vector<std::string> names;
        for (const std::string& e : conf.entryNames(stanza.c_str())) {
            if (selected(set, stanza, e)) {
                names.push_back(e);
            }
        }
        if (names.empty()) {
            continue;
        }
        *text += "\n[" + stanza + "]\n";
        for (const std::string& e : names) {
            for (std::string value : conf.entryValues(stanza.c_str(), e.c_str())) {
                if (ks_is_obfuscated(value)) {
                    std::string clear;
                    if (!keyRead) {
                        std::string why;
                        uint32_t st = read_value_key(set, &key, &why);
                        if (st != 0) {
                            return {st, st, why, EACCES};
                        }
                        keyRead = true;
                    }
                    // The stored form is undone first and the clear text sealed with the shared
                    // key, so that the import can open it with the same key text.
                    if (!ks_deobfuscate_value(value, &clear)) {
                        return {kIoStatus, kCannotOpenConfig, vx_config_file_path(), EINVAL};
                    }
                    char* sealed = nullptr;
                    uint32_t n = 0;
                    // The length includes the terminating zero, which is sealed along with the
                    // text. plan_import drops it again with strnlen.
                    uint32_t st = VRWICCEncrypt(
                        key.c_str(), kCipher, reinterpret_cast<const unsigned char*>(clear.c_str()),
                        static_cast<uint32_t>(clear.size() + 1), &sealed, &n);
                    if (st != 0 || sealed == nullptr) {
                        free(sealed);
                        return {st != 0 ? st : kIoStatus, kCannotOpen, set.keyFile, EINVAL};
                    }
                    value = std::string(kObfuscatedPrefix) + std::string(sealed, n);
                    free(sealed);
                }
                *text += "\n" + e + " = " + value + "\n";
            }
        }
    }
    // The first place that can be read supplies the file. One that can be read nowhere is left out
    // of the archive, and the export still succeeds.
    for (const FileRecord& r : set.files) {
        if (r.path.empty()) {
            continue;
        }
        for (const std::string& p : places(r.path)) {
            int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Remembers the end of the text before this attempt. A directory, for instance, can be
            // opened but not read, and then its header and any chunks must go before the next
            // place is tried.
            size_t mark = text->size();
            *text += "\n[" + std::string(kFilesPrefix) + r.spec + "]\n\n# Data chunks for " + p +
                     "\n\n";
            bool ok = append_chunks(fd, text);
            close(fd);
            if (ok) {
                break;
            }
            text->resize(mark);  // a file that cannot be read: the next place
        }
    }
    *text += "\n";
    return f;
}

// A new file's text waiting to replace a file (or be created).
struct Replacement {
    std::string target;
    // Empty when there is nothing to remove: before the file is written, after a failed write and
    // once it has been renamed. The cleanup loops depend on this.
    std::string temp;
    bool existed = false;
};

// Writes the text into a new owner-only file beside the target (the target's mode bits when
// it exists); false with errno on failure.
bool write_beside(const std::string& target, const std::string& data, Replacement* r) {
    r->target = target;
    struct stat st {};
    r->existed = lstat(target.c_str(), &st) == 0;
    // A name in the target's own directory keeps both on one file system, which rename needs to
    // replace the target in one step.
    std::string tmpl = target + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp writes the final name into its argument, hence the mutable, zero-terminated copy.
    // The file starts out readable and writable by its owner only.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    r->temp = name.data();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before any rename, so that after a crash the target's name does not lead to data
    // that never reached the disk.
    bool ok = done == data.size() && (!r->existed || fchmod(fd, st.st_mode & 0777) == 0) &&
              fsync(fd) == 0;
    int error = errno;
    // close stands on the left so that it runs even when an earlier step has failed.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(r->temp.c_str());
        r->temp.clear();
        // unlink may have changed errno, which the callers put into their message.
        errno = error;
    }
    return ok;
}

// Puts every new file in place, keeping each replaced one as "<file>.bak"; when one cannot
// be put in place the ones before it get their old text back. false with errno then.
bool replace_all(std::vector<Replacement>* all) {
    // Counts the files already in place. If the third of three fails, done is 2: the first two are
    // restored and the third target still has its old content.
    size_t done = 0;
    int error = 0;
    for (; done < all->size(); ++done) {
        Replacement& r = (*all)[done];
        std::string bak = r.target + ".bak";
        if (r.existed) {
            // link fails when the name exists, so the backup of an earlier run is removed first.
            // Linking instead of renaming keeps the target present under its name throughout.
            unlink(bak.c_str());
            if (link(r.target.c_str(), bak.c_str()) != 0) {
                error = errno;
                break;
            }
        }
        if (rename(r.temp.c_str(), r.target.c_str()) != 0) {
            error = errno;
            break;
        }
        // The temporary name is gone now, and clearing it keeps the cleanup from touching it.
        r.temp.clear();
    }
    if (done == all->size()) {
        return true;
    }
    for (size_t i = 0; i < done; ++i) {
        Replacement& r = (*all)[i];
        std::string bak = r.target + ".bak";
        if (!r.existed) {
            // There was no file here before, so undoing the step means removing the new one.
            unlink(r.target.c_str());
            continue;
        }
        // Restores through a second link, since renaming the backup itself would use it up. The
        // rename then swaps the old content in without a moment in which the target is missing.
        std::string back = bak + ".restore";
        unlink(back.c_str());
        if (link(bak.c_str(), back.c_str()) == 0) {
            rename(back.c_str(), r.target.c_str());
        }
    }
    for (Replacement& r : *all) {
        if (!r.temp.empty()) {
            unlink(r.temp.c_str());
        }
    }
    errno = error;
    return false;
}

// The archive's changes to the configuration and the carried files, everything checked and
// opened before the caller writes a byte.
Failure plan_import(const RuleSet& set, const ZStanzaFileProperties& archive,
                    ChunkReader* chunks, ZStanzaFileProperties* conf,
                    std::vector<std::pair<std::string, std::string>>* files) {
    // Works on conf and files in memory only, so returning a failure part way leaves the disk as
    // it was. Entries the archive does not name keep their current values.
    std::string key;
    bool keyRead = false;
    for (const std::string& stanza : archive.keyNames()) {
        if (stanza.compare(0, strlen(kFilesPrefix), kFilesPrefix) == 0) {
            std::string spec = stanza.substr(strlen(kFilesPrefix));
            const FileRecord* record = nullptr;
            for (const FileRecord& r : set.files) {
                // The same test as in ChunkReader::take, so a stanza accepted here is one whose
                // chunks were decoded there.
                if (r.spec == spec && !r.path.empty()) {
                    record = &r;
                }
            }
            if (record == nullptr) {
                continue;  // a file this server does not carry
            }
            // The reader stops decoding after a bad chunk, so other files may be incomplete.
            // Reaching the bad stanza here fails the whole plan, and none of them gets written.
            if (chunks->bad == stanza) {
                return {kBadLineStatus, kBadLine, stanza, 0};
            }
            // A stanza without chunks has no element yet; the lookup creates an empty one, and an
            // empty file is written.
            std::string data = std::move(chunks->files[stanza]);
            // Where the file lives: the first place the export would read it; a file that
            // exists nowhere is created at the first place.
            std::vector<std::string> where = places(record->path);
            std::string target = where.front();
            for (const std::string& p : where) {
                struct stat st {};
                if (stat(p.c_str(), &st) == 0) {
                    target = p;
                    break;
                }
            }
            files->emplace_back(target, std::move(data));
            continue;
        }
        for (const auto& [e, archived] : archive.entries(stanza.c_str())) {
            if (!selected(set, stanza, e)) {
                continue;
            }
            const char* running = conf->getProperty(stanza.c_str(), e.c_str());
            bool sealedHere = running != nullptr && ks_is_obfuscated(running);
            std::vector<std::string> values;
            for (std::string v : archived) {
                if (v.empty()) {
                    v = " ";
                }
                std::string clear = v;
                bool seal = sealedHere;
                if (v.compare(0, strlen(kObfuscatedPrefix), kObfuscatedPrefix) == 0) {
                    if (!keyRead) {
                        std::string why;
                        uint32_t st = read_value_key(set, &key, &why);
                        if (st != 0) {
                            return {st, st, why, EACCES};
                        }
                        keyRead = true;
                    }
                    std::string sealedText = v.substr(strlen(kObfuscatedPrefix));
                    unsigned char* data = nullptr;
                    uint32_t n = 0;
                    uint32_t st =
                        VRWICCDecrypt(key.c_str(), kCipher, sealedText.c_str(),
                                      static_cast<uint32_t>(sealedText.size()), &data, &n);
                    if (st != 0 || data == nullptr) {
                        free(data);
                        return {st != 0 ? st : kIoStatus, kCannotOpen, set.keyFile, EINVAL};
                    }
                    // Ends at the zero sealed with the text; n bounds the search should there be
                    // none.
                    clear.assign(reinterpret_cast<char*>(data),
                                 strnlen(reinterpret_cast<char*>(data), n));
                    free(data);
                    seal = true;
                }
                if (seal) {
                    std::string stored;
                    if (!ks_obfuscate_value(clear, &stored)) {
                        return {kIoStatus, kCannotOpenConfig, vx_config_file_path(), EACCES};
                    }
                    v = stored;
                } else {
                    v = clear;
                }
                values.push_back(v);
            }
            // The archive's values replace the entry's.
            if (conf->entryValues(stanza.c_str(), e.c_str()).size() > 1) {
                // Clears out surplus old values. With a and b configured and only c archived, the
                // entry is removed and then set, leaving just c; a single old value is handled by
                // setProperty.
                conf->removeEntry(stanza.c_str(), e.c_str());
            }
            conf->setProperty(stanza.c_str(), e.c_str(), values.front().c_str());
            for (size_t i = 1; i < values.size(); ++i) {
                conf->addValue(stanza.c_str(), e.c_str(), values[i].c_str());
            }
        }
    }
    return {};
}

// Writes an archive of the rule set's selection to path: a new owner-only file renamed into
// place.
Failure export_to(const RuleSet& set, const std::string& path) {
    std::string text;
    Failure f = build_archive(set, &text);
    if (f.status != 0) {
        return f;
    }
    // replace_all works on a list, so the archive is a list of one. An earlier archive at this
    // path is kept as its ".bak".
    std::vector<Replacement> one(1);
    if (!write_beside(path, text, &one[0]) || !replace_all(&one)) {
        return {kCannotOpen, kCannotOpen, path, errno};
    }
    return {};
}

// The current configuration as etc/archive/<instance>/config_<time>.db.
Failure auto_archive(const RuleSet& set) {
    // The id serves as status and message; the import later swaps the message for its own but
    // keeps the status.
    std::string path;
    uint32_t status = cfgdb_archive_path(cfgdb_archive_dir(), "config_", &path);
    if (status != 0) {
        return {status, status, path, 0};
    }
    return export_to(set, path);
}

// Holds what both commands share: checking the argument, resolving the path and turning failures
// and exceptions into messages. The derived classes supply only body().
class ConfigDBCmd : public KSWServerCommand {
  public:
    ConfigDBCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
                const RuleSet* set)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_set(set) {}

    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string word = arguments.size() > 3 ? arguments[3].text() : "";
        if (word.size() <= 5 || word.compare(0, 5, "path=") != 0) {
            cmd_append_msg(kInvalidArgument, locale, out);
            cmd_append_string(":\n\t", out);
            cmd_append_string(parser->getUsage(locale).c_str(), out);
            return kInvalidArgument;
        }
        std::string name = word.substr(5);
        bool based = is_set(vx_cfg.server_cfgdb_base_path);
        std::string path;
        // With a base path configured, "path=a.db" is resolved as "[cfgdb]a.db". A name that
        // starts with "[" already states its own base and is left as it is.
        uint32_t status = cmd_resolve_file_path(
            ((based && name[0] != '[') ? "[cfgdb]" + name : name).c_str(), &path, false);
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
            return status;
        }
        Failure f;
        uint32_t done = 0;
        try {
            f = body(path, &done);
        } catch (const ZInvalidDataException& e) {
            cmd_append_msg(kBadLine, locale, out, path.c_str(), e.getLineNumber(), e.getText());
            return kBadLineStatus;
        } catch (const ZIOException& e) {
            cmd_append_msg(kCannotOpenConfig, locale, out, path.c_str(), e.getErrorNumber());
            return kIoStatus;
        } catch (const ZException& e) {
            cmd_append_msg(kException, locale, out, e.getSourceFile(), e.getSourceLine());
            return kException;
        }
        if (f.status != 0) {
            if (f.msg == kNotArchived) {
                cmd_append_msg(kNotArchived, locale, out);
            } else if (f.msg != 0) {
                append_failure(f, locale, out);
            }
            return f.status;
        }
        // With a base path the name is shown as it was typed, not the resolved path.
        cmd_append_msg(done, locale, out, (based ? name : path).c_str());
        return 0;
    }

  protected:
    // Sets done to the id of the success message, which is shown only when the returned status is
    // 0.
    virtual Failure body(const std::string& path, uint32_t* done) = 0;
    // Not owned: it points into the factory that created the command, which must therefore outlive
    // it.
    const RuleSet* m_set;
};

class ConfigDBExportCmd : public ConfigDBCmd {
  public:
    using ConfigDBCmd::ConfigDBCmd;

  private:
    Failure body(const std::string& path, uint32_t* done) override {
        *done = kExported;
        return export_to(*m_set, path);
    }
};

class ConfigDBImportCmd : public ConfigDBCmd {
  public:
    using ConfigDBCmd::ConfigDBCmd;

  private:
    Failure body(const std::string& path, uint32_t* done) override {
        *done = kImported;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::string text;
        bool ok = fd >= 0 && read_all(fd, &text);
        // Saved before close, which could overwrite it.
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            return {kCannotOpen, kCannotOpen, path, error};
        }
        ZStanzaFileProperties archive;
        ChunkReader chunks(m_set, text);
        // File chunks go to the reader during the parse, the other values into archive. Malformed
        // text throws, and execute() reports it with its line.
        archive.parse(text.data(), text.size(),
                      [&chunks](std::string_view s, std::string_view k, std::string_view v) {
                          return chunks.take(s, k, v);
                      });
        // The version and the class of server first: a refused archive changes nothing.
        const char* version = archive.getProperty("meta-info", "version");
        // An archive that states no version passes. One that does must match exactly, and is
        // refused if this server has none set.
        if (version != nullptr &&
            (!is_set(vx_cfg.meta_info_version) || strcmp(version, vx_cfg.meta_info_version) != 0)) {
            return {kBadVersion, kBadVersion, "", 0};
        }
        const char* type = archive.getProperty("meta-info", "server-type");
        // Without a configured type the server counts as "software", so an archive of type
        // "software" is accepted and any other stated type refused.
        const char* ownType =
            is_set(vx_cfg.meta_info_server_type) ? vx_cfg.meta_info_server_type : "software";
        if (type != nullptr && strcmp(type, ownType) != 0) {
            return {kBadServerType, kBadServerType, "", 0};
        }
        ZStanzaFileProperties conf;
        // Starts from the file on disk, since the result is written back over it as a whole.
        conf.load(vx_config_file_path());
        std::vector<std::pair<std::string, std::string>> files;
        Failure f = plan_import(*m_set, archive, &chunks, &conf, &files);
        if (f.status != 0) {
            return f;
        }
        // Runs after planning, so that a refused import leaves no archive behind, and before any
        // replacement, so that it records the old state. If it fails, the import stops.
        if (vx_cfg.server_cfgdb_archive != 0) {
            f = auto_archive(*m_set);
            if (f.status != 0) {
                f.msg = kNotArchived;
                return f;
            }
        }
        // One slot for each carried file and a last one for the configuration, which is therefore
        // replaced after the files it refers to.
        std::vector<Replacement> all(files.size() + 1);
        for (size_t i = 0; i < files.size(); ++i) {
            if (!write_beside(files[i].first, files[i].second, &all[i])) {
                f = {kCannotOpen, kCannotOpen, files[i].first, errno};
            }
        }
        // Skipped after an earlier failure. Nothing has been replaced until every new file has
        // been written in full.
        if (f.status == 0 && !write_beside(vx_config_file_path(), conf.toText(), &all.back())) {
            f = {kCannotOpen, kCannotOpen, vx_config_file_path(), errno};
        }
        if (f.status == 0 && !replace_all(&all)) {
            f = {kCannotOpen, kCannotOpen, vx_config_file_path(), errno};
        }
        if (f.status != 0) {
            // Also runs after replace_all has cleaned up for itself; removing a name that is
            // already gone does no harm.
            for (Replacement& r : all) {
                if (!r.temp.empty()) {
                    unlink(r.temp.c_str());
                }
            }
        }
        return f;
    }
};

// Creates a command for each request from rules read once, in the constructor. Later edits of the
// rules in the configuration file are not seen by this factory.
template <typename Command>
class ConfigDBCmdFactory : public CommandFactory {
  public:
    explicit ConfigDBCmdFactory(bool include) : m_set(read_rules(include)) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        // Hands out the address of the member, so the rule set is shared between commands and not
        // copied.
        return std::make_unique<Command>(parser, std::move(arguments), std::move(options), &m_set);
    }

  private:
    RuleSet m_set;
};

}  // namespace

// The handler takes ownership of the parsers and, through them, of the factories. Each factory
// reads the configuration file for itself; a failure there is logged and does not change the
// result of 0.
uint32_t registerCfgdbCmds(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "cfgdb export file path=<file>", 0x3898318b, 0x3898318c,
        std::make_unique<ConfigDBCmdFactory<ConfigDBExportCmd>>(true), false));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "cfgdb import file path=<file>", 0x3898318d, 0x3898318e,
        std::make_unique<ConfigDBCmdFactory<ConfigDBImportCmd>>(false), false));
    return 0;
}

std::string cfgdb_archive_dir() {
    // May be null, and adding a null pointer to a std::string is undefined, so an empty name takes
    // its place.
    const char* instance = vx_cfg.vexgard_config_instance_name;
    return std::string(get_ksweb_instance_dir()) + "etc/archive/" +
           (instance != nullptr ? instance : "");
}

// Finds an unused name in dir and creates its parent directory, but not the file. On kBadPath,
// path still holds the last name tried, for use in the message.
uint32_t cfgdb_archive_path(const std::string& dir, const char* prefix, std::string* path) {
    char when[64];
    time_t now = time(nullptr);
    struct tm parts {};
    if (localtime_r(&now, &parts) == nullptr ||
        strftime(when, sizeof when, "%y-%m-%d_%H-%M-%S", &parts) == 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kTooSmall, "");
        return kTooSmall;
    }
    // The time has a resolution of one second, so further archives in that second get "-1" to
    // "-99" before ".db". After 100 taken names the search gives up.
    for (int n = 0; n < 100; ++n) {
        *path = dir + "/" + prefix + when + (n == 0 ? "" : "-" + std::to_string(n)) + ".db";
        KSWFile file(path->c_str());
        // The length does not shrink with a higher number, so trying on would be pointless.
        if (path->size() > 512) {
            break;
        }
        if (!file.exists()) {
            if (file.makeParent() != 0) {
                break;
            }
            return 0;
        }
    }
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kBadPath, "%s", path->c_str());
    return kBadPath;
}

// Checks that the text parses and that each file chunk is valid base64 of permitted size. Version,
// server type and sealed values are not examined.
uint32_t cfgdb_check_archive(const std::string& text) {
    ZStanzaFileProperties archive;
    // Without a rule set the reader decodes each chunk into a scratch buffer and keeps no file, so
    // files this server does not carry are checked too.
    ChunkReader chunks(nullptr, text);
    try {
        archive.parse(text.data(), text.size(),
                      [&chunks](std::string_view s, std::string_view k, std::string_view v) {
                          return chunks.take(s, k, v);
                      });
    } catch (const ZException&) {
        return kBadLineStatus;
    }
    return chunks.bad.empty() ? 0 : kBadLineStatus;
}
