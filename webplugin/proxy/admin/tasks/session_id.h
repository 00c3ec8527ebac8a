// The session id of "terminate session": "<base64 of the issuing server's name>_<key>", or
// the key alone, percent-encoded unless use-uri-encoded-session-id is off.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/buffers/string.h"

inline constexpr uint32_t GTW_S_BAD_SESSION_ID = 0x35F023E6;
inline constexpr uint32_t GTW_S_OTHER_SERVER_SESSION_ID = 0x35F02479;

// The session key the typed id names. 0; GTW_S_BAD_SESSION_ID for a bad percent-encoding;
// GTW_S_OTHER_SERVER_SESSION_ID when the id names a server other than ownServer (any name
// passes when ownServer is null); a base64 decoder's failure as it is.
uint32_t gtw_admin_session_key(const GTWStringRef& typed, bool uriEncoded, const char* ownServer,
                               std::string* key);
