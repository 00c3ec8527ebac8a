// Base64 string converters over the standard alphabet ('+', '/', '=' padding): bytes to base64
// text appended to a narrow string, and base64 text back to bytes or to text.
#pragma once

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/converter.h"

class GTWBinaryToBase64Converter : public GTWStringConverterT<unsigned char, char> {
  public:
    int doAppend(GTWStringT<char>& target, const unsigned char* bytes,
                 int32_t length) const override;
    int appendBuffer(GTWStringT<char>& target, const GTWBuffer& buffer) const {
        return doAppend(target, buffer.getData(), buffer.getLen());
    }
    int convertBuffer(GTWStringT<char>& target, const GTWBuffer& buffer) const {
        target.clear();
        return appendBuffer(target, buffer);
    }
};

class GTWBase64ToBinaryConverter : public GTWStringConverterT<char, unsigned char> {
  public:
    // Appends the decoded bytes; zero bytes are kept as data.
    int doAppend(GTWStringT<unsigned char>& target, const char* text,
                 int32_t length) const override;

    // Appends the decoded bytes as text. A decoded zero byte ends the text there and gives
    // GTW_STATUS_INVALID_INPUT.
    int appendString(GTWStringT<char>& target, const char* text, int32_t length) const;
    int appendString(GTWStringT<char>& target, const GTWStringT<char>& text) const {
        return appendString(target, text.getData(), text.getLen());
    }
    int appendString(GTWStringT<char>& target, const GTWStringRefT<char>& text) const {
        return appendString(target, text.getData(), text.getLen());
    }
    int convertString(GTWStringT<char>& target, const char* text, int32_t length) const {
        target.clear();
        return appendString(target, text, length);
    }
    int convertString(GTWStringT<char>& target, const GTWStringT<char>& text) const {
        target.clear();
        return appendString(target, text);
    }
    int convertString(GTWStringT<char>& target, const GTWStringRefT<char>& text) const {
        target.clear();
        return appendString(target, text);
    }
};

extern const GTWBinaryToBase64Converter gtw_to_base64_conv;
extern const GTWBase64ToBinaryConverter gtw_from_base64_conv;
