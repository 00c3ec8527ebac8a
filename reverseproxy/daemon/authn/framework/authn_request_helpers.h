// What the authentication framework asks about one request: which ways of tracking a session
// and which authentication methods apply to it, the session cookie's name and kind, the master
// authentication server's logout URL, a few credential comparisons, and the authentication
// library's authenticate call with its statuses rewritten.
#pragma once

#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksz/ksz.h"

struct h_s_t;
struct trv_cert_data_elem;
class HTTPRequest;
class HTTPResponse;
class VXCacheKey;
class VXCredsCacheEntry;

// Kinds of session keys (VXCacheKey::initKey), one numbering for every source of a key.
enum : int32_t {
    VX_KEY_SSL_ID = 1,        // the TLS layer's lower-case hex session id text
    VX_KEY_SSL_COOKIE = 2,    // the session cookie received over HTTPS
    VX_KEY_TCP_COOKIE = 4,    // the session cookie received over HTTP
    VX_KEY_CLIENT_ADDR = 8,
    VX_KEY_BA_HEADER = 16,    // the Authorization header: 16 + scheme (1 basic, 2 ldappwd,
    VX_KEY_BA_HEADER_LAST = 19,  // 3 negotiate)
    VX_KEY_HTTP_HEADER = 0x80,   // 0x80 + n: the n-th [session-http-headers] entry
    VX_KEY_HTTP_HEADER_LAST = 0x100,
};

// Session key types (getSessionKeyTypes).
enum : uint32_t {
    VX_SKT_SSL_ID = 0x01,
    VX_SKT_COOKIE = 0x02,
    VX_SKT_HTTP_HEADER = 0x08,
    VX_SKT_CLIENT_ADDR = 0x10,
    VX_SKT_BA_HEADER = 0x20,
};

// Authentication methods (getEnabledAuthMethods).
enum : uint32_t {
    VX_AM_FAILOVER = 0x001,
    VX_AM_CDSSO = 0x002,
    VX_AM_CERT = 0x004,
    VX_AM_TOKEN = 0x008,
    VX_AM_FORMS = 0x010,
    VX_AM_BA = 0x020,
    VX_AM_HTTP_HEADER = 0x040,
    VX_AM_IPADDR = 0x080,
    VX_AM_ECSSO = 0x100,
    VX_AM_SPNEGO = 0x200,
    VX_AM_EAI = 0x400,
    VX_AM_ZORB = 0x800,
};

// The client-certificate prompt failed (NTXWA1124W), with response kind 4.
inline constexpr unsigned long VX_CERT_PROMPT_FAILED = 0x38cf0464;
inline constexpr uint32_t VX_CERT_PROMPT_RESPONSE_KIND = 4;

// The certificate prompt state of an entry (VXCredsCacheEntry::getCertStatus).
enum : int32_t {
    VX_CERT_NO_PROMPT = 0,
    VX_CERT_PROMPTING = 1,
    VX_CERT_LOGIN_FAILED = 2,
    VX_CERT_LOGIN_DONE = 3,
};

// The client certificate's elements, owned by the SSL connection.
struct vx_client_cert_info {
    trv_cert_data_elem* elements;
    int count;
};

// One unsigned 32-bit value as a key or value of the class library's maps. Equality is the
// object base's (identity); maps order holders by compare.
class U32Holder : public ZObject {
  public:
    explicit U32Holder(uint32_t value) : m_value(value) {}
    uint32_t getValue() const { return m_value; }
    uint32_t hash() const override { return m_value; }
    // This value minus the other's, as a signed 32-bit number; another class orders by address.
    int compare(const ZObject& other) const override;
    // A new holder of the same value, or null when memory runs out.
    ZObject* clone() const override;

  private:
    uint32_t m_value;
};

// Statuses authn_authenticate3 rewrites to.
inline constexpr uint32_t AUTHN_MODULE_UNAVAILABLE = 0x13212072;
inline constexpr uint32_t AUTHN_LIBRARY_REFUSED = 0x1321212c;  // the library's 0x16b48065

// What the helpers below ask of the request's connection, asked of it once (each answer is a
// virtual call): whether there is one, whether its physical type is SSL (2), and its protocol:
// 0 HTTP, 1 HTTPS, -1 any other web type or no connection.
struct AuthnConnection {
    bool connected = false;
    bool ssl = false;
    int protocol = -1;
};
AuthnConnection authn_connection(const h_s_t* context);

uint32_t getSessionKeyTypes(h_s_t* context);
uint32_t getSessionKeyTypes(h_s_t* context, const AuthnConnection& connection);
// The session-cookie key kind: VX_KEY_SSL_COOKIE or VX_KEY_TCP_COOKIE; of the request's
// connection, or of a connection's web type (h_type_e_t; 0 for none).
int getClientProtocol(h_s_t* context);
int getClientProtocol(int webType);
const char* getSessionCookieName(h_s_t* context);
uint32_t getEnabledAuthMethods(h_s_t* context);
uint32_t getEnabledAuthMethods(h_s_t* context, const AuthnConnection& connection);
uint32_t failoverAuthEnabled(h_s_t* context);
uint32_t eaiAuthEnabled(h_s_t* context);
uint32_t eaiAuthEnabled(const AuthnConnection& connection);
uint32_t crossDomainCreateEnabled(h_s_t* context);
uint32_t ecssoAuthEnabled(h_s_t* context);
uint32_t usesLoginForm(uint32_t methods);
uint32_t loginPageUsable(h_s_t* context, uint32_t methods);
uint32_t isCookieKey(const VXCacheKey* key);
// Copies the connection's SSL session id text into the arena (null and 0 without one).
void loadSslSessionId(h_s_t* context);
void resetSslSession(h_s_t* context);
// 1 with the client certificate's information and *present 1; 0 with no information and
// *present 0 when the connection is not SSL, its interface never accepts client certificates,
// the query fails or no certificate was presented.
uint32_t getClientCertInfo(h_s_t* context, vx_client_cert_info* info, int32_t* present);
// Arena copies without a leading "KS-ID=" / "KS-ECC="; null for null.
char* stripSessionIdPrefix(h_s_t* context, const char* text);
char* stripEccPrefix(h_s_t* context, const char* text);
// With [server] cache-host-header, scheme://host/path gives /path; other texts are returned.
const char* strip_url_host(const char* url);
uint32_t isLoginRedirectEnabled(uint32_t method);
void buildMasterLogoutUrl(h_s_t* context, HTTPRequest* request, ZUTF8String& out);

uint32_t isAuthenticated(h_s_t* context);
uint32_t sameAuthenticationLevel(azn_creds_h_t a, azn_creds_h_t b);
void excludeSessionKinds(h_s_t* context, const VXCacheKey* key, const VXCredsCacheEntry* entry,
                         uint32_t* keyTypes, uint32_t* methods);
void restrictStepUpMethods(h_s_t* context, HTTPRequest* request, const char* methodName,
                           const VXCredsCacheEntry* entry, uint32_t* methods);
// The certificate prompt's start: true when the request is "/qvmscertpromptinit" on a listener
// that prompts as needed and the session was marked and reset; the caller then redirects to
// "/qvmscertpromptstage1".
bool cert_prompt_start(h_s_t* context, HTTPRequest* request);
// The client-certificate prompt pages under "/qvms": starts the prompt (making the session
// when there is none, with keyTypes as its session key types), counts the tries and redirects
// to the next page; *status 0x38cf0464 with *responseKind 4 when the prompt fails, or the
// session creation's status. Other paths leave everything as it is, with *status 0.
void handleCertPrompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      uint32_t keyTypes,
                      const char* methodName, VXCredsCacheEntry** entry, VXCacheKey** key,
                      uint32_t* responseKind, unsigned long* status);
// Zero-fills the record and fills its client part.
void fillAuthnClientInfo(h_s_t* context, kqauthn_info_t* info);
uint32_t authn_authenticate3(const char* mechanism, const kqauthn_info_t* info,
                             azn_creds_h_t* creds, char** user, uint32_t* status);
