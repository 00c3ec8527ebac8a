// The XML view of an HTTP message that transformation rules read, and the change documents
// they answer with. import writes a request or response (without its body) as one XML text by
// plain concatenation, every text and attribute value escaped; applyChanges scans a rule's
// output as text (it is not parsed as XML) and applies the request-line or status-line,
// header, cookie and body changes it names to the message. Element names are matched only
// where a tag starts ("<" and the name), so client text that a rule copies into its output,
// which the XSLT serializer escapes, cannot add changes of its own. One object per
// transformation, on the calling thread; the message is not owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vraudutl/trace.h"

class HTTPMessage;
class HTTPRequest;
class HTTPResponse;

// Statuses and messages of the change documents.
inline constexpr uint32_t XFORM_S_RESPONSE_GENERATED = 0x3898319e;  // NTXAD0414I
inline constexpr uint32_t XFORM_S_FAILED = 0x38b9a4b2;              // NTXNS1202E
inline constexpr uint32_t XFORM_S_INVALID_DOCUMENT = 0x38b9a4b3;    // NTXNS1203E
inline constexpr uint32_t XFORM_S_ELEMENT_MISSING = 0x38b9a4b4;     // NTXNS1204E
inline constexpr uint32_t XFORM_S_ATTRIBUTE_MISSING = 0x38b9a4b5;   // NTXNS1205E
inline constexpr uint32_t XFORM_S_NO_REQUEST_CHANGE = 0x38b9a4b6;   // NTXNS1206E
inline constexpr uint32_t XFORM_S_NO_RESPONSE_CHANGE = 0x38b9a4b7;  // NTXNS1207E
inline constexpr uint32_t XFORM_S_UNKNOWN_ACTION = 0x38b9a4b8;      // NTXNS1208E
inline constexpr uint32_t XFORM_S_RULE_NOT_DEFINED = 0x38b9a4b9;    // NTXNS1209W
inline constexpr uint32_t XFORM_S_UNKNOWN_COOKIE_ATTR = 0x38b9a4ba; // NTXNS1210E
inline constexpr uint32_t XFORM_S_COOKIE_EXISTS = 0x38b9a4bb;       // NTXNS1211W

class XMLHTTPMessage {
  public:
    // How an element was found.
    enum ElementResult { elementFound, elementMissing, elementSelfClosed };

    explicit XMLHTTPMessage(ks_trace_component_public* trace) : m_trace(trace) {}
    XMLHTTPMessage(const XMLHTTPMessage&) = delete;
    XMLHTTPMessage& operator=(const XMLHTTPMessage&) = delete;
    virtual ~XMLHTTPMessage() = default;

    // Builds the XML text of the message; 0.
    virtual uint32_t import(HTTPMessage* message) = 0;
    // Applies a change document (a rule's whole output) to the message.
    virtual uint32_t applyChanges(const char* output, size_t length) = 0;

    const std::string& getXML() const { return m_xml; }

    // Appends text escaped for an element text or attribute value.
    static void escape(const char* text, size_t length, std::string& out);
    // The text of the first element named name in text[0, limit): it starts after the ">" of
    // the first start tag "<name" (followed by white space, "/" or ">") and ends before the
    // next "</name>". Without that end tag the element runs to limit when topLevel, else it is
    // missing; an empty text counts as missing, a start tag closed by "/>" as self-closed.
    static ElementResult getElementText(const char* text, size_t limit, const char* name,
                                        bool topLevel, size_t* start, size_t* length);

  protected:
    // The header changes of a change element's text; tracksHost: note changes to "host".
    uint32_t applyHeaderChanges(const char* text, size_t length, bool isRequest,
                                bool* hostChanged);
    // The cookie changes of a change element's text, in the request or the response form.
    uint32_t applyCookieChanges(const char* text, size_t length, bool isRequest);

    HTTPMessage* m_message = nullptr;
    std::string m_xml;
    ks_trace_component_public* m_trace;
};

class XMLHTTPRequest final : public XMLHTTPMessage {
  public:
    using XMLHTTPMessage::XMLHTTPMessage;

    uint32_t import(HTTPMessage* message) override;
    // 0, XFORM_S_RESPONSE_GENERATED (the output replaces the response; nothing was applied to
    // the request) or a failure.
    uint32_t applyChanges(const char* output, size_t length) override;

    bool hostHeaderChanged() const { return m_hostChanged; }
    bool uriChanged() const { return m_uriChanged; }

  private:
    HTTPRequest* request() const;

    bool m_hostChanged = false;
    bool m_uriChanged = false;
};

class XMLHTTPResponse final : public XMLHTTPMessage {
  public:
    using XMLHTTPMessage::XMLHTTPMessage;

    uint32_t import(HTTPMessage* message) override;
    uint32_t applyChanges(const char* output, size_t length) override;
    // Binds a response without building its document (a request rule replaces it).
    void setMessage(HTTPResponse* response);

  private:
    HTTPResponse* response() const;
};

// Whether the output holds the response replacement: a start tag "<HTTPResponseChange" whose
// action attribute is "replace".
bool xform_has_response_replacement(const char* output, size_t length);
