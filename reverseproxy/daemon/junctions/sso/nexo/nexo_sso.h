// Federated single sign-on of web-server junctions: the junction's settings of its
// [nexosso:<point>] stanza with its client of the token service, and the token step that puts
// one of the user's tokens on a back-end request, as a header or a cookie. The tokens of a
// session live in its junction session information, one list per junction; one request of a
// session fetches while the others wait for its result.
#pragma once

#include <cstdint>
#include <string>

struct h_s_t;
struct client_ident_t;
class HTTPRequest;
class VXCookieJarPatterns;
struct vrw_nexosso_client;

enum : uint32_t {
    NEXO_S_CONFIG = 0x38ad50a6,      // NTXKQ0166E Could not load configuration
    NEXO_S_BAD_VALUE = 0x38cf07e7,   // NTXWA2023E (logged) an invalid configuration value
    NEXO_S_NO_TOKENS = 0x38cf027c,   // NTXWA0636E No NEXO single sign-on tokens were available.
    NEXO_S_MUTEX_CREATE = 0x38ad51c6,  // NTXKQ0454E
    NEXO_S_MUTEX_LOCK = 0x38ad51c8,    // NTXKQ0456E
    NEXO_S_MUTEX_UNLOCK = 0x38ad51c9,  // NTXKQ0457E
    NEXO_S_UNEXPECTED_AT = 0x38ad50c7,  // NTXKQ0199E (logged)
    NEXO_S_UNEXPECTED = 0x38ad50c8,     // NTXKQ0200E
};

class NEXOSSOConfig {
  public:
    static constexpr int32_t kHeader = 0;
    static constexpr int32_t kCookie = 1;
    static constexpr int32_t kNotLoaded = 2;

    NEXOSSOConfig() = default;
    NEXOSSOConfig(const NEXOSSOConfig&) = delete;
    NEXOSSOConfig& operator=(const NEXOSSOConfig&) = delete;
    ~NEXOSSOConfig() { shutdown(); }

    // Reads [nexosso:<point>] of the daemon's configuration file and makes the client of the
    // token service (which reads its own keys from the same stanza). 0 or 0x38ad50a6.
    uint32_t load(const char* point);
    // Releases the client; its status.
    uint32_t shutdown();
    // Whether the daemon's configuration file has the stanza "nexosso:" + point.
    static bool moveConfigStanza(const char* point, std::string* stanzaName);

    // The token step (see the header comment) for the junction at point, whose cookie-jar
    // patterns are given. An identity without credentials only loses the server request's
    // "authorization". 0, 0x38cf027c when no token is to be had, or a session lock's status.
    uint32_t addFederatedToken(const char* point, const VXCookieJarPatterns& cookiePatterns,
                               h_s_t* context, client_ident_t* identity,
                               HTTPRequest* serverRequest) const;

    vrw_nexosso_client* client = nullptr;
    int32_t tokenCollectionSize = 0;
    unsigned char alwaysSendTokens = 0;
    unsigned char oneTimeToken = 1;
    const char* tokenPrefix = nullptr;
    std::string transmitName;
    int32_t transmitType = kNotLoaded;
};
