// SPNEGO ("Negotiate" with Kerberos): at start the daemon asks the authentication layer's
// "kerberosv5" mechanism for the acceptor credential of its service; per request it unwraps
// the browser's SPNEGO token and hands the Kerberos token with a copy of that credential to
// the layer, which names the user. NTLM data is refused before any library call.
#pragma once

#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksz/ksz.h"
#include "webruntime/authn/spnego.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;

inline constexpr unsigned long SPNEGO_INVALID_HEADER = 0x38cf0960;  // NTXWA2400E
inline constexpr unsigned long SPNEGO_KRB_INIT_FAILED = 0x38cf0962; // NTXWA2402E
inline constexpr unsigned long SPNEGO_NTLM_DATA = 0x38cf0963;       // NTXWA2403E
inline constexpr unsigned long SPNEGO_SERVER_ERROR = 0x38cf042f;    // "Server Error"
inline constexpr unsigned long SPNEGO_E_NO_MEMORY = 0x38cf0096;     // NTXWA0150E

// A server credential: the principal and the acceptor's credential bytes (owned).
class SpnegoServerCred : public ZObject {
  public:
    // Takes the bytes (malloc'd).
    SpnegoServerCred(const char* principal, unsigned char* credential, uint32_t length);
    ~SpnegoServerCred() override;
    SpnegoServerCred(const SpnegoServerCred&) = delete;
    SpnegoServerCred& operator=(const SpnegoServerCred&) = delete;
    // The credential's address.
    uint32_t hash() const override;
    // The difference of the credential addresses; another class orders by address.
    int compare(const ZObject& other) const override;
    // A new object with the same principal and its own copy of the bytes (null when memory
    // runs out): two objects never own one buffer.
    ZObject* clone() const override;

    const char* principal() const { return m_principal.c_str(); }
    const unsigned char* credential() const { return m_credential; }
    uint32_t length() const { return m_length; }

  private:
    ZUTF8String m_principal;
    unsigned char* m_credential;
    uint32_t m_length;
};

// The default server credential (principal " ") and the multi-domain flag; set once at start.
extern SpnegoServerCred* vx_spnego_default_cred;
extern uint32_t vx_spnego_multi_domain;

// At start, when [spnego] spnego-auth offers SPNEGO on HTTP or HTTPS: the multi-domain flag
// and the default server credential. A failure ends the process (exit code 1) after its
// message.
void authn_spnego_init(unsigned long* status);
// Releases the default credential (tests, shut-down).
void authn_spnego_shutdown();

// The credential of a request's Negotiate token (the base64 text after "Negotiate"); *userName
// malloc'd or null. A failure sends the error page of its status.
azn_creds_h_t getSPNEGOCred(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            const char* token, uint32_t length, char** userName,
                            unsigned long* status);

// Acquires the server credential of the principal through "kerberosv5" (mode 1, the keytab of
// [spnego] spnego-krb-keytab-file); ends the process (NTXWA2402E) when none comes back.
void spnego_load_principal(const char* principal, SpnegoServerCred** configuration);
// Unwraps the token into the record (mechanism token at 8, its length at 36) and *negToken
// (the caller frees it with spnegoFree): 0, SPNEGO_NTLM_DATA for a raw NTLM message, or
// SPNEGO_INVALID_HEADER for anything that is not a NegTokenInit or a bare Kerberos token.
void spnego_decode_token(const char* token, uint32_t length, kqauthn_kerberos_data_t* record,
                         spnego_token** negToken, unsigned long* status);
