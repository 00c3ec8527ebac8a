// The mapping rules engine over Xalan-C and Xerces-C.
#include "webruntime/authn/modules/certmapauthn/rules_engine.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>

#include <xalanc/Include/PlatformDefinitions.hpp>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xalanc/XPath/Function.hpp>
#include <xalanc/XPath/XObjectFactory.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrw_xml_platform.h"

namespace xalan = xalanc_1_12;

namespace {

// Always yields printable text: a null transformer, a null message and an empty message all become
// "<null>", so the %s of the traces never meets a null pointer.
const char* last_error(const xalan::XalanTransformer* t) {
    const char* text = t != nullptr ? t->getLastError() : nullptr;
    return text != nullptr && *text != '\0' ? text : "<null>";
}

std::string local_text(const XMLCh* text) {
    if (text == nullptr) {
        return "";
    }
    // Xerces allocates the converted text, so it is copied into out before being released.
    char* s = xercesc::XMLString::transcode(text);
    std::string out = s != nullptr ? s : "";
    xercesc::XMLString::release(&s);
    return out;
}

// Keeps the first `limit` bytes written; the rest is dropped.
class BoundedBuffer : public std::streambuf {
  public:
    explicit BoundedBuffer(size_t limit) : m_limit(limit) { m_out.reserve(256); }
    const std::string& text() const { return m_out; }

  protected:
    // No put area is set up, so single characters arrive here and are passed on to xsputn, where
    // the limit is applied.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // m_out never grows past m_limit, so this subtraction cannot wrap.
        size_t room = m_limit - m_out.size();
        m_out.append(s, std::min(room, static_cast<size_t>(n)));
        // Reports the full count even when bytes were dropped; a smaller one would put the stream
        // into an error state. With a limit of 10 and 8 bytes held, a write of 5 keeps 2 and
        // returns 5.
        return n;
    }

  private:
    std::string m_out;
    size_t m_limit;
};

// ldap-filter-escape(text): the text with the characters an LDAP filter value must escape
// written as "\XX" (RFC 4515).
class FunctionFilterEscape : public xalan::Function {
  public:
    // Works on UTF-16 units. "*" is 0x2a and becomes "\2a"; units outside the escaped set,
    // surrogates among them, are copied unchanged. The set matches the one in
    // vrw_certmap_filter_escape, and the two have to change together.
    xalan::XObjectPtr execute(xalan::XPathExecutionContext& context, xalan::XalanNode* node,
                              const XObjectArgVectorType& args,
                              const LocatorType* locator) const override {
        if (args.size() != 1) {
            generalError(context, node, locator);
        }
        const xalan::XalanDOMString& in = args[0]->str(context);
        xalan::XalanDOMString out(context.getMemoryManager());
        static const xalan::XalanDOMChar hex[] = u"0123456789abcdef";
        for (xalan::XalanDOMString::size_type i = 0; i < in.length(); ++i) {
            xalan::XalanDOMChar c = in[i];
            if (c == u'*' || c == u'(' || c == u')' || c == u'\\' || c == 0) {
                out.append(1, u'\\');
                out.append(1, hex[(c >> 4) & 15]);
                out.append(1, hex[c & 15]);
            } else {
                out.append(1, c);
            }
        }
        return context.getXObjectFactory().createString(out);
    }
    using xalan::Function::execute;
    // Xalan stores a clone made here, which is why a temporary can be passed at installation.
    FunctionFilterEscape* clone(xalan::MemoryManager& manager) const override {
        return xalan::XalanCopyConstruct(manager, *this);
    }

  protected:
    const xalan::XalanDOMString& getError(xalan::XalanDOMString& buffer) const override {
        buffer.assign("ldap-filter-escape() takes one argument");
        return buffer;
    }
};

// The function table is global to the process, so the function is registered once and threads
// arriving meanwhile wait. The XML platform must already be running, as initialize() arranges.
void install_extensions() {
    static std::once_flag once;
    std::call_once(once, [] {
        xalan::XalanTransformer::installExternalFunctionGlobal(
            xalan::XalanDOMString(VRW_CERTMAP_XSLT_NS),
            xalan::XalanDOMString("ldap-filter-escape"), FunctionFilterEscape());
    });
}

}  // namespace

// Each comment goes together with the spaces directly before it, but not with tabs or line breaks:
// "a  <!-- x -->b" becomes "ab". A comment that is never closed stays in the text with everything
// after it.
std::string vrw_certmap_strip_comments(const std::string& text) {
    std::string rule = text;
    size_t pos = 0;
    for (;;) {
        size_t open = rule.find("<!--", pos);
        if (open == std::string::npos) {
            break;
        }
        size_t close = rule.find("-->", open);
        if (close == std::string::npos) {
            break;
        }
        size_t start = open;
        while (start > 0 && rule[start - 1] == ' ') {
            --start;
        }
        rule.erase(start, close + 3 - start);
        // Goes on from the join, so text already scanned is not searched again.
        pos = start;
    }
    return rule;
}

// The byte version of the style sheet function: "a(b)" becomes "a\28b\29". Bytes from 0x80 up,
// such as those of UTF-8 sequences, pass through unchanged.
std::string vrw_certmap_filter_escape(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            out.push_back('\\');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

VRWCertRulesEngine::VRWCertRulesEngine() = default;

// The compiled sheet belongs to the transformer that made it, so it is destroyed through that
// transformer before the transformer itself goes.
VRWCertRulesEngine::~VRWCertRulesEngine() {
    if (m_transformer != nullptr) {
        if (m_sheet != nullptr) {
            m_transformer->destroyStylesheet(m_sheet);
        }
        delete m_transformer;
    }
}

// Compiles the sheet at path, then reads the same file again as text to build the attribute map
// from it. It can be called again: the transformer is reused and the former sheet is replaced.
uint32_t VRWCertRulesEngine::initialize(const char* path) {
    try {
        vrw_start_xml_platform();
        install_extensions();
        if (m_transformer == nullptr) {
            m_transformer = new (std::nothrow)
                xalan::XalanTransformer(xalan::XalanMemMgrs::getDefaultXercesMemMgr());
            if (m_transformer == nullptr) {
                return CERTMAP_E_NO_MEMORY;
            }
        }
        if (m_sheet != nullptr) {
            m_transformer->destroyStylesheet(m_sheet);
            // Cleared at once, so that if compiling throws, neither the destructor nor evaluate()
            // meets the destroyed sheet.
            m_sheet = nullptr;
        }
        int rc = m_transformer->compileStylesheet(xalan::XSLTInputSource(path), m_sheet);
        if (rc != 0 || m_sheet == nullptr) {
            CERTMAP_TRACE(1, "  Failed to compile the style sheet: %s!\n",
                          last_error(m_transformer));
            certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_RULE, "%s %x %s", path,
                            static_cast<unsigned>(rc), last_error(m_transformer));
            // With no sheet, evaluate() answers CERTMAP_E_RULE.
            m_sheet = nullptr;
            return CERTMAP_E_RULE;
        }
        if (uint32_t st = loadRule(path); st != 0) {
            return st;
        }
        // Runs after loadRule because it reads m_rule, from which comments are gone, so text that
        // is commented out does not reach the map.
        if (uint32_t st = m_map.initialize(m_rule); st != 0) {
            CERTMAP_TRACE(1, "  Failed to initialize our attribute map!\n");
            return st;
        }
    } catch (const xercesc::XMLException& e) {
        CERTMAP_TRACE(1, "  An xalan exception was caught: %s : %s - %d (%p)!\n",
                      last_error(m_transformer), local_text(e.getMessage()).c_str(),
                      static_cast<int>(e.getCode()), static_cast<const void*>(&e));
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_XML, "%s", last_error(m_transformer));
        return CERTMAP_E_XML;
    }
    return 0;
}

uint32_t VRWCertRulesEngine::loadRule(const char* path) {
    std::ifstream in(path, std::ios::in);
    if (!in) {
        VRW_LOG(VRW_SVC_WKQ, 4, VRW_SVC_ERROR, CERTMAP_M_FILE_OPEN, "%s%d", path, errno);
        return CERTMAP_E_GENERAL;
    }
    std::ostringstream text;
    // An empty file inserts nothing and only sets the fail bit of text; m_rule is then empty and
    // the status is still 0.
    text << in.rdbuf();
    m_rule = vrw_certmap_strip_comments(text.str());
    CERTMAP_TRACE(5, "  rule:\n%s\n", m_rule.c_str());
    return 0;
}

// Builds an XML document from the certificate data, runs the sheet over it and accepts the output
// only in the form "!name!". The engine's own state is not changed.
uint32_t VRWCertRulesEngine::evaluate(const vrw_cert_info_t& info, std::string* result) const {
    // Cleared first, so that a failure on any later path leaves the caller an empty result.
    result->clear();
    if (m_sheet == nullptr) {
        return CERTMAP_E_RULE;
    }
    VRWXMLCertificate document;
    if (uint32_t st = document.import(m_map, info); st != 0) {
        return st;
    }
    std::string output;
    int rc = 0;
    try {
        std::istringstream in(document.text());
        // Bounds the memory a sheet can fill with its output; the transformation still runs to its
        // end.
        BoundedBuffer buffer(VRW_CERTMAP_OUTPUT_LIMIT);
        std::ostream out(&buffer);
        // Each call has its own transformer, because one transformer cannot serve several threads
        // at once while a compiled sheet can be shared.
        xalan::XalanTransformer transformer(xalan::XalanMemMgrs::getDefaultXercesMemMgr());
        rc = transformer.transform(xalan::XSLTInputSource(in), m_sheet,
                                   xalan::XSLTResultTarget(out));
        output = buffer.text();
        if (rc != 0) {
            // A sheet that stops with an error maps no one, whatever it wrote before.
            CERTMAP_TRACE(1, "  the transformation failed: %s\n", last_error(&transformer));
            certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_RULE, "%s %x %s",
                            "certmapauthn", CERTMAP_E_RULE, last_error(&transformer));
            return CERTMAP_E_RULE;
        }
    } catch (const xercesc::XMLException& e) {
        CERTMAP_TRACE(1, "  An xalan exception was caught: %s : %s - %d (%p)!\n",
                      last_error(m_transformer), local_text(e.getMessage()).c_str(),
                      static_cast<int>(e.getCode()), static_cast<const void*>(&e));
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_XML, "%s", last_error(m_transformer));
        return CERTMAP_E_XML;
    }
    // Nothing at all was written; output of white space alone passes this test and is turned down
    // at the marks below.
    if (output.empty()) {
        CERTMAP_TRACE(1, "  validation of rule failed, an empty string was returned!");
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_RULE, "%s %x %s", "certmapauthn",
                        CERTMAP_E_RULE, "--empty--");
        return CERTMAP_E_RULE;
    }
    // White space around the marks is ignored, such as a line break the sheet leaves at the end;
    // white space between the marks is kept.
    size_t b = 0;
    size_t e = output.size();
    while (b < e && std::isspace(static_cast<unsigned char>(output[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(output[e - 1]))) --e;
    // The length test keeps a single "!" from counting as both marks. For " !uid=a!" and a line
    // break, b is 1 and e is 8, so 5 characters from position 2 give "uid=a". "!!" is accepted and
    // gives an empty result with status 0.
    if (e - b >= 2 && output[b] == '!' && output[e - 1] == '!') {
        result->assign(output, b + 1, e - b - 2);
        CERTMAP_TRACE(3, "  result: %s\n", result->c_str());
        return 0;
    }
    // Output that the buffer cut off before its closing mark ends here as well, so a shortened
    // name is not passed on.
    CERTMAP_TRACE(1, "  validation of rule failed, missing surround '!': %s\n", output.c_str());
    certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_M_RULE, "%s %x %s", "certmapauthn",
                    CERTMAP_E_RULE, output.c_str());
    return CERTMAP_E_RULE;
}
