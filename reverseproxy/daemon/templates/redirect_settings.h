// The local response redirect's settings, parsed once from [local-response-macros] and only
// read afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/templates/macro_list.h"

struct redirect_settings {
    // The query argument name of each macro id, empty when the macro is not passed; that of
    // MACRO_KSX_OP is the operation's.
    std::string args[MACRO_COUNT];
    // Request headers and credential attributes passed, as (name, argument name), in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> credattrs;
    std::string error_marker;  // "?", the operation's argument name, "=error"
    bool enabled = false;      // the stanza was parsed: the macros are passed
};

const redirect_settings& custom_redirect_settings();
