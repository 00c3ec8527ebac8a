#include "reverseproxy/config/instance_service.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vrwebcfg {

std::string servicesDir(const std::string& install) {
    return install + "/etc/services";
}

std::string instanceServiceName(const std::string& instance) {
    return "VRWeb-" + instance;
}

void InstanceService::systemError(const char* call, int error) {
    const char* text = std::strerror(error);
    if (text != nullptr && *text != '\0')
        m_ui.messageBox(text, call, mfc::Buttons::Ok, mfc::Dialog::Icon::Information);
    std::string name = call;
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    m_io.trace("%s", name.c_str());
}

bool InstanceService::succeeded(int rc, const char* call) {
    if (rc != 0)
        systemError(call, rc);
    return rc == 0;
}

bool InstanceService::waitWhile(const std::string& name, svcmgr::State pending,
                                svcmgr::State* state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_waitLimitS);
    while (*state == pending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!succeeded(m_services.queryState(name, state), "QueryServiceStatus():"))
            return false;
    }
    return true;
}

bool InstanceService::registerService(const CfgValues& v) {
    m_io.trace("%s", "registerService()");
    const std::string name = instanceServiceName(v.instance);
    if (!succeeded(m_services.open(), "OpenSCManager():"))
        return false;
    if (m_services.openService(name) == 0) {
        // The old service goes first. One that cannot be deleted would keep its old command
        // line: the step fails rather than count it as registered.
        stopVexgard(v);
        if (!succeeded(m_services.remove(name), "DeleteService():"))
            return false;
    }
    const Layout l{v.installDir, v.instance};
    svcmgr::ServiceConfig config;
    config.name = name;
    config.displayName = "Security Sentrix Vexgard-" + v.instance;
    config.argv = {l.serverProgram(), "-config", l.confFile(), "-foreground"};
    config.startType = svcmgr::kAutoStart;
    return succeeded(m_services.create(config), "CreateService():");
}

bool InstanceService::startVexgard(const CfgValues& v) {
    m_io.trace("%s", "startVexgard()");
    const std::string name = instanceServiceName(v.instance);
    svcmgr::State state = svcmgr::kStopped;
    if (!succeeded(m_services.open(), "OpenSCManager():") ||
        !succeeded(m_services.openService(name), "OpenService():") ||
        !succeeded(m_services.start(name), "StartService():") ||
        !succeeded(m_services.queryState(name, &state), "QueryServiceStatus():") ||
        !waitWhile(name, svcmgr::kStartPending, &state)) {
        return false;
    }
    if (state == svcmgr::kStartPending)
        m_io.trace("startVexgard(): %s has not started within %u seconds", name.c_str(),
                   m_waitLimitS);
    return state == svcmgr::kRunning;
}

bool InstanceService::stopVexgard(const CfgValues& v) {
    m_io.trace("%s", "stopVexgard()");
    std::optional<std::string> name = findServiceName(v.instance);
    if (!name || !succeeded(m_services.open(), "OpenSCManager():") ||
        !succeeded(m_services.openService(*name), "OpenService():")) {
        return false;
    }
    // A service that takes no stop control (it does not run) has nothing to wait for.
    if (m_services.stop(*name) != 0)
        return true;
    svcmgr::State state = svcmgr::kStopped;
    if (!succeeded(m_services.queryState(*name, &state), "QueryServiceStatus():") ||
        !waitWhile(*name, svcmgr::kStopPending, &state)) {
        return false;
    }
    if (state == svcmgr::kStopPending) {
        m_io.trace("stopVexgard(): %s has not stopped within %u seconds", name->c_str(),
                   m_waitLimitS);
        return false;
    }
    return true;
}

bool InstanceService::removeService(const CfgValues& v) {
    m_io.trace("%s", "removeService()");
    std::optional<std::string> name = findServiceName(v.instance);
    if (!name || !succeeded(m_services.open(), "OpenSCManager():"))
        return false;
    if (m_services.openService(*name) != 0)
        return true;
    stopVexgard(v);
    return succeeded(m_services.remove(*name), "DeleteService():");
}

std::optional<std::string> InstanceService::findServiceName(const std::string& instance) {
    succeeded(m_services.open(), "OpenSCManager():");
    for (const std::string& name :
         {instanceServiceName(instance), instance == "default" ? std::string("KSWeb") : instance}) {
        if (serviceExists(name))
            return name;
    }
    return std::nullopt;
}

bool InstanceService::serviceExists(const std::string& name) {
    return m_services.openService(name) == 0;
}

bool InstanceService::isServiceRunning(const std::string& instance) {
    std::optional<std::string> name = findServiceName(instance);
    if (!name)
        return false;
    svcmgr::State state = svcmgr::kStopped;
    return m_services.queryState(*name, &state) == 0 && state == svcmgr::kRunning;
}

}  // namespace vrwebcfg
