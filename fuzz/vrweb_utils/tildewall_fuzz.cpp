// Request paths through the alias check under each setting: no crash, no sanitizer report.
#include <clocale>
#include <cstdint>
#include <string>

#include "reverseproxy/utils/datastructures/tildewall.h"

// Multibyte walking needs a locale whose characters can be longer than one byte.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    tildewall_init(data[0] & 1, (data[0] >> 1) & 1);
    std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
    tildewall_utf8(path.c_str());
    tildewall_lcp(path.c_str());
    tildewall_init(0, 0);
    return 0;
}
