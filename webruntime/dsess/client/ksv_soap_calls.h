// The SOAP calls of the session client, one class per server operation, with their common
// result mapping; the service factory through which the SOAP layer makes stubs, ping calls and
// clusters; and the cluster class with its long-poll wait time ("response-by").
#pragma once

#include <string>

#include "webruntime/soap/vrwsoap_cluster.h"
#include "webruntime/dsess/client/dsess_stub.h"

inline constexpr uint32_t KSV_SUCCESS = 0x38c5812c;
inline constexpr uint32_t KSV_NOT_REGISTERED = 0x38c5812e;
inline constexpr uint32_t KSV_SESSION_LIMIT = 0x38c58130;
inline constexpr uint32_t KSV_ID_IN_USE = 0x38c58131;
// The server serves no replica set of that name (a join's answer).
inline constexpr uint32_t KSV_NO_SUCH_REPLICA_SET = 0x38c58132;
inline constexpr uint32_t KSV_NOT_JOINED = 0x38c58133;
// The server answered with a fault: it could not complete the operation.
inline constexpr uint32_t KSV_SERVER_ERROR = 0x38c5813b;
inline constexpr uint32_t KSV_SSO_MAPPED = 0x38c5813e;
inline constexpr uint32_t KSV_ALREADY_REGISTERED = 0x38c58146;
inline constexpr uint32_t KSV_UNREACHABLE = 0x38a0a138;
inline constexpr uint32_t KSV_NO_RESPONSE = 0x38a0a13c;
inline constexpr uint32_t KSV_SESSION_EXISTS = 0x38a0a13d;
inline constexpr uint32_t KSV_SESSION_MISSING = 0x38a0a13e;
// The server refused the cluster's Basic login (HTTP 401).
inline constexpr uint32_t KSV_LOGIN_REFUSED = 0x38a0a197;

// Text of a catalogue code for messages and traces.
const char* ksv_code_text(uint32_t code);

class VRWKSVSOAPCall : public VRWSOAPCall {
  public:
    VRWKSVSOAPCall(const char* name, bool flag, VRWSOAPMember* member);
    uint32_t mapError(const char* cluster, const char* operation, uint32_t result) override;
    bool hasRecovered(uint32_t result) override;
    uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) override;
    // The member instance and the take of this call, sent in the SOAP header so that the
    // server keeps each member's copy of a session apart and takes a report that arrives
    // after a later take for stale. A server that does not read them serves the call by its
    // replica name. No instance: no header.
    void setMember(const std::string& instance, uint64_t take);

  protected:
    // The operation on the stub; exceptions become "no answer".
    virtual uint32_t run(DSess* stub, const char* url, va_list args) = 0;

  private:
    // NTXDS0309E, and the member that answered with the code.
    void logSoapError(const char* cluster, const char* operation, uint32_t result);
    // A server that answered without a readable result (a SOAP fault, an unreadable body, a
    // refused login): its URL and what it answered, for the message of mapError; empty when
    // none did.
    std::string answeredBy_;
    std::string answer_;
    std::string header_;
};

class VRWKSVCreateSession : public VRWKSVSOAPCall {
  public:
    VRWKSVCreateSession() : VRWKSVSOAPCall("createSession", true, nullptr) {}
    // args: replica, replica set, id, limit (int), SessionDataChange_ArrayTag*, SessionUpdateResponse**
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVChangeSession : public VRWKSVSOAPCall {
  public:
    VRWKSVChangeSession() : VRWKSVSOAPCall("changeSession", true, nullptr) {}
    // args: replica, set, id, version, push, limit, SessionDataChange_ArrayTag*, SessionUpdateResponse**
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVGetSession : public VRWKSVSOAPCall {
  public:
    VRWKSVGetSession() : VRWKSVSOAPCall("getSession", true, nullptr) {}
    // args: replica, set, id, sso type, sso source, GetSessionResponse**
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVTerminateSession : public VRWKSVSOAPCall {
  public:
    VRWKSVTerminateSession(const char* replica, const char* set, const char* id, int level,
                           int version, int reason);
    uint32_t run(DSess* stub, const char* url, va_list args) override;
    std::string replica, replicaSet, sessionID;
    int level, version, reason;
    int answerVersion = 0, answerStackDepth = 0;
};

class VRWKSVIdleTimeout : public VRWKSVSOAPCall {
  public:
    VRWKSVIdleTimeout(const char* replica, const char* set, const char* id);
    uint32_t run(DSess* stub, const char* url, va_list args) override;
    std::string replica, replicaSet, sessionID;
};

class VRWKSVRegAuthFailure : public VRWKSVSOAPCall {
  public:
    VRWKSVRegAuthFailure() : VRWKSVSOAPCall("registerAuthFailure", true, nullptr) {}
    // args: replica, set, user, reason
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVGetUpdates : public VRWKSVSOAPCall {
  public:
    VRWKSVGetUpdates() : VRWKSVSOAPCall("getUpdates", true, nullptr) {}
    // args: replica, instance, replica set (may be null), wait (int), GetUpdatesResponse**
    uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) override;
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVReplicaShutdown : public VRWKSVSOAPCall {
  public:
    VRWKSVReplicaShutdown() : VRWKSVSOAPCall("replicaShutdown", true, nullptr) {}
    // args: replica
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVJoinReplicaSet : public VRWKSVSOAPCall {
  public:
    VRWKSVJoinReplicaSet(const char* client, const char* instance, int capabilities,
                         const char* set);
    ~VRWKSVJoinReplicaSet() override;
    uint32_t run(DSess* stub, const char* url, va_list args) override;
    std::string clientName, instance, replicaSet;
    int capabilities;
    JoinReplicaSetResponse* answer = nullptr;
};

class VRWKSVPing : public VRWKSVSOAPCall {
  public:
    explicit VRWKSVPing(VRWSOAPMember* member) : VRWKSVSOAPCall("ping", true, member) {}
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVGetRealmName : public VRWKSVSOAPCall {
  public:
    VRWKSVGetRealmName() : VRWKSVSOAPCall("getRealmName", true, nullptr) {}
    // args: replica, set, GetRealmNameResponse**
    uint32_t run(DSess* stub, const char* url, va_list args) override;
};

class VRWKSVCluster : public VRWSOAPCluster {
  public:
    uint32_t configure(const char* qualifier, const vrw_soap_config_interface_t* config) override;
    int responseBy() const { return responseBy_; }

  private:
    int responseBy_ = 0;
};

class VRWKSVServiceFactory : public VRWSOAPServiceFactory {
  public:
    VRWSOAPStub* createServiceStub() override { return new DSess(); }
    VRWSOAPCall* createPingCall(VRWSOAPMember* member) override { return new VRWKSVPing(member); }
    VRWSOAPCluster* createCluster() override { return new VRWKSVCluster(); }
    void setSecure(VRWSOAPStub* stub, const char* settings) override {
        static_cast<DSess*>(stub)->SetSecure(settings, nullptr);
    }
    const char* clusterStanzaName() override { return "dsess-cluster"; }
};
