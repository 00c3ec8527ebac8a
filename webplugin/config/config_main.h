// GTWConfigMain: the engine of the plug-in configuration programs. It reads the options and a
// response file, decides whether to configure or unconfigure, gathers information from the
// web and the proxy configuration page by page (Next and Back), prepares kswebgtw.conf (copy
// of the template, or a backup of the existing file), runs the configurators, records the
// release and stops and starts the authorization server around it. A failed first
// configuration is rolled back. run answers 0 only when the chosen step succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config.h"
#include "webplugin/config/web_config.h"
#include "webplugin/core/list/hashtable.h"

// A row of an option help table: the option's help text (0: none) and its name.
struct GTWConfigOption {
    uint32_t helpId;
    const char* name;
};
// A help table as the -help listing walks it: 19 buckets keyed by the option name.
using GTWConfigOptionsHashTable = GTWHashTable<GTWStringRef, const GTWConfigOption>;

class GTWConfigMain {
  public:
    // Makes the proxy configuration of a run, linked to its web configuration.
    using ProxyFactory = std::function<std::unique_ptr<GTWConfig>(GTWWebConfig&)>;

    GTWConfigMain();
    // The plug-in's message start-up, before the first message (argv[0]: the program's path).
    static void initMessages(const char* argv0);
    uint32_t run(GTWConfigIO& io, int argc, const char* const* argv);

    // The service manager the server is controlled through (not owned); null: none can be
    // opened.
    void setServiceManager(svcmgr::Manager* manager) { m_services = manager; }
    void setProxyFactory(ProxyFactory factory) { m_proxyFactory = std::move(factory); }
    // How long a pending service state is waited out, and how often it is asked.
    void setServiceWait(int budgetMs, int pollMs) {
        m_waitBudgetMs = budgetMs;
        m_waitPollMs = pollMs;
    }

    // 0 stops, 1 starts, 2 restarts the authorization server.
    uint32_t controlServer(int mode, GTWConfigIO& io);

    // The lookup tables of the configuration and the unconfiguration options, made from their
    // help tables on first use (rows in table order, each at the front of its bucket) and kept
    // until the process ends.
    static const GTWConfigOptionsHashTable& helpTableConfig();
    static const GTWConfigOptionsHashTable& helpTableUnconfig();

  private:
    uint32_t chooseAction(GTWConfigIO& io, int* action);
    uint32_t getAction(GTWConfigIO& io, GTWCmdLine& cmdLine, int* action, int* force);
    uint32_t gatherInformation(GTWConfigIO& io, bool configuring, GTWCmdLine& cmdLine,
                               GTWConfig& proxy, GTWWebConfig& web);
    // *nothingChanged: the run stopped before any file or the server changed.
    uint32_t configurePlugin(GTWConfigIO& io, GTWConfig& proxy, GTWWebConfig& web,
                             bool* firstConfiguration, bool* nothingChanged);
    uint32_t unconfigurePlugin(GTWConfigIO& io, GTWConfig& proxy, GTWWebConfig& web);
    uint32_t writeVersion(GTWConfigIO& io);
    // Copies the configuration file to its backup, replacing the backup only with a complete
    // copy.
    uint32_t backUp(GTWConfigIO& io);
    // Waits while the state is pending; false when the budget ran out. A failed query ends
    // the wait with its error in *queryError.
    bool waitPending(const std::string& name, svcmgr::State* state, int* queryError,
                     bool (*pending)(svcmgr::State));
    void showServerLogTail(GTWConfigIO& io);
    void showUsage(GTWConfigIO& io, int kind, const std::string& program);
    void showUsageWithExamples(GTWConfigIO& io, int kind, const std::string& program);
    void showOperations(GTWConfigIO& io, int kind, const std::string& program);
    void showHelp(GTWConfigIO& io, int kind, const std::string& value);

    svcmgr::Manager* m_services = nullptr;
    ProxyFactory m_proxyFactory;
    int m_waitBudgetMs = 120000;
    int m_waitPollMs = 1000;
    std::string m_confPath;
    std::string m_templatePath;
};

// True when the words ask for the usage, the options or the help (-usage, -?, -operations,
// -help, --help): the run shows texts only and asks nothing.
bool gtwcfg_asks_for_usage(int argc, const char* const* argv);

// The services directory of the installation, where the authorization server's service is.
std::string gtwcfg_services_dir();
// Reports that the services directory cannot be used (err from svcmgr::Manager::open).
void gtwcfg_report_services_dir(GTWConfigIO& io, int err);
// Reports that a service cannot be opened (err from svcmgr::Manager::openService): a missing
// control file is named as such.
void gtwcfg_report_service_access(GTWConfigIO& io, const char* name, int err);
// The service supervisor installed beside the running program.
std::string gtwcfg_supervisor_path();

// The proxy configuration this build uses when none is set.
std::unique_ptr<GTWConfig> gtwcfg_default_proxy_config(GTWWebConfig& web);
