#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_msg_body.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/content_types.h"
#include "reverseproxy/daemon/junctions/framework/jct_cookie_jar.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"
#include "reverseproxy/daemon/junctions/local/framework/local_files.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/datastructures/tildewall.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kMovedPermanently = 0x38cf0420;
constexpr uint32_t kFound = 0x38cf0421;

std::set<std::string>& disabled_methods() {
    static std::set<std::string> methods;
    return methods;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Whether the request's method is name (upper-case ASCII), in any case.
bool method_is(const HTTPRequest* request, std::string_view name) {
    const ZUTF8String& method = request->getMethod();
    if (method.length() != name.size()) {
        return false;
    }
    const char* text = method.c_str();
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (static_cast<unsigned char>(c - 'a') < 26) {
            c = static_cast<unsigned char>(c - ('a' - 'A'));
        }
        if (c != static_cast<unsigned char>(name[i])) {
            return false;
        }
    }
    return true;
}

// Whether the request's method is one of [server] http-method-disabled-local, in any case.
bool method_disabled(const HTTPRequest* request) {
    for (const std::string& method : disabled_methods()) {
        if (method_is(request, method)) {
            return true;
        }
    }
    return false;
}

bool is_https(const h_s_t* context) {
    return context != nullptr && context->connector != nullptr &&
           context->connector->getWebType() != 1;
}

// The parent path of a path below the root ("/" for a name at the top).
std::string parent_of(const std::string& relative) {
    size_t slash = relative.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : relative.substr(0, slash);
}

std::string base_of(const std::string& relative) {
    size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Creates the missing directories of relative (a directory path below root) beneath the root,
// one component at a time; a component that is no directory, or that leads out of the root,
// refuses.
uint32_t make_directories_beneath(const std::string& root, const std::string& relative) {
    size_t at = 1;
    while (at <= relative.size()) {
        size_t next = relative.find('/', at);
        if (next == std::string::npos) {
            next = relative.size();
        }
        if (next > at) {
            std::string prefix = relative.substr(0, next);
            struct stat st {};
            int rc = local_stat_beneath(root.c_str(), prefix, &st);
            if (rc == ENOENT) {
                std::string full = root == "/" ? prefix : root + prefix;
                if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) {
                    return LOCAL_S_FORBIDDEN;
                }
                rc = local_stat_beneath(root.c_str(), prefix, &st);
            }
            if (rc != 0 || !S_ISDIR(st.st_mode)) {
                return LOCAL_S_FORBIDDEN;
            }
        }
        at = next + 1;
    }
    return 0;
}

// The success page of PUT or DELETE with its status; 500 when the page cannot be written.
void write_success_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        const char* page, uint32_t code, const char* reason) {
    MacroList macros;
    uint32_t status = 0;
    write_template_page(context, request, response, page, TEMPLATE_ROOT_MGMT, &macros,
                        0x38cf041a, &status);
    if (status != 0) {
        response->setStatusCode(500);
        response->setStatusMsg("Internal Server Error");
    } else {
        response->setStatusCode(code);
        response->setStatusMsg(reason);
    }
}

// Headers a TRACE echo leaves out: the client's credentials.
bool secret_header(const char* name) {
    return strcasecmp(name, "cookie") == 0 || strcasecmp(name, "authorization") == 0 ||
           strcasecmp(name, "proxy-authorization") == 0;
}

const char* permission_letters(uint32_t access) {
    switch (access) {
        case LOCAL_ACCESS_WRITE: return "m";
        case LOCAL_ACCESS_EXECUTE: return "x";
        case LOCAL_ACCESS_LIST: return "l";
        case LOCAL_ACCESS_DELETE: return "d";
        default: return "r";
    }
}

}  // namespace

bool local_path_is_safe(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return false;
    }
    if (path.find("..") == std::string_view::npos) {
        return true;  // no ".." anywhere, so no component of that name
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        if (next - at == 2 && path[at] == '.' && path[at + 1] == '.') {
            return false;
        }
        at = next + 1;
    }
    return true;
}

bool local_safe_path(const std::string& path, std::string* out) {
    if (!local_path_is_safe(path)) {
        return false;
    }
    *out = path.empty() || path[0] != '/' ? "/" + path : path;
    return true;
}

void LocalResource::reuse(const char* objectPath, const char* mapped, const struct stat& status,
                          bool isFound) {
    setRedirect(false);
    setClientIsMSIE(false);
    path.assign(objectPath);
    file.reset();
    accessType = LOCAL_ACCESS_READ;
    slashAdded = false;
    relative.clear();
    if (mapped[0] != '/') {
        relative.push_back('/');
    }
    relative.append(mapped);
    st = status;
    found = isFound;
    notCgi = false;
    kept.reset();
}

const char* LocalResource::baseName() const {
    if (file.has_value()) {
        return file->getBaseName().getChars();
    }
    size_t slash = relative.find_last_of('/');
    return relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

LocalBodyDecoding::LocalBodyDecoding(HTTPRequest* request) {
    if (!request->isChunked()) {
        return;
    }
    HTTPMsgBody& body = request->getRealMessageBody();
    void* flag = nullptr;
    body.getIOCtlInput(IOCTL_CHUNKED, &flag);
    if (flag != nullptr && *static_cast<uint8_t*>(flag) == 0) {
        uint8_t on = 1;
        body.IOCtlInput(IOCTL_CHUNKED, &on);
        m_request = request;
    }
}

LocalBodyDecoding::~LocalBodyDecoding() {
    if (m_request != nullptr) {
        uint8_t off = 0;
        m_request->getRealMessageBody().IOCtlInput(IOCTL_CHUNKED, &off);
    }
}

void local_junction_init() {
    std::set<std::string>& methods = disabled_methods();
    methods.clear();
    std::string list = text_or_empty(vx_cfg.server_http_method_disabled_local);
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        std::string method = list.substr(at, comma - at);
        size_t first = method.find_first_not_of(" \t");
        size_t last = method.find_last_not_of(" \t");
        if (first != std::string::npos) {
            // Upper-cased: requests are dispatched by their method in any case (method_is).
            std::string name = method.substr(first, last - first + 1);
            for (char& c : name) {
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            }
            methods.insert(std::move(name));
        }
        at = comma + 1;
    }
}

LocalJunction::LocalJunction(const char* point, const char* documentRoot) : Junction(point) {
    m_documentRoot = text_or_empty(documentRoot);
    m_configured = 1;
}

uint32_t LocalJunction::configure(const JunctionDefinition& d) {
    m_flags = d.local.flags;
    uint32_t status = Junction::configure(d);
    if (status != 0) {
        return status;
    }
    m_cookiePatterns.load(m_config.getString(JunctionConfig::MANAGED_COOKIES_LIST),
                          m_config.getString(JunctionConfig::RESET_COOKIES_LIST));
    if (d.local.documentRoot == nullptr) {
        return LOCAL_S_INVALID_PARAMETERS;
    }
    m_documentRoot = d.local.documentRoot;
    m_virtualHostName = text_or_empty(d.local.virtualHostName);
    if (isVirtualHost() && !m_virtualHostName.empty()) {
        setVirtualHost(m_virtualHostName.c_str());
    }
    return 0;
}

uint32_t LocalJunction::fillDefinition(JunctionDefinition* d) {
    d->type = JCT_TYPE_LOCAL;
    d->local.documentRoot = xstrdup(m_documentRoot.c_str());
    d->local.flags = m_flags;
    if (!m_virtualHostName.empty()) {
        d->local.virtualHostName = xstrdup(m_virtualHostName.c_str());
    }
    return 0;
}

LocalJunction* LocalJunction::makeDefaultRoot(const char* documentRoot) {
    JunctionDefinition d;
    d.point = xstrdup("/");
    d.type = JCT_TYPE_LOCAL;
    d.local.documentRoot = xstrdup(text_or_empty(documentRoot));
    auto* root = new LocalJunction("/");
    if (root->configure(d) != 0) {
        delete root;
        return nullptr;
    }
    return root;
}

std::string LocalJunction::filePath(const std::string& relative) const {
    if (m_documentRoot == "/" || m_documentRoot.empty()) {
        return relative;
    }
    if (m_documentRoot.back() == '/') {
        return m_documentRoot + relative.substr(relative.empty() || relative[0] != '/' ? 0 : 1);
    }
    return m_documentRoot + relative;
}

uint32_t LocalJunction::doCanonicalizePath(const char* path, std::string* out) {
    // The names a request could not reach either: alias forms and "~" user directories. The
    // name comes from whoever asks: traced, not logged.
    if (tildewall_utf8(text_or_empty(path)) != 0 || strstr(text_or_empty(path), "/~") != nullptr) {
        JCT_LOG(VRW_SVC_NOTICE_VERBOSE, LOCAL_S_BAD_OBJECT_NAME, "%s", text_or_empty(path));
        return JCT_S_INVALID_URL;
    }
    *out = text_or_empty(path);
    return 0;
}

namespace {

// 1 when the path may reach a file through an alias name (tildewall_utf8). A path of ASCII
// bytes is the same text in the local code page, so it is checked as it stands, without the
// conversion's copy.
int alias_path(const char* path) {
    for (const char* p = path; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return tildewall_utf8(path);
        }
    }
    return tildewall_lcp(path);
}

// The extension of a base name as a file's examination takes it: after the last ".", none
// for a name beginning with its only "." or ending in one.
const char* extension_of(const char* base) {
    const char* dot = strrchr(base, '.');
    return dot == nullptr || dot == base || dot[1] == '\0' ? "" : dot + 1;
}

// The bytes that stop plain_path: those beyond ASCII and those that can make a name an alias
// or a way out ("\"), and "~".
struct PlainPathBytes {
    bool stop[256] = {};
    constexpr PlainPathBytes() {
        for (int c = 0x80; c < 256; ++c) {
            stop[c] = true;
        }
        for (const char* c = "\"*:<>?\\|~"; *c != '\0'; ++c) {
            stop[static_cast<unsigned char>(*c)] = true;
        }
    }
};
constexpr PlainPathBytes kPlainPathBytes;

// Whether the path is plainly one to take, in one pass: ASCII, no byte of kPlainPathBytes and
// no name ending in "." (so no "." or ".." name either). Such a path is no alias, no "~"
// user-directory form and cannot climb out; the others take the full checks. *base (when it
// is) is its last name.
bool plain_path(const char* path, const char** base) {
    const auto* p = reinterpret_cast<const unsigned char*>(path);
    const unsigned char* last = p;
    unsigned char previous = '/';
    for (; *p != 0; ++p) {
        const unsigned char c = *p;
        if (kPlainPathBytes.stop[c]) {
            return false;
        }
        if (c == '/') {
            if (previous == '.') {
                return false;
            }
            last = p + 1;
        }
        previous = c;
    }
    *base = reinterpret_cast<const char*>(last);
    return previous != '.';
}

// The answer to a path that is refused (a name of alias_path's, a "~" user directory, a path
// that could climb out): 400 for one that can name no file (a byte no file name here holds, a
// ".." name, a name that does not convert to the local code page), else 404: the alias forms
// (a name ending in ".", a short name) and user directories name no file by their own names.
uint32_t refused_path_status(const char* path) {
    if (strpbrk(path, "\"*:<>?\\|") != nullptr || !local_path_is_safe(path)) {
        return LOCAL_S_BAD_REQUEST;
    }
    char* local = vrw_utf8_to_local_check_valid(path, static_cast<uint32_t>(strlen(path)));
    if (local == nullptr) {
        return LOCAL_S_BAD_REQUEST;
    }
    free(local);
    return LOCAL_S_NOT_FOUND;
}

// The path below the point as the resource keeps it: beginning with "/".
std::string rooted(const char* mapped) {
    return mapped[0] == '/' ? std::string(mapped) : "/" + std::string(mapped);
}

// Whether the resource's file is a CGI program by its extension (the plain road's without
// examining it).
// The thread's spare resource (see releaseResourceInfo), deleted when the thread ends.
using spare_resource = spare_object<LocalResource>;
spare_resource& thread_spare_resource() {
    thread_local spare_resource spare KS_STARTUP_TLS;
    return *thread_object(&spare);
}

// A resource of the plain road: the thread's spare one made over, else a new one.
LocalResource* plain_resource(const char* requestPath, const char* mapped,
                              const struct stat& status, bool found) {
    spare_resource& spare = thread_spare_resource();
    LocalResource* resource = spare.object;
    if (resource == nullptr) {
        return new LocalResource(requestPath, rooted(mapped), status, found);
    }
    spare.object = nullptr;
    resource->reuse(requestPath, mapped, status, found);
    return resource;
}

// The content type and encoding of a file's base name (config_get_file_content_type). The
// thread keeps the answer for the last name it asked about, with the tables it came from: a
// thread mostly serves the same few names.
void content_type_of(const char* base, const char** type, const char** encoding) {
    struct last_type {
        std::string name;
        const config_stanza_entry* mimeTypes = nullptr;
        const config_stanza_entry* mimeEnd = nullptr;
        uint32_t mimeCount = 0;
        const config_stanza_entry* encodings = nullptr;
        uint32_t encodingCount = 0;
        const char* defaultType = nullptr;
        const char* type = nullptr;
        const char* encoding = nullptr;
        bool known = false;
    };
    thread_local last_type last_of_thread KS_STARTUP_TLS;
    last_type& last = *thread_object(&last_of_thread);
    const size_t length = strlen(base);
    const bool same = last.known && last.name.size() == length &&
                      memcmp(last.name.data(), base, length) == 0 &&
                      last.mimeTypes == vx_cfg.content_mime_types.entries &&
                      last.mimeEnd == vx_cfg.content_mime_types.end &&
                      last.mimeCount == vx_cfg.content_mime_types.count &&
                      last.encodings == vx_cfg.content_encodings.entries &&
                      last.encodingCount == vx_cfg.content_encodings.count &&
                      last.defaultType == vx_cfg.content_mime_types_deftype;
    if (!same) {
        config_get_file_content_type(base, &last.type, &last.encoding);
        last.name.assign(base, length);
        last.mimeTypes = vx_cfg.content_mime_types.entries;
        last.mimeEnd = vx_cfg.content_mime_types.end;
        last.mimeCount = vx_cfg.content_mime_types.count;
        last.encodings = vx_cfg.content_encodings.entries;
        last.encodingCount = vx_cfg.content_encodings.count;
        last.defaultType = vx_cfg.content_mime_types_deftype;
        last.known = true;
    }
    *type = last.type;
    *encoding = last.encoding;
}

bool is_cgi(const LocalResource* info) {
    if (info->notCgi) {
        return false;
    }
    return info->file.has_value() ? info->file->isCGI() : isCGIType(extension_of(info->baseName()));
}

}  // namespace

FileContext& LocalJunction::fileOf(LocalResource* info) const {
    if (!info->file.has_value()) {
        if (info->found) {
            info->file.emplace(filePath(info->relative).c_str(), info->st);
        } else {
            info->file.emplace(filePath(info->relative).c_str());
        }
    }
    return *info->file;
}

uint32_t LocalJunction::doGetResourceInfo(HTTPRequest* request, void** info) {
    *info = nullptr;
    const char* requestPath = request->getUrl().getPath().c_str();
    // The path below the point: the request's own where mapRequestURL would keep it as it is
    // (a root junction, a virtual-host or transparent-path one), else mapped into the thread's
    // text.
    thread_local std::string mapped_of_thread KS_STARTUP_TLS;
    std::string& mappedText = *thread_object(&mapped_of_thread);
    const char* mapped = requestPath;
    const bool asItIs = (getFlags() & (JCT_VIRTUALHOSTJCT | JCT_TRANSPARENTPATH)) != 0 ||
                        (getPoint() == "/" && requestPath[0] == '/');
    if (!asItIs) {
        mapRequestURL(requestPath, &mappedText);
        mapped = mappedText.c_str();
    }
    // A "~" user-directory form, a name that does not convert, or a path that could climb out.
    const char* base = nullptr;
    if (!plain_path(mapped, &base)) {
        if (alias_path(mapped) != 0 || strstr(mapped, "/~") != nullptr ||
            !local_path_is_safe(mapped)) {
            // The client's own doing, whatever it sends: traced, not logged.
            JCT_LOG(VRW_SVC_NOTICE_VERBOSE, LOCAL_S_BAD_OBJECT_NAME, "%s", mapped);
            return method_disabled(request) ? LOCAL_S_NOT_IMPLEMENTED : refused_path_status(mapped);
        }
        const char* slash = strrchr(mapped, '/');
        base = slash != nullptr ? slash + 1 : mapped;
    }
    const bool readMethod = method_is(request, "GET") || method_is(request, "HEAD");
    if (readMethod && request->getHeaders().get(HTTP_HDR_IF_MODIFIED_SINCE) == nullptr) {
        // The plain road: a regular file to read, or nothing of that name.
        struct stat known {};
        std::shared_ptr<void> kept;
        int rc = local_lstat_at_root(m_documentRoot.c_str(), mapped, &known, &kept);
        if (rc == 0 && S_ISREG(known.st_mode)) {
            // A plain file to read: it is opened beneath the root when served, which refuses
            // one reached through a link out of the root; nothing else is decided by its
            // status.
            if (!isCGIType(extension_of(base))) {
                LocalResource* resource = plain_resource(requestPath, mapped, known, true);
                resource->notCgi = true;  // its extension was just looked at
                resource->kept = std::move(kept);
                *info = static_cast<ResourceInfo*>(resource);
                return 0;
            }
        } else if (rc == ENOENT || rc == ENOTDIR || rc == ENAMETOOLONG) {
            // Nothing of that name, whatever links the path passes: not beneath the root either
            // (nor a name longer than the file system takes).
            struct stat none {};
            *info = static_cast<ResourceInfo*>(plain_resource(requestPath, mapped, none, false));
            return 0;
        }
    }
    std::string relative = rooted(mapped);
    FileContext direct(filePath(relative).c_str());
    struct stat st {};
    int rc = local_stat_beneath(m_documentRoot.c_str(), relative, &st);
    const bool options = method_is(request, "OPTIONS");
    if (rc == ENAMETOOLONG) {
        rc = ENOENT;  // a name the file system cannot hold names nothing there
    }
    if (rc != 0 && rc != ENOENT && rc != EXDEV && rc != ELOOP &&
        !(options && base_of(relative) == "*")) {
        return LOCAL_S_FORBIDDEN;
    }
    // Only regular files and directories are served; anything else is not there.
    bool found = rc == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    std::string object = request->getUrl().getPath().c_str();
    bool slashAdded = false;
    bool indexed = false;
    uint32_t access = LOCAL_ACCESS_READ;
    if (method_is(request, "GET") || method_is(request, "HEAD")) {
        if (found && S_ISDIR(st.st_mode)) {
            if (object.empty() || object.back() != '/') {
                object += "/";
                slashAdded = true;
            }
            const char* index = vx_cfg.content_directory_index;
            if (index != nullptr && *index != '\0' && strchr(index, '/') == nullptr) {
                std::string indexPath = (relative == "/" ? "" : relative) + "/" + index;
                struct stat ist {};
                int irc = local_stat_beneath(m_documentRoot.c_str(), indexPath, &ist);
                if (irc != 0 && irc != ENOENT && irc != EXDEV && irc != ELOOP) {
                    return LOCAL_S_FORBIDDEN;
                }
                if (irc == 0 && !S_ISDIR(ist.st_mode)) {
                    relative = indexPath;
                    st = ist;
                    indexed = true;
                    object += index;
                }
            }
        }
    }
    FileContext file = indexed ? FileContext(filePath(relative).c_str()) : std::move(direct);
    if (readMethod) {
        if (found && S_ISDIR(st.st_mode)) {
            access = LOCAL_ACCESS_LIST;
        } else if (found && file.isCGI()) {
            access = LOCAL_ACCESS_EXECUTE;
        }
    } else if (method_is(request, "POST")) {
        access = found && !S_ISDIR(st.st_mode) && file.isCGI() ? LOCAL_ACCESS_EXECUTE
                                                                : LOCAL_ACCESS_READ;
    } else if (method_is(request, "PUT")) {
        access = LOCAL_ACCESS_WRITE;
    } else if (method_is(request, "DELETE")) {
        access = LOCAL_ACCESS_DELETE;
    }
    auto* resource = new LocalResource(object, std::move(file), access, slashAdded);
    resource->relative = std::move(relative);
    resource->st = st;
    resource->found = found;
    *info = static_cast<ResourceInfo*>(resource);
    return 0;
}

void LocalJunction::releaseResourceInfo(void* info) {
    auto* resource = static_cast<LocalResource*>(static_cast<ResourceInfo*>(info));
    if (resource == nullptr) {
        return;
    }
    spare_resource& spare = thread_spare_resource();
    if (spare.object == nullptr && typeid(*resource) == typeid(LocalResource)) {
        resource->file.reset();  // no open file or CGI state kept past the request
        resource->kept.reset();
        spare.object = resource;
        return;
    }
    delete resource;
}

uint32_t LocalJunction::doGetProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                             std::string* permissions) {
    auto* resource = static_cast<LocalResource*>(static_cast<ResourceInfo*>(info));
    const char* path = resource != nullptr  ? resource->path.c_str()
                       : request != nullptr ? request->getUrl().getPath().c_str()
                                            : "/";
    if (isVirtualHost()) {
        *name = m_objectSpaceName;
        if (strcmp(path, "/") != 0) {
            *name += path;
        }
    } else {
        *name = path;
    }
    *permissions =
        permission_letters(resource != nullptr ? resource->accessType : LOCAL_ACCESS_READ);
    return 0;
}

void LocalJunction::prepareJarRequest(h_s_t* context, VXCookieJar* jar,
                                      HTTPRequest* request) const {
    std::string path;
    mapRequestURL(request->getUrl().getRawPath().c_str(), &path);
    const VXCookieJarJunction junction = jct_cookie_jar_junction(*this, m_cookiePatterns);
    jar->prepareRequest(request, m_virtualHostName.c_str(), path.c_str(), &junction,
                        is_https(context),
                        m_config.getFlag(JunctionConfig::ALLOW_BACKEND_DOMAIN_COOKIES),
                        m_config.getFlag(JunctionConfig::VALIDATE_BACKEND_DOMAIN_COOKIES));
}

void LocalJunction::startArmRequest(h_s_t* context, LocalResource* info,
                                    HTTPRequest* request) const {
    VxArm::startJunctionRequest(context->arm, m_point.c_str(), false, true, context->user_name,
                                nullptr, filePath(info->relative).c_str());
    if (char* correlator = VxArm::getJunctionCorrelator(context->arm)) {
        request->getHeaders().put("arm_correlator", correlator);
        free(correlator);
    }
}

uint32_t LocalJunction::doHandleRequest(h_s_t* context, void* info, void*, HTTPRequest* request,
                                        HTTPResponse* response) {
    auto* resource = static_cast<LocalResource*>(static_cast<ResourceInfo*>(info));
    if (resource == nullptr) {
        void* made = nullptr;
        uint32_t status = doGetResourceInfo(request, &made);
        if (status != 0) {
            return status;
        }
        resource = static_cast<LocalResource*>(static_cast<ResourceInfo*>(made));
        uint32_t result = doHandleRequest(context, made, nullptr, request, response);
        delete resource;
        return result;
    }
    translog_event(6);
    if (method_disabled(request)) {
        return LOCAL_S_NOT_IMPLEMENTED;
    }
    // Statistics and ARM are off for most requests, and a session's cookie jar seldom holds
    // cookies of a local junction: one test each.
    VXCookieJar* jar = context != nullptr ? context->cookie_jar.get() : nullptr;
    if (jar != nullptr && jar->hasStoredSets()) [[unlikely]] {
        prepareJarRequest(context, jar, request);
    }
    if (response->hasStats()) [[unlikely]] {
        response->startTimer();
    }
    if (resource->slashAdded) {
        // The "/" goes on the path, before any query.
        std::string location = request->getUrl().getRawPath().c_str();
        if (location.empty()) {
            location = request->getUrl().getPath().c_str();
        }
        location += "/";
        if (request->getUrl().getHasQuery()) {
            location += "?";
            location += request->getUrl().getRawQuery().c_str();
        }
        return send_redirect(context, is_https(context),
                             vx_cfg.server_use_302_for_redirects != 0 ? kFound : kMovedPermanently,
                             location.c_str(), request, response);
    }
    if (context != nullptr && context->arm != nullptr && context->arm->web_active != 0 &&
        VxArm::isWebRequestActive(context->arm)) [[unlikely]] {
        startArmRequest(context, resource, request);
    }
    uint32_t status = 0;
    if (method_is(request, "GET")) {
        status = serveGet(context, resource, request, response);
    } else if (method_is(request, "HEAD")) {
        status = serveHead(context, resource, request, response);
    } else if (method_is(request, "POST")) {
        status = servePost(context, resource, request, response);
    } else if (method_is(request, "PUT")) {
        status = servePut(context, resource, request, response);
    } else if (method_is(request, "DELETE")) {
        status = serveDelete(context, resource, request, response);
    } else if (method_is(request, "TRACE")) {
        status = doTraceMethod(resource, request, response);
    } else if (method_is(request, "OPTIONS")) {
        status = serveOptions(resource, request, response);
    } else {
        status = LOCAL_S_NOT_IMPLEMENTED;
    }
    if (status != 0) {
        return status;
    }
    // Only the answer's cookies can go into the jar (files have none; CGI programs may).
    if (jar != nullptr && response->getCookies().numEntries() > 0) [[unlikely]] {
        const VXCookieJarJunction junction = jct_cookie_jar_junction(*this, m_cookiePatterns);
        jar->processResponse(response, &junction);
    }
    status = set_server_headers(&response->getHeaders());
    translog_event(7);
    return status;
}

uint32_t LocalJunction::serveGet(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                 HTTPResponse* response) {
    return serveFile(true, context, info, request, response);
}

uint32_t LocalJunction::serveHead(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                  HTTPResponse* response) {
    return serveFile(false, context, info, request, response);
}

uint32_t LocalJunction::serveFile(bool withBody, h_s_t* context, LocalResource* info,
                                  HTTPRequest* request, HTTPResponse* response) {
    if (!info->found) {
        return LOCAL_S_NOT_FOUND;
    }
    const bool directory = S_ISDIR(info->st.st_mode);
    if (!directory && is_cgi(info)) {
        return runCGI(withBody, context, this, fileOf(info), info->path, request, response);
    }
    const char* since = request->getHeaders().get(HTTP_HDR_IF_MODIFIED_SINCE);
    if (since != nullptr && !(info->getClientIsMSIE() && request->getUrl().getHasQuery())) {
        std::string date(since, strcspn(since, ";"));
        int64_t when = 0;
        // A date that does not read is no condition: the file is served as without one.
        if (parse_http_date(date.c_str(), nullptr, &when) &&
            static_cast<int64_t>(info->st.st_mtime) <= when) {
            response->setStatusCode(304);
            response->setStatusMsg("Not Modified");
            if (vx_cfg.server_not_modified_no_entity_headers == 0) {
                response->getHeaders().put("content-length", "0");
            }
            response->clearMessageBody();
            return 0;
        }
    }
    if (directory) {
        return writeDirectoryPage(fileOf(info), request, response, withBody);
    }
    struct stat st {};
    // A resource of the plain road brings the status it found, which a kept file may match.
    const struct stat* known = info->file.has_value() ? nullptr : &info->st;
    switch (local_serve_file(m_documentRoot.c_str(), info->relative, response, &st, known,
                             &info->kept)) {
        case LocalFileAnswer::kServed:
            break;
        case LocalFileAnswer::kMissing:
        case LocalFileAnswer::kNotRegular:
            return LOCAL_S_NOT_FOUND;
        default:
            return LOCAL_S_FORBIDDEN;
    }
    const char* type = nullptr;
    const char* encoding = nullptr;
    content_type_of(info->baseName(), &type, &encoding);
    HTTPHeaderSet& headers = response->getHeaders();
    headers.put(HTTP_HDR_CONTENT_TYPE, type != nullptr ? type : "application/octet-stream");
    if (encoding != nullptr && *encoding != '\0') {
        headers.put(HTTP_HDR_CONTENT_ENCODING, encoding);
    }
    // The thread's text of the last modification time it formatted (files change seldom).
    struct last_modified {
        int64_t when;
        bool formatted;
        char text[40];
    };
    thread_local last_modified last_of_thread KS_STARTUP_TLS{-1, false, {}};
    last_modified& last = *thread_object(&last_of_thread);
    const auto when = static_cast<int64_t>(st.st_mtime);
    if (last.when != when) {
        last.formatted = format_http_date(last.text, sizeof last.text, when, nullptr) != nullptr;
        last.when = when;
    }
    if (last.formatted) {
        headers.put(HTTP_HDR_LAST_MODIFIED, last.text);
    }
    return 0;
}

uint32_t LocalJunction::servePost(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                  HTTPResponse* response) {
    if (!info->found) {
        return LOCAL_S_NOT_FOUND;
    }
    if (S_ISDIR(info->st.st_mode) || !is_cgi(info)) {
        return LOCAL_S_NOT_ALLOWED;
    }
    return runCGI(true, context, this, fileOf(info), info->path, request, response);
}

uint32_t LocalJunction::servePut(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                 HTTPResponse* response) {
    HTTPHeaderSetIterator it(&request->getHeaders());
    while (it.moveNext() != 0) {
        const char* name = it.getHeaderName().c_str();
        if (strncasecmp(name, "content-", 8) == 0 && strcasecmp(name, "content-type") != 0 &&
            strcasecmp(name, "content-length") != 0) {
            return LOCAL_S_NOT_IMPLEMENTED;
        }
    }
    if (info->relative == "/" || (info->found && !S_ISREG(info->st.st_mode))) {
        return LOCAL_S_NOT_ALLOWED;
    }
    const bool replacing = info->found;
    const std::string parent = parent_of(info->relative);
    uint32_t status = make_directories_beneath(m_documentRoot, parent);
    if (status != 0) {
        return status;
    }
    // The body goes to a new file beside the old one, renamed over it once complete: a failed
    // upload leaves the old file as it was.
    std::string target = filePath(info->relative);
    std::string temporary = filePath(parent == "/" ? "/" : parent + "/") + ".put." +
                            base_of(info->relative) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return LOCAL_S_FORBIDDEN;
    }
    fchmod(fd, replacing ? (info->st.st_mode & 0777) : 0644);
    LocalBodyDecoding decoding(request);
    InByteStream& body = request->getMessageBody();
    char buffer[8192];
    for (;;) {
        uint64_t got = 0;
        status = body.doRead(buffer, sizeof buffer, &got);
        if (status != 0 || got == 0) {
            break;
        }
        const char* p = buffer;
        while (got > 0) {
            ssize_t n = write(fd, p, got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                status = LOCAL_S_FORBIDDEN;
                break;
            }
            p += n;
            got -= static_cast<uint64_t>(n);
        }
        if (status != 0) {
            break;
        }
    }
    if (close(fd) != 0 && status == 0) {
        status = LOCAL_S_FORBIDDEN;
    }
    if (status == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
        status = LOCAL_S_FORBIDDEN;
    }
    if (status != 0) {
        unlink(temporary.c_str());
        return status;
    }
    write_success_page(context, request, response, "putsuccess.html", replacing ? 200 : 201,
                       replacing ? "OK" : "Created");
    return 0;
}

uint32_t LocalJunction::serveDelete(h_s_t* context, LocalResource* info, HTTPRequest* request,
                                    HTTPResponse* response) {
    if (!info->found) {
        return LOCAL_S_NOT_FOUND;
    }
    if (info->relative == "/") {
        return LOCAL_S_NOT_ALLOWED;
    }
    const char* trash = vx_cfg.content_delete_trash_dir;
    uint32_t status = 0;
    if (S_ISDIR(info->st.st_mode) || trash == nullptr || *trash == '\0') {
        status = fileOf(info).deleteFile();
    } else {
        // Into the trash under its path below the document root, with the directories it needs.
        std::string root = trash;
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        status = make_directories_beneath(root, parent_of(info->relative));
        if (status == 0) {
            std::string destination = (root == "/" ? "" : root) + info->relative;
            status = fileOf(info).moveFile(destination.c_str());
        }
    }
    if (status != 0) {
        return status;
    }
    write_success_page(context, request, response, "deletesuccess.html", 200, "OK");
    return 0;
}

uint32_t LocalJunction::doTraceMethod(LocalResource* info, HTTPRequest* request,
                                      HTTPResponse* response) {
    if (!info->found) {
        return LOCAL_S_NOT_FOUND;
    }
    uint8_t known = 0;
    if (request->getContentLength(known) != 0 || request->isChunked()) {
        JCT_LOG(VRW_SVC_ERROR, LOCAL_S_BAD_LENGTH, "");
        return LOCAL_S_BAD_REQUEST;
    }
    std::string head = std::string(request->getMethod().c_str()) + " " +
                       request->getUrl().getRawRequestURI().c_str() + " " +
                       request->getHTTPVersion().c_str() + "\r\n";
    HTTPHeaderSetIterator it(&request->getHeaders());
    while (it.moveNext() != 0) {
        const char* name = it.getHeaderName().c_str();
        if (secret_header(name)) {
            continue;
        }
        head += name;
        head += ": ";
        head += it.getHeaderValue().c_str();
        head += "\r\n";
    }
    head += "\r\n";
    char* copy = static_cast<char*>(malloc(head.size()));
    if (copy == nullptr) {
        return LOCAL_S_NO_MEMORY;
    }
    memcpy(copy, head.data(), head.size());
    response->setStatusCode(200);
    response->setStatusMsg("OK");
    response->getHeaders().put("content-type", "message/http");
    response->getHeaders().put("content-length", static_cast<uint32_t>(head.size()));
    response->setMessageBody(new BufferInStream(copy, head.size(), true), 1);
    return 0;
}

uint32_t LocalJunction::serveOptions(LocalResource* info, HTTPRequest* request,
                                     HTTPResponse* response) {
    HTTPHeaderSet& in = request->getHeaders();
    if ((in.get("content-length") != nullptr || in.get("transfer-encoding") != nullptr) &&
        in.get("content-type") == nullptr) {
        return LOCAL_S_BAD_REQUEST;
    }
    if (base_of(info->relative) != "*" && !info->found) {
        return LOCAL_S_NOT_FOUND;
    }
    const bool cgi = info->found && !S_ISDIR(info->st.st_mode) && is_cgi(info);
    response->setStatusCode(200);
    response->setStatusMsg("OK");
    const std::string allow =
        cgi ? jct_allow_value({"HEAD", "GET", "PUT", "POST", "DELETE", "TRACE", "OPTIONS"},
                              disabled_methods())
            : jct_allow_value({"HEAD", "GET", "PUT", "DELETE", "TRACE", "OPTIONS"},
                              disabled_methods());
    response->getHeaders().put("allow", allow.c_str());
    response->getHeaders().put("content-length", "0");
    response->clearMessageBody();
    return 0;
}

uint32_t LocalJunction::doListObjects(const char* path, std::vector<std::string>* list) {
    list->clear();
    std::string relative;
    if (!local_safe_path(text_or_empty(path), &relative)) {
        return JCT_S_INVALID_URL;
    }
    struct stat st {};
    int rc = local_stat_beneath(m_documentRoot.c_str(), relative, &st);
    if (rc == ENOENT || rc == EXDEV || rc == ELOOP) {
        return JCT_S_OBJECT_MISSING;
    }
    if (rc != 0) {
        return LOCAL_S_FORBIDDEN;
    }
    if (!S_ISDIR(st.st_mode)) {
        return LOCAL_S_NOT_DIRECTORY;
    }
    ObjectListing listing;
    uint32_t status = local_list_objects(filePath(relative).c_str(), &listing);
    if (status == 0) {
        for (int32_t i = 0; i < listing.count; ++i) {
            std::string name = listing.entries[i].name;
            if (listing.entries[i].type == OBJLIST_CONTAINER) {
                name += "/";
            }
            list->push_back(name);
        }
    }
    dirlist_free(&listing);
    return status;
}
