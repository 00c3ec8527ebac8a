/*
 * Changes HTTP requests and responses by running them through configured XSLT style sheets. One
 * process-wide engine compiles each configured sheet at start-up and stores it by name. For each
 * message with a rule, the message is exported to XML, transformed into a change document of
 * bounded size, and that document is applied back to the message. The trace set-up comes first,
 * then initialization, then message processing, because rules take the trace handle when built and
 * lookups find nothing until the map is filled.
 */
#include "reverseproxy/daemon/http/transformation/http_transformation.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>

#include <xalanc/Include/PlatformDefinitions.hpp>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/transformation/xml_http_message.h"
#include "reverseproxy/daemon/http/transformation/xform_trace.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "webruntime/webcore/vrw_xml_platform.h"

namespace {

using xalanc_1_12::XalanTransformer;
using xalanc_1_12::XSLTInputSource;
using xalanc_1_12::XSLTResultTarget;

// Both bits may be set for one request, giving 0x3000. processRequest ORs them into the context's
// flags only after the change document was applied with status 0.
constexpr uint32_t kHostChanged = 0x1000;  // the rule changed the "host" header
constexpr uint32_t kUriChanged = 0x2000;   // the rule set the URI

// A null or empty error text becomes "<null>", so the log lines always have a string for %s. The
// result may point into the transformer, so use it before the transformer is used again or
// destroyed.
const char* last_error(const XalanTransformer& t) {
    const char* text = t.getLastError();
    return text != nullptr && *text != '\0' ? text : "<null>";
}

// Going through c_str() ends the result at the first NUL, so a terminator in the transcoded vector
// does not become part of the text.
std::string local_text(const xalanc_1_12::XalanDOMString& text) {
    xalanc_1_12::CharVectorType chars;
    text.transcode(chars);
    return std::string(chars.begin(), chars.end()).c_str();
}

// Collects the output up to a bound; past it, the write fails and overflowed() is set.
class BoundedOutput : public std::streambuf {
  public:
    BoundedOutput(std::string* out, size_t bound) : m_out(out), m_bound(bound) {}
    bool overflowed() const { return m_overflowed; }

  protected:
    // The buffer sets no put area, so single characters arrive here and go through xsputn, which
    // keeps one place for the bound check. An eof argument carries no character and counts as
    // success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    // A write is taken whole or not at all. With a bound of 10 and 8 bytes held, a write of 2
    // fits, while a write of 3 is refused and leaves the 8 bytes as they are. The flag is sticky,
    // so a smaller write after a refused one cannot leave a gap in the output.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (m_overflowed || m_out->size() + static_cast<size_t>(n) > m_bound) {
            m_overflowed = true;
            return 0;
        }
        m_out->append(s, static_cast<size_t>(n));
        return n;
    }

  private:
    std::string* m_out;
    size_t m_bound;
    bool m_overflowed = false;
};

// The rule name of a policy value after its "Request=" / "Response=" prefix.
const char* rule_name(const char* value, size_t prefix) {
    // Only the length is checked; the prefix text itself is the caller's matter. With prefix 8,
    // "Request=login" gives "login". A null or short value gives "", which matches no rule because
    // initialize skips empty names.
    if (value == nullptr || strlen(value) < prefix) {
        return "";
    }
    return value + prefix;
}

}  // namespace

// ---- HTTPTransformationRule ----

std::string xform_strip_comments(const std::string& text) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t open = text.find("<!--", p);
        if (open == std::string::npos) {
            break;
        }
        // The search starts after the four opening characters, so the dashes of "<!-->" are not
        // taken for the end as well.
        size_t close = text.find("-->", open + 4);
        // An unterminated comment ends the loop, and the text from its opening on is copied
        // unchanged below.
        if (close == std::string::npos) {
            break;
        }
        size_t keep = open;
        // Blanks before a comment go with it, but newlines and blanks after it stay: "a  <!--x-->
        // b" becomes "a b". The limit p keeps the scan from running back into text already
        // handled.
        while (keep > p && text[keep - 1] == ' ') {
            --keep;
        }
        out.append(text, p, keep - p);
        p = close + 3;
    }
    out.append(text, p, std::string::npos);
    return out;
}

// The processor keeps ownership of the compiled sheet, so it must outlive this rule. A nonzero
// status means the rule is unusable, and the caller deletes it.
uint32_t HTTPTransformationRule::initialize(const char* path, XalanTransformer* processor) {
    XFORM_TRACE(m_trace, 8, "ENTER HTTPTransformationRule::initialize %s", path);
    try {
        int rc = processor->compileStylesheet(XSLTInputSource(path), m_stylesheet);
        if (rc != 0 || m_stylesheet == nullptr) {
            XFORM_TRACE(m_trace, 1, "Failed to compile the style sheet: %s.", path);
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_EMPTY_OUTPUT_MSG, "%s%lx%s", path,
                    static_cast<unsigned long>(static_cast<uint32_t>(rc)), last_error(*processor));
            m_stylesheet = nullptr;
            return XFORM_S_COMPILE_FAILED;
        }
    } catch (const xalanc_1_12::XSLException& e) {
        XFORM_TRACE(m_trace, 1, "An xalan exception was caught: %s : %s - %d (0x%x).",
                    local_text(xalanc_1_12::XalanDOMString(e.getType())).c_str(), local_text(e.getMessage()).c_str(),
                    static_cast<int>(e.getLineNumber()), static_cast<unsigned>(e.getLineNumber()));
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_XML_EXCEPTION_MSG, "%s", last_error(*processor));
        return XFORM_S_XML_EXCEPTION;
    } catch (const xercesc::XMLException&) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_XML_EXCEPTION_MSG, "%s", last_error(*processor));
        return XFORM_S_XML_EXCEPTION;
    }
    // The sheet is already compiled; this second read of the file only keeps its text for the
    // trace lines. A file that cannot be opened now still fails the rule.
    uint32_t st = loadRule(path);
    XFORM_TRACE(m_trace, 8, "RETURN HTTPTransformationRule::initialize 0x%8.8x", st);
    return st;
}

uint32_t HTTPTransformationRule::loadRule(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is saved first because the logging call may change it.
        int err = errno;
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_FILE_OPEN_MSG, "%s%d", path, err);
        return XFORM_S_FILE_OPEN;
    }
    std::ostringstream text;
    text << in.rdbuf();
    m_ruleText = xform_strip_comments(text.str());
    XFORM_TRACE(m_trace, 9, "HTTPTransformationRule::loadRule  rule: %s", m_ruleText.c_str());
    return 0;
}

// ---- HTTPTransformationEngine ----

HTTPTransformationEngine::HTTPTransformationEngine() = default;

// The rules go before the processor, since they point to sheets that the processor frees.
HTTPTransformationEngine::~HTTPTransformationEngine() {
    // The compiled style sheets belong to the shared processor and go with it.
    m_rules.reset();
    delete m_processor;
    if (m_trace != nullptr) {
        ks_trace_unregister_component(m_trace);
    }
}

// The engine is built on first use, which the language makes safe between threads, and is
// destroyed at process exit.
HTTPTransformationEngine& HTTPTransformationEngine::instance() {
    static HTTPTransformationEngine engine;
    return engine;
}

void HTTPTransformationEngine::initTrace() {
    if (m_trace == nullptr) {
        ks_trace_register_component("ksweb.http.transformation", &m_trace);
    }
}

// The rule returned still belongs to the map. No lock is taken, so initialize must have finished
// filling the map before messages are processed. Before that, the null map simply yields no rule.
const HTTPTransformationRule* HTTPTransformationEngine::findRule(const char* name) const {
    if (m_rules == nullptr || name == nullptr) {
        return nullptr;
    }
    return m_rules->get(ZUTF8String(name));
}

// Loads every usable table entry, or stops at the first error and returns its status; rules stored
// before the error stay in the map. A null table is valid and gives an engine with no rules.
uint32_t HTTPTransformationEngine::initialize(const config_stanza_entries* entries) {
    XFORM_TRACE(m_trace, 8, "ENTER HTTPTransformationEngine::initialize");
    if (m_initialized) {
        return 0;
    }
    // Xerces and Xalan need their process-wide initialization before any transformer is built, so
    // this call must stay ahead of the constructor.
    vrw_start_xml_platform();
    if (m_processor == nullptr) {
        m_processor = new (std::nothrow) XalanTransformer();
        if (m_processor == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_NO_MEMORY, "");
            return XFORM_S_NO_MEMORY;
        }
        m_processor->setUseValidation(false);
    }
    if (m_rules == nullptr) {
        m_rules = std::make_unique<hashTable<ZUTF8String, HTTPTransformationRule>>(30, true);
    }
    for (uint32_t i = 0; entries != nullptr && entries->entries != nullptr && i < entries->count;
         ++i) {
        const config_stanza_entry& e = entries->entries[i];
        if (e.name == nullptr || e.value == nullptr || *e.name == '\0' || *e.value == '\0') {
            continue;
        }
        ZUTF8String name(e.name);
        // A repeated name ends the load instead of replacing the earlier rule, and is noticed
        // before the second sheet is compiled.
        if (m_rules->get(name) != nullptr) {
            return XFORM_S_COMPILE_FAILED;
        }
        auto* rule = new (std::nothrow) HTTPTransformationRule(m_trace);
        if (rule == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, XFORM_S_NO_MEMORY, "");
            return XFORM_S_NO_MEMORY;
        }
        // The rule belongs to this function until put succeeds, which is why both failure paths
        // delete it.
        uint32_t st = rule->initialize(e.value, m_processor);
        if (st != 0) {
            delete rule;
            return st;
        }
        XFORM_TRACE(m_trace, 8, "HTTPTransformationEngine:Initialize Initialized rule %s from path %s.",
                    e.name, e.value);
        if (!m_rules->put(name, rule)) {
            delete rule;
            return XFORM_S_NO_MEMORY;
        }
        ++m_ruleCount;
    }
    XFORM_TRACE(m_trace, 8, "RETURN HTTPTransformationEngine::initialize Initialized %d rules.",
                static_cast<int>(m_ruleCount));
    // Set only once the whole table is loaded; from then on a further call returns 0 without
    // reading its table.
    m_initialized = true;
    return 0;
}

// Each call has its own transformer because a XalanTransformer must not be used by two threads at
// once, while a compiled sheet can be shared between them. On failure the output may hold partial
// text, so callers must look at the status first.
uint32_t HTTPTransformationEngine::transform(const HTTPTransformationRule* rule,
                                             const std::string& document, std::string* output) {
    output->clear();
    XalanTransformer processor;
    processor.setUseValidation(false);
    std::istringstream in(document);
    BoundedOutput sink(output, kMaxOutput);
    std::ostream out(&sink);
    int rc = 0;
    try {
        XSLTInputSource source(&in);
        XSLTResultTarget target(out);
        rc = processor.transform(source, rule->getStylesheet(), target);
    } catch (const xalanc_1_12::XSLException&) {
        // Exceptions are folded into the return code so that they share the error path below. If
        // the transformer holds no error text, the log shows "<null>".
        rc = -1;
    } catch (const xercesc::XMLException&) {
        rc = -1;
    }
    out.flush();
    // Tested before rc, because a refused write may or may not also show up as a transformer
    // error; this way the size limit is reported as the cause in both cases.
    if (sink.overflowed()) {
        // Applying a cut-off change document would apply half a change: refuse it whole.
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_FAILED, "");
        XFORM_TRACE(m_trace, 1, "The transformation output exceeds %zu bytes.", kMaxOutput);
        return XFORM_S_FAILED;
    }
    if (rc != 0) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_XML_EXCEPTION_MSG, "%s", last_error(processor));
        return XFORM_S_FAILED;
    }
    return 0;
}

// Runs a rule on XML supplied by the caller, with no HTTP message involved. Unlike the message
// paths, an unknown rule is returned as an error, and the output is then left untouched.
uint32_t HTTPTransformationEngine::transformDocument(const char* name, const std::string& document,
                                                     std::string* output) {
    const HTTPTransformationRule* rule = findRule(name);
    if (rule == nullptr || rule->getStylesheet() == nullptr) {
        return XFORM_S_RULE_NOT_DEFINED;
    }
    return transform(rule, document, output);
}

// Returns 0 when the request goes on, changed or not, XFORM_S_RESPONSE_GENERATED when the rule
// filled in the response instead, and another status on failure. An unknown rule only logs a
// warning and leaves the request as it was.
uint32_t HTTPTransformationEngine::processRequest(const char* ruleValue, HTTPRequest* request,
                                                  HTTPResponse* response, h_s_t* context) {
    const char* name = rule_name(ruleValue, 8);
    XFORM_TRACE(m_trace, 8, "ENTER HTTPTransformationEngine::processRequest %s", name);
    const HTTPTransformationRule* rule = findRule(name);
    if (rule == nullptr || rule->getStylesheet() == nullptr) {
        JCT_LOG(VRW_SVC_WARNING, XFORM_S_RULE_NOT_DEFINED, "%s", name);
        return 0;
    }
    XMLHTTPRequest document(m_trace);
    document.import(request);
    XFORM_TRACE(m_trace, 9, "HTTPTransformationEngine::processRequest Using rule: %s",
                rule->getRuleText().c_str());
    std::string output;
    uint32_t st = transform(rule, document.getXML(), &output);
    if (st != 0) {
        return st;
    }
    XFORM_TRACE(m_trace, 9, "HTTPTransformationEngine::processRequest Resultant XMLHTTPRequest: %s",
                output.c_str());
    // Zero bytes of output count as a failure, not as "no change": a sheet that wants to leave the
    // message alone must still write a change document.
    if (output.empty()) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_EMPTY_OUTPUT_MSG, "%s%lx%s",
                "HTTPTransformationEngine::processRequest",
                static_cast<unsigned long>(XFORM_S_COMPILE_FAILED), "--empty--");
        return XFORM_S_FAILED;
    }
    st = document.applyChanges(output.data(), output.size());
    if (st == 0) {
        if (context != nullptr) {
            if (document.hostHeaderChanged()) {
                context->flags |= kHostChanged;
            }
            if (document.uriChanged()) {
                context->flags |= kUriChanged;
            }
        }
    } else if (st == XFORM_S_RESPONSE_GENERATED) {
        XMLHTTPResponse replacement(m_trace);
        replacement.setMessage(response);
        st = replacement.applyChanges(output.data(), output.size()) == 0
                 ? XFORM_S_RESPONSE_GENERATED
                 : XFORM_S_FAILED;
    } else {
        st = XFORM_S_FAILED;
    }
    XFORM_TRACE(m_trace, 8, "RETURN HTTPTransformationEngine::processRequest 0x%8.8x", st);
    return st;
}

// Follows the steps of processRequest, with 9 as the length of "Response=". There is no
// replacement message here: any nonzero status from applying the changes becomes XFORM_S_FAILED.
uint32_t HTTPTransformationEngine::processResponse(const char* ruleValue, HTTPResponse* response) {
    const char* name = rule_name(ruleValue, 9);
    XFORM_TRACE(m_trace, 8, "ENTER HTTPTransformationEngine::processResponse %s", name);
    const HTTPTransformationRule* rule = findRule(name);
    if (rule == nullptr || rule->getStylesheet() == nullptr) {
        JCT_LOG(VRW_SVC_WARNING, XFORM_S_RULE_NOT_DEFINED, "%s", name);
        return 0;
    }
    XMLHTTPResponse document(m_trace);
    document.import(response);
    XFORM_TRACE(m_trace, 9, "HTTPTransformationEngine::processResponse Using rule: %s",
                rule->getRuleText().c_str());
    std::string output;
    uint32_t st = transform(rule, document.getXML(), &output);
    if (st != 0) {
        return st;
    }
    XFORM_TRACE(m_trace, 9,
                "HTTPTransformationEngine::processResponse Resultant XMLHTTPResponse: %s",
                output.c_str());
    if (output.empty()) {
        JCT_LOG(VRW_SVC_ERROR, XFORM_S_EMPTY_OUTPUT_MSG, "%s%lx%s",
                "HTTPTransformationEngine::processResponse",
                static_cast<unsigned long>(XFORM_S_COMPILE_FAILED), "--empty--");
        return XFORM_S_FAILED;
    }
    st = document.applyChanges(output.data(), output.size()) == 0 ? 0 : XFORM_S_FAILED;
    XFORM_TRACE(m_trace, 8, "RETURN HTTPTransformationEngine::processResponse 0x%8.8x", st);
    return st;
}

// ---- entry points ----

uint32_t HTTPTransformationEngine_initialize(config_stanza_entries* table) {
    return HTTPTransformationEngine::instance().initialize(table);
}

void HTTPTransformationEngine_initTrace() { HTTPTransformationEngine::instance().initTrace(); }

// Looks at two slots at most, so a non-null array must have both. Null slots are skipped and the
// first match wins: for "Request=", the slots "Response=a" and "Request=b" give "Request=b". The
// prefix stays on the result because processRequest and processResponse strip it themselves, and
// the string still belongs to the context.
const char* http_transformation_rule(const h_s_t* context, const char* prefix) {
    char** rules = context->pop_attrs.get(1);
    const size_t n = strlen(prefix);
    for (int i = 0; rules != nullptr && i < 2; ++i) {
        if (rules[i] != nullptr && strncmp(rules[i], prefix, n) == 0) {
            return rules[i];
        }
    }
    return nullptr;
}

uint32_t http_transform_request(h_s_t* context, const char* rule, HTTPRequest* request,
                                HTTPResponse* response) {
    return HTTPTransformationEngine::instance().processRequest(rule, request, response, context);
}

// The context and the request are ignored, so a response rule sees only the response and sets no
// context flags.
uint32_t http_transform_response(h_s_t*, const char* rule, HTTPRequest*, HTTPResponse* response) {
    return HTTPTransformationEngine::instance().processResponse(rule, response);
}
