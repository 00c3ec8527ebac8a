// ksgtwcfg-cl: the plug-in configuration program of the command line. It asks its questions on
// the terminal and exits with 0 when the chosen configuration step succeeded, 1 otherwise. The
// authorization server is controlled as the service of the installation's services directory,
// through the supervisor installed beside this program.
#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/console_io.h"
#include "webruntime/webmsg/webmsg.h"

int main(int argc, char** argv) {
    GTWConfigMain::initMessages(argv[0]);
    kswrte_msg_init(argv[0], nullptr);
    uint32_t st;
    {
        GTWConfigConsoleIO io;
        svcmgr::ServiceManager services(gtwcfg_services_dir(), gtwcfg_supervisor_path());
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        st = engine.run(io, argc, argv);
    }
    return st == 0 ? 0 : 1;
}
