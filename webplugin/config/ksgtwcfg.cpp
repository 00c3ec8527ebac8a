// ksgtwcfg: the plug-in configuration program with dialogs. It takes the options of
// ksgtwcfg-cl; its dialogs, message boxes and progress window are pages that it serves on
// 127.0.0.1 while it runs, under an address with a random token that it prints once on
// standard output. It exits with 0 when the chosen configuration step succeeded, 1 otherwise
// (and 1 when it cannot serve its pages). -usage, -?, -operations and -help print their texts
// on standard output, as ksgtwcfg-cl does, without serving pages. The program receives its
// arguments as a vector, so no command line is split here.
#include <iostream>
#include <memory>
#include <string>

#include "platform/mfc/backend.h"
#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/console_io.h"
#include "webplugin/config/windows_io.h"
#include "webruntime/webmsg/webmsg.h"

int main(int argc, char** argv) {
    GTWConfigMain::initMessages(argv[0]);
    kswrte_msg_init(argv[0], nullptr);
    if (gtwcfg_asks_for_usage(argc, argv)) {
        GTWConfigConsoleIO io;
        GTWConfigMain engine;
        return engine.run(io, argc, argv) == 0 ? 0 : 1;
    }
    std::string error;
    std::unique_ptr<mfc::Backend> pages = mfc::makePageBackend(std::cout, &error);
    if (pages == nullptr) {
        std::cerr << "ksgtwcfg: " << error << "\n";
        return 1;
    }
    uint32_t st;
    {
        // The interaction object shows what it still holds before the pages go.
        GTWConfigWindowsIO io(*pages);
        svcmgr::ServiceManager services(gtwcfg_services_dir(), gtwcfg_supervisor_path());
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        st = engine.run(io, argc, argv);
    }
    return st == 0 ? 0 : 1;
}
