// External authentication interface: an application behind a junction names the user in
// headers of its response to a request for a trigger URL. The trigger table is built once at
// start from [eai-trigger-urls]; requests that match one are marked in their context, the
// junction stage reads the configured [eai] headers of the back end's answer into the
// authentication data list (and removes them from the response), and the road then runs the
// server task it asked for or the EAI login.
#pragma once

#include <cstdint>

#include "webruntime/webcore/config_item.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class HTTPHeaderSet;
class NameValueList;

inline constexpr unsigned long AUTHN_EAI_BAD_DATA = 0x38cf081d;      // NTXWA2077E
inline constexpr unsigned long AUTHN_EAI_MISSING_XATTR = 0x38cf081e; // NTXWA2078E
inline constexpr uint32_t AUTHN_EAI_BAD_TRIGGER = 0x38cf082b;        // NTXWA2091E
inline constexpr uint32_t EAI_FLAG_STREAM = 0x4000;                  // HST_EAI_STREAM

// One trigger: a full URL (scheme, host, port and path pattern) or a path pattern only.
struct eai_trigger_t {
    uint32_t is_virtual_host;
    uint32_t is_http;
    char* host;
    uint16_t port;
    char* pattern;
};

// Builds the trigger table; a value that is no URL pattern logs NTXWA2091E and ends the
// process with exit code 1.
void setupEAITriggers(config_stanza_entries* triggers);
// Builds the table from the patterns; false (nothing changed) with the bad value in *bad.
bool eai_triggers_load(const char* const* patterns, uint32_t count, const char** bad);
// The table in force (tests, administration).
uint32_t eai_trigger_count();
const eai_trigger_t* eai_trigger_at(uint32_t index);

// Sets the context's EAI-trigger flag when the request matches a trigger: path-only triggers
// for the default host, full-URL triggers (scheme, port and host of the virtual host) for a
// virtual host; the raw request URI against the pattern.
void check_eai_trigger_url(h_s_t* context, HTTPRequest* request);

// Reads the configured EAI headers of the junction's response into eaiData and removes them
// from the response. False when the response carries no EAI authentication data; true
// otherwise, also on failure (*status then says why: 0x38cf081d, 0x38cf081e).
bool getEAIAuthData(uint32_t* flags, HTTPResponse* response, NameValueList* eaiData,
                    unsigned long* status);
// One header: false when absent; true when present, with *status 0x38cf081d for an empty or
// undecodable value. The item is named item, or "eai_xattr_" + item for an extended
// attribute; every value except "eai_redir_url" is %xx-decoded.
bool getEAIAuthHeader(const char* header, const char* item, bool extendedAttr,
                      HTTPHeaderSet& headers, NameValueList* eaiData, unsigned long* status);
// "stream" sets EAI_FLAG_STREAM; any other word gives 0x38cf081d (the others still apply).
void processEAIFlags(uint32_t* flags, const char* text, unsigned long* status);

// Runs the server task of eaiData ("vr-eai-server-task": "terminate session <id>"); true when
// one was present, whether or not it was valid.
bool performEAIServerTask(NameValueList* eaiData);
bool performEAIServerTask(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          NameValueList* eaiData);

// The certificate EAI request run through the junctions; the EAI application's answer read
// into *eai (new, the caller deletes it).
void eai_process_cert_request(h_s_t* context, HTTPRequest* eaiRequest,
                              HTTPResponse* eaiResponse, NameValueList** eai,
                              unsigned long* status);
