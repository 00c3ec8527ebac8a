#include "webplugin/core/buffers/base64_converter.h"

#include "webplugin/core/encoders/base64.h"

const GTWBinaryToBase64Converter gtw_to_base64_conv;
const GTWBase64ToBinaryConverter gtw_from_base64_conv;

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_STATUS_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_STATUS_INVALID_INPUT);

// Decodes text behind the target's current units, within the room the target has.
template <class U>
int decodeInto(GTWStringT<U>& target, const char* text, int32_t& length, size_t& decoded) {
    if (length < 0) {
        length = gtw_text_length(text);
    }
    int32_t old = target.getLen();
    int64_t need = static_cast<int64_t>(old) + length;
    if (need > INT32_MAX - 1) {
        return kNoMemory;
    }
    if (target.room() < need && !target.grow(static_cast<int32_t>(need))) {
        return kNoMemory;
    }
    decoded = 0;
    if (length > 0) {
        size_t room = static_cast<size_t>(target.room() - old);
        gtw_base64_std_decode(text, static_cast<size_t>(length),
                              reinterpret_cast<unsigned char*>(target.getData() + old), room,
                              &decoded);
    }
    return 0;
}

}  // namespace

int GTWBinaryToBase64Converter::doAppend(GTWStringT<char>& target, const unsigned char* bytes,
                                         int32_t length) const {
    if (length < 0) {
        return kInvalid;
    }
    int64_t out = (static_cast<int64_t>(length) + 2) / 3 * 4;
    int32_t old = target.getLen();
    int64_t need = static_cast<int64_t>(old) + out;
    if (need > INT32_MAX - 1) {
        return kNoMemory;
    }
    if (target.room() < need && !target.grow(static_cast<int32_t>(need))) {
        return kNoMemory;
    }
    size_t room = static_cast<size_t>(target.room() - old) + 1;  // terminator included
    if (!gtw_base64_std_encode(bytes, static_cast<size_t>(length), target.getData() + old, room)) {
        target.setLength(old);
        return kNoMemory;
    }
    target.setLength(old + static_cast<int32_t>(out));
    return 0;
}

int GTWBase64ToBinaryConverter::doAppend(GTWStringT<unsigned char>& target, const char* text,
                                         int32_t length) const {
    int32_t old = target.getLen();
    size_t decoded = 0;
    int status = decodeInto(target, text, length, decoded);
    if (status != 0) {
        return status;
    }
    target.setLength(old + static_cast<int32_t>(decoded));
    return 0;
}

int GTWBase64ToBinaryConverter::appendString(GTWStringT<char>& target, const char* text,
                                             int32_t length) const {
    int32_t old = target.getLen();
    size_t decoded = 0;
    int status = decodeInto(target, text, length, decoded);
    if (status != 0) {
        return status;
    }
    const char* bytes = target.getData() + old;
    for (size_t i = 0; i < decoded; ++i) {
        if (bytes[i] == 0) {
            target.setLength(old + static_cast<int32_t>(i));
            return kInvalid;
        }
    }
    target.setLength(old + static_cast<int32_t>(decoded));
    return 0;
}
