// The web-server junction base: a remote junction whose servers are ordinary web servers. It
// keeps the settings that shape the back-end request and response (case rules of the back
// end, Basic-authorization target, mutual-authentication data, the token key set with its
// token cache, the encoding of identity headers); the TCP, SSL and proxy kinds derive from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "reverseproxy/daemon/junctions/remote/framework/remote_junction.h"

class Cookie;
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

    // --- back-end request and response (request)
    // --- end of back-end request and response

  protected:
    unsigned char m_caseSensitive = 0;
    unsigned char m_windowsFileNames = 0;
    std::string m_vyqTarget;
    std::string m_mutualAuthData;  // MUTAUTHBA: user "\n" password; MUTAUTHCERT: key label
    std::string m_fssoConfigFile;
    void* m_fssoConfig = nullptr;  // forms single sign-on (not built yet: always null)
    std::string m_zorbKeyFile;
    std::string m_zorbKeyFilePassword;
    zorb_keys_t* m_zorbKeys = nullptr;
    zorb_cache* m_tokenCache = nullptr;
    std::mutex* m_tokenCacheMutex = nullptr;
    uint32_t m_requestEncoding = TPJ_ENC_LCP_BIN;
};
