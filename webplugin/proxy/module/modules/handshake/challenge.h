// The 401 answer of a multi-leg login (NTLM, Negotiate), shared by both modules.
#pragma once

#include "webplugin/proxy/web/proxy_transaction.h"

// Sets the challenge of one leg on the transaction's response with code 401: without a token
// the scheme's first challenge beside those of other modules ("WWW-authenticate: <scheme>")
// and "Connection" set to close (the module's spelling of "close"); with one the next leg's
// "<scheme> <token>" (the token already in base64) and "Connection" set to keepAlive, the
// connection kept for the client's answer. The transaction then sends the default response.
// Returns 0 or the failing call's status.
int gtw_multileg_challenge(GTWProxyTransaction* transaction, const char* scheme,
                           const char* token, const char* close, const char* keepAlive);
