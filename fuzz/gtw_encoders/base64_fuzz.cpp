// Feeds arbitrary text to the base64 decoders with a destination exactly as
// large as the data demands and one that is too small, and checks that a
// decoded text round-trips through the encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webplugin/core/encoders/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    using Decoder = bool (*)(const char*, size_t, unsigned char*, size_t, size_t*);
    using Encoder = bool (*)(const unsigned char*, size_t, char*, size_t);
    const Decoder decoders[] = {gtw_base64_std_decode, gtw_base64_uri_decode};
    const Encoder encoders[] = {gtw_base64_std_encode, gtw_base64_uri_encode};
    for (int k = 0; k < 2; ++k) {
        // Exactly `size` bytes on the heap, so that the sanitizer sees any overrun.
        std::vector<unsigned char> out(size);
        size_t n = 0;
        if (!decoders[k](text, size, out.data(), out.size(), &n) || n > size) {
            std::abort();
        }
        std::vector<unsigned char> small(size / 2);
        size_t m = 0;
        decoders[k](text, size, small.data(), small.size(), &m);
        if (m > small.size() || (m > 0 && std::memcmp(small.data(), out.data(), m) != 0)) {
            std::abort();
        }
        std::vector<char> coded(gtw_base64_encoded_size(n));
        if (!encoders[k](out.data(), n, coded.data(), coded.size())) {
            std::abort();
        }
        std::vector<unsigned char> back(coded.size());
        size_t r = 0;
        decoders[k](coded.data(), std::strlen(coded.data()), back.data(), back.size(), &r);
        if (r != n || (n > 0 && std::memcmp(back.data(), out.data(), n) != 0)) {
            std::abort();
        }
    }
    return 0;
}
