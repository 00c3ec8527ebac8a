// parseJSONData on outside text, then path look-ups: the input's last line is the path.
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/json_reader.h"

// Splits the input at its last newline into document and path, then looks up that path and three
// fixed ones in the parsed result. Input "{}", newline, "/0" gives document "{}" and path "/0";
// without a newline everything is document.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.rfind('\n');
    std::string path = nl == std::string::npos ? "/\"a\"" : in.substr(nl + 1);
    std::string doc = nl == std::string::npos ? in : in.substr(0, nl);
    JSONOBJECT* o = parseJSONData(doc.data(), doc.size());
    for (const char* p : {path.c_str(), "/\"a\"/0", "/0", "/\"a\"/\"b\"/1"}) {
        char* text = findNodeString(p, o);
        if (text != nullptr) {
            (void)strlen(text);
        }
        freeNodeString(&text);
        findJSONValue(p, o);
    }
    freeJSONObject(o);
    return 0;
}
