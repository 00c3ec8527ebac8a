// Feeds arbitrary bytes to the macro decoder and checks the rules that hold
// for any input: the decoded text is never longer than the input, decoding
// the macro encoding of the input gives the input back, and every encoder's
// output is plain printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/encoders/uri_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const int32_t len = static_cast<int32_t>(size);

    GTWString decoded;
    if (!gtw_uri_decode_macro(&decoded, text, len) || decoded.getLen() > len) {
        std::abort();
    }

    GTWString encoded;
    if (!gtw_uri_encode_macro(&encoded, text, len)) {
        std::abort();
    }
    GTWString back;
    if (!gtw_uri_decode_macro(&back, encoded.getData(), encoded.getLen()) || back.getLen() != len ||
        (len > 0 && std::memcmp(back.getData(), text, size) != 0)) {
        std::abort();
    }

    using Encoder = bool (*)(GTWStringT<char>*, const char*, int32_t);
    const Encoder encoders[] = {gtw_uri_encode, gtw_uri_encode_form_arg, gtw_uri_encode_query,
                                gtw_uri_encode_ascii, gtw_uri_encode_macro};
    for (Encoder e : encoders) {
        GTWString out;
        if (!e(&out, text, len)) {
            std::abort();
        }
        for (int32_t i = 0; i < out.getLen(); ++i) {
            const unsigned char c = static_cast<unsigned char>(out.getData()[i]);
            if (c < 0x21 || c > 0x7E) {
                std::abort();
            }
        }
    }
    return 0;
}
