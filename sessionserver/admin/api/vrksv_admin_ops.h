// The administration operations: each builds its request attributes, sends them with
// DSessAdmin::execute through a handle (two attempts per server, the servers in list order
// from the handle's current one), maps the answer's result code and reads the answer.
// Operation and attribute names are catalogue texts. An operation object lives on the stack of
// one call of the client API, on the caller's thread.
#pragma once

#include <cstdint>

#include "sessionserver/admin/api/vr_dsess_admin.h"
#include "sessionserver/admin/api/vrksv_admin_attrs.h"
#include "sessionserver/admin/api/vrksv_admin_conn.h"

// Catalogue numbers of the operation and attribute names.
namespace vrksv_admin_name {
inline constexpr uint32_t getClusterInfo = 0x38C580A4u;
inline constexpr uint32_t getReplicaSetInfo = 0x38C580A5u;
inline constexpr uint32_t getTraceLevel = 0x38C580A6u;
inline constexpr uint32_t setTraceLevel = 0x38C580A7u;
inline constexpr uint32_t listSessions = 0x38C580A8u;
inline constexpr uint32_t terminateSessions = 0x38C580A9u;
inline constexpr uint32_t generateNewKey = 0x38C580AAu;
inline constexpr uint32_t getServerVersion = 0x38C580ABu;
inline constexpr uint32_t refreshSessions = 0x38C580D1u;
inline constexpr uint32_t Joined = 0x38C580B4u;
inline constexpr uint32_t KeyCreationTime = 0x38C580B5u;
inline constexpr uint32_t KeyExpiryTime = 0x38C580B6u;
inline constexpr uint32_t KeyId = 0x38C580B7u;
inline constexpr uint32_t Level = 0x38C580B8u;
inline constexpr uint32_t MaxResults = 0x38C580B9u;
inline constexpr uint32_t NumResults = 0x38C580BAu;
inline constexpr uint32_t Replica = 0x38C580BBu;
inline constexpr uint32_t ReplicaSet = 0x38C580BCu;
inline constexpr uint32_t ReturnedResults = 0x38C580BDu;
inline constexpr uint32_t SessionCreation = 0x38C580BEu;
inline constexpr uint32_t SessionDataClass = 0x38C580BFu;
inline constexpr uint32_t SessionDataInstance = 0x38C580C0u;
inline constexpr uint32_t SessionDataValue = 0x38C580C1u;
inline constexpr uint32_t SessionIndex = 0x38C580C2u;
inline constexpr uint32_t SessionName = 0x38C580C3u;
inline constexpr uint32_t SessionRealm = 0x38C580C4u;
inline constexpr uint32_t UserName = 0x38C580C5u;
inline constexpr uint32_t UserSession = 0x38C580C6u;
inline constexpr uint32_t Version = 0x38C580C7u;
inline constexpr uint32_t RegistryName = 0x38C580C8u;
inline constexpr uint32_t Password = 0x38C580D8u;
}  // namespace vrksv_admin_name

inline constexpr uint32_t VRKSV_ADMIN_SUCCESS = 0x38C5812Cu;
inline constexpr uint32_t VRKSV_ADMIN_UNREACHABLE = 0x38C5212Fu;

// The process-wide trace call-back of the client (level 5, exceptions of the SOAP layer).
extern vr_dsess_admin_trace_fn vrksv_admin_trace;

// The catalogue text of a name number, or null.
const char* vrksv_admin_text(uint32_t number);

class VRKSVAdminOperation {
  public:
    VRKSVAdminOperation(VRKSVAdminHandle* handle, uint32_t operation);
    VRKSVAdminOperation(const VRKSVAdminOperation&) = delete;
    VRKSVAdminOperation& operator=(const VRKSVAdminOperation&) = delete;
    virtual ~VRKSVAdminOperation() = default;

    void setCredentials(const char* user, const char* registry, const char* session,
                        const char* password);
    void setVersion(const char* version) { version_ = version; }
    uint32_t perform();

  protected:
    // The operation's own request attributes.
    virtual uint32_t addAttributes() = 0;
    virtual int ownAttributes() const { return 0; }
    // Adds the name's text with the values; 0x38C52097 when the catalogue gives no text.
    uint32_t addNamed(uint32_t name, const char* const* values, int n);
    uint32_t addNamed(uint32_t name, const char* value) { return addNamed(name, &value, 1); }
    // A not-quiet search over all lists (or, with pos, as asked).
    uint32_t findNamed(uint32_t name, bool quiet = false, bool all = true,
                       VRKSVAdminSearchPos* pos = nullptr);
    // The search must have found exactly one value; else 0x38C52131 (0x38C52130 logged when
    // asked to name the attribute).
    uint32_t single(char** value, VRKSVAdminSearchPos* pos, bool nameIt);
    uint32_t filterAttributes(const vr_dsess_admin_session_filter_t* f, bool names);
    const char* name() const { return opName_; }

    VRKSVAdminInAttrList in_;
    VRKSVAdminOutAttrLists out_;

  private:
    VRKSVAdminHandle* handle_;
    const char* opName_;
    const char* user_ = nullptr;
    const char* registry_ = nullptr;
    const char* session_ = nullptr;
    const char* password_ = nullptr;
    const char* version_ = nullptr;
};

class VRKSVAdminGetServerVerOp : public VRKSVAdminOperation {
  public:
    explicit VRKSVAdminGetServerVerOp(VRKSVAdminHandle* h)
        : VRKSVAdminOperation(h, vrksv_admin_name::getServerVersion) {}
    uint32_t versions(char*** values, int* count);

  protected:
    uint32_t addAttributes() override { return 0; }
};

class VRKSVAdminGetTraceLvlOp : public VRKSVAdminOperation {
  public:
    explicit VRKSVAdminGetTraceLvlOp(VRKSVAdminHandle* h)
        : VRKSVAdminOperation(h, vrksv_admin_name::getTraceLevel) {}
    uint32_t level(int32_t* out);

  protected:
    uint32_t addAttributes() override { return 0; }
};

class VRKSVAdminSetTraceLvlOp : public VRKSVAdminOperation {
  public:
    VRKSVAdminSetTraceLvlOp(VRKSVAdminHandle* h, int32_t level)
        : VRKSVAdminOperation(h, vrksv_admin_name::setTraceLevel), level_(level) {}

  protected:
    uint32_t addAttributes() override;
    int ownAttributes() const override { return 1; }

  private:
    int32_t level_;
};

// generateNewKey, and the key part of getClusterInfo.
class VRKSVAdminGenerateNewKeyOp : public VRKSVAdminOperation {
  public:
    explicit VRKSVAdminGenerateNewKeyOp(VRKSVAdminHandle* h,
                                        uint32_t op = vrksv_admin_name::generateNewKey)
        : VRKSVAdminOperation(h, op) {}
    // The key id is the answer's own text.
    uint32_t key(char** id, uint32_t* created, uint32_t* expires);

  protected:
    uint32_t addAttributes() override { return 0; }
};

class VRKSVAdminGetClusterInfoOp : public VRKSVAdminGenerateNewKeyOp {
  public:
    explicit VRKSVAdminGetClusterInfoOp(VRKSVAdminHandle* h)
        : VRKSVAdminGenerateNewKeyOp(h, vrksv_admin_name::getClusterInfo) {}
    int realmCount();
    // The next realm and its replica sets (the answer's own texts; none when it lists none).
    uint32_t nextRealm(char** realm, char*** sets, int* setCount);

  private:
    VRKSVAdminSearchPos pos_;
    bool started_ = false;
};

class VRKSVAdminGetRSetInfoOp : public VRKSVAdminOperation {
  public:
    VRKSVAdminGetRSetInfoOp(VRKSVAdminHandle* h, const char* replicaSet)
        : VRKSVAdminOperation(h, vrksv_admin_name::getReplicaSetInfo), set_(replicaSet) {}
    int replicaCount() const { return out_.getListCount(); }
    uint32_t nextReplica(char** replica, uint32_t* joined);

  protected:
    uint32_t addAttributes() override { return addNamed(vrksv_admin_name::ReplicaSet, set_); }
    int ownAttributes() const override { return 1; }

  private:
    const char* set_;
    VRKSVAdminSearchPos pos_;
    bool started_ = false;
};

class VRKSVAdminListSessionsOp : public VRKSVAdminOperation {
  public:
    VRKSVAdminListSessionsOp(VRKSVAdminHandle* h, const vr_dsess_admin_session_filter_t* f,
                             int32_t max)
        : VRKSVAdminOperation(h, vrksv_admin_name::listSessions), filter_(f), max_(max) {}
    uint32_t counts(int32_t* matches, int32_t* returned);
    uint32_t nextSession(char** index, char** name, uint32_t* created);

  protected:
    uint32_t addAttributes() override;
    int ownAttributes() const override { return 5; }

  private:
    const vr_dsess_admin_session_filter_t* filter_;
    int32_t max_;
    VRKSVAdminSearchPos pos_;
    bool started_ = false;
};

class VRKSVAdminTerminateSessionsOp : public VRKSVAdminOperation {
  public:
    VRKSVAdminTerminateSessionsOp(VRKSVAdminHandle* h, const vr_dsess_admin_session_filter_t* f)
        : VRKSVAdminOperation(h, vrksv_admin_name::terminateSessions), filter_(f) {}

  protected:
    uint32_t addAttributes() override { return filterAttributes(filter_, true); }
    int ownAttributes() const override { return 5; }

  private:
    const vr_dsess_admin_session_filter_t* filter_;
};

class VRKSVAdminRefreshSessionsOp : public VRKSVAdminOperation {
  public:
    VRKSVAdminRefreshSessionsOp(VRKSVAdminHandle* h, const vr_dsess_admin_session_filter_t* f)
        : VRKSVAdminOperation(h, vrksv_admin_name::refreshSessions), filter_(f) {}

  protected:
    uint32_t addAttributes() override { return filterAttributes(filter_, false); }
    int ownAttributes() const override { return 4; }

  private:
    const vr_dsess_admin_session_filter_t* filter_;
};
