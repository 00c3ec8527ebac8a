/*
 * Implements the C configuration interface on top of the typed item loader: a request becomes one
 * config_item for the stanza name built by stanza_name, and the result is an array ended by a
 * null. The load functions hand heap memory to the caller, who gives it back through the release
 * function that stands next to them in the table at the end.
 */
#include "webruntime/webcore/config_iface.h"

#include <cstdlib>
#include <string>

#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Stanza "failover" with qualifier "www1" gives "failover:www1"; a null stanza counts as empty
// text.
std::string stanza_name(const char* stanza, const char* qualifier) {
    std::string name = stanza != nullptr ? stanza : "";
    if (qualifier != nullptr) {
        name += ':';
        name += qualifier;
    }
    return name;
}

}  // namespace

extern "C" bool ksw_load_entry(const char* source, const char* stanza, const char* qualifier,
                               const char* entry, char*** values, int flags) {
    *values = nullptr;
    std::string name = stanza_name(stanza, qualifier);
    // Optional and keep are both 1, so a missing entry logs nothing and leaves *values null.
    // Without keep the loader would store an empty array, which the null test below would take for
    // a find.
    config_item item{CONFIG_ITEM_MULTI, name.c_str(), entry, values, 1, 1};
    bool ok = (flags & 2) != 0 ? config_item_load_literal(source, &item, 1)
                               : config_item_load(source, &item, 1);
    return ok && *values != nullptr;
}

extern "C" void ksw_release_entry_data(char** values) {
    if (values == nullptr) {
        return;
    }
    for (char** v = values; *v != nullptr; ++v) {
        free(*v);
    }
    free(values);
}

extern "C" bool ksw_load_stanza(const char* source, const char* stanza, const char* qualifier,
                                ksw_config_pair** pairs) {
    *pairs = nullptr;
    std::string name = stanza_name(stanza, qualifier);
    config_stanza_entries record{};
    config_item item{CONFIG_ITEM_STANZA, name.c_str(), nullptr, &record, 0, 1};
    if (!config_item_load(source, &item, 1)) {
        return false;
    }
    uint32_t n = static_cast<uint32_t>(record.end - record.entries);
    auto* array = static_cast<ksw_config_pair*>(xmalloc(sizeof(ksw_config_pair) * (n + 1)));
    for (uint32_t i = 0; i < n; ++i) {
        array[i].name = record.entries[i].name;
        array[i].value = record.entries[i].value;
    }
    array[n].name = nullptr;
    array[n].value = nullptr;
    // The pairs have taken over the strings, so just the array that held them is freed.
    free(record.entries);
    *pairs = array;
    return true;
}

extern "C" void ksw_release_stanza_data(ksw_config_pair* pairs) {
    if (pairs == nullptr) {
        return;
    }
    for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
        free(p->name);
        free(p->value);
    }
    free(pairs);
}

extern "C" const ksw_config_interface_s ksw_stanza_config_interface = {
    ksw_load_entry, ksw_release_entry_data, ksw_load_stanza, ksw_release_stanza_data};
