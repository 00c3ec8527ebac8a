// The configuration data log.
#include "reverseproxy/daemon/init/config_data_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "platform/ksutil/text_file.h"
#include "platform/ksz/secret.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

constexpr uint32_t kOpenFailed = 0x38AD52F0;   // NTXKQ0752E
constexpr uint32_t kCloseFailed = 0x38AD5302;  // NTXKQ0770W
constexpr uint32_t kLogged = 0x38CF0156;       // NTXWA0342W
constexpr uint32_t kLogFailed = 0x38CF0157;    // NTXWA0343E
constexpr uint32_t kBadPath = 0x38CFC570;      // NTXWM1392E
constexpr const char* kMask = "********";

// The snapshot of this start, kept until the start has succeeded.
struct Pending {
    std::string file;  // empty when there is none
    std::string text;
};
Pending g_pending;

// The configuration trace handle; log_config_data points it at the configuration messages.
vrwtrace_s_t g_cfg_trace{nullptr, 1};
vrwtrace_s_t* const cfg_trace = &g_cfg_trace;

// Entry and exit lines of one function at level 8.
struct Traced {
    explicit Traced(const char* name) : name_(name) {
        VRWTRACE(cfg_trace, 8, "Entering %s()", name_);
    }
    ~Traced() { VRWTRACE(cfg_trace, 8, "Exiting %s()", name_); }
    Traced(const Traced&) = delete;
    Traced& operator=(const Traced&) = delete;
    const char* name_;
};

void timestamp_log(FILE* file) {
    Traced t("timestamp_log");
    time_t now = time(nullptr);
    char stamp[64] = {};
    ctime_r(&now, stamp);
    fputs(stamp, file);
}

void log_failed() {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kLogFailed, "");
}

// The entries of the instance file that hold a password, a key or a stash, by stanza ("<base>"
// stands for "<base>:<name>" too: a junction's own stanza, a named cluster) and key. Names alone
// do not tell them: "passwd-change" is a page, "bind-pwd" a password.
constexpr struct {
    const char* stanza;
    const char* key;
} kSecrets[] = {
    {"aznapi-configuration", "ks-user-pwd"},
    {"aznapi-configuration", "audit-session-id-key"},
    {"junction", "basicauth-dummy-passwd"},
    {"junction", "crl-ldap-user-password"},
    {"junction", "jct-cert-keyfile-pwd"},
    {"junction", "jct-cert-keyfile-stash"},
    {"ssl", "vexgard-cert-keyfile-pwd"},
    {"ssl", "vexgard-cert-keyfile-stash"},
    {"ssl", "crl-ldap-user-password"},
    {"ssl", "pkcs11-token-pwd"},
    {"session", "shared-domain-cookie-key"},
    {"zorb", "keyfile-password"},
    {"ldap", "bind-pwd"},
    {"ldap", "ssl-keyfile-pwd"},
    {"ldap", "ssl-keyfile-stash"},
    {"kobr-registry", "bind-pwd"},
    {"dsess-cluster", "basic-auth-passwd"},
    {"dsess-cluster", "ssl-keyfile-stash"},
    {"nexo-cluster", "basic-auth-passwd"},
    {"nexo-cluster", "ssl-keyfile-stash"},
    {"plxs-cluster", "basic-auth-passwd"},
    {"plxs-cluster", "ssl-keyfile-stash"},
    {"nexosso", "sts-basic-auth-passwd"},
    {"nexosso", "ssl-keyfile-stash"},
};

void trim_right(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
}

bool in_stanza(const std::string& stanza, const char* base) {
    const size_t n = strlen(base);
    return stanza.compare(0, n, base) == 0 && (stanza.size() == n || stanza[n] == ':');
}

// The snapshot text with the value of every secret entry masked, stanza by stanza; the other
// lines as they are.
std::string masked_snapshot(const std::string& text) {
    std::string out;
    std::string stanza;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        std::string body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
            body.pop_back();
        }
        const size_t first = body.find_first_not_of(" \t");
        const size_t eq = body.find('=');
        if (first != std::string::npos && body[first] == '[' && eq == std::string::npos) {
            const size_t close = body.find(']', first);
            stanza = body.substr(first + 1, close == std::string::npos ? std::string::npos
                                                                        : close - first - 1);
        } else if (first != std::string::npos && eq != std::string::npos) {
            std::string name = body.substr(first, eq - first);
            trim_right(name);
            const size_t v = body.find_first_not_of(" \t", eq + 1);
            std::string value = v == std::string::npos ? std::string() : body.substr(v);
            trim_right(value);
            if (value.compare(0, 10, "[default] ") == 0) {
                value.erase(0, 10);
            }
            if (config_data_is_secret(stanza, name, value)) {
                line = name + " = " + kMask + "\n";
            }
        }
        out += line;
    }
    return out;
}

// The last start's snapshot becomes "<file>.1" (replacing the one before), masked and made
// owner and group only whatever wrote it: the first start after an upgrade finds an earlier
// release's file, which held the secrets in clear and was readable by everyone. A file that
// cannot be carried over so is removed.
void keep_last_snapshot(const std::string& file) {
    struct stat st{};
    if (lstat(file.c_str(), &st) != 0) {
        return;
    }
    std::string text;
    if (!S_ISREG(st.st_mode) || !ks_read_text_file(file, &text)) {
        unlink(file.c_str());
        return;
    }
    const std::string previous = file + ".1";
    const std::string written = previous + ".new";
    unlink(written.c_str());
    const std::string masked = masked_snapshot(text);
    const int fd =
        open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < masked.size();) {
        const ssize_t n = write(fd, masked.data() + done, masked.size() - done);
        ok = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ok = fd >= 0 && close(fd) == 0 && ok && rename(written.c_str(), previous.c_str()) == 0;
    if (!ok) {
        VRWTRACE(cfg_trace, 6, "The last snapshot is not kept: %s", strerror(errno));
        unlink(written.c_str());
    }
    unlink(file.c_str());
}

}  // namespace

// Secrets never reach the log: the listed entries, the protected items of the tables and any
// sealed value.
bool config_data_is_secret(const std::string& stanza, const std::string& key,
                           const std::string& value) {
    if (ks_is_obfuscated(value)) {
        return true;
    }
    for (const auto& s : kSecrets) {
        if (key == s.key && in_stanza(stanza, s.stanza)) {
            return true;
        }
    }
    const config_item* rows = config_main_items();
    for (uint32_t i = 0; i < config_main_item_count(); ++i) {
        if (rows[i].type == cfg_protected && stanza == rows[i].stanza && key == rows[i].key) {
            return true;
        }
    }
    return false;
}

int createNameValueList(const char* path, nvlist& list) {
    Traced t("createNameValueList");
    list.clear();
    list.reserve(5);
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kOpenFailed, "%s%d", path, errno);
        return 1;
    }
    char line[2048];
    while (fgets(line, sizeof(line), f) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            list.emplace_back(text, text);
            continue;
        }
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = text.substr(0, eq);
        trim_right(name);
        size_t v = text.find_first_not_of(" \t", eq + 1);
        list.emplace_back(name, v == std::string::npos ? std::string() : text.substr(v));
    }
    if (fclose(f) != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_WARNING, kCloseFailed, "%s%d", path, errno);
        return 1;
    }
    return 0;
}

int get_config_template_file_name(std::string& name) {
    Traced t("get_config_template_file_name");
    const char* dir = get_ksweb_install_dir();
    if (dir == nullptr) {
        return 1;
    }
    name = std::string(dir) + "etc/vexgardd.conf.template";
    return 0;
}

std::string config_data_log_file_name(const char* value, const char* server_name) {
    std::string v = value != nullptr ? value : "";
    if (v.find_first_not_of('.') == std::string::npos) {
        return v;
    }
    // The cut is made in the file name only, so a "." in a directory name stays.
    size_t slash = v.rfind('/');
    std::string dir = slash == std::string::npos ? "" : v.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? v : v.substr(slash + 1);
    size_t first = file.find_first_not_of('.');
    std::string piece;
    if (first != std::string::npos) {
        size_t dot = file.find('.', first);
        piece = file.substr(first, dot == std::string::npos ? dot : dot - first);
    }
    return dir + piece + "__" + (server_name != nullptr ? server_name : "") + ".log";
}

std::string config_data_log_path() {
    std::string name = config_data_log_file_name(vx_cfg.logging_config_data_log,
                                                 vx_cfg.aznapi_configuration_azn_server_name);
    // A relative entry is taken against the server root, as the other files of the instance.
    const char* root = vx_cfg.server_server_root;
    if (!name.empty() && name[0] != '/' && root != nullptr && *root != '\0') {
        name = std::string(root) + "/" + name;
    }
    return name;
}

void print_config_data(const nvlist& templ, const nvlist& config, FILE* file) {
    Traced t("print_config_data");
    const std::string rule(44, '=');
    fprintf(file, "%s\n", rule.c_str());
    timestamp_log(file);
    size_t cursor = 0;
    std::string stanza;
    for (const auto& [name, value] : config) {
        const std::string* remembered = nullptr;
        if (cursor < templ.size() && templ[cursor].first == name) {
            remembered = &templ[cursor].second;
            ++cursor;
        }
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']' && name == value) {
            stanza = name.substr(1, name.size() - 2);
            fprintf(file, "\n%s\n", name.c_str());
            continue;
        }
        // A masked value carries no default mark either: the mark would tell its value.
        bool secret = config_data_is_secret(stanza, name, value);
        bool is_default = !secret && remembered != nullptr && *remembered == value;
        const char* shown = secret ? kMask : value.c_str();
        fprintf(file, "%s = %s%s\n", name.c_str(), is_default ? "[default] " : "", shown);
    }
    fprintf(file, "\n%s\n\n", rule.c_str());
}

void log_config_data(const char* path) {
    g_cfg_trace.handle = vrweb_cfg_svc_handle;
    VRWTRACE(cfg_trace, 9, "Entering log_config_data().");
    VRWTRACE(cfg_trace, 9, "Parameter passed: %s", path != nullptr ? path : "(null)");
    VRWTRACE(cfg_trace, 6, "Logging Configuration Data.");
    struct Exit {
        ~Exit() { VRWTRACE(cfg_trace, 6, "Exiting log_config_data()"); }
    } exit_line;
    const char* value = vx_cfg.logging_config_data_log;
    if (value == nullptr || *value == '\0') {
        log_failed();
        VRW_LOG(VRW_SVC_WWM, WWM_S_KQCORE, VRW_SVC_ERROR, kBadPath, "");
        config_report_bad_item("logging", "config-data-log");
    }
    std::string templ_name;
    if (get_config_template_file_name(templ_name) != 0) {
        log_failed();
        return;
    }
    std::string log_name = config_data_log_path();
    nvlist templ;
    nvlist config;
    if (createNameValueList(templ_name.c_str(), templ) != 0 ||
        createNameValueList(path, config) != 0) {
        log_failed();
        return;
    }
    // The file is written once the start has succeeded (config_data_log_write): a start that
    // fails leaves the running daemon's snapshot where it is.
    char* text = nullptr;
    size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) {
        log_failed();
        return;
    }
    print_config_data(templ, config, memory);
    fclose(memory);
    g_pending = {log_name, std::string(text, length)};
    free(text);
}

void config_data_log_write() {
    if (g_pending.file.empty()) {
        return;
    }
    const Pending p = std::move(g_pending);
    g_pending = {};
    const char* log_name = p.file.c_str();
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kLogged, "%s", log_name);
    keep_last_snapshot(p.file);
    // The settings are for the operators: neither the world nor a file made before the umask.
    const int fd = open(log_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kOpenFailed, "%s%d", log_name, errno);
        log_failed();
        return;
    }
    fwrite(p.text.data(), 1, p.text.size(), f);
    if (fclose(f) != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_WARNING, kCloseFailed, "%s%d", log_name,
                errno);
        log_failed();
    }
}
