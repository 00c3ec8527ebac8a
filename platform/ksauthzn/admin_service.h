// Administration services of the runtime: plug-ins that offer administration tasks
// (README.md, "Administration services"). The runtime starts them with azn_initialize, after the
// external services, and stops them first in azn_shutdown; in between the host hands them the
// tasks its own commands do not take (ksazn_admin_perform_task) and asks for their task lists
// (ksazn_admin_get_tasklist).
#pragma once

#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

namespace ksazn {

// The services' lines "name = library [arguments]": the azn_init_admin_svc values of the
// initialisation list, then the entries of the configuration file's [aznapi-admin-services]
// stanza (cfg_file may be empty).
std::vector<std::string> admin_service_lines(azn_attrlist_h_t init_data,
                                             const std::string& cfg_file);
// Loads and starts the services of the lines, each with an initial list holding
// azn_init_cfg_file and azn_server_name (from init_data, else the configuration file's
// [aznapi-configuration] azn-server-name, else empty). The first that cannot be loaded or
// started stops the others again and gives its status (a loading failure: minor
// KSAZN_E_ADMIN_SVC).
azn_status_t start_admin_services(const std::vector<std::string>& lines,
                                  azn_attrlist_h_t init_data, const std::string& cfg_file);
// Shuts every service down once no task runs in it any more.
void stop_admin_services();

}  // namespace ksazn
