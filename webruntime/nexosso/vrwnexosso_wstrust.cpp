/*
 * Builds the body of a WS-Trust issue request and turns the answer to it into C token records. On
 * the way out, request values are escaped and written under the SOAP writer's prefix. On the way
 * in, vrwnexosso_read_answer has the SOAP layer parse the body and hands the collection element to
 * vrwnexosso_collect_tokens, which checks token text and expiry before copying a token out. The
 * records own malloc copies, so they outlive the parsed document.
 */
#include "webruntime/nexosso/vrwnexosso_wstrust.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

constexpr char kWspNs[] = "http://schemas.xmlsoap.org/ws/2004/09/policy";
constexpr char kWsaNs[] = "http://www.w3.org/2005/08/addressing";

// The result is a view into s and is valid only as long as that text. For "  ab " b is 2 and the
// last kept position is 3, so two characters remain; text of white space alone gives an empty
// view.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The characters of a cookie value (RFC 6265 cookie-octet), which a header value can carry
// as well: no white space, quotes, commas, semicolons, backslashes or control characters.
bool usable_token(std::string_view t) {
    // A token of exactly VRW_NEXOSSO_MAX_TOKEN characters, 65536, still passes. Base64 text passes
    // the loop below too, since '+', '/' and '=' lie in the range and are not excluded.
    if (t.empty() || t.size() > VRW_NEXOSSO_MAX_TOKEN) {
        return false;
    }
    for (unsigned char c : t) {
        if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Reads exactly n decimal digits starting at position at. The bounds check comes first, so callers
// may ask beyond the end of the text, and *out is untouched on failure. The callers ask for at
// most four digits, so v stays within 9999.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
    if (at + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Only the text is escaped; the name goes out as it stands and must be a plain element name.
void tag(std::string& out, const char* name, std::string_view text) {
    out += '<';
    out += VRWSOAPWriter::kPrefix;
    out += ':';
    out += name;
    out += '>';
    vrwsoap_xml_escape(out, text);
    out += "</";
    out += VRWSOAPWriter::kPrefix;
    out += ':';
    out += name;
    out += '>';
}

}  // namespace

// The Context numbers start at 1, so a count of 2 gives rst-1 and rst-2, and a count of 0 gives an
// empty string. The requests differ in nothing but this number.
std::string vrwnexosso_issue_xml(const VRWNexoIssueRequest& request) {
    const std::string p = VRWSOAPWriter::kPrefix;
    std::string out;
    for (uint32_t i = 0; i < request.count; ++i) {
        out += "<" + p + ":RequestSecurityToken Context=\"rst-" + std::to_string(i + 1) + "\">";
        tag(out, "RequestType", "http://docs.oasis-open.org/ws-sx/ws-trust/200512/Issue");
        tag(out, "TokenType", request.tokenType);
        if (!request.appliesTo.empty()) {
            out += "<wsp:AppliesTo xmlns:wsp=\"";
            out += kWspNs;
            out += "\"><wsa:EndpointReference xmlns:wsa=\"";
            out += kWsaNs;
            out += "\"><wsa:Address>";
            // Escaping keeps a value such as "a&b" or one with '<' from breaking the XML or adding
            // elements to it; the user name below needs the same.
            vrwsoap_xml_escape(out, request.appliesTo);
            out += "</wsa:Address></wsa:EndpointReference></wsp:AppliesTo>";
        }
        out += "<" + p + ":OnBehalfOf><wsse:UsernameToken xmlns:wsse=\"";
        out += VRW_NEXOSSO_WSSE_NS;
        out += "\"><wsse:Username>";
        vrwsoap_xml_escape(out, request.user);
        out += "</wsse:Username></wsse:UsernameToken></" + p + ":OnBehalfOf>";
        out += "</" + p + ":RequestSecurityToken>";
    }
    return out;
}

bool vrwnexosso_parse_datetime(std::string_view text, int64_t* seconds) {
    std::string_view s = trim(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: digits checks its own bounds, and the length is tested before s[4] and
    // the later separators are indexed. Nineteen characters are the fixed part,
    // "2026-12-28T18:00:00".
    if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &month) ||
        s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
        s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
        !digits(s, 17, 2, &second)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    size_t at = 19;
    // A fraction needs at least one digit and is then dropped, not rounded.
    if (at < s.size() && s[at] == '.') {
        ++at;
        size_t begin = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            ++at;
        }
        if (at == begin) {
            return false;
        }
    }
    int offset = 0;
    if (at < s.size()) {
        if (s[at] == 'Z' && at + 1 == s.size()) {
            // The length test makes the zone the last thing in the text, so "+02:00" followed by
            // anything more is refused.
            ++at;
        } else if ((s[at] == '+' || s[at] == '-') && s.size() == at + 6 && s[at + 3] == ':') {
            int oh = 0, om = 0;
            if (!digits(s, at + 1, 2, &oh) || !digits(s, at + 4, 2, &om) || oh > 14 || om > 59) {
                return false;
            }
            // The offset is how far local time is ahead of UTC and is subtracted at the end:
            // 18:00:00+02:00 gives 7200 and so 16:00:00 UTC.
            offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
            at = s.size();
        } else {
            return false;
        }
    }
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever the process's time zone is, and normalises tm in
    // place, which is what makes the day comparison below work.
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day) {
        return false;  // 31 April and the like roll over
    }
    *seconds = static_cast<int64_t>(t) - offset;
    return true;
}

int vrwnexosso_collect_tokens(const VRWSOAPNode* collection, vrw_nexosso_token* tokens,
                              uint32_t count, std::string* why) {
    // Cleared before anything else, so unused records have a null token. As the return value
    // carries no number, that is how a caller sees how many were filled.
    for (uint32_t i = 0; i < count; ++i) {
        tokens[i] = {nullptr, 0};
    }
    uint32_t taken = 0;
    std::string reason = "no RequestSecurityTokenResponse";
    // Records are filled without gaps: if the second of three responses is skipped, the third
    // lands in tokens[1]. The reason of the latest skip replaces earlier ones and is reported only
    // when no token was taken.
    for (const auto& response : collection->children) {
        if (taken == count) {
            break;
        }
        if (response->ns != VRW_NEXOSSO_WST_NS || response->name != "RequestSecurityTokenResponse") {
            continue;
        }
        const VRWSOAPNode* requested =
            response->child(VRW_NEXOSSO_WST_NS, "RequestedSecurityToken");
        if (requested == nullptr) {
            reason = "a response without RequestedSecurityToken";
            continue;
        }
        std::string_view text;
        // Two forms are accepted: a BinarySecurityToken child, or text directly inside
        // RequestedSecurityToken. Other child elements mean an XML token, which is skipped.
        if (const VRWSOAPNode* binary = requested->child(VRW_NEXOSSO_WSSE_NS, "BinarySecurityToken");
            binary != nullptr) {
            text = trim(binary->text);
        } else if (requested->children.empty()) {
            text = trim(requested->text);
        } else {
            reason = "a token of a form the client does not send";
            continue;
        }
        if (!usable_token(text)) {
            reason = "a token text a header or cookie cannot carry";
            continue;
        }
        // Zero stands for "no expiry" and remains when Lifetime or Expires is absent. A parsed
        // time of 0 or less, such as 1970-01-01T00:00:00Z, must therefore not be stored as it is.
        int64_t expiry = 0;
        if (const VRWSOAPNode* lifetime = response->child(VRW_NEXOSSO_WST_NS, "Lifetime");
            lifetime != nullptr) {
            const VRWSOAPNode* expires = lifetime->child(VRW_NEXOSSO_WSU_NS, "Expires");
            if (expires != nullptr && !vrwnexosso_parse_datetime(expires->text, &expiry)) {
                reason = "an unreadable expiry";
                continue;
            }
            if (expires != nullptr && expiry <= 0) {
                expiry = 1;  // long past, never "no expiry"
            }
        }
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy == nullptr) {
            reason = "out of memory";
            break;
        }
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        tokens[taken++] = {copy, expiry};
    }
    if (taken == 0) {
        *why = reason;
        return VRW_NEXOSSO_E_ANSWER;
    }
    return VRW_NEXOSSO_OK;
}

int vrwnexosso_read_answer(int httpStatus, std::string_view body, vrw_nexosso_token* tokens,
                           uint32_t count, std::string* why) {
    // Done here as well, because the fault and parse failures below return before
    // vrwnexosso_collect_tokens would clear the records.
    for (uint32_t i = 0; i < count; ++i) {
        tokens[i] = {nullptr, 0};
    }
    // This points into the tree that doc owns, so doc has to live until the tokens have been
    // copied.
    const VRWSOAPNode* element = nullptr;
    std::unique_ptr<VRWSOAPNode> doc;
    try {
        doc = VRWSOAPStub::readAnswer(httpStatus, body, VRW_NEXOSSO_WST_NS, VRW_NEXOSSO_RSTC,
                                      &element, why, VRW_NEXOSSO_RSTRC);
    } catch (const VRWSOAPFaultException& fault) {
        *why = "fault " + fault.faultCode + ": " + fault.faultString;
        return VRW_NEXOSSO_E_FAULT;
    }
    if (doc == nullptr || element == nullptr) {
        return VRW_NEXOSSO_E_ANSWER;
    }
    return vrwnexosso_collect_tokens(element, tokens, count, why);
}
