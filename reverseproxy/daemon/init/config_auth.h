// Decoding of the authentication-mechanism settings and of the header-mapping settings during
// the configuration load: which mechanism is offered on which protocol, the certificate fields
// passed to external authentication, the identity headers of [header-names] and the response
// headers that carry page macros or credential attributes. All fill vx_derived.
#pragma once

#include <cstdint>

void config_parse_eai_data();
void config_parse_auth_protocols();
void config_check_eai();
void config_check_failover_attributes(const char* path);
void config_parse_header_names();
// 0, or the macro list's failure status; a faulty value ends the process (NTXWA2023E).
uint32_t config_parse_rsp_header_macros();
