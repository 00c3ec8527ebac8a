// The XACML response of the decision point, read as XML with the SOAP layer's bounded reader
// (no document type, no entities): the Decision of each Result, the obligation fulfilled on
// Permit and the transaction id among its attribute assignments. Element names are matched
// by local name, whatever their prefix.
#include <cstring>

#include "rba/plxs-eas/plxs_eas.h"
#include "rba/plxs-eas/plxs_vocabulary.h"

namespace {

// Strips blanks, tabs and line ends from both ends, so "\n Permit \n" gives "Permit". The early
// return covers empty or all-blank input; past it the last non-blank exists too, so the length
// b..last is at least 1.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const std::string* attribute(const VRWSOAPNode& n, const char* local) {
    return n.attribute("", local);
}

// Depth-first in document order, testing n itself and going on below a match, so nested elements
// of the same name are found too. The pointers lead into the tree and hold only while its root
// lives.
void collect(const VRWSOAPNode& n, const char* local, std::vector<const VRWSOAPNode*>* out) {
    if (n.name == local) {
        out->push_back(&n);
    }
    for (const auto& c : n.children) {
        collect(*c, local, out);
    }
}

}  // namespace

// Joins the pieces in array order and skips null ones. A null answer becomes empty text, which
// parses as a root without a Result and so permits nothing.
int PLXSResponse::parse(const PLXSAnyContent* answer) {
    std::string text;
    if (answer != nullptr && answer->_array != nullptr) {
        for (int i = 0; i < answer->_size; ++i) {
            if (answer->_array[i] != nullptr) {
                text += answer->_array[i];
            }
        }
    }
    return parseText(text);
}

// Returns 0 on every path, even for unreadable XML: callers learn the outcome from permitted_ and
// decision_. Nothing is reset here, so the members must still hold their initial values.
int PLXSResponse::parseText(std::string_view text) {
    PLXS_TRACE(6, "XACML Response: %.*s\n", static_cast<int>(text.size()), text.data());
    // The fragments are the content of the Response element: held by a root of their own.
    std::string doc = "<r>";
    doc.append(text);
    doc += "</r>";
    VRWSOAPXmlLimits limits;
    limits.maxBytes = 1u << 20;
    std::string error;
    std::unique_ptr<VRWSOAPNode> root = vrwsoap_parse_xml(doc, &error, limits);
    if (root == nullptr) {
        PLXS_TRACE(1, "The XACML response cannot be read: %s", error.c_str());
        return 0;
    }
    std::vector<const VRWSOAPNode*> results;
    collect(*root, "Result", &results);
    // Without any Result the loop below would leave a permit standing, so an empty list starts as
    // false.
    bool allPermit = !results.empty();
    for (const VRWSOAPNode* r : results) {
        const VRWSOAPNode* d = r->child("Decision");
        std::string value = d != nullptr ? trimmed(d->text) : "";
        if (value != "Permit") {
            allPermit = false;
            // The first refusal replaces an earlier Permit and later ones do not replace it:
            // Permit, Deny, Indeterminate leaves Deny.
            if (decision_.empty() || decision_ == "Permit") {
                decision_ = value;
            }
        } else if (decision_.empty()) {
            decision_ = value;
        }
    }
    if (!allPermit) {
        // A Result without a Decision leaves decision_ empty, and a following Permit then fills
        // it. Clearing it keeps a refused answer from reporting Permit.
        if (decision_ == "Permit") {
            decision_.clear();
        }
        return 0;
    }
    permitted_ = true;
    for (const VRWSOAPNode* r : results) {
        std::vector<const VRWSOAPNode*> obligations;
        collect(*r, "Obligation", &obligations);
        for (const VRWSOAPNode* o : obligations) {
            const std::string* fulfill = attribute(*o, "FulfillOn");
            if (fulfill == nullptr || *fulfill != "Permit") {
                continue;
            }
            const std::string* id = attribute(*o, "ObligationId");
            if (id == nullptr) {
                PLXS_TRACE(1, "An obligation of the response has no ObligationId");
                plxs_print_message(PLXS_MSG_OBLIGATION_ID);
                // Takes back the permit set above: an obligation that cannot be named must not
                // pass as no obligation.
                permitted_ = false;
                return 0;
            }
            obligation_ = *id;
            hasObligation_ = true;
            std::vector<const VRWSOAPNode*> assignments;
            collect(*o, "AttributeAssignment", &assignments);
            for (const VRWSOAPNode* a : assignments) {
                const std::string* aid = attribute(*a, "AttributeId");
                if (aid != nullptr && *aid == plxs_vocabulary::kTransIdAttribute) {
                    m_transID = trimmed(a->text);
                    PLXS_TRACE(9, "Set m_transID to[%s]", m_transID.c_str());
                    break;
                }
            }
            // The first obligation to fulfil on Permit ends the search; further ones are not
            // looked at.
            return 0;
        }
    }
    return 0;
}
