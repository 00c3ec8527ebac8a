// Session ids of "terminate session": percent decoding, the issuing server's base64 name and
// the key after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webplugin/core/buffers/base64_converter.h"
#include "webplugin/proxy/admin/tasks/session_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kServer[] = "kswebgtw-demo";
    const std::string typed(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    const GTWStringRef ref(typed.data(), static_cast<int32_t>(typed.size()), false);
    for (bool encoded : {true, false}) {
        for (const char* own : {kServer, static_cast<const char*>(nullptr)}) {
            std::string key;
            if (gtw_admin_session_key(ref, encoded, own, &key) == 0 && !encoded &&
                typed.compare(typed.size() - key.size(), key.size(), key) != 0) {
                abort();  // an id taken as typed names a key at its end
            }
        }
    }
    // This server's annotated id of any key gives the key back.
    GTWString prefix;
    GTWBinaryToBase64Converter converter;
    converter.convertBuffer(prefix, GTWBuffer(kServer, -1));
    std::string annotated(prefix.getData(), static_cast<size_t>(prefix.getLen()));
    annotated += '_';
    annotated += typed;
    std::string key;
    if (gtw_admin_session_key(
            GTWStringRef(annotated.data(), static_cast<int32_t>(annotated.size()), false), false,
            kServer, &key) != 0 ||
        key != typed) {
        abort();
    }
    return 0;
}
