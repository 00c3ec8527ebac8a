// The daemon's configuration upgrade steps: one KSVXUpgradeModule per kind of change, registered
// with the upgrade manager in their fixed order; each runs for the releases that need it.
#pragma once

#include "reverseproxy/utils/cfgfile/upgrade_manager.h"

// Adds every step to the manager (which owns them) in run order.
void config_register_upgrades(KSVXUpgradeManager& manager);
