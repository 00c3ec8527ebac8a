#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/azn/ksw_shlib.h"
#include "webruntime/webcore/rte_log.h"

extern const char* vx_host_name;

namespace {

constexpr uint32_t kSetupFailedMsg = 0x389831c6;    // NTXAD0454E
constexpr uint32_t kDuplicateMsg = 0x389831c5;      // NTXAD0453E
constexpr uint32_t kNoKeyMsg = 0x38cf07be;          // NTXWA1982W
constexpr uint32_t kDisablingMsg = 0x38cf07ca;      // NTXWA1994E
constexpr uint32_t kKeyTableFailed = 0x13212064;
constexpr uint32_t kBadProtectionMsg = 0x38cf07c5;  // NTXWA1989W

struct DomainEntry {
    std::string keyName;
    void* configHandle = nullptr;
};

struct State {
    std::string configFile;
    std::map<std::string, DomainEntry> domains;  // lower case, leading "."
    void* traditionalHandle = nullptr;
    std::string traditionalKeyName;
};

State& state() {
    static State* s = new State;
    return *s;
}

std::string lower(const char* s) {
    std::string out = s != nullptr ? s : "";
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// ".a.b.c" without its first label: ".b.c"; "" when nothing is left.
std::string drop_label(const std::string& d) {
    size_t dot = d.find('.', 1);
    return dot == std::string::npos ? std::string() : d.substr(dot);
}

const DomainEntry* find_domain(const char* host) {
    if (host == nullptr || *host == '\0') {
        return nullptr;
    }
    std::string h = lower(host);
    if (h[0] != '.') {
        h.insert(0, ".");
    }
    State& s = state();
    for (std::string d = drop_label(h); !d.empty(); d = drop_label(d)) {
        auto it = s.domains.find(d);
        if (it != s.domains.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

// Loads the domain's keys into the token key table (null: this server's own), checks that a
// key name is found among them and configures the single-sign-on token service for the
// domain. False with *status 0 when no key name is found.
template <typename KeyNameFn>
bool setupConfigHandle(const char* domain, bool create, KeyNameFn keyNameFn,
                       std::string* keyName, void** handle, uint32_t* status) {
    State& s = state();
    *status = 0;
    if (cdsso_keytab_configure(ksweb_get_config_interface(), s.configFile.c_str(), nullptr,
                               domain, domain, 1) != 0) {
        *status = kKeyTableFailed;
        return false;
    }
    *keyName = keyNameFn();
    if (keyName->empty()) {
        return false;
    }
    // The token services read [e-community-sso] themselves; a configured domain's keys are
    // named "<domain>:<suffix>", the server's own by the suffix alone.
    const ksw_cdas_token_kind kind{1, domain};
    ksw_cdas_config rec{ksweb_get_config_interface(), s.configFile.c_str(), nullptr, domain, &kind};
    *status = ksw_configure_cdas(create ? "sso-create" : "sso-consume", &rec, handle);
    return *status == 0;
}

void disable(uint32_t* status, uint32_t st) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kDisablingMsg, "");
    vx_derived.auth_ecsso[0] = vx_derived.auth_ecsso[1] = 0;
    *status = st;
}

}  // namespace

void VxAuthnEcsso::initialize(const char* configFile) {
    State& s = state();
    s.configFile = configFile != nullptr ? configFile : "";
    s.domains.clear();
    s.traditionalHandle = nullptr;
    s.traditionalKeyName.clear();
}

const std::string& VxAuthnEcsso::configFile() { return state().configFile; }

std::string VxAuthnEcsso::traditionalKeyNameFor(const char* cookieDomain) {
    std::string d = cookieDomain != nullptr ? cookieDomain : "";
    if (!d.empty() && d[0] == '.') {
        d.erase(0, 1);
    }
    while (!d.empty()) {
        if (cdsso_keytab_search(d.c_str()) == 0) {
            return d;
        }
        size_t dot = d.find('.');
        d = dot == std::string::npos ? std::string() : d.substr(dot + 1);
    }
    return std::string();
}

bool VxAuthnEcsso::getEcCookieKeyName(const char* prefix, const char* host, char** keyName) {
    if (keyName != nullptr) {
        *keyName = nullptr;
    }
    std::string h = host != nullptr ? host : "";
    if (!h.empty() && h[0] == '.') {
        h.erase(0, 1);
    }
    std::string p = prefix != nullptr ? prefix : "";
    if (!p.empty() && p[0] == '.') {
        p.erase(0, 1);
    }
    while (!h.empty()) {
        std::string candidate = prefix != nullptr ? p + ":" + h : h;
        if (cdsso_keytab_search(candidate.c_str()) == 0) {
            if (keyName != nullptr) {
                *keyName = strdup(candidate.c_str());
            }
            return true;
        }
        size_t dot = h.find('.');
        h = dot == std::string::npos ? std::string() : h.substr(dot + 1);
    }
    return false;
}

bool VxAuthnEcsso::setupConfigHandles(uint32_t* status) {
    *status = 0;
    State& s = state();
    const char* cookieDomain = cdsso_get_ec_cookie_domain();
    if (vx_cfg.e_community_sso_ec_cookie_token_privacy == 0 &&
        vx_cfg.e_community_sso_ec_cookie_token_integrity == 0) {
        // Unprotected e-community cookies are never made or read.
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kBadProtectionMsg, "%s",
                "e-Community Cookie");
    }
    bool create = false;
    if (vx_cfg.e_community_sso_is_master_authn_server != 0) {
        uint16_t port = vx_derived.auth_ecsso[1] != 0 && vx_derived.ecsso_master_https_port != 0
                            ? vx_derived.ecsso_master_https_port
                            : vx_derived.ecsso_master_http_port;
        create = isMas(vx_host_name, port) != 0;
    }
    uint32_t st = 0;
    if (!setupConfigHandle(
            nullptr, create, [&] { return traditionalKeyNameFor(cookieDomain); },
            &s.traditionalKeyName, &s.traditionalHandle, &st)) {
        if (st == 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kNoKeyMsg, "%s",
                    cookieDomain != nullptr ? cookieDomain : "");
        } else {
            VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kSetupFailedMsg, "%s%lx",
                    vx_host_name != nullptr ? vx_host_name : "", static_cast<unsigned long>(st));
        }
        disable(status, st);
        return false;
    }
    const config_stanza_entries& list = vx_cfg.e_community_domains;
    for (uint32_t i = 0; i < list.count && list.entries != nullptr; ++i) {
        const char* value = list.entries[i].value;
        std::string domain = lower(value);
        if (domain.empty() || domain[0] != '.') {
            domain.insert(0, ".");
        }
        if (s.domains.count(domain) != 0) {
            VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kDuplicateMsg, "%s", value);
            disable(status, 0);
            return false;
        }
        DomainEntry e;
        std::string bare = domain.substr(1);
        auto keyNameOf = [&] {
            char* k = nullptr;
            std::string out;
            if (getEcCookieKeyName(bare.c_str(), bare.c_str(), &k)) {
                out = k;
            }
            free(k);
            return out;
        };
        if (!setupConfigHandle(bare.c_str(), false, keyNameOf, &e.keyName, &e.configHandle,
                               &st)) {
            if (st == 0) {
                VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kNoKeyMsg, "%s", value);
            } else {
                VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kSetupFailedMsg, "%s%lx",
                        bare.c_str(), static_cast<unsigned long>(st));
            }
            disable(status, st);
            return false;
        }
        s.domains.emplace(domain, std::move(e));
    }
    return true;
}

int VxAuthnEcsso::isMas(const char* host, uint16_t port) {
    if (vx_cfg.e_community_sso_is_master_authn_server == 0 || host == nullptr ||
        vx_cfg.e_community_sso_master_authn_server == nullptr) {
        return 0;
    }
    bool onPort = (vx_derived.auth_ecsso[0] != 0 && port == vx_derived.ecsso_master_http_port) ||
                  (vx_derived.auth_ecsso[1] != 0 && port == vx_derived.ecsso_master_https_port);
    return onPort && strcasecmp(host, vx_cfg.e_community_sso_master_authn_server) == 0 ? 1 : 0;
}

void* VxAuthnEcsso::getConfigHandle(const char* host) {
    const DomainEntry* e = find_domain(host);
    return e != nullptr ? e->configHandle : nullptr;
}

int VxAuthnEcsso::getCookieDomainAndKeyName(const char* host, char** domain, char** keyName) {
    if (domain != nullptr) {
        *domain = nullptr;
    }
    if (keyName != nullptr) {
        *keyName = nullptr;
    }
    std::string h = lower(host);
    if (!h.empty() && h[0] != '.') {
        h.insert(0, ".");
    }
    State& s = state();
    for (std::string d = drop_label(h); !d.empty(); d = drop_label(d)) {
        auto it = s.domains.find(d);
        if (it != s.domains.end()) {
            if (domain != nullptr) {
                *domain = strdup(it->first.c_str());
            }
            if (keyName != nullptr) {
                *keyName = strdup(it->second.keyName.c_str());
            }
            return 1;
        }
    }
    return 0;
}

void* VxAuthnEcsso::getTraditionalConfigHandle() { return state().traditionalHandle; }

const char* VxAuthnEcsso::getTraditionalKeyName() {
    return state().traditionalKeyName.empty() ? nullptr : state().traditionalKeyName.c_str();
}
