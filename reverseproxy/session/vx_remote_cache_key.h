// The key of a distributed session: the internal identifier that the session management server
// knows the session by (52 characters of base64 from 38 random bytes, normally), the external
// identifier that the session client signs with the session's version, and the session-cookie
// value "<partition>_<identifier>" (the external identifier once the server has signed the key,
// the internal one before). The engine files the session by "<internal id>:<replica set>".
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/session/vx_cache_entry.h"

inline constexpr uint32_t VX_REMOTE_LOCAL_VERSION = 0xFFFFFFFFu;

class VXRemoteCacheKey : public VXCacheKey {
  public:
    static constexpr int32_t kInternalSize = 55;  // 54 characters and the NUL
    static constexpr int32_t kExternalSize = 97;  // 96 characters and the NUL

    VXRemoteCacheKey(const char* replicaSet, void* replicaSetHandle);
    VXRemoteCacheKey(const VXRemoteCacheKey& other) = default;
    VXRemoteCacheKey& operator=(const VXRemoteCacheKey&) = delete;
    ~VXRemoteCacheKey() override = default;

    uint32_t hash() const override;
    int compare(const ZObject& other) const override;
    ZObject* clone() const override;
    bool equals(const ZObject& other) const override { return compare(other) == 0; }

    void initKey(int32_t type, const unsigned char* bytes, int32_t length,
                 unsigned long* status) override;
    void initKeyFromCookie(const char* value, unsigned long* status) override;
    void getCookieFromKey(ZUTF8String& out) override;
    void getInternalId(int32_t* type, const char** bytes, int32_t* length) const override;
    void getSesCacheIndex(uint32_t* kind, const unsigned char** bytes, int32_t* length) override;

    // A local key of the server's identifier (the events name sessions this way).
    void initKSVInternal(const char* id, unsigned long* status);
    // VX_REMOTE_LOCAL_VERSION makes the key local again; any other version has the client sign
    // the internal identifier at that version (a key without a replica-set handle, of a
    // detached cache, takes the version unsigned).
    void updateVersion(uint32_t version, unsigned long* status);
    // The client's check of the external identifier's signature.
    void validateSignature(unsigned long* status) const;

    uint32_t isLocalKey() const { return m_version == VX_REMOTE_LOCAL_VERSION ? 1 : 0; }
    uint32_t needRegen() const { return m_needRegen; }
    const char* getKSVInternalId() const { return m_internal; }
    uint32_t getVersion() const { return m_version; }
    void* getReplicaSetHandle() const { return m_handle; }

    // The engine's key kind of every remote key; set once at start-up.
    static void setSoleKeyType(int32_t type);
    static int32_t getSoleKeyType();

    // Clears everything but the replica set: a re-initialised key never keeps the index text
    // of the session it named before.
    void clear();

  private:
    void invalid(unsigned long* status);

    void* m_handle;
    std::string m_index;  // kept allocated across clear: a recycled key builds it in place
    char m_internal[kInternalSize] = {};
    char m_external[kExternalSize] = {};
    uint32_t m_version = VX_REMOTE_LOCAL_VERSION;
    uint32_t m_needRegen = 0;
};
