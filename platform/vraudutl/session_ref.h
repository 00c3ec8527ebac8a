// Session references of the audit records. A session identifier is a bearer secret, so the
// records carry only a keyed digest of it: the first 8 bytes of HMAC-SHA-256 of the identifier,
// as 16 lower-case hex digits. It cannot be turned back into the identifier or guessed from it
// without the key, and it is the same for every record of one session under one key.
//
// The key is one per process: the one set with VRAuditSetSessionKey (the same for every start
// and every server that shares it, so one session's records match across restarts and
// servers), or else 32 random bytes drawn on first use and kept for the life of the process.
// The crypto context is the caller's (the web runtime's process-wide one), so that the digest
// and the draw follow its FIPS-approved mode.
#pragma once

#include <string>

#include "platform/trvkit/icc.h"

// The configured key, or null / "" for none: the process's random key is used then (drawn
// once; a key set and later unset falls back to it).
void VRAuditSetSessionKey(const char* key);

// The reference of session_id; "" for a null identifier or when the digest cannot be made
// (no context, the generator or the digest failing).
std::string VRAuditSessionRef(ICC_t* ctx, const char* session_id);
