// The object space of the authorization server as the administration service browses it:
// object-space handlers report the objects below an object (a listing) or one object (a
// show), and GTWObjectspaceTaskManager merges their reports into entries and answers with one
// protected-object description per object, a warning for an object reported in conflicting
// ways, or the failure's text.
//
// Handlers register when they are constructed and unregister when destroyed, in registration
// order. One reader-writer lock guards the instance and the handler list: requests hold it
// for reading for their whole run, registration, init and shutdown for writing. Handlers are
// asked with the requester's credential, so that they answer only about objects it may
// administer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/proxy/adminobj/objectspace_entry.h"

class GTWVirtualHostList;
class GTWConfigMgr;

// The entries of one listing, in the order they were first filed; the table owns them.
class GTWObjectspaceEntries {
  public:
    GTWObjectspaceEntry* find(const GTWStringRef& name) const;
    // Takes the entry; 0x35F0200C when it cannot be filed (the entry is then deleted).
    uint32_t insert(std::unique_ptr<GTWObjectspaceEntry> entry);
    const std::vector<std::unique_ptr<GTWObjectspaceEntry>>& entries() const { return m_entries; }

  private:
    std::vector<std::unique_ptr<GTWObjectspaceEntry>> m_entries;
};

class GTWObjectspaceTaskHandler {
  public:
    // Copies the name (the registrant of the handler's records) and registers the handler.
    explicit GTWObjectspaceTaskHandler(const GTWStringRef& name);
    GTWObjectspaceTaskHandler(const GTWObjectspaceTaskHandler&) = delete;
    GTWObjectspaceTaskHandler& operator=(const GTWObjectspaceTaskHandler&) = delete;
    virtual ~GTWObjectspaceTaskHandler();

    // Second-phase set-up, from GTWObjectspaceTaskManager::init (or addHandler after it).
    virtual int init() { return 0; }
    // 0 with the handler's record filed in entry; 0x35F02002 when it knows nothing of the
    // name (the next handler is asked); any other status ends the request.
    virtual int showObject(azn_creds_h_t creds, const GTWStringRef& name,
                           GTWObjectspaceEntry& entry) = 0;
    // The objects directly below the container (a name ending in '/'), each filed in its
    // entry of the table; statuses as showObject.
    virtual int listObjects(azn_creds_h_t creds, const GTWStringRef& container,
                            GTWObjectspaceEntries& entries) = 0;

    const GTWString& name() const { return m_name; }

  private:
    GTWString m_name;
};

class GTWObjectspaceTaskManager {
  public:
    static constexpr uint32_t kAlreadyInitialized = 0x35F0200F;
    static constexpr uint32_t kNotInitialized = 0x35F02010;
    static constexpr uint32_t kNoMemory = 0x35F0200C;
    static constexpr uint32_t kInvalid = 0x35F02035;
    static constexpr uint32_t kNotAvailable = 0x35F02002;
    static constexpr uint32_t kQueryFailed = 0x35F02540;

    GTWObjectspaceTaskManager(GTWVirtualHostList* hosts, GTWConfigMgr* config)
        : m_hosts(hosts), m_config(config) {}

    // Creates the instance, then calls init of every registered handler (without the lock);
    // the status of the last handler that failed, or 0.
    static uint32_t init(GTWVirtualHostList* hosts, GTWConfigMgr* config);
    static uint32_t shutdown();
    static uint32_t addHandler(GTWObjectspaceTaskHandler* handler);
    static uint32_t removeHandler(GTWObjectspaceTaskHandler* handler);
    // The instance's host list and configuration; null without an instance.
    static uint32_t virtualHostList(GTWVirtualHostList** out);
    static uint32_t configMgr(GTWConfigMgr** out);

    static azn_status_t objectList(azn_creds_h_t creds, const char* locale, const char* name,
                                   azn_attrlist_h_t output);
    static azn_status_t objectShow(azn_creds_h_t creds, const char* locale, const char* name,
                                   azn_attrlist_h_t output);

  private:
    GTWVirtualHostList* m_hosts;
    GTWConfigMgr* m_config;
};

extern "C" {
// The exports the administration service calls: the requester's credential, the locale, the
// object name, the input list (not used) and the output list.
azn_status_t gtw_objectspace_admin_objectlist(azn_creds_h_t creds, const char* locale,
                                              const char* name, azn_attrlist_h_t input,
                                              azn_attrlist_h_t output);
azn_status_t gtw_objectspace_admin_object(azn_creds_h_t creds, const char* locale,
                                          const char* name, azn_attrlist_h_t input,
                                          azn_attrlist_h_t output);
}
