// The junction commands of the administration frame: create, add, remove, delete, list,
// listremote, show, throttle, offline and online, each in the standard form (a junction point
// such as /app) and the "virtualhost" form (a virtual-host junction label). They build and
// read junction definitions and leave the table work to the junction tables service.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"

struct JunctionServerRecord;

// Registers the twenty parsers; 0.
uint32_t registerJunctionCmds(CommandHandler* handler);

// The operand (argument 1, or 2 in the virtual-host form): 0, or the status after its message
// when it is missing, a point without "/" or a label with one.
uint32_t jct_cmd_point_operand(const KSWTokenList& arguments, const char* locale, bool virtualHost,
                               expbuf* out, std::string* point);
// The failure block: the message, a line break, the text of the status, a line break.
void jct_cmd_print_failure(uint32_t message, uint32_t status, const char* locale, expbuf* out);
// The protected object of a junction command: the point, "/@" and the label, or "/" for an
// operand that is missing or not valid.
std::string jct_cmd_object_name(const KSWTokenList& arguments);
// A port: decimal digits only, 1 to 65535.
bool jct_parse_port(const std::string& text, uint32_t* port);
// The junction file's text as show answers it in "xml_data": the passwords of mutual
// authentication by basic authentication and of the ZORB key file masked.
std::string jct_mask_secrets(std::string xml);
