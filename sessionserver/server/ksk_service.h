// The session service: reads one SOAP request of the eleven operations, acts on the store and
// writes the answer. Requests are bounded (document size, items, text lengths); one that is
// malformed, oversized or names no operation of the service gets a SOAP fault and changes
// nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "sessionserver/server/ksk_store.h"

// Result codes of the service.
namespace ksk_result {
inline constexpr uint32_t ok = 0x38c5812c;
inline constexpr uint32_t notRegistered = 0x38c5812e;
inline constexpr uint32_t sessionLimit = 0x38c58130;
inline constexpr uint32_t idInUse = 0x38c58131;
inline constexpr uint32_t noSuchReplicaSet = 0x38c58132;
inline constexpr uint32_t notJoined = 0x38c58133;
inline constexpr uint32_t outOfDate = 0x38c58135;
inline constexpr uint32_t notFound = 0x38c58138;
inline constexpr uint32_t badParameter = 0x38c58139;
inline constexpr uint32_t serverError = 0x38c5813b;
inline constexpr uint32_t alreadyRegistered = 0x38c58146;
}  // namespace ksk_result

struct KskLimits {
    size_t maxEnvelope = 1u << 20;  // bytes of one request
    size_t maxItems = 1024;         // data items of one request
    size_t maxName = 1024;          // bytes of a name, identifier or reason
    size_t maxValue = 256u << 10;   // bytes of one item's value
    int maxResponseBy = 600;        // seconds a getUpdates may wait
};

struct KskServiceConfig {
    std::string realm = "default";
    std::set<std::string> replicaSets;  // empty: any name is a replica set
    KskLimits limits;
    // Told (replica set, replica name, the instance that joins, an instance of the set that
    // has the name already) when an instance joins under a replica name that another instance
    // of the set has, and one of the two does not name its instance in its session calls.
    std::function<void(const std::string&, const std::string&, const std::string&,
                       const std::string&)>
        sharedReplicaName;
};

struct KskAnswer {
    int status = 200;    // HTTP status
    std::string body;    // the envelope
    bool fault = false;  // the request was refused: the connection closes after the answer
};

class KskService {
  public:
    KskService(KskStore& store, KskServiceConfig config)
        : store_(store), config_(std::move(config)) {}

    // Answers one request; soapAction is the header's value without its quotes.
    KskAnswer handle(std::string_view body, std::string_view soapAction);
    // Ends the open long polls (answered with what they have) and every later one at once.
    void stop();
    const KskLimits& limits() const { return config_.limits; }

  private:
    KskStore& store_;
    const KskServiceConfig config_;
    std::atomic<bool> stopping_{false};
};

// The fault envelope the service answers a refused request with; code: the fault code
// (soapenv:Client for the caller's fault, soapenv:Server for the server's).
std::string ksk_fault_envelope(std::string_view reason, std::string_view code = "soapenv:Client");
