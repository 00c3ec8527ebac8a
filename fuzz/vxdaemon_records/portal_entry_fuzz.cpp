// Fuzz target for the [portal-map] entry parser: the input is "URL\nvalue" (one line of the
// stanza); a parsed entry is compared with a fixed one both ways, which must agree in sign.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reverseproxy/daemon/userinfo/portal_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string url = text.substr(0, nl);
    std::string value = nl != std::string::npos ? text.substr(nl + 1) : "";
    PortalHashEntry entry;
    if (portal_parse_entry(url.c_str(), value.c_str(), &entry) == 0) {
        PortalHashEntry fixed;
        portal_parse_entry("http://www.example.com/portal/", "/Vexgard/srv/apps : r", &fixed);
        int a = entry.compare(fixed);
        int b = fixed.compare(entry);
        if ((a < 0) != (b > 0) || (a == 0) != (b == 0)) {
            std::abort();
        }
        (void)entry.hash();
    }
    return 0;
}
