// The console answer parsers of the configuration programs: number lists, numbers, yes and no
// words. The first byte gives the number of offered items (1 to 32), the rest is the answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webplugin/config/console_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t count = static_cast<size_t>(data[0] % 32) + 1;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string indexes;
    if (gtwcfg_parse_index_list(line.c_str(), count, &indexes)) {
        // Every chosen index lies among the items, each written as a number and one blank.
        const char* p = indexes.c_str();
        if (*p == '\0') {
            std::abort();
        }
        while (*p != '\0') {
            char* end = nullptr;
            long i = std::strtol(p, &end, 10);
            if (end == p || *end != ' ' || i < 0 || static_cast<size_t>(i) >= count) {
                std::abort();
            }
            p = end + 1;
        }
    }
    long n = gtwcfg_leading_number(line.c_str());
    if (n > 2147483647L || n < -2147483647L) {
        std::abort();
    }
    int yn = gtwcfg_yes_no(line.c_str());
    if (yn < -1 || yn > 1) {
        std::abort();
    }
    return 0;
}
