/*
 * Builds the steps shared by the IIS configurators and, on top of them, those for the native
 * module of IIS 7. Discovery comes first: discoverServers() binds the web service node, fills in
 * the plug-in's file, path and description, and hands the node to findWebSites(), which leaves the
 * site names in m_servers and their objects in m_sites. configure() relies on that path when it
 * has appcmd install the module, and ends by giving the worker accounts access to the log
 * directory. Results travel up as a status, 0 meaning success, while messages go out through
 * getIO(). restartWebServer() answers from a flag that the last successful configure() or
 * unconfigure() left.
 */
#include "webplugin/config/iis_config.h"

#include <errno.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "platform/ksutil/settings.h"
#include "platform/svcmgr/svcmgr.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/config/config_main.h"
#include "webplugin/core/buffers/converter.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/command.h"
#include "webplugin/core/system/iis_utils.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/sys_error.h"

namespace {

constexpr char kWebService[] = "IIS://LocalHost/W3SVC";
constexpr char kPluginFile[] = "ksgtw-iis7.so";
constexpr char kDescription[] = "Security Sentrix Plug-in for Web Servers 7.0.0";
constexpr int kAppcmdSeconds = 120;

std::string utf8(const GTWSysWString& text) { return gtwcfg_utf8(text); }

std::string status_text(uint32_t status) { return gtwcfg_status_text(status); }

// A null path becomes an empty string, since a std::string must not be built from a null pointer.
// Callers append the file name without a separator of their own.
std::string long_path(int type) {
    const char* dir = gtw_get_long_path(type);
    return dir != nullptr ? dir : "";
}

// The text appcmd's output and the command line show: the words joined by blanks, each with
// blanks in quotation marks.
std::string command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty())
            out += ' ';
        // Only a blank brings in the quotation marks: the word /image:/a b/x.so is shown as
        // "/image:/a b/x.so". The text serves messages only; runAppcmd() starts the program from
        // the separate words.
        out += a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
    }
    return out;
}

}  // namespace

std::string gtwcfg_utf8(const GTWSysWString& text) {
    return ks_utf16_to_utf8(std::u16string(text.getData(), static_cast<size_t>(text.getLen())));
}

std::string gtwcfg_status_text(uint32_t status) {
    char text[1024] = {};
    int st = 0;
    // The buffer starts out as zeros and its size goes into the call, so a lookup that writes
    // nothing yields an empty text.
    ks_error_inq_text_utf8_n(status, text, sizeof text, &st);
    return text;
}

std::string gtwcfg_appcmd_path() {
    std::string path;
    // The setting is asked for at each call and nothing is kept here; without one, the default
    // below the install root applies.
    if (ks_settings_get("iis", "appcmd", &path))
        return path;
    return ks_install_root() + "/bin/appcmd";
}

// ---- GTWIISConfig ----

GTWIISConfig::GTWIISConfig() : m_iisVersion(getIISVersion()) {
    // Runs in the base constructor, so COM is up before a derived configurator builds its first
    // object. The destructor holds the matching shutdown().
    GTWADSI::initialize();
}

// A derived class's members are gone before this body runs, but m_sites belongs to this class and
// would outlive the shutdown() without the explicit clear().
GTWIISConfig::~GTWIISConfig() {
    // The sites' objects go before COM ends.
    m_sites.clear();
    GTWADSI::shutdown();
}

uint32_t GTWIISConfig::configure(bool firstConfiguration) {
    return saveInstallDir(firstConfiguration);
}

// A partial removal saves the install directory just as a reconfiguration does; a complete one
// does nothing at this level and leaves the work to the derived class.
uint32_t GTWIISConfig::unconfigure(bool completely) {
    return completely ? 0 : saveInstallDir(false);
}

// The host is ignored, as one account serves the whole server. m_accountKnown is set only after
// the service's configuration was read, so a failed call can be repeated with success, while
// removing the service later no longer changes the answer.
uint32_t GTWIISConfig::getServerUser(const std::string&, std::string& user) {
    if (!m_accountKnown) {
        // IIS runs as its administration service's account; a service of the service manager
        // runs as the manager's own account.
        svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
        int e = services.open();
        if (e != 0) {
            gtwcfg_report_services_dir(*getIO(), e);
            return 0x35E1E181;
        }
        svcmgr::ServiceConfig config;
        e = services.readConfig("IISADMIN", &config);
        // ENOENT means that the service is not defined, which has its own report and status; other
        // errors are told with their strerror() text.
        if (e == ENOENT) {
            gtwcfg_report_service_access(*getIO(), "IISADMIN", e);
            return 0x35E1E183;
        }
        if (e != 0) {
            getIO()->message(0x35E1E190, "IISADMIN", strerror(e), e);
            return 0x35E1E191;
        }
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r() also returns 0 when the user id has no entry, and found is then null, so
        // both conditions are needed before pw is read. The name lies in the local buffer and has
        // to be copied out here.
        if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            m_account = pw.pw_name;
        // Set even when no name was found: the empty m_account then gives "not available" on this
        // call and on later ones.
        m_accountKnown = true;
    }
    if (m_account.empty())
        return GTWCFG_S_NOT_AVAILABLE;
    user = m_account;
    return 0;
}

// Succeeds with an empty root whatever the host, so 0 does not mean that a directory was found.
uint32_t GTWIISConfig::getDocumentRoot(const std::string&, std::string& root) {
    root.clear();
    return 0;
}

uint32_t GTWIISConfig::getQueryContentsProgram(std::string& path) {
    path = long_path(GTW_BIN_DIR) + "ksgtw-iis-ls";
    return 0;
}

const std::string& GTWIISConfig::getTypeName() const {
    return gtwcfg_web_server_type_name(GTW_WS_IIS);
}

int GTWIISConfig::getIISVersion() {
    DWORD major = 0, minor = 0;
    adsi_windows_version(&major, &minor);
    // The minor number counts only for major 5: 5.1 gives 5 and 5.2 gives 6, while 10.0 already
    // ends at this first test.
    if (major >= 6)
        return 7;
    if (major == 5)
        return minor >= 2 ? 6 : 5;
    return 0;
}

std::string GTWIISConfig::pluginFilePath() {
    return long_path(GTW_PLUGIN_LIB_DIR) + kPluginFile;
}

bool GTWIISConfig::isInstalled() {
    return gtw_file_exists(pluginFilePath().c_str());
}

bool GTWIISConfig::needs64BitPlugin() {
    // A program that does not run under 32-bit emulation takes the plug-in of its own build.
    if (!adsi_is_wow64_process())
        return false;
    // Under emulation the application pools decide. The answer is true unless
    // Enable32BitAppOnWin64 could be read and is set; a failure to bind the pools or to read the
    // property is told and counts as a 64-bit server.
    uint32_t st = 0;
    GTWADObject pools(u"IIS://LocalHost/W3SVC/AppPools", st);
    if (st != 0) {
        getIO()->message(st);
        return true;
    }
    bool enabled = false;
    st = pools.getProperty(GTWSysWStringRef(u"Enable32BitAppOnWin64"), enabled);
    if (st != 0)
        getIO()->message(st);
    return !(st == 0 && enabled);
}

uint32_t GTWIISConfig::setupLogDirectory() {
    std::string dir = gtw_get_path(GTW_LOG_DIR) != nullptr ? gtw_get_path(GTW_LOG_DIR) : "";
    // Trailing slashes go but a lone "/" stays: "/var/log/x//" becomes "/var/log/x".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // Callers hand in errno as an argument, so its value is fixed before the message calls can
    // change it.
    auto failed = [&](const char* routine, int e) {
        getIO()->message(0x35F02037, (std::string(routine) + "(" + dir + ")").c_str(), gtw_sys_error_utf8_string(e), e);
        return gtw_sys_status(e);
    };
    // EEXIST is accepted so that a reconfiguration passes. Parent directories are not made, as
    // mkdir() creates one level only.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("CreateDirectory", errno);
    acl_t existing = acl_get_file(dir.c_str(), ACL_TYPE_ACCESS);
    if (existing == nullptr)
        return failed("GetNamedSecurityInfo", errno);
    acl_t list = nullptr;
    GTWIISSecurityDescriptor* descriptor = nullptr;
    // The new list is built from the existing one, so access granted earlier is carried into the
    // call instead of being dropped unseen. The descriptor brings the mode bits to add.
    uint32_t st = gtw_build_iis_acl(existing, &list, &descriptor);
    acl_free(existing);
    if (st == GTWCFG_S_NOT_AVAILABLE) {
        // The IIS worker accounts are the application pools' identities: say that none exists.
        getIO()->message(0x35F02037, "LookupAccountName(IIS_IUSRS)",
                         "no WAMUserName of the application pools under IIS://LocalHost/W3SVC/AppPools "
                         "is an account of this system",
                         static_cast<int>(st));
        return st;
    }
    if (st != 0) {
        getIO()->message(st);
        return st;
    }
    struct stat before {};
    // Setting an access ACL also rewrites the permission bits, so the mode is read only afterwards
    // and addMode is joined to it; a chmod() with an older mode would undo part of the ACL. The
    // mask 07777 drops the file type: 0775 with 01000 to add becomes 01775.
    if (acl_set_file(dir.c_str(), ACL_TYPE_ACCESS, list) != 0 || stat(dir.c_str(), &before) != 0 ||
        chmod(dir.c_str(), (before.st_mode & 07777) | descriptor->addMode) != 0)
        st = failed("SetNamedSecurityInfo", errno);
    delete descriptor;
    acl_free(list);
    return st;
}

// Both lists are emptied first and grow together, so index i means the same site in m_servers and
// m_sites, which lookups by name rely on. After an error midway the sites gathered so far stay in
// the lists, although the status is not 0.
uint32_t GTWIISConfig::findWebSites(GTWADObject& webService) {
    GTWConfigIO* io = getIO();
    m_servers.clear();
    m_sites.clear();
    uint32_t st = webService.begin();
    if (st != 0) {
        io->message(0x35F02037, "webService->begin()", status_text(st).c_str(), static_cast<int>(st));
        return st;
    }
    std::set<std::string> unconvertible;
    std::vector<std::string> unconvertibleOrder;
    while (st == 0) {
        GTWADObject* child = nullptr;
        // next() gives false at the end of the children as well as on an error; st tells the two
        // apart.
        if (!webService.next(child, st)) {
            if (st != 0)
                io->message(0x35F02037, "webService->next()", status_text(st).c_str(), static_cast<int>(st));
            break;
        }
        // Takes the child over before the first check that can leave this round, so each break and
        // continue deletes it. Only a site that is kept moves on into m_sites.
        std::unique_ptr<GTWADObject> held(child);
        GTWSysWString name, cls;
        if ((st = child->getName(name)) != 0) {
            io->message(0x35F02037, "child->getName()", status_text(st).c_str(), static_cast<int>(st));
            break;
        }
        if ((st = child->getClass(cls)) != 0) {
            io->message(0x35F02037, "child->getClass()", status_text(st).c_str(), static_cast<int>(st));
            break;
        }
        if (io->isDebug())
            io->trace("Found Web service child: name:%s, class:%s", utf8(name).c_str(), utf8(cls).c_str());
        if (utf8(cls) != "IIsWebServer")
            continue;
        GTWSysWString comment;
        if ((st = child->getProperty(GTWSysWStringRef(u"ServerComment"), comment)) != 0) {
            io->message(0x35F02037, "child->getProperty(ServerComment)", status_text(st).c_str(), static_cast<int>(st));
            break;
        }
        const std::string site = utf8(comment);
        GTWLCPString local;
        // The conversion is a probe: local is not used afterwards, and m_servers holds the UTF-8
        // text. A site whose comment has no local form is left out of both lists without making
        // the status a failure, so the remaining sites can still be configured.
        if (gtw_lc_wchar_t_to_mb_conv.append(local, comment) != 0) {
            if (io->isDebug())
                io->trace("Couldn't convert the ServerComment attribute of IIsWebServer instance %s to the local code page: %s",
                          utf8(name).c_str(), site.c_str());
            // The set weeds out repeats and the vector keeps the order found, so two sites with
            // the same comment give one line in the message.
            if (unconvertible.insert(site).second)
                unconvertibleOrder.push_back(site);
            continue;
        }
        m_servers.push_back(site);
        m_sites.push_back(std::move(held));
    }
    // Also reached after an error ended the loop, so the names collected by then are still told.
    if (!unconvertibleOrder.empty()) {
        std::string names;
        for (const auto& n : unconvertibleOrder)
            names += n + "\n";
        io->message(0x35E1E1C6, names.c_str());
    }
    return st;
}

// ---- GTWIISModuleConfig ----

uint32_t GTWIISModuleConfig::runAppcmd(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{gtwcfg_appcmd_path()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv holds pointers into words, which therefore must not change until the program has
    // started. The null entry ends the list.
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const std::string line = command_line(words);
    uint32_t st = 0;
    FILE* out = gtw_popen_argv(argv.data(), kAppcmdSeconds, &st);
    if (out == nullptr) {
        // errno is saved before message() can change it. A status set by the call takes precedence
        // over one derived from errno.
        const int e = errno;
        getIO()->message(0x35F023ED, line.c_str(), e);
        return st != 0 ? st : gtw_sys_status(e);
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    // Reading goes on to the end although only about 64 KB are kept, since stopping early could
    // leave appcmd blocked on a full pipe. The size is tested before the append, so with 65535
    // bytes held another 4096 still go in.
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        if (text.size() < 65536)
            text.append(buffer, n);
    const int code = gtw_pclose(out);
    if (code != 0) {
        // A failing appcmd fails the step, with what it said.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        getIO()->message(0x35F0205F, line.c_str(), code, text.c_str());
        return code < 0 ? gtw_sys_status(errno) : 0x35F0205Fu;
    }
    return 0;
}

// The install call needs the m_pluginPath that discoverServers() sets. A reconfiguration runs no
// appcmd; it renews the log directory's access and asks for a restart. The flag changes only when
// all steps worked.
uint32_t GTWIISModuleConfig::configure(bool firstConfiguration) {
    uint32_t st = GTWIISConfig::configure(firstConfiguration);
    if (st != 0)
        return st;
    if (firstConfiguration) {
        st = runAppcmd({"install", "module", std::string("/name:") + kModuleName, "/image:" + m_pluginPath, "/add:true"});
        if (st != 0)
            return st;
    }
    st = setupLogDirectory();
    if (st == 0)
        m_restartNeeded = !firstConfiguration;
    return st;
}

uint32_t GTWIISModuleConfig::unconfigure(bool completely) {
    uint32_t st = GTWIISConfig::unconfigure(completely);
    if (st != 0)
        return st;
    if (completely) {
        // delete takes the module out of use, uninstall then removes its registration; the second
        // runs only if the first worked.
        st = runAppcmd({"delete", "module", kModuleName});
        if (st == 0)
            st = runAppcmd({"uninstall", "module", kModuleName});
        if (st != 0)
            return st;
    }
    m_restartNeeded = !completely;
    return 0;
}

// The "not supported" status says that a restart is needed but is not done here; 0 says that none
// is needed.
uint32_t GTWIISModuleConfig::restartWebServer() {
    return m_restartNeeded ? GTWCFG_S_NOT_SUPPORTED : 0;
}

uint32_t GTWIISModuleConfig::discoverServers() {
    GTWConfigIO* io = getIO();
    uint32_t st = 0;
    GTWADObject webService(ks_utf8_to_utf16(kWebService).c_str(), st);
    if (st != 0) {
        io->message(0x35E1E1C9, (std::string("webService = ADObject(") + kWebService + ")").c_str(), static_cast<int>(st));
    } else {
        if (io->isDebug())
            io->trace("Have IIS 7.0 Web service: %s", kWebService);
        // Set before the site search and kept even if that fails; configure() passes m_pluginPath
        // to appcmd as the image.
        m_pluginFile = kPluginFile;
        m_pluginDescription = kDescription;
        m_pluginPath = long_path(GTW_PLUGIN_LIB_DIR) + m_pluginFile;
        st = findWebSites(webService);
    }
    if (io->isDebug()) {
        if (st == 0)
            io->trace("Successfully gathered config data.");
        else
            io->trace("Failed to gather config data: %s (error: %#x)", status_text(st).c_str(), st);
    }
    return st;
}
