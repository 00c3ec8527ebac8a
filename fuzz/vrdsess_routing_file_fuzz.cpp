// The routing file of vrdsess-core's serviceability build, read for the severities and a
// component's name from arbitrary file contents.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_temp.h"
#include "serviceability/svc/svc_internal.h"

namespace {

const std::string& file_path() {
    static const std::string path = [] {
        return fuzz_temp_dir("vrdsess_routing_file_fuzz.") + "/routing";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    FILE* f = fopen(file_path().c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    setenv("KS_SVC_ROUTING_FILE", file_path().c_str(), 1);
    static const char* const kNames[] = {"FATAL",          "ERROR", "WARNING", "NOTICE",
                                         "NOTICE_VERBOSE", "wsc",   "wsd",     "*"};
    for (const char* name : kNames) {
        std::string value;
        bool severity = name[0] >= 'A' && name[0] <= 'Z';
        if (ks_svc_internal::routing_file_value(name, severity, &value) && value.size() > 511)
            abort();  // a value comes from one line of at most 511 characters
    }
    return 0;
}
