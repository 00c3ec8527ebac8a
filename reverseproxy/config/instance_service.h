// The service of a reverse-proxy instance: "VRWeb-<instance>", which runs
// <install>/bin/vexgardd -config <instance file> -foreground under the service manager of the
// installation (its services directory <install>/etc/services). It is created, started and
// waited for, stopped and waited for, deleted, and asked whether it runs. Every failing service
// call is shown at once in a box naming the call, with the system's text, and traced.
#pragma once

#include <optional>
#include <string>

#include "platform/mfc/backend.h"
#include "platform/svcmgr/svcmgr.h"
#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/cfg_io.h"

namespace vrwebcfg {

// The services directory of the installation.
std::string servicesDir(const std::string& install);
// "VRWeb-<instance>".
std::string instanceServiceName(const std::string& instance);

class InstanceService {
  public:
    InstanceService(WebConfigIO& io, mfc::Backend& ui, svcmgr::ServiceManager& services)
        : m_io(io), m_ui(ui), m_services(services) {}

    // The longest a start or a stop is waited for (seconds); the state is asked at least once
    // a second. A service still pending then counts as not started (or not stopped).
    void setWaitLimit(unsigned seconds) { m_waitLimitS = seconds; }

    // Creates the instance's service, replacing one of the name (stopped first). A service
    // that cannot be replaced fails the step.
    bool registerService(const CfgValues& values);
    // Starts the service under its current name and waits until it runs: true when it does.
    bool startVexgard(const CfgValues& values);
    // Stops the installed service (current or older name) and waits for the stop: true once
    // it has stopped or was not running; false when there is none or it did not stop.
    bool stopVexgard(const CfgValues& values);
    // Deletes the installed service (stopped first): true when it is gone; false when there is
    // none or it stays.
    bool removeService(const CfgValues& values);

    // The name the instance's service is installed under: the current one, else the name of
    // an earlier release ("KSWeb" for "default", the bare name for any other); none without.
    std::optional<std::string> findServiceName(const std::string& instance);
    bool serviceExists(const std::string& name);
    // True when the instance's installed service reports the running state.
    bool isServiceRunning(const std::string& instance);

  private:
    // The box for a failing call ("CreateService():") with the system's text of the error,
    // and the call's name traced.
    void systemError(const char* call, int error);
    // True when the call's result is 0; else its box.
    bool succeeded(int rc, const char* call);
    // Waits while the state is `pending`; the last state seen, or false when a query failed.
    bool waitWhile(const std::string& name, svcmgr::State pending, svcmgr::State* state);

    WebConfigIO& m_io;
    mfc::Backend& m_ui;
    svcmgr::ServiceManager& m_services;
    unsigned m_waitLimitS = 120;
};

}  // namespace vrwebcfg
