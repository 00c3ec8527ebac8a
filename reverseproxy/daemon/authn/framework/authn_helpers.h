// The authentication framework's start-up and clean-up, and its helpers around a credential:
// privileged groups and group membership, the authentication levels, the session's own or a
// delegated credential, the multiplexing-proxy check, the URL to return to after a login, the
// session times an EAI application may ask for, storing a new credential on its session,
// tying a session to the client's SSL session id, and making a session for a client that has
// none.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"

struct h_s_t;
class HTTPRequest;
class VXCacheKey;
class VXCredsCacheEntry;

// Session-limit status that set_creds absorbs (the entry is marked too-many-sessions).
inline constexpr unsigned long AUTHN_SESSION_LIMIT = 0x38b9a41f;
// An entry's MPA type for a multiplexing proxy.
inline constexpr int32_t AUTHN_MPA_TYPE = 0x40;

// The recorded authentication levels (0 when the name is not configured). Written only by
// map_auth_levels at start.
struct authn_levels_t {
    int unauth;
    int password;
    int token;
    int eai;
    int cert;
    int count;              // entries of [authentication-levels]
    bool stepup_configured;  // at least two levels and level 0 "unauthenticated"
};
const authn_levels_t& authn_levels();
// The mechanism name of a level ([authentication-levels] entry in file order), or null.
const char* authn_level_name(int level);

// Start: method names, the session cache, privileged groups, levels, credential refresh,
// SPNEGO, the session-cookie domain table, ZORB keys and the page macro table. Any failing
// step stops the start with its status (after its message).
void authn_init(unsigned long* status);
void authn_cleanup();

// The registry's full name of a short group name (owned by the caller, free()), or null when
// the name cannot be resolved (logged).
char* get_group_full_name(const char* shortName);
void auth_checkperms_init();
void map_auth_levels();
// True when the credential's user is in one of the five privileged groups ("quorvd-servers",
// "vexgard-mpa-servers", "su-admins", "su-excluded", "securitygroup"); an unresolved group
// never matches.
bool is_group_member(const char* shortName, azn_creds_h_t creds);
bool client_can_delegate(VXCredsCacheEntry* entry);
// A new credential (caller owns): the entry's own, or, for a request with "kq-ssl-jct" from a
// session that may delegate, the delegated one; 0 otherwise.
azn_creds_h_t get_creds_checking_for_delegate(h_s_t* context, HTTPRequest* request,
                                              VXCredsCacheEntry* entry);
void handle_first_mpa_request(h_s_t* context, VXCredsCacheEntry* entry);
// Heap copy (free()) of the credential's principal name, or null.
char* get_user_name(azn_creds_h_t creds);
// Keeps url as the entry's original URL. A URL naming another server keeps only its path.
bool set_last_url(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                  const char* url, bool force);
bool get_last_url(VXCredsCacheEntry* entry, bool clear, ZUTF8String& out);
bool cached_request_matches_uri(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry);
bool getEAISessionCacheLifetime(azn_creds_h_t creds, int64_t* seconds);
bool getEAISessionInactivityTimeout(azn_creds_h_t creds, int32_t* seconds);
// Stores a freshly acquired credential (owned by the entry from then on) on the request's
// session, creating the entry when *entry is null. Returns the credential the request should
// use (caller owns), or 0 with *status.
azn_creds_h_t set_creds(h_s_t* context, HTTPRequest* request, VXCacheKey* key,
                        VXCredsCacheEntry** entry, azn_creds_h_t creds, const char* loginUser,
                        uint32_t authType, uint32_t origAuthType, const int64_t* createTime,
                        std::optional<int64_t>* lifetime, uint32_t lastStatus,
                        unsigned long* status);
void track_ssl_id(h_s_t* context, uint32_t keyTypes, VXCredsCacheEntry* entry);
// The entry's SSL session id text (as VXCredsCacheEntry::setSslId keeps it) leaves the SSL
// session-id cache.
void mark_ssl_entry_for_deletion(const char* sslId, int32_t length);
// A new cookie key (when *key is null) and a new cache entry (when *entry is null) for the
// request; the entry is held for the caller. Status.
unsigned long create_session_entry(h_s_t* context, uint32_t keyTypes, VXCacheKey** key,
                                   VXCredsCacheEntry** entry);
unsigned long isUnauthAccessAllowed(h_s_t* context, HTTPRequest* request, bool* allowed,
                                    uint16_t* stepUpLevel);
bool needsNewSessionAtLogin(h_s_t* context, VXCredsCacheEntry* entry, VXCacheKey* key);
