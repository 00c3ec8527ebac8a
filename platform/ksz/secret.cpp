// The obfuscated configuration values.
#include "platform/ksz/secret.h"

#include "platform/ksutil/settings.h"

// substr clips at the end of the value, so one shorter than the 7-character prefix, even an empty
// one, compares unequal instead of throwing.
bool ks_is_obfuscated(std::string_view value) {
    return value.substr(0, sizeof KS_OBFUSCATED_PREFIX - 1) == KS_OBFUSCATED_PREFIX;
}

bool ks_obfuscation_key_file(std::string* path) {
    return ks_settings_get("ksz", "obfuscation-key-file", path);
}

namespace {

// Looked up on each call, as no key is kept here; the file is not read when the settings name
// none.
bool obfuscation_key(std::string* key) {
    std::string path;
    return ks_obfuscation_key_file(&path) && ks_read_secret_key_file(path, key);
}

}  // namespace

bool ks_obfuscate_value(std::string_view clear, std::string* stored) {
    std::string key;
    return obfuscation_key(&key) && ks_seal_secret(key, clear, KS_OBFUSCATED_PREFIX, stored);
}

bool ks_deobfuscate_value(std::string_view stored, std::string* clear) {
    std::string key;
    return obfuscation_key(&key) && ks_unseal_secret(key, stored, KS_OBFUSCATED_PREFIX, clear);
}
