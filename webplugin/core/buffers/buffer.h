// GTWBuffer names a run of bytes by pointer and length without owning it; GTWBufferCursor
// reads forward through such bytes with commit and reset, for parsers that try a production
// and back out of it.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

inline constexpr uint32_t GTW_STATUS_INVALID_INPUT = 0x35F02035;

class GTWBuffer {
  public:
    GTWBuffer() : m_data(nullptr), m_length(0) {}
    GTWBuffer(const unsigned char* bytes, int32_t length) : m_data(bytes), m_length(length) {}
    GTWBuffer(const char* chars, int32_t length)
        : m_data(reinterpret_cast<const unsigned char*>(chars)),
          m_length(length == -1 ? gtw_text_length(chars) : length) {}
    GTWBuffer(const GTWBuffer& other) : m_data(other.getData()), m_length(other.getLen()) {}
    GTWBuffer(const GTWStringT<char>& s)  // NOLINT
        : m_data(reinterpret_cast<const unsigned char*>(s.getData())), m_length(s.getLen()) {}
    GTWBuffer(const GTWStringT<unsigned char>& s)  // NOLINT
        : m_data(s.getData()), m_length(s.getLen()) {}
    GTWBuffer(const GTWStringRefT<char>& r)  // NOLINT
        : m_data(reinterpret_cast<const unsigned char*>(r.getData())), m_length(r.getLen()) {}
    GTWBuffer(const GTWStringRefT<unsigned char>& r)  // NOLINT
        : m_data(r.getData()), m_length(r.getLen()) {}
    virtual ~GTWBuffer() = default;

    virtual const unsigned char* getData() const { return m_data; }
    virtual int32_t getLen() const { return m_length; }
    virtual int set(const unsigned char* bytes, int32_t length) {
        m_data = bytes;
        m_length = length;
        return 0;
    }

    int set(const char* chars, int32_t length) {
        return set(reinterpret_cast<const unsigned char*>(chars),
                   length == -1 ? gtw_text_length(chars) : length);
    }
    int set(const GTWBuffer& other) { return set(other.getData(), other.getLen()); }
    int set(const GTWStringT<char>& s) { return set(s.getData(), s.getLen()); }
    int set(const GTWStringRefT<char>& r) { return set(r.getData(), r.getLen()); }

    GTWBuffer& operator=(const GTWBuffer& other) {
        m_data = other.getData();
        m_length = other.getLen();
        return *this;
    }

    // memcmp over the common length; when equal the shorter sorts first.
    int compare(const unsigned char* bytes, int32_t length) const;
    int compare(const GTWBuffer& other) const { return compare(other.getData(), other.getLen()); }
    // A string compares with its terminator included.
    int compare(const GTWStringT<char>& s) const {
        return compare(reinterpret_cast<const unsigned char*>(s.getData()), s.getLen() + 1);
    }
    int compare(GTWStringRefT<char>& r) const {
        const char* text = r.getNullTermData();
        return text == nullptr
                   ? 1
                   : compare(reinterpret_cast<const unsigned char*>(text), r.getLen() + 1);
    }

    uint32_t hash() const;

  private:
    const unsigned char* m_data;
    int32_t m_length;
};

// A forward-reading cursor over bytes. Every read is checked against the bytes left, so a
// parser that miscounts gets a failed status or a zero byte, never a read past the end.
class GTWBufferCursor {
  public:
    GTWBufferCursor()
        : m_committedData(nullptr), m_committedLength(0), m_data(nullptr), m_remaining(0) {}
    explicit GTWBufferCursor(const GTWBuffer& buffer) { set(buffer); }
    GTWBufferCursor(const GTWBufferCursor&) = default;
    GTWBufferCursor& operator=(const GTWBufferCursor&) = default;
    ~GTWBufferCursor() = default;

    int set(const unsigned char* bytes, int32_t length) {
        if (length < 0 || (bytes == nullptr && length != 0)) {
            length = 0;
        }
        m_committedData = m_data = bytes;
        m_committedLength = m_remaining = length;
        return 0;
    }
    int set(const GTWBuffer& buffer) { return set(buffer.getData(), buffer.getLen()); }
    // Starts at the other cursor's current position, not its committed one.
    int set(const GTWBufferCursor& other) { return set(other.m_data, other.m_remaining); }

    const unsigned char* getData() const { return m_data; }
    int32_t getLen() const { return m_remaining; }

    // The byte at index from the current position; 0 outside the bytes left.
    unsigned char operator[](int32_t index) const {
        return index >= 0 && index < m_remaining ? m_data[index] : 0;
    }

    // Moves forward over n bytes. A move beyond the bytes left (or backwards) changes nothing
    // and returns GTW_STATUS_INVALID_INPUT.
    uint32_t advance(int32_t n) {
        if (n < 0 || n > m_remaining) {
            return GTW_STATUS_INVALID_INPUT;
        }
        m_data += n;
        m_remaining -= n;
        return 0;
    }
    void commit() {
        m_committedData = m_data;
        m_committedLength = m_remaining;
    }
    void reset() {
        m_data = m_committedData;
        m_remaining = m_committedLength;
    }

  private:
    const unsigned char* m_committedData;
    int32_t m_committedLength;
    const unsigned char* m_data;
    int32_t m_remaining;
};
