// Stands in for the fourteen command handlers of the administration service (the instance
// selector, the client calls and the texts they print), which are not built yet: each command
// is registered with its usage pattern and line, so that dispatch, the task list and the help
// run, and answers that it could not be completed.
#pragma once

#include <string>

#include "sessionserver/azn_service/ksv_admin_task.h"

class KSVAdminCommandPending : public KSVAdminTaskHandler {
  public:
    KSVAdminCommandPending(std::string pattern, uint32_t usage)
        : KSVAdminTaskHandler(std::move(pattern), usage, command) {}
    uint32_t execute(const std::vector<std::string>&, azn_creds_h_t, const char*,
                     azn_attrlist_h_t, azn_attrlist_h_t) override {
        return 0x38C52147u;  // the server returned no result for the operation
    }
};
