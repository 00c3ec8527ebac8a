// Conversions between UTF-8 and UTF-16 (the wide text of the Windows-shaped layers). Invalid
// sequences and lone surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::u16string ks_utf8_to_utf16(std::string_view text);
std::string ks_utf16_to_utf8(std::u16string_view text);
