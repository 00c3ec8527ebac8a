#include "sessionserver/admin/api/vrksv_admin_ops.h"

#include <exception>
#include <string>

#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_msg_cache.h"

vr_dsess_admin_trace_fn vrksv_admin_trace = nullptr;

namespace {

using namespace vrksv_admin_status;
namespace N = vrksv_admin_name;

constexpr uint32_t kCommError = 0x38C5212Eu;

VRSMsgCache& cache() {
    static auto* c = new VRSMsgCache();
    return *c;
}

void log_unexpected() {
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", VRKSV_SVC_ADMIN,
                            VRS_SVC_SEV_ERROR, unexpectedData);
}

}  // namespace

const char* vrksv_admin_text(uint32_t number) { return cache().getMessage(number); }

VRKSVAdminOperation::VRKSVAdminOperation(VRKSVAdminHandle* handle, uint32_t operation)
    : handle_(handle), opName_(vrksv_admin_text(operation)) {}

void VRKSVAdminOperation::setCredentials(const char* user, const char* registry,
                                         const char* session, const char* password) {
    user_ = user;
    registry_ = registry;
    session_ = session;
    password_ = password;
}

uint32_t VRKSVAdminOperation::addNamed(uint32_t name, const char* const* values, int n) {
    const char* text = vrksv_admin_text(name);
    return text != nullptr ? in_.addValues(text, values, n) : noMemory;
}

uint32_t VRKSVAdminOperation::findNamed(uint32_t name, bool quiet, bool all,
                                        VRKSVAdminSearchPos* pos) {
    const char* text = vrksv_admin_text(name);
    return text != nullptr ? out_.find(opName_, text, quiet, all, pos) : noMemory;
}

uint32_t VRKSVAdminOperation::single(char** value, VRKSVAdminSearchPos* pos, bool nameIt) {
    char** values = nullptr;
    int n = 0;
    out_.getValues(&values, &n, pos);
    if (n != 1 || values[0] == nullptr) {
        if (nameIt) {
            const VRKSVAdminSearchPos* p = pos;
            vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "%s%s",
                                    VRKSV_SVC_ADMIN, VRS_SVC_SEV_ERROR, badFormatLogged, opName_,
                                    p != nullptr && p->attrName != nullptr ? p->attrName : "");
        } else {
            log_unexpected();
        }
        return unexpectedData;
    }
    *value = values[0];
    return 0;
}

uint32_t VRKSVAdminOperation::filterAttributes(const vr_dsess_admin_session_filter_t* f,
                                               bool names) {
    if (f == nullptr) {
        return noMemory;
    }
    uint32_t st = addNamed(N::SessionRealm, f->realm);
    if (st == 0) {
        st = addNamed(N::SessionDataClass, f->session_data_class);
    }
    if (st == 0) {
        st = addNamed(N::SessionDataInstance, f->session_data_instance);
    }
    if (st == 0) {
        st = addNamed(N::SessionDataValue, f->values, f->value_count);
    }
    if (st == 0 && names) {
        st = addNamed(N::SessionName, f->session_names, f->session_name_count);
    }
    return st;
}

uint32_t VRKSVAdminOperation::perform() {
    if (opName_ == nullptr) {
        return noMemory;
    }
    in_.reset(ownAttributes() + 5);
    uint32_t st = addAttributes();
    if (st == 0) {
        st = addNamed(N::Version, version_);
    }
    // The password only ever travels over TLS.
    const std::pair<uint32_t, const char*> creds[] = {
        {N::UserName, user_},
        {N::RegistryName, registry_},
        {N::Password, handle_->secure() ? password_ : nullptr},
        {N::UserSession, session_}};
    for (const auto& [name, text] : creds) {
        if (st == 0 && text != nullptr) {
            st = addNamed(name, text);
        }
    }
    if (st != 0) {
        return st;
    }

    DSessExecuteResponse* answer = nullptr;
    int start = -1;
    for (const char* url = handle_->currentURL(); url != nullptr;) {
        for (int attempt = 0; attempt < 2 && answer == nullptr; ++attempt) {
            DSessAdmin* stub = handle_->getStub();
            std::string why;
            int code = 0;
            try {
                answer = stub->execute(opName_, &in_);
                if (answer == nullptr) {
                    why = stub->lastError();
                }
            } catch (const VRWSOAPException& e) {
                why = e.what();
                code = e.code();
                if (vrksv_admin_trace != nullptr) {
                    vrksv_admin_trace(5, "VRWSOAPException from %s: [code %d] %s", url, code,
                                      e.what());
                }
            } catch (const std::exception& e) {
                why = e.what();
                if (vrksv_admin_trace != nullptr) {
                    vrksv_admin_trace(5, "std::exception from %s: %s", url, e.what());
                }
            } catch (...) {
                why = "<unknown>";
                if (vrksv_admin_trace != nullptr) {
                    vrksv_admin_trace(5, "'...' exception from %s", url);
                }
            }
            if (answer == nullptr && attempt == 1) {
                vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "%s%s%d",
                                        VRKSV_SVC_ADMIN, VRS_SVC_SEV_ERROR, kCommError, url,
                                        why.c_str(), code);
            }
        }
        const char* next = handle_->nextURL(&start);
        if (answer != nullptr) {
            break;
        }
        url = next;
    }
    if (answer == nullptr) {
        return VRKSV_ADMIN_UNREACHABLE;
    }
    out_.setResponse(answer);
    const auto result = static_cast<uint32_t>(answer->result);
    return result == VRKSV_ADMIN_SUCCESS ? 0 : result;
}

uint32_t VRKSVAdminGetServerVerOp::versions(char*** values, int* count) {
    uint32_t st = findNamed(N::Version);
    if (st != 0) {
        return st;
    }
    out_.getValues(values, count);
    if (*count < 1) {
        log_unexpected();
        return unexpectedData;
    }
    return 0;
}

uint32_t VRKSVAdminGetTraceLvlOp::level(int32_t* out) {
    uint32_t st = findNamed(N::Level);
    return st != 0 ? st : out_.getInt(out);
}

uint32_t VRKSVAdminSetTraceLvlOp::addAttributes() {
    const char* text = vrksv_admin_text(N::Level);
    return text != nullptr ? in_.addInt(text, level_) : noMemory;
}

uint32_t VRKSVAdminGenerateNewKeyOp::key(char** id, uint32_t* created, uint32_t* expires) {
    uint32_t st = findNamed(N::KeyId);
    if (st == 0) {
        st = single(id, nullptr, false);
    }
    if (st == 0) {
        st = findNamed(N::KeyCreationTime);
    }
    if (st == 0) {
        st = out_.getUInt(created);
    }
    if (st == 0) {
        st = findNamed(N::KeyExpiryTime);
    }
    if (st == 0) {
        st = out_.getUInt(expires);
    }
    return st;
}

int VRKSVAdminGetClusterInfoOp::realmCount() {
    VRKSVAdminSearchPos pos;
    int n = 0;
    for (uint32_t st = findNamed(N::SessionRealm, true, true, &pos); st == 0;
         st = out_.findNext(&pos)) {
        ++n;
    }
    return n;
}

uint32_t VRKSVAdminGetClusterInfoOp::nextRealm(char** realm, char*** sets, int* setCount) {
    uint32_t st = started_ ? out_.findNext(&pos_) : findNamed(N::SessionRealm, false, true, &pos_);
    started_ = true;
    if (st == 0) {
        st = single(realm, &pos_, false);
    }
    if (st != 0) {
        return st;
    }
    VRKSVAdminSearchPos inList = pos_;
    st = findNamed(N::ReplicaSet, true, false, &inList);
    *sets = nullptr;
    *setCount = 0;
    if (st == 0) {
        out_.getValues(sets, setCount, &inList);
    }
    return st == noMoreEntries ? 0 : st;
}

uint32_t VRKSVAdminGetRSetInfoOp::nextReplica(char** replica, uint32_t* joined) {
    uint32_t st = started_ ? out_.findNext(&pos_) : findNamed(N::Replica, false, true, &pos_);
    started_ = true;
    if (st == 0) {
        st = single(replica, &pos_, true);
    }
    if (st != 0) {
        return st;
    }
    VRKSVAdminSearchPos inList = pos_;
    char* text = nullptr;
    st = findNamed(N::Joined, false, false, &inList);
    if (st == 0) {
        st = single(&text, &inList, true);
    }
    return st != 0 ? st : out_.getUInt(joined, &inList);
}

uint32_t VRKSVAdminListSessionsOp::addAttributes() {
    uint32_t st = filterAttributes(filter_, false);
    const char* text = vrksv_admin_text(N::MaxResults);
    if (st == 0) {
        st = text != nullptr ? in_.addInt(text, max_) : noMemory;
    }
    return st;
}

uint32_t VRKSVAdminListSessionsOp::counts(int32_t* matches, int32_t* returned) {
    started_ = false;
    uint32_t st = findNamed(N::NumResults);
    if (st == 0) {
        st = out_.getInt(matches);
    }
    if (st == 0) {
        st = findNamed(N::ReturnedResults);
    }
    if (st == 0) {
        st = out_.getInt(returned);
    }
    return st;
}

uint32_t VRKSVAdminListSessionsOp::nextSession(char** index, char** name, uint32_t* created) {
    uint32_t st = started_ ? out_.findNext(&pos_) : findNamed(N::SessionIndex, false, true, &pos_);
    started_ = true;
    if (st == 0) {
        st = single(index, &pos_, false);
    }
    if (st != 0) {
        return st;
    }
    VRKSVAdminSearchPos inList = pos_;
    st = findNamed(N::SessionName, false, false, &inList);
    if (st == 0) {
        st = single(name, &inList, false);
    }
    if (st == 0) {
        st = findNamed(N::SessionCreation, false, false, &inList);
    }
    return st != 0 ? st : out_.getUInt(created, &inList);
}
