// The key of a session in the local session cache: a key type, a partition index and a key
// text (48 characters made from 36 random bytes, normally), with its session-cookie text
// "1_<type>_<partition>_<key>". When several server instances share one cookie, each keeps
// its own part "<instance key>:1_..._<key>|" and mergeCookie replaces only this instance's.
#pragma once

#include <atomic>
#include <cstdint>

#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

class VXLocalCacheKey : public VXCacheKey {
  public:
    explicit VXLocalCacheKey(const char* replicaSet);
    VXLocalCacheKey(const VXLocalCacheKey& other);
    VXLocalCacheKey& operator=(const VXLocalCacheKey&) = delete;
    ~VXLocalCacheKey() override;

    uint32_t hash() const override;
    int compare(const ZObject& other) const override;
    ZObject* clone() const override;
    bool equals(const ZObject& other) const override { return compare(other) == 0; }

    void makeRandomKey(unsigned long* status);
    void initKey(int32_t type, const unsigned char* bytes, int32_t length,
                 unsigned long* status) override;
    void initKeyFromCookie(const char* value, unsigned long* status) override;
    void getCookieFromKey(ZUTF8String& out) override;
    void getInternalId(int32_t* type, const char** bytes, int32_t* length) const override;
    void getSesCacheIndex(uint32_t* kind, const unsigned char** bytes, int32_t* length) override;
    uint32_t isRandom() const { return m_random; }
    // Back to the state of a new key of the same replica set (its buffers kept).
    void clear() { reset(); }

    // Set once at start-up, before requests are served.
    static void setIncrementingKey(uint32_t flag);
    static void setInstanceKey(const char* text);
    // Keeps the other instances' parts of the existing value in order and puts newPart last.
    static void mergeCookie(const char* existing, const char* newPart, ZUTF8String& out);

  private:
    void reset();
    // A block of at least n bytes for m_text: the spare one when it is large enough.
    char* textBlock(size_t n);

    int32_t m_type = 0;
    int32_t m_length = 0;
    char* m_text = nullptr;
    size_t m_textRoom = 0;    // bytes of m_text's block
    char* m_spare = nullptr;  // the block of a text reset, kept for the next
    size_t m_spareRoom = 0;
    expbuf m_engineKey = {};
    ZUTF8String m_cookie;
    uint32_t m_random = 0;

    static ZUTF8String s_instanceKey;
    static uint32_t s_incrementing;
    static std::atomic<uint32_t> s_counter;
};
