// Reading a configuration request's stanza (ksw_cdas_config) from C++: a key's first value
// and yes/no switches. The token makers' readers add their own number rules on top.
#pragma once

#include <strings.h>

#include <string>

#include "webruntime/webcore/config_iface.h"

struct KswCdasReader {
    const ksw_cdas_config* request;
    const char* stanza;
    const char* qualifier;

    // The key's first value; false when it is missing.
    bool first(const char* key, std::string* value) const {
        char** values = nullptr;
        bool found = request->ops->load_entry(request->source, stanza, qualifier, key, &values, 1);
        bool have = found && values != nullptr && values[0] != nullptr;
        if (have) {
            *value = values[0];
        }
        if (values != nullptr) {
            request->ops->release_entry_data(values);
        }
        return have;
    }

    // "true" or "yes" (any case) is on; another value off; a missing key the fallback.
    bool boolean(const char* key, bool fallback) const {
        std::string v;
        if (!first(key, &v)) {
            return fallback;
        }
        return strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "yes") == 0;
    }
};
