/* The configuration record through which the SOAP layer and its users read settings: the
 * runtime's configuration-access operations (of which the layer uses the first two: read an
 * entry, free its values), the context handed back to them (the configuration file), the
 * stanza and the qualifier. The record does not own its texts. The header serves C callers. */
#pragma once

#include "webruntime/webcore/config_iface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vrw_soap_config_interface_t {
    const ksw_config_interface_s* ops;
    const char* context;
    const char* stanza;
    const char* qualifier;
} vrw_soap_config_interface_t;

/* The entry operation that services hand to the layer for their cluster stanzas: the stanza
 * file's entry ("stanza:qualifier" when a qualifier is given), each value stored sealed
 * (platform/ksz/secret.h) handed on in clear, never in its sealed form. False when the entry
 * is missing or no value of it can be read. */
bool vrw_soap_load_entry_unsealed(const char* file, const char* stanza, const char* qualifier,
                                  const char* key, char*** values, int flag);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>

// The values of an entry: 0 with the values, 1 when the entry is missing or empty, 2 when the
// record's reading operations cannot be used. The value list is freed here.
int vrw_soap_config_values(const vrw_soap_config_interface_t* config, const char* stanza,
                           const char* qualifier, const char* key,
                           std::vector<std::string>* values);
// The first value of an entry, with the same results.
int vrw_soap_config_value(const vrw_soap_config_interface_t* config, const char* stanza,
                          const char* qualifier, const char* key, std::string* value);
// The line that follows a message about an entry of the record's file (its context): the file
// and the entry's line in "stanza:qualifier" when written there, else in "stanza", or the line
// of the stanza that lacks it (config_log_item_place of webruntime/webcore/config_item.h). An
// error says the file is refused (config_mark_refused).
void vrw_soap_config_log_place(const vrw_soap_config_interface_t* config, const char* stanza,
                               const char* qualifier, const char* key, uint32_t attr);
#endif
