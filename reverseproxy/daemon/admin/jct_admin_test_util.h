// For tests that run requests through the road: the junction tables service over an empty
// junction database in a directory of the test's own, so that the default root (a local
// junction on [content] doc-root) is the only junction; stopped again when it goes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"

class JctTestService {
  public:
    // dir: an existing directory of the test's; the database goes to dir/jct.
    explicit JctTestService(const std::string& dir)
        : m_db(dir + "/jct"), m_conf(dir + "/vexgardd-jct.conf") {
        mkdir(m_db.c_str(), 0700);
        std::ofstream(m_conf) << "[junction]\n";
        vx_set_config_file_path(m_conf.c_str());
        vx_cfg.junction_junction_db = m_db.data();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_worker_thread_hard_limit = 100;
        vx_cfg.junction_worker_thread_soft_limit = 100;
        jct_mgmt_init(&m_status);
    }
    ~JctTestService() {
        uint32_t status = 0;
        jct_mgmt_cleanup(&status);
        vx_cfg.junction_junction_db = nullptr;
    }
    JctTestService(const JctTestService&) = delete;
    JctTestService& operator=(const JctTestService&) = delete;
    // The start's status (0: running).
    uint32_t status() const { return m_status; }

  private:
    std::string m_db;
    std::string m_conf;
    uint32_t m_status = 1;
};
