// The web-server junction base: a remote junction whose servers are ordinary web servers. It
// keeps the settings that shape the back-end request and response (case rules of the back
// end, Basic-authorization target, mutual-authentication data, the token key set with its
// token cache, the encoding of identity headers); the TCP, SSL and proxy kinds derive from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "reverseproxy/daemon/junctions/remote/framework/remote_junction.h"
#include "reverseproxy/daemon/junctions/sso/nexo/nexo_sso.h"

class Cookie;
class CookieSet;
class HTTPHeaderSet;
class HTTPRequest;
class HTTPResponse;
struct zorb_cache;
struct zorb_keys_t;

// Statuses of the web-server junction base.
enum : uint32_t {
    TPJ_S_BAD_FLAGS = 0x38cf04bf,         // NTXWA1215E Invalid junction flags for this junction type
    TPJ_S_BAD_PARAMETERS = 0x38cf04c0,    // NTXWA1216E Invalid parameters for junction
    TPJ_S_SSO_UNSUPPORTED = 0x38cf0258,   // NTXWA0600E single sign-on service not supported
    TPJ_S_NO_MEMORY = 0x38cf0096,         // NTXWA0150E Cannot allocate memory
    TPJ_S_WIN32_URL = 0x38cf045a,         // NTXWA1114E (logged) invalid Win32 characters
    TPJ_S_FUNCTION_FAILED = 0x38cf0134,   // NTXWA0308W (logged) Function %s failed with errno %ld
    TPJ_S_ZORB_OPEN = 0x38cf07ce,         // NTXWA1998W
    TPJ_S_ZORB_VERSION = 0x38cf07cf,      // NTXWA1999W
    TPJ_S_ZORB_PARSE = 0x38cf07d0,        // NTXWA2000W
    TPJ_S_ZORB_PASSWORD = 0x38cf07d1,     // NTXWA2001W
    TPJ_S_ZORB_EXPIRED = 0x38cf07d2,      // NTXWA2002W
    TPJ_S_ZORB_TEXT = 0x38cf07d4,         // NTXWA2004W
    TPJ_S_ZORB_ENCODE = 0x38cf07d5,       // NTXWA2005W
    TPJ_S_ZORB_DECODE = 0x38cf07d6,       // NTXWA2006W
};

// Request encodings of identity header values.
enum : uint32_t {
    TPJ_ENC_UTF8_BIN = 0,
    TPJ_ENC_UTF8_URI = 1,
    TPJ_ENC_LCP_BIN = 2,
    TPJ_ENC_LCP_URI = 3,
};

// The status for a code of zorb_read_key_file.
uint32_t tpj_zorb_status(int code);

class ThirdPartyJunction : public RemoteJunction {
  public:
    explicit ThirdPartyJunction(const char* point);
    // Releases the key set, clears and destroys the token cache, then the remote part.
    ~ThirdPartyJunction() override;

    // Slots of Junction and RemoteJunction given here.
    void* getFssoConfig() override { return m_fssoConfig; }
    uint32_t configure(const JunctionDefinition& definition) override;
    bool isCaseSensitive() const override { return m_caseSensitive != 0; }
    // Refuses, with Windows file-name rules, a raw path holding Win32 forms ("~" short names,
    // reserved names); the info stays null (nothing in the dispatch reads or releases it).
    uint32_t doGetResourceInfo(HTTPRequest* request, void** info) override;
    // The raw path (lower-cased below the point unless case-sensitive, under the object space
    // of a virtual host, with the directory index after a "/" for KQSSL); "m" for PUT, "d"
    // for DELETE, "r" otherwise.
    uint32_t doGetProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                  std::string* permissions) override;
    uint32_t doCanonicalizePath(const char* path, std::string* out) override;
    uint32_t fillDefinition(JunctionDefinition* definition) override;

    // Slot 22: the junction's pages reach the browser without rewritten links (SCRIPTCOOKIE or
    // a mapped junction; never a virtual-host junction).
    virtual bool isClientMappedJunction() const;
    // Slot 23: the cookie keeps its name (PRESERVECOOKIENAMES, or listed in
    // [preserve-cookie-names]).
    virtual bool preservesCookieName(const Cookie& cookie) const;

    // A heap text (free it) of the value in the junction's request encoding, or null (no
    // value, an unknown encoding, a value that does not convert).
    char* encodeHeaderValue(const char* value) const;
    // Whether encodeHeaderValue would give these length bytes as they stand (a 7-bit value in
    // a binary encoding whose code set writes 7-bit text unchanged): the caller puts the value
    // itself, without the conversion and its copy.
    bool encodesAsIs(const char* value, size_t length) const;
    // The same for any junction: a web-server junction's encoding, else a plain copy.
    static char* encodeHeaderValue(const Junction* junction, const char* value);
    // Tests: the junction's encoding fails from now on (null: every junction's works again).
    static void failEncodingFor(const Junction* junction);

    bool hasWindowsFileNames() const { return m_windowsFileNames != 0; }
    const std::string& getVyqTarget() const { return m_vyqTarget; }
    const std::string& getMutualAuthData() const { return m_mutualAuthData; }
    const std::string& getFssoConfigFile() const { return m_fssoConfigFile; }
    const std::string& getZorbKeyFile() const { return m_zorbKeyFile; }
    const zorb_keys_t* getZorbKeys() const { return m_zorbKeys; }
    // The token cache (null when [zorb-cache] is off); every access holds getTokenCacheMutex().
    zorb_cache* getTokenCache() const { return m_tokenCache; }
    std::mutex* getTokenCacheMutex() const { return m_tokenCacheMutex; }
    uint32_t getRequestEncoding() const { return m_requestEncoding; }
    // The federated single-sign-on settings ([nexosso:<point>], loaded with NEXOJCTSSO).
    const NEXOSSOConfig& getNexoConfig() const { return m_nexoConfig; }
    // Puts one of the user's federated tokens on the server request: from the back-end request
    // with always-send-tokens, else on the back end's 401.
    uint32_t addFederatedToken(h_s_t* context, client_ident_t* identity,
                               HTTPRequest* serverRequest);

    // --- back-end request and response (request)
    // Slot 19: the server request (what the client could forge removed, identity headers,
    // Basic authorization, stateful server, token and session cookies, cookie clean-up).
    // *statefulInfo is the caller's on 0 and on 0x3898319e (OPTIONS answered here, the
    // response is built); on any other failure it is none.
    uint32_t buildServerRequest(h_s_t* context, HTTPRequest* request, HTTPRequest* serverRequest,
                                JunctionServer** preferredServer, RequestInfo** statefulInfo,
                                HTTPResponse* response) override;
    // Slot 20: the 401 retry decision, the back end's cookies in the junction's form (domain
    // checked, path under the point, junction-form names), the jar's managed cookies, the
    // stateful cookie, then the remote junction's clean-up.
    uint32_t processServerResponse(h_s_t* context, void* connection, RequestInfo* statefulInfo,
                                   JunctionServer* server, HTTPRequest* request,
                                   HTTPRequest* serverRequest, HTTPResponse* response,
                                   bool* resend) override;
    // The client's cookies that never reach the back end: a "_2" cookie (it would pass for
    // the session's constant key) and, without SESSIONCOOKIE, the session cookies themselves.
    size_t droppedClientCookies(const char* names[kMaxDroppedCookies]) const override;

    // OPTIONS with max-forwards: below 1 the response is built here (200, "allow") and the
    // result is 0x3898319e; otherwise the value is decremented; 0 for every other request.
    static uint32_t checkMaxForwards(HTTPRequest* serverRequest, HTTPResponse* response);
    // Puts an identity header, split into name-1 ... name-N and name-segments when the value
    // is at least [junction] max-vexgard-header-size bytes long; the number of headers put.
    static int putIdentityHeader(const char* name, const char* value,
                                 HTTPHeaderSet* headers);
    // The same with the value's length, and the header's slot when its name is a well-known
    // one (0 for none).
    static int putIdentityHeader(uint32_t slot, const char* name, const char* value, size_t length,
                                 HTTPHeaderSet* headers);
    // Removes every header a client could send under a name the junction inserts: the
    // identity headers with their -N and -segments forms and the [header-names] headers, in
    // any case and with "_" for "-".
    static void removeForgeableHeaders(HTTPHeaderSet* headers);
    // The token for the user (heap text, free it) from the token cache or the key set; 0 or
    // 0x38cf044b after logging the token layer's failure.
    uint32_t getZorbToken(const char* user, char** token);
    // A server-request cookie made ready for the back end (domain cleared, path below the
    // point, junction-form name undone); true when it must not go to the back end.
    bool filterRequestCookie(Cookie* cookie, const char* pathKey) const;
    // Undoes the junction-form name; true for a junction-form name of another junction (or
    // of another path with COOKIENAMEINCLUDEPATH).
    bool unmangleCookieName(Cookie* cookie, const char* pathKey) const;
    // Orders cookies of equal names by path, longest first, and clears every path.
    static void orderCookiesByPath(CookieSet* cookies);
    // Renames a back-end cookie into the junction form; pathText is shared by the cookies of
    // one response.
    void mangleCookieName(const HTTPRequest* request, std::string* pathText,
                          Cookie* cookie) const;
    // Puts a back-end cookie's path under the junction point.
    void fixCookiePath(Cookie* cookie, bool clientMapped, bool hadDomain) const;
    // Whether the connection to the back end is encrypted for the junction type (a mutual
    // junction: when the client's is).
    static bool sendsOverSSL(uint32_t type, const h_s_t* context);
    // The delegation record: user length (16 bits, little-endian), user, password length,
    // password.
    static std::string delegationRecord(const std::string& user, const std::string& password);
    // "user:password" of a supply-mode junction (mode 4): the user, or "unauthenticated" with
    // [server] allow-unauth-ba-supply, and [junction] basicauth-dummy-passwd; of a "use VYQ"
    // junction (mode 8): the user's stored credential for the resource (the junction's VYQ
    // target), or the store's status. 0x38cf025d for a client that is not logged in.
    static uint32_t supplyCredentials(uint32_t mode, const char* user, std::string* credentials,
                                      const char* resource = nullptr);

  private:
    uint32_t addAuthorization(h_s_t* context, const char* user, HTTPRequest* serverRequest);
    void chooseStatefulServer(HTTPRequest* serverRequest, JunctionServer** preferredServer,
                              RequestInfo* info);
    // The proxy's own session cookies the back end never gets from the client (see
    // droppedClientCookies), then the constant session key with SESSIONCOOKIE. addedCookies:
    // the request got cookies of its own since the copy (token cookies), which are checked
    // against those names too.
    void prepareSessionCookies(h_s_t* context, HTTPRequest* serverRequest, bool addedCookies);
    // The 401 decision (steps of a supply-mode junction); true when the response is final.
    bool decideUnauthorized(RequestInfo* info, HTTPRequest* serverRequest,
                            HTTPResponse* response, bool* resend, uint32_t* status);
    // The cookie rule of a back-end cookie; true when it must be dropped.
    bool rewriteBackendCookie(JunctionServer* server, const HTTPRequest* request,
                              std::string* pathText, bool clientMapped, Cookie* cookie) const;

  public:
    // --- end of back-end request and response

  protected:
    unsigned char m_caseSensitive = 0;
    unsigned char m_windowsFileNames = 0;
    std::string m_vyqTarget;
    std::string m_mutualAuthData;  // MUTAUTHBA: user "\n" password; MUTAUTHCERT: key label
    std::string m_fssoConfigFile;
    void* m_fssoConfig = nullptr;  // FssoConfig of the forms single-sign-on file, or null
    std::string m_zorbKeyFile;
    std::string m_zorbKeyFilePassword;
    zorb_keys_t* m_zorbKeys = nullptr;
    zorb_cache* m_tokenCache = nullptr;
    std::mutex* m_tokenCacheMutex = nullptr;
    uint32_t m_requestEncoding = TPJ_ENC_LCP_BIN;
    NEXOSSOConfig m_nexoConfig;
};
