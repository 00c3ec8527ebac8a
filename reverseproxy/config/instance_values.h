// The values that tie an instance file to its instance and to the wizard's answers, and where
// the instance's logs go: under the installation directory, or under the runtime's common log
// directory when one is configured.
#pragma once

#include <optional>
#include <string>

#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/cfg_io.h"

namespace vrwebcfg {

// Writes the instance's values into its file (the runtime LDAP file gets the LDAP SSL port);
// the key-file password is stored obfuscated. Then the log locations: the common directory's
// when the runtime file names one (its properties file `commonProps`), else the installation
// directory's. False at the first write that fails; what was written stays.
bool setCfgValues(WebConfigIO& io, const CfgValues& values, const std::string& commonProps);

// The common log directory of the runtime for the instance file (see setCfgValues).
bool applyCommonLogDir(const CfgValues& values, const std::string& confFile,
                       const std::string& commonProps);
// kelvani_common_dir of the properties file; none (routed) when the file is missing, cannot
// be read or has an empty value.
std::optional<std::string> getCommonLogDir(const std::string& propertiesFile);
// Points the instance's logs under <common>/NTX/logs and records the directory.
bool setCommonLogLocations(const std::string& commonDir, const std::string& confFile);
// As setCommonLogLocations for the new directory, copying the instance's logs over from the
// old one and then removing its old per-instance directory.
bool moveCommonLogs(const std::string& oldCommonDir, const std::string& newCommonDir,
                    const std::string& confFile);

}  // namespace vrwebcfg
