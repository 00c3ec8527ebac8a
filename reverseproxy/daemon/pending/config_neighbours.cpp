// Stand-ins for the configuration load's neighbours that are not built yet (see the header).
#include "reverseproxy/daemon/pending/config_neighbours.h"

#include <cstring>

#include "platform/vraudutl/trace.h"

uint32_t ICAPServerTable_load(const char*) {
    return 0;
}
void compresscheck_init(config_stanza_entries*, config_stanza_entries*) {}
void custom_redirect_init(const char*, uint32_t, config_stanza_entries*) {}
uint32_t HTTPTransformationEngine_initialize(config_stanza_entries*) {
    return 0;
}
void HTTPTransformationEngine_initTrace() {
    static ks_trace_component_public* trace = nullptr;
    if (trace == nullptr) {
        ks_trace_register_component("ksweb.http.transformation", &trace);
    }
}
uint32_t VXAuthChallengeRules_validate(const char*) {
    return 0;
}
uint32_t vrw_initialize_failover_handle2(const char*, const void*, const char*, int, int) {
    return 0;
}

// The response-page templates' macro list: the names the response headers may carry.
int MacroList_nameToId(const char* name) {
    static const struct {
        const char* name;
        int id;
    } kMacros[] = {{"USERNAME", 1}, {"ERROR_CODE", 3}, {"ERROR_TEXT", 4}, {"AUTHNLEVEL", 17}};
    for (const auto& m : kMacros) {
        if (strcmp(m.name, name) == 0) {
            return m.id;
        }
    }
    return -1;
}
void MacroList::set(uint32_t id, const char* text) {
    if (id == 0 || id >= MACRO_COUNT) {
        return;
    }
    m_set[id] = text != nullptr;
    m_values[id] = text != nullptr ? text : "";
}

bool MacroList::contains(uint32_t id) const { return id > 0 && id < MACRO_COUNT && m_set[id]; }

const char* MacroList::get(uint32_t id) const {
    return contains(id) ? m_values[id].c_str() : nullptr;
}

unsigned long MacroList_init() { return 0; }

// The authentication subsystem's trigger-URL set-up.
void setupEAITriggers(config_stanza_entries*) {}
