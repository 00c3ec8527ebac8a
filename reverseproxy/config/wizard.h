// The wizard that asks for the values of a new instance, page by page, checking each page
// before it lets the user go on; the administrator page of a removal; and the checks the
// pages run. Messages of the checks go to an error box and the configuration log.
#pragma once

#include <string>

#include "platform/mfc/backend.h"
#include "reverseproxy/config/cfg_common.h"

namespace vrwebcfg {

// The dialog results of the pages.
inline constexpr int kPageOk = mfc::kOk;
inline constexpr int kPageCancel = mfc::kCancel;
inline constexpr int kPageBack = mfc::kBack;

// Where the checks find what lies outside the program.
struct WizardPaths {
    std::string ldapConf;    // the runtime's LDAP configuration file ([ldap] host)
    std::string ldapSearch;  // the LDAP search program (vrldapsearch)
    unsigned searchSeconds = 30;  // the longest the search may take
};
// Their places under the runtime directory.
WizardPaths defaultWizardPaths(const std::string& runtimeDir);

// The name after the user registry's name resolution (unchanged when it has none).
std::string resolveSystemId(const std::string& id);
// The administrator ID the pages propose, after the user registry's name resolution.
std::string defaultAdminId();
// The local host name in lower case (its canonical name when the resolver has one).
std::string localHostName();

// A field is blank when it is empty or holds only spaces.
bool isBlank(const std::string& text);

// Letters, digits, "-", "." and "_" only (NTXCF0459E), and not the name of an instance whose
// file has the status "config" or "partial" (NTXCF0457E).
bool validateInstanceName(mfc::Backend& ui, const std::string& install, const std::string& name);
// The address belongs to this host (NTXCF0460E).
bool validateIPAddress(mfc::Backend& ui, const std::string& address);
// An existing entry that is not a directory; empty gives false without a message.
bool validateKeyFile(mfc::Backend& ui, const std::string& path);
// Searches the LDAP server's root entry over SSL with the key file: a wrong password gives
// NTXCF0462E, no SSL contact NTXCF0463E, an unusable key file NTXCF0464E. The password
// reaches the search program only through an owner-only file in a private directory. A search
// program that cannot be started fails the check as well.
bool validateLdapSsl(mfc::Backend& ui, const WizardPaths& paths, const std::string& keyFile,
                     const std::string& password, const std::string& port);
// The key database opens with the password and holds a certificate with the label
// (NTXCF0479E otherwise).
bool validateCertLabel(mfc::Backend& ui, const std::string& keyFile, const std::string& password,
                       const std::string& label);
// A login of the administrator in the domain that may manage "/Management/Config"
// (NTXCF0496E otherwise; a refused login shows the administration layer's message).
bool validateAdmin(mfc::Backend& ui, const std::string& domain, const std::string& id,
                   const std::string& password);
// A port the pages accept: not blank (NTXCF0467E), digits only (NTXWM1321E), free on the
// address or on every address when it is empty (NTXCF0466E).
bool validatePort(mfc::Backend& ui, const std::string& port, const std::string& address);
// An existing directory, or one under <install>/www-<instance> (NTXCF0475E otherwise).
bool validateDocRoot(mfc::Backend& ui, const std::string& install, const std::string& instance,
                     const std::string& root);

// The pages of one Configure; each page is made once and keeps what the user typed where it
// proposes nothing.
class Wizard {
  public:
    enum Page { kInstance = 1, kServer, kAdmin, kDomainAdmin, kSsl, kHttp };

    Wizard(mfc::Backend& ui, CfgValues& values, WizardPaths paths);

    // Shows the pages in their order until the last ends with OK (true), or the user cancels
    // or goes back from the first page (false).
    bool run();
    // Shows one page until it ends: OK once its checks pass (its values saved), Back (its
    // values saved) or Cancel.
    int showPage(Page page);
    // Where the proposals of the server port and the HTTP and HTTPS ports start (7234, 80 and
    // 443).
    void setPortBases(unsigned server, unsigned http, unsigned https) {
        m_serverPortBase = server;
        m_httpPortBase = http;
        m_httpsPortBase = https;
    }
    // The page's dialog as it stands (for the pages' tests).
    const mfc::Dialog& dialog(Page page) const { return m_pages[page]; }

  private:
    void prepare(Page page);
    bool check(Page page);
    void save(Page page);
    // The address the instance listens on; empty: every address.
    std::string listenAddress() const;

    mfc::Backend& m_ui;
    CfgValues& m_values;
    WizardPaths m_paths;
    mfc::Dialog m_pages[kHttp + 1];
    unsigned m_serverPortBase = 7234;
    unsigned m_httpPortBase = 80;
    unsigned m_httpsPortBase = 443;
};

// The administrator page of a removal: OK (both fields given; the values hold them) or Cancel
// (Back counts as Cancel). The caller checks the credentials.
int showRemovalAdminPage(mfc::Backend& ui, CfgValues& values);

}  // namespace vrwebcfg
