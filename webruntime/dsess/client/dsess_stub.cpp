#include "webruntime/dsess/client/dsess_stub.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const VRWSOAPNode* ret_of(const VRWSOAPNode* response, const char* operation) {
    if (response == nullptr) {
        return nullptr;
    }
    return response->child(std::string(operation) + "Return");
}

void write_changes(VRWSOAPWriter& w, const SessionDataChange_ArrayTag& data) {
    for (int i = 0; i < data.m_Size; ++i) {
        const SessionDataChange* c = data.m_Array != nullptr ? data.m_Array[i] : nullptr;
        if (c == nullptr) {
            w.nil("data");
            continue;
        }
        w.begin("data");
        w.text("value", c->value);
        w.text("dataClass", c->dataClass);
        w.text("instance", c->instance);
        w.integer("changePolicy", c->changePolicy);
        w.end("data");
    }
}

// The elements of an array: children named name in the service namespace.
std::vector<const VRWSOAPNode*> items_of(const VRWSOAPNode* parent, const char* name) {
    std::vector<const VRWSOAPNode*> out;
    if (parent == nullptr) {
        return out;
    }
    for (const auto& c : parent->children) {
        if (c->name == name && c->ns == DSESS_NAMESPACE) {
            out.push_back(c.get());
        }
    }
    return out;
}

SessionData_ArrayTag read_data(const VRWSOAPNode* parent) {
    SessionData_ArrayTag a;
    std::vector<const VRWSOAPNode*> items = items_of(parent, "data");
    if (items.empty()) {
        return a;
    }
    auto* block = new SessionData[items.size()];
    a.m_Array = new SessionData*[items.size()];
    a.m_Size = static_cast<int>(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        a.m_Array[i] = &block[i];
        if (items[i]->nil()) {
            continue;
        }
        vrwsoap_read::text(items[i], "value", &block[i].value);
        vrwsoap_read::text(items[i], "dataClass", &block[i].dataClass);
        vrwsoap_read::text(items[i], "instance", &block[i].instance);
    }
    return a;
}

void read_key(const VRWSOAPNode* n, SessionKey* k) {
    vrwsoap_read::text(n, "replicaSet", &k->replicaSet);
    vrwsoap_read::text(n, "sessionID", &k->sessionID);
}

}  // namespace

DSess::DSess() : VRWSOAPStub(DSESS_DEFAULT_ENDPOINT) {}

DSess::DSess(const char* endpoint, int) : VRWSOAPStub(endpoint) {}

DSess::~DSess() = default;

void DSess::SetSecure(const char* first, ...) {
    va_list ap;
    va_start(ap, first);
    setSecureSettings(first, ap);
    va_end(ap);
}

const VRWSOAPNode* DSess::call(const char* operation, const VRWSOAPWriter& params) {
    if (getTransportProperty("SOAPAction") == nullptr) {
        setTransportProperty("SOAPAction", "");
    }
    const VRWSOAPNode* response = nullptr;
    answer_ = invoke(DSESS_NAMESPACE, operation, params, &response);
    return response;
}

int DSess::readIntReturn(const VRWSOAPNode* response, const char* operation) {
    const VRWSOAPNode* r = ret_of(response, operation);
    int v = 0;
    if (r == nullptr || !vrwsoap_read::parse_int(r->text, &v)) {
        return DSESS_NO_ANSWER;
    }
    return v;
}

SessionUpdateResponse* DSess::readSessionUpdateResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr) {
        return nullptr;
    }
    auto* r = new SessionUpdateResponse();
    vrwsoap_read::integer(ret, "result", &r->result);
    vrwsoap_read::integer(ret, "version", &r->version);
    vrwsoap_read::integer(ret, "stackDepth", &r->stackDepth);
    int b = 0;
    vrwsoap_read::boolean(ret, "clearOnReadDataPresent", &b);
    r->clearOnReadDataPresent = b != 0 ? true_ : false_;
    return r;
}

GetSessionResponse* DSess::readGetSessionResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr) {
        return nullptr;
    }
    auto* r = new GetSessionResponse();
    vrwsoap_read::integer(ret, "result", &r->result);
    vrwsoap_read::integer(ret, "version", &r->version);
    r->data = read_data(ret);
    vrwsoap_read::integer(ret, "stackDepth", &r->stackDepth);
    return r;
}

GetUpdatesResponse* DSess::readGetUpdatesResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr) {
        return nullptr;
    }
    auto* r = new GetUpdatesResponse();
    vrwsoap_read::integer(ret, "result", &r->result);
    vrwsoap_read::text(ret, "newKey", &r->newKey);
    vrwsoap_read::integer(ret, "newKeyID", &r->newKeyID);
    std::vector<const VRWSOAPNode*> updates = items_of(ret, "updates");
    if (!updates.empty()) {
        auto* block = new SessionUpdate[updates.size()];
        r->updates.m_Array = new SessionUpdate*[updates.size()];
        r->updates.m_Size = static_cast<int>(updates.size());
        for (size_t i = 0; i < updates.size(); ++i) {
            SessionUpdate* u = &block[i];
            r->updates.m_Array[i] = u;
            if (const VRWSOAPNode* k = updates[i]->child(DSESS_NAMESPACE, "key");
                k != nullptr && !k->nil()) {
                u->key = new SessionKey();
                read_key(k, u->key);
            }
            vrwsoap_read::integer(updates[i], "version", &u->version);
            vrwsoap_read::integer(updates[i], "stackDepth", &u->stackDepth);
            int b = 0;
            vrwsoap_read::boolean(updates[i], "fullReplace", &b);
            u->fullReplace = b != 0 ? true_ : false_;
            u->data = read_data(updates[i]);
        }
    }
    std::vector<const VRWSOAPNode*> terms = items_of(ret, "terminations");
    if (!terms.empty()) {
        auto* block = new SessionKey[terms.size()];
        r->terminations.m_Array = new SessionKey*[terms.size()];
        r->terminations.m_Size = static_cast<int>(terms.size());
        for (size_t i = 0; i < terms.size(); ++i) {
            r->terminations.m_Array[i] = &block[i];
            if (!terms[i]->nil()) {
                read_key(terms[i], &block[i]);
            }
        }
    }
    return r;
}

JoinReplicaSetResponse* DSess::readJoinReplicaSetResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr) {
        return nullptr;
    }
    auto* r = new JoinReplicaSetResponse();
    vrwsoap_read::integer(ret, "result", &r->result);
    vrwsoap_read::text(ret, "currentKey", &r->currentKey);
    vrwsoap_read::text(ret, "oldKey", &r->oldKey);
    vrwsoap_read::integer(ret, "currentKeyID", &r->currentKeyID);
    vrwsoap_read::integer(ret, "oldKeyID", &r->oldKeyID);
    vrwsoap_read::integer(ret, "currentKeyAge", &r->currentKeyAge);
    return r;
}

GetRealmNameResponse* DSess::readGetRealmNameResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr) {
        return nullptr;
    }
    auto* r = new GetRealmNameResponse();
    vrwsoap_read::integer(ret, "result", &r->result);
    vrwsoap_read::text(ret, "realm", &r->realm);
    return r;
}

int DSess::registerAuthFailure(const char* replica, const char* replicaSet, const char* userID,
                               const char* reason) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("userID", userID);
    w.text("reason", reason);
    return readIntReturn(call("registerAuthFailure", w), "registerAuthFailure");
}

SessionUpdateResponse* DSess::terminateSession(const char* replica, const char* replicaSet,
                                               const char* sessionID, int level, int version,
                                               int reason) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("sessionID", sessionID);
    w.integer("level", level);
    w.integer("version", version);
    w.integer("reason", reason);
    return readSessionUpdateResponse(ret_of(call("terminateSession", w), "terminateSession"));
}

SessionUpdateResponse* DSess::createSession(const char* replica, const char* replicaSet,
                                            const char* sessionID, int sessionLimit,
                                            SessionDataChange_ArrayTag data) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("sessionID", sessionID);
    w.integer("sessionLimit", sessionLimit);
    write_changes(w, data);
    return readSessionUpdateResponse(ret_of(call("createSession", w), "createSession"));
}

GetUpdatesResponse* DSess::getUpdates(const char* replica, const char* instance,
                                      const char* replicaSet, int responseBy) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("instance", instance);
    w.text("replicaSet", replicaSet);
    w.integer("responseBy", responseBy);
    return readGetUpdatesResponse(ret_of(call("getUpdates", w), "getUpdates"));
}

JoinReplicaSetResponse* DSess::joinReplicaSet(const char* replica, const char* instance,
                                              int capabilities, const char* replicaSet) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("instance", instance);
    w.integer("capabilities", capabilities);
    w.text("replicaSet", replicaSet);
    return readJoinReplicaSetResponse(ret_of(call("joinReplicaSet", w), "joinReplicaSet"));
}

int DSess::replicaShutdown(const char* replica) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    return readIntReturn(call("replicaShutdown", w), "replicaShutdown");
}

int DSess::idleTimeout(const char* replica, const char* replicaSet, const char* sessionID) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("sessionID", sessionID);
    return readIntReturn(call("idleTimeout", w), "idleTimeout");
}

GetSessionResponse* DSess::getSession(const char* replica, const char* replicaSet,
                                      const char* sessionID, const char* ssoType,
                                      const char* ssoSource) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("sessionID", sessionID);
    w.text("ssoType", ssoType);
    w.text("ssoSource", ssoSource);
    return readGetSessionResponse(ret_of(call("getSession", w), "getSession"));
}

SessionUpdateResponse* DSess::changeSession(const char* replica, const char* replicaSet,
                                            const char* sessionID, int version, xsd__boolean push,
                                            int sessionLimit, SessionDataChange_ArrayTag data) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    w.text("sessionID", sessionID);
    w.integer("version", version);
    w.boolean("push", push == true_);
    w.integer("sessionLimit", sessionLimit);
    write_changes(w, data);
    return readSessionUpdateResponse(ret_of(call("changeSession", w), "changeSession"));
}

int DSess::ping(int something) {
    VRWSOAPWriter w;
    w.integer("something", something);
    return readIntReturn(call("ping", w), "ping");
}

GetRealmNameResponse* DSess::getRealmName(const char* replica, const char* replicaSet) {
    VRWSOAPWriter w;
    w.text("replica", replica);
    w.text("replicaSet", replicaSet);
    return readGetRealmNameResponse(ret_of(call("getRealmName", w), "getRealmName"));
}
