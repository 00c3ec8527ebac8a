// The administration client's answer reader over arbitrary bytes: the input is an answer body;
// an "executeResponse" read from it is searched for every attribute name the operations ask
// for, over all lists and within each, walked to its end and converted both ways.
#include <stdint.h>

#include <string>

#include "sessionserver/admin/api/dsess_admin_stub.h"
#include "sessionserver/admin/api/vrksv_admin_attrs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    std::string body(reinterpret_cast<const char*>(data), size);
    const VRWSOAPNode* response = nullptr;
    std::string why;
    std::unique_ptr<VRWSOAPNode> doc;
    try {
        doc = VRWSOAPStub::readAnswer(200, body, DSESS_ADMIN_NAMESPACE, "execute", &response, &why);
    } catch (const VRWSOAPFaultException&) {
        return 0;
    }
    if (response == nullptr) {
        return 0;
    }
    VRKSVAdminOutAttrLists out;
    out.setResponse(DSessAdmin::readResponse(response->child("executeReturn")));
    for (const char* name : {"KeyId", "Replica", "Joined", "SessionIndex", "Level", ""}) {
        for (bool all : {true, false}) {
            VRKSVAdminSearchPos pos;
            for (uint32_t st = out.find("op", name, true, all, &pos); st == 0;
                 st = out.findNext(&pos)) {
                char** values = nullptr;
                int n = 0;
                out.getValues(&values, &n, &pos);
                if (n != out.getValueCount(&pos)) {
                    __builtin_trap();
                }
                int32_t i = 0;
                uint32_t u = 0;
                out.getInt(&i, &pos);
                out.getUInt(&u, &pos);
                VRKSVAdminSearchPos inList = pos;
                out.find("op", "Joined", true, false, &inList);
            }
        }
    }
    return 0;
}
