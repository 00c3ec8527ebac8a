// GTWCertificate: the client certificate of an HTTPS request as the transaction model shows
// it: issuer and subject distinguished names and the serial number. The base knows none of
// them (0x35F02001); the server-side certificate reads them from the question.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string_ref.h"

class GTWCertificate {
  public:
    GTWCertificate() = default;
    GTWCertificate(const GTWCertificate&) = default;
    GTWCertificate& operator=(const GTWCertificate&) = default;
    virtual ~GTWCertificate() = default;
    virtual uint32_t getIssuerDN(GTWStringRef*) { return 0x35F02001u; }
    virtual uint32_t getSubjectDN(GTWStringRef*) { return 0x35F02001u; }
    virtual uint32_t getSerialNumber(GTWStringRef*) { return 0x35F02001u; }
};
