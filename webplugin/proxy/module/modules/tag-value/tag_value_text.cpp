/*
 * Reads a definition text into an attribute and a header name, and makes one header value of many.
 * Both functions keep line breaks out of the request: the parser lets only token characters into
 * the name, the join cuts each value.
 */
#include "webplugin/proxy/module/modules/tag-value/tag_value_text.h"

namespace {

// RFC 9110 token characters.
bool tokenChar(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds capitals onto small letters: 'E' (0x45) becomes 'e' (0x65).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
}

}  // namespace

bool gtw_tag_value_parse(std::string_view text, GTWTagDefinition* out) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size())
        return false;
    const std::string_view header = text.substr(eq + 1);
    for (char c : header)
        if (!tokenChar(static_cast<unsigned char>(c)))
            return false;
    out->attribute.assign(text.substr(0, eq));
    out->header.assign(header);
    return true;
}

std::string gtw_tag_value_join(const std::vector<std::string>& values) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0 && !joined.empty())
            joined += "::";
        const std::string& v = values[i];
        // Without a CR or LF the search gives npos, which append() takes as the whole value.
        joined.append(v, 0, v.find_first_of("\r\n"));
    }
    return joined;
}
