// GTWHTTPAuthHdr: one HTTP Authorization header value with the user name and password it
// carries, read from a browser's header or built to pass credentials on to a back end. The
// object owns copies of its three texts; the getters refer to them.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

class GTWHTTPAuthHdr {
  public:
    enum gtw_auth_qualifier_e : int { GTW_AUTH_BASIC = 0, GTW_AUTH_LDAPPWD = 1 };

    struct gtw_auth_qualifiers_s {
        const char* prefix;
        int32_t length;
    };
    // "Basic " and "ldappwd ", indexed by the scheme.
    static const gtw_auth_qualifiers_s m_validQualifiers[2];

    GTWHTTPAuthHdr();
    GTWHTTPAuthHdr(const GTWHTTPAuthHdr& other) = default;
    GTWHTTPAuthHdr& operator=(const GTWHTTPAuthHdr& other) = default;
    // Wipes the password and the header before their memory goes back.
    ~GTWHTTPAuthHdr();

    // Builds "<scheme> " + base64(user ":" password).
    int set(gtw_auth_qualifier_e scheme, const GTWStringRefT<char>& userName,
            const GTWStringRefT<char>& password);
    // Parses a header value; a failure leaves the previous contents.
    int set(const GTWStringRef& header);

    int getUserName(GTWStringRefT<char>* out) const;
    int getPassword(GTWStringRefT<char>* out) const;
    int getAuthHdr(GTWStringRef* out) const;
    gtw_auth_qualifier_e getQualifier() const { return m_qualifier; }

  private:
    GTWString m_userName;
    GTWString m_password;
    GTWString m_authHdr;
    gtw_auth_qualifier_e m_qualifier;
};
