// Copies of the plug-in's strings and string references as standard strings, for code that
// formats messages, builds names or compares texts with the standard library.
#pragma once

#include <string>

#include "webplugin/core/buffers/string.h"

// The text of s (an empty string for an empty or null one).
template <class S>
std::string gtw_std_string(const S& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
