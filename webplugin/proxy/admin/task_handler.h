// Administration tasks of the authorization server: the handler contract and the manager
// behind the exports gtw_admin_list_tasks and gtw_admin_perform_task.
//
// A handler is a static object of the library or module that offers it: its constructor
// registers it with GTWAdminTaskManager, its destructor unregisters it. The manager keeps the
// handlers in registration order; one reader-writer lock guards the instance and the list.
// Commands (and task lists) hold it for reading for their whole run, handler included;
// init, shutdown, addTask and removeTask hold it for writing, so a module's handlers cannot
// go while a command of theirs runs. addTask initialises a handler under the write lock: a
// handler's init must not register or unregister handlers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/msg/status.h"  // GTW_S_ACCESS_DENIED
#include "webplugin/proxy/admin/task_args.h"

class GTWVirtualHostList;
class GTWConfigMgr;
class GTWAdminTaskManager;

enum gtw_task_hiding_level { gtw_task_visible = 0, gtw_task_unlisted = 1, gtw_task_hidden = 2 };

// Statuses of the task frame.
inline constexpr uint32_t GTW_S_TASK_DECLINED = 0x35F023D8;  // "not mine": no task ran
inline constexpr char GTW_ADMIN_ERRCODE[] = "vx-admin-errcode";

class GTWAdminTaskHandler {
  public:
    // Registers the handler; the template text must live as long as the handler.
    GTWAdminTaskHandler(const GTWStringRef& command, int usage, gtw_task_hiding_level level);
    GTWAdminTaskHandler(const GTWAdminTaskHandler&) = delete;
    GTWAdminTaskHandler& operator=(const GTWAdminTaskHandler&) = delete;
    virtual ~GTWAdminTaskHandler();

    // Installs a usage parser; the manager is not used.
    virtual uint32_t init(GTWAdminTaskManager* manager);
    virtual uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds,
                                 const char* locale, azn_attrlist_h_t input,
                                 azn_attrlist_h_t output) = 0;

    const GTWStringRef& getCommand() const { return m_command; }
    int usage() const { return m_usage; }
    gtw_task_hiding_level hidingLevel() const { return m_level; }
    // The parser's score; none without a parser.
    uint32_t matchCommand(GTWAdminTaskArguments& args, gtw_task_match_strength* score) const;

    // The text as an azn_admin_svc_results entry of the output list.
    static uint32_t setResults(const char* text, azn_attrlist_h_t output);
    // 0 when the credential may perform the action on the object; 0x35F02034 when not.
    static uint32_t checkPermission(azn_creds_h_t creds, const GTWStringRef& object,
                                    const GTWStringRef& action);
    // Appends the catalogue text of the message in the locale (UTF-8).
    static uint32_t appendLocaleCatMsg(std::string& out, uint32_t id, const char* locale);
    // Appends the catalogue text, a printf format, formatted with the further arguments.
    static uint32_t appendFormattedLocaleCatMsg(std::string& out, uint32_t id, const char* locale,
                                                ...);

  protected:
    // Takes the parser (deleted when its init fails; the old parser then stays).
    uint32_t setParser(GTWAdminTaskParser* parser);
    uint32_t useExactParser();
    uint32_t useUsageParser();
    uint32_t useGetoptParser();

  private:
    GTWStringRef m_command;
    std::unique_ptr<GTWAdminTaskParser> m_parser;
    int m_usage;
    gtw_task_hiding_level m_level;
};

// "help <command>": the described command's usage and its description.
class GTWHelpTaskHandler : public GTWAdminTaskHandler {
  public:
    GTWHelpTaskHandler(const GTWStringRef& command, int describedUsage, int usage,
                       int description);
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;

  private:
    int m_describedUsage;
    int m_description;
};

// "help": how to list the server's tasks and ask for help on one.
class GTWHelpCommandTaskHandler : public GTWAdminTaskHandler {
  public:
    GTWHelpCommandTaskHandler(const GTWStringRef& command, int usage, gtw_task_hiding_level level);
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;
};

class GTWAdminTaskManager {
  public:
    static constexpr uint32_t kAlreadyInitialized = 0x35F0200F;
    static constexpr uint32_t kNotInitialized = 0x35F02010;
    static constexpr uint32_t kNoMemory = 0x35F0200C;

    GTWAdminTaskManager(GTWVirtualHostList* hosts, GTWConfigMgr* config)
        : m_hosts(hosts), m_config(config) {}

    // Creates the instance, then initialises every registered handler (the first failure is
    // returned; all are initialised).
    static uint32_t init(GTWVirtualHostList* hosts, GTWConfigMgr* config);
    static uint32_t shutdown();
    static uint32_t addTask(GTWAdminTaskHandler* handler);
    static uint32_t removeTask(GTWAdminTaskHandler* handler);

    static azn_status_t listTasks(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t input,
                                  azn_attrlist_h_t output);
    static azn_status_t performTask(azn_creds_h_t creds, const char* locale, const char* command,
                                    azn_attrlist_h_t input, azn_attrlist_h_t output);

    GTWVirtualHostList* virtualHostList() const { return m_hosts; }
    GTWConfigMgr* configMgr() const { return m_config; }

  private:
    GTWVirtualHostList* m_hosts;
    GTWConfigMgr* m_config;
};

extern "C" {
azn_status_t gtw_admin_list_tasks(azn_creds_h_t creds, const char* locale,
                                  azn_attrlist_h_t input, azn_attrlist_h_t output);
azn_status_t gtw_admin_perform_task(azn_creds_h_t creds, const char* locale, const char* command,
                                    azn_attrlist_h_t input, azn_attrlist_h_t output);
}
