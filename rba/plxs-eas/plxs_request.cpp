// The XACML 2.0 request context of one decision, as 24 text fragments: the requesting
// machine's subject, the access subject of the credential, the resource, the action and the
// environment (attribute ids from the two tables below and the configured definitions).
#include <strings.h>

#include <cstring>

#include "rba/plxs-eas/plxs_eas.h"
#include "rba/plxs-eas/plxs_vocabulary.h"

namespace {

std::string xs(const char* type) {
    return std::string("\"http://www.w3.org/2001/XMLSchema#") + type + "\"";
}
const std::string kString = xs("string");
const std::string kX500 = "\"urn:oasis:names:tc:xacml:1.0:data-type:x500Name\"";
constexpr char kHP[] = "urn:orvane:security:environment:http:";
constexpr char kMultiValued[] = "urn:orvane:security:subject:authenticationTypes";
constexpr char kIpAddress[] = "urn:orvane:security:subject:ipAddress";
constexpr char kActionId[] = "urn:oasis:names:tc:xacml:1.0:action:action-id";
constexpr char kSubjectId[] = "urn:oasis:names:tc:xacml:1.0:subject:subject-id";
constexpr char kGroupId[] = "urn:oasis:names:tc:xacml:1.0:subject:group-id";

struct Row {
    const char* name;
    std::string id;
    std::string type;
    int category;
};

const std::vector<Row>& request_table() {
    static const std::vector<Row> rows = {
        {"header:Accept", std::string(kHP) + "accept", kString, 1},
        {"header:Accept-Encoding", std::string(kHP) + "acceptEncoding", kString, 1},
        {"header:Accept-Language", std::string(kHP) + "acceptLanguage", kString, 1},
        {"header:User-Agent", std::string(kHP) + "userAgent", kString, 1},
        {"header:Accept-Charset", std::string(kHP) + "acceptCharset", kString, 1},
        {"uri", std::string(kHP) + "uri", kString, 1},
        {"client_ip", kIpAddress, kString, 2},
        {"method", kActionId, kString, 3},
        {"cookie:ac.uuid", "ac.uuid", kString, 1},
        {"scheme", "urn:orvane:security:environment:scheme", kString, 1},
        {"header:Host", std::string(kHP) + "host", kString, 1},
    };
    return rows;
}

const std::vector<Row>& credential_table() {
    static const std::vector<Row> rows = {
        {"AUTHENTICATION_LEVEL", "urn:orvane:security:subject:authenticationLevel", xs("integer"),
         0},
        {"AZN_CRED_AUTHNMECH_INFO", "urn:orvane:security:subject:authenticationMechanism", kString,
         0},
        {"AZN_CRED_AUTH_METHOD", "urn:orvane:security:subject:authenticationMethod", kString, 0},
        {"AZN_CRED_GROUPS", "urn:orvane:security:subject:groups", kString, 0},
        {"AZN_CRED_PRINCIPAL_NAME", "urn:orvane:security:subject:username", kString, 0},
        {"AZN_CRED_QOP_INFO", "urn:orvane:security:subject:qop", kString, 0},
        {"authenticationTypes", kMultiValued, kString, 0},
    };
    return rows;
}

const Row* find_row(const std::vector<Row>& rows, const std::string& name) {
    for (const Row& r : rows) {
        if (name == r.name) {
            return &r;
        }
    }
    return nullptr;
}

std::string esc(std::string_view s) {
    std::string out;
    PLXSRequest::replaceSpecialXMLChars(s, &out);
    return out;
}

std::string string_attribute(const char* id, const char* value) {
    return std::string("<ns1:Attribute AttributeId=\"") + id + "\" DataType=" + kString +
           "><ns1:AttributeValue>" + value + "</ns1:AttributeValue></ns1:Attribute>";
}

std::string with_oid(std::string value) {
    size_t at = value.find("secAuthority");
    if (at != std::string::npos) {
        value.replace(at, strlen("secAuthority"), plxs_vocabulary::kSecAuthorityOid);
    }
    return value;
}

std::string strip(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

// The five XML specials become entities; control characters that XML cannot carry and bytes
// that are not UTF-8 become "?", so that every value leaves a well-formed document.
void PLXSRequest::replaceSpecialXMLChars(std::string_view in, std::string* out) {
    out->reserve(out->size() + in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        switch (c) {
            case '"': *out += "&quot;"; ++i; continue;
            case '&': *out += "&amp;"; ++i; continue;
            case '\'': *out += "&apos;"; ++i; continue;
            case '<': *out += "&lt;"; ++i; continue;
            case '>': *out += "&gt;"; ++i; continue;
            default: break;
        }
        if (c < 0x80) {
            *out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f
                        ? '?'
                        : static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = c >= 0xf0 && c <= 0xf4   ? 4
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xc2 && c <= 0xdf ? 2
                                            : 0;
        bool ok = n != 0 && i + n <= in.size();
        uint32_t cp = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates, values past U+10FFFF and the two non-characters
        // U+FFFE/U+FFFF are refused like any other byte that is no character.
        ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        if (!ok) {
            *out += '?';
            ++i;
            continue;
        }
        out->append(in.substr(i, n));
        i += n;
    }
}

std::string PLXSRequest::dataTypeURI(const std::string& word) {
    static const char* simple[] = {"string", "integer", "boolean", "double", "time", "date"};
    for (const char* w : simple) {
        if (word == w) {
            return xs(w);
        }
    }
    if (word == "x500name") {
        return kX500;
    }
    return kString;
}

int PLXSRequest::getCategory(const std::string& word) {
    if (word == "Environment") return 1;
    if (word == "Subject") return 2;
    if (word == "Action") return 3;
    if (word == "Resource") return 4;
    PLXS_TRACE(1, "%s: Input category is bad", "PLXSRequest::getCategory");
    return 0;
}

PLXSRequest::PLXSRequest(const std::string& contextId, const std::string& serverVersion,
                         const std::string& serverName, const std::string& resource,
                         const std::string& action, const std::string& inheritedId)
    : contextId_(esc(contextId)), serverVersion_(esc(serverVersion)), serverName_(esc(serverName)),
      resource_(esc(resource)), action_(action), inheritedId_(esc(inheritedId)) {
    using namespace plxs_vocabulary;
    fixed_[0] =
        "<ns1:Subject SubjectCategory=\"urn:oasis:names:tc:xacml:1.0:subject-category:requesting-"
        "machine\"><ns1:Attribute AttributeId=\"urn:oasis:names:tc:xacml:1.0:subject:subject-id\" "
        "DataType=" + kString + "><ns1:AttributeValue>Vexgard Client@ ";
    fixed_[2] = "</ns1:AttributeValue></ns1:Attribute>" +
                string_attribute(kComponentIdType, "Application") +
                string_attribute(kComponentType, "Application Enforcement Point") +
                string_attribute(kComponent, "Vexgard Client") + "<ns1:Attribute AttributeId=\"" +
                kExecutionEnvironment + "\" DataType=" + kString + "><ns1:AttributeValue>";
    fixed_[4] = "#[";
    fixed_[6] =
        "]</ns1:AttributeValue></ns1:Attribute></ns1:Subject><ns1:Subject SubjectCategory=\"urn:"
        "oasis:names:tc:xacml:1.0:subject-category:access-subject\">";
    fixed_[8] =
        "</ns1:Subject><ns1:Resource><ns1:Attribute AttributeId=\"urn:oasis:names:tc:xacml:1.0:"
        "resource:resource-id\" DataType=" + kString + "><ns1:AttributeValue>";
    fixed_[10] = "</ns1:AttributeValue></ns1:Attribute>";
    fixed_[11] =
        "<ns1:Attribute AttributeId=\"urn:orvane:security:resource:inherited-resource-id\" "
        "DataType=" + kString + "><ns1:AttributeValue>";
    fixed_[12] = inheritedId_;
    fixed_[13] = "</ns1:AttributeValue></ns1:Attribute>";
    fixed_[15] = "</ns1:Resource>";
    fixed_[16] = "<ns1:Action>";
    fixed_[18] = "</ns1:Action>";
    fixed_[19] = std::string("<ns1:Environment><ns1:Attribute AttributeId=\"ContextId\" DataType=") +
                 kString + " Issuer=\"" + kPolicyIssuer + "\"><ns1:AttributeValue>";
    fixed_[21] = "</ns1:AttributeValue></ns1:Attribute>";
    fixed_[23] = "</ns1:Environment>";
    for (int i = 0; i < kFragments; ++i) {
        fragments_[i] = fixed_[i].data();
    }
    content_._array = fragments_;
    content_._size = kFragments;
}

std::string PLXSRequest::text() const {
    std::string all;
    for (int i = 0; i < kFragments; ++i) {
        all += fragments_[i];
    }
    return all;
}

bool PLXSRequest::validAttribute(const PLXSAttribute& a) {
    for (const std::string& v : a.values) {
        if (v.empty()) {
            PLXS_TRACE(1, "%s ERROR: Found an empty value", "PLXSRequest::validAttribute");
            return false;
        }
    }
    return true;
}

void PLXSRequest::writeAttribute(const PLXSAttribute& a, std::string* text, bool initial) {
    *text += "<ns1:Attribute AttributeId=\"";
    replaceSpecialXMLChars(initial ? a.initialId : a.id, text);
    *text += "\" DataType=";
    *text += initial ? a.initialDataType : a.dataType;
    *text += ">";
    for (const std::string& v : a.values) {
        *text += "<ns1:AttributeValue>";
        replaceSpecialXMLChars(v, text);
        *text += "</ns1:AttributeValue>";
    }
    *text += "</ns1:Attribute>";
}

void PLXSRequest::appendAttributesToStr(const std::vector<PLXSAttribute>& list,
                                        std::string* text) {
    for (const PLXSAttribute& a : list) {
        if (!validAttribute(a)) {
            PLXS_TRACE(1, "%s ERROR: Attribute[%s] is not vaild.  Will not add it to XACML string.",
                       "PLXSRequest::appendAttributesToStr", a.id.c_str());
            continue;
        }
        writeAttribute(a, text);
    }
}

void PLXSRequest::getUpdatedAttributeAttrInfo(const std::string& name, std::string* id,
                                              std::string* dataType, int* category) {
    if (const Row* r = find_row(request_table(), name)) {
        *id = r->id;
        *dataType = r->type;
        *category = r->category;
        PLXS_TRACE(9, "%s Found a replacement attr id[%s] data type[%s]",
                   "getUpdatedAttributeAttrInfo", id->c_str(), dataType->c_str());
        return;
    }
    const PLXSConfig* cfg = plxs_config();
    std::string left;
    if (cfg != nullptr && cfg->getAppContextKey(name, &left) == 0 && !left.empty()) {
        *id = left;
        PLXS_TRACE(9, "%s: using the left-side name [%s]", "getUpdatedAttributeAttrInfo",
                   left.c_str());
    } else {
        *id = name;
        PLXS_TRACE(1,
                   "%s ERROR: Failed to find the \"leftside\" for this ID.  We'll just use the "
                   "existing ID",
                   "getUpdatedAttributeAttrInfo");
    }
    std::string word;
    *dataType = cfg != nullptr && cfg->getAttrDataType(*id, &word) == 0 ? dataTypeURI(word)
                                                                       : kString;
    *category = 1;
    if (cfg != nullptr && cfg->getAttrCategory(*id, &word) == 0) {
        int c = getCategory(word);
        *category = c != 0 ? c : 1;
    }
}

void PLXSRequest::forceURNClientIP(const PLXSData& data) {
    for (const auto& [name, value] : data.credentials()) {
        if (name == azn_cred_network_address_str) {
            PLXSAttribute a(kIpAddress, kString);
            a.values.push_back(value);
            subjectList_.push_back(std::move(a));
            return;
        }
    }
    PLXS_TRACE(1, "%s: Failed to find cred named[%s].  Will not be able to add [%s] to the XACML!",
               "forceURNClientIP", azn_cred_network_address_str, kIpAddress);
}

int PLXSRequest::createAttributes(const PLXSData& data, PLXSEventMap* events,
                                  bool provideOldIds) {
    PLXSPairs entries = data.context();
    if (entries.empty()) {
        PLXS_TRACE(9, "HTTPInfo is empty!");
    }
    bool haveClientIP = false;
    bool haveMethod = false;
    std::vector<PLXSAttribute> env;
    for (size_t i = 0; i < entries.size();) {
        const std::string& name = entries[i].first;
        PLXSAttribute a(name, kString);
        size_t j = i;
        while (j < entries.size() && entries[j].first == name) {
            a.values.push_back(entries[j].second);
            ++j;
        }
        haveClientIP = haveClientIP || name == "client_ip";
        haveMethod = haveMethod || name == "method";
        int category = 1;
        getUpdatedAttributeAttrInfo(name, &a.id, &a.dataType, &category);
        switch (category) {
            case 2: subjectList_.push_back(std::move(a)); break;
            case 3: actionList_.push_back(std::move(a)); break;
            case 4: resourceList_.push_back(std::move(a)); break;
            default: env.push_back(std::move(a)); break;
        }
        i = j;
    }
    for (const PLXSAttribute& a : env) {
        if (!validAttribute(a)) {
            PLXS_TRACE(1, "%s ERROR: Attribute[%s] is not valid.  Will not add to XACML",
                       "createAttributes", a.id.c_str());
            continue;
        }
        writeAttribute(a, &environment_);
        if (events != nullptr && strcasecmp(a.id.c_str(), "header:user-agent") == 0) {
            for (const std::string& v : a.values) {
                events->emplace("user-agent", esc(v));
            }
        }
        if (provideOldIds && a.id != a.initialId) {
            writeAttribute(a, &environment_, true);
        }
    }
    if (!haveClientIP) {
        PLXS_TRACE(9, "%s Did not find client_ip attribute", "createAttributes");
        forceURNClientIP(data);
    } else {
        PLXS_TRACE(9, "%s Found client_ip attribute, no need to force one", "createAttributes");
    }
    if (!haveMethod) {
        PLXSAttribute a(kActionId, kString);
        a.values.push_back(action_);
        actionList_.push_back(std::move(a));
    }
    appendAttributesToStr(actionList_, &actionText_);
    appendAttributesToStr(resourceList_, &resourceText_);
    return 0;
}

bool PLXSRequest::handleMultivaluedSubjectAttr(const std::string& id, const std::string& value) {
    if (id != kMultiValued) {
        PLXS_TRACE(9, "%s   NOT a multi-valued attribute ID", id.c_str());
        return false;
    }
    if (value.find(',') == std::string::npos) {
        PLXS_TRACE(9, "%s No comma char, just a single value", id.c_str());
        return false;
    }
    PLXSAttribute a(id, kString);
    size_t start = 0;
    while (start < value.size()) {
        size_t comma = value.find(',', start);
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start);
        a.values.push_back(strip(piece));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    subjectList_.push_back(std::move(a));
    return true;
}

int PLXSRequest::createCredentials(const PLXSData& data, PLXSEventMap* events,
                                   bool useRealClientIP, bool provideOldIds) {
    const PLXSPairs& creds = data.credentials();
    if (creds.empty()) {
        PLXS_TRACE(9, "Credentials are empty");
    }
    const std::string* clientIP = nullptr;
    if (useRealClientIP) {
        for (const auto& [name, value] : data.context()) {
            if (name == "client_ip") {
                clientIP = &value;
                break;
            }
        }
        PLXS_TRACE(9, "%s: haveRealClientIP[%d]", "createCredentials", clientIP != nullptr);
    }
    std::string registryId;
    bool haveRegistryId = false;
    std::vector<std::string> groups;
    const PLXSConfig* cfg = plxs_config();
    for (size_t i = 0; i < creds.size();) {
        const std::string& k = creds[i].first;
        const std::string& v = creds[i].second;
        size_t end = i;
        while (end < creds.size() && creds[end].first == k) {
            ++end;
        }
        if (events != nullptr) {
            if (k == "AZN_AUTHENTICATION_LEVEL") {
                events->emplace("auth-level", v);
            } else if (k == azn_cred_principal_name) {
                events->emplace("user", v);
            } else if (k == azn_cred_network_address_str) {
                events->emplace("ip-address", v);
            }
        }
        const Row* row = find_row(credential_table(), k);
        std::string id = row != nullptr ? row->id : k;
        std::string type = row != nullptr ? row->type : kString;
        bool duplicate = row != nullptr && provideOldIds;
        if (handleMultivaluedSubjectAttr(id, v)) {
            i = end;
            continue;
        }
        std::string element = "<ns1:Attribute AttributeId=\"" + esc(id) + "\" DataType=" + type + ">";
        std::string dup = "<ns1:Attribute AttributeId=\"" + esc(k) + "\" DataType=" + kString + ">";
        for (size_t e = i; e < end; ++e) {
            const std::string& value = creds[e].second;
            std::string written = value;
            if (e == i && k == azn_cred_network_address_str) {
                PLXS_TRACE(9, "%s: We're at the credential[%s] we're interested in.",
                           "createCredentials", k.c_str());
                if (clientIP != nullptr) {
                    PLXS_TRACE(9, "%s: and we found a clientIP earlier, so use it[%s]",
                               "createCredentials", clientIP->c_str());
                    written = *clientIP;
                } else {
                    PLXS_TRACE(9, "%s: But we don't have the client_ip.", "createCredentials");
                }
            }
            element += "<ns1:AttributeValue>" + esc(written) + "</ns1:AttributeValue>";
            dup += "<ns1:AttributeValue>" + esc(written) + "</ns1:AttributeValue>";
            if (e != i) {
                continue;
            }
            if (k == azn_cred_registry_id) {
                registryId = value;
                haveRegistryId = true;
            } else if (k == azn_cred_group_registry_ids) {
                for (size_t g = i; g < end; ++g) {
                    groups.push_back(creds[g].second);
                }
            } else if (k == KSAZN_AUTHENTICATION_LEVEL) {
                uint32_t level = 0;
                try {
                    level = plxs_strtoul(value.c_str());
                } catch (const ParseException& p) {
                    PLXS_TRACE(9, "%s", p.what());
                    return 1;
                }
                if (cfg != nullptr) {
                    try {
                        std::string obligation = cfg->getObligation(level);
                        environment_ += string_attribute("last-successful-secondary-challenge",
                                                         esc(obligation).c_str());
                    } catch (const ObligationMissingException&) {
                    }
                }
            }
        }
        element += "</ns1:Attribute>";
        accessSubject_ += element;
        if (duplicate) {
            accessSubject_ += dup + "</ns1:Attribute>";
        }
        i = end;
    }
    if (haveRegistryId) {
        PLXSAttribute plain(kSubjectId, kString);
        plain.values.push_back(registryId);
        PLXSAttribute x500(kSubjectId, kX500);
        x500.values.push_back(with_oid(registryId));
        writeAttribute(plain, &accessSubject_);
        writeAttribute(x500, &accessSubject_);
    }
    if (!groups.empty()) {
        PLXSAttribute plain(kGroupId, kString);
        PLXSAttribute x500(kGroupId, kX500);
        for (const std::string& g : groups) {
            plain.values.push_back(g);
            x500.values.push_back(with_oid(g));
        }
        writeAttribute(plain, &accessSubject_);
        writeAttribute(x500, &accessSubject_);
    }
    appendAttributesToStr(subjectList_, &accessSubject_);
    return 0;
}

int PLXSRequest::formatRequest(const PLXSData& data, PLXSEventMap* events, bool useRealClientIP,
                               bool provideOldIds) {
    int st = createAttributes(data, events, provideOldIds);
    if (st != 0) {
        return st;
    }
    PLXS_TRACE(9, "%s: Final attributes [%s]", "formatRequest", environment_.c_str());
    st = createCredentials(data, events, useRealClientIP, provideOldIds);
    if (st != 0) {
        return st;
    }
    PLXS_TRACE(9, "%s: Final credentials [%s]", "formatRequest", accessSubject_.c_str());
    fixed_[1] = serverName_;
    fixed_[3] = serverName_;
    fixed_[5] = serverVersion_;
    fixed_[7] = accessSubject_;
    fixed_[9] = resource_;
    fixed_[14] = resourceText_;
    fixed_[17] = actionText_;
    fixed_[20] = contextId_;
    fixed_[22] = environment_;
    for (int i = 0; i < kFragments; ++i) {
        fragments_[i] = fixed_[i].data();
    }
    if (plxs_trace_on(6)) {
        PLXS_TRACE(6, "Constructed XACML: %s", text().c_str());
    }
    return 0;
}
