// HTTP transformation: named XSLT rules, configured in [http-transformations] (rule name =
// style sheet path), change requests on their way to a back end and responses on their way to
// the browser. A transformation writes the message as XML (xml_http_message.h), applies the
// rule's compiled style sheet with Xalan-C, and applies the resulting change document to the
// message. The style sheets are compiled once at configuration load by one shared processor;
// the rules and their compiled sheets are read-only afterwards and shared by every worker
// thread, and each call makes its own processor, input and output, so no lock is taken. The
// whole output is kept up to a bound (an output beyond it is refused, never applied cut off).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/vraudutl/trace.h"
#include "platform/ksz/ksz.h"
#include "reverseproxy/utils/datastructures/hash_table_template.h"
#include "webruntime/webcore/config_item.h"

class HTTPRequest;
class HTTPResponse;
struct h_s_t;

namespace xalanc_1_12 {
class XalanTransformer;
class XalanCompiledStylesheet;
}  // namespace xalanc_1_12

// Statuses of the engine.
inline constexpr uint32_t XFORM_S_NO_MEMORY = 0x38cf0096;       // "Cannot allocate memory"
inline constexpr uint32_t XFORM_S_COMPILE_FAILED = 0x1005b3b4;  // also: a rule name twice
inline constexpr uint32_t XFORM_S_EMPTY_OUTPUT_MSG = 0x1005b3b5;
inline constexpr uint32_t XFORM_S_XML_EXCEPTION = 0x1005b3d0;
inline constexpr uint32_t XFORM_S_XML_EXCEPTION_MSG = 0x1005b3d1;
inline constexpr uint32_t XFORM_S_FILE_OPEN_MSG = 0x38ad52f0;  // NTXKQ0752E
inline constexpr uint32_t XFORM_S_FILE_OPEN = 0x13212064;

class HTTPTransformationRule {
  public:
    explicit HTTPTransformationRule(ks_trace_component_public* trace) : m_trace(trace) {}

    // Compiles the style sheet with the shared processor and reads its text for trace.
    uint32_t initialize(const char* path, xalanc_1_12::XalanTransformer* processor);
    // Reads the file whole and keeps it without its XML comments; 0 or XFORM_S_FILE_OPEN.
    uint32_t loadRule(const char* path);

    const xalanc_1_12::XalanCompiledStylesheet* getStylesheet() const { return m_stylesheet; }
    const std::string& getRuleText() const { return m_ruleText; }

  private:
    const xalanc_1_12::XalanCompiledStylesheet* m_stylesheet = nullptr;  // the processor's
    std::string m_ruleText;
    ks_trace_component_public* m_trace;
};

// The text without its XML comments: each "<!--" with the blanks directly before it up to and
// including the next "-->"; an unclosed "<!--" stays, and so does everything after it.
std::string xform_strip_comments(const std::string& text);

class HTTPTransformationEngine {
  public:
    // The largest output a rule may produce; a longer one fails the transformation.
    static constexpr size_t kMaxOutput = 1u << 20;

    HTTPTransformationEngine();
    HTTPTransformationEngine(const HTTPTransformationEngine&) = delete;
    HTTPTransformationEngine& operator=(const HTTPTransformationEngine&) = delete;
    ~HTTPTransformationEngine();

    // The process-wide engine.
    static HTTPTransformationEngine& instance();

    // Registers the trace component "ksweb.http.transformation" once.
    void initTrace();
    // Starts the XML platform (once per process) and compiles the rules; later calls do
    // nothing. 0 or the status that ends the start.
    uint32_t initialize(const config_stanza_entries* entries);
    // rule: the whole policy value ("Request=" and the name). 0 (done, or no such rule),
    // XFORM_S_RESPONSE_GENERATED (response now holds the rule's response) or a failure. With
    // a context, flags 0x1000 / 0x2000 tell that the rule changed the host header / the URI.
    uint32_t processRequest(const char* rule, HTTPRequest* request, HTTPResponse* response,
                            h_s_t* context);
    // rule: "Response=" and the name. 0 or a failure.
    uint32_t processResponse(const char* rule, HTTPResponse* response);

    bool isInitialized() const { return m_initialized; }
    uint32_t ruleCount() const { return m_ruleCount; }
    const HTTPTransformationRule* findRule(const char* name) const;
    // The named rule's whole output for an XML document; 0, XFORM_S_RULE_NOT_DEFINED or
    // XFORM_S_FAILED.
    uint32_t transformDocument(const char* name, const std::string& document,
                               std::string* output);

  private:
    // Applies the rule's style sheet to the document; the whole output in *output. 0 or
    // XFORM_S_FAILED (logged).
    uint32_t transform(const HTTPTransformationRule* rule, const std::string& document,
                       std::string* output);

    bool m_initialized = false;
    xalanc_1_12::XalanTransformer* m_processor = nullptr;
    // Rule name to rule (30 buckets); the table owns the rules.
    std::unique_ptr<hashTable<ZUTF8String, HTTPTransformationRule>> m_rules;
    uint32_t m_ruleCount = 0;
    ks_trace_component_public* m_trace = nullptr;
};

// The start-up and junction-dispatch entry points over the process-wide engine.
uint32_t HTTPTransformationEngine_initialize(config_stanza_entries* table);
void HTTPTransformationEngine_initTrace();
// The rule of the request's protected object (its transformation pair) that begins with prefix
// ("Request=" or "Response="), or null.
const char* http_transformation_rule(const h_s_t* context, const char* prefix);
uint32_t http_transform_request(h_s_t* context, const char* rule, HTTPRequest* request,
                                HTTPResponse* response);
uint32_t http_transform_response(h_s_t* context, const char* rule, HTTPRequest* request,
                                 HTTPResponse* response);
