// The test policy decision point (plxs_pdp.py) as a child process of a test; its /stats
// counter is "requests".
#pragma once

#include <string>

#include "tests/fixtures/python_peer_process.h"

namespace plxs_peer {

class Process : public kstest::PythonPeer {
  public:
    explicit Process(std::filesystem::path dir)
        : PythonPeer(std::move(dir), "tests/plxs_peer/plxs_pdp.py", "pdp.port") {}
    std::string url(const char* scheme = "http", const char* host = "127.0.0.1") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port()) +
               "/plxs/authz/services/AuthzService";
    }
    // The last request the peer decided on, as /last gives it (JSON).
    std::string last() const { return call("/last"); }
    // The body of that request as it was posted.
    std::string lastBody() const { return call("/last-body"); }
};

}  // namespace plxs_peer
