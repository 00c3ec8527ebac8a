// Session operations of a replica-set client: create, change, read and end sessions, idle
// time-outs, authentication failures, the realm name and the server's reachability.
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "webruntime/dsess/client/ksv_replica_set.h"
#include "webruntime/dsess/client/ksv_trace.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kBadKeyVersion = 0x38a0a137;  // NTXDS0311E
constexpr int kUserLogout = 0x38c58096;
constexpr int kIdleReason = 0x38c5809b;
constexpr int kLifetimeReason = 0x38c58097;

// The caller's items as wire items; binary values as base64 texts owned here.
class WireItems {
  public:
    uint32_t convert(const vr_dsess_data_t* data) {
        int n = data != nullptr ? data->count : 0;
        if (n < 0) {
            n = 0;
        }
        items_.resize(static_cast<size_t>(n));
        pointers_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const vr_dsess_data_item_t& in = data->items[i];
            SessionDataChange& out = items_[static_cast<size_t>(i)];
            out.dataClass = in.dataClass;
            out.instance = in.instance;
            out.changePolicy = in.changePolicy;
            if (in.valueLength >= 0 && in.value != nullptr) {
                char* text = static_cast<char*>(malloc(4 * ((static_cast<size_t>(in.valueLength) + 2) / 3) + 1));
                if (text == nullptr) {
                    VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
                    return KSV_NO_MEMORY;
                }
                uint32_t len = 0;
                base64_std_encode2(reinterpret_cast<const unsigned char*>(in.value),
                                   static_cast<uint32_t>(in.valueLength), text, &len);
                owned_.push_back(text);
                out.value = text;
            } else {
                out.value = in.value;
            }
            pointers_[static_cast<size_t>(i)] = &out;
        }
        tag_.m_Array = pointers_.empty() ? nullptr : pointers_.data();
        tag_.m_Size = n;
        return 0;
    }
    ~WireItems() {
        for (char* p : owned_) {
            free(p);
        }
    }
    SessionDataChange_ArrayTag* tag() { return &tag_; }

  private:
    std::vector<SessionDataChange> items_;
    std::vector<SessionDataChange*> pointers_;
    std::vector<char*> owned_;
    SessionDataChange_ArrayTag tag_;
};

// The value of the first item of a class, or "".
const char* item_value(const vr_dsess_data_t* data, const char* dataClass) {
    if (data == nullptr) {
        return "";
    }
    for (int i = 0; i < data->count; ++i) {
        const vr_dsess_data_item_t& it = data->items[i];
        if (it.dataClass != nullptr && it.value != nullptr && it.valueLength < 0 &&
            strcmp(it.dataClass, dataClass) == 0) {
            return it.value;
        }
    }
    return "";
}

void trace_logon(int level, const char* prefix, const char* id, const vr_dsess_data_t* data) {
    if (!ksv_trace_on(level)) {
        return;
    }
    // The session index is the secret token of the session's logout URL: its tag only.
    const char* index = item_value(data, kKsvSessionIndexClass);
    std::string indexTag = *index != '\0' ? ksv_trace_id(index) : "";
    const char* user = item_value(data, "com.kelvani.vr.qz.user-name");
    std::string logon = ksv_time_text(item_value(data, "com.kelvani.vr.ksv.creation-time"));
    std::string expires = ksv_time_text(item_value(data, "com.kelvani.vr.qz.expiry"));
    KSV_TRACE(level, "%s: ID %s (KSVID %.*s) %.*s Logon %.*s Expires %.*s", prefix,
              ksv_trace_id(id).c_str(), 64, indexTag.c_str(), 256, user, 49, logon.c_str(), 49,
              expires.c_str());
}

}  // namespace

uint32_t VRWKSVReplicaSetClient::createSession(vr_dsess_data_t* data, int limit, char* internal,
                                               char* external, unsigned* version,
                                               bool* clearOnRead) {
    KSV_TRACE(9, "createSession() Called");
    WireItems wire;
    uint32_t st = wire.convert(data);
    if (st != 0) {
        return st;
    }
    *clearOnRead = false;
    bool given = internal[0] != '\0';
    bool answered = false;
    VRWKSVSessionID id;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (given) {
            st = id.setInternal(internal, 0);
            if (st == 0 && external != nullptr) {
                st = id.makeExternal(&keys_);
                if (st == 0) {
                    id.externalOut(external);
                }
            }
        } else {
            st = pool_.take(&id);
            if (st == 0) {
                id.internalOut(internal);
                if (external != nullptr) {
                    id.externalOut(external);
                }
            }
        }
        if (st != 0) {
            return st;
        }
        *version = id.version();
        SessionUpdateResponse* answer = nullptr;
        VRWKSVCreateSession call;
        mark(call);
        VRWSOAPHandleRef ref;
        st = call.execute(cluster_, &ref, &answered, replicaName_.c_str(), replicaSetName_.c_str(),
                          internal, limit, wire.tag(), &answer);
        if (st == 0 && answer != nullptr && static_cast<uint32_t>(answer->version) != id.version()) {
            VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, kBadKeyVersion, "%s%s%d%d",
                    replicaName_.c_str(), replicaSetName_.c_str(), answer->version,
                    static_cast<int>(id.version()));
            st = KSV_GENERAL_FAILURE;
            KSV_TRACE(1, "Create Session FAILED : ID %s sts=%08x", ksv_trace_id(internal).c_str(),
                      st);
        } else if (st == KSV_SESSION_LIMIT) {
            if (ksv_trace_on(1)) {
                KSV_TRACE(1, "Concur Session: %.*s Logon denied Session limit reached", 256,
                          item_value(data, "com.kelvani.vr.qz.user-name"));
            }
            trace_logon(2, "Session Limit Reached Details", internal, data);
        } else if (st != 0) {
            KSV_TRACE(1, "Create Session FAILED : ID %s sts=%08x", ksv_trace_id(internal).c_str(),
                      st);
        } else {
            trace_logon(1, "Create Session", internal, data);
            *clearOnRead = answer != nullptr && answer->clearOnReadDataPresent == true_;
            KSV_TRACE(5, "Created a new session: ID %s, vers %ld", ksv_trace_id(internal).c_str(),
                      static_cast<long>(*version));
            ksv_trace_items(data);
        }
        if (st != 0) {
            KSV_TRACE(4, "createSession failed: ID %s, result %s (0x%x)\n",
                      ksv_trace_id(internal).c_str(), ksv_code_text(st), st);
        }
        ksv_free_deep(answer);
        ref.giveBack();
        if (st == KSV_SESSION_EXISTS && !given) {
            continue;
        }
        break;
    }
    if (st != 0 && !answered) {
        KSV_TRACE(1, "Create Session FAILED : ID %s Because of Transport Error - terminating...",
                  ksv_trace_id(internal).c_str());
        auto* call = new (std::nothrow) VRWKSVTerminateSession(
            replicaName_.c_str(), replicaSetName_.c_str(), internal, 0,
            static_cast<int>(*version), kUserLogout);
        if (call == nullptr) {
            return KSV_NO_MEMORY;
        }
        mark(*call);
        KSV_TRACE(1, "%s(%p): ID %s Queued", call->name(), static_cast<void*>(call),
                  ksv_trace_id(internal).c_str());
        uint32_t q = queue_.queueRequest(call);
        if (q != 0) {
            delete call;
            return q;
        }
    }
    return st;
}

uint32_t VRWKSVReplicaSetClient::changeSession(vr_dsess_data_t* data, const char* internal,
                                               int version, int push, int limit, char* external,
                                               int* newVersion, int* stackDepth,
                                               bool* clearOnRead) {
    KSV_TRACE(9, "changeSession() Called");
    *clearOnRead = false;
    WireItems wire;
    uint32_t st = wire.convert(data);
    if (st != 0) {
        return st;
    }
    SessionUpdateResponse* answer = nullptr;
    VRWKSVChangeSession call;
    mark(call);
    VRWSOAPHandleRef ref;
    st = call.execute(cluster_, &ref, nullptr, replicaName_.c_str(), replicaSetName_.c_str(),
                      internal, version, push, limit, wire.tag(), &answer);
    if (st == 0 && answer != nullptr) {
        idle_.withdraw(internal);
        *newVersion = answer->version;
        *stackDepth = answer->stackDepth;
        *clearOnRead = answer->clearOnReadDataPresent == true_;
        if (external != nullptr) {
            VRWKSVSessionID id;
            st = id.setInternal(internal, static_cast<uint32_t>(answer->version));
            if (st == 0) {
                st = id.makeExternal(&keys_);
            }
            if (st != 0) {
                KSV_TRACE(4, "changeSession failed: ID %s, result %s (0x%x)\n",
                          ksv_trace_id(internal).c_str(), ksv_code_text(st), st);
            } else {
                id.externalOut(external);
            }
        }
        if (st == 0) {
            KSV_TRACE(4, "changeSession successful: ID %s, vers %ld\n",
                      ksv_trace_id(internal).c_str(), static_cast<long>(*newVersion));
            ksv_trace_items(data);
        }
    }
    ksv_free_deep(answer);
    ref.giveBack();
    return st;
}

uint32_t VRWKSVReplicaSetClient::getSession(const char* internal, const char* ssoType,
                                            const char* ssoSource, vr_dsess_data_t* data,
                                            int* version, int* stackDepth) {
    KSV_TRACE(9, "getSession() Called");
    GetSessionResponse* answer = nullptr;
    VRWKSVGetSession call;
    mark(call);
    VRWSOAPHandleRef ref;
    uint32_t st = call.execute(cluster_, &ref, nullptr, replicaName_.c_str(),
                               replicaSetName_.c_str(), internal, ssoType, ssoSource, &answer);
    if (st == 0 || st == KSV_SSO_MAPPED) {
        // This member holds the session again: a report of its earlier copy that waits goes.
        idle_.withdraw(internal);
    }
    if ((st != 0 && st != KSV_SSO_MAPPED) || answer == nullptr) {
        KSV_TRACE(4, "getSession failed: ID %s, result %s (0x%x)\n", ksv_trace_id(internal).c_str(),
                  ksv_code_text(st), st);
        ksv_free_deep(answer);
        ref.giveBack();
        return st != 0 ? st : KSV_NO_RESPONSE;
    }
    int n = answer->data.m_Size;
    auto* items = static_cast<vr_dsess_data_item_t*>(
        malloc(sizeof(vr_dsess_data_item_t) * (static_cast<size_t>(n) + 1)));
    if (items == nullptr) {
        ksv_free_deep(answer);
        ref.giveBack();
        return KSV_NO_MEMORY;
    }
    for (int i = 0; i < n; ++i) {
        SessionData* d = answer->data.m_Array[i];
        items[i] = vr_dsess_data_item_t{d->dataClass, d->instance, 0, -1, d->value};
    }
    // The trailer: tag 1 and the answer that owns every string of the block.
    items[n] = vr_dsess_data_item_t{nullptr, reinterpret_cast<char*>(answer), 1, 0, nullptr};
    data->count = n;
    data->items = items;
    *version = answer->version;
    *stackDepth = answer->stackDepth;
    trace_logon(1, "   Get Session", internal, data);
    KSV_TRACE(4, "getSession successful: ID %s, vers %ld\n", ksv_trace_id(internal).c_str(),
              static_cast<long>(*version));
    ksv_trace_items(data);
    ref.giveBack();
    return st;
}

uint32_t VRWKSVReplicaSetClient::terminateSession(const char* internal, int level, int version,
                                                  int reason, int* stackDepth, int* newVersion,
                                                  bool queue) {
    KSV_TRACE(9, "terminateSession() Called");
    uint32_t st = 0;
    if (reason != kIdleReason && reason != kLifetimeReason) {
        VRWKSVTerminateSession call(replicaName_.c_str(), replicaSetName_.c_str(), internal, level,
                                    version, reason);
        mark(call);
        VRWSOAPHandleRef ref;
        bool answered = false;
        st = call.execute(cluster_, &ref, &answered);
        ref.giveBack();
        if (st == 0) {
            if (stackDepth != nullptr) {
                *stackDepth = call.answerStackDepth;
            }
            if (newVersion != nullptr) {
                *newVersion = call.answerVersion;
            }
            KSV_TRACE(1, "Logout Session: ID %s", ksv_trace_id(internal).c_str());
            return 0;
        }
        if (answered || !queue) {
            KSV_TRACE(1, "Logout  FAILED: ID %s sts=%08x", ksv_trace_id(internal).c_str(), st);
            return st;
        }
    }
    KSV_TRACE(2, "Queueing Logout: ID %s", ksv_trace_id(internal).c_str());
    auto* queued = new (std::nothrow) VRWKSVTerminateSession(
        replicaName_.c_str(), replicaSetName_.c_str(), internal, level, version, reason);
    if (queued == nullptr) {
        VRW_LOG(VRW_SVC_WDS, 1, VRW_SVC_ERROR, KSV_NO_MEMORY, "");
        return KSV_NO_MEMORY;
    }
    mark(*queued);
    KSV_TRACE(1, "%s(%p): ID %s Queued", queued->name(), static_cast<void*>(queued),
              ksv_trace_id(internal).c_str());
    uint32_t q = queue_.queueRequest(queued);
    if (q != 0) {
        delete queued;
        return q;
    }
    return st;
}

uint32_t VRWKSVReplicaSetClient::idleTimeout(const char* internal, int64_t idleAt) {
    KSV_TRACE(9, "idleTimeout() Called");
    auto due = VRWKSVIdleReports::Clock::now();
    const int64_t now = time(nullptr);
    if (idleAt > now) {
        due += std::chrono::seconds(idleAt - now);
    }
    KSV_TRACE(5, "About to time out session: ID %s, replica set %s, in %lld s\n",
              ksv_trace_id(internal).c_str(), replicaSetName_.c_str(),
              static_cast<long long>(idleAt > now ? idleAt - now : 0));
    return idle_.report(internal, nextTake(), due);
}

uint32_t VRWKSVReplicaSetClient::registerAuthFailure(const char* user, const char* reason) {
    KSV_TRACE(9, "registerAuthFailure() Called");
    KSV_TRACE(5, "About to register an authentication failure for %s: %s", user, reason);
    VRWKSVRegAuthFailure call;
    VRWSOAPHandleRef ref;
    uint32_t st = call.execute(cluster_, &ref, nullptr, replicaName_.c_str(),
                               replicaSetName_.c_str(), user, reason);
    ref.giveBack();
    if (st != 0) {
        KSV_TRACE(4, "registerAuthFailure failed: user %s, replica set %s: %s; result %s (0x%x)\n",
                  user, replicaSetName_.c_str(), reason, ksv_code_text(st), st);
    } else {
        KSV_TRACE(4, "registerAuthFailure successful: user %s, replica set %s: %s\n", user,
                  replicaSetName_.c_str(), reason);
    }
    return st;
}

uint32_t VRWKSVReplicaSetClient::getRealmName(char** realm) {
    GetRealmNameResponse* answer = nullptr;
    VRWKSVGetRealmName call;
    VRWSOAPHandleRef ref;
    uint32_t st = call.execute(cluster_, &ref, nullptr, replicaName_.c_str(),
                               replicaSetName_.c_str(), &answer);
    *realm = nullptr;
    if (st == 0 && answer != nullptr && answer->realm != nullptr) {
        *realm = strdup(answer->realm);
        if (*realm == nullptr) {
            st = KSV_NO_MEMORY;
        }
    }
    ksv_free_deep(answer);
    ref.giveBack();
    return st;
}

uint32_t VRWKSVReplicaSetClient::status() {
    return cluster_ != nullptr && cluster_->available() ? 0 : KSV_UNREACHABLE;
}
