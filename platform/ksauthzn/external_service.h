// External authorization services of the runtime: libraries named by absolute path in the
// [ksauthzn] settings, started with the runtime and asked, after the runtime's own decision,
// whenever the object's effective POP names them (README.md, "External services"). The list is
// made by azn_initialize and dropped by azn_shutdown, while no decision runs; a decision holds
// a reference to the service it calls and no lock, so a service may call the runtime again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksauthzn/service_library.h"

namespace ksazn {

struct ExternalService : ServiceLibrary {
    ServiceInitialize initialize = nullptr;
    azn_status_t (*decide)(azn_creds_h_t, const char*, const char*, azn_attrlist_h_t, int32_t*,
                           azn_attrlist_h_t*) = nullptr;
    azn_status_t (*shutdown)(int, char**) = nullptr;
};

// The lines "name /absolute/path [arguments]" of the settings and of the configuration file's
// [ksauthzn] stanza (cfg_file may be empty).
std::vector<std::string> external_service_lines(const std::string& cfg_file);
// Loads and starts the services of the lines; the first that cannot be loaded or started
// stops the others again and gives its status (a loading failure: minor KSAZN_E_EXTERNAL_SVC).
// The services' information entries are added to info (may be null).
azn_status_t start_external_services(const std::vector<std::string>& lines,
                                     azn_attrlist_h_t init_data, azn_attrlist_h_t info);
void stop_external_services();
std::shared_ptr<const ExternalService> find_external_service(const std::string& name);

}  // namespace ksazn
