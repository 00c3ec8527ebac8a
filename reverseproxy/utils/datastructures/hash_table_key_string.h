// Keys for the class library's hash maps: a constant-text key that refers to the caller's
// text or owns a copy of it, and an integer key.
#pragma once

#include <cstdint>

#include "platform/ksz/zutf8_const_string.h"

class HashTableKeyString : public ZUTF8ConstString {
  public:
    HashTableKeyString() = default;
    // Refers to the text without copying it.
    explicit HashTableKeyString(const char* text) : ZUTF8ConstString(text) {}
    // Refers to the same text; when the source owns its copy, this key makes and owns a fresh
    // one (or, when that fails, refers to the source's).
    HashTableKeyString(const HashTableKeyString& other);
    HashTableKeyString& operator=(const HashTableKeyString& other);
    ~HashTableKeyString() override;

    // Makes the key own a copy of its text: 0, or 0x38CF0096 when the copy cannot be made.
    uint32_t takeOwnership();

  private:
    char* m_owned = nullptr;
};

class HashableInt : public ZObject {
  public:
    HashableInt() = default;
    HashableInt(int32_t value) : m_value(value) {}  // NOLINT
    ~HashableInt() override = default;
    uint32_t hash() const override { return static_cast<uint32_t>(m_value); }

  private:
    int32_t m_value = 0;
};
