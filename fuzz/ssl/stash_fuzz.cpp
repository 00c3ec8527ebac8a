// The key database's stash-file decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/trvkit/trv_stash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char buffer[TRV_STASH_MAX_PASSWORD + 1];
    if (trv_stash_decode(data, size, buffer) == 0 && std::strlen(buffer) + 9 != size) {
        __builtin_trap();  // the password must be exactly the file's payload
    }
    return 0;
}
