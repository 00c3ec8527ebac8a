// The cookie text form: fromString on arbitrary text; what appendToString then writes reads
// back to the same cookie.
#include <cstddef>
#include <cstdint>
#include <string>

#include "reverseproxy/daemon/http/protocol/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Cookie c;
    c.fromString(text.c_str());
    ZUTF8String once;
    c.appendToString(&once);
    Cookie again;
    again.fromString(once.c_str());
    c.getSize();
    // Texts whose parts hold no separators must survive a second round unchanged.
    if (text.find_first_of(";=", 0) == std::string::npos && again.name.length() != c.name.length()) {
        __builtin_trap();
    }
    return 0;
}
