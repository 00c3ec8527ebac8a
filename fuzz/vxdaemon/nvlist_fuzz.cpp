// Fuzz target for the name/value records of configuration values ("name = value; ..."). A bad
// value ends the start-up; the exit hook turns that into an exception so that the run goes on.
#include <cstdint>
#include <string>

#include "reverseproxy/daemon/init/name_value_list.h"

#include "fuzz_exit_hook.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_throw_on_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    NameValueList list("interfaces", "fuzz");
    try {
        list.parse(text.c_str());
        for (const char* name = list.getFirstName(); name != nullptr; name = list.getFirstName()) {
            list.getValue(name);
            list.remove(name);
        }
    } catch (const FuzzExited&) {
    }
    return 0;
}
