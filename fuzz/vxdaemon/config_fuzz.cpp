// Fuzz target for the daemon's configuration item tables: an arbitrary stanza file is loaded
// through both tables. A bad value ends the start-up; the exit hook turns that into an
// exception so that the run goes on.
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "reverseproxy/daemon/init/config_items.h"

#include "fuzz_exit_hook.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_throw_on_exit();
    g_path = fuzz_temp_file("vxdaemon_config_fuzz_", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(g_path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    // The settings are process-wide and a refused file leaves what the loader had read behind
    // by design: what the load allocates is not counted as a leak.
    __lsan_disable();
    try {
        config_item_load(g_path.c_str(), config_main_items(), config_main_item_count());
        config_item_load(g_path.c_str(), config_path_items(), config_path_item_count());
    } catch (const FuzzExited&) {
    }
    __lsan_enable();
    return 0;
}
