// The XML document of a client certificate that the mapping rule reads: the attribute table
// of the toolkit's certificate elements, the map of the attributes a rule names, and the
// writer. The map is filled once and only read afterwards; a document belongs to its caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "webruntime/ksauthnv2/ksauthnv2.h"

// The certificate information of the method "ssl": a count and packed elements.
typedef kqauthn_cert_data_t vrw_cert_info_t;
typedef kqauthn_cert_item_t vrw_cert_elem_t;

struct VRWTRVkitAttrRow {
    uint32_t id;
    const char* name;
};
// The 46 rows of element identifier and attribute name, in table order.
extern const VRWTRVkitAttrRow vrw_trvkit_attr_table[46];

// Identifiers with roles of their own.
inline constexpr uint32_t VRW_CERT_DER = 600;
inline constexpr uint32_t VRW_CERT_SUBJECT_DN = 616;
inline constexpr uint32_t VRW_CERT_DER_SUBJECT_DN = 617;
inline constexpr uint32_t VRW_CERT_ISSUER_DN = 656;
inline constexpr uint32_t VRW_CERT_DER_ISSUER_DN = 657;

class VRWTRVkitAttrMap {
  public:
    // Maps every row whose name occurs (case-sensitive substring) in the rule text.
    uint32_t initialize(std::string_view rule);
    // The mapped name, or null when the identifier is not mapped; always 0.
    uint32_t mapElement(uint32_t id, const char** name) const;

  private:
    std::map<uint32_t, const char*> m_map;
};

class VRWXMLCertificate {
  public:
    // Rebuilds the document from the elements the map names; 0, or the map's status with an
    // empty document.
    uint32_t import(const VRWTRVkitAttrMap& map, const vrw_cert_info_t& info);
    const std::string& text() const { return m_text; }

  private:
    std::string m_text;
};

// Appends the value converted for the document: the toolkit's backslash-hex escapes decoded
// and XML's special characters written as references. In a DN (dn true) only a backslash and
// two hex digits decode, and an escape of a character a DN value must keep escaped stays as it
// came, so that a value can neither add an RDN nor change its own reading. limit < 0: up to
// the NUL; else at most limit characters.
void vrw_cert_append_value(std::string* out, const char* value, int32_t limit, bool dn);
