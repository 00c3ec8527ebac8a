// The management command protocol of the policy administration API: the list of servers that
// the registry knows (server_task.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/ksadminapi.h"

// Status of a server list that cannot be made.
inline constexpr uint32_t KQCMD_E_SERVER_LIST = 0x14c52684;

class KQCmdResponse {
  public:
    bool isOk() const { return m_status == 0; }
    uint32_t getStatus() const { return m_status; }
    const std::string& getMessage() const { return m_message; }
    // The server names, sorted.
    const std::vector<std::string>& getServers() const { return m_servers; }

    void setFailure(uint32_t status, std::string message) {
        m_status = status;
        m_message = std::move(message);
        m_servers.clear();
    }
    void setServers(std::vector<std::string> servers) {
        m_status = 0;
        m_servers = std::move(servers);
    }

  private:
    uint32_t m_status = 0;
    std::string m_message;
    std::vector<std::string> m_servers;
};

class commandProtocol {
  public:
    // The names of all registered servers, for an open context; a failure is
    // KQCMD_E_SERVER_LIST with the reason as message.
    static void serverList(kqadmin_context ctx, KQCmdResponse& response);
};
