#include "reverseproxy/config/instance_remove.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "reverseproxy/config/instance_register.h"
#include "reverseproxy/config/instance_service.h"
#include "reverseproxy/config/instance_values.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"

namespace vrwebcfg {

namespace {

constexpr uint32_t kUnconfiguring = 0x389D512E;
constexpr uint32_t kUnconfigured = 0x389D512F;
constexpr uint32_t kConfNotOpened = 0x389D51C4;    // NTXCF0452E
constexpr uint32_t kNotUnconfigured = 0x389D51DA;  // NTXCF0474E
constexpr uint32_t kNotMoved = 0x389D51E8;         // NTXCF0488E
constexpr uint32_t kNotDeleted = 0x389D51EB;       // NTXCF0491E
constexpr uint32_t kDirNotDeleted = 0x389D5201;    // NTXCF0513E

// Removes the directory with everything in it when it is one (NTXCF0513E logged otherwise).
void removeTree(WebConfigIO& io, const std::string& path) {
    KSWFile dir(path.c_str());
    if (dir.isDirectory() && dir.removeDirectory() != 0)
        io.logMessage(kDirNotDeleted, path.c_str());
}

// Deletes the file when it exists; false (shown and logged) when it stays.
bool deleteIfThere(WebConfigIO& io, const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (std::remove(path.c_str()) == 0)
        return true;
    int error = errno;
    io.showAndLogMessage(kNotDeleted, path.c_str(), error);
    return false;
}

// The policy step and the clean-up with a login context, which it ends.
bool unregisterAndClean(RunEnv& env, const CfgValues& v, kqadmin_context ctx) {
    const Layout l{v.installDir, v.instance};
    std::optional<bool> instanceNames = usesInstanceServerName(v.installDir, v.instance);
    if (!instanceNames) {
        adminLogout(ctx);
        return false;
    }
    vxazn_unconfig(ctx, env.io, v, *instanceNames);
    const std::string server = policyServerName(v, *instanceNames);
    kqadmin_response resp = nullptr;
    int ok = kqadmin_cfg_unconfigureserver(ctx, l.confFile().c_str(), server.c_str(),
                                           v.hostName.c_str(), &resp);
    // A server that is not registered (its registration never succeeded) has nothing to take
    // out; one that stays registered keeps its keys and files for a later removal.
    bool unregistered =
        ok != 0 ||
        (resp != nullptr && (kqadmin_response_getok(resp) != 0 ||
                             kqadmin_response_getcode(resp, 0) == KQADMIN_E_NO_SUCH_SERVER));
    if (!unregistered) {
        const char* text = resp != nullptr ? kqadmin_response_getmessage(resp, 0) : nullptr;
        const std::string message =
            text != nullptr ? text : "kqadmin_cfg_unconfigureserver: no response";
        env.io.showText(message);
        env.io.trace("%s", message.c_str());
    }
    kqadmin_free(resp);
    adminLogout(ctx);
    if (!unregistered)
        return false;

    removeTree(env.io, l.junctionDir());
    removeTree(env.io, l.keytabDir());
    KSWFile(l.authzDatabase().c_str()).deleteFile();
    std::string serverLog = l.serverLog();
    CfgRead common = getCfgValue(v.runtimeDir + "/etc/ks.conf", "ksrte", "kelvani_common_dir");
    if (common.status == CfgRead::Found) {
        std::optional<std::string> dir = getCommonLogDir(env.commonProps);
        if (dir) {
            const std::string logs = *dir + "/NTX/logs";
            removeTree(env.io, logs + "/www-" + v.instance);
            serverLog = logs + "/msg__vexgardd-" + v.instance + ".log";
        }
    } else {
        removeTree(env.io, l.requestLogDir());
    }
    KSWFile(serverLog.c_str()).deleteFile();
    // The routing file serves every instance: it goes with the last one (a file whose status
    // cannot be read may be another instance).
    InstanceList configured = listConfiguredInstances(v.installDir);
    if (configured.names.size() == 1 && configured.broken.empty())
        KSWFile(l.routingFile().c_str()).deleteFile();
    return true;
}

}  // namespace

bool uncfgWebServer(RunEnv& env, const CfgValues& v) {
    env.io.trace("%s", "uncfgWebServer()");
    // A login that fails removes nothing: the instance stays whole for a removal that can.
    kqadmin_context ctx = runLogin(env.io, v);
    return ctx != nullptr && unregisterAndClean(env, v, ctx);
}

bool unconfigInstance(RunEnv& env, const CfgValues& v) {
    beginRunLog(env.io, kUnconfiguring, v.instance);
    // The login comes before anything changes: one that fails leaves the service running.
    env.io.trace("%s", "uncfgWebServer()");
    kqadmin_context ctx = runLogin(env.io, v);
    InstanceService service(env.io, env.ui, env.services);
    service.setWaitLimit(env.serviceWaitS);
    if (ctx != nullptr)
        service.stopVexgard(v);
    if (ctx == nullptr || !unregisterAndClean(env, v, ctx)) {
        env.io.logMessage(kNotUnconfigured, v.instance.c_str());
        endRunLog(env.io);
        return false;
    }
    // A service that cannot be deleted fails the removal, which goes on with the files.
    bool ok = service.removeService(v) || !service.findServiceName(v.instance);
    const std::string conf = Layout{v.installDir, v.instance}.confFile();
    if (!setCfgValue(conf, "vexgard-config", "status", "unconfig", false)) {
        env.io.showAndLogMessage(kConfNotOpened, conf.c_str());
        env.io.logMessage(kNotUnconfigured, v.instance.c_str());
        endRunLog(env.io);
        return false;
    }
    env.io.logMessage(kUnconfigured, v.instance.c_str());
    ok = deleteIfThere(env.io, conf + ".bak") && ok;
    ok = deleteIfThere(env.io, conf + ".obf") && ok;
    if (std::rename(conf.c_str(), (conf + ".bak").c_str()) != 0) {
        env.io.showAndLogMessage(kNotMoved, conf.c_str(), (conf + ".bak").c_str());
        ok = false;
    }
    if (!ok)
        env.io.logMessage(kNotUnconfigured, v.instance.c_str());
    endRunLog(env.io);
    return ok;
}

}  // namespace vrwebcfg
