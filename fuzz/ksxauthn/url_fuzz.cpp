// The token add-on's target host and key-name search with arbitrary URLs: a host that is read
// holds nothing a browser would take as the end of the host or as a user part, and the key
// found is the prefix with the host or one of its parent domains.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/authn/modules/ssoauthn/ssomint.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/xmalloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keys = [] {
        for (const char* name : {"p:example.com", "p:com", "p:a.b.c"}) {
            auto* k = static_cast<unsigned char*>(xmalloc(24));
            memcpy(k, "0123456789abcdefFEDCBA98", 24);
            cdsso_keytab_add_buffer(name, k, 24);
        }
        return true;
    }();
    (void)keys;
    std::string url(reinterpret_cast<const char*>(data), size);
    char* host = nullptr;
    if (!sso_url_host(url.c_str(), &host)) {
        if (host != nullptr) {
            abort();
        }
        return 0;
    }
    if (*host == '\0' || strpbrk(host, "@\\/:?#") != nullptr) {
        abort();
    }
    char* key = sso_find_key_name("p", host);
    if (key != nullptr) {
        std::string k = key;
        std::string h = host;
        std::string domain = k.substr(2);
        bool suffix = h == domain || (h.size() > domain.size() &&
                                      h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
                                      h[h.size() - domain.size() - 1] == '.');
        if (k.rfind("p:", 0) != 0 || !suffix) {
            abort();
        }
        free(key);
    }
    free(host);
    return 0;
}
