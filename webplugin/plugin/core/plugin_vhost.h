// What the in-server plug-in knows of the authorization server's virtual hosts: each
// GTWPluginVirtualHost (identifier, flags, protected branch, permission map), the list the
// plug-in searches by host name and protocol, and the action groups a permission text grants
// or a method requires. Lists own their entries, a permission map its lists, a host its map.
// The list carries a reader-writer lock that its users take; nothing else here locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/list.h"
#include "serviceability/base/gtw_thread.h"

class GTWActionGroup {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    // Takes both strings; a null name is an assertion failure.
    GTWActionGroup(GTWString* name, GTWString* actions);
    ~GTWActionGroup();
    GTWActionGroup(const GTWActionGroup&) = delete;
    GTWActionGroup& operator=(const GTWActionGroup&) = delete;
    bool match(const GTWString& name) const;
    bool checkActions(const GTWString& letters) const;
    uint32_t addActions(const GTWString& letters);
    const GTWString& name() const { return *m_name; }
    const GTWString* actions() const { return m_actions; }

  private:
    GTWString* m_name;
    GTWString* m_actions;
};

class GTWActionGroupKey {
  public:
    explicit GTWActionGroupKey(const GTWString* groupName);
    int compare(const GTWActionGroup& group) const;

  private:
    const GTWString* m_name;
};

class GTWActionGroupList : public GTWSearchableList<GTWActionGroup, GTWActionGroupKey> {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWActionGroupList() : GTWSearchableList<GTWActionGroup, GTWActionGroupKey>(true) {}
    ~GTWActionGroupList() override = default;
    // Parses an action-group text: letters before the first "[" belong to "primary", each
    // "[name]" starts a group. 0x35F0200F when already initialised, 0x35F02481 for an
    // unclosed "[" (the list is then empty), 0x35F0200C when out of memory.
    uint32_t initialize(const GTWStringRef& text);
    // A new list initialised from text into *out; on failure nothing is left allocated.
    static uint32_t create(const GTWStringRef& text, GTWActionGroupList** out);
    uint32_t shutdown();
    // Whether these granted groups cover every required group's letters.
    bool resolveActionGroupList(const GTWActionGroupList& required) const;
    bool initialized() const { return m_initialized; }

  private:
    uint32_t addGroup(const char* name, int32_t nameLength, const char* actions,
                      int32_t actionLength);
    bool m_initialized = false;
};

class GTWPermMap {
  public:
    GTWPermMap() = default;
    ~GTWPermMap();
    GTWPermMap(const GTWPermMap&) = delete;
    GTWPermMap& operator=(const GTWPermMap&) = delete;
    uint32_t initialize();
    uint32_t setDefaultPerms(GTWActionGroupList* list);
    uint32_t setPerms(GTWStringRef* method, GTWActionGroupList* list);
    // The same with a copy of the method's name that the map keeps; takes the list also when
    // this fails.
    uint32_t setPerms(const GTWStringRef& method, GTWActionGroupList* list);
    // The list for the method, else the default list (may be null: then ask the server).
    GTWActionGroupList* getPerms(const GTWStringRef& method) const;
    uint32_t shutdown();

  private:
    GTWActionGroupList* m_default = nullptr;
    mutable GTWHashTable<GTWStringRef, GTWActionGroupList> m_methods;
    GTWList<GTWString> m_names{true};
};

inline constexpr uint32_t GTW_PVH_CASE_INSENSITIVE = 0x1;
inline constexpr uint32_t GTW_PVH_WIN32_FS = 0x2;
inline constexpr uint32_t GTW_PVH_SECURE = 0x4;
inline constexpr uint32_t GTW_PVH_UNSECURE = 0x8;
inline constexpr uint32_t GTW_PVH_UNPROTECTED = 0x10;

class GTWPluginVirtualHost {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWPluginVirtualHost() = default;
    ~GTWPluginVirtualHost();
    GTWPluginVirtualHost(const GTWPluginVirtualHost&) = delete;
    GTWPluginVirtualHost& operator=(const GTWPluginVirtualHost&) = delete;
    uint32_t setID(const GTWStringRef& id);
    uint32_t setBranch(const GTWStringRef& branch);
    const GTWString& getID() const { return m_id; }
    const GTWString& getBranch() const { return m_branch; }
    void setFlags(uint32_t flags) { m_flags = flags; }
    void addFlags(uint32_t flags) { m_flags |= flags; }
    uint32_t getFlags() const { return m_flags; }
    bool isCaseInsensitive() const { return m_flags & GTW_PVH_CASE_INSENSITIVE; }
    bool isWin32Filesystem() const { return m_flags & GTW_PVH_WIN32_FS; }
    bool isSecure() const { return m_flags & GTW_PVH_SECURE; }
    bool isUnsecure() const { return m_flags & GTW_PVH_UNSECURE; }
    bool isUnprotected() const { return m_flags & GTW_PVH_UNPROTECTED; }
    // Whether the host comes from the local configuration file rather than the server.
    void setLocal(bool local) { m_local = local; }
    bool isLocal() const { return m_local; }
    uint32_t setPermMap(GTWPermMap* map);
    GTWPermMap* getPermMap() const { return m_permMap; }
    bool match(const GTWStringRef& name, bool secure) const;

  private:
    GTWString m_id;
    uint32_t m_flags = 0;
    GTWString m_branch;
    GTWPermMap* m_permMap = nullptr;
    bool m_local = false;
};

class GTWPluginVirtualHostKey {
  public:
    uint32_t initialize(const GTWStringRef& name, bool secure);
    uint32_t initialize(const GTWStringRef& name);
    int compare(const GTWPluginVirtualHost& host) const;

  private:
    const GTWStringRef* m_name = nullptr;
    bool m_byMatch = false;
    bool m_secure = false;
};

class GTWPluginVirtualHostList
    : public GTWSearchableList<GTWPluginVirtualHost, GTWPluginVirtualHostKey> {
  public:
    GTWPluginVirtualHostList();
    ~GTWPluginVirtualHostList() override;
    int readLock() const;
    int writeLock() const;
    int unlock() const;
    // A number that changes whenever a holder of the write lock lets it go, unique across
    // all lists of the process: what a reader learnt under the read lock holds while the
    // number read then is still the list's.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

  private:
    mutable gtwthread_rwlock_t m_lock;
    mutable std::atomic<int> m_writeHolds{0};  // nested write locks held (by the one writer)
    mutable std::atomic<uint64_t> m_generation;
};
