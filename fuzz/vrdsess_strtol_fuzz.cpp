// vrs_strtol against the C library's conversion: the stored value is strtoll's result held to
// 32 bits, and the status says whether text followed or the value did not fit.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include "sessionserver/core/vrs_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256)
        return 0;
    int base = data[0] % 40;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    int32_t value = 0;
    uint32_t st = vrs_strtol(text.c_str(), base, &value);
    if (base == 1 || base > 36) {
        if (st != 0x38C520B0u || value != 0)
            abort();
        return 0;
    }

    char* end = nullptr;
    errno = 0;
    long long ref = strtoll(text.c_str(), &end, base);
    bool range = errno == ERANGE || ref > INT32_MAX || ref < INT32_MIN;
    int64_t held = ref > INT32_MAX ? INT32_MAX : ref < INT32_MIN ? INT32_MIN : ref;
    uint32_t expected = *end != '\0' ? 0x38C520B0u : range ? 0x38C520B1u : 0u;
    if (st != expected || value != held)
        abort();
    return 0;
}
