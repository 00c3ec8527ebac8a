// Stand-in for gtw_ls_cmd_generate_xml of the web-server configuration subsystem, until
// "Apache configuration and site-list lines" brings it: the XML text of one listed object,
// <Object Type="%d" Description="%s" Attachable="%s">%s</Object>, with every text escaped.
#pragma once

#include <string>

// Types: 0 directory, 1 virtual directory, 2 program, 3 file.
std::string gtw_ls_cmd_generate_xml(const std::string& name, int type, bool attachable);
