// Sealed secrets of the class library: a text encrypted and authenticated with AES-256-GCM
// under a 32-byte key, written as a prefix and base64(iv | ciphertext | tag). The
// configuration's obfuscated values are such texts with the prefix "{ksobf}" under the key
// file that the settings name ([ksz] obfuscation-key-file, 64 hexadecimal digits); the
// programs that store values obfuscate them with ks_obfuscate_value, the readers turn them
// back with ks_deobfuscate_value. Other layers seal their own secrets under their own keys.
#pragma once

#include <string>
#include <string_view>

inline constexpr char KS_OBFUSCATED_PREFIX[] = "{ksobf}";

// The 32 key bytes of a key file holding 64 hexadecimal digits (blanks around them ignored).
bool ks_read_secret_key_file(const std::string& path, std::string* key);

bool ks_seal_secret(std::string_view key, std::string_view clear, std::string_view prefix,
                    std::string* sealed);
// False for a text without the prefix, a wrong key or any changed byte.
bool ks_unseal_secret(std::string_view key, std::string_view sealed, std::string_view prefix,
                      std::string* clear);

// True when the value is in the obfuscated form.
bool ks_is_obfuscated(std::string_view value);
// Under the settings' obfuscation key; false when no usable key is configured.
bool ks_obfuscate_value(std::string_view clear, std::string* stored);
bool ks_deobfuscate_value(std::string_view stored, std::string* clear);
