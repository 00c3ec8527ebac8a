// Authentication challenge rules: validation, conversion and matching by User-Agent.
#include "reverseproxy/daemon/credscache/vx_auth_challenge_rules.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kUnknownType = 0x389831c9;   // NTXAD0457E
constexpr uint32_t kNotEnabled = 0x389831ca;    // NTXAD0458E
constexpr uint32_t kDuplicate = 0x389831cb;     // NTXAD0459E
constexpr uint32_t kSyntax = 0x389831cc;        // NTXAD0460E
constexpr uint32_t kNoUserAgent = 0x38b9a4bc;   // NTXNS1212W

bool on(const int32_t flags[2]) { return flags[0] != 0 || flags[1] != 0; }

std::vector<auth_map_t> mechanism_table() {
    const char* certs = vx_cfg.certificate_accept_client_certs;
    const bool cert = certs != nullptr && *certs != '\0' && strcmp(certs, "never") != 0;
    return {
        {"ba", on(vx_derived.auth_ba) ? 0x20u : 0u},
        {"forms", on(vx_derived.auth_forms) ? 0x10u : 0u},
        {"spnego", on(vx_derived.auth_spnego) ? 0x200u : 0u},
        {"token", on(vx_derived.auth_token) ? 0x08u : 0u},
        {"cert", cert ? 0x04u : 0u},
        {"eai", on(vx_derived.auth_eai) ? 0x400u : 0u},
    };
}

bool pattern_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '.' || c == '_' ||
           c == '?' || c == '*';
}

struct Item {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> conditions;  // include, pattern
};

// Parses the text into items; on a syntax error *errorAt is the position (else npos).
std::vector<Item> parse(const std::string& text, size_t* errorAt) {
    std::vector<Item> items;
    *errorAt = std::string::npos;
    size_t i = 0;
    bool first = true;
    while (first || i < text.size()) {
        if (!first) {
            ++i;  // the ","
            if (i < text.size() && text[i] == ' ') {
                ++i;
            }
        }
        first = false;
        Item item;
        if (i < text.size() && text[i] == '[') {
            ++i;
            for (;;) {
                if (i >= text.size() || (text[i] != '+' && text[i] != '-')) {
                    *errorAt = i;
                    return items;
                }
                uint32_t include = text[i] == '+' ? 1 : 0;
                ++i;
                size_t start = i;
                while (i < text.size() && pattern_char(text[i])) {
                    ++i;
                }
                if (i == start || i >= text.size() || (text[i] != ';' && text[i] != ']')) {
                    *errorAt = i;
                    return items;
                }
                item.conditions.emplace_back(include, text.substr(start, i - start));
                if (text[i++] == ']') {
                    break;
                }
            }
        }
        size_t comma = text.find(',', i);
        size_t end = comma == std::string::npos ? text.size() : comma;
        item.name = text.substr(i, end - i);
        if (item.name.empty()) {
            *errorAt = i;
            return items;
        }
        items.push_back(std::move(item));
        i = end;
    }
    return items;
}

uint32_t check(const char* text, const std::vector<auth_map_t>& map) {
    const std::string rules = text;
    size_t errorAt = std::string::npos;
    std::vector<Item> items = parse(rules, &errorAt);
    if (errorAt == std::string::npos) {
        std::set<std::string> seen;
        for (const Item& item : items) {
            const auth_map_t* m = nullptr;
            for (const auth_map_t& e : map) {
                if (item.name == e.name) {
                    m = &e;
                }
            }
            if (m == nullptr) {
                VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kUnknownType, "%s",
                          item.name.c_str());
                return VX_CHALLENGE_RULES_INVALID;
            }
            if (m->bit == 0) {
                VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kNotEnabled, "%s",
                          item.name.c_str());
                return VX_CHALLENGE_RULES_INVALID;
            }
            if (!seen.insert(item.name).second) {
                VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kDuplicate, "%s",
                          item.name.c_str());
                return VX_CHALLENGE_RULES_INVALID;
            }
        }
        return 0;
    }
    std::string shown = rules + "\n" + std::string(errorAt, ' ') + "^";
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR, kSyntax, "%s", shown.c_str());
    return VX_CHALLENGE_RULES_INVALID;
}

}  // namespace

uint32_t VXAuthChallengeRules::validate(const char* text) {
    return text != nullptr ? check(text, mechanism_table()) : 0;
}

uint32_t VXAuthChallengeRules::load(const char* text) {
    m_map = mechanism_table();
    m_rules.clear();
    if (text == nullptr) {
        return 0;
    }
    uint32_t st = check(text, m_map);
    if (st != 0) {
        return st;
    }
    size_t errorAt = 0;
    for (const Item& item : parse(text, &errorAt)) {
        uint32_t bit = 0;
        for (const auth_map_t& e : m_map) {
            if (item.name == e.name) {
                bit = e.bit;
            }
        }
        if (item.conditions.empty()) {
            m_rules.emplace_back("*", 1, bit);
        }
        for (const auto& [include, pattern] : item.conditions) {
            m_rules.emplace_back(pattern, include, bit);
        }
    }
    return 0;
}

uint32_t VXAuthChallengeRules::getChallengeTypes(const char* userAgent) const {
    if (userAgent == nullptr) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_WARNING, kNoUserAgent, "");
        return 0;
    }
    uint32_t decided = 0;
    uint32_t offered = 0;
    for (const VXAuthChallengeRule& r : m_rules) {
        if ((decided & r.mask) != 0) {
            continue;
        }
        if (wildmat(userAgent, r.pattern.c_str()) == 1) {
            decided |= r.mask;
            if (r.include != 0) {
                offered |= r.mask;
            }
        }
    }
    return offered;
}

uint32_t vx_challenge_rules_narrow(const char* text, const char* userAgent, uint32_t mask) {
    if (text == nullptr || *text == '\0') {
        return mask;
    }
    static std::mutex lock;
    static auto* sets = new std::map<std::string, std::unique_ptr<VXAuthChallengeRules>>;
    const VXAuthChallengeRules* rules = nullptr;
    {
        std::lock_guard g(lock);
        auto& slot = (*sets)[text];
        if (slot == nullptr) {
            slot = std::make_unique<VXAuthChallengeRules>();
            slot->load(text);
        }
        rules = slot.get();  // never removed, only read from here on
    }
    const uint32_t narrowed = mask & rules->getChallengeTypes(userAgent);
    return narrowed != 0 ? narrowed : mask;
}
