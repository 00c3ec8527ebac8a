// Answers of the session service: the first byte picks the operation, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webruntime/dsess/client/dsess_stub.h"

namespace {

// The chosen operation name is used twice: readAnswer gets it to find the response, and with
// "Return" added it names the child to decode. That child then goes through all five structure
// readers whatever the operation, so each reader also meets answers to other operations.
const char* const kOps[] = {"registerAuthFailure", "terminateSession", "createSession",
                            "getUpdates",          "joinReplicaSet",   "replicaShutdown",
                            "idleTimeout",         "getSession",       "changeSession",
                            "ping",                "getRealmName"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The divisor is the number of names in kOps and must change with it; byte 12 gives index 1.
    const char* op = kOps[data[0] % 11];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const VRWSOAPNode* response = nullptr;
    std::string why;
    try {
        // Held in a variable so the returned document lives until the readers are done with
        // response.
        auto doc = VRWSOAPStub::readAnswer(200, body, DSESS_NAMESPACE, op, &response, &why);
        if (response == nullptr) {
            return 0;
        }
        std::string ret = std::string(op) + "Return";
        const VRWSOAPNode* r = response->child(ret);
        (void)DSess::readIntReturn(response, op);
        ksv_free_deep(DSess::readSessionUpdateResponse(r));
        ksv_free_deep(DSess::readGetSessionResponse(r));
        ksv_free_deep(DSess::readGetUpdatesResponse(r));
        ksv_free_deep(DSess::readJoinReplicaSetResponse(r));
        ksv_free_deep(DSess::readGetRealmNameResponse(r));
    } catch (const VRWSOAPFaultException& f) {
        (void)f.faultDetail.size();
    }
    return 0;
}
