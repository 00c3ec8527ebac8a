#include "webplugin/core/buffers/buffer.h"

#include <cstring>

int GTWBuffer::compare(const unsigned char* bytes, int32_t length) const {
    const unsigned char* own = getData();
    int32_t ownLength = getLen();
    int32_t n = ownLength < length ? ownLength : length;
    if (n > 0) {
        int r = std::memcmp(own, bytes, static_cast<size_t>(n));
        if (r != 0) {
            return r;
        }
    }
    return ownLength > length ? 1 : (ownLength < length ? -1 : 0);
}

uint32_t GTWBuffer::hash() const {
    int32_t length = getLen();
    return gtw_default_hash(getData(), length > 0 ? static_cast<uint32_t>(length) : 0u);
}
