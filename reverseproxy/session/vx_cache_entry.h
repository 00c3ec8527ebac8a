// The session cache contract's key, entry, management record and entry factory.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "reverseproxy/session/vx_session_data.h"
#include "reverseproxy/utils/datastructures/ses_cache.h"

// A session key: the replica set or partition name it belongs to and the partition index
// (-1: bound to no partition; a look-up then searches every partition).
class VXCacheKey : public ZObject {
  public:
    explicit VXCacheKey(const char* replicaSet) : m_replicaSet(replicaSet) {}
    VXCacheKey(const VXCacheKey& other) = default;
    VXCacheKey& operator=(const VXCacheKey&) = delete;
    ~VXCacheKey() override = default;

    uint32_t hash() const override = 0;
    int compare(const ZObject& other) const override = 0;
    ZObject* clone() const override = 0;

    virtual void initKey(int32_t type, const unsigned char* bytes, int32_t length,
                         unsigned long* status) = 0;
    virtual void initKeyFromCookie(const char* value, unsigned long* status) = 0;
    virtual void getCookieFromKey(ZUTF8String& out) = 0;
    virtual void getInternalId(int32_t* type, const char** bytes, int32_t* length) const = 0;
    virtual void getSesCacheIndex(uint32_t* kind, const unsigned char** bytes,
                                  int32_t* length) = 0;

    int32_t getSessionCacheId() const { return m_index; }
    void setSessionCacheId(int32_t index) { m_index = index; }
    void getReplicaSet(ZUTF8String& out) const { out = m_replicaSet.c_str(); }
    const char* getReplicaSet() const { return m_replicaSet.c_str(); }
    // Its strlen: the name is made from a C string only.
    size_t getReplicaSetLength() const { return m_replicaSet.length(); }

  private:
    ZUTF8String m_replicaSet;
    int32_t m_index = -1;
};

class VXCacheMgmtData;

// One cached session with its table of typed session data.
class VXCacheEntry : public ZObject {
  public:
    explicit VXCacheEntry(const VXSessionDataRegistry* registry);
    VXCacheEntry(const VXCacheEntry&) = delete;
    VXCacheEntry& operator=(const VXCacheEntry&) = delete;
    ~VXCacheEntry() override = default;

    uint32_t hash() const override;
    int compare(const ZObject& other) const override { return &other == this ? 0 : 1; }
    ZObject* clone() const override { return nullptr; }

    // Absolute end of the lifetime (0 none); own: set for this session rather than from the
    // partition's configuration.
    virtual int64_t getLifetimeTimeout(bool* own = nullptr) const = 0;
    virtual int32_t getInactivityTimeout(bool* own = nullptr) const = 0;
    virtual void setCreateTime(int64_t time) = 0;
    virtual int64_t getCreateTime() const = 0;
    virtual uint32_t getIsInactive_() const = 0;
    virtual void setIsInactive_(uint32_t inactive) = 0;
    virtual void setLifetimeTimeout(int64_t expiry, bool own) = 0;
    virtual void setInactivityTimeout(int32_t seconds, bool own) = 0;
    virtual uint32_t canReplicate() const = 0;
    virtual void setSessionAttribute(const char* name, const char* value, bool inCredential) = 0;
    virtual void getSessOwner(ZUTF8String& out) { out.clear(); }
    // 0 no limit; n > 0 at most n sessions; -1 one session, displacing the others.
    virtual int32_t getMaxSessionPolicy() { return 0; }
    virtual uint32_t getAutoDisplaceSessions() { return 1; }
    virtual void serializeChanged(VXSerializedCacheEntry& out, unsigned long* status);
    virtual void serializeAll(VXSerializedCacheEntry& out, unsigned long* status);
    virtual void deserialize(const vr_dsess_data_t* data, unsigned long* status);

    static void setup(unsigned long* status);
    // Registers the multi-domain and flush items; call once after the daemon's own items.
    static unsigned long setupData(VXSessionDataRegistry* registry);

    void setCacheMgmtData(VXCacheMgmtData* data) { m_mgmt = data; }
    VXCacheMgmtData* getCacheMgmtData() const { return m_mgmt; }
    void setDestroyReason(ses_cache_destroy_reason_t reason);
    ses_cache_destroy_reason_t getDestroyReason() const;
    void setDetailedDestroyReason(uint32_t reason);
    uint32_t getDetailedDestroyReason() const;
    void setIsImpersonated(uint32_t impersonated);
    uint32_t getIsImpersonated() const;

    void setMultiDomainSession(uint32_t multiDomain);
    uint32_t getMultiDomainSession() const { return m_multiDomain; }
    uint32_t getFlushSession() const { return m_flush; }
    // Whether any item changed; a changed multi-domain session carries both flags with it.
    uint32_t hasChanged();
    void clearHasChanged() { m_table.clearHasChanged(); }
    VXSessionDataTable& getDataTable() { return m_table; }

  private:
    void promoteFlags();

    static uint32_t multiDomainSessionKey_;
    static uint32_t flushKSVSessionKey_;

    VXSessionDataTable m_table;
    VXCacheMgmtData* m_mgmt = nullptr;
    ses_cache_destroy_reason_t m_destroyReason = SES_CACHE_DESTROY_REMOVED;
    uint32_t m_detailedDestroyReason = 0;
    uint32_t m_impersonated = 0;
    uint32_t m_multiDomain = 0;
    uint32_t m_flush = 0;
    VXBoolSessionData m_multiDomainItem;
    VXBoolSessionData m_flushItem;
};

// The cache's private record of one stored entry; owns the key copy and the entry.
class VXCacheMgmtData {
  public:
    VXCacheMgmtData() = default;
    VXCacheMgmtData(const VXCacheMgmtData&) = delete;
    VXCacheMgmtData& operator=(const VXCacheMgmtData&) = delete;
    virtual ~VXCacheMgmtData() {
        delete m_key;
        delete m_entry;
    }

    uint32_t m_deleteWithSession = 1;
    VXCacheKey* m_key = nullptr;
    ses_cache_entry* m_engineNode = nullptr;
    uint32_t m_keyChanged = 0;
    VXCacheEntry* m_entry = nullptr;
};

// Makes entries of the daemon's kind for sessions arriving from the session server.
class VXCacheEntryFactory : public ZObject {
  public:
    VXCacheEntryFactory() = default;
    ~VXCacheEntryFactory() override = default;
    virtual VXCacheEntry* createEntry(unsigned long* status) = 0;
    // Deletes an entry that is a copy of a session living on elsewhere (a distributed
    // session's replaced or surplus copy): the session's end actions do not run.
    virtual void deleteCopy(VXCacheEntry* entry) { delete entry; }
};
