// Credential acquisition: turns what a mechanism found in a request (user name and password,
// token-card passcode, client certificate, ZORB token, identity header, client address, EAI
// data, a delegated PAC) into a credential of the authorization runtime. Every operation sets
// *status to 0 on entry; a non-zero status comes with no credential except where noted. The
// caller owns every credential returned and deletes it with azn_creds_delete. Passwords,
// passcodes and tokens are never traced.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
struct trv_cert_data_elem;
class HTTPRequest;
class HTTPResponse;
class NameValueList;

// Statuses of the authentication library this room produces or tells apart.
inline constexpr unsigned long AUTHN_LOGIN_FAILED = 0x132120c8;
inline constexpr unsigned long AUTHN_INVALID_USER = 0x132120ca;
inline constexpr unsigned long AUTHN_PASSWORD_EXPIRED = 0x132120cc;  // the credential is kept
inline constexpr unsigned long AUTHN_CERT_EAI_FAILED = 0x132120d3;
inline constexpr unsigned long AUTHN_IP_NOT_ACCEPTED = 0x132120d6;
// Statuses of this system.
inline constexpr unsigned long AUTHN_ZORB_EXPIRED = 0x38cf07d2;      // NTXWA2002W
inline constexpr unsigned long AUTHN_EAI_PAC_REJECTED = 0x38cf081c;  // NTXWA2076E
inline constexpr unsigned long AUTHN_BAD_AUTHN_LEVEL = 0x38cf042f;
inline constexpr unsigned long AUTHN_EAI_USER_CHANGED = 0x389831c1;  // NTXAD0449E

// Makes the placeholder password that an empty form password is replaced by (with [forms]
// allow-empty-form-fields): 34 random upper-case letters in words joined by "_", made once per
// process (authn_init calls it; later calls keep the value). 0 or 0x38cf0096.
unsigned long authn_creds_init();

// "password" (or "token-card" for authentication type 0x8) login. Returns the credential also
// with status 0x132120cc (password expired).
azn_creds_h_t get_user_pwd_cred(h_s_t* context, const char* user, const char* nextTokenUser,
                                const char* password, uint32_t authType,
                                azn_creds_h_t existing, unsigned long* status);
// Sets context->password_expiry from the credential's "REGISTRY_PASSWORD_EXPIRE_TIME" (with
// [acnt-mgt] enable-passwd-warn).
void get_pwd_expire_time(h_s_t* context, azn_creds_h_t creds);
// Client certificate: "certificate" (legacy mode, [authentication-mechanisms] cert-cdas) or
// "ssl" with the SSL toolkit's items.
azn_creds_h_t get_cert_cred(h_s_t* context, azn_creds_h_t existing, trv_cert_data_elem* items,
                            int count, unsigned long* status);
// Client certificate mapped by the external authentication application at [certificate]
// eai-uri. The credential comes back with status 0x38cf0096 when copying the answer's cookies
// ran out of memory.
azn_creds_h_t get_cert_eai_cred(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                                azn_creds_h_t existing, trv_cert_data_elem* items, int count,
                                unsigned long* status);
// ZORB single-sign-on token; *lifetime (a holder, may be null) receives the token's expiry.
azn_creds_h_t get_zorb_cred(h_s_t* context, azn_creds_h_t existing, const unsigned char* token,
                            uint32_t length, std::optional<int64_t>* lifetime,
                            unsigned long* status);
// "http-request" with ("Request-URI", URL) and (header name, header value).
azn_creds_h_t get_HTTPHeader_cred(h_s_t* context, HTTPRequest* request, const char* name,
                                  const char* value, unsigned long* status);
// "http-request" with ("Request-URI", URL); the client address travels in the record.
azn_creds_h_t get_IP_cred(h_s_t* context, HTTPRequest* request, unsigned long* status);
// External authentication data (eai_pac, or eai_user_id with eai_xattr_* and eai_auth_level).
azn_creds_h_t get_EAI_cred(h_s_t* context, azn_creds_h_t existing, const NameValueList* eai,
                           unsigned long* status);
// A copy of the worker thread's unauthenticated credential with the request's attributes, or
// a new one from the library ("unauthenticated") when the thread has none.
azn_creds_h_t get_unauth_cred(h_s_t* context, unsigned long* status);
// A copy of the worker thread's unauthenticated credential, as get_unauth_cred gives it for
// this request (its agent, address and protection), as the request credential
// ("unauthenticated"): for the records of a request refused before authentication. A copy,
// never the thread's own: another request of the thread, waiting on its fiber meanwhile,
// changes that one. False when the thread has none.
bool use_unauth_cred(h_s_t* context);
// The PAC of the "kq-creds" header ("prefix,PAC") as a credential, only when the PAC's MAC
// verifies. The caller checks client_can_delegate first (get_creds_checking_for_delegate).
azn_creds_h_t get_delegate_cred(h_s_t* context, HTTPRequest* request);
