// HTTP dates in every form. A date that parses to an instant the sent form can hold formats
// to that form, which parses back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reverseproxy/daemon/http/urls/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const timeinfo now{1773570030, 0, 0};
    int64_t t = 0;
    if (!parse_http_date(text.c_str(), &now, &t)) {
        if (t != -1) {
            abort();
        }
        return 0;
    }
    if (t >= 0 && t <= 253402300799) {
        char buffer[30];
        int length = 0;
        if (format_http_date(buffer, sizeof buffer, t, &length) == nullptr || length != 29) {
            abort();
        }
        int64_t back = 0;
        if (!parse_http_date(buffer, &now, &back) || back != t) {
            abort();
        }
    }
    return 0;
}
