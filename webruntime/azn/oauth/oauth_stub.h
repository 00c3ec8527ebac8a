// The SOAP stub of the token service (one document-style SOAP 1.1 operation,
// RequestSecurityToken, answered by a RequestSecurityTokenResponseCollection) and the call that
// sends a request's RST through a handle of the cluster layer.
#pragma once

#include <cstdarg>
#include <memory>

#include "webruntime/azn/oauth/oauth_wstrust.h"
#include "webruntime/soap/vrwsoap_cluster.h"
#include "webruntime/soap/vrwsoap_stub.h"

// An answer: its document and the response collection element in it.
struct VRWOAuthAnswer {
    std::unique_ptr<VRWSOAPNode> doc;
    const VRWSOAPNode* collection = nullptr;
};

class SecurityTokenService : public VRWSOAPStub {
  public:
    SecurityTokenService();
    SecurityTokenService(const char* endpoint, int protocol);
    ~SecurityTokenService() override;
    // Up to eight texts ended by a null pointer; the pointer value 1 stands for "true"; with
    // exactly six, the seventh setting becomes "false".
    void SetSecure(const char* first, ...);
    // The answer, or null when none came or it is no response collection. A SOAP fault is
    // thrown as VRWSOAPFaultException.
    std::unique_ptr<VRWOAuthAnswer> RequestSecurityToken(const VRWOAuthAnyContent* request);
};

inline constexpr uint32_t VRWOAUTH_S_NO_ANSWER = 0x38a0a1c6;
inline constexpr uint32_t VRWOAUTH_MSG_NO_ANSWER = 0x38a0a1c5;
inline constexpr uint32_t VRWOAUTH_MSG_SOAP_FAULT = 0x38cf0b24;

class VRWOAuthSTSCall : public VRWSOAPCall {
  public:
    VRWOAuthSTSCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace)
        : VRWSOAPCall(name, flag, member, trace) {}
    uint32_t mapError(const char*, const char*, uint32_t result) override { return result; }
    bool hasRecovered(uint32_t) override { return false; }
    // Arguments: const VRWOAuthAnyContent* request, std::unique_ptr<VRWOAuthAnswer>* answer.
    // 0 with an answer; 0 without one after a SOAP fault (logged); VRWOAUTH_S_NO_ANSWER.
    uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) override;
};
