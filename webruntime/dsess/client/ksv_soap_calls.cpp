#include "webruntime/dsess/client/ksv_soap_calls.h"

#include <cstdlib>

#include "serviceability/svc/ks_svc.h"
#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kSoapError = 0x38a0a135;   // NTXDS0309E
constexpr uint32_t kServerAnswered = 0x38a0a194;  // NTXDS0404E
constexpr uint32_t kErrorFrom = 0x38a0a198;       // NTXDS0408E
constexpr uint32_t kItemMissing = 0x38ad509c; // NTXKQ0156E
constexpr uint32_t kBadInteger = 0x38cf080a;  // NTXWA2058E

}  // namespace

const char* ksv_code_text(uint32_t code) {
    error_status_t st = 0;
    const char* text = ks_msg_get_default_msg(code, &st);
    if (st != 0 || text == nullptr) {
        text = vrw_builtin_msg_text(code);
    }
    return text != nullptr ? text : "unknown status";
}

VRWKSVSOAPCall::VRWKSVSOAPCall(const char* name, bool flag, VRWSOAPMember* member)
    : VRWSOAPCall(name, flag, member, g_ksv_trace.load()) {}

uint32_t VRWKSVSOAPCall::mapError(const char* cluster, const char* operation, uint32_t result) {
    switch (result) {
        case 0:
        case KSV_SUCCESS:
            return 0;
        case KSV_SESSION_LIMIT:
        case KSV_SSO_MAPPED:
        case KSV_ALREADY_REGISTERED:
            return result;
        case KSV_ID_IN_USE:
            return KSV_SESSION_EXISTS;
        case 0x38c58138:
            return KSV_SESSION_MISSING;
        case VRWSOAP_SERVICE_UNAVAILABLE:
            return KSV_UNREACHABLE;
        case KSV_NO_RESPONSE:
        case KSV_SERVER_ERROR:
        case KSV_LOGIN_REFUSED:
            if (answeredBy_.empty()) {
                // No server answered: the cluster logged the member's loss, once.
                return result;
            }
            // The server answered with something other than a result: logged at the first
            // such answer of the member, not at every call until it serves again.
            if (VRWSOAPMember* m = answeredMember(); m == nullptr || m->markFailing(operation)) {
                VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kServerAnswered, "%s%s%s%s",
                        answeredBy_.c_str(), operation, cluster, answer_.c_str());
            }
            return result;
        case KSV_NO_SUCH_REPLICA_SET:
            return result;  // the join names the replica set (NTXDS0412E)
        case 0x38c58135:
            // A change of an older version: the caller reads the session again (traced).
            return result;
        case 0x38c5813c:
            logSoapError(cluster, operation, result);
            return result;
        default:
            logSoapError(cluster, operation, result);
            return VRWSOAP_GENERAL_FAILURE;
    }
}

void VRWKSVSOAPCall::logSoapError(const char* cluster, const char* operation, uint32_t result) {
    VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kSoapError, "%s%s%s%x", cluster, operation,
            ksv_code_text(result), result);
    // The message names the cluster; this one the member that answered.
    if (VRWSOAPMember* m = answeredMember(); m != nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kErrorFrom, "%s%s", operation, m->url.c_str());
    }
}

bool VRWKSVSOAPCall::hasRecovered(uint32_t result) {
    return result == KSV_NOT_REGISTERED || result == KSV_NOT_JOINED;
}

void VRWKSVSOAPCall::setMember(const std::string& instance, uint64_t take) {
    header_.clear();
    if (instance.empty()) {
        return;
    }
    VRWSOAPWriter w;
    w.text("instance", instance.c_str());
    if (take != 0) {
        w.text("take", std::to_string(take).c_str());
    }
    header_ = w.xml();
}

uint32_t VRWKSVSOAPCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list args) {
    auto* stub = static_cast<DSess*>(handle->axisHandle());
    stub->setTransportProperty("SOAPAction", name());
    stub->setHeader(header_);
    answeredBy_.clear();
    answer_.clear();
    uint32_t result = KSV_NO_RESPONSE;
    try {
        result = run(stub, url, args);
    } catch (const VRWSOAPFaultException& e) {
        KSV_TRACE(4, "%s: SOAP fault from %s: %s\n", name(), url, e.what());
        answer_ = "a SOAP fault (" + e.faultCode + "): " + e.faultString;
    } catch (const VRWSOAPException& e) {
        KSV_TRACE(4, "%s: SOAP error from %s: %s\n", name(), url, e.what());
    } catch (const std::bad_alloc&) {
        return KSV_NO_RESPONSE;
    }
    if (result == KSV_NO_RESPONSE && stub->answered()) {
        answeredBy_ = url != nullptr ? url : "";
        if (stub->httpStatus() == 401) {
            answer_ = "HTTP 401: the cluster's basic-auth-user and basic-auth-passwd are refused";
            return KSV_LOGIN_REFUSED;
        }
        if (answer_.empty()) {
            answer_ = stub->lastError().empty() ? std::string("an answer without a result")
                                                : stub->lastError();
        } else {
            // A SOAP fault: the server could not complete the operation.
            return KSV_SERVER_ERROR;
        }
    }
    return result;
}

uint32_t VRWKSVCreateSession::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    const char* id = va_arg(args, const char*);
    int limit = va_arg(args, int);
    auto* data = va_arg(args, SessionDataChange_ArrayTag*);
    auto** out = va_arg(args, SessionUpdateResponse**);
    KSV_TRACE(5, "createSession: ID: %s, replica set: %s, max logins: %d; service URL: %s\n",
              ksv_trace_id(id).c_str(), set, limit, url);
    *out = stub->createSession(replica, set, id, limit, *data);
    return *out != nullptr ? static_cast<uint32_t>((*out)->result) : KSV_NO_RESPONSE;
}

uint32_t VRWKSVChangeSession::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    const char* id = va_arg(args, const char*);
    int version = va_arg(args, int);
    int push = va_arg(args, int);
    int limit = va_arg(args, int);
    auto* data = va_arg(args, SessionDataChange_ArrayTag*);
    auto** out = va_arg(args, SessionUpdateResponse**);
    KSV_TRACE(5,
              "changeSession: ID: %s, replica set: %s, version: %d, push: %d, max logins: %d; "
              "service URL: %s\n",
              ksv_trace_id(id).c_str(), set, version, push, limit, url);
    *out = stub->changeSession(replica, set, id, version, push != 0 ? true_ : false_, limit, *data);
    return *out != nullptr ? static_cast<uint32_t>((*out)->result) : KSV_NO_RESPONSE;
}

uint32_t VRWKSVGetSession::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    const char* id = va_arg(args, const char*);
    const char* type = va_arg(args, const char*);
    const char* source = va_arg(args, const char*);
    auto** out = va_arg(args, GetSessionResponse**);
    KSV_TRACE(5, "getSession: ID: %s, replica set: %s, SSO type: %s, source: %s; service URL: %s\n",
              ksv_trace_id(id).c_str(), set, type != nullptr ? type : "NULL",
              source != nullptr ? source : "NULL", url);
    *out = stub->getSession(replica, set, id, type, source);
    return *out != nullptr ? static_cast<uint32_t>((*out)->result) : KSV_NO_RESPONSE;
}

VRWKSVTerminateSession::VRWKSVTerminateSession(const char* r, const char* s, const char* id,
                                               int l, int v, int why)
    : VRWKSVSOAPCall("terminateSession", true, nullptr), replica(r), replicaSet(s), sessionID(id),
      level(l), version(v), reason(why) {}

uint32_t VRWKSVTerminateSession::run(DSess* stub, const char* url, va_list) {
    KSV_TRACE(5,
              "terminateSession: ID: %s, replica set: %s, level: %d, version: %d, reason: %p; "
              "service URL: %s\n",
              ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str(), level, version,
              reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(reason))), url);
    SessionUpdateResponse* r = stub->terminateSession(replica.c_str(), replicaSet.c_str(),
                                                      sessionID.c_str(), level, version, reason);
    uint32_t result = KSV_NO_RESPONSE;
    if (r != nullptr) {
        result = static_cast<uint32_t>(r->result);
        answerVersion = r->version;
        answerStackDepth = r->stackDepth;
        ksv_free_deep(r);
    }
    void* why = reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(reason)));
    if (result == KSV_SUCCESS) {
        KSV_TRACE(4,
                  "terminateSession successful: ID: %s, replica set: %s, level: %d, version: %d, "
                  "reason: %p.\n",
                  ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str(), level, version, why);
    } else {
        KSV_TRACE(4,
                  "terminateSession failed: ID: %s, replica set: %s, level: %d, version: %d, "
                  "reason: %p; result: %s (%p)\n",
                  ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str(), level, version, why,
                  ksv_code_text(result), reinterpret_cast<void*>(static_cast<uintptr_t>(result)));
    }
    return result;
}

VRWKSVIdleTimeout::VRWKSVIdleTimeout(const char* r, const char* s, const char* id)
    : VRWKSVSOAPCall("idleTimeout", true, nullptr), replica(r), replicaSet(s), sessionID(id) {}

uint32_t VRWKSVIdleTimeout::run(DSess* stub, const char* url, va_list) {
    KSV_TRACE(5, "idleTimeout: ID: %s, replica set: %s; service URL: %s\n",
              ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str(), url);
    auto result = static_cast<uint32_t>(
        stub->idleTimeout(replica.c_str(), replicaSet.c_str(), sessionID.c_str()));
    if (result == KSV_SUCCESS) {
        KSV_TRACE(5, "idleTimeout successful: ID: %s, replica set: %s\n",
                  ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str());
    } else {
        KSV_TRACE(5, "idleTimeout failed: ID: %s, replica set: %s; result = %s (%p)\n",
                  ksv_trace_id(sessionID.c_str()).c_str(), replicaSet.c_str(),
                  ksv_code_text(result), reinterpret_cast<void*>(static_cast<uintptr_t>(result)));
    }
    return result;
}

uint32_t VRWKSVRegAuthFailure::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    const char* user = va_arg(args, const char*);
    const char* reason = va_arg(args, const char*);
    KSV_TRACE(5, "registerAuthFailure: replica set: %s, userID: %s, reason: %s; service URL: %s\n",
              set, user, reason, url);
    return static_cast<uint32_t>(stub->registerAuthFailure(replica, set, user, reason));
}

uint32_t VRWKSVGetUpdates::soapCall(VRWSOAPHandle* handle, const char* url, va_list args) {
    va_list copy;
    va_copy(copy, args);
    va_arg(copy, const char*);
    va_arg(copy, const char*);
    va_arg(copy, const char*);
    int wait = va_arg(copy, int);
    va_end(copy);
    int timeout = handle->getTimeout();
    handle->setTimeout(timeout + wait);
    uint32_t st = VRWKSVSOAPCall::soapCall(handle, url, args);
    handle->setTimeout(timeout);
    return st;
}

uint32_t VRWKSVGetUpdates::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* instance = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    int wait = va_arg(args, int);
    auto** out = va_arg(args, GetUpdatesResponse**);
    KSV_TRACE(5, "getUpdates: replica set: %s, instance ID: %s, wait time: %d; service URL: %s\n",
              set != nullptr ? set : "NULL", instance, wait, url);
    *out = stub->getUpdates(replica, instance, set, wait);
    return *out != nullptr ? static_cast<uint32_t>((*out)->result) : KSV_NO_RESPONSE;
}

uint32_t VRWKSVReplicaShutdown::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    KSV_TRACE(5, "replicaShutdown: service URL: %s\n", url);
    return static_cast<uint32_t>(stub->replicaShutdown(replica));
}

VRWKSVJoinReplicaSet::VRWKSVJoinReplicaSet(const char* client, const char* inst, int caps,
                                           const char* set)
    : VRWKSVSOAPCall("joinReplicaSet", false, nullptr), clientName(client), instance(inst),
      replicaSet(set), capabilities(caps) {}

VRWKSVJoinReplicaSet::~VRWKSVJoinReplicaSet() { ksv_free_deep(answer); }

uint32_t VRWKSVJoinReplicaSet::run(DSess* stub, const char* url, va_list) {
    KSV_TRACE(5, "joinReplicaSet: client name: %s, instance ID: %s; service URL: %s\n",
              clientName.c_str(), instance.c_str(), url);
    ksv_free_deep(answer);
    answer = stub->joinReplicaSet(clientName.c_str(), instance.c_str(), capabilities,
                                  replicaSet.c_str());
    return answer != nullptr ? static_cast<uint32_t>(answer->result) : KSV_NO_RESPONSE;
}

uint32_t VRWKSVPing::run(DSess* stub, const char* url, va_list) {
    KSV_TRACE(5, "ping: service URL: %s\n", url);
    return static_cast<uint32_t>(stub->ping(0));
}

uint32_t VRWKSVGetRealmName::run(DSess* stub, const char* url, va_list args) {
    const char* replica = va_arg(args, const char*);
    const char* set = va_arg(args, const char*);
    auto** out = va_arg(args, GetRealmNameResponse**);
    KSV_TRACE(5, "getRealmName: replica set: %s; service URL: %s\n", set, url);
    *out = stub->getRealmName(replica, set);
    return *out != nullptr ? static_cast<uint32_t>((*out)->result) : KSV_NO_RESPONSE;
}

uint32_t VRWKSVCluster::configure(const char* qualifier, const vrw_soap_config_interface_t* config) {
    std::string value;
    bool failed = false;
    // The messages name the cluster's own stanza, where the entry is looked for first.
    std::string stanza = stanzaName();
    if (qualifier != nullptr && *qualifier != '\0') {
        stanza = stanza + ":" + qualifier;
    }
    if (!readValue(config, qualifier, "response-by", &value, &failed)) {
        if (!failed) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kItemMissing, "%s%s", stanza.c_str(),
                    "response-by");
            vrw_soap_config_log_place(config, stanzaName(), qualifier, "response-by",
                                      VRW_SVC_ERROR);
        }
        return VRWSOAP_CONFIG_FAILED;
    }
    char* end = nullptr;
    long v = strtol(value.c_str(), &end, 10);
    if (v <= 0 || v > 86400) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBadInteger, "%s%s%s", value.c_str(), "response-by",
                stanza.c_str());
        vrw_soap_config_log_place(config, stanzaName(), qualifier, "response-by", VRW_SVC_ERROR);
        return VRWSOAP_CONFIG_FAILED;
    }
    responseBy_ = static_cast<int>(v);
    return 0;
}
