/*
 * Both transformations ignore their rule and return 0, leaving the request and response untouched.
 */
#include "reverseproxy/daemon/pending/pipe_stand_ins.h"

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"

uint32_t http_transform_request(h_s_t*, const char*, HTTPRequest*, HTTPResponse*) { return 0; }

uint32_t http_transform_response(h_s_t*, const char*, HTTPRequest*, HTTPResponse*) { return 0; }
