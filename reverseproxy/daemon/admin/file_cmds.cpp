/*
 * Serves two admin commands, one that answers a bounded segment of a file and one that removes a
 * file. For a read, the name is turned into a path inside a set of permitted directories, the
 * limit and offset words are parsed, and the file is opened once; the checks after that use the
 * open descriptor, so they judge the file being read and not its name. The bytes go out as checked
 * text or as base64, behind the caller's prefix. The segment limit is read when the command is
 * registered, so the configuration path must be set before that.
 */
#include "reverseproxy/daemon/admin/file_cmds.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "reverseproxy/daemon/init/config_data_log.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kDefaultLimit = 1024;
constexpr uint32_t kMissingItem = 0x389d520f;    // NTXCF0527W
constexpr uint32_t kInvalidArgument = 0x38cfc19c;
constexpr uint32_t kNoMemory = 0x38cfc19f;
constexpr uint32_t kCannotRead = 0x38cfc196;
constexpr uint32_t kCannotOpen = 0x38ad52f0;     // NTXKQ0752E
constexpr uint32_t kEndOfFile = 0x35e51035;      // "Unexpected end of file"
constexpr uint32_t kBinary = 0x3898318a;         // NTXAD0394W
constexpr uint32_t kNotDeleted = 0x389d51eb;     // NTXCF0491E
constexpr uint32_t kCatUsage = 0x38983188;

// Reads an optional minus and digits from the start of the text and leaves in end the index after
// them, so that callers judge the rest: "20:d::" gives 20 with end 2. Without a digit, or above
// INT32_MAX in magnitude, it is false and the outputs stay untouched.
bool parse_decimal(const std::string& text, size_t* end, long long* value) {
    size_t i = 0;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) {
        ++i;
    }
    size_t digits = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i] - '0');
        // Tested after each digit, so v is at most INT32_MAX before the next multiplication and
        // the long long cannot overflow. The sign is applied later, which makes -2147483647 the
        // lowest value accepted.
        if (v > INT32_MAX) {
            return false;
        }
        ++i;
    }
    if (i == digits) {
        return false;
    }
    *end = i;
    *value = negative ? -v : v;
    return true;
}

// The directory part of a path, resolved; empty when it does not resolve.
std::string real_dir(const std::string& path, bool isDirectory) {
    std::string dir = path;
    if (!isDirectory) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            return {};
        }
        // A file directly under the root keeps its slash: "/x" becomes "/" and not an empty path,
        // while "/a/x" becomes "/a".
        dir.erase(slash == 0 ? 1 : slash);
    }
    char resolved[PATH_MAX];
    return realpath(dir.c_str(), resolved) != nullptr ? resolved : "";
}

bool is_set(const char* text) { return text != nullptr && *text != '\0'; }

// The directories whose files cat may read, resolved.
std::vector<std::string> cat_places() {
    // Built anew on each call, so the list follows the current settings. A setting that is unset,
    // or whose directory does not resolve, adds no place.
    std::vector<std::string> places;
    auto add = [&](const std::string& dir) {
        if (!dir.empty()) {
            places.push_back(dir);
        }
    };
    if (is_set(vx_cfg.logging_server_log)) {
        add(real_dir(vx_cfg.logging_server_log, false));
    }
    if (is_set(vx_cfg.logging_config_data_log)) {
        add(real_dir(config_data_log_path(), false));
    }
    if (is_set(vx_config_file_path())) {
        add(real_dir(vx_config_file_path(), false));
    }
    for (const char* base : {vx_cfg.server_jctdb_base_path, vx_cfg.server_cfgdb_base_path}) {
        if (is_set(base)) {
            add(real_dir(base, true));
        }
    }
    std::string transfer;
    // The file "x" need not exist: it only makes the mapping produce a path in the transfer
    // directory, from which real_dir then strips the last component.
    if (cmd_resolve_file_path("x", &transfer, true) == 0) {
        add(real_dir(transfer, false));
    }
    return places;
}

// Both paths must be resolved, and place must not be empty because back() is called on it. The
// character after the common start has to be a slash, or "/a/logs" would count as inside "/a/log".
// A dir shorter than place already fails the compare, so the index stays in range.
bool inside(const std::string& dir, const std::string& place) {
    return dir == place ||
           (dir.compare(0, place.size(), place) == 0 &&
            (place.back() == '/' || dir[place.size()] == '/'));
}

// Key databases, their stash files and other key stores.
bool key_file(const std::string& name) {
    static const char* const kSuffixes[] = {".kdb", ".sth", ".rdb", ".crl", ".p12", ".pfx",
                                            ".jks", ".key"};
    for (const char* s : kSuffixes) {
        size_t n = strlen(s);
        // The length test comes first so that the pointer never starts before a short name. Case
        // is ignored, so "k.KDB" is caught like "k.kdb".
        if (name.size() >= n && strcasecmp(name.c_str() + name.size() - n, s) == 0) {
            return true;
        }
    }
    return false;
}

// Files that hold secrets in the places cat reads (beside the configuration file): the user
// registry (password hashes, sealed token-card seeds and credentials) and the obfuscation key
// of the configuration's values. Told by the file itself, so that no other name of it passes.
bool secret_file(const struct stat& st) {
    std::string paths[2] = {ksreg::registry_file_path(), {}};
    ks_obfuscation_key_file(&paths[1]);
    for (const std::string& p : paths) {
        struct stat other{};
        // Device and inode together identify a file, so a hard link under another name matches as
        // well. A path that is empty or cannot be examined matches nothing.
        if (!p.empty() && stat(p.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

uint32_t invalid_argument(const char* locale, expbuf* out) {
    cmd_append_msg(kInvalidArgument, locale, out);
    cmd_append_string(":\n\t", out);
    cmd_append_msg_text(kCatUsage, locale, out);
    return kInvalidArgument;
}

class FileCatCmd : public KSWServerCommand {
  public:
    FileCatCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
               uint32_t limit)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_limit(limit) {}

    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string* max = nullptr;
        // Only the presence of -encode counts, while -max hands back a pointer to its value, which
        // stays null when the option is not given.
        bool encode = opt_find_option(options, "-encode", nullptr);
        opt_find_option(options, "-max", &max);
        std::string name = arguments.size() > 2 ? arguments[2].text() : "";
        std::string path;
        uint32_t status = file_cat_path(name.c_str(), &path);
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
            return status;
        }
        uint32_t limit = m_limit;
        if (max != nullptr) {
            size_t end = 0;
            long long value = 0;
            // The whole word must be a number, so "10x" is refused, and so is 0. A negative number
            // passes here but does not lower the limit below.
            if (!parse_decimal(*max, &end, &value) || end != max->size() || value == 0) {
                return invalid_argument(locale, out);
            }
            // The option can only shrink the segment: with a limit of 1024, -max 10 gives 10 bytes
            // and -max 5000 still gives 1024.
            if (value > 0 && static_cast<uint64_t>(value) < limit) {
                limit = static_cast<uint32_t>(value);
            }
        }
        int32_t offset = 0;
        std::string prefix;
        if (arguments.size() > 3 && !file_cat_offset(arguments[3].text(), &offset, &prefix)) {
            return invalid_argument(locale, out);
        }
        // O_NOFOLLOW makes the open fail if the last component is a symbolic link, even one put
        // there after the path was checked.
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            cmd_append_msg(kCannotOpen, locale, out, path.c_str(), errno);
            return kCannotOpen;
        }
        struct stat st{};
        // A directory can be opened for reading, so the type is checked on the descriptor.
        // Whatever is not a regular file is reported with EISDIR.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            cmd_append_msg(kCannotOpen, locale, out, path.c_str(), EISDIR);
            return kCannotOpen;
        }
        // Must come before the first read and must use the stat of the open descriptor. The answer
        // is the same as for a name outside the permitted places.
        if (secret_file(st)) {
            close(fd);
            cmd_append_msg_text(kCmdBadFileName, locale, out);
            return kCmdBadFileName;
        }
        // A negative offset is turned away here, because lseek refuses it. One beyond the end of
        // the file succeeds and shows up later as a read of no bytes.
        if (offset != 0 && lseek(fd, offset, SEEK_SET) < 0) {
            close(fd);
            cmd_append_msg(kEndOfFile, locale, out, path.c_str());
            return kEndOfFile;
        }
        // The limit comes from a positive int32, so adding 1 cannot wrap the unsigned value. The
        // nothrow form turns a failed allocation into a message instead of an exception.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[limit + 1]);
        if (buffer == nullptr) {
            close(fd);
            cmd_append_msg(kNoMemory, locale, out);
            return kNoMemory;
        }
        size_t got = 0;
        bool failed = false;
        // A read may return fewer bytes than asked, so the loop goes on until the segment is full,
        // the file ends or an error other than an interruption occurs.
        while (got < limit) {
            ssize_t n = read(fd, buffer.get() + got, limit - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                failed = true;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        close(fd);
        // Bytes read before an error are still sent, so failed matters only when there are none.
        // An offset at or past the end, or an empty file, gives the end-of-file text but the
        // status kCannotRead; a client has to tell the end by the text.
        if (got == 0) {
            if (failed) {
                cmd_append_msg(kCannotRead, locale, out);
            } else {
                cmd_append_msg(kEndOfFile, locale, out, path.c_str());
            }
            return kCannotRead;
        }
        std::string segment;
        if (encode) {
            // The limit counts bytes of the file, not of the answer: 1024 bytes become 342 groups
            // of four, at least 1368 characters. The next offset must therefore advance by the raw
            // size.
            char* text = base64_std_encode(reinterpret_cast<const unsigned char*>(buffer.get()),
                                           static_cast<uint32_t>(got));
            if (text == nullptr) {
                cmd_append_msg(kNoMemory, locale, out);
                return kNoMemory;
            }
            segment = text;
            free(text);
        } else {
            // Only ASCII text goes out as it is: anything else needs the encoding.
            for (size_t i = 0; i < got; ++i) {
                auto c = static_cast<unsigned char>(buffer[i]);
                // Tab, line feed, carriage return, vertical tab and form feed are the control
                // characters let through. Refusing NUL also keeps the c_str() below from cutting
                // the segment short.
                if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' &&
                                  c != '\f') || c == 0x7f) {
                    cmd_append_msg_text(kBinary, locale, out);
                    return kBinary;
                }
            }
            segment.assign(buffer.get(), got);
        }
        cmd_append_string(prefix.c_str(), out);
        cmd_append_string(segment.c_str(), out);
        return 0;
    }

  private:
    // Upper bound of a segment in bytes of the file, before any encoding and without the prefix.
    uint32_t m_limit;
};

class FileCatCmdFactory : public CommandFactory {
  public:
    FileCatCmdFactory() {
        // Without the entry the default holds; an entry that is no positive number is said.
        int32_t limit = -1;
        config_item items[] = {
            {CONFIG_ITEM_INT32, "server", "max-file-cat-command-length", &limit, 1, 1}};
        const char* path = vx_config_file_path();
        bool loaded = is_set(path) && config_item_load(path, items, 1);
        if (loaded && limit > 0) {
            m_limit = static_cast<uint32_t>(limit);
        } else if (!loaded || limit != -1) {
            // Reached when the file could not be loaded or the entry holds a number such as 0;
            // m_limit then keeps its default. A loaded file without the entry leaves limit at -1
            // and logs nothing.
            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kMissingItem, "%s%s%s",
                      "server", "max-file-cat-command-length", "1024");
        }
    }
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<FileCatCmd>(parser, std::move(args), std::move(opts), m_limit);
    }

  private:
    uint32_t m_limit = kDefaultLimit;
};

class FileDeleteCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string path;
        uint32_t status =
            cmd_resolve_file_path(arguments.size() > 2 ? arguments[2].text().c_str() : "", &path,
                                  false);
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
            return status;
        }
        // unlink takes away a symbolic link itself, not its target, and refuses a directory.
        if (unlink(path.c_str()) == 0) {
            return 0;
        }
        // Saved at once, because the message calls below may change errno before it is compared.
        int error = errno;
        cmd_append_msg(kNotDeleted, locale, out, path.c_str(), error);
        cmd_append_string("\n", out);
        // A file that is not there counts as removed (the synchronisation's clean-up).
        return error == ENOENT ? 0 : kNotDeleted;
    }
};

}  // namespace

uint32_t file_cat_path(const char* name, std::string* path) {
    path->clear();
    std::string text = name != nullptr ? name : "";
    if (text.empty() || text[0] != '/') {
        std::string mapped;
        uint32_t status = cmd_resolve_file_path(text.c_str(), &mapped, false);
        struct stat st{};
        // lstat does not follow links, so a dangling link in the base counts as present and stops
        // the fallback.
        if (status == 0 && lstat(mapped.c_str(), &st) != 0) {
            // A prefixed name that is not in its base falls back to the transfer directory.
            status = cmd_resolve_file_path(text.c_str(), &mapped, true);
        }
        // The suffix is checked on the mapped path, after any fallback. A file that exists nowhere
        // still gets a path here, and the open reports it.
        if (status != 0 || key_file(mapped)) {
            return kCmdBadFileName;
        }
        *path = std::move(mapped);
        return 0;
    }
    // An absolute path: every component a plain name, the file itself no link, its directory
    // (links resolved) inside one of the places.
    size_t start = 1;
    // The <= lets a trailing slash be seen: for "/a/" the last round starts at index 3 and finds
    // an empty part, which is refused, as is "/" alone.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start);
        if (part.empty() || part == "." || part == "..") {
            return kCmdBadFileName;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (key_file(text)) {
        return kCmdBadFileName;
    }
    struct stat st{};
    if (lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return kCmdBadFileName;
    }
    // Only the directory is resolved, which exposes a linked directory that leads out of a place.
    // The answer joins that resolved directory to the plain file name, so the open does not go
    // through the links again.
    std::string dir = real_dir(text, false);
    if (dir.empty()) {
        return kCmdBadFileName;
    }
    for (const std::string& place : cat_places()) {
        if (inside(dir, place)) {
            *path = dir + text.substr(text.rfind('/'));
            return 0;
        }
    }
    return kCmdBadFileName;
}

bool file_cat_offset(const std::string& word, int32_t* offset, std::string* prefix) {
    size_t end = 0;
    long long value = 0;
    if (!parse_decimal(word, &end, &value)) {
        return false;
    }
    // Only a colon may follow the number. The first one ends it and the rest is kept whole, so
    // "20:d::" gives the prefix "d::" and "7:" an empty one.
    if (end < word.size() && word[end] != ':') {
        return false;
    }
    *offset = static_cast<int32_t>(value);
    prefix->assign(end < word.size() ? word.substr(end + 1) : "");
    return true;
}

uint32_t registerFileCatCmd(CommandHandler* handler) {
    // Creating the factory reads the segment limit, so a later change of the configuration does
    // not reach commands of this handler.
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file cat <file> <byte-offset> [-max <bytes>] [-encode]", kCatUsage, 0x38983189,
        std::make_unique<FileCatCmdFactory>(), false));
    return 0;
}

uint32_t registerFileDeleteCmd(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file delete <file>", 0x38983198, 0x38983199,
        std::make_unique<SimpleCommandFactory<FileDeleteCmd>>(), true));
    return 0;
}
