// Stand-in for gtw_ls_cmd_generate_xml and gtw_ls_cmd_parse_xml of the web-server
// configuration subsystem, until "Apache configuration and site-list lines" brings them: the
// XML text of one listed object, <Object Type="%d" Description="%s" Attachable="%s">%s</Object>,
// with every text escaped, and the reader of exactly such a line.
#pragma once

#include <cstdint>
#include <string>

// Kinds: 0 directory, 1 virtual directory (both Type 4), 2 program (3), 3 file (2).
std::string gtw_ls_cmd_generate_xml(const std::string& name, int type, bool attachable);
// The fields of one line as the writer makes it: 0, or 0x35F02035 for any other text (a name
// or description over 250 characters, an empty name, an escape the writer does not make).
uint32_t gtw_ls_cmd_parse_xml(const std::string& line, std::string* name, int* type,
                              bool* attachable, std::string* description);
