#include "reverseproxy/daemon/admin/conf_file_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr char kContents[] = "file_contents";
constexpr uint32_t kNoDynurlFile = 0x38cfc5d2;  // NTXWM1490E
constexpr uint32_t kNotFound = 0x38cf0428;
constexpr uint32_t kCannotOpen = 0x38ad52f0;     // NTXKQ0752E
constexpr uint32_t kForbidden = 0x38ad50b2;      // NTXKQ0178E
constexpr uint32_t kBackupFailed = 0x38983176;   // NTXAD0374E
constexpr uint32_t kRestoreFailed = 0x38983178;  // NTXAD0376E
constexpr uint32_t kRestored = 0x38983179;       // NTXAD0377I
constexpr uint32_t kNoJunction = 0x3898316c;     // NTXAD0364E
constexpr uint32_t kBadJunction = 0x3898316d;    // NTXAD0365E
constexpr uint32_t kNotFsso = 0x3898316e;        // NTXAD0366E
constexpr uint32_t kFssoUnread = 0x3898316f;     // NTXAD0367E
constexpr uint32_t kFssoUnwritten = 0x38983175;  // NTXAD0373E
constexpr uint32_t kFssoReload = 0x38983177;     // NTXAD0375E
constexpr uint32_t kAznFailed = 0x38ad50c9;      // NTXKQ0201E
constexpr uint32_t kAznStatus = 0x38ad50ca;
constexpr uint32_t kBadLine = 0x38ad50c5;  // NTXKQ0197E
constexpr uint32_t kBadLineStatus = 0x38ad50c6;
constexpr uint32_t kIoStatus = 0x38cfc193;
constexpr char kJunction[] = "junction";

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

std::string path_of(const char* configured) {
    return configured != nullptr ? configured : "";
}

class ConfGetCmd : public KSWServerCommand {
  public:
    ConfGetCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
               bool dynurl)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_dynurl(dynurl) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t results) override {
        std::string path = path_of(m_dynurl ? vx_cfg.server_dynurl_map : vx_cfg.junction_jmt_map);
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
    return {0x38983170, 0x38983171,
            [](bool) {
                auto status = static_cast<uint32_t>(dynurl_load());
                return status == kNoDynurlFile ? 0u : status;
            },
            ""};
}

ConfFileUpdate jmt_update() {
    return {0x38983172, 0x38983173,
            [](bool filePresent) {
                uint32_t status = 0;
                if (filePresent) {
                    jct_jmt_load(&status);
                } else {
                    jct_jmt_clear(&status);
                }
                return status;
            },
            ""};
}

class ConfPutCmd : public KSWServerCommand {
  public:
    ConfPutCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
               bool dynurl)
        : KSWServerCommand(parser, std::move(args), std::move(opts)), m_dynurl(dynurl) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string path = path_of(m_dynurl ? vx_cfg.server_dynurl_map : vx_cfg.junction_jmt_map);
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

// The junction of the input's "junction" attribute and its forms single-sign-on file: 0, or
// the command's status after its message.
uint32_t fsso_file(azn_attrlist_h_t input, const char* locale, expbuf* out, std::string* point,
                   std::string* path) {
    azn_string_t value = nullptr;
    if (input == 0 || azn_attrlist_get_entry_string_value(input, kJunction, 0, &value) != 0 ||
        value == nullptr) {
        azn_release_string(&value);
        cmd_append_msg(kNoJunction, locale, out);
        cmd_append_string("\n", out);
        return kNoJunction;
    }
    *point = value;
    azn_release_string(&value);
    JunctionDefinition definition;
    uint32_t status = 0;
    jct_get_definition(point->c_str(), (*point)[0] != '/' ? 1 : 0, &definition, &status);
    if (status != 0) {
        status_line(status, locale, out);
        cmd_append_msg(kBadJunction, locale, out, point->c_str());
        cmd_append_string("\n", out);
        return kBadJunction;
    }
    const char* file = definition.remote.fssoConfigFile;
    if (file == nullptr || *file == '\0') {
        cmd_append_msg(kNotFsso, locale, out, point->c_str());
        return kNotFsso;
    }
    *path = file;
    return 0;
}

class FssoConfGetCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t results) override {
        std::string point;
        std::string path;
        if (uint32_t status = fsso_file(input, locale, out, &point, &path); status != 0) {
            return status;
        }
        uint32_t status = 0;
        try {
            ZStanzaFileProperties file(path.c_str());
            for (const std::string& stanza : file.keyNames()) {
                for (const std::string& key : file.entryNames(stanza.c_str())) {
                    for (const std::string& v : file.entryValues(stanza.c_str(), key.c_str())) {
                        std::string entry = key + "=" + v;
                        azn_status_t st =
                            azn_attrlist_add_entry(results, stanza.c_str(), entry.c_str());
                        if (st != 0 && status == 0) {
                            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kAznFailed,
                                      "%s%lx", "azn_attrlist_add_entry",
                                      static_cast<unsigned long>(st));
                            status = kAznStatus;
                        }
                    }
                }
            }
        } catch (const ZInvalidDataException& e) {
            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kBadLine, "%s%d%s",
                      path.c_str(), e.getLineNumber(), e.getText());
            status = kBadLineStatus;
        } catch (const ZException&) {
            status = kIoStatus;
        }
        if (status == 0) {
            return 0;
        }
        status_line(status, locale, out);
        cmd_append_msg(kFssoUnread, locale, out, path.c_str());
        cmd_append_string("\n", out);
        return kFssoUnread;
    }
};

class FssoConfPutCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t input, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string point;
        std::string path;
        if (uint32_t status = fsso_file(input, locale, out, &point, &path); status != 0) {
            return status;
        }
        ConfFileUpdate update{
            kFssoUnwritten, kFssoReload,
            [point](bool) { return jct_reload_junction(point.c_str(), point[0] != '/' ? 1 : 0); },
            point};
        // The stanza attributes: every attribute but the junction's point.
        std::vector<std::pair<std::string, std::string>> attributes;
        azn_string_t* names = nullptr;
        if (azn_attrlist_get_names(input, &names) == 0 && names != nullptr) {
            for (azn_string_t* n = names; *n != nullptr; ++n) {
                uint32_t count = 0;
                if (strcmp(*n, kJunction) == 0 ||
                    azn_attrlist_name_get_num(input, *n, &count) != 0) {
                    continue;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    azn_string_t value = nullptr;
                    if (azn_attrlist_get_entry_string_value(input, *n, i, &value) == 0 &&
                        value != nullptr) {
                        attributes.emplace_back(*n, value);
                    }
                    azn_release_string(&value);
                }
            }
        }
        azn_release_strings(&names);
        std::string text;
        if (!fsso_stanza_file(attributes, &text)) {
            cmd_append_msg(kFssoUnwritten, locale, out, path.c_str());
            cmd_append_string("\n", out);
            status_line(kCmdOptionInvalid, locale, out);
            return kFssoUnwritten;
        }
        return conf_file_update(update, path, text, locale, out);
    }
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
    struct stat st {};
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
        cmd_append_msg(update.reloadFailure, locale, out, update.reloadArgument.c_str());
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
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file fsso read", 0x38983162, 0x38983163,
        std::make_unique<SimpleCommandFactory<FssoConfGetCmd>>(), true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "file fsso write", 0x38983164, 0x38983165,
        std::make_unique<SimpleCommandFactory<FssoConfPutCmd>>(), true));
    return 0;
}

bool fsso_stanza_file(const std::vector<std::pair<std::string, std::string>>& attributes,
                      std::string* text) {
    ZStanzaFileProperties file;
    std::vector<std::string> stanzas;  // in the order of their first entry
    for (const auto& [stanza, value] : attributes) {
        size_t eq = value.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = value.substr(0, eq);
        size_t first = key.find_first_not_of(" \t");
        if (stanza.empty() || stanza.find_first_of("[]\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos || first == std::string::npos ||
            key[first] == '#' || key[first] == ';') {
            return false;
        }
        if (std::find(stanzas.begin(), stanzas.end(), stanza) == stanzas.end()) {
            stanzas.push_back(stanza);
        }
        file.setProperty(stanza.c_str(), key.c_str(), value.substr(eq + 1).c_str());
    }
    *text = file.toText();
    // What was written must read back as the same stanzas: a name that the reader would take
    // apart (a comment mark, blanks around it) is refused.
    try {
        ZStanzaFileProperties back;
        back.parse(text->data(), text->size());
        return back.keyNames() == stanzas;
    } catch (const ZException&) {
        return false;
    }
}
