// Session-data strings from a fuzz input: lines "name<TAB>value". A name of one digit N
// stands for aliases[N], so that short seeds reach the entry names a setData reads.
#pragma once

#include <string>
#include <vector>

#include "webplugin/proxy/module/session/session_data_strings.h"

inline void fuzz_session_strings(const std::string& input, const std::vector<std::string>& aliases,
                                 GTWSessionDataStrings& set) {
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(pos, end - pos);
        pos = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        std::string name = line.substr(0, tab);
        if (name.size() == 1 && name[0] >= '0' && static_cast<size_t>(name[0] - '0') < aliases.size())
            name = aliases[static_cast<size_t>(name[0] - '0')];
        const std::string value = line.substr(tab + 1);
        set.addString(GTWStringRef(name.c_str(), static_cast<int32_t>(name.size())),
                      GTWStringRef(value.c_str(), static_cast<int32_t>(value.size())));
    }
}
