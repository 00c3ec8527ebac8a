// The server password drawn for a new instance's registration.
#pragma once

#include <optional>
#include <string>

namespace vrwebcfg {

// 8 to 20 characters of a-z, A-Z and 0-9 from the system's random source, each drawn without
// bias, with a small letter at index 2, a digit at 4 and a capital at 6. None when the random
// source fails.
std::optional<std::string> generatePassword();

}  // namespace vrwebcfg
