// The key database's stash-file readers on arbitrary bytes: the masked form, and the sealed
// form under a fixed key (the seeds "sealed_*" are sealed under it).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/trvkit/trv_stash.h"

namespace {
// 32 bytes 'k': the key file of 64 digits "6b".
const unsigned char kKey[32] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k',
                                'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k',
                                'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char buffer[TRV_STASH_MAX_PASSWORD + 1];
    if (trv_stash_decode(data, size, buffer) == 0 && std::strlen(buffer) + 9 != size) {
        __builtin_trap();  // the password must be exactly the file's payload
    }
    if (trv_stash_unseal(data, size, kKey, buffer) == 0 &&
        (buffer[0] == '\0' || std::strlen(buffer) > TRV_STASH_MAX_PASSWORD)) {
        __builtin_trap();  // an opened stash gives a password of 1 to 255 bytes
    }
    return 0;
}
