// The session commands of the authorization server: "terminate session <session-ID>" ends one
// session, "terminate all_sessions <user-ID> [-vhost <vhost-name>]" every session of a user.
// Both check, per virtual host, that the administrator may perform azn_operation_server_admin
// on the host's branch before a session of that host is ended.
#pragma once

#include "webplugin/proxy/admin/task_handler.h"

class GTWVirtualHostList;

class GTWTerminateSessionTaskHandler : public GTWAdminTaskHandler {
  public:
    static constexpr uint32_t kBadId = 0x35F023E6;
    static constexpr uint32_t kOtherServer = 0x35F02479;
    static constexpr uint32_t kNoSession = 0x35F02180;

    GTWTerminateSessionTaskHandler(const GTWStringRef& command, int usage,
                                   gtw_task_hiding_level level);
    uint32_t init(GTWAdminTaskManager* manager) override;
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;
    void setUriEncoded(bool on) { m_uriEncoded = on; }

  private:
    GTWVirtualHostList* m_hosts = nullptr;
    bool m_uriEncoded = true;
};

class GTWTerminateAllSessionsTaskHandler : public GTWAdminTaskHandler {
  public:
    static constexpr uint32_t kNotLoggedIn = 0x35F023E7;
    static constexpr uint32_t kNoSuchHost = 0x35F023E8;

    GTWTerminateAllSessionsTaskHandler(const GTWStringRef& command, int usage,
                                       gtw_task_hiding_level level);
    uint32_t init(GTWAdminTaskManager* manager) override;
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;

  private:
    GTWVirtualHostList* m_hosts = nullptr;
};
