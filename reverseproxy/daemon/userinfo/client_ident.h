// Client identity: who is on the other side of a request (the kind of client, the port and
// address it came to and from, the request's credential and the session's) and what
// back-end identity headers, CGI variables, logs and audit records derive from it (user name,
// registry name, client address, groups), plus the access check of administration tasks.
// The record owns its request credential (deleted when replaced and when the context is
// cleaned up), unless it was stored as shared: a credential lent read-only (an administration
// caller's, for an access check), never deleted or changed through the record. The session
// credential is the copy that authentication takes from the session:
// never replaced here, deleted with the request credential when the entry ends. The user name
// and peer address are borrowed. Texts and
// arrays handed out belong to the caller: texts are freed with free(), arrays with
// client_ident_free_list. A record is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct client_ident_t {
    int32_t type;                // 0 HTTP connection, 2 HTTPS connection, 3 administration task
    azn_creds_h_t creds;         // the request credential (owned)
    azn_creds_h_t session_creds; // the session's credential (a copy); wins for logging
    int32_t protocol;            // 0 HTTP, 2 HTTPS (2 for administration tasks)
    int32_t web_port;            // web port of the accepting interface
    const char* user_name;       // name the request credential was stored under
    const char* peer_address;    // the connector's peer address text
    int32_t ipv6;                // 1 when the peer address is an IPv6 address
    int32_t creds_shared;        // 1: creds is lent (not owned, not to be changed)
};

inline constexpr int32_t CLIENT_IDENT_HTTP = 0;
inline constexpr int32_t CLIENT_IDENT_HTTPS = 2;
inline constexpr int32_t CLIENT_IDENT_ADMIN = 3;

// Statuses.
inline constexpr uint32_t VX_AZN_CALL_FAILED_LOG = 0x38AD50C9;  // NTXKQ0201E (function, status)
inline constexpr uint32_t VX_AZN_CALL_FAILED = 0x38AD50CA;      // NTXKQ0202E
inline constexpr uint32_t VX_PRIVACY_REQUIRED = 0x38CF0434;     // NTXWA1076E
inline constexpr uint32_t VX_FORBIDDEN = 0x38CF0427;            // NTXWA1063E
inline constexpr uint32_t VX_AZN_INSUFFICIENT_QOP = 0x1005B41F;

void client_ident_init_http(client_ident_t* id, int32_t web_port, const char* peer_address,
                            int32_t ipv6);
void client_ident_init_https(client_ident_t* id, int32_t web_port, const char* peer_address,
                             int32_t ipv6);
void client_ident_init_admin(client_ident_t* id, azn_creds_h_t creds);
// Deletes the current request credential, then stores the new one (owned) and the name.
void client_ident_set_creds(client_ident_t* id, azn_creds_h_t creds, const char* user_name,
                            uint32_t* status);
// Stores a credential the record does not own and nobody may change through it; the current
// one is deleted as by client_ident_set_creds. Never the worker thread's unauthenticated
// credential, which the thread changes for each request it serves: a request gets a copy.
void client_ident_set_shared_creds(client_ident_t* id, azn_creds_h_t creds,
                                   const char* user_name, uint32_t* status);
// The request credential for a caller that changes it or keeps it past the request: a shared
// one is first replaced by a private copy (copy on write). AZN_C_INVALID_HANDLE when there is
// none or the copy fails (*status VX_AZN_CALL_FAILED; the shared one then stays).
azn_creds_h_t client_ident_own_creds(client_ident_t* id, uint32_t* status);
// The end of an entry: deletes both credentials (a shared one is left alone). The request
// credential is kept by the thread instead, for client_ident_copy_creds to hand out again.
void client_ident_cleanup(client_ident_t* id);
// A copy of the credential for a record to own: the thread's kept one when it is still a copy
// sharing the credential's current attributes (an unchanged session credential, one request
// after another), else a new copy. AZN_C_INVALID_HANDLE for none or when the copy fails.
azn_creds_h_t client_ident_copy_creds(azn_creds_h_t creds);

// True when the credential has no azn_cred_mech_id or it is KQ_UNAUTH (any case).
bool client_ident_creds_unauthenticated(azn_creds_h_t creds);

// The access decision for an administration task; true when allowed. A leading "/" of the
// object is dropped. Insufficient protection gives VX_PRIVACY_REQUIRED, a refusal VX_FORBIDDEN.
bool client_ident_check_access(client_ident_t* id, uint32_t action_bits, const char* object,
                               uint32_t* status);

char* client_ident_get_user(client_ident_t* id, uint32_t* status);
// The same name without a new text where it fits: written into buffer (capacity bytes) and
// buffer returned; a longer one is a new text in *heap (returned, the caller frees it); null
// for none. *length is the name's length (0 for none).
const char* client_ident_get_user_into(client_ident_t* id, char* buffer, size_t capacity,
                                      char** heap, size_t* length, uint32_t* status);
char* client_ident_get_user_dn(client_ident_t* id, uint32_t* status);
// The client address in one of the two outputs (both start null).
void client_ident_get_address(client_ident_t* id, char** ipv4, char** ipv6);
// A null-terminated array of the credential's group names, or null on failure.
char** client_ident_get_groups(azn_creds_h_t creds, uint32_t* status);
// The request credential's groups as "a","b"; null for none or on failure.
char* client_ident_get_groups_string(client_ident_t* id, uint32_t* status);
void client_ident_free_list(char** list);
