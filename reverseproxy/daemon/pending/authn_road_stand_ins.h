// Stand-ins for the session and response operations of the authentication road that the
// request helpers call; "Reverse-proxy authentication road" builds them and deletes this file:
// - create_session_entry: without a key, a new random local key;
//   without an entry, a new entry that is not put in the session cache (the caller deletes
//   both: delete and VXCredsCacheEntry::deleteCopy). authn_road_fail_create_session makes the
//   calls fail with a status instead (tests);
// - set_last_url: keeps the URL as the entry's original URL unless one is kept and force is off;
// - redirect_to_url: records the URL (authn_road_redirects) in place of sending the redirect;
// - is_group_member: the short group name stands for its full registry name (the road resolves
//   the full names at start); true when one of the credential's groups equals it without
//   regard to case. It lives in authn_road_groups_stand_in.cpp, its own library, because the
//   session entry asks it and the other stand-ins here need the session entry.
#pragma once

#include "platform/ksauthzn/ksauthzn.h"

#include <string>
#include <vector>

struct h_s_t;
class HTTPRequest;
class VXCacheKey;
class VXCredsCacheEntry;

unsigned long create_session_entry(h_s_t* context, unsigned int keyTypes, VXCacheKey** key,
                                   VXCredsCacheEntry** entry);
bool set_last_url(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                  const char* url, bool force);
void redirect_to_url(h_s_t* context, const char* url);
bool is_group_member(const char* shortName, azn_creds_h_t creds);

// 0 lets create_session_entry succeed again.
void authn_road_fail_create_session(unsigned long status);
// The URLs redirect_to_url was given so far, oldest first; clear empties the list.
std::vector<std::string> authn_road_redirects();
void authn_road_redirects_clear();
