#include "reverseproxy/daemon/pending/daemon_stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksadminapi/server_task.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/server/vx_http_call_mgr.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"

void authn_init(uint32_t* status) { *status = 0; }
void authn_cleanup() {}
void jct_mgmt_init(uint32_t* status) { *status = 0; }
void jct_mgmt_cleanup(uint32_t* status) { *status = 0; }
void jct_sso_service_init(uint32_t* status) { *status = 0; }

namespace {

std::mutex g_log_mutex;
FILE* g_request_log = nullptr;

std::string under_server_root(const char* path) {
    if (path == nullptr || *path == '\0') {
        return {};
    }
    if (*path == '/' || vx_cfg.server_server_root == nullptr) {
        return path;
    }
    return std::string(vx_cfg.server_server_root) + "/" + path;
}

const char* content_type(const std::string& path) {
    static const struct {
        const char* suffix;
        const char* type;
    } kTypes[] = {{".html", "text/html"}, {".htm", "text/html"}, {".txt", "text/plain"},
                  {".css", "text/css"},   {".js", "application/javascript"},
                  {".png", "image/png"},  {".jpg", "image/jpeg"}, {".gif", "image/gif"}};
    for (const auto& t : kTypes) {
        size_t n = strlen(t.suffix);
        if (path.size() >= n && path.compare(path.size() - n, n, t.suffix) == 0) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

// Decodes %XX escapes; false for a bad escape, a NUL, or a ".." segment.
bool decode_path(const std::string& raw, std::string* out) {
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size() || !isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                return false;
            }
            c = static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        if (c == '\0' || c == '\\') {
            return false;
        }
        out->push_back(c);
    }
    if (out->empty() || (*out)[0] != '/') {
        return false;
    }
    std::string segment_check = *out + "/";
    return segment_check.find("/../") == std::string::npos &&
           segment_check.find("/./") == std::string::npos;
}

void log_request(const char* client, const char* user, const std::string& line, int code,
                 size_t bytes) {
    if (vx_cfg.logging_requests == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_request_log == nullptr) {
        std::string path = under_server_root(vx_cfg.logging_requests_file);
        if (path.empty() || (g_request_log = fopen(path.c_str(), "ae")) == nullptr) {
            return;
        }
    }
    char when[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm_now);
    fprintf(g_request_log, "%s - %s [%s] \"%s\" %d %zu\n", client, user, when, line.c_str(), code,
            bytes);
    fflush(g_request_log);
}

}  // namespace

namespace {

// Serves GET or HEAD of a document-root file or a management page; the status code, the
// body and its type.
int serve_local(const std::string& method, const std::string& target, std::string* type,
                std::string* body) {
    std::string path;
    std::string raw = target.substr(0, target.find('?'));
    *type = "text/html";
    body->clear();
    if (method != "GET" && method != "HEAD") {
        return 501;
    }
    if (!decode_path(raw, &path)) {
        return 400;
    }
    std::string file;
    if (path.rfind("/qvms", 0) == 0 && path.find('/', 1) == std::string::npos) {
        file = under_server_root(vx_cfg.acnt_mgt_mgt_pages_root) + "/C/utf-8/" + path.substr(5) +
               ".html";
    } else {
        file = "." + path;
        struct stat st{};
        if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            file += "/index.html";
        }
    }
    int code = 200;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        code = 404;
    } else {
        body->resize(static_cast<size_t>(st.st_size));
        ssize_t got = pread(fd, body->data(), body->size(), 0);
        if (got < 0 || static_cast<size_t>(got) != body->size()) {
            code = 500;
        } else {
            *type = content_type(file);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    if (code != 200) {
        *body = "<html><body><h1>" + std::to_string(code) + "</h1></body></html>\n";
        *type = "text/html";
    }
    return code;
}

}  // namespace

void vx_internal_call_start(h_s_t* context) {
    // Only the internal call manager's connectors (physical type 0) come here.
    if (context->connector == nullptr || context->connector->getPhysicalType() != 0) {
        return;
    }
    auto* call = static_cast<VxNullConnector*>(context->connector);
    context->flags |= HST_INTERNAL;
    context->flags &= ~HST_KEEP_ALIVE;
    std::vector<std::string> uris;
    if (*call->getUri() != '\0') {
        uris.emplace_back(call->getUri());
    } else {
        for (char** u = vx_cfg.acnt_mgt_single_signoff_uri; u != nullptr && *u != nullptr; ++u) {
            uris.emplace_back(*u);
        }
    }
    for (const std::string& uri : uris) {
        std::string type;
        std::string body;
        int code = serve_local("GET", uri, &type, &body);
        log_request("127.0.0.1", call->getUserName(), "GET " + uri + " HTTP/1.1", code,
                    body.size());
    }
}

namespace {

constexpr uint32_t kAdminNotInitialised = 0x38983135;  // NTXAD0309E
constexpr uint32_t kInvalidCommand = 0x38983141;       // NTXAD0321I
constexpr uint32_t kRestartSubmitted = 0x38983186;     // NTXAD0390I
constexpr uint32_t kClusterRestartSubmitted = 0x389831AC;  // NTXAD0428I
constexpr uint32_t kNotInCluster = 0x389831AD;         // NTXAD0429I
constexpr uint32_t kAlreadyCurrent = 0x389831AE;       // NTXAD0430I
constexpr uint32_t kClusterRestarting = 0x389831BB;    // NTXAD0443I
constexpr uint32_t kClusterRestarted = 0x389831BC;     // NTXAD0444I

std::string msg_text(uint32_t code) {
    const char* text = vrweb_builtin_msg_text(code);
    return text != nullptr ? text : "";
}

bool starts_with(const std::string& text, const char* prefix, std::string* rest) {
    size_t n = strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    *rest = text.substr(n);
    return true;
}

std::mutex g_admin_lock;
VxAdminCluster g_cluster;
bool g_cluster_set = false;
VxAdminTaskServer g_task_server;

}  // namespace

uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t, const char*,
                           const char* command, azn_attrlist_h_t, azn_attrlist_h_t* output) {
    std::string line = command != nullptr ? command : "";
    std::string arg;
    std::string text;
    uint32_t code = 0;
    if (line == "cluster restart" || line == "cluster restart -ripple") {
        code = cluster.restart(line.size() > strlen("cluster restart"));
        text = msg_text(code == 0 ? kClusterRestartSubmitted : code);
    } else if (line == "cluster status") {
        text = msg_text(cluster.restartInProgress() ? kClusterRestarting : kClusterRestarted);
    } else if (starts_with(line, "cluster notify ", &arg)) {
        code = cluster.notify(arg.c_str());
    } else if (line == "cluster last-modified") {
        uint32_t version = 0;
        code = cluster.lastModified(&version);
        char buffer[32];
        snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(version));
        text = code == 0 ? buffer : msg_text(code);
    } else if (line == "server restart") {
        text = msg_text(kRestartSubmitted);
        if (cluster.restartDaemon) {
            cluster.restartDaemon();
        }
    } else if (starts_with(line, "server restart ", &arg)) {
        size_t blank = arg.find(' ');
        char* end = nullptr;
        unsigned long version =
            blank == std::string::npos ? 0 : strtoul(arg.c_str() + blank + 1, &end, 16);
        if (blank == std::string::npos || end == nullptr || *end != '\0') {
            code = kInvalidCommand;
            text = msg_text(code);
        } else if (arg.substr(0, blank) != cluster.masterName()) {
            text = msg_text(kNotInCluster);
        } else if (version == cluster.configVersion()) {
            text = msg_text(kAlreadyCurrent);
        } else if ((code = cluster.syncWithMaster(static_cast<uint32_t>(version), false)) != 0) {
            text = msg_text(code);
        } else {
            text = msg_text(kRestartSubmitted);
            if (cluster.restartDaemon) {
                cluster.restartDaemon();
            }
        }
    } else if (starts_with(line, "server sync ", &arg) && !arg.empty()) {
        // Copying the named server's configuration and junction database is the
        // administration subsystem's; nothing is copied here.
    } else {
        code = kInvalidCommand;
        text = msg_text(code);
    }
    char errcode[32];
    snprintf(errcode, sizeof errcode, "0x%lx", static_cast<unsigned long>(code));
    azn_attrlist_create(output);
    azn_attrlist_add_entry(*output, "azn_admin_svc_results", text.c_str());
    azn_attrlist_add_entry(*output, "vx-admin-errcode", errcode);
    return 0;
}

uint32_t webadmin_svc_run_task(azn_creds_h_t creds, const char* locale, const char* command,
                               azn_attrlist_h_t input, azn_attrlist_h_t* output) {
    VxAdminCluster cluster;
    {
        std::lock_guard<std::mutex> g(g_admin_lock);
        if (!g_cluster_set) {
            *output = 0;
            return kAdminNotInitialised;
        }
        cluster = g_cluster;
    }
    return vx_admin_run_task(cluster, creds, locale, command, input, output);
}

void webadmin_svc_set_cluster(VxAdminCluster cluster) {
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = std::move(cluster);
    g_cluster_set = true;
}

uint32_t webadmin_svc_init() {
    {
        std::lock_guard<std::mutex> g(g_admin_lock);
        if (!g_cluster_set) {
            return 0;
        }
    }
    const char* server = vx_cfg.aznapi_configuration_azn_server_name;
    std::string error;
    uint32_t status = g_task_server.start(server != nullptr ? server : "", webadmin_svc_run_task,
                                          &error);
    if (status != 0) {
        fprintf(stderr, "%s: %s\n", msg_text(status).c_str(), error.c_str());
    }
    return status;
}

void webadmin_svc_shutdown() {
    g_task_server.stop();
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = VxAdminCluster();
    g_cluster_set = false;
}

VxAdminTaskServer::VxAdminTaskServer() = default;

VxAdminTaskServer::~VxAdminTaskServer() { stop(); }

uint32_t VxAdminTaskServer::start(const char* server, Runner runner, std::string* error) {
    stop();
    auto handler = [runner](const std::string& user, const std::string& command) {
        ksadmin::TaskResult result;
        azn_creds_h_t creds = 0;
        azn_authdefault2_t record{};
        record.user = user.c_str();
        azn_buffer_desc info{sizeof record, &record};
        azn_attrlist_h_t input = 0;
        azn_attrlist_h_t output = 0;
        azn_attrlist_create(&input);
        uint32_t st = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
        if (st == 0) {
            st = runner(creds, "C", command.c_str(), input, &output);
        }
        std::string text;
        unsigned long code = st;
        azn_string_t value = nullptr;
        if (output != 0 &&
            azn_attrlist_get_entry_string_value(output, "vx-admin-errcode", 0, &value) == 0 &&
            value != nullptr && st == 0) {
            code = strtoul(value, nullptr, 16);
        }
        azn_release_string(&value);
        if (output != 0 &&
            azn_attrlist_get_entry_string_value(output, "azn_admin_svc_results", 0, &value) == 0 &&
            value != nullptr) {
            text = value;
        }
        azn_release_string(&value);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            result.lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        result.ok = code == 0;
        result.code = static_cast<uint32_t>(code);
        if (!result.ok) {
            result.message = msg_text(result.code);
        }
        azn_attrlist_delete(&input);
        azn_attrlist_delete(&output);
        azn_creds_delete(&creds);
        return result;
    };
    m_listener = ksadmin::TaskListener::start(server != nullptr ? server : "", handler, error);
    return m_listener != nullptr ? 0 : kAdminNotInitialised;
}

void VxAdminTaskServer::stop() {
    if (m_listener != nullptr) {
        m_listener->stop();
        m_listener.reset();
    }
}
