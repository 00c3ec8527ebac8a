// The forms single sign-on module's parsers of outside input. The first byte picks one:
// 0: a back end's page: the login-form scan, then the harvest of the chosen form's fields;
// 1: the hidden-field list of a replicated login record (setData, then getData);
// 2: field rules, one "name=rule" a line, read as an argument stanza's entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/html/html_parser.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

struct Setup {
    SessionHost host{1'000'000, nullptr, 8};
    GTWConfigMgr config;
    GTWFSSOModule module;
    Setup() {
        gtwmsg_set_writer(&quiet, nullptr);
        char path[] = "/tmp/gtw_fsso_fuzz_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            std::abort();
        const char text[] =
            "[ksweb-plugins]\n[fsso]\nlogin-page-stanza = p\n"
            "[p]\nlogin-page = *\nlogin-form-action = *login*\nargument-stanza = a\n"
            "[a]\nuser = STRING:x\n";
        if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
            std::abort();
        close(fd);
        if (config.initialize(path) != 0)
            std::abort();
        unlink(path);
        GTWModuleTestFixture::wire(module, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                   nullptr);
        GTWModuleTestFixture::configure(module, host.moduleIF, &config, "www", "fsso", nullptr,
                                        nullptr);
        if (module.initialize() != 0 || module.filters().empty())
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    GTWFSSOModule& module = setup->module;
    switch (data[0] % 3) {
        case 0: {
            GTWHTMLParser scanner(GTWBuffer(input.data(), static_cast<int32_t>(input.size())));
            std::string action;
            std::string converted;
            int method = 0;
            bool chosen = false;
            if (GTWFSSOResponseModule::findLoginForm(scanner, *module.filters().front(), nullptr,
                                                     &action, &converted, &method, &chosen,
                                                     nullptr) == 0 &&
                chosen) {
                std::unique_ptr<GTWSessionData> record(module.creator()->create());
                static_cast<GTWFSSOSessionData*>(record.get())->harvestForm(action, method,
                                                                            scanner);
                GTWSessionDataStrings out;
                record->getData(out);
            }
            break;
        }
        case 1: {
            std::unique_ptr<GTWSessionData> record(module.creator()->create());
            GTWSessionDataStrings in;
            in.addString(GTWStringRef("com.kelvani.vr.webgtw.fsso.hidden"),
                         GTWStringRef(input.c_str(), static_cast<int32_t>(input.size()), true));
            in.addString(GTWStringRef("com.kelvani.vr.webgtw.fsso.filter"), GTWStringRef("p"));
            record->setData(in);
            GTWSessionDataStrings out;
            record->getData(out);
            break;
        }
        default: {
            GTWFSSOFormFilter filter("www", "fsso", "p");
            size_t pos = 0;
            while (pos < input.size()) {
                size_t end = input.find('\n', pos);
                if (end == std::string::npos)
                    end = input.size();
                const std::string line = input.substr(pos, end - pos);
                const size_t eq = line.find('=');
                filter.addArgumentEntry(line.substr(0, eq),
                                        eq == std::string::npos ? "" : line.substr(eq + 1));
                pos = end + 1;
            }
            filter.setLoginFormAction(input);
            if (filter.initialize() == 0)
                filter.matchesFormAction(input);
            break;
        }
    }
    return 0;
}
