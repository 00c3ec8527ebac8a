// Placeholder formatting: a percent sign and a key character in a pattern stand for the value
// at that key character's index.
#pragma once

#include "webplugin/core/buffers/string.h"

// UTF-8 pattern; the output is replaced. False when memory ran out.
bool gtw_format_string(GTWStringRef& pattern, const char* keys, GTWStringRef* values,
                       GTWString& output);
// The same over local-code-page text.
bool gtw_format_lcp_string(GTWLCPStringRef& pattern, const char* keys, GTWLCPStringRef* values,
                           GTWLCPString& output);
