// Stand-ins for what the request road calls in subsystems that are not built yet; each names
// the issue that deletes it:
// - VxAuthnEcsso ("Reverse-proxy authentication and authorization"): startup_stand_ins.h;
// - the management-pages stand-in's answers (authn_pages_stand_ins.h, "Reverse-proxy
//   authorization and account pages"): a file under [acnt-mgt] mgt-pages-root as it is, a 302,
//   a 404.
#pragma once

#include <string>

class HTTPResponse;

// For the management-pages stand-in (authn_pages_stand_ins.h): the file `name` under
// [acnt-mgt] mgt-pages-root as it is (false when there is none), a 302 to location, a 404.
bool answer_mgmt_pages_file(HTTPResponse* response, const std::string& name);
void answer_found(HTTPResponse* response, const char* location);
void answer_not_found(HTTPResponse* response);

