// Typed session data and the per-session data manager. Each piece of data a session carries is
// a GTWSessionData object kept in one slot of the session's GTWSessionDataMgr, one slot per key
// number of the virtual host's key registry. The manager owns the objects stored as owned (the
// session's three built-in objects are members of the session and stored as not owned). It also
// writes the session's replication form (marshal), rebuilds objects from a form received from
// the session store (unmarshal) and renders the data for the session trace. The manager has no
// lock: callers hold the owning session's lock.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/buffers/string.h"
#include "webplugin/proxy/module/session/session_data_strings.h"

class GTWAllocator;
class GTWSession;
class GTWSessionDataKeyManager;
class GTWTrace;

class GTWSessionData {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    enum ReplicationPriority : int32_t {
        GTW_REPL_NONE = 0,
        GTW_REPL_POLICY0_LOW = 1,
        GTW_REPL_POLICY0 = 2,
        GTW_REPL_POLICY1 = 3,
        GTW_REPL_POLICY2 = 4,
    };

    // The object keeps its own copy of both names (a module's interface name may end before
    // the sessions that carry its data); short names stay within the object.
    GTWSessionData(const GTWStringRef& type, const GTWStringRef& instance);
    GTWSessionData(const GTWString& type, const GTWString& instance);
    GTWSessionData(const GTWSessionData& other);
    GTWSessionData& operator=(const GTWSessionData& other);

    // slot 0
    virtual ~GTWSessionData() = default;
    // slot 1
    virtual void changed() { m_changed = true; }
    // slot 2
    virtual bool hasChanged() const { return m_changed; }
    // slot 3
    virtual void commitChange() { m_changed = false; }
    // slot 4
    virtual ReplicationPriority getReplicationPriority() const { return GTW_REPL_NONE; }
    // slot 5: writes the values into a set whose defaults the caller has set.
    virtual int getData(GTWSessionDataStrings& set) const;
    // slot 6: reads them back; an absent name leaves its field as it is.
    virtual int setData(const GTWSessionDataStrings& set);
    // slot 7: destroys the object and returns its memory to its allocator.
    virtual void deleteMe();
    // slot 8
    virtual int clearData() { return 0; }
    // slot 9: takes the source's values (through the source's clone), then changed.
    virtual int import(const GTWSessionData* source);
    // slot 10: copies this object's values into a target of the same kind.
    virtual int clone(GTWSessionData* target) const;

    const GTWStringRef& type() const { return m_type; }
    const GTWStringRef& instance() const { return m_instance; }
    bool matchType(const GTWStringRef& type, const GTWStringRef& instance) const;
    GTWSession* session() const { return m_session; }
    // A shared object (one instance in many sessions) keeps no owning session.
    void setSession(GTWSession* session) {
        if (!m_shared)
            m_session = session;
    }

  protected:
    // Set at construction only, before any session sees the object.
    void markShared() { m_shared = true; }

  private:
    // Points the two references at the object's own copies.
    void referToNames();

    std::string m_typeText;
    std::string m_instanceText;
    GTWStringRef m_type;
    GTWStringRef m_instance;
    GTWSession* m_session = nullptr;
    bool m_changed = false;
    bool m_shared = false;
};

class GTWSessionDataMgr {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    static const char* const m_sessionListName;
    static const char* const m_sessionListInstance;

    GTWSessionDataMgr(GTWSession* session, const GTWSessionDataKeyManager* keyMgr,
                      GTWAllocator* allocator);
    ~GTWSessionDataMgr();
    GTWSessionDataMgr(const GTWSessionDataMgr&) = delete;
    GTWSessionDataMgr& operator=(const GTWSessionDataMgr&) = delete;

    void setSessionDataPtr(GTWSession* session) { m_session = session; }
    void setTrace(GTWTrace* trace) { m_trace = trace; }
    int elements() const { return m_dataElements; }

    // Stores (data set), replaces or marks deleted (data null) the slot of the key; 0.
    int addDataObj(int key, GTWSessionData* data, bool owned);
    // The slot's live object, or null.
    GTWSessionData* getDataObj(int key) const;
    int clear();
    int moveSessionData(GTWSessionDataMgr* target);
    bool hasChanged() const;
    void commitChange();

    int marshal(GTWSessionDataStrings* out, bool all);
    int unmarshal(GTWSessionDataStrings* in);
    int constructTraceString(GTWString* out);

  private:
    struct Slot {
        GTWSessionData* data = nullptr;
        bool owned = true;
        bool deleted = false;
    };

    const GTWString* getDataObjects() const;
    void invalidateDataObjects() { m_listValid = false; }
    void emptySlot(Slot& slot);
    int storeCreated(int key, GTWSessionData* data);

    Slot* m_slots = nullptr;
    int m_dataElements = 0;
    GTWAllocator* m_allocator;
    const GTWSessionDataKeyManager* m_keyMgr;
    GTWSession* m_session;
    mutable GTWString m_dataObjects;
    mutable bool m_listValid = false;

  public:
    GTWTrace* m_trace = nullptr;
};
