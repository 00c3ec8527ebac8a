// Request data for the policy's rules: which part of the request a container name reads
// ("VRVX_qs_" query argument, "VRVX_hd_" header, "VRVX_pb_" form field of a POST body, compared
// with case) and the XML text of its values, one "<name>escaped value</name>" element each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class GTWRulesADISource { none, query, header, body };

// The source of a container; none for a name without a known prefix or without an item.
GTWRulesADISource gtw_rules_adi_source(std::string_view container);
// Appends the element of one value; the value's five XML specials become entities and control
// characters XML cannot carry become "?", so the text is always well-formed.
void gtw_rules_adi_append(std::string* xml, std::string_view container, const char* value,
                          size_t length);
// Adds the name to the list of missing containers, joined by ", " (no quotes: the server log
// escapes a quote in a message's argument).
void gtw_rules_adi_note_missing(std::string* list, std::string_view container);
