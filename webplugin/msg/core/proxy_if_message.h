// The message encoding of the proxy interface: the message base, the six data items and the
// factories that make a question object for a type. A message is a chain of elements in one
// worker buffer; inside an element's payload, items follow each other 4-byte aligned. Items
// never copy the bytes they describe: a written item points at the caller's text until
// marshal has run, a read item points into the shared memory. Every reader checks each count
// against the bytes of its element: an item that would run past them is refused.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxyif/ipc/class_new.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"

inline constexpr int32_t gtw_pad4(int64_t n) {
    return static_cast<int32_t>((4 - n % 4) % 4);
}

// A string item on the wire: its length word (the text's length + 1), the bytes, a NUL and the
// padding to a word.
inline constexpr int64_t gtw_string_item_length(int64_t len) {
    return 4 + (len + 1) + gtw_pad4(len + 1);
}
// Writes the string item at dest; the bytes written.
int32_t gtw_write_string_item(int32_t* dest, const GTWStringRef& text);

class GTWProxyIFMessage {
  public:
    GTWProxyIFMessage() = default;
    GTWProxyIFMessage(const GTWProxyIFMessage&) = default;
    GTWProxyIFMessage& operator=(const GTWProxyIFMessage&) = default;
    virtual ~GTWProxyIFMessage() = default;
    virtual void deleteMe() { delete this; }
    virtual uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) = 0;
    virtual uint32_t marshal(GTWSharedMemAllocator& allocator) = 0;
    virtual int getType() const = 0;
};

// deleteMe through a pointer that may be null.
inline void gtw_delete_msg(GTWProxyIFMessage* message) {
    if (message != nullptr)
        message->deleteMe();
}

class GTWProxyIFMsgData {
  public:
    virtual ~GTWProxyIFMsgData() = default;
    // size 0: the bytes needed; otherwise writes at dest (4-byte aligned, at least that many
    // bytes) and returns the bytes written.
    virtual int32_t marshal(int32_t* dest, int32_t size) = 0;
    // Reads from src, which has size bytes; the bytes consumed, or -1 when the item does not
    // fit them (nothing is read past them).
    virtual int32_t unmarshal(const int32_t* src, int32_t size) = 0;
    virtual uint32_t toString(GTWString& out) = 0;
};

class GTWProxyIFMsgInt : public GTWProxyIFMsgData {
  public:
    GTWProxyIFMsgInt() = default;
    explicit GTWProxyIFMsgInt(int32_t value) : m_value(value) {}
    void set(int32_t value) { m_value = value; }
    int32_t get() const { return m_value; }
    void increment() { ++m_value; }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    int32_t m_value = 0;
};

class GTWProxyIFMsgString : public GTWProxyIFMsgData {
  public:
    uint32_t set(const GTWStringRef& text);
    const GTWStringRef& get() const { return m_text; }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    GTWStringRef m_text;
};

class GTWProxyIFMsgBuffer : public GTWProxyIFMsgData {
  public:
    uint32_t set(const GTWBuffer& bytes) {
        m_bytes = bytes;
        return 0;
    }
    const GTWBuffer& get() const { return m_bytes; }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    GTWBuffer m_bytes;
};

class GTWProxyIFMsgStringList : public GTWProxyIFMsgData {
  public:
    explicit GTWProxyIFMsgStringList(uint32_t capacity = 5, GTWAllocator* allocator = nullptr);
    ~GTWProxyIFMsgStringList() override;
    GTWProxyIFMsgStringList(const GTWProxyIFMsgStringList&) = delete;
    GTWProxyIFMsgStringList& operator=(const GTWProxyIFMsgStringList&) = delete;

    uint32_t add(const GTWStringRef& text);
    bool reserve(uint32_t capacity);
    const GTWStringRef* next();
    uint32_t count() const { return m_count; }
    uint32_t capacity() const { return m_capacity; }
    bool onHeap() const { return m_entries != nullptr; }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    GTWStringRef* entries() { return m_entries != nullptr ? m_entries : m_inline; }
    GTWStringRef* m_entries = nullptr;
    GTWStringRef m_inline[5];
    uint32_t m_position = 0;
    uint32_t m_count = 0;
    uint32_t m_capacity = 5;
    GTWAllocator* m_allocator;
};

class GTWProxyIFMsgNameValue : public GTWProxyIFMsgData {
  public:
    uint32_t set(const GTWStringRef& name, const GTWStringRef& value) {
        m_name.set(name);
        m_value.set(value);
        return 0;
    }
    const GTWStringRef& getName() const { return m_name.get(); }
    const GTWStringRef& getValue() const { return m_value.get(); }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    GTWProxyIFMsgString m_name;
    GTWProxyIFMsgString m_value;
};

class GTWProxyIFMsgNameInt : public GTWProxyIFMsgData {
  public:
    uint32_t set(const GTWStringRef& name, int32_t value) {
        m_name.set(name);
        m_value.set(value);
        return 0;
    }
    const GTWStringRef& getName() const { return m_name.get(); }
    int32_t getValue() const { return m_value.get(); }
    int32_t marshal(int32_t* dest, int32_t size) override;
    int32_t unmarshal(const int32_t* src, int32_t size) override;
    uint32_t toString(GTWString& out) override;

  private:
    GTWProxyIFMsgString m_name;
    GTWProxyIFMsgInt m_value;
};

class GTWProxyIFMsgFactory {
  public:
    virtual ~GTWProxyIFMsgFactory() = default;
    virtual int getType() const = 0;
    virtual uint32_t createMsg(GTWProxyIFMessage** message) = 0;
};

// The factory of a message class that takes its objects from its class memory manager.
template <class T, int Type>
class GTWClassMsgFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return Type; }
    uint32_t createMsg(GTWProxyIFMessage** message) override {
        return gtw_class_create<T>(message);
    }
};

// Element helpers shared by the message classes.
// The next element of the chain; 0x35F02207 when there is none.
uint32_t gtw_msg_next_element(GTWSharedMemIterator& it, int32_t* length, void** payload);
// Reads one element holding exactly the item (0x35F02205 when it does not fit the element).
uint32_t gtw_msg_read_item(GTWSharedMemIterator& it, GTWProxyIFMsgData& item);
// Reads the item at *cursor of a payload of end bytes and advances the cursor; 0x35F02205
// when it does not fit.
uint32_t gtw_msg_read_from(const char* payload, int32_t end, int32_t* cursor,
                           GTWProxyIFMsgData& item);
// Allocates one element of the item's size and writes it.
uint32_t gtw_msg_write_item(GTWSharedMemAllocator& allocator, GTWProxyIFMsgData& item);
