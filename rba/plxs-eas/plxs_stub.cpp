// The SOAP stub AuthzService: one document-style SOAP 1.1 operation, the XACML context
// "Request" whose body is the request's fragments as they stand, answered by "Response".
#include <cstdlib>
#include <cstring>

#include "rba/plxs-eas/plxs_eas.h"
#include "rba/plxs-eas/plxs_vocabulary.h"

namespace {

constexpr char kDefaultEndpoint[] = "http://localhost:9080/plxs/authz/services/AuthzService";

void escape(std::string* out, const std::string& text) { vrwsoap_xml_escape(*out, text); }

// An element is written as a complete piece: it declares its own default namespace, so it keeps
// its meaning wherever the text is pasted. Its text comes first and its children after it,
// whatever their order was in the source document. The counter behind prefixes is shared by the
// whole recursion, so a nested element goes on at a1 where its parent stopped at a0.
void write_node(const VRWSOAPNode& node, std::string* out, int* prefixes) {
    *out += '<';
    *out += node.name;
    *out += " xmlns=\"";
    escape(out, node.ns);
    *out += '"';
    for (const auto& [name, value] : node.attributes) {
        // A blank in an attribute name parts its namespace from its local name. The name "urn:x
        // id" with the value v becomes xmlns:a0="urn:x" a0:id="v"; a name without a blank is
        // written as it is.
        size_t space = name.find(' ');
        *out += ' ';
        if (space != std::string::npos) {
            std::string prefix = "a" + std::to_string((*prefixes)++);
            *out += "xmlns:" + prefix + "=\"";
            escape(out, name.substr(0, space));
            *out += "\" " + prefix + ":" + name.substr(space + 1);
        } else {
            *out += name;
        }
        *out += "=\"";
        escape(out, value);
        *out += '"';
    }
    *out += '>';
    escape(out, node.text);
    for (const auto& child : node.children) {
        write_node(*child, out, prefixes);
    }
    *out += "</";
    *out += node.name;
    *out += '>';
}

}  // namespace

// Appends to out and does not clear it, which lets EvaluateXACML put several sibling elements into
// one string.
void plxs_write_xml(const VRWSOAPNode& node, std::string* out) {
    int prefixes = 0;
    write_node(node, out, &prefixes);
}

AuthzService::AuthzService() : VRWSOAPStub(" ") { setEndpoint(kDefaultEndpoint); }

AuthzService::AuthzService(const char* endpoint, int) : VRWSOAPStub(endpoint) {}

AuthzService::~AuthzService() = default;

void AuthzService::SetSecure(const char* first, ...) {
    va_list ap;
    va_start(ap, first);
    setSecureSettings(first, ap);
    va_end(ap);
}

// Returns null when the call gave no response element or the array could not be allocated.
// Otherwise the caller owns the answer and frees it with plxs_eas_cleanup, which expects just this
// mix of new for the struct and malloc and strdup for its contents.
PLXSAnyContent* AuthzService::EvaluateXACML(const PLXSAnyContent* request) {
    // A SOAPAction that was set on the stub before the call wins over the default one.
    if (getTransportProperty("SOAPAction") == nullptr) {
        setTransportProperty("SOAPAction", plxs_vocabulary::kXacmlAction);
    }
    VRWSOAPWriter params;
    if (request != nullptr) {
        // Fragments go in unescaped, so they must be well-formed XML already; null entries are
        // skipped.
        for (int i = 0; i < request->_size; ++i) {
            if (request->_array[i] != nullptr) {
                params.raw(request->_array[i]);
            }
        }
    }
    const VRWSOAPNode* response = nullptr;
    std::unique_ptr<VRWSOAPNode> doc =
        invoke(plxs_vocabulary::kXacmlContextNs, "Request", params, &response, "Response");
    if (doc == nullptr || response == nullptr) {
        return nullptr;
    }
    std::string text;
    for (const auto& child : response->children) {
        plxs_write_xml(*child, &text);
    }
    auto* answer = new PLXSAnyContent;
    answer->_array = static_cast<char**>(malloc(sizeof(char*)));
    if (answer->_array == nullptr) {
        delete answer;
        return nullptr;
    }
    // The children of the response are joined in one string, so the size is 1 even when that
    // string is empty. It is 0 if strdup ran out of memory.
    answer->_array[0] = strdup(text.c_str());
    answer->_size = answer->_array[0] != nullptr ? 1 : 0;
    return answer;
}
