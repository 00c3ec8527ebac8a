// Install root and the settings file that stands in for the Windows registry.
//
// The install root is the build's KS_INSTALL_ROOT unless the environment
// variable KS_INSTALL_ROOT (non-empty) names another. The settings file is
// <install root>/etc/ks-settings.conf, or the file that KS_SETTINGS_FILE names.
// It is a stanza file:
//
//   # comment
//   [registry]
//   SOFTWARE\Kelvani\Sentrix Vexgard\7.0.0\Path = /opt/vexgard
//   [ksutil]
//   compliance = fips
//
// Every value can be overridden by the environment variable
// KS_<STANZA>_<KEY> (see ks_settings_env_name); an empty variable removes the
// value. The file is read once and kept; ks_settings_reload reads it again.
#pragma once

#include <string>
#include <string_view>

// Registry key whose "Path" is the root that ks_get_path resolves against.
inline constexpr char KS_UTILITIES_REGISTRY_KEY[] = "SOFTWARE\\Kelvani\\Kelvani Security Utilities";

// The install root, without a trailing "/"; empty when none is known.
std::string ks_install_root();

// Path of the settings file in use.
std::string ks_settings_file_path();

// The environment variable that overrides [stanza] key: "KS_", the stanza, "_"
// and the key, each upper-cased with every run of other characters than
// letters and digits turned into one "_" (leading and trailing ones dropped).
// [registry] "SOFTWARE\Kelvani\Sentrix Vexgard\7.0.0\Path" gives
// KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH.
std::string ks_settings_env_name(std::string_view stanza, std::string_view key);

// The value of [stanza] key: the environment variable first, then the file
// (stanza names exact, keys without regard to ASCII case; the first entry of a
// repeated key). False when neither has a non-empty value.
bool ks_settings_get(std::string_view stanza, std::string_view key, std::string* value);

// Reads the settings file again (after it or KS_SETTINGS_FILE changed).
void ks_settings_reload();

// A registry string value: [registry] "<key>\<value name>". A "Path" value that
// is set nowhere defaults to the install root. "/" and "\" in key are the same.
bool ks_registry_get_string(std::string_view key, std::string_view value_name, std::string* value);
inline bool ks_registry_get_path(std::string_view key, std::string* value) {
    return ks_registry_get_string(key, "Path", value);
}
