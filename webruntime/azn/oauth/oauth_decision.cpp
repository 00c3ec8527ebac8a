// The decision and its responses.
#include "webruntime/azn/oauth/oauth_decision.h"

#include <strings.h>

#include "webruntime/azn/oauth/oauth_eas.h"

namespace {

constexpr char kBodyContainer[] = "VRVX_pb_*";

bool bearer_mode(const std::string& mode) {
    return mode.size() >= 13 && strncasecmp(mode.c_str(), "oauth20bearer", 13) == 0;
}

// The list the entries go to: made when the caller's is no valid handle. 0 or a major code.
uint32_t prepare(azn_attrlist_h_t* permInfo) {
    if (permInfo == nullptr) {
        return VRWOAUTH_S_NO_PERMINFO;
    }
    if (*permInfo != AZN_C_INVALID_HANDLE && azn_util_handle_is_valid(*permInfo)) {
        return 0;
    }
    azn_status_t st = azn_attrlist_create(permInfo);
    return st != 0 ? azn_error_major(st) : 0;
}

uint32_t exit_with(uint32_t st) {
    VRWOAUTH_TRACE(6, "Exit %s (0x%lx)", "VRWOAuthModule::authorize",
                   static_cast<unsigned long>(st));
    return st;
}

}  // namespace

uint32_t vrwoauth_construct_response(const VRWOAuthSettings& settings, int kind,
                                     const std::string& challenge, azn_attrlist_h_t* permInfo) {
    static const unsigned long kCodes[] = {400, 401, 502};
    if (uint32_t st = prepare(permInfo)) {
        return st;
    }
    azn_status_t st = azn_attrlist_add_entry_ulong(*permInfo, "HTTP_RESPONSE_CODE", kCodes[kind]);
    if (st == 0) {
        st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_BODY", settings.bodies[kind].c_str());
    }
    if (st == 0 && kind != kBadGateway) {
        st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_HEADERS", challenge.c_str());
    }
    if (st == 0) {
        st = azn_attrlist_add_entry(*permInfo, "HTTP_RESPONSE_HEADERS", "content-type: text/html");
    }
    return st != 0 ? azn_error_major(st) : 0;
}

uint32_t vrwoauth_authorize(const VRWOAuthSettings& settings, VRWOAuthResponseCache* cache,
                            const VRWOAuthAsk& ask, azn_attrlist_h_t appContext,
                            int32_t* permission, azn_attrlist_h_t* permInfo) {
    VRWOAUTH_TRACE(6, "Enter %s", "VRWOAuthModule::authorize");
    *permission = AZN_C_NOT_PERMITTED;
    VRWOAuthData data(settings.fedIdParam, settings.modeParam, settings.defaultFedId,
                      settings.defaultMode);
    uint32_t st = data.loadData(appContext);
    const bool bearer = bearer_mode(data.mode());
    const std::string& challenge = bearer ? settings.bearerChallenge : settings.oauthChallenge;
    if (st != 0 && st != VRWOAUTH_S_INVALID_DATA) {
        return exit_with(st);
    }
    if (st == 0 && data.bodyNeeded()) {
        if ((st = prepare(permInfo)) != 0) {
            return exit_with(st);
        }
        azn_status_t a = azn_attrlist_add_entry_using_code_sets(
            *permInfo, 1, azn_perminfo_rules_adi_request, 1, 1, kBodyContainer);
        return exit_with(a != 0 ? azn_error_major(a) : 0);
    }
    if (st != 0 || !data.valid()) {
        return exit_with(vrwoauth_construct_response(settings, kBadRequest, challenge, permInfo));
    }

    const bool cacheable = bearer && !data.value(VRWOAuthData::kAccessToken).empty();
    const std::string key = cacheable ? vrwoauth_cache_key(data) : std::string();
    VRWRef<VRWOAuthRSTR> response;
    if (cacheable && cache != nullptr) {
        VRWOAUTH_TRACE(9, "VRWOAuthModule::authorize: Looking for token [%s] in the cache.",
                       vrwoauth_key_digest(key).c_str());
        response = cache->getRSTR(key);
        if (response) {
            VRWOAUTH_TRACE(9, "VRWOAuthModule::authorize: Found token [%s] in the cache.",
                           vrwoauth_key_digest(key).c_str());
        }
    }
    if (!response) {
        VRWOAUTH_TRACE(9, "VRWOAuthModule::authorize: Creating a new authorization request to NEXO.");
        VRWOAuthRST rst;
        st = rst.build(data);
        if (st == VRWOAUTH_S_INVALID_DATA) {
            return exit_with(vrwoauth_construct_response(settings, kBadRequest, challenge, permInfo));
        }
        if (st != 0) {
            return exit_with(st);
        }
        std::unique_ptr<VRWOAuthAnswer> answer;
        st = ask(rst.getContent(), &answer);
        if (st != 0 || answer == nullptr) {
            return exit_with(vrwoauth_construct_response(settings, kBadGateway, challenge, permInfo));
        }
        response = VRWRef<VRWOAuthRSTR>(new VRWOAuthRSTR);
        st = response->parseNode(*answer->collection);
        if (st != 0) {
            return exit_with(vrwoauth_construct_response(settings, kBadGateway, challenge, permInfo));
        }
        if (response->failed()) {
            // The token service read the request and found the token not valid: the client's
            // credentials are refused (401 and the challenge), the gateway did not fail.
            VRWOAUTH_TRACE(5, "OAuth authorization status: token not valid");
            return exit_with(vrwoauth_construct_response(settings, kUnauthorized, challenge, permInfo));
        }
        if (response->authorized() && cacheable && cache != nullptr && response->expiry() != 0) {
            cache->add(key, response.get());
        }
    }
    if (!response->authorized()) {
        VRWOAUTH_TRACE(5, "OAuth authorization status: not permitted");
        return exit_with(vrwoauth_construct_response(settings, kUnauthorized, challenge, permInfo));
    }
    *permission = settings.applyNativePolicy ? AZN_C_INDIFFERENT : AZN_C_PERMITTED;
    VRWOAUTH_TRACE(5, "OAuth authorization status: permitted");
    if ((st = prepare(permInfo)) != 0) {
        return exit_with(st);
    }
    azn_status_t failed = 0;
    response->attributes().forEach([&](const std::string& name, const std::string& value) {
        if (failed == 0) {
            failed = azn_attrlist_add_entry(*permInfo, "HTTP_REQUEST_HEADERS",
                                            (name + ": " + value).c_str());
        }
    });
    return exit_with(failed != 0 ? azn_error_major(failed) : 0);
}
