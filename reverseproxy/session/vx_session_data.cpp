#include "reverseproxy/session/vx_session_data.h"

#include <cstdlib>
#include <cstring>

#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/marshal.h"

namespace {

// (data class, instance): hash is the exclusive or of the two strings' hashes, ordered by data
// class, then instance.
class PairKey : public ZObject {
  public:
    PairKey(const char* dataClass, const char* instance)
        : m_class(dataClass), m_instance(instance) {}
    uint32_t hash() const override { return m_class.hash() ^ m_instance.hash(); }
    int compare(const ZObject& other) const override {
        const auto* o = dynamic_cast<const PairKey*>(&other);
        if (o == nullptr) {
            return ZObject::compare(other);
        }
        int c = std::strcmp(m_class.c_str(), o->m_class.c_str());
        return c != 0 ? c : std::strcmp(m_instance.c_str(), o->m_instance.c_str());
    }
    bool equals(const ZObject& other) const override { return compare(other) == 0; }
    ZObject* clone() const override { return new PairKey(m_class.c_str(), m_instance.c_str()); }
    const ZUTF8String& dataClass() const { return m_class; }
    const ZUTF8String& instance() const { return m_instance; }

  private:
    ZUTF8String m_class;
    ZUTF8String m_instance;
};

class IndexKey : public ZObject {
  public:
    explicit IndexKey(uint32_t index) : m_index(index) {}
    uint32_t hash() const override { return m_index; }
    int compare(const ZObject& other) const override {
        const auto* o = dynamic_cast<const IndexKey*>(&other);
        if (o == nullptr) {
            return ZObject::compare(other);
        }
        return m_index < o->m_index ? -1 : (m_index == o->m_index ? 0 : 1);
    }
    bool equals(const ZObject& other) const override { return compare(other) == 0; }
    ZObject* clone() const override { return new IndexKey(m_index); }
    uint32_t index() const { return m_index; }

  private:
    uint32_t m_index;
};

int32_t change_policy(VXSessionDataPriority priority) {
    switch (priority) {
        case VXSessionDataPriority2:
            return 1;
        case VXSessionDataPriority3:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

VXSessionDataRegistry::VXSessionDataRegistry() : m_pairs(25, true), m_indexes(25, true) {}

VXSessionDataRegistry::~VXSessionDataRegistry() = default;

uint32_t VXSessionDataRegistry::registerData(const char* dataClass, const char* instance) {
    uint32_t known = getKeyForData(dataClass, instance);
    if (known != 0) {
        return known;
    }
    ++m_count;
    m_pairs.put(new PairKey(dataClass, instance), new IndexKey(m_count));
    m_indexes.put(new IndexKey(m_count), new PairKey(dataClass, instance));
    return m_count;
}

uint32_t VXSessionDataRegistry::getKeyForData(const char* dataClass, const char* instance) const {
    PairKey key(dataClass, instance);
    const auto* index = dynamic_cast<const IndexKey*>(m_pairs.get(key));
    return index != nullptr ? index->index() : 0;
}

void VXSessionDataRegistry::getDataForKey(uint32_t index, const char** dataClass,
                                          const char** instance) const {
    const auto* pair = dynamic_cast<const PairKey*>(m_indexes.get(IndexKey(index)));
    if (dataClass != nullptr) {
        *dataClass = pair != nullptr ? pair->dataClass().c_str() : nullptr;
    }
    if (instance != nullptr) {
        *instance = pair != nullptr ? pair->instance().c_str() : nullptr;
    }
}

VXSessionData::VXSessionData(VXSessionDataTable* table, uint32_t index,
                             VXSessionDataPriority priority)
    : m_priority(priority) {
    if (priority > 0 && table != nullptr) {
        table->setItemForKey(index, this);
    }
}

void VXSessionData::setHasChanged(uint32_t changed) {
    if (m_priority <= 0) {
        return;
    }
    if (m_table != nullptr && (m_changed != 0) != (changed != 0)) {
        if (changed != 0) {
            ++m_table->m_changedItems;
        } else {
            --m_table->m_changedItems;
        }
    }
    m_changed = changed;
}

// --- the six kinds

VXStringSessionData::VXStringSessionData(VXSessionDataTable* table, uint32_t index,
                                         VXSessionDataPriority priority, ZUTF8String& value,
                                         bool emptyIsNone)
    : VXSessionData(table, index, priority), m_value(value), m_emptyIsNone(emptyIsNone) {}

void VXStringSessionData::clear() {
    m_value.clear();
}

void VXStringSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    m_value = text != nullptr ? text : "";
}

void VXStringSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = m_value.isEmpty() && m_emptyIsNone ? nullptr : m_value.c_str();
}

VXStringPtrSessionData::VXStringPtrSessionData(VXSessionDataTable* table, uint32_t index,
                                               VXSessionDataPriority priority, ZUTF8String** value,
                                               bool emptyIsNone)
    : VXSessionData(table, index, priority), m_value(value), m_emptyIsNone(emptyIsNone) {}

void VXStringPtrSessionData::clear() {
    delete *m_value;
    *m_value = nullptr;
}

void VXStringPtrSessionData::deserialize(const char* text, unsigned long* status) {
    *status = 0;
    if (text == nullptr) {
        clear();
    } else if (*m_value == nullptr) {
        *m_value = new ZUTF8String(text);
    } else {
        **m_value = text;
    }
}

void VXStringPtrSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    const ZUTF8String* s = *m_value;
    if (s == nullptr || (s->isEmpty() && m_emptyIsNone)) {
        *text = m_emptyIsNone ? nullptr : "";
    } else {
        *text = s->c_str();
    }
}

VXConstStringSessionData::VXConstStringSessionData(VXSessionDataTable* table, uint32_t index,
                                                   VXSessionDataPriority priority,
                                                   const char* text)
    : VXSessionData(table, index, priority), m_text(text) {}

void VXConstStringSessionData::deserialize(const char*, unsigned long* status) {
    *status = 0;
}

void VXConstStringSessionData::serialize(const char** text, unsigned long* status) {
    *status = 0;
    *text = m_text;
}

// A bool is 0 or 1; the writer refuses (and logs) every other value.
uint32_t VXBoolSessionCodec::read(const char* text, uint32_t* value) {
    int v = 0;
    uint32_t status = vrw_util_unmarshal_bool(text, &v);
    if (status == 0) {
        *value = static_cast<uint32_t>(v);
    }
    return status;
}

uint32_t VXBoolSessionCodec::write(uint32_t value, uint32_t* size, char* buffer) {
    return vrw_util_marshal_bool(static_cast<int>(value), size, buffer);
}

uint32_t VXULongSessionCodec::read(const char* text, uint32_t* value) {
    return vrw_util_unmarshal_ulong(text, value);
}

uint32_t VXULongSessionCodec::write(uint32_t value, uint32_t* size, char* buffer) {
    return vrw_util_marshal_ulong(value, size, buffer);
}

uint32_t VXLongSessionCodec::read(const char* text, int32_t* value) {
    return vrw_util_unmarshal_long(text, value);
}

uint32_t VXLongSessionCodec::write(int32_t value, uint32_t* size, char* buffer) {
    return vrw_util_marshal_long(value, size, buffer);
}

// --- table

VXSessionDataTable::VXSessionDataTable(const VXSessionDataRegistry* registry)
    : m_registry(registry),
      m_items((registry != nullptr ? registry->getItemCount() : 0) + 1, nullptr) {}

void VXSessionDataTable::setItemForKey(uint32_t index, VXSessionData* item) {
    if (index == 0 || index >= m_items.size()) {
        return;
    }
    // An item put in another's place leaves the count with it.
    VXSessionData* old = m_items[index];
    if (old == item) {
        return;
    }
    if (old != nullptr) {
        if (old->m_changed != 0) {
            --m_changedItems;
        }
        old->m_table = nullptr;
    }
    m_items[index] = item;
    if (item != nullptr) {
        item->m_table = this;
        if (item->m_changed != 0) {
            ++m_changedItems;
        }
    }
}

void VXSessionDataTable::clearHasChanged() {
    for (VXSessionData* item : m_items) {
        if (item != nullptr) {
            item->setHasChanged(0);
        }
    }
}

void VXSessionDataTable::serialize(VXSerializedCacheEntry& out, uint32_t changedOnly,
                                   unsigned long* status) {
    *status = 0;
    for (uint32_t i = 0; i < m_items.size(); ++i) {
        VXSessionData* item = m_items[i];
        if (item == nullptr || (changedOnly != 0 && item->hasChanged() == 0) ||
            item->skipSerialize() != 0) {
            continue;
        }
        const char* dataClass = nullptr;
        const char* instance = nullptr;
        if (m_registry != nullptr) {
            m_registry->getDataForKey(i, &dataClass, &instance);
        }
        const char* value = nullptr;
        item->serialize(&value, status);
        if (*status != 0) {
            return;
        }
        out.addData(dataClass, instance, item->getPriority(), value, status);
        item->serializeDone();
        if (*status != 0) {
            return;
        }
    }
}

void VXSessionDataTable::deserialize(const vr_dsess_data_t* data, unsigned long* status) {
    *status = 0;
    if (data == nullptr || data->items == nullptr) {
        return;
    }
    for (int32_t i = 0; i < data->count; ++i) {
        const vr_dsess_data_item_t& in = data->items[i];
        uint32_t index = 0;
        if (m_registry != nullptr && in.dataClass != nullptr && in.instance != nullptr) {
            index = m_registry->getKeyForData(in.dataClass, in.instance);
        }
        if (index >= m_items.size()) {
            VXSES_LOG_WNS(VXSES_NOT_ADDED);
            *status = VXSES_NOT_ADDED;
            return;
        }
        VXSessionData* item = m_items[index];
        if (item != nullptr) {
            item->deserialize(in.value, status);
            item->setHasChanged(0);
            if (*status != 0) {
                return;
            }
        }
    }
}

// --- serialised entry

VXSerializedCacheEntry::~VXSerializedCacheEntry() {
    for (int32_t i = 0; i < m_data.count; ++i) {
        free(m_data.items[i].dataClass);
        free(m_data.items[i].instance);
        free(m_data.items[i].value);
    }
    free(m_data.items);
}

void VXSerializedCacheEntry::addData(const char* dataClass, const char* instance,
                                     VXSessionDataPriority priority, const char* value,
                                     unsigned long* status) {
    *status = 0;
    if (m_data.count >= m_capacity) {
        auto* grown = static_cast<vr_dsess_data_item_t*>(
            realloc(m_data.items, sizeof(vr_dsess_data_item_t) * static_cast<size_t>(m_capacity + 10)));
        if (grown == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
            return;
        }
        m_data.items = grown;
        m_capacity += 10;
    }
    vr_dsess_data_item_t& item = m_data.items[m_data.count++];
    std::memset(&item, 0, sizeof item);
    bool ok = true;
    if (dataClass != nullptr) {
        ok = (item.dataClass = strdup(dataClass)) != nullptr;
    }
    if (ok && instance != nullptr) {
        ok = (item.instance = strdup(instance)) != nullptr;
    }
    item.changePolicy = change_policy(priority);
    item.valueLength = -1;
    if (ok && value != nullptr) {
        ok = (item.value = strdup(value)) != nullptr;
    }
    if (!ok) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
    }
}
