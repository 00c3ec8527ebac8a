// Fuzz target for interface definitions: an [interfaces] value ("key = value; ...") becomes
// a definition list whose interfaces are created on a factory that already has the "default"
// pool. Configuration errors end the start-up; the exit hook turns that into an exception. The
// network-interface key is fixed to the loopback address so that no name is looked up.
#include <cstdint>
#include <string>

#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"

#include "fuzz_exit_hook.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_throw_on_exit();
    vx_cfg.server_ipv6_support = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) {
        return 0;
    }
    VxInterfaceFactory factory;
    try {
        NameValueList primary("server", "default");
        primary.add("http-port", "8080");
        primary.add("network-interface", "127.0.0.1");
        primary.add("worker-threads", "2");
        factory.createInterface(&primary);
        NameValueList list("interfaces", "fuzz");
        list.parse(text.c_str());
        if (list.getValue("network-interface") != nullptr) {
            list.remove("network-interface");
        }
        list.add("network-interface", "127.0.0.1");
        factory.createInterface(&list);
    } catch (const FuzzExited&) {
    }
    return 0;
}
