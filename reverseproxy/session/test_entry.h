// A cache entry of the tests: the time-outs, owner and session policy as plain fields, and one
// number item ("ulong", "i") when the registry has that pair; replicable when m_replicate is set.
#pragma once

#include <mutex>
#include <string>

#include "reverseproxy/session/vx_cache_entry.h"

class TestEntry : public VXCacheEntry {
  public:
    explicit TestEntry(const VXSessionDataRegistry* registry, const char* name = "")
        : VXCacheEntry(registry),
          m_name(name),
          m_item(&getDataTable(), registry != nullptr ? registry->getKeyForData("ulong", "i") : 0,
                 VXSessionDataPriority1, m_number) {}
    ~TestEntry() override {
        if (m_deleted != nullptr) {
            std::lock_guard<std::mutex> hold(deletedLock());
            *m_deleted += m_name + ";";
        }
    }

    // Guards the deletion logs: entries may end on another thread (an event, the expiry).
    static std::mutex& deletedLock() {
        static std::mutex lock;
        return lock;
    }
    static std::string deletedSoFar(const std::string& log) {
        std::lock_guard<std::mutex> hold(deletedLock());
        return log;
    }

    int64_t getLifetimeTimeout(bool* own) const override {
        if (own != nullptr) {
            *own = m_lifetimeOwn;
        }
        return m_lifetime;
    }
    int32_t getInactivityTimeout(bool* own) const override {
        if (own != nullptr) {
            *own = m_inactivityOwn;
        }
        return m_inactivity;
    }
    void setCreateTime(int64_t t) override { m_created = t; }
    int64_t getCreateTime() const override { return m_created; }
    uint32_t getIsInactive_() const override { return m_inactive; }
    void setIsInactive_(uint32_t v) override { m_inactive = v; }
    void setLifetimeTimeout(int64_t t, bool own) override {
        m_lifetime = t;
        m_lifetimeOwn = own;
    }
    void setInactivityTimeout(int32_t s, bool own) override {
        m_inactivity = s;
        m_inactivityOwn = own;
    }
    uint32_t canReplicate() const override { return m_replicate; }
    void setSessionAttribute(const char* name, const char* value, bool inCredential) override {
        m_attributes += std::string(name) + "=" + value + (inCredential ? "+cred;" : ";");
    }
    void getSessOwner(ZUTF8String& out) override { out = m_owner.c_str(); }
    int32_t getMaxSessionPolicy() override { return m_policy; }
    uint32_t getAutoDisplaceSessions() override { return m_displace; }

    void changeSomething() { m_item.setHasChanged(1); }
    void setNumber(uint32_t n) {
        m_number = n;
        m_item.setHasChanged(1);
    }

    std::string m_name;
    std::string* m_deleted = nullptr;  // the entry's name is appended when it is deleted
    int64_t m_lifetime = 0;
    bool m_lifetimeOwn = false;
    int32_t m_inactivity = 0;
    bool m_inactivityOwn = false;
    int64_t m_created = 0;
    uint32_t m_inactive = 0;
    std::string m_owner;
    int32_t m_policy = 0;
    uint32_t m_displace = 1;
    uint32_t m_number = 0;
    uint32_t m_replicate = 0;
    std::string m_attributes;  // "name=value[+cred];" per setSessionAttribute
    VXULongSessionData m_item;
};
