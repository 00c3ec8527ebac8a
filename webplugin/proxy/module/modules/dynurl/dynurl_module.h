// The dynamic-URL module library (ksgtw-dynurl-module): requests mapped onto protected objects
// by pattern. The module's stanza (the virtual host's [name:host] when it exists, else [name])
// holds "object = pattern" entries in matching order; before the access decision, the
// request's normalised path (the decision's own object name) with "?" and its query is matched
// against each pattern (wildmat over 16-bit characters) and the first match names the object
// the decision checks. "dynurl show" prints the mappings of the last load, "dynurl update"
// reads them again; an update that fails keeps the mappings that were in force.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webplugin/proxy/admin/tasks/vhost_task.h"
#include "webplugin/proxy/adminobj/objectspace_mgr.h"
#include "webplugin/proxy/module/framework/module_kinds.h"

// One load of the stanza: its entries in file order and their patterns in 16-bit characters.
struct GTWDynURLMappings {
    std::vector<std::pair<std::string, std::string>> entries;  // object, pattern (UTF-8)
    std::vector<std::u16string> patterns;
    std::string configFile;
    time_t modifyTime = 0;
    time_t accessTime = 0;
};

class GTWDynURLShowVirtualHostTaskHandler;
class GTWDynURLObjectspaceTaskHandler;

class GTWDynURLPreAuthznModule : public GTWPreAuthznModule {
  public:
    ~GTWDynURLPreAuthznModule() override;
    int initialize() override;
    int shutdown() override;
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision) override;

    // "dynurl update": the stanza read again from the file. 0 when the new mappings are in
    // force; on failure the previous ones stay.
    int reloadConfiguration();

  private:
    // Reads the file's stanza into *out; 0 or the failure (logged).
    int loadConfiguration(GTWDynURLMappings* out);

    std::string m_vhostName;
    std::string m_branch;
    std::string m_configFile;
    // Guards m_mappings; the pointer is replaced as a whole by a successful load.
    std::shared_mutex m_lock;
    std::shared_ptr<const GTWDynURLMappings> m_mappings;
    GTWAdminVirtualHostTaskHandler* m_updateHandler = nullptr;
    GTWDynURLShowVirtualHostTaskHandler* m_showHandler = nullptr;
    std::unique_ptr<GTWDynURLObjectspaceTaskHandler> m_objectspaceHandler;
};

// The two commands' per-host handlers; the tasks own them once added.
class GTWDynURLShowVirtualHostTaskHandler : public GTWAdminVirtualHostTaskHandler {
  public:
    GTWDynURLShowVirtualHostTaskHandler(std::string vhost, std::string branch)
        : m_vhostName(std::move(vhost)), m_branch(std::move(branch)) {}
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;
    // The snapshot of a successful load.
    void setConfiguration(std::shared_ptr<const GTWDynURLMappings> mappings);

  private:
    const std::string m_vhostName;
    const std::string m_branch;
    std::shared_mutex m_lock;
    std::shared_ptr<const GTWDynURLMappings> m_snapshot;
};

class GTWDynURLUpdateVirtualHostTaskHandler : public GTWAdminVirtualHostTaskHandler {
  public:
    GTWDynURLUpdateVirtualHostTaskHandler(GTWDynURLPreAuthznModule* module, std::string vhost,
                                          std::string branch)
        : m_module(module), m_vhostName(std::move(vhost)), m_branch(std::move(branch)) {}
    uint32_t performTask(GTWAdminTaskArguments& args, azn_creds_h_t creds, const char* locale,
                         azn_attrlist_h_t input, azn_attrlist_h_t output) override;

  private:
    GTWDynURLPreAuthznModule* m_module;
    const std::string m_vhostName;
    const std::string m_branch;
};

// The mapped objects in the administration object space: each stanza key below the host's
// branch (the branch immediately followed by the key), once; a name with mapped objects below
// it is a directory, a mapped one a file, and one that is both is both.
class GTWDynURLObjectspaceTaskHandler : public GTWObjectspaceTaskHandler {
  public:
    explicit GTWDynURLObjectspaceTaskHandler(const std::string& name)
        : GTWObjectspaceTaskHandler(GTWStringRef(name.c_str())) {}
    int showObject(azn_creds_h_t creds, const GTWStringRef& name,
                   GTWObjectspaceEntry& entry) override;
    int listObjects(azn_creds_h_t creds, const GTWStringRef& container,
                    GTWObjectspaceEntries& entries) override;
    // The objects of a successful load.
    void setObjects(const std::string& branch, const GTWDynURLMappings& mappings);

  private:
    std::shared_mutex m_lock;
    std::vector<std::string> m_objects;
};

// Whether the name lies below the parent: it begins with it and either the parent ends with
// "/" or the name goes on with "/" and at least one more character.
bool gtw_dynurl_below(std::string_view name, std::string_view parent);

// The module library's two commands, built when the library loads.
GTWAdminVirtualHostTask& gtw_dynurl_show_task();
GTWAdminVirtualHostTask& gtw_dynurl_update_task();

// The time in the fixed UTC form of "dynurl show": "Www Mmm dd hh:mm:ss yyyy" and a line feed.
std::string gtw_dynurl_time_text(time_t when);
