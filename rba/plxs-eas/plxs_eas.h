// The risk-based external authorization service plxseas: the authorization runtime loads it by
// file name and, for each decision it delegates, the service asks a risk-based policy decision
// point with an XACML 2.0 request over SOAP (plxs_exports.cpp has the three exports).
//
// Process-wide state: the trace object, the module (the SOAP service factory, holding the
// cluster and the settings of [plxs-eas]), the mapping tables (PLXSConfig) and the audit sink.
// All are written only by the start and the shutdown, which the runtime runs while no decision
// does; decisions read them without a lock. Everything else belongs to one decision.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/soap/vrwsoap_cluster.h"
#include "webruntime/soap/vrwsoap_ping.h"

// ---- statuses and messages ----------------------------------------------------------------

inline constexpr uint32_t PLXS_MSG_COMPONENT = 0x36a68096;
inline constexpr uint32_t PLXS_MSG_GENERAL_ERROR = 0x36a6812c;
inline constexpr uint32_t PLXS_MSG_INITIALIZING = 0x36a6812d;
inline constexpr uint32_t PLXS_MSG_SHUTDOWN = 0x36a6812e;
inline constexpr uint32_t PLXS_MSG_ENTRY_MISSING = 0x36a6812f;
inline constexpr uint32_t PLXS_MSG_NATIVE_POLICY = 0x36a68130;
inline constexpr uint32_t PLXS_MSG_CLUSTER_MGR = 0x36a68131;
inline constexpr uint32_t PLXS_MSG_ADD_CLUSTER = 0x36a68132;
inline constexpr uint32_t PLXS_MSG_STANZA_MISSING = 0x36a68133;
inline constexpr uint32_t PLXS_MSG_HEADER_MISSING = 0x36a68134;
inline constexpr uint32_t PLXS_MSG_LEVEL_MISSING = 0x36a68135;
inline constexpr uint32_t PLXS_MSG_OBLIGATION_ID = 0x36a68136;
inline constexpr uint32_t PLXS_MSG_NO_CONTACT = 0x36a68137;
inline constexpr uint32_t PLXS_MSG_CRED_ATTR = 0x36a68138;
inline constexpr uint32_t PLXS_MSG_SOAP_ERROR = 0x36a68139;
inline constexpr uint32_t PLXS_MSG_BAD_URL = 0x36a6813a;
inline constexpr uint32_t PLXS_MSG_NO_MEMORY = 0x36a6813b;
inline constexpr uint32_t PLXS_MSG_SPECIAL_EAS = 0x36a6813c;

inline constexpr uint32_t PLXS_S_NO_SVC_INFO = 0x1005b62f;
inline constexpr uint32_t PLXS_S_ENTRY_MISSING = 0x1005b3a6;
inline constexpr uint32_t PLXS_S_NO_PERMINFO = 0x1005b5ec;

inline constexpr char PLXS_SERVICE_NAME[] =
    "Kelvani Sentrix Plexor Services External Authorization Server v1.0";
inline constexpr char PLXS_STANZA[] = "plxs-eas";
inline constexpr char PLXS_CALLER_MARKER[] = "caller_is_plxs_eas";

// Prints the catalogue message with its inserts and a line feed on standard output.
void plxs_print_message(uint32_t id, ...);

struct ks_msg_table_entry;
extern "C" {
// The serviceability handle, sub-component table and message table of the service.
extern void* rba_svc_handle;
extern const ks_msg_table_entry rba_svc_g_table[18];
}

// ---- trace --------------------------------------------------------------------------------

VRWSOAPTrace& plxs_trace();
#define PLXS_TRACE(level, ...) VRWSOAP_TRACE(&plxs_trace(), level, __VA_ARGS__)
inline bool plxs_trace_on(int level) { return plxs_trace().enabled(level); }

// ---- exceptions and helpers -----------------------------------------------------------------

class PLXSException : public std::exception {
  public:
    explicit PLXSException(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};
#define PLXS_EXCEPTION(name)                                     \
    class name : public PLXSException {                          \
      public:                                                    \
        using PLXSException::PLXSException;                      \
    }
PLXS_EXCEPTION(ParseException);
PLXS_EXCEPTION(AuthenticationLevelMissingException);
PLXS_EXCEPTION(StanzaMissingException);
PLXS_EXCEPTION(HeaderNameMissingException);
PLXS_EXCEPTION(ObligationMissingException);

// strtoul with base 0 to 32 bits; ParseException when errno reports a failure. Trailing
// characters are traced and ignored; a text without digits gives 0.
uint32_t plxs_strtoul(const char* text);

// 0 found (the first value in *out), 1 no such key, 2 no values, 3 value unreadable.
int getAttrlistFirstValue(azn_attrlist_h_t list, const char* key, std::string* out);
void trc_azn_attr_list(const char* label, azn_attrlist_h_t list);
azn_status_t rba_retrieve_kqcred_attrs(azn_attrlist_h_t* list, azn_creds_h_t creds);

// The any-content object: XML text fragments written one after another.
struct PLXSAnyContent {
    char** _array = nullptr;
    int _size = 0;
};
// Frees an answer's fragments and the object and clears the pointer.
void plxs_eas_cleanup(PLXSAnyContent** content);

// ---- configuration --------------------------------------------------------------------------

class PLXSConfig {
  public:
    explicit PLXSConfig(const char* file);
    // The header name of an app_context key (HeaderNameMissingException when none).
    std::string getHeaderName(const std::string& key) const;
    int getAppContextKey(const std::string& header, std::string* key) const;
    uint32_t getAuthenticationLevel(const std::string& obligation) const;
    std::string getObligation(uint32_t level) const;
    int getObligationURL(const std::string& obligation, std::string* url) const;
    int getAttrDataType(const std::string& id, std::string* out) const;
    int getAttrCategory(const std::string& id, std::string* out) const;

  private:
    void loadStanza(const char* file, const char* stanza,
                    std::vector<std::pair<std::string, std::string>>* entries);
    std::map<std::string, std::string> headerNames_;
    std::map<std::string, std::string> appContextKeys_;
    std::map<std::string, uint32_t> levels_;
    std::map<uint32_t, std::string> obligations_;
    std::map<std::string, std::string> obligationUrls_;
    std::map<std::string, std::string> attrDefs_;
};

// The current tables (null before a successful start).
const PLXSConfig* plxs_config();

// ---- per-decision data ----------------------------------------------------------------------

using PLXSPairs = std::vector<std::pair<std::string, std::string>>;
using PLXSEventMap = std::map<std::string, std::string>;

class PLXSData {
  public:
    void loadData(azn_attrlist_h_t creds, azn_attrlist_h_t appContext);
    uint32_t createData(azn_attrlist_h_t list, PLXSPairs* target, bool headerNames);
    const PLXSPairs& context() const { return context_; }
    const PLXSPairs& credentials() const { return creds_; }
    PLXSPairs& context() { return context_; }
    PLXSPairs& credentials() { return creds_; }

  private:
    PLXSPairs context_;
    PLXSPairs creds_;
};

// ---- SOAP stub ------------------------------------------------------------------------------

class AuthzService : public VRWSOAPStub {
  public:
    AuthzService();
    AuthzService(const char* endpoint, int protocol);
    ~AuthzService() override;
    // Up to eight texts ended by a null pointer; the pointer value 1 stands for "true".
    void SetSecure(const char* first, ...);
    // The answer's Response content as one fragment (the caller frees it with
    // plxs_eas_cleanup), or null. A SOAP fault is thrown as VRWSOAPFaultException.
    PLXSAnyContent* EvaluateXACML(const PLXSAnyContent* request);
};

// Writes an element subtree of the answer back as XML text, each element declaring its
// namespace, so that it reads the same on its own.
void plxs_write_xml(const VRWSOAPNode& node, std::string* out);

// ---- SOAP calls -----------------------------------------------------------------------------

class PLXSServiceFactory : public VRWSOAPServiceFactory {
  public:
    VRWSOAPStub* createServiceStub() override;
    VRWSOAPCall* createPingCall(VRWSOAPMember* member) override;
    VRWSOAPCluster* createCluster() override;
    void setSecure(VRWSOAPStub* stub, const char* settings) override;
    const char* clusterStanzaName() override { return "plxs-cluster"; }
};

class PLXSServiceCall : public VRWSOAPCall {
  public:
    PLXSServiceCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace)
        : VRWSOAPCall(name, flag, member, trace) {}
    uint32_t mapError(const char*, const char*, uint32_t result) override { return result; }
    bool hasRecovered(uint32_t) override { return false; }
    // Arguments: const PLXSAnyContent* request, PLXSAnyContent** answer.
    uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) override;
};

// The member ping of the SOAP layer; a member URL that does not parse is logged with the
// service's message.
class PLXSPingCall : public VRWSOAPPingCall {
  public:
    PLXSPingCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace)
        : VRWSOAPPingCall(name, flag, member, trace, "PLXS service") {}

  protected:
    void badURL() override;
};

// The ping's status for a member URL (the same work as the ping call, for tools and tests).
uint32_t plxs_ping(const VRWSOAPHandleConfig& config, const char* url);

// ---- XACML request and response ------------------------------------------------------------

struct PLXSAttribute {
    PLXSAttribute(std::string i, std::string t) : id(i), initialId(std::move(i)), dataType(t),
                                                  initialDataType(std::move(t)) {}
    std::string id;
    std::string initialId;
    std::string dataType;
    std::string initialDataType;
    std::vector<std::string> values;
};

class PLXSRequest {
  public:
    static constexpr int kFragments = 24;
    PLXSRequest(const std::string& contextId, const std::string& serverVersion,
                const std::string& serverName, const std::string& resource,
                const std::string& action, const std::string& inheritedId);
    // 0, or 1 when the credential's authentication level does not convert.
    int formatRequest(const PLXSData& data, PLXSEventMap* events, bool useRealClientIP,
                      bool provideOldIds);
    const PLXSAnyContent* getContent() const { return &content_; }
    std::string text() const;  // the fragments joined

    // Writers shared by the tests and the fuzz target.
    static void replaceSpecialXMLChars(std::string_view in, std::string* out);
    static std::string dataTypeURI(const std::string& word);
    static int getCategory(const std::string& word);

  private:
    int createAttributes(const PLXSData& data, PLXSEventMap* events, bool provideOldIds);
    int createCredentials(const PLXSData& data, PLXSEventMap* events, bool useRealClientIP,
                          bool provideOldIds);
    void getUpdatedAttributeAttrInfo(const std::string& name, std::string* id,
                                     std::string* dataType, int* category);
    void forceURNClientIP(const PLXSData& data);
    bool handleMultivaluedSubjectAttr(const std::string& id, const std::string& value);
    void appendAttributesToStr(const std::vector<PLXSAttribute>& list, std::string* text);
    void writeAttribute(const PLXSAttribute& a, std::string* text, bool initial = false);
    static bool validAttribute(const PLXSAttribute& a);

    std::string fixed_[kFragments];
    char* fragments_[kFragments];
    PLXSAnyContent content_;
    std::string contextId_, serverVersion_, serverName_, resource_, action_, inheritedId_;
    std::string environment_, accessSubject_, resourceText_, actionText_;
    std::vector<PLXSAttribute> subjectList_, actionList_, resourceList_;
};

class PLXSResponse {
  public:
    // Reads the answer's XML: the decision (several results permit only when all permit), the
    // obligation id of an obligation fulfilled on Permit, and its transaction id. 0 always.
    int parse(const PLXSAnyContent* answer);
    int parseText(std::string_view text);
    bool isPermitted() const { return permitted_; }
    const std::string& getDecision() const { return decision_; }
    const char* getObligationID() const { return hasObligation_ ? obligation_.c_str() : nullptr; }
    const char* getTransID() const { return m_transID.empty() ? nullptr : m_transID.c_str(); }

  private:
    bool permitted_ = false;
    std::string obligation_;
    bool hasObligation_ = false;
    std::string decision_;
    std::string m_transID;
};

// ---- module and decision --------------------------------------------------------------------

class PLXSModule : public PLXSServiceFactory {
  public:
    PLXSModule();
    ~PLXSModule() override;
    uint32_t initialize(const char* file);
    uint32_t shutdown();
    uint32_t authorize(azn_creds_h_t creds, azn_attrlist_h_t appContext, const char* object,
                       const char* operation, int32_t* permission, azn_attrlist_h_t* permInfo,
                       PLXSEventMap* events);
    int findPolicyID(azn_attrlist_h_t appContext, std::string* policyId, std::string* pop);
    int getInheritedPOP(azn_attrlist_h_t appContext, std::string* pop);
    int haveObligationURL(const std::string& obligation, std::string* url);
    uint32_t getCurrentAuthLevel(const PLXSData& data);
    uint32_t constructResponse(int index, azn_attrlist_h_t* permInfo);

    VRWSOAPClusterMgr clusterMgr_;
    VRWSOAPCluster* cluster_ = nullptr;
    std::string contextId_;
    std::string serverVersion_;
    std::string serverName_;
    uint32_t applyNativePolicy_ = 0;
    uint32_t useRealClientIP_ = 1;
    bool contextIdSet_ = false;
    uint32_t provideOldIds_ = 0;
    bool specialEasConfigured_ = false;
    char* responseBodies_[1] = {nullptr};
};

PLXSModule& plxs_module();
VRAuditSink plxs_audit_sink();

// The resource name without the server's prefix: from the second "/" after the first
// character; "/" when the name has fewer.
std::string plxs_resource_without_prefix(const char* object);
azn_status_t plxs_decision(azn_creds_h_t creds, const char* object, const char* operation,
                           azn_attrlist_h_t appContext, int32_t* permission,
                           azn_attrlist_h_t* permInfo, PLXSEventMap* events);
int redirectToObligationURL(const std::string& url, const PLXSResponse& response,
                            int32_t* permission, azn_attrlist_h_t* permInfo);
// The event record's text (keys and values escaped) and its write to the audit sink.
std::string plxs_event_record(const PLXSEventMap& events);
void plxs_write_event_record(const PLXSEventMap& events);
