// vrwebcfgwin: creates and removes reverse-proxy instances. Started with "-interactive" it
// serves its main window and wizard as pages on 127.0.0.1 (the address, with its random
// token, is printed once) until the window is closed; -help prints the usage on standard output,
// any other start on standard error.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/ksutil/ksutil.h"
#include "platform/svcmgr/svcmgr.h"
#include "reverseproxy/config/cfg_io.h"
#include "reverseproxy/config/instance_remove.h"
#include "reverseproxy/config/instance_run.h"
#include "reverseproxy/config/instance_service.h"
#include "reverseproxy/config/main_window.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace {

std::string heapText(char* text) {
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The service supervisor: the installation's, else the one beside this program.
std::string supervisorPath(const std::string& install) {
    const std::string installed = install + "/bin/ks-svcsup";
    if (isFile(installed))
        return installed;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
           "/ks-svcsup";
}

}  // namespace

int main(int argc, char** argv) {
    const char usage[] = "Usage: vrwebcfgwin [-interactive]\n       vrwebcfgwin -help\n";
    if (argc == 2 && (std::strcmp(argv[1], "-help") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "-interactive") != 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    webmsg_init("vrwebcfg");

    vrwebcfg::CfgValues values;
    values.runtimeDir = vrwebcfg::normalizeDir(heapText(ks_get_path("")));
    const char* install = get_ksweb_install_dir();
    values.installDir = vrwebcfg::normalizeDir(install != nullptr ? install : "");
    if (values.runtimeDir.empty() || values.installDir.empty()) {
        std::fprintf(stderr, "vrwebcfgwin: the installation directories are not known\n");
        return 1;
    }
    const vrwebcfg::Layout layout{values.installDir, ""};
    vrwebcfg::setLogRouting(layout.configLog());
    const std::string runtimeConf = values.runtimeDir + "/etc/ks.conf";
    if (isFile(runtimeConf)) {
        vrwebcfg::CfgRead type = vrwebcfg::getCfgValue(runtimeConf, "ksrte", "user-reg-type");
        if (type.status != vrwebcfg::CfgRead::Found)
            return 1;  // reported by the read
        values.registryType = type.value;
    }

    std::string why;
    std::unique_ptr<mfc::Backend> ui = mfc::makePageBackend(std::cout, &why);
    if (ui == nullptr) {
        std::fprintf(stderr, "vrwebcfgwin: %s\n", why.c_str());
        return 1;
    }
    svcmgr::ServiceManager services(vrwebcfg::servicesDir(values.installDir),
                                    supervisorPath(values.installDir));
    const std::string commonProps = heapText(ks_get_path("#kcd_cfg_file"));

    // The window's list asks the service state with an interaction object of its own, which
    // writes to the configuration log only when a service call fails.
    vrwebcfg::WebConfigWindowsIO listIo(layout.configLog(), *ui);
    vrwebcfg::InstanceService listService(listIo, *ui, services);

    vrwebcfg::MainWindowEngine engine;
    engine.configInstance = [](vrwebcfg::RunEnv& env, const vrwebcfg::CfgValues& v) {
        return vrwebcfg::configInstance(env, v);
    };
    engine.unconfigInstance = [](vrwebcfg::RunEnv& env, const vrwebcfg::CfgValues& v) {
        return vrwebcfg::unconfigInstance(env, v);
    };
    engine.isServiceRunning = [&](const std::string& instance) {
        return listService.isServiceRunning(instance);
    };
    engine.pingPolicyServer = [&] { return vrwebcfg::pingPolicyServer(values.runtimeDir); };

    vrwebcfg::MainWindow window(*ui, values, engine,
                                vrwebcfg::defaultWizardPaths(values.runtimeDir),
                                [&](vrwebcfg::WebConfigIO& io) {
                                    return vrwebcfg::RunEnv{io, *ui, services, commonProps};
                                });
    window.run();
    return 0;
}
