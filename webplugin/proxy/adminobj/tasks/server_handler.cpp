#include "webplugin/proxy/adminobj/tasks/server_handler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/system/command.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/ls_cmd_xml.h"
#include "webplugin/proxy/admin/task_handler.h"
#include "webplugin/proxy/vhost/virtual_host.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"

namespace {

constexpr uint32_t kNoMemory = 0x35F0200C;
constexpr uint32_t kNotAvailable = 0x35F02002;
constexpr uint32_t kInvalid = 0x35F02035;
constexpr size_t kReadPiece = 1024;  // a read takes at most 1,022 characters and the newline

std::string text(const GTWStringRef& ref) {
    return ref.getData() != nullptr ? std::string(ref.getData(), static_cast<size_t>(ref.getLen()))
                                    : std::string();
}

std::string text(const GTWString& s) {
    return s.getData() != nullptr ? std::string(s.getData(), static_cast<size_t>(s.getLen()))
                                  : std::string();
}

// The first value of the key, read through the configuration manager; false when unset.
bool configValue(GTWConfigMgr* config, const std::string& stanza, const std::string* qualifier,
                 const char* key, std::string* out) {
    char** values = nullptr;
    if (GTWConfigMgr::loadEntryIgnoreCommas(config, stanza.c_str(),
                                            qualifier != nullptr ? qualifier->c_str() : nullptr,
                                            key, &values, 0, 1) != 1 ||
        values == nullptr || values[0] == nullptr) {
        GTWConfigMgr::releaseEntryData(values);
        return false;
    }
    *out = values[0];
    GTWConfigMgr::releaseEntryData(values);
    return true;
}

std::string statusText(uint32_t status) {
    char buffer[1024] = "";
    int rc = 0;
    ks_error_inq_text_utf8_n(status, buffer, sizeof buffer, &rc);
    return buffer;
}

// One object a query reported: its name (a single path segment, or the object's own name
// in a show), the site-list type code, description and attachable flag.
struct Listed {
    std::string name;
    int type = 0;
    std::string description;
    bool attachable = true;
};

// The document root's listing without a program: what the directory holds, or the object
// itself. Type codes as the site-list lines: 2 file, 3 executable, 4 directory.
uint32_t listDocuments(const std::string& path, bool children, std::vector<Listed>* out) {
    auto describe = [](const std::string& full, const std::string& name, Listed* l) {
        struct stat st{};
        if (stat(full.c_str(), &st) != 0) {
            return false;
        }
        l->name = name;
        if (S_ISDIR(st.st_mode)) {
            l->type = 4;
            l->description = "Directory";
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
            l->type = 3;
            l->description = "Program";
        } else {
            l->type = 2;
            l->description = "File";
        }
        return true;
    };
    if (!children) {
        Listed l;
        const size_t slash = path.find_last_of('/');
        if (describe(path, slash == std::string::npos ? path : path.substr(slash + 1), &l)) {
            out->push_back(l);
        }
        return 0;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return kNotAvailable;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        Listed l;
        if (describe(path + "/" + n, n, &l)) {
            out->push_back(l);
        }
    }
    return 0;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        line += (line.empty() ? "" : " ") + a;
    }
    return line;
}

// Runs the program and reads its object lines; lines that are not object lines are skipped.
uint32_t runQuery(const std::vector<std::string>& argv, int seconds, std::vector<Listed>* out) {
    std::vector<const char*> args;
    for (const std::string& a : argv) {
        args.push_back(a.c_str());
    }
    args.push_back(nullptr);
    uint32_t status = 0;
    FILE* stream = gtw_popen_argv(args.data(), seconds, &status);
    if (stream == nullptr) {
        return status != 0 ? status : kInvalid;
    }
    char piece[kReadPiece];
    while (fgets(piece, sizeof piece, stream) != nullptr) {
        std::string line(piece);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        Listed l;
        if (!line.empty() &&
            gtw_ls_cmd_parse_xml(line, &l.name, &l.type, &l.attachable, &l.description) == 0) {
            out->push_back(l);
        }
    }
    const int code = gtw_pclose(stream);
    if (code != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, GTWBaseObjectspaceTaskHandler::kQueryExit,
                    commandLine(argv).c_str(), code);
        return GTWBaseObjectspaceTaskHandler::kQueryFailed;
    }
    return 0;
}

const GTWStringRef& serverAdmin() {
    static const GTWStringRef op(azn_operation_server_admin);
    return op;
}

}  // namespace

GTWBaseObjectspaceTaskHandler::GTWBaseObjectspaceTaskHandler(const GTWStringRef& name)
    : GTWObjectspaceTaskHandler(name) {}

uint32_t GTWBaseObjectspaceTaskHandler::readConfig(VHostData* r) {
    static const std::string kPlugins = "ksweb-plugins";
    if (!configValue(m_configMgr, r->name, nullptr, "web-server", &r->webServerType) &&
        !configValue(m_configMgr, kPlugins, nullptr, "web-server", &r->webServerType)) {
        return kNoWebServer;
    }
    const std::string& type = r->webServerType;
    uint32_t st = 0;
    if (type == "qdm" || type == "iplanet" || type == "apache") {
        if (!configValue(m_configMgr, type, &r->branch, "doc-root", &r->docRoot)) {
            st = kNoDocRoot;
        }
    }
    if (st == 0 && !configValue(m_configMgr, type, &r->branch, "query-contents", &r->queryContents)) {
        configValue(m_configMgr, type, nullptr, "query-contents", &r->queryContents);
    }
    std::string log;
    if (st == 0 && configValue(m_configMgr, type, &r->branch, "query-log-file", &log)) {
        if (!gtw_isabspath(log.c_str(), static_cast<int>(log.size()))) {
            const char* dir = gtw_get_path(GTW_LOG_DIR);
            r->queryLogFile = dir != nullptr ? dir : "";
        }
        r->queryLogFile += log;
    }
    std::string seconds;
    if (st == 0 && configValue(m_configMgr, type, nullptr, "query-timeout", &seconds)) {
        char* end = nullptr;
        long v = strtol(seconds.c_str(), &end, 10);
        if (end == seconds.c_str() || *end != '\0' || v <= 0 || v > 86400) {
            st = kInvalid;
        } else {
            r->timeoutSeconds = static_cast<int>(v);
        }
    }
    if (st != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kBranchConfig, r->branch.c_str(), type.c_str(),
                    statusText(st).c_str(), st);
    }
    return st;
}

int GTWBaseObjectspaceTaskHandler::init() {
    if (uint32_t st = GTWObjectspaceTaskManager::virtualHostList(&m_hostList)) {
        return static_cast<int>(st);
    }
    if (uint32_t st = GTWObjectspaceTaskManager::configMgr(&m_configMgr)) {
        return static_cast<int>(st);
    }
    if (m_hostList == nullptr || m_configMgr == nullptr) {
        return static_cast<int>(kInvalid);
    }
    // A new start reads the configuration afresh: records of an earlier one would shadow it.
    m_vhostData.clear();
    bool failed = false;
    for (auto it = m_hostList->begin(); !it.atEnd(); ++it) {
        GTWVirtualHost* host = *it;
        if (host->unprotected()) {
            continue;
        }
        VHostData r;
        r.branch = text(host->getBranch());
        r.name = text(host->getName());
        r.id = text(host->id());
        r.caseSensitive = host->caseSensitive();
        r.windowsFileSystem = host->windowsFileSystem();
        uint32_t st = readConfig(&r);
        if (st == kNoWebServer) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kHostConfig, r.name.c_str(),
                        statusText(st).c_str(), st);
        }
        if (st != 0) {
            failed = true;
            continue;
        }
        m_vhostData.push_back(std::move(r));
    }
    return failed ? static_cast<int>(kInitFailed) : 0;
}

uint32_t GTWBaseObjectspaceTaskHandler::findVHostData(const std::string& name,
                                                      const VHostData** out) const {
    const VHostData* best = nullptr;
    size_t bestLength = 0;
    for (const VHostData& r : m_vhostData) {
        size_t n = 0;
        while (n < name.size() && n < r.branch.size() && name[n] == r.branch[n]) {
            ++n;
        }
        const bool nameEnds = n == name.size() || name[n] == '/';
        const bool branchEnds = n == r.branch.size() || r.branch[n] == '/';
        if (nameEnds && branchEnds && n >= 1 && n > bestLength) {
            best = &r;
            bestLength = n;
        }
    }
    if (best == nullptr) {
        return kNotAvailable;
    }
    *out = best;
    return 0;
}

uint32_t GTWBaseObjectspaceTaskHandler::queryContents(azn_creds_h_t creds, const GTWStringRef& ref,
                                                      bool children,
                                                      std::vector<GTWObjectspaceEntry*>* out) {
    const std::string object = text(ref);
    const VHostData* r = nullptr;
    if (object.empty() || findVHostData(object, &r) != 0 || object.size() < r->branch.size()) {
        return kInvalid;
    }
    // Only an administrator of the branch learns what lies below it.
    if (uint32_t st = GTWAdminTaskHandler::checkPermission(
            creds, GTWStringRef(r->branch.data(), static_cast<int32_t>(r->branch.size()), false),
            serverAdmin())) {
        return st;
    }
    std::string remainder = object.substr(r->branch.size());
    auto refuse = [&remainder] {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kBadName, remainder.c_str());
        return kInvalid;
    };
    for (unsigned char c : remainder) {
        if (c == '`' || c == '"' || c < 0x20 || c == 0x7f) {
            return refuse();
        }
    }
    if (!remainder.empty() && remainder[0] != '/') {
        return kInvalid;
    }
    std::string path;
    if (!remainder.empty()) {
        GTWString normal;
        const GTWStringRef rest(remainder.data(), static_cast<int32_t>(remainder.size()), false);
        if (int st = GTWHTTP::processURI(r->caseSensitive, r->windowsFileSystem, rest, &normal)) {
            return static_cast<uint32_t>(st);
        }
        path = text(normal);
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    while (!path.empty() && path.front() == '/') {
        path.erase(0, 1);
    }
    // No segment may climb out of the document root.
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) {
            return refuse();
        }
        at = end + 1;
    }
    if (path.empty() && !children) {
        return 0;  // the branch itself is not described here
    }

    std::vector<Listed> listed;
    std::vector<std::string> argv;
    uint32_t status = 0;
    if (r->queryContents.empty() && r->docRoot.empty()) {
        return kNotAvailable;  // no program and no document root: nothing is known here
    }
    if (r->queryContents.empty()) {
        status = listDocuments(r->docRoot + "/" + path, children, &listed);
        argv.push_back("(document root listing) " + r->docRoot + "/" + path);
    } else {
        argv.push_back(r->queryContents);
        if (r->webServerType == "iis") {
            if (!r->queryLogFile.empty()) {
                argv.insert(argv.end(), {"-log", r->queryLogFile});
            }
            argv.insert(argv.end(), {"-path", "/" + path, "-vhost", r->id});
        } else {
            argv.push_back(r->docRoot + "/" + path);
            argv.push_back(r->id);
            if (!r->queryLogFile.empty()) {
                argv.push_back(r->queryLogFile);
            }
        }
        if (!children) {
            argv.push_back("-d");
        }
        status = runQuery(argv, r->timeoutSeconds, &listed);
    }
    for (const Listed& l : listed) {
        if (status != 0) {
            break;
        }
        GTWString normalName;
        const GTWStringRef n(l.name.data(), static_cast<int32_t>(l.name.size()), false);
        if (GTWHTTP::processURI(r->caseSensitive, r->windowsFileSystem, n, &normalName) != 0) {
            continue;
        }
        std::string full = r->branch + "/" + path;
        if (children) {
            if (!path.empty()) {
                full += "/";
            }
            full += text(normalName);
        }
        auto* entry = new (std::nothrow) GTWObjectspaceEntry(
            GTWStringRef(full.data(), static_cast<int32_t>(full.size()), false),
            GTWStringRef(l.description.data(), static_cast<int32_t>(l.description.size()), false),
            GTWObjectspaceEntry::convertToNewType(l.type), l.attachable, name());
        if (entry == nullptr) {
            status = kNoMemory;
            break;
        }
        try {
            out->push_back(entry);
        } catch (const std::bad_alloc&) {
            delete entry;
            status = kNoMemory;
        }
    }
    if (status != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kQueryError, commandLine(argv).c_str(),
                    statusText(status).c_str(), status);
    }
    return status;
}

int GTWBaseObjectspaceTaskHandler::showObject(azn_creds_h_t creds, const GTWStringRef& ref,
                                              GTWObjectspaceEntry& entry) {
    std::vector<GTWObjectspaceEntry*> listed;
    uint32_t st = queryContents(creds, ref, false, &listed);
    if (st == 0) {
        st = listed.size() == 1 ? entry.set(*listed[0], name()) : kNotAvailable;
    }
    for (GTWObjectspaceEntry* e : listed) {
        delete e;
    }
    return static_cast<int>(st);
}

int GTWBaseObjectspaceTaskHandler::listObjects(azn_creds_h_t creds, const GTWStringRef& container,
                                               GTWObjectspaceEntries& entries) {
    std::vector<GTWObjectspaceEntry*> listed;
    uint32_t st = queryContents(creds, container, true, &listed);
    for (size_t i = 0; st == 0 && i < listed.size(); ++i) {
        GTWStringRef n;
        listed[i]->getName(n);
        if (GTWObjectspaceEntry* known = entries.find(n)) {
            st = known->set(*listed[i], name());
        } else {
            auto fresh = std::make_unique<GTWObjectspaceEntry>(*listed[i], name());
            st = entries.insert(std::move(fresh));
        }
    }
    for (GTWObjectspaceEntry* e : listed) {
        delete e;
    }
    return static_cast<int>(st);
}

namespace {
GTWBaseObjectspaceTaskHandler g_serverHandler(GTWStringRef("KSWebGTW Directory Listing handler"));
}  // namespace
