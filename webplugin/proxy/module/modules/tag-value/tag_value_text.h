// The texts of the tag/value module: a definition of the policy's "HTTP-Tag-Value" attribute
// ("attribute=header") and the header value made of an attribute's values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct GTWTagDefinition {
    std::string attribute;  // the credential attribute, without the host's prefix
    std::string header;     // the request header that carries its values
};

// Splits a definition at its first "="; false for one without "=", with an empty side, or
// whose header part is no header name (an HTTP token).
bool gtw_tag_value_parse(std::string_view text, GTWTagDefinition* out);
// The values joined by "::", each cut at its first CR or LF; a separator goes before each
// further value once the text is not empty ("a", "", "b" give "a::::b"; "", "b" give "b").
std::string gtw_tag_value_join(const std::vector<std::string>& values);
