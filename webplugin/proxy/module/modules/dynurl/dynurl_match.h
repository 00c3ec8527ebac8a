// Matching of the dynamic-URL module: a request's text (its normalised path, then "?" and the
// query when it has one) in 16-bit characters against the patterns, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-8 into 16-bit characters; false for a text that is not UTF-8.
bool gtw_dynurl_utf16(std::string_view text, std::u16string* out);
// The matching text of a request; query null when the request has none. false for a path or
// query that is not UTF-8.
bool gtw_dynurl_text(std::string_view path, const std::string_view* query, std::u16string* out);
// The index of the first pattern the text matches (wildmat over 16-bit characters, the whole
// text, with case); -1 when none does.
int gtw_dynurl_first_match(const std::vector<std::u16string>& patterns, const std::u16string& text);
