// Replication strings, as a session store could return them, to the session data of the login
// modules: the Basic module's "ba-authenticated" and "ba-vyq-data" and the forms module's
// "forms", each made by its module's creator, read with setData and written back with getData.
// Input: the first byte picks the kind; then lines "name TAB value", where a name of one digit
// stands for that entry of the kinds' names (the fuzzer finds the real ones that way).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/session_strings_input.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {

void quiet(void*, const char*, int, uint32_t, uint32_t, uint32_t, const char*) {}

const char* const kNames[] = {
    "com.kelvani.vr.webgtw.ba-authenticated.header",
    "com.kelvani.vr.webgtw.ba-vyq-data.hasData",
    "com.kelvani.vr.webgtw.ba-vyq-data.data",
    "com.kelvani.vr.webgtw.ba-vyq-data.level",
    "com.kelvani.vr.webgtw.forms.auth-hdr",
};

struct Library {
    SessionHost host{1'000'000, nullptr, 8};
    std::unique_ptr<GTWModule> module;
    explicit Library(const char* path, const char* name) {
        void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr)
            std::abort();
        auto create = reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"));
        GTWModule* made = nullptr;
        if (create == nullptr || create(&made) != 0)
            std::abort();
        module.reset(made);
        GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                   nullptr);
        GTWModuleTestFixture::configure(*module, host.moduleIF, nullptr, "www", name, nullptr,
                                        nullptr);
        if (module->initialize() != 0)
            std::abort();
    }
    GTWSessionData* create(const char* type, const char* instance) {
        GTWSessionData* data = nullptr;
        int key = -1;
        module->createSessionData(GTWStringRef(type), GTWStringRef(instance), &data, &key);
        return data;
    }
};

struct Setup {
    Setup() { gtwmsg_set_writer(&quiet, nullptr); }
    Library ba{GTW_BA_MODULE, "ba"};
    Library forms{GTW_FORMS_MODULE, "forms"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0)
        return 0;
    GTWSessionData* object = nullptr;
    switch (data[0] % 3) {
        case 0: object = setup.ba.create("ba-authenticated", "ba"); break;
        case 1: object = setup.ba.create("ba-vyq-data", "ba"); break;
        default: object = setup.forms.create("forms", "forms"); break;
    }
    if (object == nullptr)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    GTWSessionDataStrings set;
    fuzz_session_strings(input, std::vector<std::string>(std::begin(kNames), std::end(kNames)), set);
    object->setData(set);
    GTWSessionDataStrings out;
    object->getData(out);
    object->deleteMe();
    return 0;
}
