// The federated single-sign-on client: security tokens for a user from a WS-Trust 1.3
// security-token service, over the SOAP layer (webruntime/soap). A junction makes one client
// from its own configuration stanza and asks it for a collection of tokens at a time; each
// token comes with its expiry. Clients are safe to use from several threads at once.
//
// Keys the client reads from its stanza:
//   sts-url               the service's address, http:// or https:// (required)
//   token-type            the token type URI asked for (required)
//   applies-to            the address of the relying party the tokens are for (optional)
//   renewal-window        seconds by which a token counts as expired early (default 60)
//   sts-timeout           seconds each send or receive may wait (default 30)
//   sts-basic-auth-user, sts-basic-auth-passwd   Basic credentials the service checks
//   ssl-keyfile, ssl-keyfile-stash, ssl-keyfile-label, ssl-valid-server-dn, ssl-fips-enabled
//                         TLS settings of an https:// service (webruntime/soap)
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/webcore/config_iface.h"

// Results of the calls.
enum : int {
    VRW_NEXOSSO_OK = 0,
    VRW_NEXOSSO_E_CONFIG = 1,   // a required key missing or a value unusable
    VRW_NEXOSSO_E_ARGS = 2,     // a null handle or an empty request
    VRW_NEXOSSO_E_USER = 3,     // the credentials carry no principal name
    VRW_NEXOSSO_E_CONNECT = 4,  // no HTTP answer from the service
    VRW_NEXOSSO_E_FAULT = 5,    // the service answered with a SOAP fault
    VRW_NEXOSSO_E_ANSWER = 6,   // an answer without a usable token
};

// The token type URI prefix of the Kerberos token profile 1.1.
inline constexpr char VRW_NEXOSSO_KERBEROS_PROFILE[] =
    "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1";

struct vrw_nexosso_context;
struct vrw_nexosso_client;

// Where a client reads its keys: the four configuration-file call-backs, the configuration
// file and the stanza. The record does not own its texts.
struct vrw_nexosso_config_access {
    ksw_config_interface_s ops;
    const char* config_file;
    const char* stanza;
};

// One token: a heap text (free it with std::free) and its expiry in seconds since the epoch,
// 0 for none.
struct vrw_nexosso_token {
    char* token;
    int64_t expiry;
};

// The process-wide context.
int vrw_nexosso_init(vrw_nexosso_context** context);
void vrw_nexosso_shutdown(vrw_nexosso_context** context);

// A client of the stanza's settings; *client is null on failure.
int vrw_nexosso_client_init(vrw_nexosso_context* context, const char* stanza,
                            const vrw_nexosso_config_access* access,
                            vrw_nexosso_client** client);
// Releases the client and sets it to null.
int vrw_nexosso_client_shutdown(vrw_nexosso_client** client);

// The token type URI the client asks for.
const char* vrw_nexosso_token_type(const vrw_nexosso_client* client);
// Seconds by which the junction treats a token as expired before its real expiry. The request
// arguments are the caller's (a context, a client identity and a request) and may be null.
int32_t vrw_nexosso_renewal_window(const vrw_nexosso_client* client, const void* context,
                                   const void* identity, const void* request);

// Asks the service for count tokens for the principal of creds. On success the records are
// filled in order (at least the first; those the service did not issue stay {null, 0}); on
// failure every record is {null, 0}.
int vrw_nexosso_request_security_token(vrw_nexosso_client* client, azn_creds_h_t creds,
                                       vrw_nexosso_token* tokens, uint32_t count);
// Frees the texts of the records and clears them.
void vrw_nexosso_free_tokens(vrw_nexosso_token* tokens, uint32_t count);
