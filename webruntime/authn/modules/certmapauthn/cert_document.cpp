// The certificate document: attribute table, attribute map and writer.
#include "webruntime/authn/modules/certmapauthn/cert_document.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"

// Turns the elements of a decoded client certificate into an XML text that an XSLT rule can read.
// The table pairs element identifiers with attribute names, the map keeps the rows whose names
// occur in the rule text, and import asks the map for a name before it writes an element. Values
// go through vrw_cert_append_value, which first decodes escapes into a byte buffer and then writes
// those bytes as XML. The map has to be filled before import runs, since an element without a
// mapped name is left out of the attribute list.
const VRWTRVkitAttrRow vrw_trvkit_attr_table[46] = {
    {601, "Base64Certificate"}, {600, "DerCertificate"},
    {602, "SerialNumber"}, {610, "SubjectCN"},
    {611, "SubjectLocality"}, {612, "SubjectState"},
    {613, "SubjectCountry"}, {614, "SubjectOrganization"},
    {615, "SubjectOrganizationalUnit"}, {616, "SubjectDN"},
    {618, "SubjectPostalCode"}, {619, "SubjectEmail"},
    {650, "IssuerCN"}, {651, "IssuerLocality"},
    {652, "IssuerState"}, {653, "IssuerCountry"},
    {654, "IssuerOrganization"}, {655, "IssuerOrganizationalUnit"},
    {656, "IssuerDN"}, {658, "IssuerPostalCode"},
    {659, "IssuerEmail"}, {660, "Version"},
    {661, "SignatureAlgorithm"}, {662, "ValidFrom"},
    {663, "ValidTo"}, {664, "PublicKeyAlgorithm"},
    {665, "PublicKey"}, {666, "PublicKeySize"},
    {667, "FingerprintAlgorithm"}, {668, "Fingerprint"},
    {669, "IssuerUniqueID"}, {670, "SubjectUniqueID"},
    {681, "ValidFromEx"}, {682, "ValidToEx"},
    {617, "DerSubjectDN"}, {657, "DerIssuerDN"},
    {671, "KeyUsage"}, {674, "AlternativeDirectoryName"},
    {673, "AlternativeDNSName"}, {676, "AlternativeIPAddress"},
    {675, "AlternativeURI"}, {672, "AlternativeEmail"},
    {678, "BasicConstraintsCA"}, {679, "BasicConstraintsPathLength"},
    {677, "CertificatePolicyID"}, {680, "CRLDistributionPoints"},
};

// Because the match is a substring, a longer name brings in a shorter one inside it: a rule that
// says DerSubjectDN maps 617 and also 616 (SubjectDN). The stored pointers lead to the table's
// string literals, so the map owns no text.
uint32_t VRWTRVkitAttrMap::initialize(std::string_view rule) {
    for (const auto& row : vrw_trvkit_attr_table) {
        if (rule.find(row.name) != std::string_view::npos) {
            m_map[row.id] = row.name;
            CERTMAP_TRACE(5, "  found TRVkit element: %s\n", row.name);
        }
    }
    return 0;
}

// An unmapped identifier is a normal outcome, told by the null name and not by the status; import
// relies on that to skip the element.
uint32_t VRWTRVkitAttrMap::mapElement(uint32_t id, const char** name) const {
    auto it = m_map.find(id);
    *name = it != m_map.end() ? it->second : nullptr;
    return 0;
}

namespace {

// import joins these fixed parts in the order head, principal, list, tail. The head declares
// UTF-8, so a value placed between them has to be well-formed UTF-8.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding='UTF-8'?>\n<XMLUMI>\n"
    "<stsuuser:STSUniversalUser xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\">\n";
constexpr char kPrincipalOpen[] =
    "  <stsuuser:Principal>\n    <stsuuser:Attribute name=\"name\">\n      <stsuuser:Value>";
constexpr char kPrincipalClose[] =
    "</stsuuser:Value>\n    </stsuuser:Attribute>\n  </stsuuser:Principal>\n";
constexpr char kListOpen[] = "  <stsuuser:AttributeList>\n";
constexpr char kListClose[] = "  </stsuuser:AttributeList>\n";
constexpr char kTail[] = "</stsuuser:STSUniversalUser>\n</XMLUMI>\n";

// The -1 for a character that is no hex digit keeps it apart from the digit 0, so callers test for
// >= 0.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a DN attribute value must carry escaped, in some place or any (RFC 4514: a
// leading '#' or space and a trailing space too; "=" is kept for the readers that split on
// it). An escape of one of them stays as it came.
bool dn_special(unsigned char c) {
    return c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
           c == '\0' || c == ' ' || c == '#' || c == '=';
}

// Two digits are written even for small bytes: 0x01 becomes \01, the high four bits giving the
// first digit and the low four the second.
void append_hex_escape(std::string* out, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    out->push_back('\\');
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 15]);
}

// The length of a well-formed UTF-8 sequence of a character XML allows at p (n bytes left),
// or 0.
size_t utf8_char(const unsigned char* p, size_t n) {
    // Needs n >= 1, since the lead byte is read before n is compared with the length.
    unsigned char c = p[0];
    // Leads 0x80 to 0xC1 give 0: they are continuation bytes, or C0 and C1, which could only start
    // overlong forms. The three-byte branch also catches 0xF5 and above, hence the separate test
    // that follows.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5 || len == 0 || len > n) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    if (len == 3) {
        // The lead byte does not rule out bad three-byte forms: E0 80 80 computes to 0, an
        // overlong form, and ED A0 80 to 0xD800, a surrogate. Two-byte forms need no such test, as
        // their smallest, C2 80, is already 0x80.
        uint32_t cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
            return 0;
        }
    } else if (len == 4) {
        uint32_t cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                      (p[3] & 0x3Fu);
        // F4 90 80 80 computes to 0x110000, past the last code point, although F4 is a valid lead.
        if (cp < 0x10000 || cp > 0x10FFFF) {
            return 0;
        }
    }
    return len;
}

}  // namespace

void vrw_cert_append_value(std::string* out, const char* value, int32_t limit, bool dn) {
    if (value == nullptr) {
        return;
    }
    // The decoded bytes first, then written for XML; a byte that XML cannot carry (a control
    // character, a broken UTF-8 sequence) is written as the toolkit's escape of it.
    std::string bytes;
    // A NUL ends the value even inside the limit, and strnlen does not read past the limit to look
    // for one.
    size_t end = limit < 0 ? std::strlen(value) : strnlen(value, static_cast<size_t>(limit));
    const auto* in = reinterpret_cast<const unsigned char*>(value);
    for (size_t i = 0; i < end;) {
        unsigned char c = in[i];
        if (dn && c == '\\') {
            // A DN escape is a backslash and a character (as in "\,", "\ " or "\\"), read as a
            // pair, or a backslash and two hex digits, which decode unless to a character the
            // DN must keep escaped.
            size_t n = std::min<size_t>(end - i, 2);
            // "\41" decodes to "A", while "\2C" stays as three bytes. In "\\2C" the second
            // character is no hex digit, so the two backslashes are copied as a pair and "2C"
            // follows as plain text; stepping one byte at a time would misread it as an escaped
            // comma. A lone backslash at the end is copied as it is.
            if (end - i >= 3 && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
                auto decoded =
                    static_cast<unsigned char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
                if (!dn_special(decoded)) {
                    bytes.push_back(static_cast<char>(decoded));
                    i += 3;
                    continue;
                }
                n = 3;
            }
            bytes.append(reinterpret_cast<const char*>(in + i), n);
            i += n;
            continue;
        }
        // Outside a DN the escape is looser: white space may precede the digits and one digit is
        // enough, so a backslash, a space and "9" give the byte 9.
        if (c == '\\' && i + 1 < end) {
            size_t j = i + 1;
            size_t window = std::min<size_t>(2, end - j);  // the two characters behind it
            size_t k = j;
            while (k < j + window && std::isspace(in[k])) ++k;
            int v = 0;
            int digits = 0;
            while (k < j + window && digits < 2 && hex_value(in[k]) >= 0) {
                v = v * 16 + hex_value(in[k]);
                ++k;
                ++digits;
            }
            // The whole window is consumed once a digit was found, even if only one of its
            // characters was a digit. Without a digit the backslash falls through and is kept as
            // text.
            if (digits > 0) {
                bytes.push_back(static_cast<char>(v));
                i = j + window;
                continue;
            }
        }
        bytes.push_back(static_cast<char>(c));
        ++i;
    }
    // XML writing has to wait for the decoded bytes: "\26" is "&" by now and must become a
    // reference, and "\C3\A9" forms one character only when both bytes stand side by side.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = b[i];
        switch (c) {
            case '"': out->append("&quot;"); break;
            case '&': out->append("&amp;"); break;
            case '\'': out->append("&apos;"); break;
            case '<': out->append("&lt;"); break;
            case '>': out->append("&gt;"); break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    append_hex_escape(out, c);
                } else if (c < 0x80) {
                    out->push_back(static_cast<char>(c));
                } else if (size_t n = utf8_char(b + i, bytes.size() - i); n > 0) {
                    // The sequence is copied whole and i moves past it here, so the common step at
                    // the end of the loop is bypassed.
                    out->append(bytes, i, n);
                    i += n;
                    continue;
                } else {
                    // Only this one byte is escaped and the scan resumes at the next, so a lone E9
                    // becomes \E9 and the text behind it survives.
                    append_hex_escape(out, c);
                }
        }
        ++i;
    }
}

uint32_t VRWXMLCertificate::import(const VRWTRVkitAttrMap& map, const vrw_cert_info_t& info) {
    m_text.clear();
    m_text.append(kHead);
    // The principal is the first subject DN in the elements, whether or not the rule names
    // SubjectDN; a missing one or a null value gives "unknown".
    const vrw_cert_elem_t* principal = nullptr;
    for (uint32_t i = 0; i < info.count && info.items != nullptr; ++i) {
        if (static_cast<uint32_t>(info.items[i].type) == VRW_CERT_SUBJECT_DN) {
            principal = &info.items[i];
            break;
        }
    }
    m_text.append(kPrincipalOpen);
    if (principal != nullptr && principal->value != nullptr) {
        vrw_cert_append_value(&m_text, static_cast<const char*>(principal->value), -1, true);
    } else {
        m_text.append("unknown");
    }
    m_text.append(kPrincipalClose);
    m_text.append(kListOpen);
    for (uint32_t i = 0; i < info.count && info.items != nullptr; ++i) {
        const vrw_cert_elem_t& e = info.items[i];
        // A negative length marks an element that is left out of the list.
        if (e.length < 0) {
            continue;
        }
        const char* name = nullptr;
        if (uint32_t st = map.mapElement(static_cast<uint32_t>(e.type), &name); st != 0) {
            m_text.clear();
            return st;
        }
        if (name == nullptr) {
            CERTMAP_TRACE(7, "  no matching name\n");
            continue;
        }
        // The name needs no escaping, as it comes from the attribute table and holds letters only.
        // Repeated elements of one type each get an Attribute of their own.
        m_text.append("    <stsuuser:Attribute name=\"");
        m_text.append(name);
        m_text.append("\" type=\"urn:orvane:security:trvkit\">\n      <stsuuser:Value>");
        auto id = static_cast<uint32_t>(e.type);
        // A DN is read up to its NUL whatever its length field says, just as the principal is, and
        // a zero length is read the same way; other values stop at their length.
        bool dn = id == VRW_CERT_SUBJECT_DN || id == VRW_CERT_ISSUER_DN;
        vrw_cert_append_value(&m_text, static_cast<const char*>(e.value),
                              dn || e.length == 0 ? -1 : e.length, dn);
        m_text.append("</stsuuser:Value>\n    </stsuuser:Attribute>\n");
    }
    m_text.append(kListClose);
    m_text.append(kTail);
    CERTMAP_TRACE(5, "    constructed certificate: \n%s\n", m_text.c_str());
    return 0;
}
