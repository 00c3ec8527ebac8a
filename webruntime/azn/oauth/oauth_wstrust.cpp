// The RequestSecurityToken content written from the request's OAuth data, and the answer read
// with the SOAP layer's bounded XML reader: names, types and the decision compare whole.
#include "webruntime/azn/oauth/oauth_wstrust.h"

#include <strings.h>

#include <cstring>
#include <functional>

#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/nexosso/vrwnexosso_wstrust.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

// The two issuer prefixes stand at the end of fragment 0. Fragment 1 completes them with the
// consumer key or the word "bearer".
constexpr char kIssuerOAuth10[] = "urn:orvane:ONEXO:oauth:consumer:";
constexpr char kIssuerBearer[] = "urn:orvane:ONEXO:oauth20:token:";
constexpr char kTypeRequest[] = "urn:orvane:names:ONEXO:oauth:request";
constexpr char kTypeParam[] = "urn:orvane:names:ONEXO:oauth:param";
constexpr char kTypeQuery[] = "urn:orvane:names:ONEXO:oauth:query:param";
constexpr char kTypeBody[] = "urn:orvane:names:ONEXO:oauth:body:param";

std::string ns_decl(const char* prefix, const char* uri) {
    return std::string(" xmlns:") + prefix + "=\"" + uri + "\"";
}

std::string escaped(std::string_view text) {
    std::string out;
    vrwsoap_xml_escape(out, text);
    return out;
}

// Leaves the element open; the caller writes the values and the end tag. The name is escaped
// because it can come from the request, while the type goes in as it is, so pass only the
// constants above.
void attribute_open(std::string* out, std::string_view name, const char* type) {
    *out += "<stsuuser:Attribute name=\"" + escaped(name) + "\" type=\"" + type + "\">";
}

// The length is checked first, so strncasecmp never reads past a view that has no terminator. It
// is a prefix test: "OAuth10a" matches "oauth10".
bool starts_with_nocase(std::string_view text, const char* prefix) {
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

}  // namespace

// Lays out the seven fragments so that they join into one text. Fragments 2, 4 and 6 are fixed
// markup written once here; build fills 0, 1, 3 and 5 with the issuer, the applies-to address and
// the attributes.
VRWOAuthRST::VRWOAuthRST() {
    const std::string wst = ns_decl("wst", VRW_NEXOSSO_WST_NS);
    fragments_[0] = kIssuerOAuth10;  // the prefix of line 3 is completed by build
    fragments_[2] = "</wsa:Address>\n</wst:Issuer>\n<wsp:AppliesTo" +
                    ns_decl("wsp", VRWOAUTH_WSP_NS) + ">\n<wsa:EndpointReference" +
                    ns_decl("wsa", VRWOAUTH_WSA_NS) + ">\n<wsa:Address>";
    fragments_[4] = "</wsa:Address>\n</wsa:EndpointReference>\n</wsp:AppliesTo>\n<wst:Base" + wst +
                    ">\n<stsuuser:STSUniversalUser" + ns_decl("stsuuser", VRWOAUTH_STSUUSER_NS) +
                    ">\n<stsuuser:ContextAttributes>\n";
    fragments_[6] = "</stsuuser:ContextAttributes>\n</stsuuser:STSUniversalUser>\n</wst:Base>\n";
    for (int i = 0; i < kFragments; ++i) {
        // These point into the strings' own buffers, so they hold only until a fragment is
        // assigned again. A member-wise copy would point into the other object, which is why the
        // class can't be copied.
        pointers_[i] = fragments_[i].data();
    }
    content_._array = pointers_;
    content_._size = kFragments;
}

// Fills the variable fragments for one request and can be called again for another. A mode it
// doesn't accept returns before any fragment is touched, so the earlier content then stays in
// place.
uint32_t VRWOAuthRST::build(const VRWOAuthData& data) {
    const std::string head = "<wst:RequestType" + ns_decl("wst", VRW_NEXOSSO_WST_NS) + ">" +
                             VRWOAUTH_VALIDATE + "</wst:RequestType>\n<wst:Issuer" +
                             ns_decl("wst", VRW_NEXOSSO_WST_NS) + ">\n<wsa:Address" +
                             ns_decl("wsa", VRWOAUTH_WSA_NS) + ">";
    const std::string& mode = data.mode();
    if (starts_with_nocase(mode, "oauth10")) {
        fragments_[0] = head + kIssuerOAuth10;
        fragments_[1] = escaped(data.value(VRWOAuthData::kConsumerKey));
    } else if (starts_with_nocase(mode, "oauth20bearer")) {
        fragments_[0] = head + kIssuerBearer;
        fragments_[1] = "bearer";
    } else {
        vrwoauth_log_error("Invalid mode parameter");
        return VRWOAUTH_S_INVALID_DATA;
    }
    const std::string& fedId = data.value(VRWOAuthData::kFedId);
    fragments_[3] = escaped(fedId.empty() ? data.defaultFedId() : fedId);
    addAttributes(data);
    // The assignments above may have moved the strings' buffers; without this refresh getContent
    // would hand out stale pointers.
    for (int i = 0; i < kFragments; ++i) {
        pointers_[i] = fragments_[i].data();
    }
    // The RST carries the token and signature: the trace shows its size only.
    VRWOAUTH_TRACE(9, "RST: <%zu bytes>", text().size());
    return 0;
}

// Rewrites fragment 5 from empty: first the known request fields in a fixed order, then the other
// query parameters, then those of the body.
void VRWOAuthRST::addAttributes(const VRWOAuthData& data) {
    struct Fixed {
        const char* name;
        const char* type;
        int index;
    };
    // The two configurable names are borrowed from data, which outlives this table.
    const Fixed fixed[] = {
        {"method", kTypeRequest, VRWOAuthData::kMethod},
        {"scheme", kTypeRequest, VRWOAuthData::kScheme},
        {"host", kTypeRequest, VRWOAuthData::kHost},
        {"path", kTypeRequest, VRWOAuthData::kPath},
        {data.fedIdParam().c_str(), kTypeParam, VRWOAuthData::kFedId},
        {data.modeParam().c_str(), kTypeParam, VRWOAuthData::kMode},
        {"realm", kTypeParam, VRWOAuthData::kRealm},
        {"oauth_consumer_key", kTypeParam, VRWOAuthData::kConsumerKey},
        {"oauth_token", kTypeParam, VRWOAuthData::kToken},
        {"oauth_signature_method", kTypeParam, VRWOAuthData::kSignatureMethod},
        {"oauth_timestamp", kTypeParam, VRWOAuthData::kTimestamp},
        {"oauth_nonce", kTypeParam, VRWOAuthData::kNonce},
        {"oauth_signature", kTypeParam, VRWOAuthData::kSignature},
        {"oauth_version", kTypeParam, VRWOAuthData::kVersion},
        {"access_token", kTypeParam, VRWOAuthData::kAccessToken},
    };
    std::string& out = fragments_[5];
    out.clear();
    for (const Fixed& f : fixed) {
        const std::string& v = data.value(f.index);
        // An absent field gives no attribute at all, and neither does a parameter whose configured
        // name is empty.
        if (v.empty() || f.name[0] == '\0') {
            continue;
        }
        attribute_open(&out, f.name, f.type);
        out += "<stsuuser:Value>" + escaped(v) + "</stsuuser:Value></stsuuser:Attribute>\n";
    }
    // Gathers consecutive values of one name into one attribute: tag=a and tag=b become a single
    // "tag" with two Value elements. The address of the current name is kept between callbacks, so
    // forEach has to pass names that stay alive during the walk.
    auto list = [&out](const VRWOAuthAttrList& l, const char* type) {
        // forEach gives each name's values one after another.
        const std::string* open = nullptr;
        l.forEach([&](const std::string& name, const std::string& value) {
            if (open == nullptr || *open != name) {
                if (open != nullptr) {
                    out += "</stsuuser:Attribute>\n";
                }
                attribute_open(&out, name, type);
                out += '\n';
                open = &name;
            }
            out += "<stsuuser:Value>" + escaped(value) + "</stsuuser:Value>\n";
        });
        // The callback closes an attribute only when the next name arrives, so the last one is
        // closed here. An empty list writes nothing.
        if (open != nullptr) {
            out += "</stsuuser:Attribute>\n";
        }
    };
    list(data.queryParameters(), kTypeQuery);
    list(data.bodyParameters(), kTypeBody);
}

std::string VRWOAuthRST::text() const {
    std::string all;
    for (const std::string& f : fragments_) {
        all += f;
    }
    return all;
}

// ---- VRWOAuthRSTR ---------------------------------------------------------------------------

void vrwoauth_encode_value(std::string_view value, std::string* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex. A
        // space, 0x20, gives the digits 2 and 0, so "%20"; '%' itself becomes "%25", which keeps
        // the escapes unambiguous.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u <= 0x7e && u != '%') {
            *out += c;
        } else {
            *out += '%';
            *out += kHex[u >> 4];
            *out += kHex[u & 15];
        }
    }
}

// Joins the fragments before any parsing, so a split may fall anywhere, even inside a tag. Null
// entries are skipped, and a null answer is read as empty text, which holds no status and so
// counts as failed.
uint32_t VRWOAuthRSTR::parse(const VRWOAuthAnyContent* answer) {
    std::string text;
    if (answer != nullptr) {
        for (int i = 0; i < answer->_size; ++i) {
            if (answer->_array[i] != nullptr) {
                text += answer->_array[i];
            }
        }
    }
    return parseText(text);
}

uint32_t VRWOAuthRSTR::parseText(std::string_view text) {
    // The answer may carry tokens: the trace shows its size only.
    VRWOAUTH_TRACE(9, "rstr: <%zu bytes>", text.size());
    // The fragments are siblings; a root of no namespace holds them.
    std::string doc = "<rstr>";
    // Inside a root element a document type declaration is not well-formed XML, so an answer that
    // brings its own entities is refused.
    doc += text;
    doc += "</rstr>";
    std::string error;
    std::unique_ptr<VRWSOAPNode> root = vrwsoap_parse_xml(doc, &error);
    failed_ = true;
    if (root == nullptr) {
        VRWOAUTH_TRACE(5, "The RSTR is not well-formed: %s", error.c_str());
        vrwoauth_log_error("Failed to correctly parse the RSTR");
        return VRWOAUTH_S_ATTR_MISSING;
    }
    return parseNode(*root);
}

// Walks the tree twice: for the status, then for the attributes, and the second walk runs only
// when the first found a valid status. A refused answer also returns 0, so callers must ask
// failed() as well as the result.
uint32_t VRWOAuthRSTR::parseNode(const VRWSOAPNode& root) {
    failed_ = true;
    const std::string valid = std::string(VRW_NEXOSSO_WST_NS) + "/status/valid";
    std::function<void(const VRWSOAPNode&)> findStatus = [&](const VRWSOAPNode& n) {
        // The namespace is compared by URI, so the prefix doesn't matter, and the text as a whole:
        // the valid URI followed by an "x" leaves failed_ set.
        if (n.ns == VRW_NEXOSSO_WST_NS && n.name == "Code" && n.text == valid) {
            failed_ = false;
        }
        for (const auto& c : n.children) {
            findStatus(*c);
        }
    };
    findStatus(root);
    if (failed_) {
        VRWOAUTH_TRACE(5, "STS processing failed.");
        return 0;
    }
    VRWOAUTH_TRACE(5, "STS processing succeeded.");
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<void(const VRWSOAPNode&)> readAttributes = [&](const VRWSOAPNode& n) {
        if (n.ns == VRWOAUTH_STSUUSER_NS && n.name == "Attribute") {
            const std::string* name = n.attribute("", "name");
            const std::string* type = n.attribute("", "type");
            if (name != nullptr && type != nullptr) {
                std::string value;
                for (const auto& c : n.children) {
                    if (c->ns == VRWOAUTH_STSUUSER_NS && c->name == "Value") {
                        // Joins several values with commas: "a b" and "c%,d" give "a%20b,c%25,d".
                        // No comma is written while the result is still empty, so an empty first
                        // value leaves no trace.
                        if (!value.empty()) {
                            value += ',';
                        }
                        vrwoauth_encode_value(c->text, &value);
                    }
                }
                // Matches by prefix in any case, so "EXPIRES_AT" counts too, and whatever the
                // attribute's type. A date that can't be read is logged and leaves expiry_ as it
                // was; the answer itself is still accepted.
                if (starts_with_nocase(*name, "EXPIRES")) {
                    parseExpires(value);
                }
                VRWOAUTH_TRACE(9, "Attr: name(%s) type(%s) value(<%zu bytes>)", name->c_str(),
                               type->c_str(), value.size());
                const bool decision = *type == VRWOAUTH_TYPE_RESPONSE_DECISION;
                if (decision || *type == VRWOAUTH_TYPE_RESPONSE_ATTR) {
                    // Both the type and the exact name must match, and a later decision replaces
                    // an earlier one. The joined value is compared whole, so two values "TRUE" and
                    // "TRUE" become "TRUE,TRUE" and don't authorize.
                    if (decision && *name == "authorized") {
                        authorized_ = strcasecmp(value.c_str(), "TRUE") == 0;
                    }
                    attributes_.addValue(*name, value);
                }
            }
            return;
        }
        for (const auto& c : n.children) {
            readAttributes(*c);
        }
    };
    readAttributes(root);
    return 0;
}

uint32_t VRWOAuthRSTR::parseExpires(std::string_view text) {
    std::string t(text.substr(0, 1023));
    // One format then reads both forms: "2026-07-01T12:30:05Z" becomes "2026-07-01 12:30:05Z".
    if (size_t p = t.find('T'); p != std::string::npos) {
        t[p] = ' ';
    }
    // Zeroed because strptime sets only the fields its format names.
    struct tm tm {};
    const char* end = strptime(t.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm);
    // The whole text must be used up. A missing 'Z', a fraction as in "05.5Z" or an offset such as
    // "+01:00" is refused.
    if (end == nullptr || *end != '\0') {
        vrwoauth_log_error("an error occurred parsing the token expires time");
        return VRWOAUTH_S_INVALID_DATA;
    }
    // timegm takes the fields as UTC; mktime would shift the result by the zone of the process.
    expiry_ = static_cast<int64_t>(timegm(&tm));
    return 0;
}
