// The fourteen commands of the administration service: each reads its words, asks a session
// management server instance through the administration client and turns the answer into
// text lines for the administrator (one results entry). They share the process's instance
// handle manager: every command's start initialises it (the first one reads
// ksksvclicfg.conf from the installation's etc directory) and every stop releases it.
#pragma once

#include <cstdint>
#include <string>

#include "sessionserver/azn_service/ksv_admin_task.h"

class KSVAdminCLITaskHandler : public KSVAdminTaskHandler {
  public:
    KSVAdminCLITaskHandler(std::string pattern, uint32_t usageMessage)
        : KSVAdminTaskHandler(std::move(pattern), usageMessage, command) {}
    uint32_t initialize() override;
    uint32_t shutdown() override;
};

// The command of row 0 to 13 of the command table, with its pattern and usage line.
KSVAdminTaskHandler* ksv_admin_make_command(int row, std::string pattern, uint32_t usage);

// A command's result for the runtime: 0, 72 (data not available, invalid request parameter),
// 42 (not authorized), 1 for any other failure (its text goes to the administrator).
uint32_t ksv_admin_map_status(uint32_t status);
