// A loopback request server for the tests: one worker pool behind one HTTP interface on a free
// port of 127.0.0.1. It saves the settings when made and puts them back when destroyed, and sets
// the short time-outs and limits the tests share; a fixture owns one and may change settings
// before start().
#pragma once

#include <cstdint>
#include <memory>

#include "reverseproxy/daemon/http/server/server_test_util.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"

class VxTestServer {
  public:
    VxTestServer() : saved_cfg_(vx_cfg), saved_derived_(vx_derived) {
        vx_cfg.server_client_connect_timeout = 2;
        vx_cfg.server_max_idle_persistent_connections = 100;
        vx_cfg.server_max_file_descriptors = 2048;
        vx_cfg.server_connection_request_limit = 100;
        vx_cfg.server_intra_connection_timeout = 1;
        vx_cfg.server_disable_timeout_reduction = 1;
    }
    ~VxTestServer() {
        stop();
        vx_cfg = saved_cfg_;
        vx_derived = saved_derived_;
    }
    VxTestServer(const VxTestServer&) = delete;
    VxTestServer& operator=(const VxTestServer&) = delete;

    // Starts the pool and the interface; returns the bound port.
    uint16_t start(const char* workerName, int threads) {
        worker_ = std::make_unique<VxWorker>(workerName, threads);
        sockaddr_in a = vx_test_loopback(0);
        interface_ = std::make_unique<VxTcpInterface>("default", reinterpret_cast<sockaddr*>(&a),
                                                      sizeof a, 0, 0, 80, h_type_http,
                                                      worker_.get());
        interface_->asRootSetup();
        worker_->start();
        interface_->start();
        return interface_->getListener()->getBoundPort();
    }
    // Stops and shuts down what start() began; nothing when it has not started.
    void stop() {
        if (worker_) {
            worker_->stop();
            interface_->stop();
            worker_->shutdown();
            interface_->shutdown();
            interface_.reset();
            worker_.reset();
        }
    }
    VxWorker* worker() const { return worker_.get(); }
    VxTcpInterface* interface() const { return interface_.get(); }

  private:
    vx_config_settings saved_cfg_;
    vx_derived_settings saved_derived_;
    std::unique_ptr<VxWorker> worker_;
    std::unique_ptr<VxTcpInterface> interface_;
};
