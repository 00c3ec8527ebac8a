/*
 * Translates authentication method names to type bits and back through two heap tables, recognises
 * reserved login-form URLs and strips two arguments from a request URL. Until
 * authn_method_names_init has filled the tables, the look-ups answer 0 or null. They take no lock,
 * so the tables must be filled before other threads read them.
 */
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Table order decides which name a bit maps back to: the first one wins.
const struct {
    const char* name;
    uint32_t bit;
} kMethods[] = {
    {"oksxFailoverCookie", 0x1}, {"oksxCDSSO", 0x2},        {"certificate", 0x4},
    {"twoFactor", 0x8},          {"formsPassword", 0x10},   {"passwordOther", 0x10},
    {"basicAuthRFC2617", 0x20},  {"oksxHTTPHeader", 0x40},  {"oksxIPAddress", 0x80},
    {"oksxECSSO", 0x100},        {"kerberos", 0x200},       {"oksxEAI", 0x400},
    {"tokenZORB", 0x800},
};

// Written only by authn_method_names_init, read-only afterwards.
std::unordered_map<std::string, uint32_t>* g_by_name = nullptr;
std::unordered_map<uint32_t, const char*>* g_by_bit = nullptr;

}  // namespace

void authn_method_names_init(unsigned long* status) {
    *status = 0;
    auto* by_name = new (std::nothrow) std::unordered_map<std::string, uint32_t>();
    auto* by_bit = new (std::nothrow) std::unordered_map<uint32_t, const char*>();
    // Both tables are built aside and swapped in at the end, so a failed allocation leaves the
    // earlier ones in use.
    if (by_name == nullptr || by_bit == nullptr) {
        delete by_name;
        delete by_bit;
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VX_AUTHN_NO_MEMORY, "");
        *status = VX_AUTHN_NO_MEMORY;
        return;
    }
    for (const auto& m : kMethods) {
        by_name->emplace(m.name, m.bit);
        // emplace keeps an existing key: 0x10 is stored with "formsPassword", and the later
        // "passwordOther" row changes nothing here, though its name still maps to 0x10.
        by_bit->emplace(m.bit, m.name);
    }
    delete g_by_name;
    delete g_by_bit;
    g_by_name = by_name;
    g_by_bit = by_bit;
}

uint32_t getAuthMethodType(const char* name) {
    if (name == nullptr || g_by_name == nullptr) {
        return 0;
    }
    auto it = g_by_name->find(name);
    return it != g_by_name->end() ? it->second : 0;
}

const char* getAuthMethodName(uint32_t bit) {
    if (g_by_bit == nullptr) {
        return nullptr;
    }
    auto it = g_by_bit->find(bit);
    return it != g_by_bit->end() ? it->second : nullptr;
}

int isNotQvmsFormURL(const char* url) {
    if (url == nullptr) {
        return 1;
    }
    const char* path = url;
    if (vx_cfg.server_cache_host_header != 0 && *url != '/') {
        // The path starts at the third '/', after the scheme and the host.
        const char* p = url;
        int slashes = 0;
        while (*p != '\0' && slashes < 3) {
            if (*p == '/' && ++slashes == 3) {
                break;
            }
            ++p;
        }
        if (slashes == 3) {
            path = p;
        }
    }
    const size_t length = std::strlen(path);
    // The "form" test looks at the last four characters of the whole text, so a query after the
    // name makes the URL an ordinary one.
    if (std::strncmp(path, "/qvms", 5) == 0 && std::strncmp(path, "/qvmspasswd", 11) != 0 &&
        length >= 4 && std::strcmp(path + length - 4, "form") == 0) {
        return 0;
    }
    return 1;
}

void cleanCDSSOURLs(HTTPRequest* request, unsigned long* status) {
    *status = request != nullptr
                  ? request->getUrl().removeQueryArgs("KS-REFERER", vx_cfg.cdsso_cdsso_argument,
                                                      nullptr)
                  : 0;
}
