// What every kind of junction shares: the junction type codes and flags, the per-junction
// configuration (JunctionConfig), the transfer record that administration, the junction
// database and the junction table exchange (JunctionDefinition with its JunctionServerRecords),
// the abstract Junction with its locked wrappers, and the factories that turn a definition into
// a live junction.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksutil/uuid.h"
#include "webruntime/webcore/ksw_lock.h"
#include "webruntime/webcore/vrw_list.h"

class HTTPRequest;
class HTTPResponse;
class VxConnector;
class JunctionTableEntry;
struct h_s_t;
struct vx_stats_jct_stat_t_s;

// Junction type codes.
enum : uint32_t {
    JCT_TYPE_TCP = 1,
    JCT_TYPE_SSL = 2,
    JCT_TYPE_LOCAL = 3,
    JCT_TYPE_TCPPROXY = 4,
    JCT_TYPE_SSLPROXY = 5,
    JCT_TYPE_MUTUAL = 6,
};
inline bool jct_is_remote_type(uint32_t type) {
    return type == JCT_TYPE_TCP || type == JCT_TYPE_SSL || type == JCT_TYPE_TCPPROXY ||
           type == JCT_TYPE_SSLPROXY || type == JCT_TYPE_MUTUAL;
}

// Protocol sets (getProtocols).
enum : uint32_t { JCT_PROTO_HTTP = 2, JCT_PROTO_HTTPS = 4, JCT_PROTO_BOTH = 6 };

// Junction flags.
enum : uint32_t {
    JCT_BASICAUTH = 0xF,
    JCT_CLIENTID = 0x10,
    JCT_STATEFUL = 0x20,
    JCT_KQSSL = 0x40,
    JCT_REMOTEADDRESS = 0x80,
    JCT_SCRIPTCOOKIE = 0x100,
    JCT_MUTAUTHCERT = 0x200,
    JCT_MUTAUTHBA = 0x400,
    JCT_CLIENTID_USER = 0x800,
    JCT_CLIENTID_GROUPS = 0x1000,
    JCT_CLIENTID_CREDS = 0x2000,
    JCT_CLIENTID_LONGNAME = 0x4000,
    JCT_SESSIONCOOKIE = 0x8000,
    JCT_ZORBKEYFILE = 0x10000,
    JCT_RULEREASON = 0x20000,
    JCT_PRESERVECOOKIENAMES = 0x40000,
    JCT_REQUESTENCODING = 0x80000,
    JCT_SCRIPTCOOKIEUSEFOCUS = 0x100000,
    JCT_SCRIPTCOOKIETRAILER = 0x200000,
    JCT_SCRIPTCOOKIETOSPEC = 0x400000,
    JCT_COOKIENAMEINCLUDEPATH = 0x800000,
    JCT_VIRTUALHOSTJCT = 0x1000000,
    JCT_TRANSPARENTPATH = 0x2000000,
    JCT_LOCAL_TCP = 0x4000000,
    JCT_ISPARTNER = 0x8000000,
    JCT_ZORBVERSION2 = 0x10000000,
    JCT_SCRIPTCOOKIEHEAD = 0x20000000,
    JCT_NEXOJCTSSO = 0x40000000,
};

// Statuses of the junction base.
enum : uint32_t {
    JCT_S_NOT_FOUND = 0x38cf04b1,           // NTXWA1201E Junction not found
    JCT_S_TYPE_UNSUPPORTED = 0x38cf04b0,    // NTXWA1200E
    JCT_S_OBJECT_MISSING = 0x38cf04b2,      // NTXWA1202E Requested object does not exist
    JCT_S_WRONG_TYPE = 0x38cf04b7,          // NTXWA1207E
    JCT_S_PARTNER_NO_SPACE = 0x38cf04e3,    // NTXWA1251E
    JCT_S_ILLEGAL_BYTES = 0x38cf045b,       // NTXWA1115E (logged)
    JCT_S_INVALID_URL = 0x38cf043f,         // NTXWA1087E
    JCT_S_CONFIG_ERROR = 0x38cf0132,        // NTXWA0306E (logged)
    JCT_S_CONFIG_ASSUMED = 0x38cf013c,      // NTXWA0316W (logged)
    JCT_S_CONFIG_LOAD = 0x38ad50a6,         // NTXKQ0166E
    JCT_S_BAD_PING_METHOD = 0x389d520d,     // NTXCF0525W (logged)
    JCT_S_HARD_LIMIT = 0x38cfc5d5,          // NTXWM1493E
    JCT_S_SOFT_LIMIT = 0x38cfc5d6,          // NTXWM1494W (logged)
    JCT_S_REPLICA_SET_MSG = 0x389832f0,     // NTXAD0752E (logged)
    JCT_S_REPLICA_SET = 0x389832f1,
    JCT_S_ECSSO_DOMAIN_MSG = 0x389832f2,    // NTXAD0754E (logged)
    JCT_S_ECSSO_DOMAIN = 0x389832f3,
    JCT_S_UNKNOWN_REPLICA_SET = 0x38b9a429,  // NTXNS1065E
};

// The per-junction settings: each one from [stanza:point] over the global value.
class JunctionConfig {
  public:
    enum IntIndex { HTTP_TIMEOUT, HTTPS_TIMEOUT, MAX_CACHED_CONNECTIONS, PERSISTENT_CON_TIMEOUT,
                    MAX_JCT_READ, kInts };
    enum FlagIndex { DYNAMIC_ADDRESSES, LOCAL_RESPONSE_REDIRECT, VALIDATE_BACKEND_DOMAIN_COOKIES,
                     ALLOW_BACKEND_DOMAIN_COOKIES, SUPPORT_VHOST_DOMAIN_COOKIES,
                     USE_NEW_STATEFUL_ON_ERROR, kFlags };
    enum TextIndex { LOCAL_RESPONSE_REDIRECT_URI, MANAGED_COOKIES_LIST, RESET_COOKIES_LIST,
                     PING_METHOD, PING_URI, RESPONSE_CODE_RULES, AUTH_CHALLENGE_TYPE,
                     JCT_ZORB_COOKIE_NAME, kTexts };

    // Reads the settings of the junction point from the daemon's configuration file; 0, or
    // 0x38ad50a6 after logging 0x38cf0132 when the file cannot be read.
    uint32_t load(const char* point);
    int32_t getInt(int index) const { return m_ints[index]; }
    bool getFlag(int index) const { return m_flags[index] != 0; }
    const char* getString(int index) const { return m_texts[index].c_str(); }

  private:
    int32_t m_ints[kInts] = {-1, -1, -1, -1, -1};
    unsigned char m_flags[kFlags] = {};
    std::string m_texts[kTexts];
};

// One back-end server of a remote junction. Texts are heap copies (xstrdup), owned by the
// definition that holds the record; null stands for absent.
struct JunctionServerRecord {
    ks_uuid_t uuid;
    uint32_t type;
    char* host;
    uint32_t port;
    char* proxyHost;
    uint32_t proxyPort;
    char* virtualHostName;
    char* queryContentsURL;
    uint32_t flags;  // 1 case-insensitive URLs, 2 Windows file-name rules, VIRTUALHOSTJCT
    char* serverDN;
    uint32_t junctionFlags;
    char* keyLabel;
    char* localAddress;
    uint32_t mutualHttpsPort;
    char* mutualHttpsVirtualHostName;
    uint32_t healthState;
    uint32_t queryContentsState;
    uint32_t activeRequests;
    uint32_t totalRequests;
    uint32_t operationalMode;  // 0 offline, 1 throttled, 2 online
    int64_t throttledSince;
};

// The transfer record of one junction. Texts are heap copies owned by the record; free()
// releases them (the destructor too), clear() forgets them without freeing.
struct JunctionDefinition {
    char* point;
    uint32_t type;
    uint32_t softLimit;
    uint32_t hardLimit;
    int32_t activeUsers;
    char* partner;
    char* replicaSet;
    // The remote part (types 1, 2, 4, 5, 6).
    struct Remote {
        int32_t serverCount;
        JunctionServerRecord* servers;
        uint32_t serverType;
        uint32_t flags;
        char* vyqTarget;
        char* mutualAuthData;
        char* zorbKeyFile;
        char* zorbKeyFilePassword;
        char* fssoConfigFile;
        uint32_t requestEncoding;  // 0 utf8_bin, 1 utf8_uri, 2 lcp_bin, 3 lcp_uri
    } remote;
    // The local part (type 3).
    struct Local {
        char* documentRoot;
        uint32_t flags;
        char* virtualHostName;
    } local;

    JunctionDefinition() { clear(); }
    ~JunctionDefinition() { free(); }
    JunctionDefinition(const JunctionDefinition&) = delete;
    JunctionDefinition& operator=(const JunctionDefinition&) = delete;

    void clear();
    void free();
    // The flags of the part the type uses.
    uint32_t flags() const { return type == JCT_TYPE_LOCAL ? local.flags : remote.flags; }
    // A deep copy of other into this record (this one is freed first); false when out of memory.
    bool copyFrom(const JunctionDefinition& other);
    // Appends a zeroed server record and returns it; null when out of memory.
    JunctionServerRecord* addServer();
    // Creates, configures and validates the junction the definition describes (the
    // process-wide factory, jct_set_factory); 0x38cf04b0 when no factory handles the type.
    uint32_t createJunction(class Junction** junction) const;
};

// The per-request resource information a junction's doGetResourceInfo may hand out; the
// dispatcher deletes it with the request.
class ResourceInfo {
  public:
    ResourceInfo() = default;
    ResourceInfo(const ResourceInfo&) = delete;
    ResourceInfo& operator=(const ResourceInfo&) = delete;
    virtual ~ResourceInfo() = default;
    virtual bool getRedirect() const { return m_redirect != 0; }
    virtual bool getClientIsMSIE() const { return m_clientIsMSIE != 0; }
    virtual void setRedirect(bool on) { m_redirect = on ? 1 : 0; }
    virtual void setClientIsMSIE(bool on) { m_clientIsMSIE = on ? 1 : 0; }

  private:
    unsigned char m_redirect = 0;
    unsigned char m_clientIsMSIE = 0;
};

class Junction {
  public:
    explicit Junction(const char* point);
    virtual ~Junction();
    Junction(const Junction&) = delete;
    Junction& operator=(const Junction&) = delete;

    // Slots 1-18.
    virtual uint32_t getJunctionType() const = 0;
    virtual void* getFssoConfig() { return nullptr; }
    virtual uint32_t configure(const JunctionDefinition& definition);
    virtual uint32_t validate();
    virtual void start(JunctionTableEntry* entry) { m_tableEntry = entry; }
    virtual void stop() {}
    virtual bool needsContentFilter() const = 0;
    virtual bool isCaseSensitive() const = 0;
    virtual const char* getVirtualHostName(int index) const = 0;
    virtual int64_t setServerOperationalMode(const ks_uuid_t& uuid, uint32_t mode) = 0;
    virtual uint32_t getProtocols() const = 0;
    virtual uint32_t doGetResourceInfo(HTTPRequest* request, void** info);
    virtual uint32_t doGetProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                          std::string* permissions) = 0;
    virtual uint32_t doHandleRequest(h_s_t* context, void* info, void* connection,
                                     HTTPRequest* request, HTTPResponse* response) = 0;
    virtual uint32_t doCanonicalizePath(const char* path, std::string* out);
    virtual uint32_t doListObjects(const char* path, std::vector<std::string>* list);
    virtual void doAddServerHostNames(std::vector<std::string>* /*list*/) {}
    virtual uint32_t fillDefinition(JunctionDefinition* definition) = 0;
    // Ends resource information that getResourceInfo handed out (null: none); the base
    // deletes it.
    virtual void releaseResourceInfo(void* info);

    // The slots' wrappers (no lock: a junction is not changed in place once in the table).
    uint32_t getResourceInfo(HTTPRequest* request, void** info);
    uint32_t getProtectedObject(void* info, HTTPRequest* request, std::string* name,
                                std::string* permissions);
    uint32_t handleRequest(h_s_t* context, void* info, void* connection, HTTPRequest* request,
                           HTTPResponse* response);
    uint32_t canonicalizePath(const char* path, std::string* out);
    uint32_t listObjects(const char* path, std::vector<std::string>* list);
    void addServerHostNames(std::vector<std::string>* list);
    uint32_t getDefinition(JunctionDefinition* definition);

    // The back-end form of a client URL.
    void mapRequestURL(std::string_view url, std::string* out) const;
    // For an object name "/@" + label + rest: rest, or "/" when rest is empty.
    void stripJunctionPrefix(const std::string& name, std::string* out) const;
    uint32_t lowerCaseObjectName(std::string* name) const;
    // True (status 0x38cfc5d5) when the junction has more users than its hard limit allows
    // of the connector's worker threads.
    bool checkWorkerLimits(VxConnector* connector, uint32_t* status);
    bool checkWorkerLimits(int32_t totalThreads, uint32_t* status);
    // Users of the table entry, 1 without one.
    int32_t activeUsers() const;
    void setVirtualHost(const char* hostAndPort);

    uint32_t getFlags() const { return m_flags; }
    bool isVirtualHost() const { return (m_flags & JCT_VIRTUALHOSTJCT) != 0; }
    bool isConfigured() const { return m_configured != 0; }
    const std::string& getPoint() const { return m_point; }
    const std::string& getObjectSpaceName() const { return m_objectSpaceName; }
    const std::string& getEncodedPoint() const { return m_encodedPoint; }
    const std::string& getCookiePoint() const { return m_cookiePoint; }
    const std::string& getPartner() const { return m_partner; }
    void setPartner(const char* partner) { m_partner = partner != nullptr ? partner : ""; }
    const std::string& getReplicaSet() const { return m_replicaSet; }
    const std::string& getVirtualHost() const { return m_virtualHost; }
    const std::string& getVirtualHostDomain() const { return m_virtualHostDomain; }
    uint16_t getVirtualHostPort() const { return m_virtualHostPort; }
    uint16_t getPartnerPort() const { return m_partnerPort; }
    void setPartnerPort(uint16_t port) { m_partnerPort = port; }
    uint32_t getSoftLimit() const { return m_softLimit; }
    uint32_t getHardLimit() const { return m_hardLimit; }
    JunctionTableEntry* getTableEntry() const { return m_tableEntry; }
    const JunctionConfig& getConfig() const { return m_config; }
    vx_stats_jct_stat_t_s* getStats() const { return m_stats; }
    // The URL prefix the filters put in front of server-relative links: the escaped point, or
    // for a virtual-host junction the object-space name.
    const std::string& getUrlPrefix() const {
        return isVirtualHost() ? m_objectSpaceName : m_encodedPoint;
    }

  protected:
    uint32_t m_flags = 0;
    unsigned char m_configured = 0;
    std::string m_point;
    std::string m_objectSpaceName;
    std::string m_encodedPoint;
    std::string m_cookiePoint;
    uint32_t m_softLimit = 0;
    uint32_t m_hardLimit = 0;
    JunctionTableEntry* m_tableEntry = nullptr;
    std::atomic<int64_t> m_hardLimitLogTime{0};
    std::atomic<int64_t> m_softLimitLogTime{0};
    std::string m_partner;
    std::string m_replicaSet;
    std::string m_virtualHost;
    std::string m_virtualHostDomain;
    uint16_t m_virtualHostPort = 0;
    uint16_t m_partnerPort = 0;
    vx_stats_jct_stat_t_s* m_stats = nullptr;
    JunctionConfig m_config;
};

class JunctionFactory {
  public:
    virtual ~JunctionFactory() = default;
    virtual bool handlesType(uint32_t type) const = 0;
    virtual Junction* create(const char* point, uint32_t type) = 0;
};

class CompoundJunctionFactory : public JunctionFactory {
  public:
    CompoundJunctionFactory();
    ~CompoundJunctionFactory() override;
    CompoundJunctionFactory(const CompoundJunctionFactory&) = delete;
    CompoundJunctionFactory& operator=(const CompoundJunctionFactory&) = delete;
    // Appends a factory, owned from then on.
    void addFactory(JunctionFactory* factory);
    bool handlesType(uint32_t type) const override;
    Junction* create(const char* point, uint32_t type) override;

  private:
    VRWList<JunctionFactory> m_factories{true};
    ksw_lock* m_lock = nullptr;
};

// The URL prefixes one server of a junction is known by, appended to list lower-cased and
// without duplicates: scheme "://" host ":" port, and for the scheme's default port (80 http,
// 443 https) also without the port and with the ":" alone. A host that already holds a colon
// (a port, an IPv6 address) is taken as written, with ":" port added unless it already ends so.
void jct_add_server_host_names(const char* scheme, const char* host, uint32_t port,
                               std::vector<std::string>* list);

// The Allow value of an answer to OPTIONS: the methods (upper-case names, in their order)
// joined with ", ", less those of the disabled list ([server] http-method-disabled-local or
// -remote, in any case), which the junction refuses.
std::string jct_allow_value(std::initializer_list<const char*> methods,
                            const std::set<std::string>& disabled);

// The process-wide factory that JunctionDefinition::createJunction uses (not owned); null
// uninstalls it.
void jct_set_factory(CompoundJunctionFactory* factory);
CompoundJunctionFactory* jct_get_factory();
