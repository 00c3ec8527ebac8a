// Sealed secrets: a text encrypted and authenticated with AES-256-GCM under a 32-byte key,
// written as a prefix and base64(iv | ciphertext | tag). The toolkit seals its stashes with
// them; the class library (platform/ksz/secret.h) builds the configuration's obfuscated values
// on them, and other layers seal their own secrets under their own keys.
#pragma once

#include <string>
#include <string_view>

// The 32 key bytes of a key file holding 64 hexadecimal digits (blanks around them ignored).
bool ks_read_secret_key_file(const std::string& path, std::string* key);

bool ks_seal_secret(std::string_view key, std::string_view clear, std::string_view prefix,
                    std::string* sealed);
// False for a text without the prefix, a wrong key or any changed byte.
bool ks_unseal_secret(std::string_view key, std::string_view sealed, std::string_view prefix,
                      std::string* clear);
