/*
 * Routes one administration command to the handlers that modules registered per virtual host. The
 * constructor fixes how the host is found in the command and whether it may be left out, and init
 * supplies the list that decides which hosts are configured. Registration, removal and execution
 * share one table and its lock, so a handler cannot be deleted while a command runs it.
 */
#include "webplugin/proxy/admin/tasks/vhost_task.h"

#include <algorithm>
#include <mutex>

#include "webplugin/proxy/vhost/virtual_host_list.h"

namespace {
constexpr uint32_t kNotAvailable = 0x35F02002;
}

GTWAdminVirtualHostTask::GTWAdminVirtualHostTask(const GTWStringRef& command, int usage,
                                                 bool allHosts, gtw_task_hiding_level level,
                                                 int hostWord)
    : GTWAdminTaskHandler(command, usage, level), m_allHosts(allHosts), m_hostWord(hostWord) {}

GTWAdminVirtualHostTask::~GTWAdminVirtualHostTask() {
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_table.clear();
}

uint32_t GTWAdminVirtualHostTask::init(GTWAdminTaskManager* manager) {
    m_hosts = manager->virtualHostList();
    return useUsageParser();
}

uint32_t GTWAdminVirtualHostTask::addHandler(const GTWString& host,
                                             GTWAdminVirtualHostTaskHandler* handler) {
    // Ownership is taken before anything can fail, so the handler is deleted when kNoMemory is
    // returned and the caller must not use it afterwards.
    std::unique_ptr<GTWAdminVirtualHostTaskHandler> owned(handler);
    std::unique_lock<std::shared_mutex> g(m_lock);
    try {
        m_table.emplace_back(std::string(host.getData() != nullptr ? host.getData() : "",
                                         static_cast<size_t>(host.getLen())),
                             std::move(owned));
    } catch (const std::bad_alloc&) {
        return GTWAdminTaskManager::kNoMemory;
    }
    return 0;
}

uint32_t GTWAdminVirtualHostTask::removeHandler(const GTWString& host,
                                                GTWAdminVirtualHostTaskHandler* handler) {
    const std::string name(host.getData() != nullptr ? host.getData() : "",
                           static_cast<size_t>(host.getLen()));
    std::unique_lock<std::shared_mutex> g(m_lock);
    // Both name and pointer must match, so removing one handler leaves another one registered for
    // the same host in place, and that one is found again.
    auto it = std::find_if(m_table.begin(), m_table.end(), [&](const auto& e) {
        return e.first == name && e.second.get() == handler;
    });
    if (it != m_table.end()) {
        m_table.erase(it);
    }
    return 0;
}

uint32_t GTWAdminVirtualHostTask::performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds,
                                              const char* locale, azn_attrlist_h_t input,
                                              azn_attrlist_h_t output) {
    static const GTWStringRef vhostOption("-vhost");
    GTWStringRef name;
    const bool named = m_hostWord < 0 ? args.getOption(vhostOption, &name) == 0
                                      : args.getToken(m_hostWord, &name) == 0;
    // The lock stays held while handlers run. A handler must therefore not add or remove handlers
    // of this task from its performTask, as that would wait for its own lock.
    std::shared_lock<std::shared_mutex> g(m_lock);
    GTWVirtualHost* host = nullptr;
    if (named) {
        if (m_hosts == nullptr || m_hosts->findByName(name, &host) != 0) {
            return kNoSuchHost;
        }
        const std::string wanted(name.getData(), static_cast<size_t>(name.getLen()));
        // Searched from the newest entry back. With A and then B registered for one host, a
        // command naming the host runs B alone, while the loop over all hosts runs A and then B.
        for (auto it = m_table.rbegin(); it != m_table.rend(); ++it) {
            if (it->first == wanted) {
                return it->second->performTask(args, creds, locale, input, output);
            }
        }
        return kNotForHost;
    }
    if (!m_allHosts) {
        return kHostRequired;
    }
    // Every configured host's handler, in registration order; entries of hosts that are not
    // configured (any more) are passed over.
    bool ran = false;
    for (const auto& [hostName, handler] : m_table) {
        const GTWStringRef n(hostName.data(), static_cast<int32_t>(hostName.size()), false);
        if (m_hosts == nullptr || m_hosts->findByName(n, &host) != 0) {
            continue;
        }
        ran = true;
        // The first failure ends the round; handlers that ran before it are not undone.
        if (uint32_t st = handler->performTask(args, creds, locale, input, output)) {
            return st;
        }
    }
    return ran ? 0 : kNotAvailable;
}
