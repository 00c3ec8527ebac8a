// One OAuth access decision: the request's data loaded and checked, a cached bearer decision
// reused, else the token service asked; a refusal answered with a 400, 401 or 502 response in
// the permission information, a permit with the answer's attributes as request headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "webruntime/azn/oauth/oauth_cache.h"
#include "webruntime/azn/oauth/oauth_stub.h"

inline constexpr uint32_t VRWOAUTH_S_NO_PERMINFO = 0x1005b5ec;

// What a decision reads of the module: fixed once the module has started.
struct VRWOAuthSettings {
    std::string fedIdParam, modeParam, defaultFedId, defaultMode;
    std::string oauthChallenge;   // "WWW-Authenticate: OAuth realm=\"...\""
    std::string bearerChallenge;  // "WWW-Authenticate: Bearer realm=\"...\""
    bool applyNativePolicy = false;
    std::string bodies[3];  // the 400, 401 and 502 response bodies
};

// Sends the RST and gives the answer: 0 with an answer, 0 without one (a SOAP fault), or a
// failure status.
using VRWOAuthAsk =
    std::function<uint32_t(const VRWOAuthAnyContent* rst, std::unique_ptr<VRWOAuthAnswer>* answer)>;

enum VRWOAuthResponseKind { kBadRequest = 0, kUnauthorized = 1, kBadGateway = 2 };

// 0 when the decision was made (the permission and the list tell it), else a failure status.
uint32_t vrwoauth_authorize(const VRWOAuthSettings& settings, VRWOAuthResponseCache* cache,
                            const VRWOAuthAsk& ask, azn_attrlist_h_t appContext,
                            int32_t* permission, azn_attrlist_h_t* permInfo);
uint32_t vrwoauth_construct_response(const VRWOAuthSettings& settings, int kind,
                                     const std::string& challenge, azn_attrlist_h_t* permInfo);
