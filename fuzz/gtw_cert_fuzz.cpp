// Certificate decoder on arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "webplugin/core/encoders/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gtw_cert_texts t{};
    if (size > 0x7FFFFFFF)
        return 0;
    if (gtw_decode_certificate(data, static_cast<int32_t>(size), nullptr, &t) == 1) {
        free(t.serial_number);
        free(t.issuer_dn);
        free(t.subject_dn);
    }
    return 0;
}
