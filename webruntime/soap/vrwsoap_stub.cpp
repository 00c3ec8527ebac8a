/*
 * Turns an operation and its parameters into a SOAP envelope, posts it and reads the answer. A
 * VRWSOAPWriter collects the parameters as XML text; invoke wraps that text, prepares TLS for a
 * secure endpoint, sends the request and gives the body to readAnswer. The answer comes back as an
 * XML tree from which the vrwsoap_read functions copy values. Endpoint, properties and secure
 * settings are kept between operations, so they have to be set before the invoke that needs them.
 * Failures return null with a text in lastError_, whereas a SOAP fault is thrown.
 */
#include "webruntime/soap/vrwsoap_stub.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Leaves the start tag unfinished, without its ">", so that the caller can close it or add an
// attribute first, as nil does.
void VRWSOAPWriter::open(const char* name) {
    xml_ += '<';
    xml_ += kPrefix;
    xml_ += ':';
    xml_ += name;
}

// Null and "" stay distinct on the wire: null is written as an xsi:nil element, "" as an element
// without text.
void VRWSOAPWriter::text(const char* name, const char* value) {
    if (value == nullptr) {
        nil(name);
        return;
    }
    open(name);
    xml_ += '>';
    vrwsoap_xml_escape(xml_, value);
    end(name);
}

void VRWSOAPWriter::integer(const char* name, int value) {
    open(name);
    xml_ += '>';
    xml_ += std::to_string(value);
    end(name);
}

void VRWSOAPWriter::boolean(const char* name, bool value) {
    open(name);
    xml_ += value ? ">true" : ">false";
    end(name);
}

// The caller has to match this with end for the same name; nothing here tracks open elements, and
// invoke inserts the text as it is.
void VRWSOAPWriter::begin(const char* name) {
    open(name);
    xml_ += '>';
}

void VRWSOAPWriter::end(const char* name) {
    xml_ += "</";
    xml_ += kPrefix;
    xml_ += ':';
    xml_ += name;
    xml_ += '>';
}

void VRWSOAPWriter::nil(const char* name) {
    open(name);
    // The xsi prefix is not declared here; the envelope that invoke builds around the text
    // declares it.
    xml_ += " xsi:nil=\"true\"/>";
}

namespace vrwsoap_read {

// Accepts a decimal number with blanks around it. When it returns false, *out is unchanged, and
// the functions below rely on that to keep a caller's default.
bool parse_int(std::string_view s, int* out) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    // The longest int, "-2147483648", has 11 characters, so 12 is enough for a usual number, while
    // endless digits are refused before they are copied.
    if (s.empty() || s.size() > 12) {
        return false;
    }
    std::string t(s);
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(t.c_str(), &end, 10);
    // The number is read as a long long so that one just outside int can be seen: "2147483648"
    // converts without an error and is refused by the comparison with INT_MAX.
    if (errno != 0 || end == t.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Hands out a copy made by strdup, which the caller must release with free. A missing or nil
// element leaves *out as it was, as does a failed copy, so the caller should set it beforehand.
void text(const VRWSOAPNode* parent, const char* name, char** out) {
    const VRWSOAPNode* n = parent != nullptr ? parent->child(name) : nullptr;
    if (n == nullptr || n->nil()) {
        return;
    }
    char* copy = strdup(n->text.c_str());
    if (copy != nullptr) {
        *out = copy;
    }
}

void integer(const VRWSOAPNode* parent, const char* name, int* out) {
    const VRWSOAPNode* n = parent != nullptr ? parent->child(name) : nullptr;
    if (n != nullptr) {
        parse_int(n->text, out);
    }
}

// Takes the four spellings XML Schema allows for a boolean, without trimming blanks. With other
// text *out keeps its value.
void boolean(const VRWSOAPNode* parent, const char* name, int* out) {
    const VRWSOAPNode* n = parent != nullptr ? parent->child(name) : nullptr;
    if (n == nullptr) {
        return;
    }
    if (n->text == "true" || n->text == "1") {
        *out = 1;
    } else if (n->text == "false" || n->text == "0") {
        *out = 0;
    }
}

}  // namespace vrwsoap_read

VRWSOAPStub::VRWSOAPStub(const char* endpoint) {
    setEndpoint(endpoint);
}

VRWSOAPStub::~VRWSOAPStub() = default;

// Null removes the property; otherwise the value is replaced in place or added at the end, so a
// name occurs once. Names are compared with case. The return right after the match is needed,
// since erase invalidates the iterator.
void VRWSOAPStub::setTransportProperty(const char* name, const char* value) {
    for (auto it = properties_.begin(); it != properties_.end(); ++it) {
        if (it->first == name) {
            if (value == nullptr) {
                properties_.erase(it);
            } else {
                it->second = value;
            }
            return;
        }
    }
    if (value != nullptr) {
        properties_.emplace_back(name, value);
    }
}

// The pointer refers to the stored string and should be used before the properties change again.
const char* VRWSOAPStub::getTransportProperty(const char* name) const {
    for (const auto& p : properties_) {
        if (p.first == name) {
            return p.second.c_str();
        }
    }
    return nullptr;
}

void VRWSOAPStub::setSecureSetting(int index, const char* value) {
    if (index < 0 || index >= 8) {
        return;
    }
    // Kept beside the text because an unset value and an empty one are both stored as "".
    secureSet_[index] = value != nullptr;
    secure_[index] = value != nullptr ? value : "";
    tlsEnv_.reset();  // made again from the new settings by the next https:// operation
}

// Reads up to eight values, ending at the first null. Settings after the end of the list keep
// their earlier values, except that a list of exactly six also sets index 6 to "false".
void VRWSOAPStub::setSecureSettings(const char* first, va_list rest) {
    int n = 0;
    for (const char* t = first; t != nullptr && n < 8; ++n) {
        // A pointer with the numeric value 1 is a flag and not a string; it must be tested before
        // it is read as text.
        setSecureSetting(n, reinterpret_cast<uintptr_t>(t) == 1 ? "true" : t);
        // After the eighth value no further argument is fetched, so a full list needs no null at
        // its end.
        t = n + 1 < 8 ? va_arg(rest, const char*) : nullptr;
    }
    if (n == 6) {
        setSecureSetting(6, "false");
    }
}

// Null means the setting was not made, "" that it was made empty.
const char* VRWSOAPStub::getSecureSetting(int index) const {
    if (index < 0 || index >= 8 || !secureSet_[index]) {
        return nullptr;
    }
    return secure_[index].c_str();
}

std::unique_ptr<VRWSOAPNode> VRWSOAPStub::invoke(const char* ns, const char* operation,
                                                 const VRWSOAPWriter& params,
                                                 const VRWSOAPNode** response) {
    return invoke(ns, operation, params, response, nullptr);
}

std::unique_ptr<VRWSOAPNode> VRWSOAPStub::invoke(const char* ns, const char* operation,
                                                 const VRWSOAPWriter& params,
                                                 const VRWSOAPNode** response,
                                                 const char* responseName) {
    *response = nullptr;
    // The results of the previous operation are cleared first, so an early return cannot show an
    // old status or error.
    answered_ = false;
    httpStatus_ = 0;
    lastError_.clear();
    VRWSOAPUrl url;
    if (!vrwsoap_parse_url(endpoint_, &url)) {
        lastError_ = "bad endpoint";
        return nullptr;
    }
    // The environment is made by the first secure operation and then reused until a setting
    // changes. If making it fails, tlsEnv_ stays null and the next operation tries again.
    if (url.secure && tlsEnv_ == nullptr) {
        const char* settings[8];
        for (int i = 0; i < 8; ++i) {
            settings[i] = getSecureSetting(i);
        }
        VRWSOAPTlsSettings tls;
        if (!VRWSOAPTlsSettings::fromSecureSettings(settings, &tls, &lastError_)) {
            return nullptr;
        }
        tls.validServerDNs = validServerDNs_;
        tlsEnv_ = VRWSOAPTlsEnvironment::get(tls, &lastError_);
        if (tlsEnv_ == nullptr) {
            return nullptr;
        }
    }
    // Set for every operation, so that an endpoint changed from https to http does not keep the
    // TLS environment.
    connection_.setTls(url.secure ? tlsEnv_ : nullptr);
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    // The header declares the prefix itself, because the declaration on the operation element is
    // not in scope outside the body.
    if (!header_.empty()) {
        body += "<SOAP-ENV:Header xmlns:";
        body += VRWSOAPWriter::kPrefix;
        body += "=\"";
        vrwsoap_xml_escape(body, ns);
        body += "\">";
        body += header_;
        body += "</SOAP-ENV:Header>";
    }
    body += "<SOAP-ENV:Body><";
    body += VRWSOAPWriter::kPrefix;
    body += ':';
    body += operation;
    body += " xmlns:";
    body += VRWSOAPWriter::kPrefix;
    body += "=\"";
    vrwsoap_xml_escape(body, ns);
    body += "\">";
    body += params.xml();
    body += "</";
    body += VRWSOAPWriter::kPrefix;
    body += ':';
    body += operation;
    body += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";

    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    bool action_set = false;
    for (const auto& p : properties_) {
        if (p.first == "SOAPAction") {
            headers.emplace_back("SOAPAction", "\"" + p.second + "\"");
            action_set = true;
        } else {
            headers.push_back(p);
        }
    }
    // SOAP 1.1 over HTTP requires this header, so a pair of quotes is sent when no property
    // supplies a value.
    if (!action_set) {
        headers.emplace_back("SOAPAction", "\"\"");
    }
    for (auto& h : headers) {
        // A property value never ends a header line early.
        for (char& c : h.second) {
            // A value "a\r\nX: y" is sent as "a  X: y", in one line.
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
    }
    VRWSOAPHttpResponse http;
    bool received = false;
    if (!connection_.post(url, headers, body, timeout_, &http, &lastError_, &received)) {
        return nullptr;
    }
    // Set as soon as an HTTP response has arrived, whatever its status. The body decides the
    // outcome, since a fault usually comes with status 500.
    answered_ = true;
    httpStatus_ = http.status;
    return readAnswer(http.status, http.body, ns, operation, response, &lastError_,
                      responseName);
}

// On success the caller owns the returned tree, and *response points into it, so it is valid just
// as long as the tree is kept.
std::unique_ptr<VRWSOAPNode> VRWSOAPStub::readAnswer(int status, std::string_view body,
                                                     const char* ns, const char* operation,
                                                     const VRWSOAPNode** response,
                                                     std::string* why,
                                                     const char* responseName) {
    *response = nullptr;
    std::string error;
    std::unique_ptr<VRWSOAPNode> doc = vrwsoap_parse_xml(body, &error);
    if (doc == nullptr) {
        *why = "unreadable answer (HTTP " + std::to_string(status) + "): " + error;
        return nullptr;
    }
    const VRWSOAPNode* element = vrwsoap_body_element(doc.get());
    if (element == nullptr) {
        *why = "answer is not a SOAP envelope";
        return nullptr;
    }
    // A fault leaves through an exception, which also frees the tree; its fields are therefore
    // copied into strings first. *why is filled before the throw, so the reason remains readable
    // afterwards.
    if (element->ns == VRWSOAP_ENV_NS && element->name == "Fault") {
        auto field = [element](const char* name) {
            const VRWSOAPNode* n = element->child(name);
            return n != nullptr ? n->text : std::string();
        };
        std::string detail;
        if (const VRWSOAPNode* d = element->child("detail"); d != nullptr) {
            detail = d->text;
            // Adds the text of the direct children to the detail's own; deeper levels are not
            // collected.
            for (const auto& c : d->children) {
                detail += c->text;
            }
        }
        *why = "fault: " + field("faultstring");
        throw VRWSOAPFaultException(field("faultcode"), field("faultstring"), field("faultactor"),
                                    detail);
    }
    const std::string expected =
        responseName != nullptr ? std::string(responseName) : std::string(operation) + "Response";
    // Without a given name the element must be the operation's name plus "Response", so "ping"
    // expects "pingResponse", in the namespace of the request.
    if (element->ns != ns || element->name != expected) {
        *why = "unexpected answer element " + element->name;
        return nullptr;
    }
    *response = element;
    return doc;
}
