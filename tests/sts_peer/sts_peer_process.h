// The test security-token service (sts_peer.py) as a child process of a test; its /stats
// counters are "requests" and "tokens".
#pragma once

#include <string>

#include "tests/fixtures/python_peer_process.h"

namespace sts_peer {

class Process : public kstest::PythonPeer {
  public:
    explicit Process(std::filesystem::path dir)
        : PythonPeer(std::move(dir), "tests/sts_peer/sts_peer.py", "sts.port") {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/sts"; }
};

}  // namespace sts_peer
