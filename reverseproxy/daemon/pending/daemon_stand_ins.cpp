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

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/server/vx_http_call_mgr.h"
#include "webruntime/webcore/rte_log.h"

void authn_init(uint32_t* status) { *status = 0; }
void authn_cleanup() {}
void jct_mgmt_init(uint32_t* status) { *status = 0; }
void jct_mgmt_cleanup(uint32_t* status) { *status = 0; }
void jct_sso_service_init(uint32_t* status) { *status = 0; }
uint32_t webadmin_svc_init() { return 0; }
void webadmin_svc_shutdown() {}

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
