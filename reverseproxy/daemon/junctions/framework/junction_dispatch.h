// The junction stage of a request: from the authentication stage, which has established who
// the user is, to the junction that answers, and back. It chooses the junction (the request's
// virtual-host junction, else the standard junction whose point is the longest prefix of the
// path), sends a root-junction request that belongs to another junction there (junction
// mapping table, junction cookie, Referer), authorizes against the junction's protected object,
// runs the request's content services and the junction, and decides whether the request takes
// a second pass (at most one).
#pragma once

#include <cstdint>
#include <string>

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;
class NameValueList;
struct h_s_t;

enum : uint32_t {
    JCT_S_RESPONSE_GENERATED = 0x3898319e,  // NTXAD0414I An HTTP response has been generated.
    JCT_S_ICAP_SERVER_MISSING_MSG = 0x3898319f,  // NTXAD0415E (logged)
    JCT_S_ICAP_SERVER_MISSING = 0x389831a0,
    JCT_S_NO_MEMORY = 0x38cf0096,
    // Back-end failures of remote junctions as the client is told them.
    JCT_S_SERVER_NOT_RESPONDING = 0x38cf04d7,   // NTXWA1239E
    JCT_S_SERVER_BAD_STATUS = 0x38cf04d2,       // NTXWA1234E
    JCT_S_SERVER_BAD_STATUS_LINE = 0x38cf04d3,  // NTXWA1235E
    JCT_S_SERVER_BAD_HEADERS = 0x38cf04d4,      // NTXWA1236E
    JCT_S_SERVER_SHORT_BODY = 0x38cf04d6,       // NTXWA1238E
    JCT_S_SERVER_BAD_HEADER = 0x38cf04d5,       // NTXWA1237E
};

// The context flags the stage reads and sets (besides HST_INTERNAL, 0x400).
enum : uint32_t {
    HST_TRANSFORM_HOST = 0x1000,  // a request transformation changed the "host" header
    HST_TRANSFORM_URI = 0x2000,   // a request transformation changed the URI
    HST_EAI_STREAM = 0x4000,      // the EAI response is streamed back
};

// The whole stage. eaiValues collects EAI results (may be null). *status: 0, a catalogue
// code, or 0x3898319e when a response was produced without the back end; any other non-zero
// status leaves the response cleared for the caller's error page. The connection carries the
// junction (and, when the stage took it, its use reference) until the request ends.
void process_junction(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* connection, NameValueList* eaiValues, uint32_t* status);

// One request through one junction.
void dispatchJunctionRequest(h_s_t* context, Junction* junction, HTTPRequest* request,
                             ClientConnection* connection, HTTPResponse* response,
                             uint32_t* status);

// Finds the junction a root-junction request belongs to and prefixes the URL with its point;
// *reprocess is set when the request goes to that other junction (the connection's junction is
// then dropped so that the second pass looks it up again).
void remapToCookieJunction(h_s_t* context, HTTPRequest* request, ClientConnection* connection,
                           uint32_t* reprocess, uint32_t* status);

// The junction (with a use reference) that the junction mapping table, the junction cookie or
// the Referer names for the request, in that order; null when none does.
Junction* findCookieJunction(h_s_t* context, HTTPRequest* request, uint32_t* status);

// The path part of a Referer value (cut at the first tab, line feed, carriage return, space,
// "=" or ">", back slashes as "/"): from the third "/" not in a leading run of slashes; false
// when the value has no "/".
bool jct_referer_path(const char* referer, std::string* path);
