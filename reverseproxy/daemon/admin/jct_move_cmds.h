// The commands that move the junction database between servers and bring it into effect:
// "export" hands every junction file to the client as result attributes, "import" writes the
// junction files it receives as input attributes and reloads the junction tables, "reload"
// only reloads them. The attributes: "version" (one value), and per junction the i-th value
// of "junction points" (the point, or a virtual-host label) with the i-th of "junction data"
// (the whole file).
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/admin/admin_cmd.h"

struct jct_reload_result;

// Registers export (hidden), import (hidden) and reload, in that order; 0.
uint32_t registerJuncMigCmds(CommandHandler* handler);

// The outcome of a reload as a command answers it: each skipped table kind's warning text on
// a line of its own; a load's failure as its text, a line break and NTXWA1224E's text. The
// reload's status.
uint32_t jct_cmd_report_reload(const jct_reload_result& record, const char* locale,
                               expbuf* out);
