// The session management server's stanza file over arbitrary bytes, read through the stanza
// editor as the daemon reads it at start.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_temp.h"
#include "sessionserver/server/ksk_config.h"

namespace {

const std::string& file_path() {
    static const std::string path = [] {
        return fuzz_temp_dir("ksksvd_stanza_fuzz.") + "/ksksvd.conf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    FILE* f = fopen(file_path().c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    KskConfig config;
    std::string error;
    if (!ksk_read_config(file_path(), &config, &error) && error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
