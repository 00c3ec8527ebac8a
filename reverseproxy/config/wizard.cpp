#include "reverseproxy/config/wizard.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksutil/ksutil.h"
#include "platform/trvkit/trv_keymgmt.h"
#include "platform/trvkit/trv_ssl.h"
#include "reverseproxy/config/cfg_io.h"
#include "reverseproxy/config/memory_file.h"
#include "reverseproxy/config/instance_register.h"
#include "reverseproxy/config/ports.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kFileNotOpened = 0x389D51C5;  // NTXCF0453E
constexpr uint32_t kNameInUse = 0x389D51C9;      // NTXCF0457E
constexpr uint32_t kNameChars = 0x389D51CB;      // NTXCF0459E
constexpr uint32_t kNoAddress = 0x389D51CC;      // NTXCF0460E
constexpr uint32_t kNoKeyFile = 0x389D51CD;      // NTXCF0461E
constexpr uint32_t kKeyPassword = 0x389D51CE;    // NTXCF0462E
constexpr uint32_t kNoSslContact = 0x389D51CF;   // NTXCF0463E
constexpr uint32_t kBadKeyFile = 0x389D51D0;     // NTXCF0464E
constexpr uint32_t kPortInUse = 0x389D51D2;      // NTXCF0466E
constexpr uint32_t kRequired = 0x389D51D3;       // NTXCF0467E
constexpr uint32_t kNoDocRoot = 0x389D51DB;      // NTXCF0475E
constexpr uint32_t kBadLabel = 0x389D51DF;       // NTXCF0479E
constexpr uint32_t kNoPermission = 0x389D51F0;   // NTXCF0496E
constexpr uint32_t kInvalidPort = 0x38CFC529;    // NTXWM1321E

// The search program's answers.
constexpr int kSearchBadPassword = 1;
constexpr int kSearchNoContact = 81;
constexpr int kSearchBadKeyFile = 116;
// What the search program may take beyond its own limit before it is stopped.
constexpr unsigned kSearchGraceSeconds = 30;

// The buttons' texts without the desktop's mnemonic marks, which a page does not use.
const char kBack[] = "< Back";
const char kNext[] = "Next >";
const char kFinish[] = "Finish";

const char kAdminText[] =
    "Orvane Security Sentrix administrator ID and password are used to establish the security "
    "context with the Policy Server.";
const char kAdminHelp[] =
    "The administrator ID and password establish the security context with the Policy "
    "Server. Give the ID of a Security Sentrix administrator (for example zer_orozid) and its "
    "password.";

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void required(mfc::Backend& ui) { showError(ui, kRequired, ""); }

mfc::Control edit(const std::string& id, const std::string& label, bool masked = false) {
    mfc::Control c;
    c.kind = mfc::ControlKind::Edit;
    c.id = id;
    c.label = label;
    c.masked = masked;
    return c;
}

mfc::Control checkBox(const std::string& id, const std::string& label) {
    mfc::Control c;
    c.kind = mfc::ControlKind::Check;
    c.id = id;
    c.label = label;
    return c;
}

mfc::Control path(const std::string& id, const std::string& label, bool folder) {
    mfc::Control c;
    c.kind = mfc::ControlKind::Path;
    c.id = id;
    c.label = label;
    c.folder = folder;
    return c;
}

void pageButtons(mfc::Dialog& d, bool last) {
    d.addButton(kPageBack, kBack);
    d.addButton(kPageOk, last ? kFinish : kNext);
    d.addButton(kPageCancel, "Cancel");
}

std::string& value(mfc::Dialog& d, const char* id) { return d.control(id)->value; }
bool ticked(const mfc::Dialog& d, const char* id) { return !d.control(id)->value.empty(); }

// The password in an unnamed in-memory file for the search program, which reads it as
// /dev/fd/3: nothing of it is on a disk, so no end of this program leaves it behind.
class SecretMemory {
  public:
    explicit SecretMemory(const std::string& secret)
        : m_fd(memoryFile("vrwebcfg-secret", secret.data(), secret.size(), false)) {}
    ~SecretMemory() {
        if (m_fd >= 0)
            close(m_fd);
    }
    SecretMemory(const SecretMemory&) = delete;
    SecretMemory& operator=(const SecretMemory&) = delete;
    // -1 when the file could not be made.
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

}  // namespace

WizardPaths defaultWizardPaths(const std::string& runtimeDir) {
    return WizardPaths{runtimeDir + "/etc/ldap.conf", runtimeDir + "/bin/vrldapsearch", 30};
}

std::string resolveSystemId(const std::string& id) {
    char* name = kobr_strdup(id.c_str());
    if (name == nullptr)
        return id;
    util_resolve_systemid(&name);
    std::string out = name;
    kobr_free(name);
    return out;
}

std::string defaultAdminId() { return resolveSystemId("zer_orozid"); }

std::string localHostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "localhost";
    std::string name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
        if (list != nullptr && list->ai_canonname != nullptr && *list->ai_canonname != '\0')
            name = list->ai_canonname;
        freeaddrinfo(list);
    }
    return lower(name);
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(' ') == std::string::npos;
}

bool validateInstanceName(mfc::Backend& ui, const std::string& install, const std::string& name) {
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) {
            showError(ui, kNameChars, "%s", name.c_str());
            return false;
        }
    }
    const std::string file = findConfFile(install, name);
    if (file.empty())
        return true;
    CfgRead status = getCfgValue(file, "vexgard-config", "status");
    // A file whose status cannot be read may still be an instance: its name is not taken over.
    if (status.status != CfgRead::Found || status.value == "config" ||
        status.value == "partial") {
        showError(ui, kNameInUse, "%s", name.c_str());
        return false;
    }
    return true;
}

bool validateIPAddress(mfc::Backend& ui, const std::string& address) {
    if (isLocalAddress(address))
        return true;
    showError(ui, kNoAddress, "%s", address.c_str());
    return false;
}

bool validateKeyFile(mfc::Backend& ui, const std::string& path) {
    if (path.empty())
        return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return true;
    showError(ui, kNoKeyFile, "%s", path.c_str());
    return false;
}

bool validateLdapSsl(mfc::Backend& ui, const WizardPaths& paths, const std::string& keyFile,
                     const std::string& password, const std::string& port) {
    CfgRead host = getCfgValue(paths.ldapConf, "ldap", "host");
    if (host.status != CfgRead::Found) {
        showError(ui, kFileNotOpened, "%s%d", paths.ldapConf.c_str(), ENOENT);
        return false;
    }
    const char* compliance =
        getCompliance(host.value.c_str(), port.c_str(), keyFile.c_str(), password.c_str());
    SecretMemory secret(password);
    if (secret.fd() < 0) {
        showError(ui, kFileNotOpened, "%s%d", "memfd", errno);
        return false;
    }
    if (access(paths.ldapSearch.c_str(), X_OK) != 0) {
        showError(ui, kFileNotOpened, "%s%d", paths.ldapSearch.c_str(), errno);
        return false;
    }
    const std::vector<std::string> argv = {paths.ldapSearch,
                                           "-2",
                                           std::string("compliance=") +
                                               (compliance != nullptr ? compliance : "none"),
                                           "-h",
                                           host.value,
                                           "-p",
                                           port,
                                           "-Z",
                                           "-K",
                                           keyFile,
                                           "-y",
                                           "/dev/fd/3",
                                           "-t",
                                           std::to_string(paths.searchSeconds),
                                           "-s",
                                           "base",
                                           "objectclass=*"};
    int code = 0;
    const int portNumber = std::atoi(port.c_str());
    if (!runCommand(argv, paths.searchSeconds + kSearchGraceSeconds, &code, nullptr,
                    secret.fd())) {
        // Started but never answered: no usable SSL contact either.
        showError(ui, kNoSslContact, "%d", portNumber);
        return false;
    }
    switch (code) {
        case kSearchBadPassword:
            showError(ui, kKeyPassword, "");
            return false;
        case kSearchNoContact:
            showError(ui, kNoSslContact, "%d", portNumber);
            return false;
        case kSearchBadKeyFile:
            showError(ui, kBadKeyFile, "");
            return false;
        default:
            return true;
    }
}

bool validateCertLabel(mfc::Backend& ui, const std::string& keyFile, const std::string& password,
                       const std::string& label) {
    if (TRVKM_Init() != TRVKM_OK) {
        ui.messageBox("TRVKM_Init()", "", mfc::Buttons::Ok, mfc::Dialog::Icon::Error);
        return false;
    }
    trv_handle env = nullptr;
    if (trv_environment_open(&env) != TRV_OK ||
        trv_attribute_set_buffer(env, TRV_KEYRING_FILE, keyFile.c_str(), 0) != TRV_OK ||
        trv_attribute_set_buffer(env, TRV_KEYRING_PW, password.c_str(), 0) != TRV_OK ||
        trv_environment_init(env) != TRV_OK) {
        trv_environment_close(&env);
        ui.messageBox("TRVKM_OpenKeyDb()", "", mfc::Buttons::Ok, mfc::Dialog::Icon::Error);
        return false;
    }
    bool found = trv_get_cert_by_label(env, label.c_str(), nullptr, nullptr) == TRV_OK;
    trv_environment_close(&env);
    if (!found)
        showError(ui, kBadLabel, "%s", label.c_str());
    return found;
}

bool validateAdmin(mfc::Backend& ui, const std::string& domain, const std::string& id,
                   const std::string& password) {
    CfgValues login;
    login.domain = domain;
    login.adminId = id;
    login.adminPwd = password;
    std::string why;
    kqadmin_context ctx = adminLogin(login, &why);
    if (ctx == nullptr) {
        if (!why.empty()) {
            ui.messageBox(why, "", mfc::Buttons::Ok, mfc::Dialog::Icon::Error);
        } else {
            showError(ui, kNoPermission, "%s", id.c_str());
        }
        return false;
    }
    kqadmin_response resp = nullptr;
    kqadmin_accessOutdata out = nullptr;
    int asked = kqadmin_protobj_access(ctx, "/Management/Config", "m", &out, &resp);
    bool permitted = asked == KQADMIN_SUCCESS && out != nullptr &&
                     kqadmin_accessOutdata_getAccessResult(out) != 1;
    kqadmin_free(out);
    kqadmin_free(resp);
    adminLogout(ctx);
    if (!permitted)
        showError(ui, kNoPermission, "%s", id.c_str());
    return permitted;
}

bool validatePort(mfc::Backend& ui, const std::string& port, const std::string& address) {
    if (isBlank(port)) {
        required(ui);
        return false;
    }
    if (!isNumeric(port)) {
        showError(ui, kInvalidPort, "%s", port.c_str());
        return false;
    }
    // Beyond the port range nothing can listen; so it is in use in the page's terms.
    unsigned long n = port.size() > 5 ? 0 : std::strtoul(port.c_str(), nullptr, 10);
    if (n == 0 || n > 65535 || isPortInUse(static_cast<unsigned>(n), address)) {
        showError(ui, kPortInUse, "%s", port.c_str());
        return false;
    }
    return true;
}

bool validateDocRoot(mfc::Backend& ui, const std::string& install, const std::string& instance,
                     const std::string& root) {
    struct stat st {};
    if (!isBlank(root) && stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    // The run makes the instance's own tree, so a root inside it need not exist yet.
    const std::string own = Layout{install, instance}.serverRoot();
    if (!isBlank(root) && slashes(root).find(own) != std::string::npos)
        return true;
    showError(ui, kNoDocRoot, "%s", root.c_str());
    return false;
}

Wizard::Wizard(mfc::Backend& ui, CfgValues& values, WizardPaths paths)
    : m_ui(ui), m_values(values), m_paths(std::move(paths)) {
    {
        mfc::Dialog& d = m_pages[kInstance];
        d.title = "Instance Identification";
        d.text =
            "Provide a name for the new Vexgard instance.\nSpecify whether this Vexgard instance "
            "uses a logical network interface.";
        d.add(edit("1025", "Vexgard instance name*"));
        mfc::Control l;
        l.label = "Logical Network Interface Information";
        l.id = "1063";
        d.add(l);
        d.add(checkBox("1064", "Use a logical network interface"));
        // A page cannot enable the address as the box is ticked: the address is taken only
        // with the box on.
        d.add(edit("1070", "IP address*"));
        d.help =
            "The instance name consists of letters, digits and the symbols '-', '_' and '.', of "
            "any length. An instance that uses a logical network interface listens only on the "
            "IP address given here, which must belong to this host; without one it listens on "
            "every address.";
        pageButtons(d, false);
    }
    {
        mfc::Dialog& d = m_pages[kServer];
        d.title = "Vexgard Server Information";
        d.text =
            "Orvane Security Sentrix Policy Server uses the hostname and listening port to "
            "contact the Vexgard server.";
        d.add(edit("1013", "Hostname*"));
        d.add(edit("1015", "Listening port*"));
        d.help =
            "The hostname is the name of this host under which the Policy Server reaches the "
            "Vexgard server; the listening port is the port on which the server takes the "
            "Policy Server's requests. The first free port from 7234 upward is proposed.";
        pageButtons(d, false);
    }
    {
        mfc::Dialog& d = m_pages[kAdmin];
        d.title = "Administrator Identification";
        d.text = kAdminText;
        d.add(edit("1017", "Administrator ID*"));
        d.add(edit("1019", "Administrator password*", true));
        d.help = kAdminHelp;
        pageButtons(d, false);
    }
    {
        mfc::Dialog& d = m_pages[kDomainAdmin];
        d.title = "Administrator Identification";
        d.text =
            "Orvane Security Sentrix domain, administrator ID and password are used to "
            "establish the security context with the Policy Server.";
        d.add(edit("1020", "Domain*"));
        d.add(edit("1017", "Administrator ID*"));
        d.add(edit("1019", "Administrator password*", true));
        d.help = std::string(kAdminHelp) +
                 " The domain is the Security Sentrix domain of the administrator (by default "
                 "Default).";
        pageButtons(d, false);
    }
    {
        mfc::Dialog& d = m_pages[kSsl];
        d.title = "SSL Communication with LDAP Server";
        d.text =
            "Specify whether to enable SSL communication with the LDAP server. If enable, "
            "provide the required SSL information.";
        d.add(checkBox("1033", "Enable SSL communication with the LDAP server"));
        mfc::Control info;
        info.id = "1086";
        info.label = "SSL Information";
        d.add(info);
        d.add(path("1036", "Key file name*", false));
        d.add(edit("1038", "Key file password*", true));
        d.add(edit("1040", "Certificate label"));
        d.add(edit("1042", "Port number*"));
        value(d, "1033") = "1";
        value(d, "1042") = "636";
        d.help =
            "With SSL enabled the Vexgard server talks to the LDAP server over SSL. Give the key "
            "file (.kdb) that holds the LDAP server's signer certificate, its password, "
            "optionally the label of the certificate to present, and the LDAP server's SSL "
            "port (636 by default).";
        pageButtons(d, false);
    }
    {
        mfc::Dialog& d = m_pages[kHttp];
        d.title = "HTTP/HTTPS/Document Root Properties";
        d.text =
            "Specify whether to allow HTTP and HTTP access.\nFor each protocol, specify the port "
            "on which Vexgard communicates.\nProvide the Web document root directory.";
        mfc::Control h;
        h.id = "1045";
        h.label = "HTTP Access";
        d.add(h);
        d.add(checkBox("1047", "Allow HTTP access"));
        mfc::Control p1 = edit("1050", "Port*");
        p1.maxLength = 5;
        d.add(p1);
        mfc::Control s;
        s.id = "1046";
        s.label = "HTTPS Access";
        d.add(s);
        d.add(checkBox("1048", "Allow secure HTTPS access"));
        mfc::Control p2 = edit("1051", "Port*");
        p2.maxLength = 5;
        d.add(p2);
        d.add(path("1055", "Web document root directory*", true));
        value(d, "1047") = "1";
        value(d, "1048") = "1";
        d.help =
            "Allow HTTP, HTTPS or both, each on its own port (the first free ports from 80 and "
            "443 upward are proposed, on the instance's IP address when it has one). The "
            "document root is the directory of the pages the server serves itself.";
        pageButtons(d, true);
    }
}

std::string Wizard::listenAddress() const {
    // An address typed before the box was unticked again is not the instance's.
    return m_values.useLogicalInterface ? m_values.ipAddress : std::string();
}

void Wizard::prepare(Page page) {
    mfc::Dialog& d = m_pages[page];
    switch (page) {
        case kInstance:
            if (isDefaultNameFree(m_values.installDir))
                value(d, "1025") = "default";
            value(d, "1064").clear();
            break;
        case kServer:
            value(d, "1013") = localHostName();
            value(d, "1015") = std::to_string(firstFreePort(m_serverPortBase, ""));
            break;
        case kAdmin:
            value(d, "1017") = defaultAdminId();
            break;
        case kDomainAdmin:
            value(d, "1020") = "Default";
            value(d, "1017") = defaultAdminId();
            break;
        case kSsl:
            break;
        case kHttp: {
            const std::string ip = listenAddress();
            value(d, "1055") = Layout{m_values.installDir, m_values.instance}.docRoot();
            value(d, "1050") = std::to_string(firstFreePort(m_httpPortBase, ip));
            value(d, "1051") = std::to_string(firstFreePort(m_httpsPortBase, ip));
            break;
        }
    }
}

bool Wizard::check(Page page) {
    mfc::Dialog& d = m_pages[page];
    switch (page) {
        case kInstance: {
            const std::string& name = value(d, "1025");
            if (isBlank(name)) {
                required(m_ui);
                return false;
            }
            if (!validateInstanceName(m_ui, m_values.installDir, name))
                return false;
            if (ticked(d, "1064")) {
                if (isBlank(value(d, "1070"))) {
                    required(m_ui);
                    return false;
                }
                return validateIPAddress(m_ui, value(d, "1070"));
            }
            return true;
        }
        case kServer: {
            if (isBlank(value(d, "1013"))) {
                required(m_ui);
                return false;
            }
            return validatePort(m_ui, value(d, "1015"), "");
        }
        case kAdmin:
        case kDomainAdmin: {
            const bool withDomain = page == kDomainAdmin;
            if ((withDomain && isBlank(value(d, "1020"))) || isBlank(value(d, "1017")) ||
                isBlank(value(d, "1019"))) {
                required(m_ui);
                return false;
            }
            return validateAdmin(m_ui, withDomain ? value(d, "1020") : "Default",
                                 resolveSystemId(value(d, "1017")), value(d, "1019"));
        }
        case kSsl: {
            if (!ticked(d, "1033"))
                return true;
            const std::string& key = value(d, "1036");
            const std::string& pwd = value(d, "1038");
            const std::string& port = value(d, "1042");
            if (isBlank(key) || isBlank(pwd) || isBlank(port)) {
                required(m_ui);
                return false;
            }
            if (!isNumeric(port)) {
                showError(m_ui, kInvalidPort, "%s", port.c_str());
                return false;
            }
            if (!validateKeyFile(m_ui, key) || !validateLdapSsl(m_ui, m_paths, key, pwd, port))
                return false;
            const std::string& label = value(d, "1040");
            return label.empty() || validateCertLabel(m_ui, key, pwd, label);
        }
        case kHttp: {
            const std::string ip = listenAddress();
            if (ticked(d, "1047") && !validatePort(m_ui, value(d, "1050"), ip))
                return false;
            if (ticked(d, "1048") && !validatePort(m_ui, value(d, "1051"), ip))
                return false;
            return validateDocRoot(m_ui, m_values.installDir, m_values.instance,
                                   slashes(value(d, "1055")));
        }
    }
    return false;
}

void Wizard::save(Page page) {
    mfc::Dialog& d = m_pages[page];
    CfgValues& v = m_values;
    switch (page) {
        case kInstance:
            v.instance = value(d, "1025");
            v.useLogicalInterface = ticked(d, "1064");
            if (v.useLogicalInterface)
                v.ipAddress = value(d, "1070");
            break;
        case kServer:
            v.hostName = value(d, "1013");
            v.listenPort = value(d, "1015");
            break;
        case kAdmin:
            // The run logs in to the domain the page checked the login against.
            v.domain = "Default";
            v.adminId = value(d, "1017");
            v.adminPwd = value(d, "1019");
            break;
        case kDomainAdmin:
            v.domain = value(d, "1020");
            v.adminId = value(d, "1017");
            v.adminPwd = value(d, "1019");
            break;
        case kSsl:
            v.ldapSsl = ticked(d, "1033");
            if (v.ldapSsl) {
                v.keyFile = value(d, "1036");
                v.keyFilePwd = value(d, "1038");
                v.certLabel = value(d, "1040");
                v.ldapSslPort = value(d, "1042");
            }
            break;
        case kHttp:
            v.httpAllowed = ticked(d, "1047");
            if (v.httpAllowed)
                v.httpPort = value(d, "1050");
            v.httpsAllowed = ticked(d, "1048");
            if (v.httpsAllowed)
                v.httpsPort = value(d, "1051");
            v.docRoot = slashes(value(d, "1055"));
            break;
    }
}

int Wizard::showPage(Page page) {
    prepare(page);
    while (true) {
        int r = m_ui.runModal(m_pages[page]);
        if (r == kPageBack) {
            save(page);
            return kPageBack;
        }
        if (r != kPageOk)
            return kPageCancel;
        if (check(page)) {
            save(page);
            return kPageOk;
        }
    }
}

bool Wizard::run() {
    const bool ldap = m_values.registryType == "ldap";
    std::vector<Page> history;
    Page page = kInstance;
    while (true) {
        int r = showPage(page);
        if (r == kPageCancel)
            return false;
        if (r == kPageBack) {
            if (history.empty())
                return false;
            page = history.back();
            history.pop_back();
            continue;
        }
        history.push_back(page);
        switch (page) {
            case kInstance:
                page = kServer;
                break;
            case kServer:
                page = ldap ? kDomainAdmin : kAdmin;
                break;
            case kAdmin:
                page = kHttp;
                break;
            case kDomainAdmin:
                page = kSsl;
                break;
            case kSsl:
                page = kHttp;
                break;
            case kHttp:
                return true;
        }
    }
}

int showRemovalAdminPage(mfc::Backend& ui, CfgValues& values) {
    mfc::Dialog d;
    d.title = "Administrator Identification";
    d.text = kAdminText;
    d.add(edit("1060", "Administrator ID*"));
    d.add(edit("1062", "Administrator password*", true));
    d.help = std::string(kAdminHelp) +
             " Unconfiguring an instance takes it out of the Policy Server, which needs an "
             "administrator's rights.";
    pageButtons(d, true);
    value(d, "1060") = defaultAdminId();
    while (true) {
        int r = ui.runModal(d);
        if (r != kPageOk)
            return kPageCancel;
        if (isBlank(value(d, "1060")) || isBlank(value(d, "1062"))) {
            required(ui);
            continue;
        }
        values.adminId = value(d, "1060");
        values.adminPwd = value(d, "1062");
        return kPageOk;
    }
}

}  // namespace vrwebcfg
