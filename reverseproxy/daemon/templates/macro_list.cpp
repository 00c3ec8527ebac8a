// The macro names and one page's values.
#include "reverseproxy/daemon/templates/macro_list.h"

#include <cstring>
#include <string_view>

namespace {

constexpr const char* kNames[MACRO_COUNT] = {
    nullptr,      "USERNAME",   "ERROR",       "ERROR_CODE",      "ERROR_TEXT",
    "LOCATION",   "METHOD",     "URL",         "REFERER",         "BACK_URL",
    "BACK_NAME",  "HOSTNAME",   "HTTP_BASE",   "HTTPS_BASE",      "STEPUP",
    "BASICAUTHN", "TOKENAUTHN", "AUTHNLEVEL",  "CERTAUTHN",       "FAILREASON",
    "EAIAUTHN",   "REFERER_ENCODED", "URL_ENCODED", "PROTOCOL",   "OLDSESSION",
    "EXPIRE_SECS", "HTTPHDR",   "CREDATTR",    "KSX_OP",          "BACK_LINK",
};

}  // namespace

void MacroList::get(uint32_t id, std::string& out) const {
    if (contains(id)) {
        out = m_values[id];
    } else {
        out.clear();
    }
}

const char* MacroList::get(uint32_t id) const {
    return contains(id) ? m_values[id].c_str() : nullptr;
}

bool MacroList::contains(uint32_t id) const {
    return id > 0 && id < MACRO_COUNT && m_set[id];
}

void MacroList::set(uint32_t id, const char* text) {
    if (id == 0 || id >= MACRO_COUNT) {
        return;
    }
    m_set[id] = text != nullptr;
    if (text != nullptr) {
        m_values[id] = text;
    } else {
        m_values[id].clear();
    }
}

// The names are a constant table: there is nothing to allocate, so the map always exists.
uint32_t MacroList::init() {
    return 0;
}

uint32_t MacroList::nameToId(const char* name, size_t length) {
    if (name == nullptr) {
        return 0;
    }
    std::string_view wanted(name, length);
    for (uint32_t id = 1; id < MACRO_COUNT; ++id) {
        if (wanted == kNames[id]) {
            return id;
        }
    }
    return 0;
}

uint32_t MacroList::nameToId(const char* name) {
    return name != nullptr ? nameToId(name, strlen(name)) : 0;
}

const char* MacroList::IdToName(uint32_t id) {
    return id > 0 && id < MACRO_COUNT ? kNames[id] : nullptr;
}
