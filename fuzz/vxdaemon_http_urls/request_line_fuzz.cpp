// Request lines. A line of three words gives an upper-case "HTTP/" version and a target
// without blanks or tabs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/urls/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    char* parts[3];
    int result = split_request_line(line.data(), parts);
    if (result == 3) {
        if (strncmp(parts[2], "HTTP/", 5) != 0 || strpbrk(parts[1], " \t") != nullptr ||
            *parts[1] == '\0' || *parts[0] == '\0') {
            abort();
        }
    } else if (result == 2 && parts[2] != nullptr) {
        abort();
    }
    return 0;
}
