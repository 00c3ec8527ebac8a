#include "reverseproxy/config/instance_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <tuple>
#include <vector>

#include "reverseproxy/utils/filesystem/ksw_file.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webmsg/webmsg.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kCommonDirEmpty = 0x389D5204;     // NTXCF0516E
constexpr uint32_t kNoPropertiesFile = 0x389D5205;   // NTXCF0517E
constexpr uint32_t kCommonDirNotMade = 0x389D5206;   // NTXCF0518E
constexpr uint32_t kCommonDirNotMoved = 0x389D5207;  // NTXCF0519E
constexpr uint32_t kConfigNotOpened = 0x38AD509A;    // NTXIV0154E

#define WCF_ERROR(id, types, ...) \
    VRWEB_LOG(vrweb_cfg_svc_handle, WCF_S_COMMON, VRW_SVC_ERROR, (id), (types), ##__VA_ARGS__)

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

struct Entry {
    const char* stanza;
    const char* key;
    std::string value;
    bool obfuscate = false;
    std::string file{};  // empty: the instance file
};

bool writeAll(const std::string& conf, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        if (!setCfgValue(e.file.empty() ? conf : e.file, e.stanza, e.key, e.value, e.obfuscate))
            return false;
    }
    return true;
}

}  // namespace

bool setCfgValues(WebConfigIO& io, const CfgValues& v, const std::string& commonProps) {
    io.trace("%s", "setCfgValues()");
    const Layout l{v.installDir, v.instance};
    const std::string conf = l.confFile();
    std::vector<Entry> e;
    e.push_back({"server", "server-name", v.hostName + "-" + v.instance});
    e.push_back({"vexgard-config", "instance-name", v.instance});
    if (v.useLogicalInterface)
        e.push_back({"server", "network-interface", v.ipAddress});
    e.push_back({"server", "unix-pid-file", l.pidFile()});
    e.push_back({"brannock", "config-file", v.runtimeDir + "/etc/ks.conf"});
    e.push_back({"ssl", "ssl-keyfile", l.serverKeyDatabase()});
    e.push_back({"ssl", "ssl-keyfile-stash", l.serverKeyStash()});
    e.push_back({"ssl", "vexgard-cert-keyfile", l.keyDatabase()});
    e.push_back({"ssl", "vexgard-cert-keyfile-stash", l.keyStash()});
    e.push_back({"aznapi-configuration", "db-file", l.authzDatabase()});
    e.push_back({"aznapi-configuration", "auditlog", l.auditLog()});
    e.push_back({"ldap", "ssl-enabled", v.ldapSsl ? "yes" : "no"});
    if (v.ldapSsl) {
        e.push_back({"ldap", "ssl-keyfile", v.keyFile});
        e.push_back({"ldap", "ssl-keyfile-pwd", v.keyFilePwd, true});
        e.push_back({"ldap", "ssl-keyfile-dn", v.certLabel});
        e.push_back({"ldap", "ssl-port", v.ldapSslPort, false, v.runtimeDir + "/etc/ldap.conf"});
    }
    e.push_back({"server", "http", v.httpAllowed ? "yes" : "no"});
    if (v.httpAllowed)
        e.push_back({"server", "http-port", v.httpPort});
    e.push_back({"server", "https", v.httpsAllowed ? "yes" : "no"});
    if (v.httpsAllowed)
        e.push_back({"server", "https-port", v.httpsPort});
    e.push_back({"content", "doc-root", slashes(v.docRoot)});
    e.push_back({"server", "server-root", l.serverRoot()});
    e.push_back({"ldap", "ldap-server-config", v.runtimeDir + "/etc/ldap.conf"});
    if (!writeAll(conf, e))
        return false;

    // The runtime file names no common directory when it has none or cannot be read.
    CfgRead common = getCfgValue(v.runtimeDir + "/etc/ks.conf", "ksrte", "kelvani_common_dir");
    if (common.status != CfgRead::Found) {
        if (!writeAll(conf, {{"logging", "server-log", l.serverLog()},
                             {"logging", "config-data-log", l.configDataLog()},
                             {"logging", "agents-file", l.requestLogDir() + "/agent.log"},
                             {"logging", "referers-file", l.requestLogDir() + "/referer.log"},
                             {"logging", "requests-file", l.requestLogDir() + "/request.log"}})) {
            return false;
        }
    }
    return applyCommonLogDir(v, conf, commonProps);
}

bool applyCommonLogDir(const CfgValues& v, const std::string& confFile,
                       const std::string& commonProps) {
    CfgRead named = getCfgValue(v.runtimeDir + "/etc/ks.conf", "ksrte", "kelvani_common_dir");
    if (named.status != CfgRead::Found)
        return true;
    if (commonProps.empty())
        return false;
    std::optional<std::string> dir = getCommonLogDir(commonProps);
    if (!dir)
        return false;
    CfgRead current = getCfgValue(confFile, "vexgard-config", "kelvani_common_dir");
    if (current.status == CfgRead::Found) {
        if (current.value == *dir)
            return true;
        if (!moveCommonLogs(slashes(current.value), slashes(*dir), confFile)) {
            WCF_ERROR(kCommonDirNotMoved, "");
            return false;
        }
        return true;
    }
    if (!setCommonLogLocations(*dir, confFile)) {
        WCF_ERROR(kCommonDirNotMade, "");
        return false;
    }
    return true;
}

std::optional<std::string> getCommonLogDir(const std::string& propertiesFile) {
    struct stat st {};
    if (stat(propertiesFile.c_str(), &st) != 0) {
        WCF_ERROR(kNoPropertiesFile, "");
        return std::nullopt;
    }
    std::ifstream in(propertiesFile, std::ios::binary);
    if (!in) {
        VRWEB_LOG(webcore_svc_handle, 0, VRW_SVC_ERROR, kConfigNotOpened, "%s%d",
                  propertiesFile.c_str(), errno);
        return std::nullopt;
    }
    // "key = value" or "key: value" lines; "#" and "!" start comments.
    std::string line, value;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == '!')
            continue;
        std::size_t sep = line.find_first_of("=:", start);
        if (sep == std::string::npos)
            continue;
        std::string key = line.substr(start, sep - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key != "kelvani_common_dir")
            continue;
        value = line.substr(sep + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        break;
    }
    if (value.empty()) {
        WCF_ERROR(kCommonDirEmpty, "");
        return std::nullopt;
    }
    return value;
}

bool setCommonLogLocations(const std::string& commonDir, const std::string& confFile) {
    const std::string logs = slashes(commonDir) + "/NTX/logs";
    if (!makeDirectory(slashes(commonDir) + "/NTX") || !makeDirectory(logs))
        return false;
    CfgRead inst = getCfgValue(confFile, "vexgard-config", "instance-name");
    if (inst.status != CfgRead::Found)
        return false;
    const std::string www = logs + "/www-" + inst.value;
    if (!makeDirectory(www) || !makeDirectory(www + "/log"))
        return false;
    return writeAll(confFile,
                    {{"logging", "server-log", logs + "/msg__vexgardd-" + inst.value + ".log"},
                     {"logging", "config-data-log", logs + "/config_data.log"},
                     {"logging", "agents-file", www + "/log/agent.log"},
                     {"logging", "referers-file", www + "/log/referer.log"},
                     {"logging", "requests-file", www + "/log/request.log"},
                     {"vexgard-config", "kelvani_common_dir", commonDir}});
}

bool moveCommonLogs(const std::string& oldCommonDir, const std::string& newCommonDir,
                    const std::string& confFile) {
    if (!setCommonLogLocations(newCommonDir, confFile))
        return false;
    CfgRead inst = getCfgValue(confFile, "vexgard-config", "instance-name");
    if (inst.status != CfgRead::Found)
        return false;
    const std::string from = oldCommonDir + "/NTX/logs", to = newCommonDir + "/NTX/logs";
    const std::string www = "/www-" + inst.value;
    for (const std::string& rel : {"/msg__vexgardd-" + inst.value + ".log", www + "/log/agent.log",
                                   www + "/log/referer.log", www + "/log/request.log"}) {
        struct stat st {};
        // A log the old tree never got has nothing to copy.
        if (stat((from + rel).c_str(), &st) != 0)
            continue;
        if (KSWFile((from + rel).c_str()).copyFile((to + rel).c_str()) != 0)
            return false;
    }
    KSWFile old((from + www).c_str());
    if (!old.isDirectory())
        return true;
    return old.removeDirectory() == 0;
}

}  // namespace vrwebcfg
