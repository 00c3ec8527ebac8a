// A task whose work is done per virtual host: modules register a handler for each host they
// serve while the host's module instance starts, and remove it when it stops. The command
// names the host by its -vhost option or by one of its words; without a host the task either
// refuses or, with the all-hosts flag, runs the handler of every configured host.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "webplugin/proxy/admin/task_handler.h"

class GTWVirtualHostList;

class GTWAdminVirtualHostTaskHandler {
  public:
    virtual uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds,
                                 const char* locale, azn_attrlist_h_t input,
                                 azn_attrlist_h_t output) = 0;
    virtual ~GTWAdminVirtualHostTaskHandler() = default;
};

class GTWAdminVirtualHostTask : public GTWAdminTaskHandler {
  public:
    static constexpr uint32_t kNoSuchHost = 0x35F023E8;
    static constexpr uint32_t kNotForHost = 0x35F023EB;
    static constexpr uint32_t kHostRequired = 0x35F023EC;

    // hostWord -1: the host is the -vhost option's value; else the word at that index.
    GTWAdminVirtualHostTask(const GTWStringRef& command, int usage, bool allHosts,
                            gtw_task_hiding_level level, int hostWord);
    ~GTWAdminVirtualHostTask() override;

    uint32_t init(GTWAdminTaskManager* manager) override;
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;

    // Takes the handler; a later handler of the same host is the one found.
    uint32_t addHandler(const GTWString& host, GTWAdminVirtualHostTaskHandler* handler);
    // Deletes the host's entry of that handler (nothing when there is none); waits for a
    // command that runs it.
    uint32_t removeHandler(const GTWString& host, GTWAdminVirtualHostTaskHandler* handler);

  private:
    GTWVirtualHostList* m_hosts = nullptr;
    bool m_allHosts;
    int m_hostWord;
    // Commands read the table and run its handlers under the lock shared; modules add and
    // remove handlers under it alone.
    std::shared_mutex m_lock;
    std::vector<std::pair<std::string, std::unique_ptr<GTWAdminVirtualHostTaskHandler>>> m_table;
};
