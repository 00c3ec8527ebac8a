#include "reverseproxy/utils/cfgfile/config_interface.h"

namespace {

// With a qualifier, [stanza:qualifier] first (a missing entry there is no error), then
// [stanza] with the caller's flags.
bool load_qualified_entry(const char* source, const char* stanza, const char* qualifier,
                          const char* entry, char*** values, int flags) {
    if (qualifier != nullptr && ksw_load_entry(source, stanza, qualifier, entry, values, flags)) {
        return true;
    }
    return ksw_load_entry(source, stanza, nullptr, entry, values, flags);
}

const ksw_config_interface_s kQualified = {load_qualified_entry, ksw_release_entry_data,
                                           ksw_load_stanza, ksw_release_stanza_data};

}  // namespace

extern "C" const ksw_config_interface_s* ksweb_get_config_interface(void) {
    return &ksw_stanza_config_interface;
}

extern "C" const ksw_config_interface_s* ksweb_get_qualified_config_interface(void) {
    return &kQualified;
}
