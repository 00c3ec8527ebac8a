// Tests: the authentication cache on the session management server (ksksvd behind the test
// relay, tests/fixtures/dsess_server.h). Starts the server in a
// scratch directory, points the configuration at it ([session] dsess-enabled, the standard
// junction's replica set "rs", replica "replica-a") and initialises the cache; the destructor
// shuts the cache down and puts the configuration file path back.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "tests/fixtures/dsess_server.h"

class AuthnDsessEnv {
  public:
    explicit AuthnDsessEnv(const char* name)
        : dir_(std::filesystem::temp_directory_path() /
               (std::string(name) + "-" + std::to_string(getpid()))),
          savedPath_(vx_config_file_path() != nullptr ? vx_config_file_path() : "") {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        peer_ = std::make_unique<kstest::DsessServer>(dir_ / "server");
    }
    AuthnDsessEnv(const AuthnDsessEnv&) = delete;
    AuthnDsessEnv& operator=(const AuthnDsessEnv&) = delete;
    ~AuthnDsessEnv() {
        authn_cache_shutdown();
        peer_.reset();
        vx_set_config_file_path(savedPath_.empty() ? nullptr : savedPath_.c_str());
        std::filesystem::remove_all(dir_);
    }

    // True once the server listens and the cache is the remote one.
    bool start() {
        if (!peer_->start()) {
            return false;
        }
        conf_ = peer_->writeConfig("vexgardd");
        vx_set_config_file_path(conf_.c_str());
        vx_cfg.session_dsess_enabled = 1;
        vx_cfg.session_standard_junction_replica_set = set_.data();
        vx_cfg.dsess_dsess_replica_name = replica_.data();
        return authn_cache_init() == 0 && authn_cache_is_remote() == 1;
    }
    kstest::DsessServer& peer() { return *peer_; }

  private:
    std::filesystem::path dir_;
    std::string savedPath_;
    std::unique_ptr<kstest::DsessServer> peer_;
    std::string conf_;
    std::string set_ = "rs";
    std::string replica_ = "replica-a";
};
