#include "reverseproxy/config/instance_run.h"

#include <grp.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "platform/trvkit/trv_keymgmt.h"
#include "reverseproxy/config/instance_register.h"
#include "reverseproxy/config/instance_service.h"
#include "reverseproxy/config/instance_values.h"
#include "reverseproxy/config/password.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kConfiguring = 0x389D512C;
constexpr uint32_t kConfigured = 0x389D512D;
constexpr uint32_t kConfNotOpened = 0x389D51C4;   // NTXCF0452E
constexpr uint32_t kFileNotOpened = 0x389D51C5;   // NTXCF0453E
constexpr uint32_t kNotCopied = 0x389D51D5;       // NTXCF0469E
constexpr uint32_t kNoPassword = 0x389D51D8;      // NTXCF0472E
constexpr uint32_t kNotConfigured = 0x389D51D9;   // NTXCF0473E
constexpr uint32_t kValueMissing = 0x389D51EF;    // NTXCF0495E
constexpr uint32_t kToolkitFailure = 0x38AD54C3;  // NTXIV1219E
constexpr uint32_t kNotGiven = 0x389D530C;        // NTXCF0780E

constexpr char kSeparator[] = "\n***********************************************\n";
constexpr char kCertLabel[] = "Vexgard-Test-Only";

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Traces the two lines around one list's preparation.
bool prepareList(RunEnv& env, const std::string& templ, const std::string& output,
                 const std::string& instance, const std::string& name) {
    env.io.trace("   prepare %s", name.c_str());
    if (!replaceInfoInstance(env, templ, output, instance))
        return false;
    env.io.trace("   finished prepare %s", name.c_str());
    return true;
}

// The key database's password: the setting when there is one (clear or obfuscated), else one
// drawn for this database. None (reported) when the setting cannot be opened or no password
// can be drawn.
std::optional<std::string> keyDatabasePassword(RunEnv& env) {
    std::string setting;
    if (ks_settings_get("vrwebcfg", "key-db-password", &setting)) {
        if (!ks_is_obfuscated(setting))
            return setting;
        std::string clear;
        bool opened = ks_deobfuscate_value(setting, &clear);
        OPENSSL_cleanse(setting.data(), setting.size());
        if (opened)
            return clear;
        env.io.showAndLogMessage(kValueMissing, "vrwebcfg", "key-db-password",
                                 ks_settings_file_path().c_str());
        return std::nullopt;
    }
    std::optional<std::string> drawn = generatePassword();
    if (!drawn)
        env.io.showAndLogMessage(kNoPassword);
    return drawn;
}

void toolkitFailure(RunEnv& env, const char* call, int code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
    env.io.showAndLogMessage(kToolkitFailure, call, text);
}

// The entries of an instance file that name a file its server writes once it has left root.
constexpr std::pair<const char*, const char*> kServerWrites[] = {
    {"server", "unix-pid-file"},          {"logging", "server-log"},
    {"logging", "config-data-log"},       {"logging", "requests-file"},
    {"logging", "agents-file"},           {"logging", "referers-file"},
    {"aznapi-configuration", "auditlog"}, {"aznapi-configuration", "db-file"}};

bool within(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto [end, rest] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return end == dir.end();
}

// The path and everything below it (links themselves, not what they name) become the
// account's; false with the path that could not be given.
bool giveTree(const std::string& path, uid_t uid, gid_t gid, std::string* failed) {
    namespace fs = std::filesystem;
    if (lchown(path.c_str(), uid, gid) != 0) {
        *failed = path;
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec)))
        return true;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (lchown(it->path().c_str(), uid, gid) != 0) {
            *failed = it->path();
            return false;
        }
    }
    if (ec)
        *failed = path;
    return !ec;
}

// Run by root, an instance whose file names another account for its server ([server]
// unix-user, unix-group or that account's own group) gets what that server reads and writes
// once it has bound its ports and left root: its file, its server root (junction database,
// key database and stash, request logs), its key directory (the registration's key database
// and stash) and the files its file names for the server to write (PID file, logs, the
// authorization database). A directory of the installation (or of the common log directory)
// that such a file is made in beside other files, as the log directory, stays its owner's:
// the account's group may add files to it and remove its own (sticky). Nothing to do for a
// server that stays root, or for a run that is not root.
bool giveToServerAccount(RunEnv& env, const CfgValues& v) {
    namespace fs = std::filesystem;
    const Layout l{v.installDir, v.instance};
    const std::string conf = l.confFile();
    CfgRead user = getCfgValue(conf, "server", "unix-user");
    if (geteuid() != 0 || user.status != CfgRead::Found)
        return true;
    const passwd* account = getpwnam(user.value.c_str());
    if (account == nullptr) {
        env.io.showAndLogMessage(kNotGiven, v.instance.c_str(), user.value.c_str(), conf.c_str(),
                                 ENOENT);
        return false;
    }
    const uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    if (uid == 0)
        return true;
    CfgRead group = getCfgValue(conf, "server", "unix-group");
    if (group.status == CfgRead::Found) {
        const struct group* g = getgrnam(group.value.c_str());
        if (g == nullptr) {
            env.io.showAndLogMessage(kNotGiven, v.instance.c_str(), group.value.c_str(),
                                     conf.c_str(), ENOENT);
            return false;
        }
        gid = g->gr_gid;
    }
    std::string failed;
    bool ok = giveTree(conf, uid, gid, &failed);
    for (const std::string& tree : {l.serverRoot(), l.keytabDir()}) {
        if (ok && exists(tree))
            ok = giveTree(tree, uid, gid, &failed);
    }
    CfgRead root = getCfgValue(conf, "server", "server-root");
    CfgRead common = getCfgValue(conf, "vexgard-config", "kelvani_common_dir");
    std::vector<fs::path> shared{fs::path(v.installDir).lexically_normal()};
    if (common.status == CfgRead::Found)
        shared.push_back((fs::path(slashes(common.value)) / "NTX" / "logs").lexically_normal());
    for (const auto& [stanza, key] : kServerWrites) {
        CfgRead named = ok ? getCfgValue(conf, stanza, key) : CfgRead{};
        if (named.status != CfgRead::Found)
            continue;
        fs::path file(named.value);
        if (file.is_relative() && root.status == CfgRead::Found)
            file = fs::path(root.value) / file;
        file = file.lexically_normal();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(file, ec)))
            ok = giveTree(file, uid, gid, &failed);
        const fs::path dir = file.parent_path();
        struct stat st {};
        if (!ok || stat(dir.c_str(), &st) != 0 || st.st_uid == uid ||
            std::none_of(shared.begin(), shared.end(),
                         [&](const fs::path& top) { return within(dir, top); })) {
            continue;
        }
        if (chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
            chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXG | S_ISVTX) != 0) {
            failed = dir;
            ok = false;
        }
    }
    if (!ok)
        env.io.showAndLogMessage(kNotGiven, v.instance.c_str(), user.value.c_str(), failed.c_str(),
                                 errno);
    return ok;
}

}  // namespace

bool replaceInfoInstance(RunEnv& env, const std::string& templ, const std::string& output,
                         const std::string& instance) {
    env.io.trace("%s", "replaceInfoInstance()");
    FILE* in = std::fopen(templ.c_str(), "rb");
    if (in == nullptr) {
        showError(env.ui, kFileNotOpened, "%s%d", templ.c_str(), errno);
        return false;
    }
    FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        showError(env.ui, kFileNotOpened, "%s%d", output.c_str(), errno);
        std::fclose(in);
        return false;
    }
    // Pieces of at most 1023 characters: the first "<instance>" of each is replaced.
    char piece[1024];
    const std::string mark = "<instance>";
    while (std::fgets(piece, sizeof piece, in) != nullptr) {
        std::string text = piece;
        std::size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, mark.size(), instance);
        std::fputs(text.c_str(), out);
    }
    std::fclose(in);
    if (std::fclose(out) != 0) {
        showError(env.ui, kFileNotOpened, "%s%d", output.c_str(), errno);
        return false;
    }
    return true;
}

bool createKeyDatabase(RunEnv& env, const CfgValues& v, const std::string& path) {
    if (exists(path))
        return true;
    TRVKM_Init();
    // The stash is sealed under the obfuscation key: without one no database is made that
    // nothing could open.
    std::string sealKey;
    if (!ks_obfuscation_key_file(&sealKey)) {
        toolkitFailure(env, "TRVKM_StaskKeyDbPwd", TRVKM_ERR_ARGUMENT);
        return false;
    }
    std::optional<std::string> password = keyDatabasePassword(env);
    if (!password)
        return false;
    const long long expiry =
        std::min<long long>(static_cast<long long>(std::time(nullptr)) + 630633600LL, INT_MAX);
    trvkm_keydb db = nullptr;
    int rc =
        TRVKM_CreateNewKeyDbFIPS(path.c_str(), password->c_str(), static_cast<time_t>(expiry), &db);
    OPENSSL_cleanse(password->data(), password->size());
    if (rc != TRVKM_OK) {
        toolkitFailure(env, "TRVKM_CreateNewKeyDbFIPS", rc);
        return false;
    }
    const std::string dn = "CN=" + v.hostName;
    // 2048 bits: the system's TLS library refuses the smaller keys of older releases.
    const char* failed = nullptr;
    rc = TRVKM_CreateSelfSignedCert(db, kCertLabel, 1, 2, 2048, dn.c_str(), 7300, 0, 1);
    if (rc != TRVKM_OK)
        failed = "TRVKM_CreateSelfSignedCert";
    else if ((rc = TRVKM_StaskKeyDbPwd(db, sealKey.c_str())) != TRVKM_OK)
        failed = "TRVKM_StaskKeyDbPwd";
    TRVKM_CloseKeyDb(&db);
    if (failed != nullptr) {
        toolkitFailure(env, failed, rc);
        // A database whose password is kept nowhere would be taken as it is by the next run.
        KSWFile(path.c_str()).deleteFile();
        return false;
    }
    const std::string base = path.size() > 4 && path.compare(path.size() - 4, 4, ".kdb") == 0
                                 ? path.substr(0, path.size() - 4)
                                 : path;
    KSWFile((base + ".crl").c_str()).deleteFile();
    KSWFile((base + ".rdb").c_str()).deleteFile();
    return true;
}

bool createConfigInstance(RunEnv& env, const CfgValues& v) {
    env.io.trace("%s", "createConfigInstance()");
    const Layout l{v.installDir, v.instance};
    makeDirectory(l.install);
    makeDirectory(l.etcDir());
    if (!prepareList(env, l.infoListTemplate(), l.infoList(), v.instance,
                     "ksinfo-ksweb-" + v.instance + ".lst") ||
        !prepareList(env, l.backupListTemplate(), l.backupList(), v.instance,
                     "vrwebbackup-" + v.instance + ".lst")) {
        return false;
    }
    env.io.trace("%s", "   prepare vexgardd.conf()");
    if (KSWFile(l.confTemplate().c_str()).copyFile(l.confFile().c_str()) != 0) {
        env.io.showAndLogMessage(kNotCopied, l.confTemplate().c_str(), l.confFile().c_str());
        return false;
    }
    // The instance file gets sealed secrets: only its owner reads it.
    chmod(l.confFile().c_str(), 0600);
    env.io.trace("%s", "   finished prepare vexgardd.conf()");
    if (!makeDirectory(l.serverRoot()) || !makeDirectory(l.junctionDir()))
        return false;
    std::string logDir;
    CfgRead common = getCfgValue(v.runtimeDir + "/etc/ks.conf", "ksrte", "kelvani_common_dir");
    if (common.status == CfgRead::Found) {
        logDir = slashes(common.value + "/NTX/logs");
    } else {
        logDir = l.logDir();
        if (!makeDirectory(l.requestLogDir()))
            return false;
    }
    // One routing file serves every instance: the first configuration makes it.
    if (!exists(l.routingFile()) &&
        !replacePlaceholder(l.routingTemplate(), l.routingFile(), "KSWEBLOGDIR", logDir)) {
        return false;
    }
    if (!makeDirectory(l.keytabDir()) || !makeDirectory(v.docRoot))
        return false;
    if (!copyDirectoryTree(l.docsSource() + "/icons", v.docRoot + "/icons") ||
        !copyDirectoryTree(l.docsSource() + "/pics", v.docRoot + "/pics")) {
        return false;
    }
    const std::string index = l.docsSource() + "/index.html";
    if (!copyFileTo(index, v.docRoot + "/index.html", true)) {
        env.io.showAndLogMessage(kNotCopied, index.c_str(), (v.docRoot + "/index.html").c_str());
        return false;
    }
    if (!makeDirectory(l.serverLibDir()) ||
        !copyDirectoryTree(l.serverLibSource(), l.serverLibDir()) || !makeDirectory(l.certDir())) {
        return false;
    }
    return createKeyDatabase(env, v, l.keyDatabase());
}

void beginRunLog(WebConfigIO& io, uint32_t message, const std::string& instance) {
    io.trace("%s", kSeparator);
    io.trace("%s", timeStamp().c_str());
    io.logMessage(message, instance.c_str());
}

void endRunLog(WebConfigIO& io) {
    io.trace("%s", kSeparator);
}

bool configInstance(RunEnv& env, const CfgValues& v) {
    beginRunLog(env.io, kConfiguring, v.instance);
    InstanceService service(env.io, env.ui, env.services);
    service.setWaitLimit(env.serviceWaitS);
    bool ok = createConfigInstance(env, v) && setCfgValues(env.io, v, env.commonProps) &&
              cfgWebServer(env.io, v) && giveToServerAccount(env, v) &&
              service.registerService(v) && service.startVexgard(v);
    const std::string conf = Layout{v.installDir, v.instance}.confFile();
    // A run that failed before the instance file was copied leaves no file to mark.
    if (exists(conf) &&
        !setCfgValue(conf, "vexgard-config", "status", ok ? "config" : "partial", false)) {
        env.io.showAndLogMessage(kConfNotOpened, conf.c_str());
        ok = false;
    }
    if (ok)
        env.io.logMessage(kConfigured, v.instance.c_str());
    else
        env.io.logMessage(kNotConfigured, v.instance.c_str());
    endRunLog(env.io);
    return ok;
}

}  // namespace vrwebcfg
