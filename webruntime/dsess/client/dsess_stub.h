// The client stub of the session service: one object per connection to a session management
// server, made by the session client's service factory. Its eleven operations send the request
// element of the service namespace and read the typed answer; a typed answer belongs to the
// caller (ksv_free_deep). An operation whose answer cannot be read gives null, and an int
// operation DSESS_NO_ANSWER, never a value a server could have sent for success. A SOAP fault
// is thrown as VRWSOAPFaultException.
#pragma once

#include "webruntime/soap/vrwsoap_stub.h"
#include "webruntime/dsess/client/dsess_types.h"

inline constexpr const char* DSESS_NAMESPACE = "urn:kelvani:vr:dsess";
inline constexpr const char* DSESS_DEFAULT_ENDPOINT = "http://localhost:9080/DSess/services/DSess";
inline constexpr int DSESS_NO_ANSWER = 0x38a0a13c;

class DSess : public VRWSOAPStub {
  public:
    DSess();
    // The transport protocol value is kept for the interface; HTTP/1.1 is the only one.
    DSess(const char* endpoint, int protocol);
    ~DSess() override;

    // Up to 8 texts ended by a null pointer; the pointer value 1 stands for "true". When exactly
    // six texts were given, the seventh setting becomes "false".
    void SetSecure(const char* first, ...);

    int registerAuthFailure(const char* replica, const char* replicaSet, const char* userID,
                            const char* reason);
    SessionUpdateResponse* terminateSession(const char* replica, const char* replicaSet,
                                            const char* sessionID, int level, int version,
                                            int reason);
    SessionUpdateResponse* createSession(const char* replica, const char* replicaSet,
                                         const char* sessionID, int sessionLimit,
                                         SessionDataChange_ArrayTag data);
    GetUpdatesResponse* getUpdates(const char* replica, const char* instance,
                                   const char* replicaSet, int responseBy);
    JoinReplicaSetResponse* joinReplicaSet(const char* replica, const char* instance,
                                           int capabilities, const char* replicaSet);
    int replicaShutdown(const char* replica);
    int idleTimeout(const char* replica, const char* replicaSet, const char* sessionID);
    GetSessionResponse* getSession(const char* replica, const char* replicaSet,
                                   const char* sessionID, const char* ssoType,
                                   const char* ssoSource);
    SessionUpdateResponse* changeSession(const char* replica, const char* replicaSet,
                                         const char* sessionID, int version, xsd__boolean push,
                                         int sessionLimit, SessionDataChange_ArrayTag data);
    int ping(int something);
    GetRealmNameResponse* getRealmName(const char* replica, const char* replicaSet);

    // The readers of the typed answers, from a response element (also used by the fuzz target).
    static SessionUpdateResponse* readSessionUpdateResponse(const VRWSOAPNode* ret);
    static GetSessionResponse* readGetSessionResponse(const VRWSOAPNode* ret);
    static GetUpdatesResponse* readGetUpdatesResponse(const VRWSOAPNode* ret);
    static JoinReplicaSetResponse* readJoinReplicaSetResponse(const VRWSOAPNode* ret);
    static GetRealmNameResponse* readGetRealmNameResponse(const VRWSOAPNode* ret);
    // The int return of a response element, DSESS_NO_ANSWER when missing or unreadable.
    static int readIntReturn(const VRWSOAPNode* response, const char* operation);

  private:
    const VRWSOAPNode* call(const char* operation, const VRWSOAPWriter& params);
    std::unique_ptr<VRWSOAPNode> answer_;
};
