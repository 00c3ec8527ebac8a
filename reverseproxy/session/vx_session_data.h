// Typed, replicable session data: the process-wide registry that numbers (data class,
// instance) pairs, the items that bind one value of a cache entry to its text form, the
// per-entry table of items by registry index, and the serialised entry handed to the
// distributed-session client.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ksz/ksz.h"
#include "platform/ksz/zhash_map.h"
#include "webruntime/dsess/client/vr_dsess.h"

class VXSerializedCacheEntry;
class VXSessionDataTable;

// Numbers the pairs 1, 2, 3, ... in order of first registration; 0 is "not registered".
// Written only at start-up, read afterwards without a lock.
class VXSessionDataRegistry {
  public:
    VXSessionDataRegistry();
    VXSessionDataRegistry(const VXSessionDataRegistry&) = delete;
    VXSessionDataRegistry& operator=(const VXSessionDataRegistry&) = delete;
    ~VXSessionDataRegistry();

    uint32_t registerData(const char* dataClass, const char* instance);
    uint32_t getKeyForData(const char* dataClass, const char* instance) const;
    // Both null for an unknown index; the texts belong to the registry.
    void getDataForKey(uint32_t index, const char** dataClass, const char** instance) const;
    uint32_t getItemCount() const { return m_count; }

  private:
    uint32_t m_count = 0;
    ZHashKeyMap m_pairs;    // pair -> index
    ZHashKeyMap m_indexes;  // index -> pair
};

// 0 or less: local only (never in the table, never serialised); 1-3: replicated, selecting
// the change policy 0-2 on the session management server.
enum VXSessionDataPriority : int32_t {
    VXSessionDataLocal = 0,
    VXSessionDataPriority1 = 1,
    VXSessionDataPriority2 = 2,
    VXSessionDataPriority3 = 3,
};

class VXSessionData : public ZObject {
  public:
    // Puts the item into the table at its index when the priority is above 0.
    VXSessionData(VXSessionDataTable* table, uint32_t index, VXSessionDataPriority priority);
    VXSessionData(const VXSessionData&) = delete;
    VXSessionData& operator=(const VXSessionData&) = delete;
    ~VXSessionData() override = default;

    virtual void clear() = 0;
    // text null: the item has no value.
    virtual void deserialize(const char* text, unsigned long* status) = 0;
    // *text null: no value. The text stays valid until serializeDone.
    virtual void serialize(const char** text, unsigned long* status) = 0;
    virtual void serializeDone() {}

    uint32_t skipSerialize() const { return m_skip; }
    void setSkipSerialize(uint32_t skip) { m_skip = skip; }
    // Local-only items never count as changed.
    void setHasChanged(uint32_t changed);
    uint32_t hasChanged() const { return m_changed; }
    VXSessionDataPriority getPriority() const { return m_priority; }

  private:
    friend class VXSessionDataTable;

    // The table that holds the item (it counts its changed items), or null.
    VXSessionDataTable* m_table = nullptr;
    uint32_t m_changed = 0;
    uint32_t m_skip = 0;
    VXSessionDataPriority m_priority;
};

class VXStringSessionData : public VXSessionData {
  public:
    VXStringSessionData(VXSessionDataTable* table, uint32_t index, VXSessionDataPriority priority,
                        ZUTF8String& value, bool emptyIsNone);
    void clear() override;
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;

  private:
    ZUTF8String& m_value;
    bool m_emptyIsNone;
};

class VXStringPtrSessionData : public VXSessionData {
  public:
    VXStringPtrSessionData(VXSessionDataTable* table, uint32_t index,
                           VXSessionDataPriority priority, ZUTF8String** value, bool emptyIsNone);
    void clear() override;
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;

  private:
    ZUTF8String** m_value;
    bool m_emptyIsNone;
};

class VXConstStringSessionData : public VXSessionData {
  public:
    VXConstStringSessionData(VXSessionDataTable* table, uint32_t index,
                             VXSessionDataPriority priority, const char* text);
    void clear() override {}
    void deserialize(const char* text, unsigned long* status) override;
    void serialize(const char** text, unsigned long* status) override;

  private:
    const char* m_text;
};

// A number or bool item held in a caller's variable. Codec turns the value into its text
// (into a buffer of BufferSize) and back; an item that arrives without a value reads as 0.
template <typename T, typename Codec, uint32_t BufferSize>
class VXNumberSessionData : public VXSessionData {
  public:
    VXNumberSessionData(VXSessionDataTable* table, uint32_t index, VXSessionDataPriority priority,
                        T& value)
        : VXSessionData(table, index, priority), m_value(value) {}
    void clear() override { m_value = 0; }
    void deserialize(const char* text, unsigned long* status) override {
        if (text == nullptr) {
            m_value = 0;
            *status = 0;
            return;
        }
        *status = Codec::read(text, &m_value);
    }
    void serialize(const char** text, unsigned long* status) override {
        uint32_t size = sizeof m_buffer;
        *status = Codec::write(m_value, &size, m_buffer);
        *text = *status == 0 ? m_buffer : nullptr;
    }

  private:
    T& m_value;
    char m_buffer[BufferSize] = {};
};

// The marshal functions of the number items, as VXNumberSessionData calls them.
struct VXBoolSessionCodec {
    static uint32_t read(const char* text, uint32_t* value);
    static uint32_t write(uint32_t value, uint32_t* size, char* buffer);
};
struct VXULongSessionCodec {
    static uint32_t read(const char* text, uint32_t* value);
    static uint32_t write(uint32_t value, uint32_t* size, char* buffer);
};
struct VXLongSessionCodec {
    static uint32_t read(const char* text, int32_t* value);
    static uint32_t write(int32_t value, uint32_t* size, char* buffer);
};

using VXBoolSessionData = VXNumberSessionData<uint32_t, VXBoolSessionCodec, 10>;
using VXULongSessionData = VXNumberSessionData<uint32_t, VXULongSessionCodec, 60>;
using VXLongSessionData = VXNumberSessionData<int32_t, VXLongSessionCodec, 60>;

// One entry's items by registry index; sized from the registry at construction, so only
// pairs registered before then can be held. The items belong to their owner.
class VXSessionDataTable {
  public:
    explicit VXSessionDataTable(const VXSessionDataRegistry* registry);
    VXSessionDataTable(const VXSessionDataTable&) = delete;
    VXSessionDataTable& operator=(const VXSessionDataTable&) = delete;
    ~VXSessionDataTable() = default;

    // Ignored for index 0 and indexes beyond the table.
    void setItemForKey(uint32_t index, VXSessionData* item);
    VXSessionData* getItemForKey(uint32_t index) const {
        return index < m_items.size() ? m_items[index] : nullptr;
    }
    // From the count of changed items that the items keep: asked at the end of every hold of a
    // distributed session, without a walk of the table.
    uint32_t hasAnyChanges() const { return m_changedItems != 0 ? 1 : 0; }
    void clearHasChanged();
    // Items in registry-index order; stops at the first failure.
    void serialize(VXSerializedCacheEntry& out, uint32_t changedOnly, unsigned long* status);
    // Unregistered pairs are passed over; a pair registered after the table was made gives
    // 0x38b9a41b. Every item read has its changed flag cleared.
    void deserialize(const vr_dsess_data_t* data, unsigned long* status);
    uint32_t getSize() const { return static_cast<uint32_t>(m_items.size()); }

  private:
    friend class VXSessionData;

    const VXSessionDataRegistry* m_registry;
    std::vector<VXSessionData*> m_items;
    uint32_t m_changedItems = 0;  // items of m_items whose changed flag is set
};

// The growing array of text items handed to the distributed-session client; owns its texts.
class VXSerializedCacheEntry {
  public:
    VXSerializedCacheEntry() = default;
    VXSerializedCacheEntry(const VXSerializedCacheEntry&) = delete;
    VXSerializedCacheEntry& operator=(const VXSerializedCacheEntry&) = delete;
    ~VXSerializedCacheEntry();

    void addData(const char* dataClass, const char* instance, VXSessionDataPriority priority,
                 const char* value, unsigned long* status);
    vr_dsess_data_t* getAllData() { return &m_data; }
    int32_t getDataSize() const { return m_data.count; }
    int32_t getCapacity() const { return m_capacity; }

  private:
    vr_dsess_data_t m_data = {0, nullptr};
    int32_t m_capacity = 0;
};
