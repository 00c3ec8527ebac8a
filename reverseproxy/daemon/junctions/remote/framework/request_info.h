// The per-request stateful-server record of a web-server junction: made by
// ThirdPartyJunction::buildServerRequest, handed to the forwarding loop, read by
// processServerResponse, destroyed by the forwarding loop. It tells whether the client came with
// a valid stateful-server cookie of the junction and whether the forwarding loop had to pick
// another server than the one that cookie named (the browser then gets a fresh cookie and the
// old one is cleared). One request's thread owns it.
#pragma once

#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/remote/framework/thread_block.h"

class RequestInfo {
  public:
    RequestInfo() = default;
    virtual ~RequestInfo() = default;
    RequestInfo(const RequestInfo&) = delete;
    RequestInfo& operator=(const RequestInfo&) = delete;
    KS_THREAD_BLOCK_ALLOCATION(RequestInfo)

    // 1 when the request carried a "KS_STATEFUL_" cookie of this junction naming one of its
    // servers.
    unsigned char statefulMatched = 0;
    // Set by the forwarding loop when the preferred stateful server could not be used.
    unsigned char newStatefulServer = 0;
    // The matched cookie, kept only with [junction] use-new-stateful-on-error on, so that the
    // response can clear it.
    std::string oldCookieName;
    std::string oldCookieValue;
    // The names of the cookies that a 401 answer set and that went with the resend, in the
    // form the browser gets them after the second answer (junction-form names on a
    // client-mapped junction): after the resend only these may reach the browser, never the
    // other cookies of the server request (the client's session cookie, the jar's cookies,
    // the token cookie).
    std::vector<std::string> resendCookieNames;
};
