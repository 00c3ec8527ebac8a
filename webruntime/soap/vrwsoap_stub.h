// The client stub base of the SOAP layer: SOAP 1.1, document style, over the layer's HTTP/1.1
// transport. A stub holds the endpoint, the transport properties (the "SOAPAction" header and
// any extra headers), eight secure-transport settings, the transfer time-out and one kept-alive
// connection. Generated service stubs derive from it, write their parameters with
// VRWSOAPWriter and read the response element of invoke. A SOAP fault is thrown as
// VRWSOAPFaultException; a stub is used by one thread at a time.
#pragma once

#include <array>
#include <cstdarg>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/soap/vrwsoap_xml.h"

class VRWSOAPException : public std::runtime_error {
  public:
    VRWSOAPException(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// The server answered with a fault.
class VRWSOAPFaultException : public VRWSOAPException {
  public:
    VRWSOAPFaultException(std::string code, std::string string, std::string actor,
                          std::string detail)
        : VRWSOAPException(71, string), faultCode(std::move(code)), faultString(std::move(string)),
          faultActor(std::move(actor)), faultDetail(std::move(detail)) {}
    std::string faultCode, faultString, faultActor, faultDetail;
};

// Writes the parameter elements of one operation, each in the service namespace.
class VRWSOAPWriter {
  public:
    static constexpr const char* kPrefix = "ns1";

    void text(const char* name, const char* value);  // null: xsi:nil="true"
    void integer(const char* name, int value);
    void boolean(const char* name, bool value);
    void begin(const char* name);
    void end(const char* name);
    void nil(const char* name);
    // Appends XML the caller built and escaped itself (elements of other namespaces).
    void raw(std::string_view xml) { xml_.append(xml); }
    const std::string& xml() const { return xml_; }

  private:
    void open(const char* name);
    std::string xml_;
};

// Typed readers of answer elements; each keeps *out when the element is absent or unreadable.
namespace vrwsoap_read {
void text(const VRWSOAPNode* parent, const char* name, char** out);  // new text (strdup)
void integer(const VRWSOAPNode* parent, const char* name, int* out);
void boolean(const VRWSOAPNode* parent, const char* name, int* out);
bool parse_int(std::string_view s, int* out);
}  // namespace vrwsoap_read

class VRWSOAPStub {
  public:
    explicit VRWSOAPStub(const char* endpoint);
    VRWSOAPStub(const VRWSOAPStub&) = delete;
    VRWSOAPStub& operator=(const VRWSOAPStub&) = delete;
    virtual ~VRWSOAPStub();

    void setEndpoint(const char* endpoint) { endpoint_ = endpoint != nullptr ? endpoint : ""; }
    const std::string& getEndpoint() const { return endpoint_; }
    // Properties become headers; the value null removes one.
    void setTransportProperty(const char* name, const char* value);
    const char* getTransportProperty(const char* name) const;
    void setSecureSetting(int index, const char* value);
    // The stubs' SetSecure: up to eight settings from first on, ended by a null; the value 1
    // in place of a text stands for "true", and six settings leave the seventh "false".
    void setSecureSettings(const char* first, va_list rest);
    const char* getSecureSetting(int index) const;
    // The server certificate DNs (RFC 2253 text) accepted besides ssl-valid-server-dn; a
    // server whose chain and host name pass is refused when its DN is none of them.
    void setValidServerDNs(std::vector<std::string> dns) {
        validServerDNs_ = std::move(dns);
        tlsEnv_.reset();
    }
    // Entries of the SOAP header sent with the next operations (XML the caller built and
    // escaped, its elements in the namespace of the operation, prefix VRWSOAPWriter::kPrefix;
    // empty: no header).
    void setHeader(std::string xml) { header_ = std::move(xml); }
    void setTimeout(int seconds) { timeout_ = seconds; }
    int getTimeout() const { return timeout_; }

    // Whether the last operation got a whole HTTP response (so a failure is the server's).
    bool answered() const { return answered_; }
    // The HTTP status of that response (0 when there was none).
    int httpStatus() const { return httpStatus_; }
    const std::string& lastError() const { return lastError_; }
    // Ends an operation in progress on another thread, and all later ones.
    void abort() { connection_.abort(); }
    // Drops the kept-alive connection.
    void disconnect() { connection_.close(); }

    // Reads an answer body: the document and its response element as invoke gives them; a
    // fault is thrown. *why receives the reason when there is no response element.
    // responseName, when given, names the response element in place of "<operation>Response".
    static std::unique_ptr<VRWSOAPNode> readAnswer(int status, std::string_view body,
                                                   const char* ns, const char* operation,
                                                   const VRWSOAPNode** response, std::string* why,
                                                   const char* responseName = nullptr);

  protected:
    // Sends the operation element of the namespace around the parameters and reads the
    // answer. Returns the answer document and points *response at its body element when that is
    // the operation's response element ("<operation>Response" in the namespace); null when no
    // answer could be read or it held another element.
    std::unique_ptr<VRWSOAPNode> invoke(const char* ns, const char* operation,
                                        const VRWSOAPWriter& params,
                                        const VRWSOAPNode** response);
    // The same for a service whose response element has another name.
    std::unique_ptr<VRWSOAPNode> invoke(const char* ns, const char* operation,
                                        const VRWSOAPWriter& params,
                                        const VRWSOAPNode** response, const char* responseName);

  private:
    std::string endpoint_;
    std::vector<std::pair<std::string, std::string>> properties_;
    std::array<std::string, 8> secure_;
    std::array<bool, 8> secureSet_{};
    std::vector<std::string> validServerDNs_;
    std::string header_;
    std::shared_ptr<VRWSOAPTlsEnvironment> tlsEnv_;  // of the secure settings, once used
    int timeout_ = 30;
    bool answered_ = false;
    int httpStatus_ = 0;
    std::string lastError_;
    VRWSOAPConnection connection_;
};
