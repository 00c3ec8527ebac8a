// XML of the SOAP layer: a writer's escaping and a bounded reader that turns an answer into a
// small element tree. Answers come from the network, so the reader refuses document type
// declarations (and with them every entity definition and external entity) and stops at a
// size, depth and element-count limit. The tree owns its nodes; names are split into the
// namespace URI and the local name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* VRWSOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* VRWSOAP_XSI_NS = "http://www.w3.org/2001/XMLSchema-instance";

struct VRWSOAPNode {
    std::string ns;    // namespace URI, empty when none
    std::string name;  // local name
    std::string text;  // character data directly inside the element
    std::vector<std::pair<std::string, std::string>> attributes;  // "uri local" or "local"
    std::vector<std::unique_ptr<VRWSOAPNode>> children;

    // First child element with the local name (any namespace), or null.
    const VRWSOAPNode* child(std::string_view local) const;
    // First child element with the namespace and local name, or null.
    const VRWSOAPNode* child(std::string_view uri, std::string_view local) const;
    // The attribute value, or null.
    const std::string* attribute(std::string_view uri, std::string_view local) const;
    // xsi:nil="true" (or "1").
    bool nil() const;
};

struct VRWSOAPXmlLimits {
    size_t maxBytes = 8u << 20;
    int maxDepth = 48;
    size_t maxElements = 200000;
};

// Parses a whole document. Null and a reason in *error (may be null) when it is not
// well-formed, declares a document type, or passes a limit.
std::unique_ptr<VRWSOAPNode> vrwsoap_parse_xml(std::string_view document, std::string* error,
                                               const VRWSOAPXmlLimits& limits = {});

// Appends text with &, <, >, " and ' escaped; other control characters than tab, line feed and
// carriage return (which XML 1.0 cannot carry) become "?".
void vrwsoap_xml_escape(std::string& out, std::string_view text);

// The first element inside the Body of a SOAP 1.1 envelope, or null when the document is not
// an envelope with a non-empty body.
const VRWSOAPNode* vrwsoap_body_element(const VRWSOAPNode* envelope);
