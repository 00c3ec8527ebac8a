// The XACML request writer over arbitrary values: the input is split at NUL bytes into
// name/value pairs, alternately request values and credential attributes (the first byte
// chooses how many go to each side); every request written must be a well-formed document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rba/plxs-eas/plxs_eas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    PLXSData d;
    size_t contextPairs = data[0] % 8;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        auto& target = i / 2 < contextPairs ? d.context() : d.credentials();
        target.emplace_back(parts[i], parts[i + 1]);
    }
    std::string first = parts.empty() ? "" : parts.front();
    PLXSRequest req(first, first, first, "/" + first, "read", first);
    PLXSEventMap events;
    if (req.formatRequest(d, &events, (data[0] & 8) != 0, (data[0] & 16) != 0) != 0) {
        return 0;
    }
    std::string doc = "<ns1:Request xmlns:ns1=\"urn:oasis:names:tc:xacml:2.0:context:schema:os\">" +
                      req.text() + "</ns1:Request>";
    std::string error;
    if (vrwsoap_parse_xml(doc, &error) == nullptr) {
        __builtin_trap();
    }
    if (vrwsoap_parse_xml(plxs_event_record(events), &error) == nullptr) {
        __builtin_trap();
    }
    return 0;
}
