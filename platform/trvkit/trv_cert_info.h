// The certificate elements of the toolkit (TRV_CERT_DATA_ID) from an OpenSSL certificate:
// texts for the connection's partner certificate and for DER bytes without a connection.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/trvkit/trv_ssl.h"

namespace trvkit {

// Fills texts with the element values and elements with pointers into them (texts must not
// change afterwards). DNs are RFC 2253 text (multi-byte characters as "\XX" escapes); the
// DER forms (600, 617, 657) are bytes with their lengths; name components are UTF-8 with a
// backslash written "\5C"; a subject alternative name or repeated component gives one element
// each.
void cert_elements(X509* cert, std::vector<std::string>* texts,
                   std::vector<trv_cert_data_elem>* elements);

// The parts of a DER certificate that name it: the serial number's content octets and the
// issuer's and subject's relative distinguished names in DER order, each attribute with its
// type (NID), string type (V_ASN1_*) and value octets as encoded. False for bytes that are not
// one certificate.
struct CertNameAttribute {
    int nid;
    int string_type;
    std::string value;
};
using CertName = std::vector<std::vector<CertNameAttribute>>;
struct CertNames {
    std::string serial;
    CertName issuer;
    CertName subject;
};
bool cert_names_from_der(const unsigned char* der, size_t length, CertNames* out);

}  // namespace trvkit
