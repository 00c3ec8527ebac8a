#include "reverseproxy/daemon/init/decision_info.h"

#include <cstring>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace {

constexpr uint32_t kBadEntryLog = 0x3898319C;  // NTXAD0412E
constexpr char kStanza[] = "azn-decision-info";

vxadi_entry_t* g_list = nullptr;

// The kind and source of a value; false for a value no source matches.
bool parse_source(const char* value, uint32_t* kind, std::string* source) {
    static const struct {
        const char* text;
        uint32_t kind;
    } kPlain[] = {{"method", VXADI_METHOD},
                  {"uri", VXADI_URI},
                  {"scheme", VXADI_SCHEME},
                  {"client_ip", VXADI_CLIENT_IP}};
    static const struct {
        const char* prefix;
        uint32_t kind;
    } kPrefixed[] = {
        {"header:", VXADI_HEADER}, {"cookie:", VXADI_COOKIE}, {"post-data:", VXADI_POST_DATA}};
    for (const auto& p : kPlain) {
        if (std::strcmp(value, p.text) == 0) {
            *kind = p.kind;
            source->clear();
            return true;
        }
    }
    for (const auto& p : kPrefixed) {
        const size_t n = std::strlen(p.prefix);
        if (std::strncmp(value, p.prefix, n) == 0 && value[n] != '\0') {
            *kind = p.kind;
            source->assign(value + n);
            return true;
        }
    }
    return false;
}

bool known(const char* attribute) {
    for (const vxadi_entry_t* e = g_list; e != nullptr; e = e->next) {
        if (e->attribute == attribute) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t vxadi_load() {
    const config_stanza_entries& stanza = vx_cfg.azn_decision_info;
    for (uint32_t i = 0; stanza.entries != nullptr && i < stanza.count; ++i) {
        const config_stanza_entry& entry = stanza.entries[i];
        const char* key = entry.name != nullptr ? entry.name : "";
        const char* value = entry.value != nullptr ? entry.value : "";
        uint32_t kind = 0;
        std::string source;
        if (*value == '\0' || known(key) || !parse_source(value, &kind, &source)) {
            VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, kBadEntryLog, "%s%s%s", kStanza,
                      key, value);
            vx_config_log_place(kStanza, key, value, VRW_SVC_ERROR);
            return VX_ADI_BAD_ENTRY;
        }
        g_list = new vxadi_entry_t{kind, key, std::move(source), g_list};
    }
    return 0;
}

void vxadi_free() {
    while (g_list != nullptr) {
        vxadi_entry_t* next = g_list->next;
        delete g_list;
        g_list = next;
    }
}

const vxadi_entry_t* vxadi_entries() { return g_list; }
