#include "reverseproxy/daemon/admin/jdb_cmds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kJmtLoaded = 0x38cfc5b6;     // NTXWM1462I
constexpr uint32_t kJmtCleared = 0x38cfc5b7;    // NTXWM1463I
constexpr uint32_t kJmtMissing = 0x38cfc5bb;    // NTXWM1467I
constexpr uint32_t kImported = 0x38983180;      // NTXAD0384I
constexpr uint32_t kExported = 0x38983181;      // NTXAD0385I
constexpr uint32_t kBadEntry = 0x3898319c;      // NTXAD0412E
constexpr uint32_t kCommandHeading = 0x3898313c;
constexpr char kReplaceStanza[] = "jdb-cmd:replace";

void append_status(uint32_t status, const char* locale, expbuf* out) {
    cmd_append_string(cmd_status_text(status, locale).c_str(), out);
}

class JmtLoadCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        uint32_t status = 0;
        jct_jmt_load(&status);
        if (status == 0) {
            cmd_append_msg(kJmtLoaded, locale, out);
        } else if (status == kJmtMissing) {
            cmd_append_msg(kJmtMissing, locale, out, "jmt.conf");
        } else {
            append_status(status, locale, out);
        }
        return status;
    }
};

class JmtClearCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        uint32_t status = 0;
        jct_jmt_clear(&status);
        if (status == 0) {
            cmd_append_msg(kJmtCleared, locale, out);
        } else {
            append_status(status, locale, out);
        }
        return status;
    }
};

// The archive of "path=<file>": a name of the file-name mapping, inside [server]
// jctdb-base-path when that is set and the name has no prefix of its own.
class JdbCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;

  protected:
    uint32_t archivePath(const char* locale, expbuf* out, std::string* path) const {
        const std::string word = arguments.size() > 3 ? arguments[3].text() : "";
        size_t eq = word.find('=');
        std::string name = eq != std::string::npos ? word.substr(eq + 1) : "";
        if (name.empty()) {
            cmd_append_msg(kCmdInvalidCommand, locale, out);
            cmd_append_string("\n", out);
            cmd_append_msg_text(kCommandHeading, locale, out);
            cmd_append_string(parser->getUsage(locale).c_str(), out);
            return kCmdInvalidCommand;
        }
        const char* base = vx_cfg.server_jctdb_base_path;
        if (base != nullptr && *base != '\0' && name[0] != '[') {
            name = "[jdb]" + name;
        }
        uint32_t status = cmd_resolve_file_path(name.c_str(), path, false);
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
        }
        return status;
    }
};

class JDBExportCmd : public JdbCmd {
  public:
    using JdbCmd::JdbCmd;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string path;
        uint32_t status = archivePath(locale, out, &path);
        if (status != 0) {
            return status;
        }
        jct_jdb_export(path.c_str(), &status);
        if (status == 0) {
            cmd_append_msg(kExported, locale, out);
        } else {
            append_status(status, locale, out);
        }
        return status;
    }
};

class JDBImportCmd : public JdbCmd {
  public:
    JDBImportCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
                 const JdbSubstitutions* substitutions)
        : JdbCmd(parser, std::move(args), std::move(opts)), m_substitutions(substitutions) {}
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string path;
        uint32_t status = archivePath(locale, out, &path);
        if (status != 0) {
            return status;
        }
        jct_jdb_import(path.c_str(), *m_substitutions, &status);
        if (status == 0) {
            cmd_append_msg(kImported, locale, out);
        } else {
            append_status(status, locale, out);
        }
        return status;
    }

  private:
    const JdbSubstitutions* m_substitutions;
};

class JDBImportCmdFactory : public CommandFactory {
  public:
    JDBImportCmdFactory() : m_substitutions(jdb_read_substitutions(vx_config_file_path())) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<JDBImportCmd>(parser, std::move(args), std::move(opts),
                                              &m_substitutions);
    }

  private:
    const JdbSubstitutions m_substitutions;
};

}  // namespace

JdbSubstitutions jdb_read_substitutions(const char* configFile) {
    JdbSubstitutions table;
    if (configFile == nullptr || *configFile == '\0') {
        return table;
    }
    config_stanza_entries record{};
    config_item item{CONFIG_ITEM_STANZA, kReplaceStanza, nullptr, &record, 1, 1};
    if (!config_item_load(configFile, &item, 1)) {
        return table;
    }
    for (config_stanza_entry* e = record.entries; e != nullptr && e < record.end; ++e) {
        const char* bar = strchr(e->value, '|');
        if (bar == nullptr) {
            VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kBadEntry, "%s%s%s",
                      kReplaceStanza, e->name, e->value);
        } else {
            table[e->name][std::string(e->value, static_cast<size_t>(bar - e->value))] = bar + 1;
        }
        free(e->name);
        free(e->value);
    }
    free(record.entries);
    return table;
}

uint32_t registerJmtCmds(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "jmt load", 0x38983131, 0x38983132, std::make_unique<SimpleCommandFactory<JmtLoadCmd>>(),
        false));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "jmt clear", 0x38983133, 0x38983134, std::make_unique<SimpleCommandFactory<JmtClearCmd>>(),
        false));
    return 0;
}

uint32_t registerJdbCmds(CommandHandler* handler) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "jdb export file path=<file>", 0x3898317c, 0x3898317d,
        std::make_unique<SimpleCommandFactory<JDBExportCmd>>(), false));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "jdb import file path=<file>", 0x3898317e, 0x3898317f,
        std::make_unique<JDBImportCmdFactory>(), false));
    return 0;
}
