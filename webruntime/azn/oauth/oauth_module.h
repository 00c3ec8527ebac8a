// The OAuth service's module: the settings of [oauth-eas], the token-service cluster it adds
// through the SOAP layer (whose service factory it is), its three response bodies and its
// decision cache. One module lives in the process (oauth_exports.cpp); its start and shutdown
// run while no decision does, and decisions only read it (the cache has its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "webruntime/azn/oauth/oauth_decision.h"
#include "webruntime/soap/vrwsoap_ping.h"

inline constexpr char VRWOAUTH_STANZA[] = "oauth-eas";
inline constexpr char VRWOAUTH_CLUSTER_STANZA[] = "nexo-cluster";
inline constexpr uint32_t VRWOAUTH_S_ENTRY_MISSING = 0x1005b3a6;
inline constexpr uint32_t VRWOAUTH_S_BAD_ARGS = 0x1005b62c;
inline constexpr uint32_t VRWOAUTH_S_NO_SVC_INFO = 0x1005b62f;
inline constexpr uint32_t VRWOAUTH_S_FILE = 0x38cfc196;

// The member ping; a member URL that does not parse is logged as the runtime's invalid URL.
class VRWOAuthPingCall : public VRWSOAPPingCall {
  public:
    VRWOAuthPingCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace)
        : VRWSOAPPingCall(name, flag, member, trace, "NEXO") {}

  protected:
    void badURL() override;
};

class VRWOAuthServiceFactory : public VRWSOAPServiceFactory {
  public:
    VRWSOAPStub* createServiceStub() override;
    VRWSOAPCall* createPingCall(VRWSOAPMember* member) override;
    VRWSOAPCluster* createCluster() override;
    void setSecure(VRWSOAPStub* stub, const char* settings) override;
    const char* clusterStanzaName() override { return VRWOAUTH_CLUSTER_STANZA; }
};

class VRWOAuthModule : public VRWOAuthServiceFactory {
  public:
    VRWOAuthModule();
    // With a cache of the caller's (tests: a cache whose start can be made to fail).
    explicit VRWOAuthModule(std::unique_ptr<VRWOAuthResponseCache> cache);
    ~VRWOAuthModule() override;
    VRWOAuthModule(const VRWOAuthModule&) = delete;
    VRWOAuthModule& operator=(const VRWOAuthModule&) = delete;

    // Reads [oauth-eas] of the file, the response files, adds the cluster and starts the cache.
    // 0 (at once when started), or the first failure's status with nothing left started.
    uint32_t initialize(const char* file);
    // Shuts the cluster down and frees the bodies; the cache keeps running. 0.
    uint32_t shutdown();
    bool started() const { return cluster_ != nullptr; }
    // One decision (see oauth_decision.h).
    uint32_t authorize(azn_attrlist_h_t appContext, int32_t* permission,
                       azn_attrlist_h_t* permInfo);
    // The whole file as the body of that index; 0 or VRWOAUTH_S_FILE (logged).
    uint32_t readResponseFile(const char* file, int index);

    const VRWOAuthSettings& settings() const { return settings_; }
    VRWOAuthResponseCache& cache() { return *cache_; }

  private:
    // Sends the RST to the cluster: the answer, or a failure status.
    uint32_t ask(const VRWOAuthAnyContent* rst, std::unique_ptr<VRWOAuthAnswer>* answer);
    void undoStart();

    VRWSOAPClusterMgr clusterMgr_;
    VRWSOAPCluster* cluster_ = nullptr;
    std::string realm_;
    VRWOAuthSettings settings_;
    std::unique_ptr<VRWOAuthResponseCache> cache_;
};
