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

}  // namespace trvkit
