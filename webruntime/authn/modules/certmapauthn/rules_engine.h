// The mapping rules engine: the administrator's XSLT style sheet, compiled once by
// initialize, applied to the certificate document of each authentication with Xalan-C over
// Xerces-C. After initialize the compiled sheet, the attribute map and the rule text are only
// read, so evaluate runs on many threads at once, each call with its own transformer.
#pragma once

#include <cstdint>
#include <string>

#include "webruntime/authn/modules/certmapauthn/cert_document.h"

namespace xalanc_1_12 {
class XalanTransformer;
class XalanCompiledStylesheet;
}  // namespace xalanc_1_12

// The namespace of the rules' extension functions; "ldap-filter-escape(text)" escapes a text
// for an LDAP search filter value (RFC 4515).
inline constexpr char VRW_CERTMAP_XSLT_NS[] = "urn:orvane:names:certmap";

// Bytes of rule output kept; more is cut.
inline constexpr size_t VRW_CERTMAP_OUTPUT_LIMIT = 2055;

class VRWCertRulesEngine {
  public:
    VRWCertRulesEngine();
    ~VRWCertRulesEngine();
    VRWCertRulesEngine(const VRWCertRulesEngine&) = delete;
    VRWCertRulesEngine& operator=(const VRWCertRulesEngine&) = delete;

    uint32_t initialize(const char* path);
    uint32_t loadRule(const char* path);
    // 0 and the text between the output's marks; CERTMAP_E_RULE for output that breaks the
    // contract or a transformation that failed; CERTMAP_E_XML.
    uint32_t evaluate(const vrw_cert_info_t& info, std::string* result) const;

    const std::string& ruleText() const { return m_rule; }
    const VRWTRVkitAttrMap& attrMap() const { return m_map; }

  private:
    xalanc_1_12::XalanTransformer* m_transformer = nullptr;
    const xalanc_1_12::XalanCompiledStylesheet* m_sheet = nullptr;
    VRWTRVkitAttrMap m_map;
    std::string m_rule;
};

// The rule text without its XML comments (and the blanks in front of each).
std::string vrw_certmap_strip_comments(const std::string& text);
// A text escaped for an LDAP filter value: "*", "(", ")", "\" and NUL as "\XX" (RFC 4515).
std::string vrw_certmap_filter_escape(const std::string& text);
