// Sealed secrets of the class library (ks_seal_secret and its kin, which the toolkit layer
// below provides) and the configuration's obfuscated values: sealed texts with the prefix
// "{ksobf}" under the key file that the settings name ([ksz] obfuscation-key-file, 64
// hexadecimal digits); the programs that store values obfuscate them with ks_obfuscate_value,
// the readers turn them back with ks_deobfuscate_value. Other layers seal their own secrets
// under their own keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/trvkit/sealed_secret.h"

inline constexpr char KS_OBFUSCATED_PREFIX[] = "{ksobf}";

// The obfuscation key file that the settings name; false when none is named.
bool ks_obfuscation_key_file(std::string* path);
// True when the value is in the obfuscated form.
bool ks_is_obfuscated(std::string_view value);
// Under the settings' obfuscation key; false when no usable key is configured.
bool ks_obfuscate_value(std::string_view clear, std::string* stored);
bool ks_deobfuscate_value(std::string_view stored, std::string* clear);
