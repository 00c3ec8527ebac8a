// The token service's stub and call.
#include "webruntime/azn/oauth/oauth_stub.h"

#include <cstdint>

#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/nexosso/vrwnexosso_wstrust.h"
#include "webruntime/webcore/rte_log.h"

namespace {
constexpr char kDefaultEndpoint[] =
    "http://localhost:9080/TrustServerWST13/services/RequestSecurityToken";
}

// The base class needs some endpoint to be built, so it gets a blank one that setEndpoint replaces
// at once.
SecurityTokenService::SecurityTokenService() : VRWSOAPStub(" ") { setEndpoint(kDefaultEndpoint); }

SecurityTokenService::SecurityTokenService(const char* endpoint, int) : VRWSOAPStub(endpoint) {}

SecurityTokenService::~SecurityTokenService() = default;

// The first text is passed on by itself, because the variable list begins only after it.
void SecurityTokenService::SetSecure(const char* first, ...) {
    va_list ap;
    va_start(ap, first);
    setSecureSettings(first, ap);
    va_end(ap);
}

std::unique_ptr<VRWOAuthAnswer> SecurityTokenService::RequestSecurityToken(
    const VRWOAuthAnyContent* request) {
    // A SOAPAction set by the caller is kept. SOAP 1.1 over HTTP requires the header, so without
    // one it is sent empty.
    if (getTransportProperty("SOAPAction") == nullptr) {
        setTransportProperty("SOAPAction", "");
    }
    VRWSOAPWriter params;
    if (request != nullptr) {
        for (int i = 0; i < request->_size; ++i) {
            if (request->_array[i] != nullptr) {
                // The entries are XML already and go in unescaped. Null entries are skipped, and a
                // null request leaves the parameters empty.
                params.raw(request->_array[i]);
            }
        }
    }
    auto answer = std::make_unique<VRWOAuthAnswer>();
    answer->doc = invoke(VRW_NEXOSSO_WST_NS, "RequestSecurityToken", params, &answer->collection,
                         VRW_NEXOSSO_RSTRC);
    // The collection is an element inside doc, so neither is of use alone and both are dropped.
    if (answer->doc == nullptr || answer->collection == nullptr) {
        return nullptr;
    }
    return answer;
}

uint32_t VRWOAuthSTSCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list args) {
    // The types and their order must match the caller's arguments exactly, as va_arg cannot check
    // them.
    const VRWOAuthAnyContent* request = va_arg(args, const VRWOAuthAnyContent*);
    auto* answer = va_arg(args, std::unique_ptr<VRWOAuthAnswer>*);
    auto* stub = static_cast<SecurityTokenService*>(handle->axisHandle());
    try {
        *answer = stub->RequestSecurityToken(request);
    } catch (const VRWSOAPFaultException& f) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VRWOAUTH_MSG_SOAP_FAULT, "%s%s%d%x",
                url, f.faultString.c_str(), f.code(), f.code());
        // The throw skipped the assignment, so whatever the caller had there is cleared.
        answer->reset();
        return 0;
    }
    if (*answer == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 0, VRW_SVC_ERROR, VRWOAUTH_MSG_NO_ANSWER, "%s",
                "RequestSecurityTokenResponseCollection");
        return VRWOAUTH_S_NO_ANSWER;
    }
    return 0;
}
