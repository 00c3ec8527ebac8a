// What the reverse-proxy instance configuration program's parts share: the values of one
// configuration or removal run, the fixed places of an instance's files, stanza-file values,
// directory and file copies, template substitution, child programs, and the queries over the
// configured instances.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vrwebcfg {

// The values of one run. The directories keep "/" separators and no trailing "/".
struct CfgValues {
    std::string runtimeDir;    // the runtime's installation directory
    std::string installDir;    // the reverse proxy's installation directory
    std::string registryType;  // [ksrte] user-reg-type of the runtime file; empty without it
    std::string domain;
    std::string hostName;
    std::string listenPort;
    std::string adminId;
    std::string adminPwd;
    std::string instance;
    bool useLogicalInterface = false;
    std::string ipAddress;
    bool ldapSsl = false;
    std::string keyFile;
    std::string keyFilePwd;
    std::string certLabel;
    std::string ldapSslPort;
    bool httpAllowed = false;
    std::string httpPort;
    bool httpsAllowed = false;
    std::string httpsPort;
    std::string docRoot;  // "\" replaced by "/"

    // Empties everything of a run; the three directories and the registry type stay.
    void reset();
};

// A directory as the values hold it: "\" as "/", one trailing "/" removed.
std::string normalizeDir(std::string dir);

// The places of one instance's files under the installation directory.
struct Layout {
    std::string install;  // no trailing "/"
    std::string instance;

    std::string etcDir() const { return install + "/etc"; }
    std::string confFile() const { return etcDir() + "/vexgardd-" + instance + ".conf"; }
    std::string confTemplate() const { return etcDir() + "/vexgardd.conf.template"; }
    std::string infoList() const { return etcDir() + "/ksinfo-ksweb-" + instance + ".lst"; }
    std::string infoListTemplate() const { return etcDir() + "/ksinfo-ksweb.lst.template"; }
    std::string backupList() const { return etcDir() + "/vrwebbackup-" + instance + ".lst"; }
    std::string backupListTemplate() const { return etcDir() + "/vrwebbackup.lst.template"; }
    std::string routingFile() const { return etcDir() + "/routing"; }
    std::string routingTemplate() const { return etcDir() + "/routing.template"; }
    std::string serverRoot() const { return install + "/www-" + instance; }
    std::string junctionDir() const { return serverRoot() + "/jct"; }
    std::string serverLibDir() const { return serverRoot() + "/lib"; }
    std::string serverLibSource() const { return install + "/html.kelvani/lib"; }
    std::string certDir() const { return serverRoot() + "/certs"; }
    std::string keyDatabase() const { return certDir() + "/kssrv.kdb"; }
    std::string keyStash() const { return certDir() + "/kssrv.sth"; }
    std::string docRoot() const { return serverRoot() + "/docs"; }
    std::string docsSource() const { return install + "/html.kelvani/docs"; }
    std::string requestLogDir() const { return serverRoot() + "/log"; }
    std::string keytabDir() const { return install + "/keytab-" + instance; }
    std::string serverKeyDatabase() const { return keytabDir() + "/" + instance + "-vexgardd.kdb"; }
    std::string serverKeyStash() const { return keytabDir() + "/" + instance + "-vexgardd.sth"; }
    std::string authzDatabase() const { return install + "/db/vexgardd-" + instance + ".db"; }
    std::string logDir() const { return install + "/log"; }
    std::string serverLog() const { return logDir() + "/msg__vexgardd-" + instance + ".log"; }
    std::string auditLog() const { return logDir() + "/aznapi_vexgardd-" + instance + ".log"; }
    std::string configDataLog() const { return logDir() + "/config_data.log"; }
    std::string pidFile() const { return logDir() + "/vexgardd-" + instance + ".pid"; }
    std::string configLog() const { return logDir() + "/msg__vrweb_config.log"; }
    std::string serverProgram() const { return install + "/bin/vexgardd"; }
};

// A value of a stanza file.
struct CfgRead {
    enum Status { Found, Missing, Unreadable } status = Missing;
    std::string value;
};
// Reads [stanza] key of the file. An empty value counts as missing. A missing value of any key
// but "azn-app-host", "kelvani_common_dir" and "ssl-local-domain" routes NTXCF0495E, and an unreadable file is
// routed as well; the caller decides what the run does (none of them ends the program).
CfgRead getCfgValue(const std::string& file, const std::string& stanza, const std::string& key);
// Sets [stanza] key and writes the file back; with `obfuscate` the value is stored in the
// keyed obfuscated form (false, and nothing written, when no obfuscation key is configured).
bool setCfgValue(const std::string& file, const std::string& stanza, const std::string& key,
                 const std::string& value, bool obfuscate);

// One directory level; true when it exists or was made (NTXCF0471E routed otherwise).
bool makeDirectory(const std::string& path);
// Decimal digits only; the empty text counts.
bool isNumeric(const std::string& text);
// Without `overwrite` an existing destination is kept (and counts as done).
bool copyFileTo(const std::string& source, const std::string& destination, bool overwrite);
// Copies the tree into destination (made when missing); NTXCF0470E routed on failure.
bool copyDirectoryTree(const std::string& source, const std::string& destination);
// Copies the template to output with the first "%name%" of each line replaced by value ("\"
// in it as "/"); NTXCF0453E routed when a file cannot be opened.
bool replacePlaceholder(const std::string& templ, const std::string& output,
                        const std::string& name, const std::string& value);
// The substitution of one text (the template's whole contents).
std::string substitutePlaceholder(const std::string& text, const std::string& name,
                                  std::string value);

// Runs the program (argv[0] a path; no shell) with its standard input closed, its output
// collected in *output (when given), for at most `seconds` before it is killed. Returns false
// when it cannot be started or did not exit by itself; *exitCode is its exit code otherwise.
// A passed descriptor (not -1) is the program's descriptor 3 (/dev/fd/3).
bool runCommand(const std::vector<std::string>& argv, unsigned seconds, int* exitCode,
                std::string* output = nullptr, int passed = -1);

// The local time as "%c" writes it.
std::string timeStamp();

// The path of "vexgardd-<name>.conf" under <install>/etc, its letter case aside, found
// depth-first in listing order; empty when there is none.
std::string findConfFile(const std::string& install, const std::string& name);

struct InstanceList {
    std::vector<std::string> names;   // configured instances, in listing order
    std::vector<std::string> broken;  // files whose status could not be read (routed)
};
// The instances whose file under <install>/etc has a status other than "unconfig"; a file
// whose status cannot be read is reported and skipped.
InstanceList listConfiguredInstances(const std::string& install);
// True when every instance file has the status "unconfig".
bool isDefaultNameFree(const std::string& install);

// Whether the instance's policy names carry its server name: any instance but "default", and
// "default" when its orig-version is its version or a release above 5.0.9. None when the
// versions cannot be read.
std::optional<bool> usesInstanceServerName(const std::string& install, const std::string& instance);

}  // namespace vrwebcfg
