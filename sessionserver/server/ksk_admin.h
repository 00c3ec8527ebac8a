// The administration service of the daemon: "execute" runs one named operation with a list of
// named, multi-valued attributes and answers a result code and lists of attributes;
// "getVersion" answers the interface version. Every operation but getServerVersion needs an
// administrator, a member of the configured group (else the result 0x38C5812F): "UserName" and
// "Password" that log in to the registry or, from a client whose certificate the key database's
// CAs vouch for (an administration host that has authenticated its administrator itself),
// "UserName" alone, an enabled and unlocked account. Requests are bounded like the session
// service's; a malformed one gets a SOAP fault and changes nothing.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sessionserver/server/ksk_service.h"
#include "sessionserver/server/ksk_store.h"

inline constexpr const char* KSK_ADMIN_NAMESPACE = "urn:kelvani:vr:dsess:admin";
inline constexpr const char* KSK_ADMIN_PATH = "/DSess/services/DSessAdmin";

namespace ksk_result {
inline constexpr uint32_t notAuthorized = 0x38c5812f;
}

struct KskAdminConfig {
    std::string group = "ksv-admin";  // the administrators' group of the registry
    std::string realm;
    std::set<std::string> replicaSets;
    int keyLifetime = 0;  // seconds; 0: keys never expire
    KskLimits limits;
};

// One attribute of a request or an answer.
struct KskAdminAttr {
    std::string name;
    std::vector<std::string> values;
};

struct KskAdminRequest {
    std::string op;  // "execute" or "getVersion"
    std::string request;
    std::vector<KskAdminAttr> attrs;
    // The values of the first attribute of the name, or null.
    const std::vector<std::string>* values(std::string_view name) const;
};

// Reads an "execute" or "getVersion" request; false with a reason when it is malformed or
// passes a bound.
bool ksk_admin_read_request(std::string_view body, const KskLimits& limits, KskAdminRequest* out,
                            std::string* why);

class KskAdminService {
  public:
    KskAdminService(KskStore& store, KskAdminConfig config)
        : store_(store), config_(std::move(config)) {}
    // certifiedClient: the connection presented a certificate that the key database's CAs
    // vouch for.
    KskAnswer handle(std::string_view body, bool certifiedClient = false);

  private:
    uint32_t run(const KskAdminRequest& r, bool certifiedClient,
                 std::vector<std::vector<KskAdminAttr>>* out);
    bool administrator(const KskAdminRequest& r, bool certifiedClient);

    KskStore& store_;
    const KskAdminConfig config_;
    std::atomic<int> traceLevel_{0};
};
