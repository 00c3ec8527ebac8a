// Parsing of [local-response-macros].
#include "reverseproxy/daemon/templates/redirect_settings.h"

#include <cstring>

#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kConfigError = 0x38CF0132;  // NTXWA0306E Error in configuration file: %s
constexpr const char* kStanza = "local-response-macros";

redirect_settings g_settings;

void finish_names() {
    std::string& op = g_settings.args[MACRO_KSX_OP];
    if (op.empty()) {
        op = "KSX_OP";
    }
    g_settings.error_marker = "?" + op + "=error";
}

// "HTTPHDR{name}:arg" or "CREDATTR{name}:arg": false when the value has no "{" before its "}".
bool parse_named(const std::string& value, const char* prefix,
                 std::vector<std::pair<std::string, std::string>>* list) {
    size_t open = value.find('{');
    size_t close = value.find('}');
    if (open == std::string::npos || open > close) {
        return false;
    }
    std::string name = value.substr(open + 1, close - open - 1);
    size_t colon = value.find(':');
    std::string arg = colon != std::string::npos ? value.substr(colon + 1) : std::string();
    if (arg.empty()) {
        arg = std::string(prefix) + "_" + name;
    }
    list->emplace_back(name, arg);
    return true;
}

}  // namespace

const redirect_settings& custom_redirect_settings() {
    return g_settings;
}

const std::string& custom_redirect_op_name() {
    return g_settings.args[MACRO_KSX_OP];
}

const std::string& custom_redirect_error_marker() {
    return g_settings.error_marker;
}

void custom_redirect_macro_init(config_stanza_entries* macros, const char* path) {
    g_settings = redirect_settings{};
    if (macros == nullptr || macros->count == 0 || macros->entries == nullptr) {
        finish_names();
        return;
    }
    for (config_stanza_entry* e = macros->entries; e != macros->end; ++e) {
        std::string value = e->value != nullptr ? e->value : "";
        if (value.empty()) {
            continue;
        }
        bool header = value.rfind("HTTPHDR", 0) == 0 && value.find('}') != std::string::npos;
        bool attr = !header && value.rfind("CREDATTR", 0) == 0 &&
                    value.find('}') != std::string::npos;
        if (header || attr) {
            if (!parse_named(value, header ? "HTTPHDR" : "CREDATTR",
                             header ? &g_settings.headers : &g_settings.credattrs)) {
                VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kConfigError, "%s", kStanza);
                config_log_item_place(path, kStanza, e->name, e->value, VRW_SVC_ERROR);
                // Parsing ends here: the redirect passes no macros.
                std::string op = g_settings.args[MACRO_KSX_OP];
                g_settings = redirect_settings{};
                g_settings.args[MACRO_KSX_OP] = op;
                finish_names();
                return;
            }
            continue;
        }
        size_t colon = value.find(':');
        std::string part = value.substr(0, colon);
        uint32_t id = 0;
        // The first macro whose name begins with the part; an empty part names none (nor the
        // back link's hider, which is a page's).
        for (uint32_t i = 1; !part.empty() && i <= MACRO_KSX_OP; ++i) {
            if (strncmp(MacroList::IdToName(i), part.c_str(), part.size()) == 0) {
                id = i;
                break;
            }
        }
        if (id == 0) {
            std::string text = std::string("[") + kStanza + "] " + value;
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kConfigError, "%s", text.c_str());
            config_log_item_place(path, kStanza, e->name, e->value, VRW_SVC_ERROR);
            continue;
        }
        std::string arg = colon != std::string::npos ? value.substr(colon + 1) : std::string();
        g_settings.args[id] = arg.empty() ? MacroList::IdToName(id) : arg;
    }
    g_settings.enabled = true;
    finish_names();
}

void custom_redirect_init(const char*, uint32_t, config_stanza_entries* macros,
                          const char* path) {
    custom_redirect_macro_init(macros, path);
}
