// The decision point's answer: the SOAP envelope as the stub reads it (a fault is an
// exception), then the Response content as the decision reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rba/plxs-eas/plxs_eas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const VRWSOAPNode* response = nullptr;
    std::string why;
    try {
        std::unique_ptr<VRWSOAPNode> doc =
            VRWSOAPStub::readAnswer(200, input, "urn:oasis:names:tc:xacml:2.0:context:schema:os",
                                    "Request", &response, &why, "Response");
        if (doc != nullptr && response != nullptr) {
            std::string text;
            for (const auto& child : response->children) {
                plxs_write_xml(*child, &text);
            }
            PLXSResponse r;
            r.parseText(text);
        }
    } catch (const VRWSOAPFaultException&) {
    }
    // The same bytes as the content itself.
    PLXSResponse direct;
    direct.parseText(input);
    if (direct.isPermitted() && direct.getDecision() != "Permit") {
        __builtin_trap();
    }
    return 0;
}
