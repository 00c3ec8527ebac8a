// What the risk-based service plugs into the SOAP cluster layer: its factory, the call that
// sends one XACML request, and the SOAP layer's member ping.
#include "rba/plxs-eas/plxs_eas.h"

// ---- factory ------------------------------------------------------------------------------

VRWSOAPStub* PLXSServiceFactory::createServiceStub() {
    // The nothrow form gives a null pointer when memory runs out, where plain new would throw
    // through the SOAP layer; the other creators in this factory do the same.
    return new (std::nothrow) AuthzService();
}

VRWSOAPCall* PLXSServiceFactory::createPingCall(VRWSOAPMember* member) {
    return new (std::nothrow) PLXSPingCall("ping", true, member, &plxs_trace());
}

VRWSOAPCluster* PLXSServiceFactory::createCluster() { return new (std::nothrow) VRWSOAPCluster(); }

void PLXSServiceFactory::setSecure(VRWSOAPStub* stub, const char* settings) {
    // The downcast holds only for stubs that createServiceStub made. SetSecure takes a variable
    // list that ends at a null pointer, so the end mark is passed with a real pointer type.
    static_cast<AuthzService*>(stub)->SetSecure(settings, static_cast<const char*>(nullptr));
}

// ---- the XACML call ---------------------------------------------------------------------

uint32_t PLXSServiceCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list args) {
    // The two reads must match, in order and type, what PLXSModule::authorize hands to
    // call.execute: the request first, then the address of its answer pointer. The compiler checks
    // neither.
    const PLXSAnyContent* request = va_arg(args, const PLXSAnyContent*);
    PLXSAnyContent** answer = va_arg(args, PLXSAnyContent**);
    auto* stub = static_cast<AuthzService*>(handle->axisHandle());
    try {
        *answer = stub->EvaluateXACML(request);
    } catch (const VRWSOAPFaultException& f) {
        plxs_print_message(PLXS_MSG_SOAP_ERROR, url, f.faultString.c_str(), f.code(), f.code());
        PLXS_TRACE(5, "Failed to make PLXS request call: %s [code %d]", f.faultString.c_str(),
                   f.code());
        *answer = nullptr;
    }
    // A fault also ends in 0, so a null answer is its only sign; authorize therefore tests the
    // answer as well as the status.
    return 0;
}

// ---- the ping ---------------------------------------------------------------------------

void PLXSPingCall::badURL() { plxs_print_message(PLXS_MSG_BAD_URL); }

uint32_t plxs_ping(const VRWSOAPHandleConfig& config, const char* url) {
    PLXSPingCall call("ping", true, nullptr, &plxs_trace());
    return call.ping(config, url);
}
