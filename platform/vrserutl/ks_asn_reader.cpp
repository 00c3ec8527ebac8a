#include "platform/vrserutl/ks_asn_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t copy_out(const unsigned char** cursor, uint32_t* remaining, uint32_t skip,
                  uint32_t length, unsigned char** data, uint32_t* dataLen) {
    uint32_t n = length - skip;
    auto* block = static_cast<unsigned char*>(std::malloc(n > 0 ? n : 1));
    if (block == nullptr) {
        return KS_ASN_NO_MEMORY;
    }
    if (n > 0) {
        std::memcpy(block, *cursor + skip, n);
    }
    *data = block;
    *dataLen = n;
    *cursor += length;
    *remaining -= length;
    return KS_ASN_OK;
}

bool valid_args(const unsigned char* const* cursor, const uint32_t* remaining) {
    return cursor != nullptr && *cursor != nullptr && remaining != nullptr;
}

}  // namespace

extern "C" {

uint32_t ksAsnGetType(const unsigned char** cursor, uint32_t* remaining, uint32_t* tag,
                      int* constructed, int* tagClass) {
    if (!valid_args(cursor, remaining) || *remaining == 0) {
        return KS_ASN_TRUNCATED;
    }
    const unsigned char* p = *cursor;
    uint32_t left = *remaining;
    unsigned char id = *p++;
    --left;
    uint32_t number = id & 0x1F;
    if (number == 0x1F) {  // high tag number: base-128 digits, the last without bit 8
        number = 0;
        unsigned char b;
        do {
            if (left == 0) {
                return KS_ASN_TRUNCATED;
            }
            if (number > (0x0FFFFFFFu >> 7)) {
                return KS_ASN_BAD_TAG;
            }
            b = *p++;
            --left;
            number = (number << 7) | (b & 0x7F);
        } while ((b & 0x80) != 0);
    }
    if (tag != nullptr) {
        *tag = number;
    }
    if (constructed != nullptr) {
        *constructed = (id & 0x20) != 0;
    }
    if (tagClass != nullptr) {
        *tagClass = id >> 6;
    }
    *cursor = p;
    *remaining = left;
    return KS_ASN_OK;
}

uint32_t ksAsnGetLength(const unsigned char** cursor, uint32_t* remaining, int* definite,
                        uint32_t* length) {
    if (!valid_args(cursor, remaining) || *remaining == 0) {
        return KS_ASN_TRUNCATED;
    }
    const unsigned char* p = *cursor;
    uint32_t left = *remaining;
    unsigned char first = *p++;
    --left;
    uint32_t len = 0;
    int def = 1;
    if (first == 0x80) {
        def = 0;
    } else if (first < 0x80) {
        len = first;
    } else {
        unsigned n = first & 0x7F;
        if (n > 4 || n == 0x7F) {
            return KS_ASN_BAD_LENGTH;
        }
        if (left < n) {
            return KS_ASN_TRUNCATED;
        }
        for (unsigned i = 0; i < n; ++i) {
            len = (len << 8) | *p++;
        }
        left -= n;
    }
    if (def && len > left) {
        return KS_ASN_TRUNCATED;
    }
    if (definite != nullptr) {
        *definite = def;
    }
    if (length != nullptr) {
        *length = len;
    }
    *cursor = p;
    *remaining = left;
    return KS_ASN_OK;
}

uint32_t ksAsnGetOctetstringValue(const unsigned char** cursor, uint32_t* remaining,
                                  uint32_t length, unsigned char** data, uint32_t* dataLen) {
    if (!valid_args(cursor, remaining) || data == nullptr || dataLen == nullptr) {
        return KS_ASN_VALUE_MISSING;
    }
    if (length > *remaining) {
        return KS_ASN_TRUNCATED;
    }
    return copy_out(cursor, remaining, 0, length, data, dataLen);
}

uint32_t ksAsnGetBitstringValue(const unsigned char** cursor, uint32_t* remaining,
                                uint32_t length, unsigned char** data, uint32_t* dataLen) {
    if (!valid_args(cursor, remaining) || data == nullptr || dataLen == nullptr) {
        return KS_ASN_VALUE_MISSING;
    }
    if (length > *remaining) {
        return KS_ASN_TRUNCATED;
    }
    if (length == 0) {
        return KS_ASN_BAD_VALUE;
    }
    unsigned char unused = (*cursor)[0];
    if (unused > 7 || (length == 1 && unused != 0)) {
        return KS_ASN_BAD_VALUE;
    }
    return copy_out(cursor, remaining, 1, length, data, dataLen);
}

uint32_t ksAsnGetOIDValue(const unsigned char** cursor, uint32_t* remaining, uint32_t length,
                          unsigned char** data, uint32_t* dataLen) {
    if (!valid_args(cursor, remaining) || data == nullptr || dataLen == nullptr) {
        return KS_ASN_VALUE_MISSING;
    }
    if (length > *remaining) {
        return KS_ASN_TRUNCATED;
    }
    if (length == 0 || ((*cursor)[length - 1] & 0x80) != 0) {
        return KS_ASN_BAD_VALUE;
    }
    return copy_out(cursor, remaining, 0, length, data, dataLen);
}

}  // extern "C"
