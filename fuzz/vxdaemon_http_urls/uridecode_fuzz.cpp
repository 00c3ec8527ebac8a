// The general decoder over any text, with its mode and switches from the first byte. An
// accepted text has the length it reports and no NUL byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/init/config_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    vx_cfg.server_unalias_directory_traversal_characters = (flags & 1) != 0 ? 0 : 1;
    vx_cfg.server_round_trip_test_lcp = (flags & 2) != 0 ? 0 : 1;
    const int mode = ((flags >> 2) & 3) % 3;
    const int double_byte = (flags >> 4) & 1;
    const int ignore_trailing = (flags >> 5) & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(strlen(text.c_str()));
    uint32_t length = 0;
    char* out = uridecode_full(text.c_str(), mode, double_byte, ignore_trailing, &length);
    if (out != nullptr && strlen(out) != length) {
        abort();
    }
    free(out);
    return 0;
}
