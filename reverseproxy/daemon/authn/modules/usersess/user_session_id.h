// User session identifiers: the printable name of a session's cache key that back ends
// receive (credential attribute "tagvalue_user_session_id") and administrators or an EAI
// application hand back to end or find that session. Its form is
//   B64(server name + NUL) "_" B64(record) [":" replica set]
// where the record is creation time, key type (+0x1000 for a switched user), length n, two
// reserved fields (24 bytes, big-endian) and n identifier bytes. The identifier bytes are the
// key's internal identifier sealed with AES-256-GCM under the key file of [session]
// user-session-id-key-file (shared by the instances), so the identifier never carries the
// session secret and a changed byte is refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

class VXCacheKey;

inline constexpr unsigned long USERSESS_BAD_ID = 0x38983156;     // NTXAD0342E
inline constexpr unsigned long USERSESS_NO_SESSION = 0x38983159; // NTXAD0345E
inline constexpr uint32_t USERSESS_SWITCHED_USER = 0x1000;

// Reads the sealing key: the key file of [session] user-session-id-key-file (64 hexadecimal
// digits); without one a random key of this process (identifiers then name sessions of this
// instance only). A named file that cannot be read: NTXAD0342E, status non-zero.
void usersess_init(unsigned long* status);
// Tests: the sealing key itself (32 bytes), or a new random one with an empty text.
void usersess_set_key(const std::string& key);

// The identifier of a key (empty when it cannot be built).
void user_session_id_from_key(VXCacheKey* key, int switchedUser, std::string* text);
// Stores the identifier (with ":" and the replica set when [session]
// user-session-ids-include-replica-set is on) unless the credential has one.
void set_user_session_id_attr(azn_creds_h_t creds, int switchedUser, VXCacheKey* key);
// set_user_session_id_attr for a session that is no switched user's.
void usersess_set_user_session_id(VXCacheKey* key, azn_creds_h_t creds);
// The key named by the part after the "_" (B64 record [":" replica set]); null with
// 0x38983156 for a malformed or altered identifier, or the cache's failure.
VXCacheKey* user_session_id_to_key(const char* text, unsigned long* status);
// Ends the session named by a whole identifier (the server-name part up to the first "_" is
// dropped) or by the part after it: 0, 0x38983156 or 0x38983159.
unsigned long terminateUserSession(const char* text);
