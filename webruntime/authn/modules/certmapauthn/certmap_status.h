// Statuses of the certificate-mapping add-on (the outside components' numbers it reports).
#pragma once

#include <cstdint>

inline constexpr uint32_t CERTMAP_S_OK = 0;
inline constexpr uint32_t CERTMAP_E_GENERAL = 0x13212064;        // no rule file; adapter failure
inline constexpr uint32_t CERTMAP_E_BAD_ARGUMENT = 0x1321206E;   // configuration; bad search text
inline constexpr uint32_t CERTMAP_E_NO_MEMORY = 0x1321206F;
inline constexpr uint32_t CERTMAP_E_CHAUTHTOK = 0x13212076;      // password change refused
inline constexpr uint32_t CERTMAP_E_NO_MATCH = 0x132120CA;       // the certificate maps to no one
inline constexpr uint32_t CERTMAP_E_TOD = 0x132120CE;
inline constexpr uint32_t CERTMAP_M_NO_MATCH = 0x132120DE;       // message: no user for the result
inline constexpr uint32_t CERTMAP_M_BAD_SEARCH = 0x132120E4;     // message: malformed search
inline constexpr uint32_t CERTMAP_E_RULE = 0x1005B3B4;           // rule does not compile or breaks the contract
inline constexpr uint32_t CERTMAP_M_RULE = 0x1005B3B5;
inline constexpr uint32_t CERTMAP_E_XML = 0x1005B3D0;
inline constexpr uint32_t CERTMAP_M_XML = 0x1005B3D1;
inline constexpr uint32_t CERTMAP_E_SEARCH = 0x1005B308;         // search failed, or no value
inline constexpr uint32_t CERTMAP_E_MANY = 0x1005B304;           // more than one entry
inline constexpr uint32_t CERTMAP_S_NOT_SEARCH = 0x389D02FD;     // the result is no registry search
inline constexpr uint32_t CERTMAP_M_FILE_OPEN = 0x38AD52F0;      // "Could not open file (%s, %d)"
inline constexpr uint32_t CERTMAP_M_CONFIG_MISSING = 0x38CF079F;

// PAM codes the entry points answer.
inline constexpr int CERTMAP_PAM_FAILURE = 3;
inline constexpr int CERTMAP_PAM_NOT_SERVED = 9;
