// Stands in for the client-certificate class of the plug-in side until the piece that builds
// it lands: the SSL session only holds and deletes one.
#pragma once

class GTWCertificate {
  public:
    virtual ~GTWCertificate() = default;
};
