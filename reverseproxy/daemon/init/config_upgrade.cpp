// Configuration upgrade steps.
#include "reverseproxy/daemon/init/config_upgrade.h"

#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ksutil/ksutil.h"
#include "platform/ksz/secret.h"
#include "reverseproxy/daemon/init/cfg_helpers.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/authn/authmech.h"

namespace {

// Message ids logged or shown by the steps below. kBadPath serves both for a copy source that is
// no directory and for a copy that fails.
constexpr uint32_t kNoGroups = 0x389D5203;      // NTXCF0515E
constexpr uint32_t kNoContext = 0x389D5202;     // NTXCF0514E
constexpr uint32_t kPasswordPrompt = 0x389D5136;
constexpr uint32_t kNotMigrated = 0x3898325E;   // NTXAD0606E
constexpr uint32_t kNoDomainName = 0x38CF07C9;  // NTXWA1993E
constexpr uint32_t kBadPath = 0x38AD52F8;       // NTXKQ0760W
constexpr int kPasswordTries = 3;
constexpr char kAdministrator[] = "zer_orozid";
constexpr char kAdminDomain[] = "Default";

namespace fs = std::filesystem;

using Props = ZStanzaFileProperties;

// The fallback is used only when getProperty gives null, and it must not be null itself, since it
// becomes a std::string. The result is a copy, so a step may edit the property set afterwards.
std::string value_of(const Props& p, const char* stanza, const char* key, const char* fallback) {
    const char* v = p.getProperty(stanza, key);
    return v != nullptr ? v : fallback;
}

// An absent key counts as off, and so does any value but yes or true in whatever case; "on" or "1"
// is off too.
bool switch_on(const Props& p, const char* stanza, const char* key) {
    const char* v = p.getProperty(stanza, key);
    return v != nullptr && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0);
}

// A step: a release bound and an edit.
class Step : public KSVXUpgradeModule {
  public:
    using Edit = void (*)(const char* path, int32_t v, Props& old, Props& tmpl, Props& config);
    // Both arguments are plain function pointers, so a lambda given here must capture nothing.
    Step(bool (*runs)(int32_t v, const Props& old), Edit edit) : runs_(runs), edit_(edit) {}
    // The predicate sees just the release number and the old file, so whether a step runs doesn't
    // depend on what earlier steps wrote to config. The status is 0 on each path: an edit has no
    // way to report failure, it can only log a message and let the upgrade go on.
    void apply(const char* path, int32_t v, Props& old, Props& tmpl, Props& config,
               uint32_t& status) override {
        status = 0;
        if (runs_(v, old)) {
            edit_(path, v, old, tmpl, config);
        }
    }

  private:
    bool (*runs_)(int32_t, const Props&);
    Edit edit_;
};

// 2. The template's stanzas and entries that the file lacks; optional ones stay commented out.
void standard_migration(const char*, int32_t, Props&, Props& tmpl, Props& config) {
    // A stanza is handled in one of two ways. A whole one is taken or left as a unit, so a file
    // that has it gets no single entries added; in the others each missing entry is judged on its
    // own. Existing values are left alone in both cases, which is why later steps that must change
    // a value set it themselves.
    for (const std::string& stanza : tmpl.keyNames()) {
        const char* s = stanza.c_str();
        if (config_stanza_is_whole(s)) {
            if (config.hasStanza(s)) {
                continue;
            }
            // Only the heading is added, as a comment, without the entries of the template. For an
            // optional [user-agents] the file gains "# [user-agents]" after the stanza written
            // last, and the stanza stays off.
            if (config_stanza_is_optional(s) != 0) {
                config.addComment("# Optional stanza added by upgrade");
                config.addComment(("# [" + stanza + "]").c_str());
                continue;
            }
            // The inner loop adds value by value because a key may occur several times in a
            // stanza.
            config.addStanza(s);
            for (const std::string& key : tmpl.entryNames(s)) {
                for (const std::string& v : tmpl.entryValues(s, key.c_str())) {
                    config.addValue(s, key.c_str(), v.c_str());
                }
            }
            continue;
        }
        // Also called for a stanza the file already has; that gives no second heading, so the
        // missing entries join the existing stanza.
        config.addStanza(s);
        for (const std::string& key : tmpl.entryNames(s)) {
            if (config.hasEntry(s, key.c_str())) {
                continue;
            }
            std::vector<std::string> values = tmpl.entryValues(s, key.c_str());
            if (config_item_is_optional(s, key.c_str()) != 0) {
                // Each value becomes a commented line, so config.hasEntry stays false for this
                // key. disable_methods depends on knowing this: it has to set a real entry where a
                // comment is not enough.
                config.addStanzaComment(s, "# Optional entry added by upgrade");
                for (const std::string& v : values) {
                    config.addStanzaComment(s, ("# " + key + " = " + v).c_str());
                }
                continue;
            }
            // An entry the template leaves empty still gets a line, holding one blank. For an
            // empty list the loop below would add nothing and the key would be lost.
            if (values.empty() || (values.size() == 1 && values[0].empty())) {
                config.addValue(s, key.c_str(), " ");
                continue;
            }
            for (const std::string& v : values) {
                config.addValue(s, key.c_str(), v.c_str());
            }
        }
    }
}

void failover_attributes(const char*, int32_t, Props& old, Props&, Props& config) {
    // Key and value change places: the old value becomes the new key, with the fixed value "add".
    // An old line "x = tag" in [failover-attributes] ends as "tag = add" in
    // [failover-add-attributes].
    for (const std::string& key : old.entryNames("failover-attributes")) {
        std::vector<std::string> values = old.entryValues("failover-attributes", key.c_str());
        if (!values.empty()) {
            config.setProperty("failover-add-attributes", values[0].c_str(), "add");
        }
    }
    config.deleteStanza("failover-attributes");
}

// 4. The intra-domain key becomes the key of the server's own domain; the inter-domain keys
// join it in [e-community-domain-keys].
void ecsso_mig(const char*, int32_t, Props& old, Props&, Props& config) {
    const char* keys = "e-community-domain-keys";
    // The pointer comes from old, so it isn't affected by the edits to config further down.
    if (const char* key = old.getProperty("e-community-sso", "intra-domain-key")) {
        char* domain = cdsso_get_domain_name();
        if (domain != nullptr) {
            // A leading dot is dropped, so ".example.com" gives the key "example.com". The domain
            // string belongs to this function and is freed below; freeing null after a failed
            // lookup does no harm.
            config.setProperty(keys, domain[0] == '.' ? domain + 1 : domain, key);
        } else {
            VRWEB_LOG(adm_svc_handle, WAD_S_UPGRADE, VRW_SVC_ERROR, kNotMigrated, "%s%s",
                      "e-community-sso", "intra-domain-key");
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kNoDomainName, "");
        }
        free(domain);
    }
    for (const std::string& name : old.entryNames("inter-domain-keys")) {
        std::vector<std::string> values = old.entryValues("inter-domain-keys", name.c_str());
        // The check is made on config, not on old, so it also sees the key set just above for the
        // server's own domain. An entry already in the stanza wins over an inter-domain key of the
        // same name.
        if (!values.empty() && !config.hasEntry(keys, name.c_str())) {
            config.setProperty(keys, name.c_str(), values[0].c_str());
        }
    }
    // Removal comes last and applies to config alone. The old intra-domain entry goes even when no
    // domain name was found; the messages above are then the trace of it.
    config.deleteStanza("inter-domain-keys");
    config.removeEntry("e-community-sso", "intra-domain-key");
}

void cdsso_create(const char*, int32_t, Props& old, Props&, Props& config) {
    // Registered with a predicate that requires cdsso-auth in the old file, so getProperty has an
    // entry to find. Running this edit without that condition could pass null on.
    config.setProperty("cdsso", "cdsso-create", old.getProperty("cdsso", "cdsso-auth"));
}

void ks_home(const char*, int32_t, Props&, Props&, Props& config) {
    // Uses addValue, as the migration does for a key with several values, so that KS_HOME joins
    // the ENV entries instead of replacing them.
    config.addValue("cgi-environment-variables", "ENV", "KS_HOME");
}

// Reads the administrator's password from the terminal with echo off; false at the end of input.
bool upgrade_prompt_admin_password(std::string* password) {
    // Echo goes off before the prompt shows, so nothing typed after it is flushed or echoed.
    termios saved{};
    // When standard input is no terminal, tcgetattr fails and echo_off stays false; the line is
    // then read as it comes and no settings are restored. Only ECHO is cleared, so the terminal
    // still delivers whole lines to fgets.
    bool echo_off = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echo_off) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    const char* prompt = vrweb_builtin_msg_text(kPasswordPrompt);
    fprintf(stdout, "\n%s: ", prompt != nullptr ? prompt : "Enter administrator password");
    fflush(stdout);
    char line[200];
    // Takes at most 199 characters of a line. At the end of input it gives null, and the caller's
    // string is left as it was.
    bool got = fgets(line, sizeof line, stdin) != nullptr;
    if (echo_off) {
        // The saved settings go back before anything else is done with the result, so an end of
        // input too leaves the terminal echoing again.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // With echo off the user's Enter doesn't show, so the line break is written here to keep the
    // next message off the prompt's line.
    fputc('\n', stdout);
    if (got) {
        size_t n = strlen(line);
        // Strips each trailing line-end character: "pw\r\n" has length 4 and is cut to 2. A "\r"
        // left in place would become part of the password.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
            line[--n] = '\0';
        }
        password->assign(line, n);
    }
    // explicit_bzero, unlike a memset of a buffer that is not read again, is not dropped by the
    // optimizer.
    explicit_bzero(line, sizeof line);
    return got;
}

// 7. The switch-user groups. The administrator's password is asked for only on a terminal and at
// most three times; without it the administrator is told to create the groups, and the upgrade
// goes on.
void su_groups(const char*, int32_t, Props&, Props&, Props&) {
    std::string password;
    bool accepted = false;
    // isatty is asked before each attempt, so without a terminal the loop body never runs and
    // accepted stays false. An end of input leaves the loop at once instead of using up the
    // remaining tries.
    for (int i = 0; i < kPasswordTries && !accepted && isatty(STDIN_FILENO) != 0; ++i) {
        if (!upgrade_prompt_admin_password(&password)) {
            break;
        }
        // cfg_check_admin_password returns true when the password has to be asked for again, hence
        // the negation.
        accepted = !cfg_check_admin_password(kAdminDomain, kAdministrator, password.c_str());
    }
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    // Without an accepted password no context is requested; KQADMIN_FAILURE sends the code down
    // the same path as a failed login, with resp still null and so no server message of its own.
    int made = accepted ? kqadmin_context_createdefault2(kAdministrator, password.c_str(),
                                                         kAdminDomain, &ctx, &resp)
                        : KQADMIN_FAILURE;
    // The last use of the password is the call above, so it is wiped here, ahead of the branch,
    // and both outcomes are covered.
    explicit_bzero(password.data(), password.size());
    if (made != KQADMIN_SUCCESS) {
        const char* message = kqadmin_response_getmessage(resp, 0);
        if (message != nullptr) {
            VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoContext, "%s", message);
        } else {
            VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoGroups, "");
        }
        kqadmin_free(resp);
        return;
    }
    // The response is released on both paths; the context exists only from here on and is released
    // at the end of the function.
    kqadmin_free(resp);
    const std::pair<const char*, const char*> groups[] = {
        {"su-admins",
         "USE WITH CAUTION - Members of this group can impersonate other users via the Switch "
         "User operation."},
        {"su-excluded", "Members of this group cannot be impersonated using the Switch User "
                        "operation."}};
    for (const auto& [name, description] : groups) {
        // A group that can't be created is logged, and the loop goes on, so a failure with
        // su-admins doesn't keep su-excluded from being made.
        if (cfg_create_group(ctx, name, description) != 1) {
            VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, kNoGroups, "");
        }
    }
    // The context is ended first and its memory released second; kqadmin_free would take away the
    // handle that kqadmin_context_delete needs.
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
}

// 8. The old directory bind password becomes the server identity's password, stored in the
// obfuscated form of protected values, never as clear text.
void ks_user_pwd(const char*, int32_t, Props& old, Props&, Props& config) {
    std::string clear = value_of(old, "ldap", "bind-pwd", "");
    std::string stored;
    if (ks_is_obfuscated(clear)) {
        stored = clear;
    } else if (!ks_obfuscate_value(clear, &stored)) {
        // The entry is removed, not just left unset, because the standard migration runs earlier
        // and may have put the template's value there.
        config.removeEntry("aznapi-configuration", "ks-user-pwd");
        return;  // no obfuscation key: the load reports the missing value
    }
    config.setProperty("aznapi-configuration", "ks-user-pwd", stored.c_str());
}

void utf8(const char*, int32_t, Props&, Props&, Props& config) {
    // Registered behind the standard migration, so these settings replace the values it may have
    // copied from the template.
    config.setProperty("cdsso", "use-utf8", "no");
    config.setProperty("e-community-sso", "use-utf8", "no");
    config.setProperty("failover", "use-utf8", "no");
    config.setProperty("server", "utf8-form-support-enabled", "auto");
}

std::string instance_name(const Props& old) {
    const char* root = old.getProperty("server", "server-root");
    if (root == nullptr) {
        return "";
    }
    // The instance is whatever follows the first "www-" in the server root: "/opt/vx/www-web1"
    // gives "web1", and "/x/www" has no match and gives "default". Without a server-root entry the
    // name is empty. The result becomes part of file and directory names in other steps.
    std::string r = root;
    size_t at = r.find("www-");
    return at == std::string::npos ? "default" : r.substr(at + 4);
}

void inst_name(const char*, int32_t, Props& old, Props&, Props& config) {
    // The name is derived from server-root in the old file, as in file_rename and kcd, so the
    // three agree without depending on each other's order.
    config.setProperty("vexgard-config", "instance-name", instance_name(old).c_str());
}

std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Copies a directory tree; a source that is no directory, or a copy that fails, is reported
// and gives false.
bool copy_directory(const std::string& from, const std::string& to) {
    std::error_code ec;
    // With an error code argument a missing path gives false instead of an exception, and so takes
    // the same branch as a plain file.
    if (!fs::is_directory(from, ec)) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_WARNING, kBadPath, "%s", from.c_str());
        return false;
    }
    // Copies into an existing target merge: files of the same name are replaced, others stay.
    // Symbolic links are copied as links, not followed. fs::copy creates the target directory
    // itself but not its parents, so the parent of to must exist.
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
    if (ec) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_WARNING, kBadPath, "%s", to.c_str());
        return false;
    }
    return true;
}

// Moves a directory tree by a copy; the old tree goes only once the copy is whole.
void move_directory(const std::string& from, const std::string& to) {
    if (copy_directory(from, to)) {
        std::error_code ec;
        // A failed removal is ignored: the new tree is whole by now, and the old one merely stays
        // beside it.
        fs::remove_all(from, ec);
    }
}

// 9. The error and page directories are saved and replaced by the release's own; the key files
// get the names of this release.
void file_rename(const char*, int32_t, Props& old, Props&, Props& config) {
    const std::string install = get_ksweb_install_dir();
    const std::string name = instance_name(old);
    std::string pages;
    std::string key_file;
    std::string stash_file;
    if (name == "default") {
        unlink((install + "etc/vexgardd.conf.migrate").c_str());
        key_file = install + "keytab/vexgardd.kdb";
        stash_file = install + "keytab/vexgardd.sth";
        pages = install + "www/";
    } else {
        // For the instance "web1" the old directory keytabs-web1 becomes keytab-web1, and the key
        // file is keytab-web1/web1-vexgardd.kdb. The install directory is used with its trailing
        // slash, so none is added after it.
        std::string keys = install + "keytab" + "-" + name;
        key_file = keys + "/" + name + "-" + "vexgardd.kdb";
        stash_file = keys + "/" + name + "-" + "vexgardd.sth";
        move_directory(install + "keytabs" + "-" + name, keys);
        pages = install + "www-" + name + "/";
    }
    for (const char* dir : {"lib/errors", "lib/html"}) {
        // The order matters: the current pages go to ".save" before the release's are copied in.
        // The other way round, the saved copy would hold files of the release in place of
        // customized ones. A directory that is missing is logged, and the loop goes on.
        move_directory(pages + dir, pages + dir + ".save");
        copy_directory(install + "html.kelvani/" + dir, pages + dir);
    }
    // Set whether or not the key directory could be moved, so the file names the new places in
    // either case.
    config.setProperty("ssl", "ssl-keyfile", key_file.c_str());
    config.setProperty("ssl", "ssl-keyfile-stash", stash_file.c_str());
}

// The common directory of the runtime's configuration, or "" when it names none. A runtime
// configuration file that does not exist names none; one that cannot be read ends the process.
std::string common_directory() {
    char* conf = ks_get_path("\\etc\\ks.conf");
    std::string dir;
    // The existence check has to come first: with 0 as its last argument cfg_read_stanza_value
    // ends the process over a missing file, while here a missing file just means no common
    // directory. Both strings are allocated for the caller and freed here.
    if (conf != nullptr && access(conf, F_OK) == 0) {
        if (char* value = cfg_read_stanza_value(conf, "ksrte", "kelvani_common_dir", 0)) {
            dir = forward_slashes(value);
            free(value);
        }
    }
    free(conf);
    return dir;
}

// 12. The logs move below the common directory.
void kcd(const char*, int32_t, Props& old, Props&, Props& config) {
    std::string common = common_directory();
    // Without a common directory the logging entries stay as the migration left them.
    if (common.empty()) {
        return;
    }
    const std::string name = instance_name(old);
    config.setProperty("vexgard-config", "kelvani_common_dir", common.c_str());
    std::error_code ec;
    // Checked here although copy_directory checks too, because that one would log a warning, and
    // an installation without the old RQV tree is an ordinary case.
    if (fs::is_directory(common + "/" + "/RQV", ec)) {
        move_directory(common + "/" + "/RQV", common + "/" + "/NTX");
    }
    config.setProperty("logging", "server-log",
                       (common + "/NTX/logs/msg__vexgardd-" + name + ".log").c_str());
    // For the common directory "/c" and the instance "web2" the request log becomes
    // "/c/NTX/logs/www-web2/log/request.log". The directories below logs are only named here, not
    // created.
    const std::string logs = common + "/NTX/logs/www-" + name + "/";
    config.setProperty("logging", "requests-file", (logs + "log/request.log").c_str());
    config.setProperty("logging", "referers-file", (logs + "log/referer.log").c_str());
    config.setProperty("logging", "agents-file", (logs + "log/agent.log").c_str());
}

// 15. The configuration data log, below the common directory when there is one.
void config_data_log_path(const char*, int32_t, Props&, Props&, Props& config) {
    std::string common = common_directory();
    // Looks up the common directory afresh instead of reading what kcd stored, so the two steps
    // don't depend on their order. Without one the path is log/config_data.log in the install
    // directory.
    std::string dir = common.empty() ? std::string(get_ksweb_install_dir()) + "log"
                                     : common + "/NTX/logs";
    config.setProperty("logging", "config-data-log",
                       forward_slashes(dir + "/" + "config_data.log").c_str());
}

void suppress_server(const char*, int32_t, Props& old, Props&, Props& config) {
    // The predicate at registration makes sure that the old entry exists and that the new one was
    // not yet in the old file, so a choice already made under the new name isn't overwritten.
    config.setProperty("server", "suppress-backend-server-identity",
                       old.getProperty("server", "suppress-server-identity"));
}

void jct_domain_cookies(const char*, int32_t, Props& old, Props&, Props& config) {
    const std::pair<const char*, const char*> keys[] = {
        {"allow-backend-domain-cookies", "no"},
        {"validate-backend-domain-cookies", "yes"},
        {"support-virtual-host-domain-cookies", "yes"}};
    for (const auto& [key, fallback] : keys) {
        // Moves each setting from [session] to [junction] under the same name. If the old file has
        // no allow-backend-domain-cookies, "no" is written; the other two fall back to "yes".
        config.setProperty("junction", key, value_of(old, "session", key, fallback).c_str());
        config.removeEntry("session", key);
    }
}

void ipv6(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "ipv6-support", "no");
    config.setProperty("server", "ip-support-level", "displaced-only");
}

void late_lockout(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "late-lockout-notification", "yes");
}

void reject_te(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("server", "reject-request-transfer-encodings", "no");
}

void qvmsout(const char*, int32_t, Props&, Props&, Props& config) {
    config.setProperty("acnt-mgt", "use-filename-for-qvmslogout", "yes");
}

// 20. The distributed-session settings move into the cluster stanza.
void dsess_cluster(const char*, int32_t, Props& old, Props&, Props& config) {
    config.setProperty("dsess", "dsess-cluster-name", "dsess");
    config.addEntryComment("dsess", "dsess-cluster-name",
                           "# The name of the KSV cluster to which this KSV server belongs.");
    const char* c = "dsess-cluster:dsess";
    std::string url = value_of(old, "dsess", "dsess-url", "");
    // Without an old URL no server line is written, while the three settings read from old below
    // are written even when empty.
    if (!url.empty()) {
        config.setProperty(c, "server", url.c_str());
    }
    config.setProperty(c, "response-by", value_of(old, "dsess", "dsess-response-by", "").c_str());
    config.setProperty(c, "handle-pool-size",
                       value_of(old, "dsess", "dsess-ksv-handle-pool-size", "").c_str());
    config.setProperty(c, "timeout", value_of(old, "dsess", "dsess-ksv-timeout", "").c_str());
    // The one value read from config and not from old: the standard migration has by now filled
    // [dsess-cluster] from the template. With handle-idle-timeout = 240 there, the new stanza gets
    // 240. This step must therefore stay behind the migration.
    config.setProperty(c, "handle-idle-timeout",
                       value_of(config, "dsess-cluster", "handle-idle-timeout", "").c_str());
    // Pairs of new key and old key; only the last one changes its name. Empty values are skipped,
    // so an unused setting leaves no line.
    const std::pair<const char*, const char*> optional[] = {
        {"ssl-keyfile", "ssl-keyfile"},
        {"ssl-keyfile-stash", "ssl-keyfile-stash"},
        {"ssl-keyfile-label", "ssl-keyfile-label"},
        {"ssl-fips-enabled", "ssl-fips-enabled"},
        {"ssl-valid-server-dn", "dsess-ksv-ssl-valid-server-dn"}};
    for (const auto& [key, from] : optional) {
        std::string v = value_of(old, "dsess", from, "");
        if (!v.empty()) {
            config.setProperty(c, key, v.c_str());
        }
    }
    config.addEntryComment("dsess-cluster", "response-by",
                           "# server = 9,https://ksv.example.com/DSess/services/DSess");
    config.addEntryComment("dsess-cluster", "response-by", "# ");
    // addEntryComment needs an entry to put the comment in front of. DUMMY is added at the end of
    // the stanza as that anchor, the comment lines gather above it, and once it is removed they
    // remain as the stanza's last lines.
    config.setProperty("dsess-cluster", "DUMMY", "DUMMY");
    for (const char* line : {"# ssl-keyfile =", "# ssl-keyfile-stash =", "# ssl-keyfile-label =",
                             "# ssl-valid-server-dn =", "# ssl-fips-enabled ="}) {
        config.addEntryComment("dsess-cluster", "DUMMY", line);
    }
    config.removeEntry("dsess-cluster", "DUMMY");
    // The old entries go once all values have been carried over under their new names.
    for (const char* key : {"dsess-url", "dsess-response-by", "dsess-ksv-handle-pool-size",
                            "dsess-ksv-timeout", "ssl-keyfile", "ssl-keyfile-stash",
                            "ssl-keyfile-label", "ssl-fips-enabled",
                            "dsess-ksv-ssl-valid-server-dn"}) {
        config.removeEntry("dsess", key);
    }
}

// 21. The request-log format from the old switches.
void custom_http_log(const char*, int32_t, Props& old, Props&, Props& config) {
    bool a = switch_on(old, "logging", "absolute-uri-in-request-log");
    bool h = switch_on(old, "logging", "host-header-in-request-log");
    // With only the absolute-URI switch on, the format is %h %l %u %t "%R" %s %b; the host switch
    // puts "%v " in front. It replaces whatever format the migration took from the template.
    std::string format = std::string(h ? "%v " : "") + "%h %l %u %t \"" + (a ? "%R" : "%r") +
                         "\" %s %b";
    config.setProperty("logging", "request-log-format", format.c_str());
}

void cfg_status(const char*, int32_t v, Props&, Props&, Props& config) {
    if (v < 510) {
        config.setProperty("vexgard-config", "status", "config");
    }
    char text[32];
    // Splits the three-digit release: 611 gives 611 / 100 = 6, 611 % 100 / 10 = 1 and 611 % 10 =
    // 1, so "6.1.1".
    snprintf(text, sizeof(text), "%d.%d.%d", v / 100, v % 100 / 10, v % 10);
    config.setProperty("vexgard-config", "orig-version", text);
}

std::string without_trace(const std::string& list) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        // At the last piece comma is npos, and substr takes the rest. "TRACE,CONNECT" drops its
        // first piece and returns "CONNECT"; "TRACE" alone returns an empty list. The comma is put
        // in front of a piece only when out already holds something.
        std::string piece = list.substr(start, comma == std::string::npos ? comma : comma - start);
        if (piece != "TRACE") {
            out += (out.empty() ? "" : ",") + piece;
        }
        if (comma == std::string::npos) {
            return out;
        }
        start = comma + 1;
    }
}

// 23. TRACE stays enabled where it was, and refused where it was: a side whose switch was off
// gets the template's list itself (the standard migration leaves an optional entry commented
// out, which would have let TRACE through).
void disable_methods(const char*, int32_t, Props& old, Props& tmpl, Props& config) {
    const std::pair<const char*, const char*> sides[] = {
        {"http-method-trace-enabled", "http-method-disabled-local"},
        {"http-method-trace-enabled-remote", "http-method-disabled-remote"}};
    for (const auto& [switch_key, list_key] : sides) {
        const std::string list = value_of(tmpl, "server", list_key, "");
        if (switch_on(old, "server", switch_key)) {
            config.setProperty("server", list_key, without_trace(list).c_str());
        } else if (!old.hasEntry("server", list_key) && !list.empty()) {
            config.setProperty("server", list_key, list.c_str());
        }
    }
}

}  // namespace

void config_register_upgrades(KSVXUpgradeManager& manager) {
    // The registration order is the run order. The standard migration comes first: later steps
    // replace or remove what it adds, and dsess_cluster reads a value from it. Releases are
    // compared as numbers, so 550 stands for 5.5.0 and runs the steps bound by 600 but not those
    // bound by 510.
    auto add = [&](bool (*runs)(int32_t, const Props&), Step::Edit edit) {
        manager.addModule(new Step(runs, edit));
    };
    // 1 (the registry adapter is the stub kind here: nothing to open) and 2.
    add([](int32_t, const Props&) { return true; }, standard_migration);
    add([](int32_t v, const Props&) { return v < 510; }, failover_attributes);
    add([](int32_t v, const Props&) { return v < 410; }, ecsso_mig);
    add([](int32_t v, const Props& old) { return v < 510 && old.hasEntry("cdsso", "cdsso-auth"); },
        cdsso_create);
    add([](int32_t v, const Props&) { return v < 510; }, ks_home);
    add([](int32_t v, const Props&) { return v < 390; }, su_groups);
    add([](int32_t v, const Props&) { return v < 390; }, ks_user_pwd);
    add([](int32_t v, const Props&) { return v < 510; }, file_rename);
    add([](int32_t v, const Props&) { return v < 510; }, utf8);
    add([](int32_t v, const Props&) { return v < 600; }, inst_name);
    add([](int32_t v, const Props&) { return v < 600; }, kcd);
    add([](int32_t v, const Props& old) {
            return v < 600 && !old.hasEntry("server", "suppress-backend-server-identity") &&
                   old.hasEntry("server", "suppress-server-identity");
        },
        suppress_server);
    add([](int32_t v, const Props&) { return v < 600; }, jct_domain_cookies);
    add([](int32_t v, const Props&) { return v < 600; }, config_data_log_path);
    add([](int32_t v, const Props&) { return v < 600; }, ipv6);
    add([](int32_t v, const Props&) { return v < 600; }, late_lockout);
    add([](int32_t v, const Props&) { return v < 600; }, reject_te);
    add([](int32_t v, const Props& old) {
            return v < 600 && !old.hasEntry("acnt-mgt", "use-filename-for-qvmslogout");
        },
        qvmsout);
    // An exact match, unlike the other bounds: files of 550 or 610 keep their [dsess] entries.
    add([](int32_t v, const Props&) { return v == 600; }, dsess_cluster);
    add([](int32_t v, const Props&) { return v < 611; }, custom_http_log);
    add([](int32_t, const Props&) { return true; }, cfg_status);
    // The bound includes 611, whereas custom_http_log stops below it, so a 6.1.1 file keeps its
    // log format but still has its TRACE switches turned into lists.
    add([](int32_t v, const Props&) { return v <= 611; }, disable_methods);
}
