#include "reverseproxy/daemon/admin/conf_file_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

constexpr char kContents[] = "file_contents";
constexpr uint32_t kNoDynurlFile = 0x38cfc5d2;   // NTXWM1490E
constexpr uint32_t kNotFound = 0x38cf0428;
constexpr uint32_t kCannotOpen = 0x38ad52f0;     // NTXKQ0752E
constexpr uint32_t kForbidden = 0x38ad50b2;      // NTXKQ0178E
constexpr uint32_t kBackupFailed = 0x38983176;   // NTXAD0374E
constexpr uint32_t kRestoreFailed = 0x38983178;  // NTXAD0376E
constexpr uint32_t kRestored = 0x38983179;       // NTXAD0377I

void status_line(uint32_t status, const char* locale, expbuf* out) {
    cmd_append_string(cmd_status_text(status, locale).c_str(), out);
    cmd_append_string("\n", out);
}

// The whole file without following a link: 0, or errno.
int read_whole(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    text->clear();
    char buffer[8192];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    int error = n < 0 ? errno : 0;
    close(fd);
    return error;
}

// The data in a new owner-only file beside the path, renamed over it: 0, or errno.
int replace_file(const std::string& path, const std::string& data) {
    const std::string temp = path + ".new";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    size_t done = 0;
    int error = 0;
    while (done < data.size() && error == 0) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temp.c_str());
    }
    return error;
}

std::string path_of(const char* configured) { return configured != nullptr ? configured : ""; }

class ConfGetCmd : public KSWServerCommand {
  public:
    ConfGetCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
               bool dynurl)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_dynurl(dynurl) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t results) override {
        std::string path =
            path_of(m_dynurl ? vx_cfg.server_dynurl_map : vx_cfg.junction_jmt_map);
        std::string text;
        int error = path.empty() ? ENOENT : read_whole(path, &text);
        uint32_t status = 0;
        if (error == ENOENT) {
            status = m_dynurl ? kNoDynurlFile : kNotFound;
        } else if (error != 0) {
            status = kCannotOpen;
        } else if (azn_attrlist_add_entry(results, kContents, text.c_str()) != 0) {
            status = kCannotOpen;
        }
        if (status == 0) {
            return 0;
        }
        uint32_t message = m_dynurl ? 0x3898316a : 0x3898316b;
        cmd_append_msg(message, locale, out, path.c_str());
        cmd_append_string("\n", out);
        if (status == kCannotOpen) {
            cmd_append_msg(kCannotOpen, locale, out, path.c_str(), error);
            cmd_append_string("\n", out);
        } else {
            status_line(status, locale, out);
        }
        return message;
    }

  private:
    bool m_dynurl;
};

ConfFileUpdate dynurl_update() {
    return {0x38983170, 0x38983171, [](bool) {
                auto status = static_cast<uint32_t>(dynurl_load());
                return status == kNoDynurlFile ? 0u : status;
            }};
}

ConfFileUpdate jmt_update() {
    return {0x38983172, 0x38983173, [](bool filePresent) {
                uint32_t status = 0;
                if (filePresent) {
                    jct_jmt_load(&status);
                } else {
                    jct_jmt_clear(&status);
                }
                return status;
            }};
}

class ConfPutCmd : public KSWServerCommand {
  public:
    ConfPutCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
               bool dynurl)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_dynurl(dynurl) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string path =
            path_of(m_dynurl ? vx_cfg.server_dynurl_map : vx_cfg.junction_jmt_map);
        ConfFileUpdate update = m_dynurl ? dynurl_update() : jmt_update();
        azn_string_t value = nullptr;
        bool have = input != 0 &&
                    azn_attrlist_get_entry_string_value(input, kContents, 0, &value) == 0 &&
                    value != nullptr;
        std::string data = have ? value : "";
        azn_release_string(&value);
        if (!have || path.empty()) {
            cmd_append_msg(update.writeFailure, locale, out, path.c_str());
            cmd_append_string("\n", out);
            status_line(kCmdOptionInvalid, locale, out);
            return update.writeFailure;
        }
        return conf_file_update(update, path, data, locale, out);
    }

  private:
    bool m_dynurl;
};

template <typename Command, bool Dynurl>
class ConfCmdFactory : public CommandFactory {
  public:
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<Command>(parser, std::move(args), std::move(opts), Dynurl);
    }
};

}  // namespace

uint32_t conf_file_update(const ConfFileUpdate& update, const std::string& path,
                          const std::string& data, const char* locale, expbuf* out) {
    const std::string backup = path + ".ORIG";
    struct stat st{};
    bool exists = lstat(path.c_str(), &st) == 0;
    uint32_t backupStatus = !exists && errno != ENOENT ? kForbidden : 0;
    // The backup is a second name of the old file, so the file itself never goes missing.
    if (exists && ((unlink(backup.c_str()) != 0 && errno != ENOENT) ||
                   link(path.c_str(), backup.c_str()) != 0)) {
        backupStatus = kForbidden;
    }
    if (backupStatus != 0) {
        cmd_append_msg(kBackupFailed, locale, out, exists ? backup.c_str() : path.c_str());
        cmd_append_string("\n", out);
        status_line(backupStatus, locale, out);
        return kBackupFailed;
    }
    uint32_t failure = 0;
    bool reloaded = false;
    if (int error = replace_file(path, data); error != 0) {
        cmd_append_msg(update.writeFailure, locale, out, path.c_str());
        cmd_append_string("\n", out);
        cmd_append_msg(kCannotOpen, locale, out, path.c_str(), error);
        cmd_append_string("\n", out);
        failure = update.writeFailure;
    } else if (uint32_t status = update.reload(true); status != 0) {
        reloaded = true;
        cmd_append_msg(update.reloadFailure, locale, out);
        cmd_append_string("\n", out);
        status_line(status, locale, out);
        failure = update.reloadFailure;
    } else {
        return 0;
    }
    bool restored = exists ? rename(backup.c_str(), path.c_str()) == 0
                           : (unlink(path.c_str()) == 0 || errno == ENOENT);
    if (!restored) {
        int error = errno;
        cmd_append_msg(kRestoreFailed, locale, out, exists ? backup.c_str() : path.c_str());
        cmd_append_string("\n", out);
        cmd_append_msg(kCannotOpen, locale, out, path.c_str(), error);
        cmd_append_string("\n", out);
        return failure;
    }
    if (reloaded && update.reload(exists) != 0) {
        cmd_append_msg(kRestoreFailed, locale, out, exists ? backup.c_str() : path.c_str());
        cmd_append_string("\n", out);
        return failure;
    }
    cmd_append_msg(kRestored, locale, out);
    return failure;
}

uint32_t registerConfFileCmds(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file dynurl read", 0x3898315a, 0x3898315b,
        std::make_unique<ConfCmdFactory<ConfGetCmd, true>>(), true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file dynurl write", 0x3898315c, 0x3898315d,
        std::make_unique<ConfCmdFactory<ConfPutCmd, true>>(), true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file jmt read", 0x3898315e, 0x3898315f,
        std::make_unique<ConfCmdFactory<ConfGetCmd, false>>(), true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file jmt write", 0x38983160, 0x38983161,
        std::make_unique<ConfCmdFactory<ConfPutCmd, false>>(), true));
    return 0;
}
