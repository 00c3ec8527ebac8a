// The built-in "token-card" and "http-request" mechanisms, for the authentication core
// (authn.cpp), which makes the credential of the user they name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace ksauthn {

// [token-card] of the library's configuration.
struct TokenSettings {
    uint32_t window = 1;             // TOTP steps either side of now
    uint32_t resync_window = 10;     // TOTP steps either side beyond which nothing is asked
    uint32_t hotp_window = 10;       // HOTP counters ahead of the next one
    uint32_t hotp_resync_window = 100;
    int64_t next_token_seconds = 300;  // how long the next passcode is waited for
    uint32_t max_failures = 5;         // 0: never locked out
    int64_t lockout_seconds = 300;
    std::string state_file;  // the last used counter or step of each card; empty: the default
};

// Reads one [token-card] entry; false (and why) for an unknown key or a bad value.
bool token_setting(const std::string& key, const std::string& value, TokenSettings* s,
                   std::string* error);
// Puts the settings in force (a new configuration also forgets the failures and the
// passcodes waited for).
void token_configure(const TokenSettings& s);
// Checks the passcode of `info` (kqauthn_token_data_t): 0 with the user's name,
// KQAUTHN_E_NEXT_TOKEN when the card's next passcode must follow, or the failure.
// A name without a card (no such user, or a user without one) is checked the same way
// against a stand-in card that takes no passcode, so that its failure takes as long.
uint32_t token_card_login(const kqauthn_info_t* info, std::string* user);
// The passcodes the checks have computed so far (cards and the stand-in alike).
uint64_t token_passcodes_computed();

// One row of the "http-request" table.
struct HttpRequestRow {
    enum Kind { address, header, uri } kind = address;
    std::string user;
    unsigned char net[16] = {};  // address rows: the network, network byte order
    int family = 0;              // 2 IPv4, 23 IPv6
    unsigned bits = 0;           // prefix length
    std::string name;            // header rows: the header name
    std::string pattern;         // header value or Request-URI pattern (fnmatch, no flags)
};
using HttpRequestTable = std::vector<HttpRequestRow>;

// Reads the table file; false (and "file:line: why") when it cannot be read (and *unreadable
// true) or a row is bad.
bool http_request_load(const std::string& path, HttpRequestTable* table, std::string* error,
                       bool* unreadable = nullptr);
// Puts a table in force (null: none, every request fails).
void http_request_configure(std::shared_ptr<const HttpRequestTable> table);
// The user of the first row that the request of `info` (kqauthn_http_request_data_t and the
// client address) matches: 0, KQAUTHN_E_ADDRESS_REFUSED when only the Request-URI came and
// no row matched, else KQAUTHN_E_FAILED.
uint32_t http_request_login(const kqauthn_info_t* info, std::string* user);

// "zorb" (kqauthn_zorb_data_t): the start reads the key set (KQAUTHN_E_ZORB_STARTED); a login
// opens a token of it: 0 with its user, KQAUTHN_E_FAILED for a token that does not open.
uint32_t zorb_login(const kqauthn_info_t* info, std::string* user);
// Forgets the key set (tests).
void zorb_reset();

// "kerberosv5" (kqauthn_kerberos_data_t): mode 1 acquires an acceptor credential (no user:
// *user stays empty), mode 0 accepts a client token and names its user.
uint32_t kerberos_login(const kqauthn_info_t* info, std::string* user);
// The [spnego] settings the layer's file gives: the service name (" ") and the keytab used
// when the record carries none.
void kerberos_configure(const std::string& service, const std::string& keytab);
// Releases every acquired acceptor (shutdown and tests).
void kerberos_reset();

// "su-<method>" (kqauthn_su_data_t): the target's name once the checks pass.
uint32_t su_login(const kqauthn_info_t* info, std::string* user);

// "sso-consume" (kqauthn_sso_data_t, the handle of sso_configure at offset 56).
// sso_configure reads a ksw_cdas_config request into a handle kept for the process. A
// consumed token verifies under the key of its host's domain, names the e-community
// (vouch-for), is younger than the handle's lifetime and was not consumed here before: 0
// with its user, the status vouched for, or KQAUTHN_E_FAILED.
uint32_t sso_configure(const void* configInfo, void** handle);
uint32_t sso_consume_login(const kqauthn_info_t* info, std::string* user);
// Forgets the consumed tokens and frees the configured handles (tests).
void sso_reset();

}  // namespace ksauthn
