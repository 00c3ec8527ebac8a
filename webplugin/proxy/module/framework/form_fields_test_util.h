// What a browser does with a login page, for the tests and the fuzz target: reads the values
// of its fields (HTML-unescaped) and posts fields form-encoded.
#pragma once

#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "webplugin/core/html/html.h"

namespace gtw_form_fields {

// The hidden fields of a sent page, as a browser reads their values.
inline std::map<std::string, std::string> hiddenFields(const std::string& page) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while ((pos = page.find("name=\"", pos)) != std::string::npos) {
        pos += 6;
        size_t end = page.find('"', pos);
        std::string name = page.substr(pos, end - pos);
        size_t v = page.find("value=\"", end);
        size_t close = page.find('>', end);
        if (v == std::string::npos || v > close)
            continue;
        v += 7;
        std::string raw = page.substr(v, page.find('"', v) - v);
        GTWString text;
        GTWHTML::unescape(GTWStringRef(raw.c_str()), &text);
        out[name] = std::string(text.getData(), text.getLen());
    }
    return out;
}

// application/x-www-form-urlencoded, as a browser writes it.
inline std::string formEncode(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        for (const std::string* s : {&name, &value}) {
            for (unsigned char c : *s) {
                if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                    out += static_cast<char>(c);
                } else if (c == ' ') {
                    out += '+';
                } else {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    out += hex;
                }
            }
            if (s == &name)
                out += '=';
        }
    }
    return out;
}

}  // namespace gtw_form_fields
